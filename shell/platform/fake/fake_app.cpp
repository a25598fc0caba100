/*
 * Implements the platform interfaces mostly in memory, so that shell code runs without a desktop
 * while a test scripts failures, plays the user's actions and reads back what was requested.
 * FakeApp ties the parts together: it owns the windows by label, and each window holds a weak
 * pointer back to it for events and the monitor. Posted tasks wait in a queue until run() or
 * drain() takes them, while background work is counted so that wait_for_threads() can see it end.
 * Each object guards its state with its own mutex, which is released before shell handlers run,
 * except for the audio callbacks. Choose the virtual clock and the async runtime before starting
 * work that depends on them.
 */
#include "platform/fake/fake_app.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "framework/window_address.h"

namespace dictella {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// FakeResponder

void FakeResponder::resolve(const Json &value) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // The first settlement wins and later ones are only counted: resolve(1) followed by
    // reject("x") leaves value() at 1, error() empty and settle_calls() at 2, which is how a
    // double answer shows up.
    if (value_ || error_) return;
    value_ = value;
    changed_.notify_all();
}

void FakeResponder::reject(const std::string &error) {
    std::lock_guard lock(mutex_);
    ++calls_;
    // Same rule as in resolve(): at most one of value_ and error_ is ever set.
    if (value_ || error_) return;
    error_ = error;
    changed_.notify_all();
}

bool FakeResponder::settled() const {
    std::lock_guard lock(mutex_);
    return value_ || error_;
}

bool FakeResponder::resolved() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
}

bool FakeResponder::rejected() const {
    std::lock_guard lock(mutex_);
    return error_.has_value();
}

// An unsettled or rejected responder gives a default Json, so ask resolved() first where that
// could also be a real answer.
Json FakeResponder::value() const {
    std::lock_guard lock(mutex_);
    return value_ ? *value_ : Json();
}

std::string FakeResponder::error() const {
    std::lock_guard lock(mutex_);
    return error_ ? *error_ : std::string();
}

int FakeResponder::settle_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeResponder::wait(int64_t timeout_ms) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a responder that is already settled returns true
    // at once, and a spurious wakeup does not end the wait. False means the timeout passed first.
    return changed_.wait_for(lock, milliseconds(timeout_ms), [&] { return value_ || error_; });
}

// ---------------------------------------------------------------------------------------------
// FakeWindow

FakeWindow::FakeWindow(std::weak_ptr<FakeApp> app, WindowOptions options, std::string address)
    : app_(std::move(app)), options_(std::move(options)), visible_(options_.visible) {
    // A window built hidden starts without focus even if its options ask for it.
    focused_ = options_.visible && options_.focus;
    url_ = std::move(address);
}

std::string FakeWindow::label() const {
    return options_.label;
}

// The common path of the window operations. The call is logged before the scripted failure is
// looked up, so calls() also lists refused requests, and a refused request leaves the window's
// state as it was.
Status FakeWindow::request(WindowOp op, const std::string &call,
                           const std::function<void()> &on_success) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    auto it = failures_.find(op);
    if (it != failures_.end()) return Status::fail(it->second);
    // Runs with mutex_ held, so log and state change together; the callback may touch fields but
    // must not call a locking method of this window.
    if (on_success) on_success();
    return Status::ok();
}

Status FakeWindow::show() {
    return request(WindowOp::Show, "show", [&] {
        visible_ = true;
        // Without the focus option, showing leaves the focus as it is; a later set_focus() has to
        // ask for it.
        if (options_.focus) focused_ = true;
    });
}

Status FakeWindow::hide() {
    // A hidden window cannot keep the focus, so both flags drop together.
    return request(WindowOp::Hide, "hide", [&] { visible_ = focused_ = false; });
}

Status FakeWindow::unminimize() {
    return request(WindowOp::Unminimize, "unminimize", [&] { minimized_ = false; });
}

Status FakeWindow::set_focus() {
    return request(WindowOp::Focus, "set_focus", [&] { focused_ = true; });
}

Status FakeWindow::set_position(int32_t x, int32_t y) {
    // The coordinates are part of the logged text: set_position(10, -5) is found by
    // count("set_position 10 -5"), not by count("set_position").
    return request(WindowOp::Move, "set_position " + std::to_string(x) + " " + std::to_string(y),
                   [&] {
                       position_ = {x, y};
                   });
}

Status FakeWindow::start_dragging() {
    return request(WindowOp::Drag, "start_dragging");
}

Status FakeWindow::eval(const std::string &script) {
    return request(WindowOp::Eval, "eval", [&] { scripts_.push_back(script); });
}

Status FakeWindow::emit(const std::string &event, const Json &payload) {
    // request() has released the window's mutex by the time the event is recorded, so the window's
    // lock and the application's are not held together here.
    auto status = request(WindowOp::Emit, "emit " + event);
    if (!status) return status;
    // The pointer is weak because the application owns its windows; a window kept by someone else
    // after the application has gone reports an error here.
    auto app = app_.lock();
    if (!app) return Status::fail("the application is gone");
    // Recorded under the window's label, which tells it apart from an application-wide emit,
    // recorded under "".
    app->record_event(options_.label, event, payload);
    return Status::ok();
}

Result<std::optional<Monitor>> FakeWindow::primary_monitor() {
    auto status = request(WindowOp::Monitor, "primary_monitor");
    if (!status) return status;
    auto app = app_.lock();
    if (!app) return Status::fail("the application is gone");
    // Two failures can be scripted: WindowOp::Monitor for this window alone, or
    // set_monitor_failure() for every window of the application.
    return app->monitor();
}

std::string FakeWindow::current_url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

bool FakeWindow::visible() const {
    std::lock_guard lock(mutex_);
    return visible_;
}

bool FakeWindow::focused() const {
    std::lock_guard lock(mutex_);
    return focused_;
}

bool FakeWindow::minimized() const {
    std::lock_guard lock(mutex_);
    return minimized_;
}

std::optional<std::pair<int32_t, int32_t>> FakeWindow::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

std::vector<std::string> FakeWindow::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

std::vector<std::string> FakeWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakeWindow::count(const std::string &call) const {
    std::lock_guard lock(mutex_);
    // Compares the whole logged text, so an emit has to be counted with its event name, as in
    // "emit ready".
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

// The failure stays in force for every later request of this kind until succeed() removes it; a
// second fail() replaces the text.
void FakeWindow::fail(WindowOp op, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[op] = std::move(error);
}

void FakeWindow::succeed(WindowOp op) {
    std::lock_guard lock(mutex_);
    failures_.erase(op);
}

// Plays the user's part, so it is not logged in calls(). The window still counts as visible, and
// unminimize() does not give the focus back.
void FakeWindow::minimize() {
    std::lock_guard lock(mutex_);
    minimized_ = true;
    focused_ = false;
}

void FakeWindow::navigate(const std::string &url) {
    std::lock_guard lock(mutex_);
    url_ = url;
    // A new address replaces the failure page, if one was showing.
    failure_page_ = false;
}

void FakeWindow::fail_load() {
    {
        std::lock_guard lock(mutex_);
        // A window built without a failure page shows none, though its handler below is still
        // told. The address is left alone, so current_url() keeps naming the page that did not
        // load.
        failure_page_ = !options_.load_failure_page.empty();
    }
    // Called after the lock is released, so the handler may use this window, for instance to
    // navigate it again.
    if (options_.on_load_failed) options_.on_load_failed();
}

bool FakeWindow::showing_failure_page() const {
    std::lock_guard lock(mutex_);
    return failure_page_;
}

// ---------------------------------------------------------------------------------------------
// FakeShortcuts

namespace {

// Reduces a shortcut to the form that bindings are compared by, so that two spellings of the same
// keys count as one. Empty when the text does not parse.
std::optional<std::string> canonical_shortcut(const std::string &text) {
    auto parsed = posix::parse_shortcut(text);
    if (!parsed) return std::nullopt;
    return parsed->canonical();
}

}  // namespace

Status FakeShortcuts::register_shortcut(const std::string &shortcut, ShortcutHandler handler) {
    std::lock_guard lock(mutex_);
    // Logged as given and before any check, so failed attempts are visible too.
    calls_.push_back("register " + shortcut);
    auto parsed = posix::parse_shortcut(shortcut);
    if (!parsed) return parsed.status();
    std::string canonical = parsed->canonical();
    // A scripted refusal is tested before the search for duplicates and therefore decides which
    // error the caller sees.
    if (auto it = refused_.find(canonical); it != refused_.end()) return Status::fail(it->second);
    for (const auto &binding : bindings_) {
        if (binding.canonical == canonical) {
            return Status::fail("the shortcut \"" + shortcut + "\" is already registered");
        }
    }
    // The original text is kept beside the canonical form because registered() and the handler
    // report the shortcut as it was registered. The handler is shared so that deliver() can hold
    // it while the binding is removed.
    bindings_.push_back(
        {shortcut, canonical, std::make_shared<ShortcutHandler>(std::move(handler))});
    return Status::ok();
}

Status FakeShortcuts::unregister(const std::string &shortcut) {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister " + shortcut);
    // The scripted failure comes before parsing and lookup, so it is returned even for a shortcut
    // that was not registered, and the binding stays.
    if (auto error = unregister_failure.get()) return Status::fail(*error);
    auto canonical = canonical_shortcut(shortcut);
    // canonical_shortcut() drops the reason for a parse failure, so the text is parsed again to
    // return it.
    if (!canonical) return posix::parse_shortcut(shortcut).status();
    auto it = std::find_if(bindings_.begin(), bindings_.end(),
                           [&](const Binding &b) { return b.canonical == *canonical; });
    if (it == bindings_.end()) {
        return Status::fail("the shortcut \"" + shortcut + "\" is not registered");
    }
    bindings_.erase(it);
    return Status::ok();
}

Status FakeShortcuts::unregister_all() {
    std::lock_guard lock(mutex_);
    calls_.push_back("unregister_all");
    // On a scripted failure all bindings remain and can still be pressed.
    if (auto error = unregister_all_failure.get()) return Status::fail(*error);
    bindings_.clear();
    return Status::ok();
}

bool FakeShortcuts::is_registered(const std::string &shortcut) const {
    auto canonical = canonical_shortcut(shortcut);
    std::lock_guard lock(mutex_);
    // Text that does not parse is simply not registered.
    return canonical && std::any_of(bindings_.begin(), bindings_.end(),
                                    [&](const Binding &b) { return b.canonical == *canonical; });
}

std::vector<std::string> FakeShortcuts::registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto &binding : bindings_) texts.push_back(binding.text);
    return texts;
}

// Finds the binding by canonical form and calls its handler on the calling thread. False means
// that the text did not parse or nothing is bound to it, so no handler ran.
bool FakeShortcuts::deliver(const std::string &shortcut, ShortcutState state) {
    auto canonical = canonical_shortcut(shortcut);
    if (!canonical) return false;
    std::shared_ptr<ShortcutHandler> handler;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        for (const auto &binding : bindings_) {
            if (binding.canonical == *canonical) {
                // Sharing the handler keeps it alive through the call even if it unregisters its
                // own shortcut.
                handler = binding.handler;
                // The handler gets the text used at registration, not the spelling passed to
                // press() or release().
                text = binding.text;
            }
        }
    }
    if (!handler) return false;
    // Unlocked: a handler may register and unregister shortcuts.
    (*handler)(text, state);
    return true;
}

bool FakeShortcuts::press(const std::string &shortcut) {
    return deliver(shortcut, ShortcutState::Pressed);
}

bool FakeShortcuts::release(const std::string &shortcut) {
    return deliver(shortcut, ShortcutState::Released);
}

void FakeShortcuts::refuse(const std::string &shortcut, std::string error) {
    auto canonical = canonical_shortcut(shortcut);
    std::lock_guard lock(mutex_);
    // Stored by canonical form, so the refusal applies to every spelling of the same shortcut. It
    // affects later registrations only; an existing binding keeps working.
    refused_[canonical ? *canonical : shortcut] = std::move(error);
}

std::vector<std::string> FakeShortcuts::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ---------------------------------------------------------------------------------------------
// Clipboard and keyboard

Status FakeClipboard::write_text(const std::string &text) {
    // A failed write is not recorded, so text() still gives the last successful one.
    if (auto error = failure.get()) return Status::fail(*error);
    std::lock_guard lock(mutex_);
    writes_.push_back(text);
    return Status::ok();
}

std::vector<std::string> FakeClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::optional<std::string> FakeClipboard::text() const {
    std::lock_guard lock(mutex_);
    if (writes_.empty()) return std::nullopt;
    return writes_.back();
}

void FakeKeyboard::send_key(VirtualKey key, bool down) {
    // Read before taking the lock, so that mutex_ is not held while the clock function runs.
    // FakeApp passes its monotonic_ms(), which puts virtual times on the events when that clock is
    // in use.
    int64_t at = clock_();
    std::lock_guard lock(mutex_);
    events_.push_back({key, down, at});
}

std::vector<KeyEvent> FakeKeyboard::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Counts the exact run Control down, V down, V up, Control up. Another key event in between breaks
// the run and it is not counted.
int FakeKeyboard::pastes() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    // Adding 4 on the left avoids subtracting from an unsigned size: with 3 events, 0 + 4 <= 3 is
    // false and the loop does not start.
    for (size_t i = 0; i + 4 <= events_.size(); ++i) {
        const KeyEvent *e = &events_[i];
        if (e[0].key == VirtualKey::Control && e[0].down && e[1].key == VirtualKey::V &&
            e[1].down && e[2].key == VirtualKey::V && !e[2].down &&
            e[3].key == VirtualKey::Control && !e[3].down) {
            ++count;
            // Together with the loop's own step this passes the four matched events: with 8 events
            // forming two pastes, matches are found at 0 and 4, giving 2.
            i += 3;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Tray

Status FakeTray::build(const TrayOptions &options) {
    if (auto error = failure.get()) return Status::fail(*error);
    std::lock_guard lock(mutex_);
    // A second build replaces the first one's menu and handlers; a failed build, returned above,
    // leaves them in place.
    options_ = options;
    return Status::ok();
}

bool FakeTray::built() const {
    std::lock_guard lock(mutex_);
    return options_.has_value();
}

TrayOptions FakeTray::options() const {
    std::lock_guard lock(mutex_);
    return options_ ? *options_ : TrayOptions{};
}

// Plays a menu choice. The id is not looked up in the menu, so true says that a handler ran, not
// that such an item exists.
bool FakeTray::choose(const std::string &item_id) {
    std::function<void(const std::string &)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!options_ || !options_->on_menu) return false;
        // Copied so that it can be called without the lock; the handler may then query or rebuild
        // the tray.
        handler = options_->on_menu;
    }
    handler(item_id);
    return true;
}

bool FakeTray::icon_event(const TrayIconEvent &event) {
    std::function<void(const TrayIconEvent &)> handler;
    {
        std::lock_guard lock(mutex_);
        if (!options_ || !options_->on_icon) return false;
        // Copied out for the same reason as the menu handler.
        handler = options_->on_icon;
    }
    handler(event);
    return true;
}

bool FakeTray::click(MouseButton button, ButtonState state) {
    return icon_event({TrayIconEventKind::Click, button, state});
}

// ---------------------------------------------------------------------------------------------
// Audio

class FakeAudio::Stream : public AudioStream {
  public:
    // Streams and devices refer to the FakeAudio without owning it, so it must outlive them.
    explicit Stream(FakeAudio &audio) : audio_(audio) {}
    ~Stream() override {
        std::lock_guard lock(audio_.mutex_);
        // Closes the input only if this stream is still the current one. If stream A was replaced
        // by B, destroying A must leave B open.
        if (audio_.open_ && audio_.open_->stream == this) audio_.open_.reset();
    }
    Status play() override {
        if (auto error = audio_.play_failure.get()) return Status::fail(*error);
        std::lock_guard lock(audio_.mutex_);
        // Playing a stream that has since been replaced succeeds without marking the newer one as
        // playing.
        if (audio_.open_ && audio_.open_->stream == this) audio_.open_->playing = true;
        return Status::ok();
    }

  private:
    FakeAudio &audio_;
};

class FakeAudio::Device : public AudioDevice {
  public:
    explicit Device(FakeAudio &audio) : audio_(audio) {}
    Result<InputConfig> default_input_config() override {
        if (auto error = audio_.config_failure.get()) return Result<InputConfig>::fail(*error);
        std::lock_guard lock(audio_.mutex_);
        return audio_.config_;
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const InputConfig &config,
                                                            AudioCallback on_data,
                                                            AudioErrorCallback on_error) override {
        using R = Result<std::unique_ptr<AudioStream>>;
        if (auto error = audio_.build_failure.get()) return R::fail(*error);
        // Created before the lock is taken, so that if a later step throws, the lock is released
        // before the stream's destructor locks the same mutex.
        auto stream = std::make_unique<Stream>(audio_);
        std::lock_guard lock(audio_.mutex_);
        // Counts successful builds only; a scripted failure has already returned.
        ++audio_.built_;
        // One stream is open at a time, and a new one takes over from the last along with its
        // callbacks. The raw pointer serves only for identity checks; the caller owns the stream.
        audio_.open_ = Open{stream.get(), config, std::move(on_data), std::move(on_error)};
        return R(std::move(stream));
    }

  private:
    FakeAudio &audio_;
};

std::unique_ptr<AudioDevice> FakeAudio::default_input_device() {
    std::lock_guard lock(mutex_);
    // A null device stands for a machine with no audio input. A device handed out earlier goes on
    // working after the setting changes.
    if (!present_) return nullptr;
    return std::make_unique<Device>(*this);
}

void FakeAudio::set_device_present(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
}

void FakeAudio::set_config(InputConfig config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

int FakeAudio::streams_built() const {
    std::lock_guard lock(mutex_);
    return built_;
}

bool FakeAudio::stream_open() const {
    std::lock_guard lock(mutex_);
    return open_.has_value();
}

bool FakeAudio::stream_playing() const {
    std::lock_guard lock(mutex_);
    return open_ && open_->playing;
}

std::optional<InputConfig> FakeAudio::stream_config() const {
    std::lock_guard lock(mutex_);
    if (!open_) return std::nullopt;
    return open_->config;
}

// Shared by the feed() overloads, one per sample type. The samples reach the callback directly on
// the calling thread.
template <class T>
bool FakeAudio::feed_samples(const std::vector<T> &samples) {
    std::lock_guard lock(mutex_);
    // An open stream is enough; whether play() was called is not checked, which stream_playing()
    // is there to tell.
    if (!open_) return false;
    // The callback variant holds one sample format, and get_if gives null for the others: feeding
    // int16_t samples to a stream built with a float callback returns false.
    auto *callback = std::get_if<std::function<void(const T *, size_t)>>(&open_->on_data);
    // From here the callback runs with mutex_ held. A stream destroyed on another thread waits for
    // it, so no samples arrive after the destructor returns; a callback that destroys the stream
    // or calls back into this object would deadlock.
    if (!callback || !*callback) return false;
    (*callback)(samples.data(), samples.size());
    return true;
}

bool FakeAudio::feed(const std::vector<int16_t> &samples) {
    return feed_samples(samples);
}
bool FakeAudio::feed(const std::vector<uint16_t> &samples) {
    return feed_samples(samples);
}
bool FakeAudio::feed(const std::vector<float> &samples) {
    return feed_samples(samples);
}

bool FakeAudio::feed_error(const std::string &error) {
    std::lock_guard lock(mutex_);
    if (!open_ || !open_->on_error) return false;
    // Also runs under mutex_, with the same limits as the data callback.
    open_->on_error(error);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Folders and processes

std::optional<fs::path> FakeFolders::get(const std::optional<fs::path> &p) {
    // The path comes by reference, so that the copy is made under the lock.
    std::lock_guard lock(mutex_);
    return p;
}

fs::path FakeFolders::temp_dir() {
    std::lock_guard lock(mutex_);
    // Unlike the other folders, the temporary one has a fallback, the system's own.
    return temp ? *temp : fs::temp_directory_path();
}

// Lays out all the folders under one root and creates them on disk. Existing directories are
// accepted; any other failure throws, with the fields already changed.
void FakeFolders::use_root(const fs::path &root) {
    std::lock_guard lock(mutex_);
    config = root / "config";
    data = root / "data";
    cache = root / "cache";
    download = root / "downloads";
    resource = root / "resources";
    executable = root / "bin";
    temp = root / "tmp";
    for (const auto &dir : {*config, *data, *cache, *download, *resource, *executable, *temp}) {
        fs::create_directories(dir);
    }
}

Result<std::unique_ptr<Process>> FakeProcesses::spawn(const ProcessSpec &spec) {
    {
        std::lock_guard lock(mutex_);
        // Recorded before the scripted failure is checked, so spawned() includes refused attempts.
        spawned_.push_back(spec);
    }
    if (auto error = failure.get()) return Result<std::unique_ptr<Process>>::fail(*error);
    // Without a scripted failure a real process is started, so the program named in the spec has
    // to exist.
    return real_.spawn(spec);
}

std::vector<ProcessSpec> FakeProcesses::spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
}

// ---------------------------------------------------------------------------------------------
// FakeApp

namespace {

int64_t real_wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The steady clock does not go back when the system time is changed, so it suits measuring
// intervals.
int64_t real_monotonic_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

FakeApp::FakeApp(AppSpec spec, std::shared_ptr<const AppContext> context)
    : spec_(std::move(spec)),
      context_(std::move(context)),
      keyboard_([this] { return monotonic_ms(); }) {}

FakeApp::~FakeApp() = default;

// The application has to be owned by a shared_ptr from the start: setup(), build_window(),
// invoke() and start_thread() call shared_from_this(), which throws on an unowned object.
std::shared_ptr<FakeApp> FakeApp::create(AppSpec spec, std::shared_ptr<const AppContext> context) {
    return std::shared_ptr<FakeApp>(new FakeApp(std::move(spec), std::move(context)));
}

Status FakeApp::setup() {
    {
        std::lock_guard lock(mutex_);
        if (setup_done_) return Status::fail("setup has already run");
        // Set before the hook runs, so setup happens at most once, even if the hook fails. The
        // hook itself runs unlocked and may build windows or post tasks.
        setup_done_ = true;
    }
    if (!spec_.setup) return Status::ok();
    return spec_.setup(shared_from_this());
}

int FakeApp::run() {
    // Setup is part of running: calling setup() first makes this second attempt fail, and run()
    // then returns 1. Use setup() with drain() to step through tasks by hand.
    if (!setup()) return 1;
    std::unique_lock lock(mutex_);
    for (;;) {
        posted_.wait(lock, [&] { return exit_code_ || !queue_.empty(); });
        // An exit code goes before queued tasks, so those still waiting are not run. An exit()
        // made during setup ends the loop here on its first pass.
        if (exit_code_) return *exit_code_;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        // Released for the task, which may itself call post(), exit() or build a window.
        lock.unlock();
        task();
        lock.lock();
    }
}

void FakeApp::exit(int code) {
    std::lock_guard lock(mutex_);
    // A later call overwrites the code until run() has read it.
    exit_code_ = code;
    posted_.notify_all();
}

void FakeApp::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    posted_.notify_all();
}

// Runs the queued tasks on the calling thread and tells how many. Tasks posted meanwhile are
// included: one task that posts another gives 2, and a task that keeps reposting itself would keep
// this from returning. An exit code does not stop it.
int FakeApp::drain() {
    int ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
        ++ran;
    }
}

size_t FakeApp::pending_posts() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<int> FakeApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

const AppContext &FakeApp::context() const {
    return *context_;
}

// Looks up the failure scripted for an operation. It locks mutex_ itself, so callers must use it
// before taking that lock.
Status FakeApp::check(AppOp op) const {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(op);
    return it == failures_.end() ? Status::ok() : Status::fail(it->second);
}

void FakeApp::fail(AppOp op, std::string error) {
    std::lock_guard lock(mutex_);
    failures_[op] = std::move(error);
}

void FakeApp::succeed(AppOp op) {
    std::lock_guard lock(mutex_);
    failures_.erase(op);
}

Result<std::shared_ptr<Window>> FakeApp::build_window(const WindowOptions &options) {
    if (auto status = check(AppOp::BuildWindow); !status) return status;
    // An address that cannot be formed fails the build before anything is recorded.
    auto address = framework::window_address(options);
    if (!address) return address.status();
    auto self = std::static_pointer_cast<FakeApp>(shared_from_this());
    std::lock_guard lock(mutex_);
    // Labels are unique among open windows only; request_close() frees a label for reuse.
    if (windows_.count(options.label)) {
        return Status::fail("a window with the label \"" + options.label + "\" already exists");
    }
    // The window stores this pointer as a weak one, so the application and its windows do not keep
    // each other alive.
    auto window = std::make_shared<FakeWindow>(self, options, std::move(*address));
    windows_[options.label] = window;
    // This history outlives the windows: closing one does not remove its options from
    // built_windows().
    built_windows_.push_back(options);
    return std::shared_ptr<Window>(window);
}

std::shared_ptr<Window> FakeApp::window(const std::string &label) {
    return fake_window(label);
}

std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string &label) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<WindowOptions> FakeApp::built_windows() const {
    std::lock_guard lock(mutex_);
    return built_windows_;
}

void FakeApp::record_event(const std::string &via, const std::string &event, const Json &payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({via, event, payload});
}

Status FakeApp::emit(const std::string &event, const Json &payload) {
    if (auto status = check(AppOp::Emit); !status) return status;
    record_event("", event, payload);
    return Status::ok();
}

std::vector<EmittedEvent> FakeApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<EmittedEvent> FakeApp::events_named(const std::string &event) const {
    std::lock_guard lock(mutex_);
    std::vector<EmittedEvent> found;
    for (const auto &e : events_) {
        if (e.event == event) found.push_back(e);
    }
    return found;
}

void FakeApp::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

Status FakeApp::build_tray(const TrayOptions &options) {
    // Two failures can be scripted, AppOp::BuildTray here and the tray's own inside build().
    if (auto status = check(AppOp::BuildTray); !status) return status;
    return tray_.build(options);
}

Status FakeApp::open_in_default_handler(const std::string &target) {
    if (auto status = check(AppOp::OpenInDefaultHandler); !status) return status;
    std::lock_guard lock(mutex_);
    // Recorded even when open_result_ is an error, whereas a failure scripted through fail() has
    // returned above and leaves no trace in opened().
    opened_.push_back(target);
    return open_result_;
}

Status FakeApp::verify_signature(const fs::path &file) {
    std::lock_guard lock(mutex_);
    // The file is neither opened nor required to exist; the path is noted and the configured
    // result returned.
    verified_.push_back(file);
    return signature_result_;
}

void FakeApp::set_open_result(Status result) {
    std::lock_guard lock(mutex_);
    open_result_ = std::move(result);
}

void FakeApp::set_signature_result(Status result) {
    std::lock_guard lock(mutex_);
    signature_result_ = std::move(result);
}

std::vector<std::string> FakeApp::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<fs::path> FakeApp::verified() const {
    std::lock_guard lock(mutex_);
    return verified_;
}

std::optional<std::string> FakeApp::env(const std::string &name) {
    std::lock_guard lock(mutex_);
    auto it = env_.find(name);
    // The process's real environment is not consulted, so a variable that was not set with
    // set_env() is absent.
    if (it == env_.end()) return std::nullopt;
    return it->second;
}

void FakeApp::set_env(const std::string &name, std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    // nullopt removes the variable, while an empty string keeps it set with an empty value.
    if (value) {
        env_[name] = std::move(*value);
    } else {
        env_.erase(name);
    }
}

Result<std::optional<Monitor>> FakeApp::monitor() const {
    std::lock_guard lock(mutex_);
    // A failure takes precedence over a configured monitor. An empty optional is a success that
    // means no primary monitor.
    if (monitor_failure_) return Status::fail(*monitor_failure_);
    return monitor_;
}

void FakeApp::set_primary_monitor(std::optional<Monitor> monitor) {
    std::lock_guard lock(mutex_);
    monitor_ = monitor;
}

void FakeApp::set_monitor_failure(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    monitor_failure_ = std::move(error);
}

std::shared_ptr<FakeResponder> FakeApp::respond_to(Call &call, const std::string &key, Json args,
                                                   const std::string &window_label,
                                                   const std::string &origin) {
    auto responder = std::make_shared<FakeResponder>();
    call.key = key;
    call.args = std::move(args);
    call.window_label = window_label;
    call.webview_label = window_label;
    call.origin = origin;
    // The call and the caller share the responder, so an answer given after the handler has
    // returned still reaches the caller.
    call.responder = responder;
    return responder;
}

std::shared_ptr<FakeResponder> FakeApp::invoke(const std::string &key, Json args,
                                               const std::string &window_label,
                                               const std::string &origin, bool *handled) {
    Call call;
    auto responder = respond_to(call, key, std::move(args), window_label, origin);
    // The handler runs on the calling thread but may answer later from another, so wait on the
    // responder before reading it. With no handler, or one that declines, handled becomes false
    // and nothing here settles the responder.
    bool took = spec_.invoke_handler && spec_.invoke_handler(shared_from_this(), std::move(call));
    if (handled) *handled = took;
    return responder;
}

bool FakeApp::request_close(const std::string &label) {
    auto window = fake_window(label);
    if (!window) return false;
    // Shared rather than a local flag, because a handler may copy the event's callback and call it
    // after this method has returned; such a late call no longer keeps the window.
    auto kept = std::make_shared<bool>(false);
    WindowEvent event{WindowEventKind::CloseRequested, [kept] { *kept = true; }};
    // All handlers run, even after one has asked to keep the window, and without the lock, so they
    // may call the application.
    for (const auto &handler : spec_.window_event_handlers) handler(*window, event);
    if (!*kept) {
        std::lock_guard lock(mutex_);
        // Drops only the application's reference; a window held elsewhere lives on but is no
        // longer found by its label.
        windows_.erase(label);
    }
    // True means the window was kept; false covers both a closed window and an unknown label.
    return *kept;
}

// ---------------------------------------------------------------------------------------------
// Threads and the clock

Status FakeApp::start_thread(std::function<void()> body, bool may_fail, posix::WorkerPool *pool) {
    if (may_fail) {
        if (auto status = check(AppOp::SpawnThread); !status) return status;
    }
    // Captured by the thread, so the application stays alive until its background work has
    // finished.
    auto self = std::static_pointer_cast<FakeApp>(shared_from_this());
    {
        std::lock_guard lock(threads_mutex_);
        // Counted before the thread starts, so that a wait_for_threads() right after this call
        // cannot see zero and return too early.
        ++threads_running_;
        ++threads_started_;
    }
    auto finish = [self] {
        std::lock_guard lock(self->threads_mutex_);
        --self->threads_running_;
        self->threads_done_.notify_all();
    };
    auto run = [body = std::move(body), finish]() mutable {
        body();
        body = nullptr;  // whatever it captured goes before the count drops
        finish();
    };
    if (pool) {
        // A task the pool does not accept will not run, so its count is taken back here, or
        // wait_for_threads() would wait in vain. threads_started() still includes it.
        if (!pool->submit(std::move(run))) finish();
        return Status::ok();
    }
    try {
        // Detached, since completion is followed through the count and not by joining.
        std::thread(std::move(run)).detach();
    } catch (const std::system_error &error) {
        // The thread did not start, so nothing else will lower the count.
        finish();
        return Status::fail(error.what());
    }
    return Status::ok();
}

Status FakeApp::spawn_thread(std::function<void()> body) {
    return start_thread(std::move(body), true);
}

// Workers have no failure to report to their caller: a task whose thread cannot start is
// dropped.
void FakeApp::spawn_async(std::function<void()> task) {
    (void)start_thread(std::move(task), false, runtime_ ? &runtime_->async : nullptr);
}

// Without use_async_runtime() each task gets a thread of its own; with it, blocking work goes to a
// pool apart from the async one.
void FakeApp::spawn_blocking(std::function<void()> task) {
    (void)start_thread(std::move(task), false, runtime_ ? &runtime_->blocking : nullptr);
}

void FakeApp::use_async_runtime() {
    // Affects tasks spawned from now on. The pointer is set without a lock, so do this before
    // other threads spawn work.
    runtime_ = std::make_unique<posix::AsyncRuntime>();
}

bool FakeApp::wait_for_threads(int64_t timeout_ms) {
    std::unique_lock lock(threads_mutex_);
    // Tasks still queued in a pool count as running. A body that spawns more raises the count
    // before its own end lowers it, 1 to 2 to 1, so the wait covers the whole chain. The timeout
    // is real time even under the virtual clock.
    return threads_done_.wait_for(lock, milliseconds(timeout_ms),
                                  [&] { return threads_running_ == 0; });
}

int FakeApp::threads_started() const {
    std::lock_guard lock(threads_mutex_);
    return threads_started_;
}

void FakeApp::use_virtual_clock(int64_t wall_start_ms, int64_t monotonic_start_ms) {
    wall_ms_ = wall_start_ms;
    monotonic_ms_ = monotonic_start_ms;
    // Switched on last, after both start values are in place.
    virtual_clock_ = true;
}

void FakeApp::advance_clock(int64_t ms) {
    // Both clocks move by the same amount: from wall 5000 and monotonic 0, advancing 250 gives
    // 5250 and 250.
    wall_ms_ += ms;
    monotonic_ms_ += ms;
}

void FakeApp::sleep_ms(int64_t ms) {
    if (!virtual_clock_) {
        std::this_thread::sleep_for(milliseconds(ms));
        return;
    }
    // Sleeping moves the shared clock for everyone, so two threads that each sleep 100 ms advance
    // it by 200 in all.
    advance_clock(ms);
    // A little real time, so that other threads get to run between a loop's polls.
    std::this_thread::sleep_for(milliseconds(1));
}

int64_t FakeApp::now_ms() {
    return virtual_clock_ ? wall_ms_.load() : real_wall_ms();
}

int64_t FakeApp::monotonic_ms() {
    return virtual_clock_ ? monotonic_ms_.load() : real_monotonic_ms();
}

}  // namespace dictella
