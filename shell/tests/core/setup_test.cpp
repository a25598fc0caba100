// Setup: the windows it builds, the HUD address and placement, the tray, the hotkey, the
// environment it reads and the ways it fails.
#include "core/setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/preferences.h"
#include "core/test_hooks.h"
#include "core_app.h"
#include "manifest/settings.h"

namespace dictella {
namespace {

using testing::CoreApp;

// Runs setup against a fake app and reads back what it asked for: the options of both windows, the
// tray, the registered shortcuts and the number of started threads. CoreApp runs setup in its
// constructor unless its second argument is false; tests that must prepare a failure, a monitor or
// a stored file pass false and call setup() themselves. The failure tests also pin the order of
// the steps: state first, then the main window, the HUD, the tray and the hotkey. Two helpers,
// hud_position and parse_process_id, are checked directly with tables of limits.
const std::string kDefaultAddress = std::string(settings::web_origin) + "/audionotes/";

TEST(Setup, BuildsTheMainWindowWithTheSplashAndTheGlobals) {
    CoreApp core;
    std::vector<WindowOptions> built = core.fake().built_windows();
    // The order matters to the tests below as well: the main window is built first, at index 0,
    // and the HUD second, at index 1.
    ASSERT_EQ(built.size(), 2u);
    const WindowOptions &main = built[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "splash.html");
    EXPECT_TRUE(main.own_page);
    EXPECT_EQ(main.init_script,
              "window.__dctDesktopApp = true; window.__dctUrl = \"" + kDefaultAddress + "\";");
    EXPECT_EQ(main.title, "Dictella");
    EXPECT_EQ(std::make_pair(main.width, main.height), std::make_pair(1280, 820));
    EXPECT_EQ(std::make_pair(main.min_width, main.min_height), std::make_pair(960, 640));
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.centered);
    EXPECT_TRUE(main.decorations);
    EXPECT_TRUE(main.resizable);
    EXPECT_TRUE(main.focus);
    EXPECT_FALSE(main.skip_taskbar);
    EXPECT_TRUE(core.main().visible());
}

TEST(Setup, BuildsTheHiddenHud) {
    CoreApp core;
    const WindowOptions hud = core.fake().built_windows()[1];
    EXPECT_EQ(hud.label, "hud");
    EXPECT_EQ(hud.url, kDefaultAddress + "?hud=1&v=0.1.16");
    EXPECT_FALSE(hud.own_page);
    EXPECT_EQ(hud.init_script, "");
    EXPECT_EQ(hud.title, "Dictella HUD");
    EXPECT_EQ(std::make_pair(hud.width, hud.height), std::make_pair(204, 56));
    EXPECT_FALSE(hud.resizable);
    EXPECT_FALSE(hud.visible);
    EXPECT_TRUE(hud.transparent);
    EXPECT_FALSE(hud.decorations);
    EXPECT_TRUE(hud.always_on_top);
    EXPECT_TRUE(hud.all_workspaces);
    EXPECT_TRUE(hud.skip_taskbar);
    EXPECT_TRUE(hud.accept_first_mouse);
    EXPECT_FALSE(hud.focus);  // the paste must reach the window the user typed in
    EXPECT_FALSE(core.hud().visible());
}

TEST(Setup, ServiceAddressFromTheEnvironmentIsUsedAsItIs) {
    const std::string addresses[] = {"https://example.test/app/?lang=ru", " https://example.test/ ",
                                     "https://example.test/\"quote\\</script>\u2028"};
    for (const std::string &address : addresses) {
        CoreApp core({{"DICTELLA_URL", address}}, false);
        Status done = core.setup();
        ASSERT_TRUE(done.is_ok()) << address << ": " << done.error();
        const std::vector<WindowOptions> built = core.fake().built_windows();
        // The address enters the script as a JSON string literal, quotes included, so a quote or
        // backslash in it cannot end the literal early.
        EXPECT_EQ(built[0].init_script,
                  "window.__dctDesktopApp = true; window.__dctUrl = " + Json(address).dump() + ";");
        EXPECT_EQ(built[1].url, address + "?hud=1&v=0.1.16");  // a second "?" all the same
        // Both windows may go to the configured service's origin, which the access table does
        // not know.
        EXPECT_EQ(built[0].service_address, address);
        EXPECT_EQ(built[1].service_address, address + "?hud=1&v=0.1.16");
    }
}

TEST(Setup, InitScriptEscapesTheAddressAsJson) {
    EXPECT_EQ(main_init_script("a\"b\\c\n"),
              "window.__dctDesktopApp = true; window.__dctUrl = \"a\\\"b\\\\c\\n\";");
}

TEST(Setup, AnEmptyAddressFailsAtTheHudAfterTheMainWindow) {
    CoreApp core({{"DICTELLA_URL", ""}}, false);
    Status done = core.setup();
    ASSERT_FALSE(done.is_ok());
    // rfind with position 0 can match only at the start, so this tests for the prefix. The next
    // check demands that a reason follows it.
    EXPECT_EQ(done.error().rfind("hud url: ", 0), 0u) << done.error();
    EXPECT_GT(done.error().size(), std::string("hud url: ").size());
    // The main window is already built when the HUD's address is rejected, and the tray is never
    // reached.
    ASSERT_EQ(core.fake().built_windows().size(), 1u);
    EXPECT_EQ(core.fake().built_windows()[0].label, "main");
    EXPECT_FALSE(core.fake().tray().built());
}

// The expected x is the monitor width less the HUD's width of 204 and a gap of 24, both scaled; y
// is the scaled gap. For 1920 at 1.25 the parts are 255 and 30, so x = 1920 - 285 = 1635 and y =
// 30.
TEST(Setup, HudPlacementInPhysicalPixels) {
    struct Place {
        int64_t width;
        double scale;
        std::pair<int32_t, int32_t> at;
    };
    // The last rows hold the arithmetic at its limits. A NaN scale makes both parts 0, leaving x
    // at the full 1920. A huge scale saturates y at INT32_MAX and x stops at 0 instead of going
    // negative. A width beyond 32 bits is first brought down to INT32_MAX, and then 228 is taken
    // off.
    const Place places[] = {
        {1920, 1.0, {1692, 24}},       {1920, 1.25, {1635, 30}},
        {1920, 1.5, {1578, 36}},       {2560, 1.75, {2161, 42}},
        {1920, 1.1, {1670, 26}},  // 224.4 and 26.4, both truncated
        {227, 1.0, {0, 24}},      // narrower than w + g
        {228, 1.0, {0, 24}},      // exactly w + g: x = 0
        {229, 1.0, {1, 24}},           {1920, std::nan(""), {1920, 0}},
        {1920, 1e300, {0, INT32_MAX}}, {int64_t{1} << 40, 1.0, {INT32_MAX - 228, 24}},
    };
    for (const Place &place : places) {
        EXPECT_EQ(hud_position(place.width, place.scale), place.at)
            << place.width << " @ " << place.scale;
    }
}

TEST(Setup, PlacesTheHudOnThePrimaryMonitor) {
    CoreApp core({}, false);
    // The same width and scale as a row of the table above, here followed through setup to the HUD
    // window itself.
    core.fake().set_primary_monitor(Monitor{1920, 1080, 1.5});
    ASSERT_TRUE(core.setup().is_ok());
    EXPECT_EQ(core.hud().position(), std::make_optional(std::make_pair(1578, 36)));
}

TEST(Setup, PlacementFailuresOnlySkipThePlacement) {
    // Variant 0 has no primary monitor, variant 1 gets an error when asking for it. Either way the
    // HUD is left without a position and setup carries on to the tray.
    for (int variant = 0; variant < 2; ++variant) {
        CoreApp core({}, false);
        if (variant == 0) core.fake().set_primary_monitor(std::nullopt);
        if (variant == 1) core.fake().set_monitor_failure("no screen");
        Status done = core.setup();
        ASSERT_TRUE(done.is_ok()) << done.error();
        EXPECT_FALSE(core.hud().position().has_value()) << variant;
        EXPECT_TRUE(core.fake().tray().built());
    }
}

TEST(Setup, BuildsTheTrayWithItsThreeItems) {
    CoreApp core;
    ASSERT_TRUE(core.fake().tray().built());
    TrayOptions tray = core.fake().tray().options();
    ASSERT_EQ(tray.menu.size(), 3u);
    EXPECT_EQ(tray.menu[0].id, "open");
    EXPECT_EQ(tray.menu[0].text, "Открыть заметки");
    EXPECT_EQ(tray.menu[1].id, "rec");
    EXPECT_EQ(tray.menu[1].text, "Записать голос");
    EXPECT_EQ(tray.menu[2].id, "quit");
    EXPECT_EQ(tray.menu[2].text, "Выйти");
    EXPECT_FALSE(tray.menu_on_left_click);
    // The tray has no picture of its own: it must carry the same pixels as the default window icon
    // of the context.
    const Icon &icon = *testing::shared_context()->default_window_icon;
    EXPECT_EQ(tray.icon.width, icon.width);
    EXPECT_EQ(tray.icon.rgba, icon.rgba);
}

TEST(Setup, FailuresThatEndSetup) {
    {
        CoreApp core({}, false);
        core.fake().fail(AppOp::BuildWindow, "no display");
        EXPECT_EQ(core.setup().error(), "no display");
    }
    {
        CoreApp core({}, false);
        core.fake().tray().failure.set("no status notifier");
        EXPECT_EQ(core.setup().error(), "no status notifier");
    }
    {
        // A copy is changed, because the shared context also serves the other tests and must keep
        // its icon.
        AppContext without_icon = *testing::shared_context();
        without_icon.default_window_icon.reset();
        auto app =
            FakeApp::create(AppSpec{}, std::make_shared<const AppContext>(std::move(without_icon)));
        app->use_virtual_clock();
        // This second app is never set up. It only lends its folder root to the hand-made app, so
        // it has to stay alive until setup_app has returned.
        CoreApp folders({}, false);
        app->fake_folders().use_root(folders.root());
        EXPECT_FALSE(setup_app(app).is_ok());
        EXPECT_FALSE(app->tray().built());
        EXPECT_TRUE(app->fake_shortcuts().registered().empty());  // the hotkey comes after the tray
    }
}

TEST(Setup, RegistersTheStoredHotkey) {
    CoreApp core({}, false);
    std::filesystem::create_directories(core.config_dir());
    // The file must exist before setup reads it. The unnamed stream is destroyed at the end of
    // this statement, which flushes and closes it.
    std::ofstream(core.config_dir() / "hotkey.json") << R"({"shortcut":"Alt+R","mode":"hold"})";
    ASSERT_TRUE(core.setup().is_ok());
    EXPECT_EQ(core.fake().fake_shortcuts().registered(), std::vector<std::string>{"Alt+R"});
    EXPECT_EQ(core.fake().invoke("get_hotkey")->value(),
              (Json{{"shortcut", "Alt+R"}, {"mode", "hold"}}));
    // In mode "hold" the press starts a recording and the release stops it, so the phase ends at
    // Processing. This shows that the stored mode is in force, not just the stored combination.
    ASSERT_TRUE(core.fake().fake_shortcuts().press("Alt+R"));
    ASSERT_TRUE(core.fake().fake_shortcuts().release("Alt+R"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Processing);
}

TEST(Setup, ARefusedHotkeyIsReportedAndSetupGoesOn) {
    CoreApp core({}, false);
    // The refusal is for the default combination, which setup falls back on when no hotkey.json is
    // stored.
    core.fake().fake_shortcuts().refuse("CommandOrControl+Shift+Space", "held by another program");
    ::testing::internal::CaptureStderr();
    Status done = core.setup();
    // Capturing ends here, before the first assertion, so that a failing ASSERT cannot return with
    // stderr still redirected.
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.is_ok());
    EXPECT_EQ(err, "hotkey: Не удалось назначить комбинацию: held by another program\n");
    EXPECT_TRUE(core.fake().tray().built());
    EXPECT_TRUE(core.fake().fake_shortcuts().registered().empty());
}

TEST(Setup, ProcessIdParsing) {
    // The whole text must be one optional sign and ASCII digits, with a value that fits int32_t.
    // 2147483647 passes and 2147483648 does not; spaces, hexadecimal, exponents and the
    // Arabic-Indic digits of the last row are refused. Zero and negative numbers are accepted by
    // the parser.
    const std::pair<const char *, std::optional<int32_t>> cases[] = {
        {"0", 0},
        {"42", 42},
        {"+7", 7},
        {"-5", -5},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"007", 7},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {" 42", std::nullopt},
        {"42 ", std::nullopt},
        {"4 2", std::nullopt},
        {"42a", std::nullopt},
        {"a42", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"\u0664\u0662", std::nullopt},
    };
    for (auto [text, pid] : cases) EXPECT_EQ(parse_process_id(text), pid) << "\"" << text << "\"";
}

TEST(Setup, StartsOnlyTheHooksTheEnvironmentAsksFor) {
    struct Hooks {
        std::map<std::string, std::string> env;
        int threads;
    };
    // A PID variable starts a thread only if parse_process_id accepts its text: " 42", "42x" and
    // 2147483648 start none and setup raises no error. -3 does parse, so together with the prompt
    // hook the last case counts 2.
    const Hooks cases[] = {
        {{}, 0},
        {{{"DICTELLA_TEST_PROMPT_AX", ""}}, 1},
        {{{"DICTELLA_TEST_RECORD_PID", " 42"}}, 0},
        {{{"DICTELLA_TEST_RECORD_PID", "42x"}}, 0},
        {{{"DICTELLA_TEST_PASTE_PID", "2147483648"}}, 0},
        {{{"DICTELLA_TEST_PROMPT_AX", "1"}, {"DICTELLA_TEST_PASTE_PID", "-3"}}, 2},
    };
    for (const Hooks &hooks : cases) {
        CoreApp core(hooks.env);
        EXPECT_EQ(core.fake().threads_started(), hooks.threads);
    }
}

TEST(Setup, AHookThreadThatCannotStartFailsSetup) {
    CoreApp core({{"DICTELLA_TEST_PROMPT_AX", ""}}, false);
    core.fake().fail(AppOp::SpawnThread, "no threads left");
    // The message is setup's own fixed text; the cause given to the fake, "no threads left", does
    // not appear in it.
    EXPECT_EQ(core.setup().error(), "failed to spawn thread");
}

TEST(Setup, StateExistsBeforeTheFirstWindow) {
    CoreApp core({}, false);
    // Setup stops at its first window here, so any state found afterwards must have been
    // registered before it.
    core.fake().fail(AppOp::BuildWindow, "stop here");
    EXPECT_FALSE(core.setup().is_ok());
    EXPECT_NE(core.app->state<HudState>(), nullptr);
    EXPECT_NE(core.app->state<ManagedHotkeyConfig>(), nullptr);
}

}  // namespace
}  // namespace dictella
