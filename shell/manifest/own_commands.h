// The shell's own page commands, each declared once: its name, the permission manifest that
// grants it to pages (kNoManifest: none, so no page reaches it) and the thread it runs on.
// The application's manifest and the access table take their names from here; the dispatcher
// binds each name to the handler <name>_command. Adding a command is one line here and its
// handler.
#pragma once

#include <string_view>

// X(name, manifest, runs), in byte order of the names.
#define DICTELLA_OWN_COMMANDS(X)                          \
    X(copy_text, kAppManifestKey, OnEventLoop)            \
    X(desktop_download_update, kAppManifestKey, OnWorker) \
    X(desktop_info, kAppManifestKey, OnEventLoop)         \
    X(get_hotkey, kAppManifestKey, OnEventLoop)           \
    X(get_hud_prefs, kNoManifest, OnEventLoop)            \
    X(gigaam_download, kAppManifestKey, OnWorker)         \
    X(gigaam_status, kAppManifestKey, OnEventLoop)        \
    X(gigaam_transcribe, kAppManifestKey, OnWorker)       \
    X(hud_cancel, kAppManifestKey, OnEventLoop)           \
    X(hud_done, kAppManifestKey, OnEventLoop)             \
    X(hud_drag, kAppManifestKey, OnEventLoop)             \
    X(hud_finish, kAppManifestKey, OnEventLoop)           \
    X(hud_note_saved, kAppManifestKey, OnEventLoop)       \
    X(hud_open_main, kAppManifestKey, OnEventLoop)        \
    X(hud_ready, kAppManifestKey, OnEventLoop)            \
    X(hud_state, kAppManifestKey, OnEventLoop)            \
    X(hud_stop_from_main, kAppManifestKey, OnEventLoop)   \
    X(open_external, kAppManifestKey, OnEventLoop)        \
    X(paste_prompt, kAppManifestKey, OnEventLoop)         \
    X(paste_ready, kAppManifestKey, OnEventLoop)          \
    X(set_hotkey, kAppManifestKey, OnEventLoop)           \
    X(set_hud_prefs, kNoManifest, OnEventLoop)            \
    X(ya_oauth_start, kAppManifestKey, OnWorker)

namespace dictella {

inline constexpr std::string_view kAppManifestKey = "__app-acl__";
inline constexpr std::string_view kNoManifest = "";

// OnWorker: the call is handed to an async-command worker, because its body waits on a child
// process or the network; the others run to their end on the event-loop thread.
enum class CommandThread { OnEventLoop, OnWorker };

struct OwnCommand {
    std::string_view name;
    std::string_view manifest;
    CommandThread runs;
};

inline constexpr OwnCommand kOwnCommands[] = {
#define DICTELLA_OWN_COMMAND_ENTRY(name, manifest, runs) {#name, manifest, CommandThread::runs},
    DICTELLA_OWN_COMMANDS(DICTELLA_OWN_COMMAND_ENTRY)
#undef DICTELLA_OWN_COMMAND_ENTRY
};

}  // namespace dictella
