// Everything the shell asks of its surroundings: the application and its event loop,
// web-view windows, events, page calls, managed state, the async runtime, global shortcuts,
// clipboard, tray, keystrokes, audio capture, child processes, folders, the default handler
// and code-signature checks. The shell's logic is written against this interface only, so
// it runs unchanged on the GTK/X11 implementation (linux/) and on the recording fake (fake/).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace dictella {

struct AppContext;  // identity, configuration, built-in pages, access table (shell/app_context.h)

// Records keep their field order; objects built as maps insert their keys sorted.
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Page calls

// Settles a page's promise. Only the first settle counts; later ones are ignored.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void resolve(const Json &value) = 0;
    virtual void reject(const std::string &error) = 0;
};

// One call from a page. `origin` is the address of the document that made the call, in the
// frame it was made in, as the platform reads it (empty for an opaque origin); never anything
// the page itself sends.
struct Call {
    std::string key;  // own command name, or "plugin:" + group + "|" + command
    Json args = Json::object();
    bool binary_payload = false;  // the page sent raw bytes instead of a JSON object
    std::string window_label;
    std::string webview_label;
    std::string origin;
    std::shared_ptr<Responder> responder;
};

// ---------------------------------------------------------------------------------------------
// Windows

struct Monitor {
    int64_t width = 0;   // physical pixels
    int64_t height = 0;  // physical pixels
    double scale = 1.0;
};

struct WindowOptions {
    std::string label;
    // Either a path on the shell's own origin ("splash.html") or an absolute remote URL, as
    // framework/window_address.h reads it on every platform.
    std::string url = "about:blank";
    bool own_page = false;
    std::string init_script;  // runs at the start of every document of the top frame
    // The service's address the window is for: besides the service's own origins and the
    // shell's, its top page may go anywhere on this address's origin.
    std::string service_address;
    std::string title;
    int width = 800, height = 600;  // inner size, logical pixels
    int min_width = 0, min_height = 0;
    bool resizable = true;
    bool visible = true;
    bool transparent = false;
    bool decorations = true;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool skip_taskbar = false;
    bool accept_first_mouse = false;
    bool centered = false;
    bool focus = true;  // take the keyboard focus when shown
    // When the top document cannot be loaded (a cancelled load or one the shell refused does
    // not count): a page of the shell's own (HTML) shown in place of the web engine's error
    // page, and a call on the event-loop thread. Without either the engine shows its page.
    std::string load_failure_page;
    std::function<void()> on_load_failed;
};

// Requests may come from any thread. Off the event-loop thread they are queued there in order
// and report success at once; on it they run at once and report their own result.
class Window {
  public:
    virtual ~Window() = default;
    virtual std::string label() const = 0;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status set_focus() = 0;
    virtual Status set_position(int32_t x, int32_t y) = 0;  // physical desktop pixels
    virtual Status start_dragging() = 0;
    virtual Status eval(const std::string &script) = 0;
    // Broadcast to every listening page (of every window), like App::emit.
    virtual Status emit(const std::string &event, const Json &payload) = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual std::string current_url() const = 0;
};

enum class WindowEventKind { CloseRequested, Other };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    // For a close request: keeps the window open.
    std::function<void()> prevent_close;
};

// ---------------------------------------------------------------------------------------------
// Global shortcuts

enum class ShortcutState { Pressed, Released };

// Presses arrive on the event-loop thread; a release arrives on a short thread of the
// service's own that polls the key.
using ShortcutHandler = std::function<void(const std::string &shortcut, ShortcutState state)>;

class GlobalShortcuts {
  public:
    virtual ~GlobalShortcuts() = default;
    virtual Status register_shortcut(const std::string &shortcut, ShortcutHandler handler) = 0;
    virtual Status unregister(const std::string &shortcut) = 0;
    virtual Status unregister_all() = 0;
};

// ---------------------------------------------------------------------------------------------
// Clipboard, keystrokes

class Clipboard {
  public:
    virtual ~Clipboard() = default;
    virtual Status write_text(const std::string &text) = 0;
};

enum class VirtualKey { Control, V };

class Keyboard {
  public:
    virtual ~Keyboard() = default;
    // Failures are not reported: the system call behind it reports none either.
    virtual void send_key(VirtualKey key, bool down) = 0;
};

// ---------------------------------------------------------------------------------------------
// Tray

struct Icon {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

struct MenuItem {
    std::string id;
    std::string text;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
enum class TrayIconEventKind { Click, DoubleClick, Enter, Move, Leave };

struct TrayIconEvent {
    TrayIconEventKind kind = TrayIconEventKind::Click;
    MouseButton button = MouseButton::Left;
    ButtonState state = ButtonState::Up;
};

struct TrayOptions {
    Icon icon;
    std::vector<MenuItem> menu;
    bool menu_on_left_click = true;
    std::function<void(const std::string &item_id)> on_menu;  // event-loop thread
    std::function<void(const TrayIconEvent &event)> on_icon;  // event-loop thread
};

// ---------------------------------------------------------------------------------------------
// Audio capture

enum class SampleFormat { I8, I16, U16, I32, I64, F32, F64 };

struct InputConfig {
    SampleFormat format = SampleFormat::F32;
    uint16_t channels = 1;
    uint32_t sample_rate = 48000;
};

// One buffer of interleaved samples; the callback matching the stream's format is used.
using AudioCallback = std::variant<std::function<void(const int16_t *, size_t)>,
                                   std::function<void(const uint16_t *, size_t)>,
                                   std::function<void(const float *, size_t)>>;
using AudioErrorCallback = std::function<void(const std::string &error)>;

// Releasing (destroying) the stream stops it and its callbacks.
class AudioStream {
  public:
    virtual ~AudioStream() = default;
    virtual Status play() = 0;
};

class AudioDevice {
  public:
    virtual ~AudioDevice() = default;
    virtual Result<InputConfig> default_input_config() = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream(
        const InputConfig &config, AudioCallback on_data, AudioErrorCallback on_error) = 0;
};

class Audio {
  public:
    virtual ~Audio() = default;
    // Null when the system has no input device.
    virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
};

// ---------------------------------------------------------------------------------------------
// Child processes: an argument vector, never a shell.

struct Stdio {
    enum class Kind { Inherit, Null, Pipe, File, Descriptor } kind = Kind::Inherit;
    std::filesystem::path file;  // for Kind::File: created or truncated
    int descriptor = -1;         // for Kind::Descriptor: the caller's open file, shared
    static Stdio inherit() { return {}; }
    static Stdio null() { return {Kind::Null, {}}; }
    static Stdio pipe() { return {Kind::Pipe, {}}; }
    static Stdio to_file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
    static Stdio to_descriptor(int fd) { return {Kind::Descriptor, {}, fd}; }
};

struct ProcessSpec {
    std::string program;  // a bare name is searched on PATH
    std::vector<std::string> args;
    Stdio in = Stdio::null(), out = Stdio::inherit(), err = Stdio::inherit();
    // Killed when the shell ends (on Linux already when the thread that started it ends).
    bool end_with_parent = false;
};

struct ExitStatus {
    std::optional<int> code;  // empty when the process was ended by a signal
    bool success() const { return code && *code == 0; }
};

struct ProcessOutput {
    ExitStatus status;
    std::string out, err;
};

// Bounds on wait_with_output: the pipes are still read to their ends, but only the first
// bytes of each are kept; a process still running at the time limit is killed.
struct CaptureLimits {
    size_t keep_out = SIZE_MAX, keep_err = SIZE_MAX;
    int64_t time_limit_ms = -1;  // none
};

class Process {
  public:
    virtual ~Process() = default;  // releases the handle; the process goes on
    virtual Result<std::optional<ExitStatus>> try_wait() = 0;  // never blocks
    virtual Result<ExitStatus> wait() = 0;
    // Reads piped standard output and error to their ends, then waits.
    virtual Result<ProcessOutput> wait_with_output(const CaptureLimits &limits = {}) = 0;
    virtual Status kill() = 0;
};

class Processes {
  public:
    virtual ~Processes() = default;
    virtual Result<std::unique_ptr<Process>> spawn(const ProcessSpec &spec) = 0;
};

// ---------------------------------------------------------------------------------------------
// Per-user folders (empty when they cannot be resolved)

class Folders {
  public:
    virtual ~Folders() = default;
    virtual std::optional<std::filesystem::path> app_config_dir() = 0;  // config + identifier
    virtual std::optional<std::filesystem::path> app_data_dir() = 0;    // data + identifier
    virtual std::optional<std::filesystem::path> app_cache_dir() = 0;   // cache + identifier
    virtual std::optional<std::filesystem::path> download_dir() = 0;
    virtual std::optional<std::filesystem::path> resource_dir() = 0;
    virtual std::optional<std::filesystem::path> executable_dir() = 0;
    virtual std::filesystem::path temp_dir() = 0;
};

// ---------------------------------------------------------------------------------------------
// The application

class App;
using AppHandle = std::shared_ptr<App>;

using InvokeHandler = std::function<bool(const AppHandle &app, Call call)>;
using SetupHook = std::function<Status(const AppHandle &app)>;
using WindowEventHandler = std::function<void(Window &window, const WindowEvent &event)>;

class App : public std::enable_shared_from_this<App> {
  public:
    virtual ~App() = default;

    // Runs the event loop on the calling thread until exit(); returns the exit code.
    virtual int run() = 0;
    virtual void exit(int code) = 0;
    virtual void post(std::function<void()> task) = 0;  // run on the event-loop thread

    virtual const AppContext &context() const = 0;
    virtual Result<std::shared_ptr<Window>> build_window(const WindowOptions &options) = 0;
    virtual std::shared_ptr<Window> window(const std::string &label) = 0;    // null when absent
    virtual Status emit(const std::string &event, const Json &payload) = 0;  // every page

    virtual Status build_tray(const TrayOptions &options) = 0;
    virtual GlobalShortcuts &shortcuts() = 0;
    virtual Clipboard &clipboard() = 0;
    virtual Keyboard &keyboard() = 0;
    virtual Audio &audio() = 0;
    virtual Processes &processes() = 0;
    virtual Folders &folders() = 0;
    virtual Status open_in_default_handler(const std::string &target) = 0;
    // Ok only for a file whose code signature is intact and chains to a trusted authority;
    // a refusal carries the verifier's or the system's own reason (perhaps empty), for the
    // caller to put after a message of its own.
    virtual Status verify_signature(const std::filesystem::path &file) = 0;

    virtual std::optional<std::string> env(const std::string &name) = 0;  // absent or not UTF-8
    // Starts a detached thread; an error when the system cannot start one.
    virtual Status spawn_thread(std::function<void()> body) = 0;
    virtual void spawn_async(std::function<void()> task) = 0;     // async-command workers
    virtual void spawn_blocking(std::function<void()> task) = 0;  // the blocking pool
    virtual void sleep_ms(int64_t ms) = 0;
    virtual int64_t now_ms() = 0;        // wall clock, milliseconds since the Unix epoch
    virtual int64_t monotonic_ms() = 0;  // for intervals

    // Managed state: one value per type, kept until the process ends.
    template <class T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        state_[std::type_index(typeid(T))] = std::move(value);
    }
    template <class T>
    std::shared_ptr<T> state() {
        std::lock_guard lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }

  private:
    std::mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_;
};

// What main registers before the application is built.
struct AppSpec {
    bool global_shortcut_service = false;
    bool clipboard_service = false;
    InvokeHandler invoke_handler;
    SetupHook setup;
    std::vector<WindowEventHandler> window_event_handlers;
};

}  // namespace dictella
