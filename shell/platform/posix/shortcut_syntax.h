// The "Modifier+Key" syntax of global shortcuts, as in "CommandOrControl+Shift+Space".
// Names are matched without regard to letter case; blanks around a part are ignored.
#pragma once

#include <string>

#include "platform/result.h"

namespace dictella::posix {

struct ShortcutKeys {
    bool control = false, shift = false, alt = false, super = false;
    std::string key;     // canonical name: "A", "7", "F5", "Space", "Escape", ...
    std::string keysym;  // the X11 keysym name of the key: "a", "7", "F5", "space", ...
    // One text per combination, whatever spelling it was registered with.
    std::string canonical() const;
    bool operator==(const ShortcutKeys &) const = default;
};

Result<ShortcutKeys> parse_shortcut(const std::string &text);

}  // namespace dictella::posix
