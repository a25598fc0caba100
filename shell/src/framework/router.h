// The single door of every page call: the access check first, then the shell's own
// dispatcher or the framework's core command groups.
#pragma once

#include "platform/platform.h"

namespace dictella::framework {

// Refuses a call that the access table does not allow (with the framework's refusal text);
// hands an allowed own command to `invoke` (rejecting it with the framework's "not found" text
// when `invoke` returns false); answers an allowed core command itself. Runs on the
// event-loop thread.
void route_call(const AppHandle& app, Call call, const InvokeHandler& invoke);

}  // namespace dictella::framework
