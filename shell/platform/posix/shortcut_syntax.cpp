/*
 * Turns the text of a shortcut into modifier flags plus one key, and gives a parsed combination
 * back in a single spelling. parse_shortcut splits the text at "+", hands the last part to
 * parse_key and the parts before it to parse_modifier. Both helpers answer with a bool and write
 * into the ShortcutKeys they are given, so the error paths can try a part against a throwaway one
 * to choose the message.
 */
#include "platform/posix/shortcut_syntax.h"

#include <array>
#include <vector>

namespace dictella::posix {
namespace {

// ASCII only and independent of the locale; the bytes of other characters stay as they are, so
// UTF-8 text survives.
std::string lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Once a first non-blank is found a last one exists too, so `end` needs no check of its own.
std::string trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Unused alias slots are null pointers, which is why parse_key tests an alias before comparing it.
struct NamedKey {
    const char *name;  // canonical
    const char *keysym;
    std::array<const char *, 3> aliases;
};

// Keys other than letters, digits and function keys.
constexpr NamedKey kNamedKeys[] = {
    {"Space", "space", {}},
    {"Escape", "Escape", {"Esc"}},
    {"Enter", "Return", {"Return"}},
    {"Tab", "Tab", {}},
    {"Backspace", "BackSpace", {}},
    {"Delete", "Delete", {"Del"}},
    {"Insert", "Insert", {}},
    {"Home", "Home", {}},
    {"End", "End", {}},
    {"PageUp", "Prior", {}},
    {"PageDown", "Next", {}},
    {"Up", "Up", {"ArrowUp"}},
    {"Down", "Down", {"ArrowDown"}},
    {"Left", "Left", {"ArrowLeft"}},
    {"Right", "Right", {"ArrowRight"}},
    {"Minus", "minus", {"-"}},
    {"Equal", "equal", {"="}},
    {"Comma", "comma", {","}},
    {"Period", "period", {"."}},
    {"Slash", "slash", {"/"}},
    {"Backslash", "backslash", {"\\"}},
    {"Semicolon", "semicolon", {";"}},
    {"Quote", "apostrophe", {"'"}},
    {"BracketLeft", "bracketleft", {"["}},
    {"BracketRight", "bracketright", {"]"}},
    {"Backquote", "grave", {"`"}},
    {"PrintScreen", "Print", {}},
    {"Pause", "Pause", {}},
};

// Fills `key` and `keysym` only when it returns true; the modifier flags are not touched.
bool parse_key(const std::string &part, ShortcutKeys &keys) {
    std::string l = lower(part);
    if (l.size() == 1 && ((l[0] >= 'a' && l[0] <= 'z') || (l[0] >= '0' && l[0] <= '9'))) {
        keys.keysym = l;
        // The canonical name is upper case while the keysym stays lower case. Digits sort below
        // 'a' in ASCII, so '7' passes unchanged.
        keys.key = std::string(1, static_cast<char>(l[0] >= 'a' ? l[0] - 'a' + 'A' : l[0]));
        return true;
    }
    // The web's key codes, as in "KeyA" and "Digit5".
    if (l.size() == 4 && l.rfind("key", 0) == 0 && l[3] >= 'a' && l[3] <= 'z') {
        // One character is left, so the call ends in the branch above.
        return parse_key(l.substr(3), keys);
    }
    if (l.size() == 6 && l.rfind("digit", 0) == 0 && l[5] >= '0' && l[5] <= '9') {
        return parse_key(l.substr(5), keys);
    }
    if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
        int number = 0;
        for (size_t i = 1; i < l.size(); ++i) {
            if (l[i] < '0' || l[i] > '9') return false;
            number = number * 10 + (l[i] - '0');
        }
        // A leading zero is refused, so "F05" does not become a second spelling of "F5". At most
        // two digits get here, so `number` cannot overflow.
        if (l[1] == '0' || number < 1 || number > 24) return false;
        keys.key = l;
        keys.key[0] = 'F';
        keys.keysym = keys.key;
        return true;
    }
    for (const auto &named : kNamedKeys) {
        bool match = l == lower(named.name);
        for (const char *alias : named.aliases) match = match || (alias && l == lower(alias));
        if (match) {
            keys.key = named.name;
            keys.keysym = named.keysym;
            return true;
        }
    }
    return false;
}

// Returns false with `keys` unchanged for an unknown name. A repeated modifier just sets its flag
// again: "Ctrl+Control+A" equals "Control+A".
bool parse_modifier(const std::string &part, ShortcutKeys &keys) {
    std::string l = lower(part);
    if (l == "commandorcontrol" || l == "cmdorctrl" || l == "control" || l == "ctrl") {
        keys.control = true;
    } else if (l == "shift") {
        keys.shift = true;
    } else if (l == "alt" || l == "option") {
        keys.alt = true;
    } else if (l == "super" || l == "meta" || l == "command" || l == "cmd") {
        keys.super = true;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// The order is fixed, so "shift+ctrl+a" and "Ctrl+Shift+A" both give "Control+Shift+A".
std::string ShortcutKeys::canonical() const {
    std::string text;
    if (control) text += "Control+";
    if (shift) text += "Shift+";
    if (alt) text += "Alt+";
    if (super) text += "Super+";
    return text + key;
}

Result<ShortcutKeys> parse_shortcut(const std::string &text) {
    using R = Result<ShortcutKeys>;
    std::string quoted = "\"";
    quoted += text;
    quoted += '"';
    if (trim(text).empty()) return R::fail("the shortcut is empty");
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty parts are kept so that the next loop can refuse them: "Ctrl++" splits into "Ctrl", ""
    // and "". The plus sign itself therefore cannot be a key; after the last "+" the count is
    // npos, which takes the rest of the text.
    for (;;) {
        size_t plus = text.find('+', start);
        parts.push_back(trim(text.substr(start, plus == std::string::npos ? plus : plus - start)));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    ShortcutKeys keys;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string &part = parts[i];
        if (part.empty()) return R::fail("the shortcut " + quoted + " has an empty part");
        bool last = i + 1 == parts.size();
        if (!last) {
            if (parse_modifier(part, keys)) continue;
            // Tells "A+B", which has two keys, from a misspelt modifier; the probe keeps `keys`
            // out of the test.
            ShortcutKeys probe;
            if (parse_key(part, probe)) {
                return R::fail("the shortcut " + quoted + " names more than one key");
            }
            return R::fail("unknown modifier \"" + part + "\" in the shortcut " + quoted);
        }
        if (parse_key(part, keys)) break;
        // A modifier in the last place, as in "Ctrl+Shift", gets its own message.
        ShortcutKeys probe;
        if (parse_modifier(part, probe)) return R::fail("the shortcut " + quoted + " names no key");
        return R::fail("unknown key \"" + part + "\" in the shortcut " + quoted);
    }
    return keys;
}

}  // namespace dictella::posix
