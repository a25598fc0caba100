/*
 * Runs the real app on the GTK main loop inside the test process and gives tests the means to
 * drive it and look at it. The app is built once, on the first use of gui(), and is shared by the
 * tests after that, which plug their own handlers into it. Nothing moves unless the loop is
 * pumped, so helpers that wait for a window, a tool or a script do so through pump_until. X tools
 * run as child processes, and pages are read through their web views. Child processes still left
 * when the tests are over are killed and reaped.
 */
#include "gui_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "framework/page_api.h"
#include "manifest/app_context.h"
#include "platform/linux/linux_app.h"
#include "platform/posix/processes.h"

namespace dictella::gui_test {
namespace {

// The processes this one started that still run: the web engine's among them.
std::vector<pid_t> running_children() {
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (!proc) return children;
    while (dirent *entry = readdir(proc)) {
        // Names that are not numbers, such as "self" or "meminfo", give 0 here and are skipped,
        // which leaves the process folders.
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        auto after_name = line.rfind(')');
        // A process may end between the listing and the open; its line is then empty, has no ')'
        // and is passed over.
        if (after_name == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        // With "4242 (Web (a) b) S 4000 ..." the scan starts after the last ')' and reads state
        // 'S' and parent 4000. Only direct children match, and only those can be waited for below.
        if (std::sscanf(line.c_str() + after_name + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid())
            children.push_back(pid);
    }
    closedir(proc);
    return children;
}

// The web engine's processes outlive the last page and go on making their storage folders in
// the test's scratch folders: they end, and are reaped, before those are removed at exit.
class EndChildProcesses : public ::testing::Environment {
  public:
    void TearDown() override {
        const std::vector<pid_t> children = running_children();
        // All are killed before the first wait, so they end side by side. A killed child stays a
        // zombie until waitpid collects it, so its pid cannot pass to another process in between.
        for (pid_t child : children) kill(child, SIGKILL);
        for (pid_t child : children) waitpid(child, nullptr, 0);
    }
};

// The initializer does the work: it registers the environment before main runs the tests.
// GoogleTest owns the object and deletes it, so it must not be freed here.
[[maybe_unused]] ::testing::Environment *const kEndChildProcesses =
    ::testing::AddGlobalTestEnvironment(new EndChildProcesses);

}  // namespace

Gui &gui() {
    // The object is never deleted, so it stays valid through test and environment teardown.
    static Gui *built = [] {
        auto *g = new Gui;
        auto context = build_app_context(builtin_assets(), framework::page_api_scripts());
        if (!context) {
            ADD_FAILURE() << "context: " << context.error();
            std::abort();
        }
        AppSpec spec;
        // The app keeps this handler for good, while on_call is looked up at each call. A test can
        // thus set or clear its own handler after the app is built; with none set, the call is
        // answered with false.
        spec.invoke_handler = [](const AppHandle &app, Call call) {
            return gui().on_call ? gui().on_call(app, std::move(call)) : false;
        };
        spec.window_event_handlers.push_back([](Window &window, const WindowEvent &event) {
            if (gui().on_window_event) gui().on_window_event(window, event);
        });
        auto app = build_linux_app(std::move(spec),
                                   std::make_shared<const AppContext>(std::move(*context)));
        if (!app) {
            ADD_FAILURE() << "app: " << app.error();
            std::abort();
        }
        g->app = *app;
        return g;
    }();
    return *built;
}

// Must run on the thread that serves the default main context. The condition is tested before the
// clock, so one that already holds succeeds even with a timeout of 0. The loop sleeps only when no
// event was ready, and a slow callback can stretch the wait beyond the limit.
bool pump_until(const std::function<bool()> &done, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_for(int ms) {
    // The condition never holds, so the loop is served for the full time and the result says
    // nothing.
    pump_until([] { return false; }, ms);
}

ToolOutput run_tool(const std::string &program, std::vector<std::string> args) {
    posix::PosixProcesses processes;
    auto child =
        processes.spawn({program, std::move(args), Stdio::null(), Stdio::pipe(), Stdio::pipe()});
    if (!child) return {false, "", child.error()};
    // Read the pipes on a thread so the loop keeps serving X requests the tool may cause.
    ToolOutput result;
    bool finished = false;
    std::mutex mutex;
    std::thread reader([&] {
        // The wait happens before the lock is taken; otherwise the condition below would block on
        // the mutex and the main loop would stall until the tool ended.
        auto output = (*child)->wait_with_output();
        std::lock_guard lock(mutex);
        if (output)
            result = {output->status.success(), output->out, output->err};
        else
            result = {false, "", output.error()};
        finished = true;
    });
    pump_until(
        [&] {
            std::lock_guard lock(mutex);
            return finished;
        },
        60000);
    // The thread writes to locals of this function, so it has to end before they go out of scope;
    // after the join, result can be read without the lock.
    reader.join();
    return result;
}

std::string xprop(unsigned long window, const std::string &property) {
    return run_tool("xprop", {"-len", "4000000", "-id", std::to_string(window), property}).out;
}

// The zeroed port lets the kernel pick a free one, and getsockname tells which. The socket never
// listens and is closed before the return, so a connection to that port finds nobody there.
uint16_t closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

unsigned long find_x_window(const std::string &title, int timeout_ms) {
    unsigned long id = 0;
    pump_until(
        [&] {
            // The title is used as a regular expression, anchored so that longer titles don't
            // match. Several matches come one per line and stoul stops at the first line's end:
            // "4194311\n4194320" gives 4194311. When time runs out the id stays 0.
            auto found = run_tool("xdotool", {"search", "--name", "^" + title + "$"});
            if (found.ok && !found.out.empty()) id = std::stoul(found.out);
            return id != 0;
        },
        timeout_ms);
    return id;
}

WindowOptions own_page_window(const std::string &label, const std::string &page,
                              const std::string &title) {
    WindowOptions options;
    options.label = label;
    options.url = page;
    options.own_page = true;
    options.title = title;
    return options;
}

void close_window(const std::string &label) {
    auto window = gui().app->window(label);
    // With no such window there is nothing to do, so a teardown may call this even when its test
    // never got a window built.
    if (!window) return;
    // The windows' toplevels are the only ones with this title prefix; destroy through GTK.
    GList *toplevels = gtk_window_list_toplevels();
    std::string title;
    for (GList *l = toplevels; l; l = l->next) {
        GtkWindow *w = GTK_WINDOW(l->data);
        if (g_object_get_data(G_OBJECT(w), "dictella-label") &&
            label == static_cast<const char *>(g_object_get_data(G_OBJECT(w), "dictella-label"))) {
            // The list holds no references to its widgets, so the walk stops once one is
            // destroyed.
            gtk_widget_destroy(GTK_WIDGET(w));
            break;
        }
    }
    g_list_free(toplevels);
    // The app drops the window while the loop runs; waiting for that leaves the label free for the
    // next test.
    pump_until([&] { return gui().app->window(label) == nullptr; }, 5000);
}

void click_at(unsigned long window, int x, int y) {
    // A failed assertion leaves only this function, not the calling test. An id of 0 is what
    // find_x_window gives when it finds nothing.
    ASSERT_NE(window, 0u);
    const std::string id = std::to_string(window);
    run_tool("xdotool", {"windowactivate", "--sync", id});
    auto pointer_to = [&id](int px, int py) {
        return run_tool("xdotool",
                        {"mousemove", "--window", id, std::to_string(px), std::to_string(py)});
    };
    // Coming from a point beside the target makes the pointer really move, even if it already
    // stood there. For (100, 50) it goes to (97, 48), then (100, 50), clicks, and ends at (101,
    // 50).
    ASSERT_TRUE(pointer_to(x - 3, y - 2).ok);
    ASSERT_TRUE(pointer_to(x, y).ok);
    auto clicked = run_tool("xdotool", {"click", "1"});
    ASSERT_TRUE(clicked.ok) << clicked.err;
    ASSERT_TRUE(pointer_to(x + 1, y).ok);
}

// Searches the widget tree of the toplevel carrying this label. The pointer is borrowed: the
// caller must not unref it or keep it past the window's end. It is null when no view is found.
WebKitWebView *web_view_of(const std::string &label) {
    WebKitWebView *found = nullptr;
    GList *toplevels = gtk_window_list_toplevels();
    for (GList *l = toplevels; l && !found; l = l->next) {
        auto *named =
            static_cast<const char *>(g_object_get_data(G_OBJECT(l->data), "dictella-label"));
        if (!named || label != named) continue;
        std::function<void(GtkWidget *)> visit = [&](GtkWidget *widget) {
            if (WEBKIT_IS_WEB_VIEW(widget)) found = WEBKIT_WEB_VIEW(widget);
            if (!found && GTK_IS_CONTAINER(widget)) {
                GList *children = gtk_container_get_children(GTK_CONTAINER(widget));
                for (GList *c = children; c; c = c->next) visit(GTK_WIDGET(c->data));
                g_list_free(children);
            }
        };
        visit(GTK_WIDGET(l->data));
    }
    g_list_free(toplevels);
    return found;
}

nlohmann::json page_value(WebKitWebView *view, const std::string &script) {
    struct Answer {
        bool done = false;
        nlohmann::json value;
    } answer;
    if (!view) return nlohmann::json();
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject *source, GAsyncResult *result, gpointer data) {
            auto *answer = static_cast<Answer *>(data);
            JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                         result, nullptr);
            if (value) {
                char *json = jsc_value_to_json(value, 0);
                // Parsing without exceptions matters here, since a throw would have to pass
                // through GLib's C frames; bad text gives a discarded value instead.
                if (json) answer->value = nlohmann::json::parse(json, nullptr, false);
                g_free(json);
                g_object_unref(value);
            }
            // Set on failure too, so a script that throws ends the wait at once and leaves the
            // value null.
            answer->done = true;
        },
        &answer);
    pump_until([&] { return answer.done; }, 5000);
    return answer.value;
}

void CallLog::add(const Call &call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

// Returns a copy made under the lock, so a test can walk it while further calls are being added.
std::vector<Call> CallLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Call> CallLog::named(const std::string &key) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> found;
    for (const auto &call : calls_) {
        if (call.key == key) found.push_back(call);
    }
    return found;
}

}  // namespace dictella::gui_test
