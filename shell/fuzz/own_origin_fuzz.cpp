// Request paths on the shell's own origin: any bytes resolve to a built-in page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/own_origin.h"
#include "manifest/app_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const dictella::AssetTable assets = dictella::builtin_assets();
    std::string path(reinterpret_cast<const char *>(data), size);
    std::string decoded = dictella::framework::percent_decode(path);
    if (decoded.size() > path.size()) std::abort();
    std::string key = dictella::framework::resolve_asset_key(assets, path);
    if (!assets.find(key)) std::abort();
    return 0;
}
