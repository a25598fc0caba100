#include "services/curl_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "framework/utf8.h"
#include "platform/posix/os_error.h"

namespace dictella {
namespace {

// curl's message; empty when the file cannot be read or is not UTF-8.
std::string read_error_text(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return {};
    std::string bytes = text.str();
    if (!utf8::is_valid(bytes)) return {};
    return std::string(utf8::trim(bytes));
}

}  // namespace

std::string spawn_failure_text(const ProcessSpec &spec, const std::string &error) {
    const std::string named = spec.program + ": ";
    return error.rfind(named, 0) == 0 ? error.substr(named.size()) : error;
}

void remove_file(const std::filesystem::path &path) {
    (void)::unlink(path.c_str());
}

std::optional<uint64_t> file_length(const std::filesystem::path &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::function<void(const Json &payload)> page_broadcast(const AppHandle &app,
                                                        const std::string &window_label,
                                                        std::string event) {
    return
        [app, window = app->window(window_label), event = std::move(event)](const Json &payload) {
            if (window) {
                (void)window->emit(event, payload);
            } else {
                (void)app->emit(event, payload);
            }
        };
}

Result<std::unique_ptr<Process>> start_curl(App &app, const std::filesystem::path &error_file,
                                            const std::vector<std::string> &args) {
    using R = Result<std::unique_ptr<Process>>;
    int fd = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return R::fail("файл ошибки curl: " + posix::os_error(errno));
    ::close(fd);
    ProcessSpec spec;
    spec.program = args.front();
    spec.args.assign(args.begin() + 1, args.end());
    spec.in = Stdio::null();
    spec.out = Stdio::null();
    spec.err = Stdio::to_file(error_file);
    auto curl = app.processes().spawn(spec);
    if (!curl)
        return R::fail("не удалось запустить curl: " + spawn_failure_text(spec, curl.error()));
    return curl;
}

CurlOutcome poll_curl(App &app, Process &curl, const std::filesystem::path &error_file,
                      int64_t poll_ms, int64_t limit_ms,
                      const std::function<void()> &while_running) {
    using Kind = CurlOutcome::Kind;
    const int64_t started = app.monotonic_ms();
    std::error_code ignored;
    for (;;) {
        auto state = curl.try_wait();
        if (!state) return {Kind::QueryFailed, state.error()};
        if (state->has_value()) {
            if ((*state)->success()) {
                std::filesystem::remove(error_file, ignored);
                return {Kind::Success, {}};
            }
            std::string message = read_error_text(error_file);
            std::filesystem::remove(error_file, ignored);
            return {Kind::Failed, message};
        }
        while_running();
        if (app.monotonic_ms() - started > limit_ms) {
            (void)curl.kill();
            std::filesystem::remove(error_file, ignored);
            return {Kind::TimedOut, {}};
        }
        app.sleep_ms(poll_ms);
    }
}

}  // namespace dictella
