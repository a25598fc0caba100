/*
 * Carries out the phase changes of a recording and the side effects that go with them. Starting
 * and stopping settle the phase inside one lock section and return early when it does not fit;
 * windows, shortcuts, events and threads are touched only after that lock is released. The capture
 * thread is reached only through a shared stop flag and is not waited for. Words for the HUD page
 * go out at once when the page is ready and are otherwise parked in the state.
 */
#include "core/hud_state.h"

#include <cstdio>
#include <cstdlib>

#include "core/hotkeys.h"
#include "core/hud_failure.h"
#include "core/level_meter.h"
#include "core/paste.h"

namespace dictella {

// The null checks and the catch let this run on a page that lacks either element. Inline values
// marked important win over the page's own style sheet.
const char *const kHudStyleScript =
    "(function(){try{var m=document.getElementById('hudMicBtn');if(m){"
    "m.style.setProperty('border-radius','50%','important');"
    "m.style.setProperty('width','28px','important');"
    "m.style.setProperty('height','28px','important');"
    "m.style.setProperty('overflow','hidden','important');}"
    "var x=document.getElementById('hudX');if(x){"
    "x.style.setProperty('border-radius','50%','important');}}catch(e){}})()";

// Idle leaves the switch for the last return, which also serves a value outside the enum.
const char *hud_phase_name(HudPhase phase) {
    switch (phase) {
        case HudPhase::Recording:
            return "recording";
        case HudPhase::Processing:
            return "processing";
        case HudPhase::Idle:
            break;
    }
    return "idle";
}

void missing_state(const char *what) {
    std::fprintf(stderr, "%s used before setup created it\n", what);
    std::abort();
}

HudState &hud_state(const AppHandle &app) {
    return required_state<HudState>(app, "the HUD state");
}

void spawn_or_die(const AppHandle &app, std::function<void()> body) {
    Status started = app->spawn_thread(std::move(body));
    if (!started) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().c_str());
        std::abort();
    }
}

// A negative time would wrap to a huge number in the cast, so it becomes 0.
uint64_t wall_clock_ms(App &app) {
    int64_t now = app.now_ms();
    return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// The guard in front of the call makes the script do nothing on a page that has not defined the
// function.
std::string hud_event_script(const std::string &word) {
    // The words are the shell's own ("start", "stop"), so they go between the quotes as they are.
    return "window.__hudEvent && window.__hudEvent('" + word + "')";
}

void start_recording(const AppHandle &app) {
    HudState &state = hud_state(app);
    std::optional<uint64_t> started =
        state.phase.with([&](HudPhase &phase) -> std::optional<uint64_t> {
            // Test and change share one lock section, so of two concurrent starts one wins and the
            // other returns without side effects.
            if (phase != HudPhase::Idle) return std::nullopt;
            state.paste_target.set(0);
            paste_log(*app, "start target=0");
            phase = HudPhase::Recording;
            // Stored before the phase lock is released, so stop_recording, which must first see
            // Recording, reads the time of this start.
            uint64_t now = wall_clock_ms(*app);
            state.started_ms.set(now);
            return now;
        });
    if (!started) return;

    if (auto hud = app->window(kHudWindow)) {
        apply_hud_style(app);
        (void)hud->show();
    }

    (void)app->shortcuts().unregister(kEscape);
    // The registered callback holds only a weak handle; a strong one would keep the app alive for
    // as long as the binding exists.
    std::weak_ptr<App> weak = app;
    (void)app->shortcuts().register_shortcut(
        kEscape, [weak](const std::string &shortcut, ShortcutState pressed) {
            if (auto app = weak.lock()) on_escape_event(app, shortcut, pressed);
        });

    stop_capture(app);
    // Each start gets a flag of its own: setting an older flag cannot end this capture, and an
    // older thread that polls late still finds its own flag set.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    state.capture_stop.set(stop);
    spawn_or_die(app, [app, stop] { capture_levels(app, stop); });

    emit_hud_state(app, "recording", *started);
    send_hud_event(app, "start");
    // Armed once the start is complete, so the take-off finds everything it has to end.
    if (state.hud_page_failed.get() && app->window(kHudWindow)) hide_failed_hud_later(app);
}

// A second call finds Processing and does nothing. The start time is kept, so the "processing"
// event carries the same one as "recording" did.
void stop_recording(const AppHandle &app) {
    HudState &state = hud_state(app);
    bool stopped = state.phase.with([](HudPhase &phase) {
        if (phase != HudPhase::Recording) return false;
        phase = HudPhase::Processing;
        return true;
    });
    if (!stopped) return;
    unregister_escape(app);
    stop_capture(app);
    emit_hud_state(app, "processing", state.started_ms.get());
    send_hud_event(app, "stop");
}

// The phase may change between this read and the call; start and stop test it again themselves, so
// a late call has no effect.
void toggle_recording(const AppHandle &app) {
    switch (hud_state(app).phase.get()) {
        case HudPhase::Recording:
            stop_recording(app);
            break;
        case HudPhase::Idle:
            start_recording(app);
            break;
        case HudPhase::Processing:
            break;
    }
}

// Ends Recording and Processing alike. It does not hide the window itself, and started_ms keeps
// its value.
void cancel_recording(const AppHandle &app) {
    HudState &state = hud_state(app);
    if (state.phase.get() == HudPhase::Idle) return;
    state.phase.set(HudPhase::Idle);
    stop_capture(app);
    unregister_escape(app);
    if (auto hud = app->window(kHudWindow)) (void)hud->emit("hud-cancel", true);
}

// Has no phase test, so it works from any phase. Capture and window are dealt with before the
// phase turns Idle: after that a new start may run, and a late stop or hide would hit the new
// recording.
void go_idle(const AppHandle &app) {
    HudState &state = hud_state(app);
    stop_capture(app);
    if (auto hud = app->window(kHudWindow)) (void)hud->hide();
    state.phase.set(HudPhase::Idle);
    state.started_ms.set(0);
    emit_hud_state(app, "idle", 0);
}

void send_hud_event(const AppHandle &app, const std::string &word) {
    auto hud = app->window(kHudWindow);
    if (!hud) return;
    HudState &state = hud_state(app);
    if (state.hud_page_ready.get()) {
        (void)hud->emit("hud-event", word);
        (void)hud->eval(hud_event_script(word));
    } else {
        // Holds one word only: "start" followed by "stop" before the page is ready leaves just
        // "stop".
        state.pending_event.set(word);
    }
}

void emit_hud_state(const AppHandle &app, const std::string &phase, uint64_t started) {
    (void)app->emit("hud-state", Json{{"phase", phase}, {"started", started}});
}

void stop_capture(const AppHandle &app) {
    // Taking the flag out means a repeated call finds null and does nothing.
    if (StopFlag stop = hud_state(app).capture_stop.exchange(nullptr)) stop->store(true);
}

void unregister_escape(const AppHandle &app) {
    (void)app->shortcuts().unregister(kEscape);
}

void apply_hud_style(const AppHandle &app) {
    if (auto hud = app->window(kHudWindow)) (void)hud->eval(kHudStyleScript);
}

void show_main_window(const AppHandle &app) {
    auto main = app->window(kMainWindow);
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

}  // namespace dictella
