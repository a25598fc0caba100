/*
 * Prepares the process for GTK on X11 and runs the application around GTK's main loop. The builder
 * function sets everything up in a fixed order on one thread, and that same thread must then enter
 * the loop. Work that touches GTK is queued to that thread, or awaited there when the caller needs
 * a result. The window map has its own mutex, so lookups also work from other threads.
 */
#include "platform/linux/linux_app.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "framework/page_api.h"
#include "manifest/app_context.h"
#include "platform/linux/desktop_identity.h"
#include "platform/linux/gtk_thread.h"
#include "platform/linux/linux_internal.h"
#include "platform/linux/x11.h"
#include "platform/posix/private_files.h"
#include "platform/posix/signature.h"

namespace dictella {

namespace lp = linux_platform;

namespace linux_platform {
namespace {

// Opens `uri` in its default handler as GIO would, the handler with the user's own umask: it
// is the user's program, not the shell's (whose files are private).
bool launch_as_user(const std::string &uri, GError **error) {
    // Ownership: the handler found by either lookup is a reference released at the end.
    GAppInfo *handler = nullptr;
    if (char *scheme = g_uri_parse_scheme(uri.c_str())) {
        // A file's handler depends on its content type, not its scheme, so file URIs skip this
        // lookup and take the query below. That query also serves a scheme without a handler, and
        // fills `error` when it finds none.
        if (g_ascii_strcasecmp(scheme, "file") != 0)
            handler = g_app_info_get_default_for_uri_scheme(scheme);
        g_free(scheme);
    }
    if (!handler) {
        GFile *file = g_file_new_for_uri(uri.c_str());
        handler = g_file_query_default_handler(file, nullptr, error);
        g_object_unref(file);
        if (!handler) return false;
    }
    // A list of one element on the stack is enough, since it is needed only during the launch
    // call.
    GList uris = {const_cast<char *>(uri.c_str()), nullptr, nullptr};
    // Only the desktop-file variant accepts a setup function. It runs in the child before the
    // program starts, so the shell's own umask stays as it is.
    bool launched = G_IS_DESKTOP_APP_INFO(handler)
                        ? g_desktop_app_info_launch_uris_as_manager(
                              G_DESKTOP_APP_INFO(handler), &uris, nullptr, G_SPAWN_SEARCH_PATH,
                              [](gpointer) { posix::use_user_umask_in_child(); }, nullptr, nullptr,
                              nullptr, error)
                        : g_app_info_launch_uris(handler, &uris, nullptr, error);
    g_object_unref(handler);
    return launched;
}

// Runs `task` now when on the GTK thread, else after what is queued there.
void on_gtk(std::function<void()> task) {
    if (on_gtk_thread()) {
        task();
    } else {
        post_to_gtk(std::move(task));
    }
}

}  // namespace

LinuxApp::LinuxApp(AppSpec spec, std::shared_ptr<const AppContext> context)
    : spec_(std::move(spec)),
      context_(std::move(context)),
      shortcuts_(std::make_unique<X11Shortcuts>()) {}

LinuxApp::~LinuxApp() = default;

int LinuxApp::run() {
    if (!on_gtk_thread()) {
        std::fprintf(stderr, "the event loop must run on the thread that built the application\n");
        return 1;
    }
    auto self = shared_from_this();
    // Queued before the loop starts, so setup runs inside it and may already use what needs a
    // running loop. When setup fails, the member exit(1) queues the quit and run() returns 1.
    post_to_gtk([this, self] {
        if (!spec_.setup) return;
        if (!spec_.setup(self)) exit(1);
    });
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_.value_or(0);
}

// Can be called from any thread and returns before the loop has ended.
void LinuxApp::exit(int code) {
    post_to_gtk([this, code] {
        // The first code wins: exit(1) followed by exit(0) makes run() return 1.
        if (exit_code_) return;
        exit_code_ = code;
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void LinuxApp::post(std::function<void()> task) {
    post_to_gtk(std::move(task));
}

Result<std::shared_ptr<Window>> LinuxApp::build_window(const WindowOptions &options) {
    using R = Result<std::shared_ptr<Window>>;
    auto self = std::static_pointer_cast<LinuxApp>(shared_from_this());
    // Capturing by reference is sound here because the caller waits until the task has finished.
    return run_on_gtk<R>([&]() -> R {
        {
            // The lock ends before the build, so code running during it can call window() without
            // locking this non-recursive mutex twice.
            std::lock_guard lock(windows_mutex_);
            if (windows_.count(options.label)) {
                return R::fail("a window with the label \"" + options.label + "\" already exists");
            }
        }
        auto window = WebWindow::build(self, options);
        // A failed build returns before the map is touched, which leaves the label free for
        // another attempt.
        if (!window) return window.status();
        std::lock_guard lock(windows_mutex_);
        windows_[options.label] = *window;
        return R(std::shared_ptr<Window>(*window));
    });
}

std::shared_ptr<Window> LinuxApp::window(const std::string &label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

// Returns a copy that shares ownership, so callers can walk it without the lock while windows open
// or close.
std::vector<std::shared_ptr<WebWindow>> LinuxApp::windows() {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::shared_ptr<WebWindow>> all;
    for (const auto &[label, window] : windows_) all.push_back(window);
    return all;
}

// Frees the label for a new window at once, while the old object lives on in `closed_` until the
// application is destroyed. An unknown label, or a second call for the same window, changes
// nothing.
void LinuxApp::window_closed(const std::string &label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    closed_.push_back(std::move(it->second));
    windows_.erase(it);
}

Status LinuxApp::emit(const std::string &event, const Json &payload) {
    auto self = std::static_pointer_cast<LinuxApp>(shared_from_this());
    // The script is made on the calling thread, so `payload` need not outlive the call. From
    // another thread, the ok below means queued, not delivered.
    on_gtk([self, script = framework::event_dispatch_script(event, payload)] {
        for (const auto &window : self->windows()) window->evaluate(script);
    });
    return Status::ok();
}

Status LinuxApp::build_tray(const TrayOptions &options) {
    return run_on_gtk<Status>([&] {
        auto tray = std::make_unique<Tray>();
        // The icon file goes to a folder of this user's only: a shared one would let another
        // user put a link where the file is written.
        std::optional<std::filesystem::path> folder = folders_.app_cache_dir();
        // An absolute runtime folder takes precedence over the cache folder; a relative value such
        // as "run" is ignored.
        if (auto runtime = env("XDG_RUNTIME_DIR");
            runtime && std::filesystem::path(*runtime).is_absolute()) {
            folder = *runtime;
        }
        if (!folder) return Status::fail("no private folder for the tray icon");
        if (auto status = tray->build(options, *folder); !status) return status;
        tray_ = std::move(tray);
        return Status::ok();
    });
}

GlobalShortcuts &LinuxApp::shortcuts() {
    return *shortcuts_;
}

Status LinuxApp::open_in_default_handler(const std::string &target) {
    if (target.empty()) return Status::fail("nothing to open");
    std::string uri;
    if (g_uri_peek_scheme(target.c_str())) {
        uri = target;
    } else {
        GFile *file = g_file_new_for_path(target.c_str());
        char *file_uri = g_file_get_uri(file);
        uri = file_uri;
        g_free(file_uri);
        g_object_unref(file);
    }
    GError *error = nullptr;
    bool launched = launch_as_user(uri, &error);
    if (!launched) {
        std::string text = error ? error->message : "no application opens " + uri;
        if (error) g_error_free(error);
        return Status::fail(text);
    }
    return Status::ok();
}

Status LinuxApp::verify_signature(const std::filesystem::path &file) {
    return posix::verify_code_signature(processes_, file);
}

std::optional<std::string> LinuxApp::env(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    // A value that is not valid UTF-8 counts as unset, while a variable set to nothing yields an
    // empty string.
    if (!value || !g_utf8_validate(value, -1, nullptr)) return std::nullopt;
    return std::string(value);
}

Status LinuxApp::spawn_thread(std::function<void()> body) {
    try {
        // The constructor throws when the system cannot start a thread. Nothing joins a detached
        // one, so `body` must own or keep alive whatever it uses.
        std::thread(std::move(body)).detach();
    } catch (const std::system_error &error) {
        return Status::fail(error.what());
    }
    return Status::ok();
}

void LinuxApp::spawn_async(std::function<void()> task) {
    runtime_.async.submit(std::move(task));
}

void LinuxApp::spawn_blocking(std::function<void()> task) {
    runtime_.blocking.submit(std::move(task));
}

void LinuxApp::sleep_ms(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Wall-clock time since the Unix epoch; it can jump when the system clock is set, so measure
// durations with monotonic_ms().
int64_t LinuxApp::now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Never runs backwards, but its starting point is arbitrary: only differences between two readings
// mean anything.
int64_t LinuxApp::monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace linux_platform

Result<AppHandle> build_linux_app(AppSpec spec, std::shared_ptr<const AppContext> context) {
    if (!context) return Result<AppHandle>::fail("no application context");
    // Xlib is used from several threads: the release watchers and the keystrokes.
    XInitThreads();
    // Has to come before GTK opens its display; otherwise GTK could pick Wayland, where there is
    // no X connection for the Xlib calls.
    gdk_set_allowed_backends("x11");
    lp::name_program_before_gtk();
    // Unlike gtk_init, this returns false instead of ending the process, so the caller gets an
    // error that names the display.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char *display = std::getenv("DISPLAY");
        return Result<AppHandle>::fail(std::string("cannot open the X11 display ") +
                                       (display && *display ? display : "(DISPLAY is not set)"));
    }
    lp::name_window_class_after_gtk();
    // From here on run_on_gtk() runs tasks directly on this thread, and run() accepts only this
    // thread.
    lp::claim_gtk_thread();
    // Before the web engine starts the processes that write the service's cookies and storage.
    posix::keep_new_files_private();
    // Called for its effect, ahead of the first window; `context` is still needed here, so the
    // move comes after it.
    lp::web_context(context);
    return AppHandle(std::make_shared<lp::LinuxApp>(std::move(spec), std::move(context)));
}

}  // namespace dictella
