// A recording fake of the platform for headless tests. Every request is recorded; every
// request that can fail has a switch; outside events (hotkey presses, tray clicks, audio
// buffers, window close requests) are injected by the test. Processes and folders are the
// real POSIX ones, with folders pointed at test directories.
//
//   auto app = FakeApp::create(spec, context);
//   app->setup();
//   app->fake_shortcuts().press("CommandOrControl+Shift+Space");
//   EXPECT_EQ(app->events_named("hud-state").size(), 1u);
//   EXPECT_TRUE(app->fake_shortcuts().is_registered("Escape"));
//
// Everything here is thread-safe: the shell calls the platform from its own threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>

#include "platform/platform.h"
#include "platform/posix/processes.h"
#include "platform/posix/shortcut_syntax.h"
#include "platform/posix/worker_pool.h"

namespace dictella {

// A switchable failure: empty means the request succeeds.
class FailureSwitch {
  public:
    void set(std::string error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        error_.reset();
    }
    std::optional<std::string> get() const {
        std::lock_guard lock(mutex_);
        return error_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
};

// ---------------------------------------------------------------------------------------------

class FakeResponder : public Responder {
  public:
    void resolve(const Json &value) override;
    void reject(const std::string &error) override;

    bool settled() const;
    bool resolved() const;  // settled with a value
    bool rejected() const;
    Json value() const;         // null unless resolved
    std::string error() const;  // empty unless rejected
    int settle_calls() const;   // every call, the ignored ones too
    // Waits until the call is settled; false on time-out (real time).
    bool wait(int64_t timeout_ms = 10000) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int calls_ = 0;
    std::optional<Json> value_;
    std::optional<std::string> error_;
};

// ---------------------------------------------------------------------------------------------

class FakeApp;

enum class WindowOp { Show, Hide, Unminimize, Focus, Move, Drag, Eval, Emit, Monitor };

class FakeWindow : public Window {
  public:
    // `address`: where the options lead (framework::window_address).
    FakeWindow(std::weak_ptr<FakeApp> app, WindowOptions options, std::string address);

    std::string label() const override;
    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Status set_position(int32_t x, int32_t y) override;
    Status start_dragging() override;
    Status eval(const std::string &script) override;
    Status emit(const std::string &event, const Json &payload) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    std::string current_url() const override;

    // What the test reads.
    const WindowOptions &options() const { return options_; }
    bool visible() const;
    bool focused() const;
    bool minimized() const;
    std::optional<std::pair<int32_t, int32_t>> position() const;
    std::vector<std::string> scripts() const;  // every successful eval, in order
    // Every request in order: "show", "hide", "unminimize", "set_focus", "set_position 10 20",
    // "start_dragging", "eval", "emit hud-state", "primary_monitor"; failed ones too.
    std::vector<std::string> calls() const;
    int count(const std::string &call) const;

    // What the test does.
    void fail(WindowOp op, std::string error);
    void succeed(WindowOp op);
    void minimize();                        // as the user would
    void navigate(const std::string &url);  // the page went elsewhere
    // The top document could not be loaded: the window's own failure page and call, if any.
    void fail_load();
    bool showing_failure_page() const;

  private:
    // Records the call; on success applies `on_success` under the lock.
    Status request(WindowOp op, const std::string &call,
                   const std::function<void()> &on_success = nullptr);

    std::weak_ptr<FakeApp> app_;
    const WindowOptions options_;
    mutable std::mutex mutex_;
    std::map<WindowOp, std::string> failures_;
    std::vector<std::string> calls_;
    std::vector<std::string> scripts_;
    bool visible_, focused_ = false, minimized_ = false, failure_page_ = false;
    std::optional<std::pair<int32_t, int32_t>> position_;
    std::string url_;
};

// ---------------------------------------------------------------------------------------------

class FakeShortcuts : public GlobalShortcuts {
  public:
    Status register_shortcut(const std::string &shortcut, ShortcutHandler handler) override;
    Status unregister(const std::string &shortcut) override;
    Status unregister_all() override;

    // Any spelling of a combination finds it ("Ctrl+Shift+Space" is "CmdOrCtrl+Shift+Space").
    bool is_registered(const std::string &shortcut) const;
    std::vector<std::string> registered() const;  // as registered, in order of registration
    // Calls the handler the way the system would; false when nothing is registered for it.
    bool press(const std::string &shortcut);
    bool release(const std::string &shortcut);
    // The system refuses this combination, as when another program holds it.
    void refuse(const std::string &shortcut, std::string error);
    FailureSwitch unregister_failure, unregister_all_failure;
    std::vector<std::string> calls() const;  // "register X", "unregister X", "unregister_all"

  private:
    bool deliver(const std::string &shortcut, ShortcutState state);
    struct Binding {
        std::string text;
        std::string canonical;
        std::shared_ptr<ShortcutHandler> handler;
    };
    mutable std::mutex mutex_;
    std::vector<Binding> bindings_;
    std::map<std::string, std::string> refused_;  // canonical -> error
    std::vector<std::string> calls_;
};

// ---------------------------------------------------------------------------------------------

class FakeClipboard : public Clipboard {
  public:
    Status write_text(const std::string &text) override;
    std::vector<std::string> writes() const;  // successful writes
    std::optional<std::string> text() const;  // the last one
    FailureSwitch failure;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> writes_;
};

struct KeyEvent {
    VirtualKey key;
    bool down;
    int64_t at_ms;  // the app's monotonic clock
};

class FakeKeyboard : public Keyboard {
  public:
    explicit FakeKeyboard(std::function<int64_t()> clock) : clock_(std::move(clock)) {}
    void send_key(VirtualKey key, bool down) override;
    std::vector<KeyEvent> events() const;
    // Control down, V down, V up, Control up: the whole count of such sequences sent.
    int pastes() const;

  private:
    std::function<int64_t()> clock_;
    mutable std::mutex mutex_;
    std::vector<KeyEvent> events_;
};

// ---------------------------------------------------------------------------------------------

class FakeTray {
  public:
    bool built() const;
    TrayOptions options() const;  // of the last build
    // Deliver a menu choice or an icon event the way the tray would; false without a tray.
    bool choose(const std::string &item_id);
    bool icon_event(const TrayIconEvent &event);
    bool click(MouseButton button, ButtonState state);
    FailureSwitch failure;

  private:
    friend class FakeApp;
    Status build(const TrayOptions &options);
    mutable std::mutex mutex_;
    std::optional<TrayOptions> options_;
};

// ---------------------------------------------------------------------------------------------

class FakeAudio : public Audio {
  public:
    std::unique_ptr<AudioDevice> default_input_device() override;

    void set_device_present(bool present);
    void set_config(InputConfig config);
    FailureSwitch config_failure, build_failure, play_failure;

    // Streams built so far, and whether one is alive (built and not yet released).
    int streams_built() const;
    bool stream_open() const;
    bool stream_playing() const;
    std::optional<InputConfig> stream_config() const;  // of the open stream
    // Hands one buffer to the open stream's callback; false when no open stream takes this
    // sample type. The stream stays open while its callback runs.
    bool feed(const std::vector<int16_t> &samples);
    bool feed(const std::vector<uint16_t> &samples);
    bool feed(const std::vector<float> &samples);
    bool feed_error(const std::string &error);

  private:
    class Device;
    class Stream;
    template <class T>
    bool feed_samples(const std::vector<T> &samples);

    struct Open {
        Stream *stream;
        InputConfig config;
        AudioCallback on_data;
        AudioErrorCallback on_error;
        bool playing = false;
    };
    mutable std::mutex mutex_;  // held while a callback runs, so a release waits for it
    bool present_ = true;
    InputConfig config_{SampleFormat::F32, 1, 48000};
    int built_ = 0;
    std::optional<Open> open_;
};

// ---------------------------------------------------------------------------------------------

// Folders pointed wherever a test wants; unset ones are "cannot be resolved".
class FakeFolders : public Folders {
  public:
    std::optional<std::filesystem::path> app_config_dir() override { return get(config); }
    std::optional<std::filesystem::path> app_data_dir() override { return get(data); }
    std::optional<std::filesystem::path> app_cache_dir() override { return get(cache); }
    std::optional<std::filesystem::path> download_dir() override { return get(download); }
    std::optional<std::filesystem::path> resource_dir() override { return get(resource); }
    std::optional<std::filesystem::path> executable_dir() override { return get(executable); }
    std::filesystem::path temp_dir() override;

    // Every folder under `root` (config/, data/, cache/, downloads/, resources/, bin/, tmp/),
    // created.
    void use_root(const std::filesystem::path &root);

    std::optional<std::filesystem::path> config, data, cache, download, resource, executable;
    std::optional<std::filesystem::path> temp;  // unset: the system's

  private:
    std::optional<std::filesystem::path> get(const std::optional<std::filesystem::path> &p);
    std::mutex mutex_;
};

// The real child processes, with every spec recorded and a failure switch.
class FakeProcesses : public Processes {
  public:
    Result<std::unique_ptr<Process>> spawn(const ProcessSpec &spec) override;
    std::vector<ProcessSpec> spawned() const;
    FailureSwitch failure;

  private:
    posix::PosixProcesses real_;
    mutable std::mutex mutex_;
    std::vector<ProcessSpec> spawned_;
};

// ---------------------------------------------------------------------------------------------

struct EmittedEvent {
    std::string via;  // the label of the window it was emitted through; empty for App::emit
    std::string event;
    Json payload;
};

enum class AppOp { BuildWindow, BuildTray, Emit, OpenInDefaultHandler, SpawnThread };

class FakeApp : public App {
  public:
    static std::shared_ptr<FakeApp> create(AppSpec spec = {},
                                           std::shared_ptr<const AppContext> context = nullptr);
    ~FakeApp() override;

    // The application: run() calls the setup hook, then runs posted tasks until exit();
    // a failed setup returns 1 at once.
    int run() override;
    void exit(int code) override;
    void post(std::function<void()> task) override;
    const AppContext &context() const override;  // the test must have passed one
    Result<std::shared_ptr<Window>> build_window(const WindowOptions &options) override;
    std::shared_ptr<Window> window(const std::string &label) override;
    Status emit(const std::string &event, const Json &payload) override;
    Status build_tray(const TrayOptions &options) override;
    GlobalShortcuts &shortcuts() override { return shortcuts_; }
    Clipboard &clipboard() override { return clipboard_; }
    Keyboard &keyboard() override { return keyboard_; }
    Audio &audio() override { return audio_; }
    Processes &processes() override { return processes_; }
    Folders &folders() override { return folders_; }
    Status open_in_default_handler(const std::string &target) override;
    Status verify_signature(const std::filesystem::path &file) override;
    std::optional<std::string> env(const std::string &name) override;
    Status spawn_thread(std::function<void()> body) override;
    void spawn_async(std::function<void()> task) override;
    void spawn_blocking(std::function<void()> task) override;
    void sleep_ms(int64_t ms) override;
    int64_t now_ms() override;
    int64_t monotonic_ms() override;

    // --- driving the app from a test -----------------------------------------------------

    // Calls the setup hook once, as the event loop does when it is ready.
    Status setup();
    // Runs posted tasks on the calling thread until the queue is empty (tasks posted meanwhile
    // included); returns how many ran.
    int drain();
    size_t pending_posts() const;
    std::optional<int> exit_code() const;  // set by exit()

    // A page call handed straight to the AppSpec's invoke handler (no access check); returns the
    // responder to read or wait on. `handled` tells what the handler returned.
    std::shared_ptr<FakeResponder> invoke(const std::string &key, Json args = Json::object(),
                                          const std::string &window_label = "main",
                                          const std::string &origin = "dictella://localhost/",
                                          bool *handled = nullptr);
    // A page call through the framework's access check and routing, as a real page's call
    // goes (fake_page_call.cpp; needs the framework's route_call and a context).
    std::shared_ptr<FakeResponder> page_call(const std::string &key, Json args = Json::object(),
                                             const std::string &window_label = "main",
                                             const std::string &origin = "dictella://localhost/");
    // The user asks to close a window: every window-event handler sees it; true when one of
    // them kept the window open (otherwise the window is gone).
    bool request_close(const std::string &label);

    // Windows, typed for the test; null when absent.
    std::shared_ptr<FakeWindow> fake_window(const std::string &label);
    std::vector<WindowOptions> built_windows() const;  // every successful build, in order

    std::vector<EmittedEvent> events() const;
    std::vector<EmittedEvent> events_named(const std::string &event) const;
    void clear_events();

    FakeShortcuts &fake_shortcuts() { return shortcuts_; }
    FakeClipboard &fake_clipboard() { return clipboard_; }
    FakeKeyboard &fake_keyboard() { return keyboard_; }
    FakeAudio &fake_audio() { return audio_; }
    FakeProcesses &fake_processes() { return processes_; }
    FakeFolders &fake_folders() { return folders_; }
    FakeTray &tray() { return tray_; }

    void fail(AppOp op, std::string error);
    void succeed(AppOp op);
    void set_env(const std::string &name, std::optional<std::string> value);
    void set_primary_monitor(std::optional<Monitor> monitor);
    void set_monitor_failure(std::optional<std::string> error);
    void set_open_result(Status result);
    void set_signature_result(Status result);
    std::vector<std::string> opened() const;              // open_in_default_handler targets
    std::vector<std::filesystem::path> verified() const;  // verify_signature files

    // The clock: real until use_virtual_clock(); then sleep_ms advances it (sleeping only
    // ~1 ms for real) and advance_clock() moves it by hand. Every sleeping thread advances the
    // one clock, so two threads that poll at once make time pass faster; intervals measured
    // by one thread stay exact.
    void use_virtual_clock(int64_t wall_start_ms = 1'700'000'000'000,
                           int64_t monotonic_start_ms = 0);
    void advance_clock(int64_t ms);
    bool virtual_clock() const { return virtual_clock_; }

    // Waits until every thread started by spawn_thread/spawn_async/spawn_blocking has
    // ended; false on time-out (real time).
    bool wait_for_threads(int64_t timeout_ms = 10000);
    // Async and blocking tasks go to the real platform's pools, limits included, instead of a
    // thread each (which no number of waiting tasks can starve). Before the first task.
    void use_async_runtime();
    int threads_started() const;

  private:
    friend class FakeWindow;
    FakeApp(AppSpec spec, std::shared_ptr<const AppContext> context);
    Status check(AppOp op) const;
    void record_event(const std::string &via, const std::string &event, const Json &payload);
    Result<std::optional<Monitor>> monitor() const;
    Status start_thread(std::function<void()> body, bool may_fail,
                        posix::WorkerPool *pool = nullptr);
    std::shared_ptr<FakeResponder> respond_to(Call &call, const std::string &key, Json args,
                                              const std::string &window_label,
                                              const std::string &origin);

    const AppSpec spec_;
    const std::shared_ptr<const AppContext> context_;
    FakeShortcuts shortcuts_;
    FakeClipboard clipboard_;
    FakeKeyboard keyboard_;
    FakeAudio audio_;
    FakeProcesses processes_;
    FakeFolders folders_;
    FakeTray tray_;

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    std::optional<int> exit_code_;
    bool setup_done_ = false;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
    std::vector<WindowOptions> built_windows_;
    std::vector<EmittedEvent> events_;
    std::map<AppOp, std::string> failures_;
    std::map<std::string, std::string> env_;
    std::optional<Monitor> monitor_ = Monitor{1920, 1080, 1.0};
    std::optional<std::string> monitor_failure_;
    Status open_result_ = Status::ok();
    Status signature_result_ = Status::ok();
    std::vector<std::string> opened_;
    std::vector<std::filesystem::path> verified_;

    std::atomic<bool> virtual_clock_{false};
    std::atomic<int64_t> wall_ms_{0}, monotonic_ms_{0};

    mutable std::mutex threads_mutex_;
    std::condition_variable threads_done_;
    int threads_running_ = 0;
    int threads_started_ = 0;
    std::unique_ptr<posix::AsyncRuntime> runtime_;
};

}  // namespace dictella
