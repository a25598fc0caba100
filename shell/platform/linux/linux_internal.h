// The pieces of the Linux platform and how they meet. Everything GTK, WebKit and X11 is
// touched on the GTK thread only, unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "platform/posix/folders.h"
#include "platform/posix/processes.h"
#include "platform/posix/shortcut_syntax.h"
#include "platform/posix/worker_pool.h"

typedef struct _XDisplay Display;

namespace dictella::linux_platform {

class LinuxApp;

// ---------------------------------------------------------------------------------------------

class WebWindow : public Window, public std::enable_shared_from_this<WebWindow> {
  public:
    // GTK thread.
    static Result<std::shared_ptr<WebWindow>> build(const std::shared_ptr<LinuxApp> &app,
                                                    const WindowOptions &options);
    ~WebWindow() override;

    std::string label() const override { return options_.label; }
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

    // GTK thread: runs a script in the page, ignoring its result.
    void evaluate(const std::string &script);
    GtkWindow *gtk_window() const { return window_; }

  private:
    WebWindow(std::weak_ptr<LinuxApp> app, WindowOptions options);
    // Runs `request` on the GTK thread: directly (with its result) when called there, else
    // queued in order, reporting success at once.
    Status request(std::function<Status()> request);
    Status usable() const;

    static gboolean on_message(WebKitUserContentManager *, JSCValue *value,
                               WebKitScriptMessageReply *reply, gpointer self);
    static void on_load_changed(WebKitWebView *, WebKitLoadEvent event, gpointer self);
    static void on_uri_changed(GObject *, GParamSpec *, gpointer self);
    static gboolean on_load_failed(WebKitWebView *, WebKitLoadEvent event, gchar *uri,
                                   GError *error, gpointer self);
    static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer self);
    static void on_destroy(GtkWidget *, gpointer self);
    static gboolean on_permission(WebKitWebView *, WebKitPermissionRequest *request, gpointer self);

    std::weak_ptr<LinuxApp> app_;
    const WindowOptions options_;
    GtkWindow *window_ = nullptr;
    WebKitWebView *view_ = nullptr;
    bool provisional_load_ = false;
    bool closing_ = false;  // while the handlers of a close request run
    // The address of the document now shown, as WebKit reports it once a load is committed;
    // a page that is being replaced cannot borrow its successor's address.
    mutable std::mutex url_mutex_;
    std::string committed_url_;
};

// ---------------------------------------------------------------------------------------------

class X11Shortcuts : public GlobalShortcuts {
  public:
    X11Shortcuts();
    ~X11Shortcuts() override;
    Status register_shortcut(const std::string &shortcut, ShortcutHandler handler) override;
    Status unregister(const std::string &shortcut) override;
    Status unregister_all() override;

  private:
    struct Binding;
    Status grab(const std::string &shortcut, ShortcutHandler handler);
    Status ungrab(const std::string &canonical);
    void ungrab_keys(const Binding &binding);
    void on_key_press(unsigned keycode, unsigned state);
    void watch_release(std::shared_ptr<Binding> binding);
    static GdkFilterReturn filter(GdkXEvent *xevent, GdkEvent *, gpointer self);

    Display *display_ = nullptr;  // GDK's connection: grabs and key events
    unsigned numlock_mask_ = 0;
    bool filtering_ = false;
    std::map<std::string, std::shared_ptr<Binding>> bindings_;  // by canonical text; GTK thread
};

class GtkClipboardService : public Clipboard {
  public:
    Status write_text(const std::string &text) override;
};

class XTestKeyboard : public Keyboard {
  public:
    ~XTestKeyboard() override;
    void send_key(VirtualKey key, bool down) override;

  private:
    std::mutex mutex_;
    Display *display_ = nullptr;  // its own connection: called from the paste thread
};

// ---------------------------------------------------------------------------------------------

// Initialises the audio library on a thread of its own as it is built, off the hotkey's path.
class PortAudioCapture : public Audio {
  public:
    PortAudioCapture();
    std::unique_ptr<AudioDevice> default_input_device() override;
};

// ---------------------------------------------------------------------------------------------

class Tray {
  public:
    ~Tray();
    Status build(const TrayOptions &options, const std::filesystem::path &icon_folder);

  private:
    static void on_item(GtkMenuItem *item, gpointer self);
    TrayOptions options_;
    GObject *indicator_ = nullptr;
    GtkWidget *menu_ = nullptr;
    std::filesystem::path icon_file_;
};

// ---------------------------------------------------------------------------------------------

class LinuxApp : public App {
  public:
    LinuxApp(AppSpec spec, std::shared_ptr<const AppContext> context);
    ~LinuxApp() override;

    int run() override;
    void exit(int code) override;
    void post(std::function<void()> task) override;
    const AppContext &context() const override { return *context_; }
    const std::shared_ptr<const AppContext> &context_ptr() const { return context_; }
    Result<std::shared_ptr<Window>> build_window(const WindowOptions &options) override;
    std::shared_ptr<Window> window(const std::string &label) override;
    Status emit(const std::string &event, const Json &payload) override;
    Status build_tray(const TrayOptions &options) override;
    GlobalShortcuts &shortcuts() override;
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

    // For the windows (GTK thread).
    const AppSpec &spec() const { return spec_; }
    void window_closed(const std::string &label);
    std::vector<std::shared_ptr<WebWindow>> windows();

  private:
    const AppSpec spec_;
    const std::shared_ptr<const AppContext> context_;
    std::optional<int> exit_code_;
    bool loop_running_ = false;

    std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<WebWindow>> windows_;
    std::vector<std::shared_ptr<WebWindow>>
        closed_;  // kept: a closing window's signals may still run

    std::unique_ptr<X11Shortcuts> shortcuts_;
    GtkClipboardService clipboard_;
    XTestKeyboard keyboard_;
    PortAudioCapture audio_;
    posix::PosixProcesses processes_;
    posix::XdgFolders folders_;
    std::unique_ptr<Tray> tray_;
    posix::AsyncRuntime runtime_;
};

// True when something can show the tray icon: a StatusNotifierWatcher on the session bus, or
// an XEmbed system tray, which the indicator library falls back to. GTK thread.
bool tray_host_present();

// The web context shared by every window, with the own-origin scheme registered on it.
WebKitWebContext *web_context(const std::shared_ptr<const AppContext> &context);

// True when the access table lets this window's page at `url` call anything at all: the pages
// the shell is built to host, and so may use the microphone.
bool hosts_page(const AppContext &context, const std::string &label, const std::string &url);

}  // namespace dictella::linux_platform
