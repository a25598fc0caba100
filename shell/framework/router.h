// The single door of every page call: the access check first, then the shell's own
// dispatcher or the framework's core command groups.
#pragma once

#include <string>

#include "platform/platform.h"

namespace dictella::framework {

// Refuses a call that the access table does not allow (with the framework's refusal text);
// hands an allowed own command to `invoke` (rejecting it with the framework's "not found" text
// when `invoke` returns false); answers an allowed core command itself: the event group
// (listen, unlisten, emit, emit_to) and the app group's name, version and identifier; every
// other granted core command is rejected as not supported. Runs on the event-loop thread.
void route_call(const AppHandle &app, Call call, const InvokeHandler &invoke);

// "command <key> not found": an own command that the dispatcher does not know.
std::string not_found_text(const std::string &key);
// "command <key> is not supported by this shell": a granted core command this shell lacks.
std::string not_supported_text(const std::string &key);

}  // namespace dictella::framework
