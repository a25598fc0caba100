// The HUD address is built from DICTELLA_URL, an outside text, and checked before use.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/setup.h"
#include "framework/window_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string address(reinterpret_cast<const char *>(data), size);
    dictella::Status checked =
        dictella::framework::check_absolute_url(address + dictella::kHudQuery);
    // The window rule agrees with the check, and what it opens passes the check again.
    dictella::WindowOptions options;
    options.url = address + dictella::kHudQuery;
    auto opened = dictella::framework::window_address(options);
    if (opened.is_ok() != checked.is_ok()) std::abort();
    if (opened && !dictella::framework::check_absolute_url(*opened)) std::abort();
    (void)dictella::main_init_script(address);
    return 0;
}
