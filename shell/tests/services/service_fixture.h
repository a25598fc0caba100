// What the service tests share: a scratch folder, a fake application pointed at it, a call
// to one command, and a local HTTPS server (127.0.0.1 only) whose self-signed certificate the
// curl children trust through CURL_CA_BUNDLE.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fake/fake_app.h"
#include "tests/testing/other_user.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::testing {

// A fake application with every folder under `root` and a context of the real configuration.
std::shared_ptr<FakeApp> make_app(const std::filesystem::path &root, AppSpec spec = {});

using Command = void (*)(const AppHandle &, Call);

// Runs one command the way the dispatcher does and waits until the call is settled and every
// thread it started has ended.
std::shared_ptr<FakeResponder> run_command(const std::shared_ptr<FakeApp> &app, Command command,
                                           Json args = Json::object(),
                                           const std::string &window = "main");
std::shared_ptr<FakeResponder> run_command(const AppHandle &app, FakeApp &fake, Command command,
                                           Json args, const std::string &window = "main");

// The fake application, but with the real code-signature check (osslsigncode) against the
// authorities of `ca_bundle`.
class VerifyingApp : public App {
  public:
    VerifyingApp(std::shared_ptr<FakeApp> fake, std::filesystem::path ca_bundle)
        : fake_(std::move(fake)), ca_bundle_(std::move(ca_bundle)) {}
    Status verify_signature(const std::filesystem::path &file) override;

    int run() override { return fake_->run(); }
    void exit(int code) override { fake_->exit(code); }
    void post(std::function<void()> task) override { fake_->post(std::move(task)); }
    const AppContext &context() const override { return fake_->context(); }
    Result<std::shared_ptr<Window>> build_window(const WindowOptions &o) override {
        return fake_->build_window(o);
    }
    std::shared_ptr<Window> window(const std::string &label) override {
        return fake_->window(label);
    }
    Status emit(const std::string &event, const Json &payload) override {
        return fake_->emit(event, payload);
    }
    Status build_tray(const TrayOptions &options) override { return fake_->build_tray(options); }
    GlobalShortcuts &shortcuts() override { return fake_->shortcuts(); }
    Clipboard &clipboard() override { return fake_->clipboard(); }
    Keyboard &keyboard() override { return fake_->keyboard(); }
    Audio &audio() override { return fake_->audio(); }
    Processes &processes() override { return fake_->processes(); }
    Folders &folders() override { return fake_->folders(); }
    Status open_in_default_handler(const std::string &target) override {
        return fake_->open_in_default_handler(target);
    }
    std::optional<std::string> env(const std::string &name) override { return fake_->env(name); }
    Status spawn_thread(std::function<void()> body) override {
        return fake_->spawn_thread(std::move(body));
    }
    void spawn_async(std::function<void()> task) override { fake_->spawn_async(std::move(task)); }
    void spawn_blocking(std::function<void()> task) override {
        fake_->spawn_blocking(std::move(task));
    }
    void sleep_ms(int64_t ms) override { fake_->sleep_ms(ms); }
    int64_t now_ms() override { return fake_->now_ms(); }
    int64_t monotonic_ms() override { return fake_->monotonic_ms(); }

  private:
    std::shared_ptr<FakeApp> fake_;
    std::filesystem::path ca_bundle_;
};

// A tmpfs of a few bytes on a fresh folder, for a full disk, or mounted read-only; mounting
// needs root, so `why_not` says what kept it from being mounted.
class SmallDisk {
  public:
    explicit SmallDisk(uint64_t bytes, bool read_only = false);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return why_not_.empty(); }
    const std::string &why_not() const { return why_not_; }
    const std::filesystem::path &path() const { return dir_.path(); }

  private:
    ScratchDir dir_{"dictella-disk"};
    std::string why_not_;
};

// A stand-in program: a shell script with `body`, executable by the user alone.
void write_script(const std::filesystem::path &path, const std::string &body);

// Writes a file of `size` bytes without storing them (a hole).
void make_sparse(const std::filesystem::path &path, uint64_t size);

class HttpsServer {
  public:
    HttpsServer();  // also points CURL_CA_BUNDLE at its certificate
    ~HttpsServer();
    HttpsServer(const HttpsServer &) = delete;
    HttpsServer &operator=(const HttpsServer &) = delete;
    // "https://127.0.0.1:PORT" + path.
    std::string url(const std::string &path) const;
    // A proxy address whose tunnels to any host end in this server, whose certificate also
    // names the hosts of the compiled-in origins.
    std::string proxy() const;

  private:
    ScratchDir dir_{"dictella-services"};
    pid_t pid_ = -1;
    int port_ = 0, proxy_port_ = 0;
};

// A TCP connection to 127.0.0.1:`port`, for the sign-in listener.
class Client {
  public:
    Client();  // the socket alone, to connect later
    explicit Client(int port) : Client() { connect(port); }
    ~Client();
    bool connect(int port);
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    bool connected() const { return connected_; }
    void send(const std::string &bytes);  // all of them, or a test failure
    std::string read_all();               // until the other end closes

  private:
    int fd_;
    bool connected_ = false;
};

// Sets an environment variable for the life of the guard.
class EnvGuard {
  public:
    EnvGuard(const char *name, const std::string &value);
    ~EnvGuard();

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace dictella::testing
