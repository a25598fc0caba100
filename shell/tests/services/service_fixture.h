// What the service tests share: a scratch folder, a fake application pointed at it, a call
// to one command, and a local HTTPS server (127.0.0.1 only) whose self-signed certificate the
// curl children trust through CURL_CA_BUNDLE.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fake/fake_app.h"

namespace dictella::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A fake application with every folder under `root` and a context of the real configuration.
std::shared_ptr<FakeApp> make_app(const std::filesystem::path& root);

using Command = void (*)(const AppHandle&, Call);

// Runs one command the way the dispatcher does and waits until the call is settled.
std::shared_ptr<FakeResponder> run_command(const std::shared_ptr<FakeApp>& app, Command command,
                                           Json args = Json::object(),
                                           const std::string& window = "main");

// Writes a file of `size` bytes without storing them (a hole).
void make_sparse(const std::filesystem::path& path, uint64_t size);

class HttpsServer {
public:
    HttpsServer();  // also points CURL_CA_BUNDLE at its certificate
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;
    // "https://127.0.0.1:PORT" + path.
    std::string url(const std::string& path) const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Sets an environment variable for the life of the guard.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value);
    ~EnvGuard();

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace dictella::testing
