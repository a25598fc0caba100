// GTK may only be touched on the thread that runs its main loop; requests from the shell's
// other threads (the audio callback, the hotkey release watcher, workers) are handed to it.
#pragma once

#include <functional>
#include <future>

namespace dictella::linux_platform {

// Remembers the calling thread as the GTK thread; called once before the loop runs.
void claim_gtk_thread();
bool on_gtk_thread();

// Runs `task` on the GTK thread after what is already queued there; returns at once.
void post_to_gtk(std::function<void()> task);

// Runs `task` on the GTK thread and waits for its result (directly when already there).
template <class T>
T run_on_gtk(std::function<T()> task) {
    if (on_gtk_thread()) return task();
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    post_to_gtk([promise, task = std::move(task)] { promise->set_value(task()); });
    return result.get();
}

}  // namespace dictella::linux_platform
