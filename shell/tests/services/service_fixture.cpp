#include "service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "manifest/app_context.h"
#include "manifest/settings.h"
#include "platform/posix/signature.h"

extern char **environ;

namespace dictella::testing {

std::shared_ptr<FakeApp> make_app(const std::filesystem::path &root, AppSpec spec) {
    auto context = std::make_shared<AppContext>();
    context->config = build_shell_config();
    auto app = FakeApp::create(std::move(spec), context);
    app->fake_folders().use_root(root);
    return app;
}

std::shared_ptr<FakeResponder> run_command(const std::shared_ptr<FakeApp> &app, Command command,
                                           Json args, const std::string &window) {
    // One object fills both roles here. The longer overload keeps them apart so that a wrapper
    // such as VerifyingApp can be the handle while the fake behind it runs the threads.
    return run_command(app, *app, command, std::move(args), window);
}

std::shared_ptr<FakeResponder> run_command(const AppHandle &app, FakeApp &fake, Command command,
                                           Json args, const std::string &window) {
    auto responder = std::make_shared<FakeResponder>();
    Call call;
    call.args = std::move(args);
    call.window_label = window;
    call.webview_label = window;
    call.responder = responder;
    command(app, std::move(call));
    // The answer may come after the command has returned, and a thread may outlive the answer, so
    // both waits are needed, in this order.
    responder->wait(600000);
    fake.wait_for_threads(600000);
    return responder;
}

Status VerifyingApp::verify_signature(const std::filesystem::path &file) {
    (void)fake_->verify_signature(file);  // recorded
    // The fake's verdict is dropped; the returned status comes from real processes, not the fake
    // ones.
    posix::PosixProcesses processes;
    return posix::verify_code_signature(processes, file, {ca_bundle_, "osslsigncode"});
}

SmallDisk::SmallDisk(uint64_t bytes, bool read_only) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", read_only ? MS_RDONLY : 0,
                options.c_str()) != 0) {
        // An empty text means mounted, so this message also keeps the destructor from unmounting.
        why_not_ = "cannot mount a small tmpfs: " + std::string(std::strerror(errno));
    }
}

SmallDisk::~SmallDisk() {
    // The detach works even while files on the disk are open. It runs before the member dir_ is
    // destroyed, so the folder is no longer a mount point by then.
    if (mounted()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

Client::Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}

bool Client::connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    return connected_;
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

void Client::send(const std::string &bytes) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // whole test program.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

std::string Client::read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
    return out;
}

void write_script(const std::filesystem::path &path, const std::string &body) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement; a script still open for writing
    // could not be executed.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

void make_sparse(const std::filesystem::path &path, uint64_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, size);
}

namespace {

// Starts a helper program with its output discarded.
pid_t spawn(std::vector<std::string> args) {
    std::vector<char *> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn
    // returns.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// The hosts of the compiled-in origins, as certificate names ("DNS:a,DNS:b").
std::string service_hosts() {
    std::string names;
    for (std::string_view origin : {settings::web_origin, settings::update_origin}) {
        origin.remove_prefix(origin.find("://") + 3);
        origin = origin.substr(0, origin.find_first_of(":/"));
        names += (names.empty() ? "DNS:" : ",DNS:") + std::string(origin);
    }
    return names;
}

int run(std::vector<std::string> args) {
    // This is the raw wait status, zero only for a normal exit with code 0.
    int status = 0;
    ::waitpid(spawn(std::move(args)), &status, 0);
    return status;
}

}  // namespace

HttpsServer::HttpsServer() {
    auto cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
    int made = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1," + service_hosts(),
                    "-keyout", key.string(), "-out", cert.string()});
    if (made != 0) throw std::runtime_error("openssl could not make the test certificate");
    ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
    auto port_file = dir_.path() / "port";
    pid_ = spawn(
        {"python3", DICTELLA_TEST_HTTPS_SERVER, cert.string(), key.string(), port_file.string()});
    for (int i = 0; i < 1000 && !std::filesystem::exists(port_file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // If the file never appeared, both ports keep their initial 0, which the next check turns into
    // an exception.
    std::ifstream(port_file) >> port_ >> proxy_port_;
    if (port_ == 0 || proxy_port_ == 0)
        throw std::runtime_error("the test HTTPS server did not start");
}

HttpsServer::~HttpsServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::unsetenv("CURL_CA_BUNDLE");
}

std::string HttpsServer::proxy() const {
    return "http://127.0.0.1:" + std::to_string(proxy_port_);
}

std::string HttpsServer::url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

EnvGuard::EnvGuard(const char *name, const std::string &value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer. An unset variable leaves old_ empty,
    // unlike one set to "", so the destructor knows to unset it.
    if (const char *old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
}

EnvGuard::~EnvGuard() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace dictella::testing
