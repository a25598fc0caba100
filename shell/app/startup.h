// How dictella_desktop is assembled: the registrations made before the application is built,
// the application context built on a thread of its own, and the window-event listener.
#pragma once

#include <functional>
#include <memory>

#include "manifest/app_context.h"
#include "platform/platform.h"

namespace dictella {

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr int kContextFailureExitCode = 101;

// The five registrations: the global-shortcut and clipboard services, the page-command
// handler, the setup hook (which reports a failure on standard error) and the window-event
// listener.
AppSpec app_spec();

// Every close request is vetoed and turned into a hide, so no window is ever destroyed.
void on_window_event(Window &window, const WindowEvent &event);

// Body of the context-creation thread.
Result<AppContext> generated_context_thread(AssetTable assets);

// Runs `body` on a new thread with an 8 MiB stack and waits for it. Fails with the start-up
// text when the thread cannot be created.
Status run_on_context_thread(const std::function<void()> &body);

using AppBuilder =
    std::function<Result<AppHandle>(AppSpec spec, std::shared_ptr<const AppContext> context)>;

// The whole life of the process after the builder is chosen; returns the exit code.
int run_desktop(const AppBuilder &build);

}  // namespace dictella
