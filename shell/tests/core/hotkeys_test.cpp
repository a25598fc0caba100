// The global hotkey in both modes, Escape, and the tray's items and clicks.
#include "core/hotkeys.h"

#include <gtest/gtest.h>

#include "core/preferences.h"
#include "core_app.h"

namespace dictella {
namespace {

using testing::CoreApp;

constexpr const char *kHotkey = "CommandOrControl+Shift+Space";

enum class Key { Press, Release, Escape, EscapeUp };

struct PressCase {
    const char *name;
    const char *mode;
    std::vector<Key> keys;
    HudPhase phase;
};

void PrintTo(const PressCase &c, std::ostream *os) {
    *os << c.name;
}

const PressCase kPresses[] = {
    {"hold_press_starts", "hold", {Key::Press}, HudPhase::Recording},
    {"hold_release_stops", "hold", {Key::Press, Key::Release}, HudPhase::Processing},
    {"hold_press_while_processing_does_nothing",
     "hold",
     {Key::Press, Key::Release, Key::Press},
     HudPhase::Processing},
    {"hold_release_while_idle_does_nothing", "hold", {Key::Release}, HudPhase::Idle},
    {"toggle_press_starts", "toggle", {Key::Press}, HudPhase::Recording},
    {"toggle_release_is_ignored", "toggle", {Key::Press, Key::Release}, HudPhase::Recording},
    {"toggle_second_press_stops",
     "toggle",
     {Key::Press, Key::Release, Key::Press},
     HudPhase::Processing},
    {"toggle_press_while_processing_does_nothing",
     "toggle",
     {Key::Press, Key::Press, Key::Press},
     HudPhase::Processing},
    {"capital_hold_toggles", "Hold", {Key::Press, Key::Release}, HudPhase::Recording},
    {"hold_with_a_trailing_blank_toggles",
     "hold ",
     {Key::Press, Key::Release},
     HudPhase::Recording},
    {"escape_cancels_a_recording", "toggle", {Key::Press, Key::Escape}, HudPhase::Idle},
    {"escape_release_does_nothing", "toggle", {Key::Press, Key::EscapeUp}, HudPhase::Recording},
};

class HotkeyPresses : public ::testing::TestWithParam<PressCase> {};

TEST_P(HotkeyPresses, DriveTheRecording) {
    CoreApp core;
    ASSERT_TRUE(register_hotkey(core.app, kHotkey, GetParam().mode).is_ok());
    auto &shortcuts = core.fake().fake_shortcuts();
    for (Key key : GetParam().keys) {
        switch (key) {
            case Key::Press:
                ASSERT_TRUE(shortcuts.press(kHotkey));
                break;
            case Key::Release:
                ASSERT_TRUE(shortcuts.release(kHotkey));
                break;
            case Key::Escape:
                ASSERT_TRUE(shortcuts.press("Escape"));
                break;
            case Key::EscapeUp:
                ASSERT_TRUE(shortcuts.release("Escape"));
                break;
        }
    }
    EXPECT_EQ(core.state().phase.get(), GetParam().phase);
}

INSTANTIATE_TEST_SUITE_P(Hotkeys, HotkeyPresses, ::testing::ValuesIn(kPresses),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Hotkeys, RegisterReleasesEverythingFirst) {
    CoreApp core;
    start_recording(core.app);
    ASSERT_TRUE(core.fake().fake_shortcuts().is_registered("Escape"));
    ASSERT_TRUE(register_hotkey(core.app, "Alt+R", "hold").is_ok());
    EXPECT_EQ(core.fake().fake_shortcuts().registered(), std::vector<std::string>{"Alt+R"});
}

TEST(Hotkeys, RefusedShortcutLeavesNoHotkey) {
    CoreApp core;
    core.fake().fake_shortcuts().refuse("Alt+F1", "held by another program");
    Status bound = register_hotkey(core.app, "Alt+F1", "toggle");
    ASSERT_FALSE(bound.is_ok());
    EXPECT_EQ(bound.error(), "Не удалось назначить комбинацию: held by another program");
    EXPECT_TRUE(core.fake().fake_shortcuts().registered().empty());

    Status invalid = register_hotkey(core.app, "Ctrl+Nothing", "toggle");
    ASSERT_FALSE(invalid.is_ok());
    EXPECT_EQ(invalid.error().rfind("Не удалось назначить комбинацию: ", 0), 0u);
}

TEST(Hotkeys, EachBindingKeepsItsOwnMode) {
    CoreApp core;
    ASSERT_TRUE(register_hotkey(core.app, kHotkey, "hold").is_ok());
    // Changing the stored configuration does not change the bound handler's mode.
    core.app->state<ManagedHotkeyConfig>()->config.mode = "toggle";
    ASSERT_TRUE(core.fake().fake_shortcuts().press(kHotkey));
    ASSERT_TRUE(core.fake().fake_shortcuts().release(kHotkey));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Processing);
}

TEST(Hotkeys, AnEscapeHotkeyIsTakenOverByTheRecording) {
    CoreApp core;
    ASSERT_TRUE(register_hotkey(core.app, "Escape", "toggle").is_ok());
    ASSERT_TRUE(core.fake().fake_shortcuts().press("Escape"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    // Now Escape cancels, and after that nothing is bound to it.
    ASSERT_TRUE(core.fake().fake_shortcuts().press("Escape"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
    EXPECT_FALSE(core.fake().fake_shortcuts().press("Escape"));
}

TEST(Hotkeys, TrayItems) {
    CoreApp core;
    auto &tray = core.fake().tray();
    core.fake().request_close("main");
    ASSERT_TRUE(tray.choose("open"));
    EXPECT_TRUE(core.main().visible());

    ASSERT_TRUE(tray.choose("rec"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    ASSERT_TRUE(tray.choose("rec"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Processing);
    ASSERT_TRUE(tray.choose("rec"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Processing);

    for (const char *other : {"Quit", "quit ", "", "opened"}) ASSERT_TRUE(tray.choose(other));
    EXPECT_EQ(core.fake().exit_code(), std::nullopt);
    ASSERT_TRUE(tray.choose("quit"));
    EXPECT_EQ(core.fake().exit_code(), std::optional<int>(0));
}

TEST(Hotkeys, OnlyALeftButtonComingUpShowsTheMainWindow) {
    struct Click {
        TrayIconEvent event;
        bool shows;
    };
    const Click clicks[] = {
        {{TrayIconEventKind::Click, MouseButton::Left, ButtonState::Up}, true},
        {{TrayIconEventKind::Click, MouseButton::Left, ButtonState::Down}, false},
        {{TrayIconEventKind::Click, MouseButton::Right, ButtonState::Up}, false},
        {{TrayIconEventKind::Click, MouseButton::Middle, ButtonState::Up}, false},
        {{TrayIconEventKind::DoubleClick, MouseButton::Left, ButtonState::Up}, false},
        {{TrayIconEventKind::Enter, MouseButton::Left, ButtonState::Up}, false},
        {{TrayIconEventKind::Move, MouseButton::Left, ButtonState::Up}, false},
        {{TrayIconEventKind::Leave, MouseButton::Left, ButtonState::Up}, false},
    };
    for (const Click &click : clicks) {
        CoreApp core;
        core.fake().request_close("main");
        ASSERT_TRUE(core.fake().tray().icon_event(click.event));
        EXPECT_EQ(core.main().visible(), click.shows)
            << static_cast<int>(click.event.kind) << " " << static_cast<int>(click.event.button)
            << " " << static_cast<int>(click.event.state);
    }
}

}  // namespace
}  // namespace dictella
