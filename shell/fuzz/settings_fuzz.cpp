// The settings readers take whatever bytes sit in hotkey.json and hud_prefs.json.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/preferences.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (auto config = dictella::parse_hotkey_config(bytes)) {
        // What was read writes back to a file that reads the same.
        auto again = dictella::parse_hotkey_config(dictella::hotkey_config_file_text(*config));
        if (!again || !(*again == *config)) std::abort();
    }
    if (auto prefs = dictella::parse_hud_prefs(bytes)) {
        auto again = dictella::parse_hud_prefs(dictella::hud_prefs_file_text(*prefs));
        if (!again || !(*again == *prefs)) std::abort();
    }
    return 0;
}
