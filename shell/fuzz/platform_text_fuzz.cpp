// Hostile texts for the parsers of outside bytes in the platform layer: shortcut texts come
// from the user's hotkey file and from pages, user-dirs.dirs from the user's configuration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/posix/folders.h"
#include "platform/posix/shortcut_syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    auto parsed = dictella::posix::parse_shortcut(text);
    if (parsed) {
        // A canonical text names the same combination again.
        auto again = dictella::posix::parse_shortcut(parsed->canonical());
        if (!again || !(*again == *parsed)) __builtin_trap();
    } else if (parsed.error().empty()) {
        __builtin_trap();
    }
    dictella::posix::parse_user_dirs_download(text, "/home/user");
    return 0;
}
