// The service commands that the dispatcher hands over: model status, download and
// transcription, installer update, browser sign-in, external links and desktop information.
// Each takes the call, extracts its own arguments (framework/args.h), runs its body and
// settles the call's responder exactly once. The dispatcher calls the event-loop commands on
// the event-loop thread and the async ones already on a worker of the async runtime; the
// calling window, where a command needs it, is `call.window_label`.
#pragma once

#include "platform/platform.h"

namespace dictella {

// Event loop.
void gigaam_status_command(const AppHandle &app, Call call);
void open_external_command(const AppHandle &app, Call call);
void desktop_info_command(const AppHandle &app, Call call);

// Async: already running on a worker when called.
void gigaam_download_command(const AppHandle &app, Call call);
void gigaam_transcribe_command(const AppHandle &app, Call call);
void desktop_download_update_command(const AppHandle &app, Call call);
void ya_oauth_start_command(const AppHandle &app, Call call);

}  // namespace dictella
