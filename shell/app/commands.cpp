#include "app/commands.h"

#include <array>

#include "core/hud_state.h"
#include "core/paste.h"
#include "core/preferences.h"
#include "framework/args.h"
#include "services/service_commands.h"

namespace dictella {
namespace {

using Handler = void (*)(const AppHandle &, Call);

struct Command {
    const char *name;
    Handler handler;
    bool async;
};

constexpr std::array<Command, 23> kCommands{{
    {"copy_text", copy_text_command, false},
    {"desktop_download_update", desktop_download_update_command, true},
    {"desktop_info", desktop_info_command, false},
    {"get_hotkey", get_hotkey_command, false},
    {"get_hud_prefs", get_hud_prefs_command, false},
    {"gigaam_download", gigaam_download_command, true},
    {"gigaam_status", gigaam_status_command, false},
    {"gigaam_transcribe", gigaam_transcribe_command, true},
    {"hud_cancel", hud_cancel_command, false},
    {"hud_done", hud_done_command, false},
    {"hud_drag", hud_drag_command, false},
    {"hud_finish", hud_finish_command, false},
    {"hud_note_saved", hud_note_saved_command, false},
    {"hud_open_main", hud_open_main_command, false},
    {"hud_ready", hud_ready_command, false},
    {"hud_state", hud_state_command, false},
    {"hud_stop_from_main", hud_stop_from_main_command, false},
    {"open_external", open_external_command, false},
    {"paste_prompt", paste_prompt_command, false},
    {"paste_ready", paste_ready_command, false},
    {"set_hotkey", set_hotkey_command, false},
    {"set_hud_prefs", set_hud_prefs_command, false},
    {"ya_oauth_start", ya_oauth_start_command, true},
}};

}  // namespace

bool invoke_handler(const AppHandle &app, Call call) {
    for (const Command &command : kCommands) {
        if (call.key != command.name) continue;
        if (command.async) {
            Handler handler = command.handler;
            app->spawn_async([app, handler, call = std::move(call)]() mutable {
                handler(app, std::move(call));
            });
        } else {
            command.handler(app, std::move(call));
        }
        return true;
    }
    return false;
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const Command &command : kCommands) names.emplace_back(command.name);
    return names;
}

void copy_text_command(const AppHandle &app, Call call) {
    auto text = framework::arg_string(call, "text");
    if (!text) return call.responder->reject(text.error());
    Status written = app->clipboard().write_text(*text);
    if (!written) return call.responder->reject("Буфер обмена: " + written.error());
    call.responder->resolve(nullptr);
}

void hud_drag_command(const AppHandle &app, Call call) {
    auto window = app->window(call.window_label);
    if (!window) return call.responder->reject("window not found: " + call.window_label);
    Status dragging = window->start_dragging();
    if (!dragging) return call.responder->reject(dragging.error());
    call.responder->resolve(nullptr);
}

void hud_note_saved_command(const AppHandle &app, Call call) {
    if (auto main = app->window(kMainWindow)) {
        (void)main->eval("window.__dctHudNoteSaved && window.__dctHudNoteSaved()");
    }
    call.responder->resolve(nullptr);
}

void hud_state_command(const AppHandle &app, Call call) {
    HudState &state = hud_state(app);
    HudPhase phase = state.phase.get();
    uint64_t started = state.started_ms.get();
    call.responder->resolve(Json{{"phase", hud_phase_name(phase)}, {"started", started}});
}

void hud_ready_command(const AppHandle &app, Call call) {
    HudState &state = hud_state(app);
    state.hud_page_ready.set(true);
    apply_hud_style(app);
    if (std::optional<std::string> word = state.pending_event.exchange(std::nullopt)) {
        send_hud_event(app, *word);
    }
    call.responder->resolve(nullptr);
}

void hud_cancel_command(const AppHandle &app, Call call) {
    unregister_escape(app);
    hud_state(app).phase.set(HudPhase::Idle);
    stop_capture(app);
    go_idle(app);
    call.responder->resolve(nullptr);
}

void hud_done_command(const AppHandle &app, Call call) {
    go_idle(app);
    call.responder->resolve(nullptr);
}

void hud_finish_command(const AppHandle &app, Call call) {
    auto paste = framework::arg_bool(call, "paste");
    if (!paste) return call.responder->reject(paste.error());
    finish_hud(app, *paste);
    call.responder->resolve(nullptr);
}

void hud_open_main_command(const AppHandle &app, Call call) {
    show_main_window(app);
    call.responder->resolve(nullptr);
}

void hud_stop_from_main_command(const AppHandle &app, Call call) {
    stop_recording(app);
    call.responder->resolve(nullptr);
}

void paste_ready_command(const AppHandle &, Call call) {
    call.responder->resolve(true);
}

void paste_prompt_command(const AppHandle &, Call call) {
    call.responder->resolve(true);
}

}  // namespace dictella
