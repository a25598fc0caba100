// The HUD on the real web engine while the service cannot be reached: its address is a closed
// port on 127.0.0.1. The tray's "Записать голос" shows the shell's own message, never the web
// engine's error page, and a few seconds later the HUD is off the screen, the recording ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/hotkeys.h"
#include "core/hud_failure.h"
#include "core/hud_state.h"
#include "core/setup.h"
#include "gui_harness.h"

namespace dictella::gui_test {
namespace {

bool viewable(unsigned long window) {
    auto info = run_tool("xwininfo", {"-id", std::to_string(window)});
    return info.out.find("Map State: IsViewable") != std::string::npos;
}

TEST(HudLoadFailure, TheOfflineHudShowsItsOwnMessageAndGoesAway) {
    const AppHandle &app = gui().app;
    app->manage(std::make_shared<HudState>());
    HudState &state = hud_state(app);
    const std::string address =
        "http://127.0.0.1:" + std::to_string(closed_port()) + "/audionotes/" + kHudQuery;
    WindowOptions options = hud_window_options(address);
    watch_hud_page(app, options);
    ASSERT_TRUE(app->build_window(options));
    ASSERT_TRUE(pump_until([] {
        WebKitWebView *view = web_view_of(kHudWindow);
        return view && webkit_web_view_get_estimated_load_progress(view) > 0 &&
               !webkit_web_view_is_loading(view);
    })) << "the refused address did not fail to load";
    pump_for(500);
    EXPECT_EQ(find_x_window("Dictella HUD", 500), 0u) << "a failure while hidden shows nothing";

    on_tray_menu_event(app, "rec");
    const unsigned long hud = find_x_window("Dictella HUD");
    ASSERT_NE(hud, 0u);
    ASSERT_TRUE(pump_until([&] { return viewable(hud); }, 5000));
    EXPECT_EQ(state.phase.get(), HudPhase::Recording);
    EXPECT_EQ(page_value(web_view_of(kHudWindow), "document.body ? document.body.innerText : ''"),
              "Нет связи — запись недоступна");

    EXPECT_TRUE(pump_until([&] { return !viewable(hud); }, kFailedHudShownMs + 4000))
        << "the HUD stayed on screen";
    EXPECT_EQ(state.phase.get(), HudPhase::Idle);
    EXPECT_EQ(state.started_ms.get(), 0u);
    EXPECT_EQ(state.capture_stop.get(), nullptr);
}

}  // namespace
}  // namespace dictella::gui_test
