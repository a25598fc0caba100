/*
 * Routes a page call by name to its handler and holds the bodies of the HUD, clipboard and paste
 * commands. The handler table is expanded from a macro list, and the index of a match in
 * kOwnCommands picks the function from it. The command's declared thread decides whether the
 * handler runs inside invoke_handler or on a worker. Each body here answers its call once through
 * the responder, with either resolve or reject.
 */
#include "app/commands.h"

#include <iterator>

#include "core/hud_state.h"
#include "core/paste.h"
#include "core/preferences.h"
#include "framework/args.h"
#include "manifest/own_commands.h"
#include "services/service_commands.h"

namespace dictella {
namespace {

using Handler = void (*)(const AppHandle &, Call);

// The handler of each declared command, in the order of kOwnCommands.
constexpr Handler kHandlers[] = {
#define DICTELLA_OWN_COMMAND_HANDLER(name, manifest, runs) name##_command,
    DICTELLA_OWN_COMMANDS(DICTELLA_OWN_COMMAND_HANDLER)
#undef DICTELLA_OWN_COMMAND_HANDLER
};
// Compares only the lengths; the lookup by index also needs both tables in the same order, which
// this cannot detect.
static_assert(std::size(kHandlers) == std::size(kOwnCommands));

}  // namespace

bool invoke_handler(const AppHandle &app, Call call) {
    for (size_t i = 0; i < std::size(kOwnCommands); ++i) {
        const OwnCommand &command = kOwnCommands[i];
        if (call.key != command.name) continue;
        Handler handler = kHandlers[i];
        if (command.runs == CommandThread::OnWorker) {
            // The worker may run after this function has returned, so the closure owns its copy of
            // app and the moved call. It is mutable so that the call can be moved on to the
            // handler.
            app->spawn_async([app, handler, call = std::move(call)]() mutable {
                handler(app, std::move(call));
            });
        } else {
            handler(app, std::move(call));
        }
        // True means the call was taken over, not that it succeeded; a handler reports failure
        // through the responder.
        return true;
    }
    return false;
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const OwnCommand &command : kOwnCommands) names.emplace_back(command.name);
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
    // Best effort: a missing main window or a failed eval still resolves the call, and the &&
    // guard skips a page that has not defined the function.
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
    // exchange empties the slot as it reads it, so a waiting word is sent once and a repeated
    // ready call does not replay it.
    if (std::optional<std::string> word = state.pending_event.exchange(std::nullopt)) {
        send_hud_event(app, *word);
    }
    call.responder->resolve(nullptr);
}

void hud_cancel_command(const AppHandle &app, Call call) {
    unregister_escape(app);
    // Set before the capture is stopped, so code that reads the phase during the stop already
    // finds Idle.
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
    // Checked before finish_hud, so a call without a valid flag is rejected with the HUD left as
    // it was.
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
