/*
 * Runs two tables of shortcut texts through parse_shortcut(), one of spellings it accepts and one
 * of those it refuses. An accepted text must give both a canonical spelling and the name of the X
 * key, while a refused one must give the exact error message. No display or keyboard is involved.
 */
#include "platform/posix/shortcut_syntax.h"

#include <gtest/gtest.h>

namespace dictella::posix {
namespace {

TEST(ShortcutSyntax, AcceptedSpellings) {
    struct Case {
        // `canonical` has aliases resolved, modifiers in a fixed order and repeats dropped:
        // "Shift+Control+a" becomes "Control+Shift+A". `keysym` follows X naming, which can differ
        // from it, as with Return for Enter and Next for PageDown.
        std::string text, canonical, keysym;
    } cases[] = {
        {"CommandOrControl+Shift+Space", "Control+Shift+Space", "space"},
        {"CmdOrCtrl+Shift+Space", "Control+Shift+Space", "space"},
        {"ctrl + shift + space", "Control+Shift+Space", "space"},
        {"Shift+Control+a", "Control+Shift+A", "a"},
        {"Alt+F4", "Alt+F4", "F4"},
        {"Super+f24", "Super+F24", "F24"},
        {"Meta+KeyQ", "Super+Q", "q"},
        {"Control+Digit5", "Control+5", "5"},
        {"Escape", "Escape", "Escape"},
        {"Esc", "Escape", "Escape"},
        {"Ctrl+Enter", "Control+Enter", "Return"},
        {"Ctrl+ArrowUp", "Control+Up", "Up"},
        {"Alt+Tab", "Alt+Tab", "Tab"},
        {"Ctrl+Alt+Delete", "Control+Alt+Delete", "Delete"},
        {"Control+PageDown", "Control+PageDown", "Next"},
        {"Ctrl+,", "Control+Comma", "comma"},
        {"Ctrl+Ctrl+B", "Control+B", "b"},
    };
    for (const auto &c : cases) {
        auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed.is_ok()) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->canonical(), c.canonical) << c.text;
        EXPECT_EQ(parsed->keysym, c.keysym) << c.text;
    }
}

// Function keys run from F1 to F24, so F0 and F25 are refused, and so is F05 with its leading
// zero.
TEST(ShortcutSyntax, RefusedTextsSayWhy) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"", "the shortcut is empty"},
        {"   ", "the shortcut is empty"},
        {"Ctrl+", "the shortcut \"Ctrl+\" has an empty part"},
        {"+A", "the shortcut \"+A\" has an empty part"},
        {"Ctrl++A", "the shortcut \"Ctrl++A\" has an empty part"},
        {"Ctrl+Shift", "the shortcut \"Ctrl+Shift\" names no key"},
        {"Hyper+A", "unknown modifier \"Hyper\" in the shortcut \"Hyper+A\""},
        {"A+B", "the shortcut \"A+B\" names more than one key"},
        {"Ctrl+Banana", "unknown key \"Banana\" in the shortcut \"Ctrl+Banana\""},
        {"F0", "unknown key \"F0\" in the shortcut \"F0\""},
        {"F25", "unknown key \"F25\" in the shortcut \"F25\""},
        {"F05", "unknown key \"F05\" in the shortcut \"F05\""},
        {"Ctrl+Я", "unknown key \"Я\" in the shortcut \"Ctrl+Я\""},
    };
    for (const auto &c : cases) {
        auto parsed = parse_shortcut(c.text);
        ASSERT_FALSE(parsed.is_ok()) << c.text;
        // The whole message is compared, including the shortcut quoted as it was typed.
        EXPECT_EQ(parsed.error(), c.error);
    }
}

}  // namespace
}  // namespace dictella::posix
