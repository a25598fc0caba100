// The HUD address is built from DICTELLA_URL, an outside text, and checked before use.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string address(reinterpret_cast<const char *>(data), size);
    dictella::Status checked = dictella::check_absolute_url(address + dictella::kHudQuery);
    (void)checked;
    (void)dictella::main_init_script(address);
    return 0;
}
