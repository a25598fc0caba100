// The dispatcher of page calls that passed the access check: the shell's commands declared in
// manifest/own_commands.h, each bound to its <name>_command, and the bodies of the small HUD,
// clipboard and paste commands.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace dictella {

// Takes the call over and returns true when `call.key` names one of the shell's commands,
// compared byte for byte; returns false and leaves the call alone otherwise. Synchronous
// commands run to their end before it returns; async ones are handed to a worker.
bool invoke_handler(const AppHandle &app, Call call);

// The names that invoke_handler recognises, in alphabetical order.
std::vector<std::string> command_names();

void copy_text_command(const AppHandle &app, Call call);
void hud_drag_command(const AppHandle &app, Call call);
void hud_note_saved_command(const AppHandle &app, Call call);
void hud_state_command(const AppHandle &app, Call call);
void hud_ready_command(const AppHandle &app, Call call);
void hud_cancel_command(const AppHandle &app, Call call);
void hud_done_command(const AppHandle &app, Call call);
void hud_finish_command(const AppHandle &app, Call call);
void hud_open_main_command(const AppHandle &app, Call call);
void hud_stop_from_main_command(const AppHandle &app, Call call);
void paste_ready_command(const AppHandle &app, Call call);
void paste_prompt_command(const AppHandle &app, Call call);

}  // namespace dictella
