#include "platform/linux/gtk_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace dictella::linux_platform {
namespace {

std::atomic<std::thread::id> gtk_thread_id{};

gboolean run_task(gpointer data) {
    auto *task = static_cast<std::function<void()> *>(data);
    (*task)();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) {
    delete static_cast<std::function<void()> *>(data);
}

}  // namespace

void claim_gtk_thread() {
    gtk_thread_id = std::this_thread::get_id();
}

bool on_gtk_thread() {
    return gtk_thread_id.load() == std::this_thread::get_id();
}

void post_to_gtk(std::function<void()> task) {
    // The default priority keeps posted work in order with input and the web views' replies.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                    free_task);
}

}  // namespace dictella::linux_platform
