// The process-wide recording state and the operations that move it between idle, recording
// and processing while keeping the HUD window, the Escape binding, the capture thread and the
// pages in step with it.
//
// Every field has a mutex of its own. Where two are held at once, `phase` is taken first
// (only start_recording does that, for `paste_target` and then `started_ms`). No lock is held
// across a window request, script evaluation, event emission, shortcut call or thread start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace dictella {

// One value behind its own mutex.
template <class T>
class Locked {
  public:
    explicit Locked(T initial = T()) : value_(std::move(initial)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // Replaces the value and hands back the one it held.
    T exchange(T value) {
        std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
    }
    // Runs `body` on the value inside one lock section.
    template <class F>
    auto with(F &&body) {
        std::lock_guard lock(mutex_);
        return body(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

enum class HudPhase : uint8_t { Idle = 0, Recording = 1, Processing = 2 };

// "idle", "recording" or "processing".
const char *hud_phase_name(HudPhase phase);

// Shared by the state (until the capture is told to stop) and by one capture thread.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct HudState {
    Locked<std::optional<std::string>> pending_event;
    Locked<StopFlag> capture_stop;
    Locked<uint64_t> started_ms{0};
    Locked<int32_t> paste_target{0};
    Locked<HudPhase> phase{HudPhase::Idle};
    Locked<bool> hud_page_ready{false};
    // The HUD page could not be loaded, so the HUD shows the shell's own short message; set
    // once, never reset (the window keeps that message).
    Locked<bool> hud_page_failed{false};
    // Counts the times a failed HUD was put on screen; only the latest one's watch hides it.
    Locked<uint64_t> failed_hud_shown{0};
};

inline constexpr const char *kMainWindow = "main";
inline constexpr const char *kHudWindow = "hud";
inline constexpr const char *kEscape = "Escape";

// Managed state that setup creates before any caller can run: its absence is a programming
// error that ends the process.
[[noreturn]] void missing_state(const char *what);
template <class T>
T &required_state(const AppHandle &app, const char *what) {
    std::shared_ptr<T> state = app->state<T>();
    if (!state) missing_state(what);
    return *state;
}

HudState &hud_state(const AppHandle &app);

// Starts a detached thread of the shell's own; the process cannot go on without it, so a
// failure to start one ends the process.
void spawn_or_die(const AppHandle &app, std::function<void()> body);

// Wall-clock milliseconds since the Unix epoch, 0 before the epoch.
uint64_t wall_clock_ms(App &app);

void start_recording(const AppHandle &app);
void stop_recording(const AppHandle &app);
void toggle_recording(const AppHandle &app);
void cancel_recording(const AppHandle &app);
void go_idle(const AppHandle &app);
void send_hud_event(const AppHandle &app, const std::string &word);
void emit_hud_state(const AppHandle &app, const std::string &phase, uint64_t started);
void stop_capture(const AppHandle &app);
void unregister_escape(const AppHandle &app);
void apply_hud_style(const AppHandle &app);
void show_main_window(const AppHandle &app);

// The scripts evaluated in the HUD page.
extern const char *const kHudStyleScript;
std::string hud_event_script(const std::string &word);

}  // namespace dictella
