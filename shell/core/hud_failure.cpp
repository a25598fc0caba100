#include "core/hud_failure.h"

#include "core/hud_state.h"

namespace dictella {

const char *const kHudFailurePage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Dictella</title>"
    "<style>html,body{margin:0;height:100%;background:transparent;overflow:hidden}"
    "p{box-sizing:border-box;margin:6px;height:44px;border-radius:22px;display:flex;"
    "align-items:center;justify-content:center;background:rgba(17,17,20,.92);color:#e6e6ea;"
    "font:13px -apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,sans-serif}</style></head>"
    "<body><p>Нет связи — запись недоступна</p></body></html>";

namespace {

// What Escape and then the HUD page's cancel would do. A recording that Escape has cancelled
// already (it keeps its start time until a page ends it) needs only the page's part; without
// any recording the HUD is only hidden, and a capture that a start racing a cancel left
// behind is stopped.
void take_failed_hud_off(const AppHandle &app) {
    HudState &state = hud_state(app);
    cancel_recording(app);
    if (state.started_ms.get() != 0) {
        go_idle(app);
        return;
    }
    stop_capture(app);
    if (auto hud = app->window(kHudWindow)) (void)hud->hide();
}

}  // namespace

void watch_hud_page(const AppHandle &app, WindowOptions &hud) {
    hud.load_failure_page = kHudFailurePage;
    std::weak_ptr<App> weak = app;
    hud.on_load_failed = [weak] {
        if (auto app = weak.lock()) on_hud_page_failed(app);
    };
}

void on_hud_page_failed(const AppHandle &app) {
    hud_state(app).hud_page_failed.set(true);
    hide_failed_hud_later(app);
}

void hide_failed_hud_later(const AppHandle &app) {
    HudState &state = hud_state(app);
    uint64_t showing = state.failed_hud_shown.with([](uint64_t &count) { return ++count; });
    Status started = app->spawn_thread([app, showing] {
        app->sleep_ms(kFailedHudShownMs);
        if (hud_state(app).failed_hud_shown.get() == showing) take_failed_hud_off(app);
    });
    // Without a thread to wait on, off at once rather than never.
    if (!started) take_failed_hud_off(app);
}

}  // namespace dictella
