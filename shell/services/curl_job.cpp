/*
 * Runs curl as a child process, watches it against a time limit and turns its end into texts for
 * the user. CurlJob::start creates the error file and passes its descriptor to curl as standard
 * error; the job keeps that descriptor open so that poll can read the message back once curl has
 * failed. The CurlOutcome from poll then goes to curl_failure_detail, which prefers curl's own
 * words to the meaning of its exit code.
 */
#include "services/curl_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "framework/utf8.h"
#include "platform/posix/os_error.h"
#include "platform/posix/worker_pool.h"

namespace dictella {
namespace {

// curl writes a line or two; a file past this is not a message anyone reads.
constexpr size_t kErrorTextLimit = 64 * 1024;

// curl's message, each line once; empty when it is not UTF-8.
std::string error_text(int fd) {
    std::string bytes = posix::read_head(fd, kErrorTextLimit);
    if (!utf8::is_valid(bytes)) return {};
    // These views point into `bytes`, which must stay unchanged while they are in use.
    std::vector<std::string_view> seen;
    std::string text;
    std::string_view rest(bytes);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Drops a line seen anywhere before, not just right above: lines a, b, a become a, b.
        if (std::find(seen.begin(), seen.end(), line) != seen.end()) continue;
        seen.push_back(line);
        text.append(line).append("\n");
    }
    return std::string(utf8::trim(text));
}

// What curl's exit codes mean, for a curl that could not write its own message.
std::string exit_code_meaning(int code) {
    static const std::pair<int, const char *> kMeanings[] = {
        {1, "протокол не поддерживается"},
        {3, "неверный адрес"},
        {5, "не удалось найти прокси-сервер"},
        {6, "не удалось найти сервер"},
        {7, "не удалось подключиться к серверу"},
        {18, "файл передан не полностью"},
        {22, "сервер ответил ошибкой"},
        {23, "не удалось записать файл — возможно, диск заполнен"},
        {26, "не удалось прочитать данные"},
        {27, "не хватило памяти"},
        {28, "истекло время ожидания"},
        {33, "сервер не поддерживает докачку"},
        {35, "не удалось установить защищённое соединение"},
        {47, "слишком много перенаправлений"},
        {52, "сервер ничего не ответил"},
        {55, "не удалось отправить данные"},
        {56, "не удалось получить данные"},
        {60, "сертификат сервера не подтверждён"},
    };
    std::string text = "код " + std::to_string(code);
    for (const auto &[known, meaning] : kMeanings) {
        // An unlisted code is given as the bare number.
        if (known == code) return text + " (" + meaning + ")";
    }
    return text;
}

}  // namespace

std::string spawn_failure_text(const ProcessSpec &spec, const std::string &error) {
    const std::string named = spec.program + ": ";
    // Cuts the name only where it opens the text: for the program "curl", "curl: not found"
    // becomes "not found".
    return error.rfind(named, 0) == 0 ? error.substr(named.size()) : error;
}

// For a symbolic link this removes the link and leaves its target.
void remove_file(const std::filesystem::path &path) {
    (void)::unlink(path.c_str());
}

std::optional<uint64_t> file_length(const std::filesystem::path &path) {
    struct stat st;
    // An empty file gives 0, which callers can tell from a file that could not be examined.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::function<void(const Json &payload)> page_broadcast(const AppHandle &app,
                                                        const std::string &window_label,
                                                        std::string event) {
    // The window is looked up once, when the function is made, and not at each event. If it was
    // missing then, every later event goes through the application.
    return
        [app, window = app->window(window_label), event = std::move(event)](const Json &payload) {
            if (window) {
                (void)window->emit(event, payload);
            } else {
                (void)app->emit(event, payload);
            }
        };
}

std::string curl_failure_detail(const CurlOutcome &outcome) {
    if (!outcome.text.empty()) return ": " + outcome.text;
    if (outcome.code) return ": " + exit_code_meaning(*outcome.code);
    return {};
}

// `args` must not be empty, as its first element is read unchecked; it becomes the program and the
// rest its arguments.
Result<CurlJob> CurlJob::start(App &app, const std::filesystem::path &error_file,
                               const std::vector<std::string> &args) {
    auto error = posix::create_fresh_file(error_file);
    if (!error) return Status::fail("файл ошибки curl: " + error.error());
    ProcessSpec spec;
    spec.program = args.front();
    spec.args.assign(args.begin() + 1, args.end());
    spec.in = Stdio::null();
    spec.out = Stdio::null();
    // Only the descriptor's number is lent here; `error` still owns it and moves into the job
    // below.
    spec.err = Stdio::to_descriptor(error->get());
    spec.end_with_parent = true;
    auto curl = app.processes().spawn(spec);
    if (!curl) {
        return Status::fail("не удалось запустить curl: " + spawn_failure_text(spec, curl.error()));
    }
    return CurlJob(std::move(*curl), std::move(*error), error_file);
}

CurlOutcome CurlJob::poll(App &app, int64_t poll_ms, int64_t limit_ms,
                          const std::function<void()> &while_running) {
    using Kind = CurlOutcome::Kind;
    posix::WaitScope waiting;  // for minutes, on a child process
    const int64_t started = app.monotonic_ms();
    for (;;) {
        // Two layers of answer: a failed Result means the query itself failed, an empty value
        // means curl still runs, and a status means it has ended.
        auto state = curl_->try_wait();
        if (!state) return {Kind::QueryFailed, state.error(), std::nullopt};
        if (state->has_value()) {
            const ExitStatus &status = **state;
            // The message is read through the open descriptor, not by the file's path, and only
            // for a failure.
            std::string message = status.success() ? std::string() : error_text(error_.get());
            remove_file(error_file_);
            return {status.success() ? Kind::Success : Kind::Failed, message, status.code};
        }
        // Runs before the limit is tested, so the poll that ends in a timeout reports once more.
        while_running();
        // The limit is tested only between sleeps, so curl can outlast it by about one interval:
        // with a limit of 1000 and polls each 300 ms, it is killed at about 1200.
        if (app.monotonic_ms() - started > limit_ms) {
            (void)curl_->kill();
            remove_file(error_file_);
            return {Kind::TimedOut, {}, std::nullopt};
        }
        app.sleep_ms(poll_ms);
    }
}

}  // namespace dictella
