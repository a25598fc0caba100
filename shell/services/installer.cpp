/*
 * Downloads an .exe installer with curl, checks it and opens it, on behalf of a page. The command
 * at the end validates the arguments on the calling thread, then a blocking task takes
 * download_mutex and calls download_installer_blocking, which chooses the folder. fetch_and_open
 * does the work there in a fixed order: remove the old file, download, check the size, check the
 * signature, open. A failure at one step skips the later ones and reaches the page as a rejection
 * text.
 */
#include "services/installer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "framework/args.h"
#include "framework/utf8.h"
#include "platform/posix/os_error.h"
#include "platform/posix/private_files.h"
#include "platform/posix/worker_pool.h"
#include "services/curl_job.h"
#include "services/links.h"
#include "services/service_commands.h"

namespace dictella::update {
namespace {

// One installer download at a time: a second call for the same name deletes the file under
// the first call's curl, and the first would then check and open the second's unfinished file.
std::mutex download_mutex;

// With no slash, backslash, colon, blank or percent sign let through, the name stays a single path
// component.
bool name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

Json progress_payload(uint64_t loaded, const char *phase) {
    return Json{{"loaded", loaded}, {"phase", phase}};
}

}  // namespace

std::optional<std::string> installer_name(std::string_view url) {
    // The query goes first because it may hold slashes: "/dl/App-1.2.exe?from=/a" must give
    // "App-1.2.exe", not "a". Without a "?" the whole text is kept.
    std::string_view path = url.substr(0, url.find('?'));
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The length test comes first, as `size() - 4` would wrap around for a shorter name. The match
    // is case-sensitive, so ".EXE" is refused.
    if (name.size() < 4 || name.substr(name.size() - 4) != ".exe") return std::nullopt;
    if (name.find("..") != std::string_view::npos) return std::nullopt;
    for (char c : name) {
        if (!name_char(c)) return std::nullopt;
    }
    return std::string(name);
}

// The program name comes first, as CurlJob::start expects. --fail turns an HTTP error into a
// failing exit code; without it the server's error page would be saved as the installer.
// --show-error keeps the messages that --silent would suppress, and they are what the user gets to
// read.
std::vector<std::string> installer_curl_args(const std::filesystem::path &installer,
                                             const std::string &url) {
    std::vector<std::string> args = {
        "curl",    "-L", "--fail",        "--silent", "--show-error",
        "--retry", "5",  "--retry-delay", "2",        "--retry-all-errors"};
    args.insert(args.end(), std::begin(kRedirectProtocols), std::end(kRedirectProtocols));
    args.insert(args.end(), {"-o", installer.string(), url});
    return args;
}

std::string open_installer_error(const std::string &system_error) {
    return "не удалось открыть установщик: " + system_error;
}

namespace {

// Download, check and opening in `folder`, which no one else can write to.
Result<std::string> fetch_and_open(App &app, const UpdateProgressSink &progress,
                                   const std::filesystem::path &folder, const std::string &name,
                                   const std::string &url) {
    using R = Result<std::string>;
    auto installer = folder / name;
    // A file left from an earlier run would also be measured by the progress callback below before
    // curl has written anything.
    if (auto removed = posix::remove_name(installer); !removed) {
        return R::fail("не удалось удалить старый установщик: " + removed.error());
    }

    // The process id keeps two running shells from sharing an error file; download_mutex works
    // only within one process.
    auto error_file = folder / ("dictella-curl-" + std::to_string(::getpid()) + ".err");
    auto curl = CurlJob::start(app, error_file, installer_curl_args(installer, url));
    if (!curl) return R::fail(curl.error());

    uint64_t reported = 0;
    auto outcome = curl->poll(app, kInstallerPollMs, kInstallerLimitMs, [&] {
        auto size = file_length(installer);
        // The sizes are unsigned, so the first comparison must guard the subtraction: if the file
        // were to shrink from 500 to 300 bytes, the difference would wrap to a huge number.
        // `reported` moves only when a step is sent, so small gains add up until they reach one.
        if (size && *size > reported && *size - reported >= kInstallerProgressStep) {
            progress(progress_payload(*size, "download"));
            reported = *size;
        }
    });
    using Kind = CurlOutcome::Kind;
    // Only Success goes on to the checks below. A timeout has no text or exit code to add.
    switch (outcome.kind) {
        case Kind::QueryFailed:
            return R::fail("curl: " + outcome.text);
        case Kind::Failed:
            return R::fail("загрузка обновления не удалась" + curl_failure_detail(outcome));
        case Kind::TimedOut:
            return R::fail("загрузка обновления заняла слишком долго");
        case Kind::Success:
            break;
    }

    // A file that cannot be examined counts as 0 bytes.
    uint64_t size = file_length(installer).value_or(0);
    if (size < kMinimumInstallerSize) {
        return R::fail("установщик слишком маленький: " + std::to_string(size) + " байт");
    }
    // Downloaded code is never started unless its publisher's signature holds; a refused
    // file does not stay under the official name for the user to run by hand.
    if (auto signature = app.verify_signature(installer); !signature) {
        remove_file(installer);
        std::string reason = signature.error();
        return R::fail("подпись установщика не подтверждена" +
                       (reason.empty() ? "" : ": " + reason));
    }
    // Sent with the full size, as the last part of the download may have been too small for a step
    // of its own.
    progress(progress_payload(size, "opening"));
    if (auto opened = app.open_in_default_handler(installer.string()); !opened) {
        return R::fail(open_installer_error(opened.error()));
    }
    return utf8::path_text(installer);
}

}  // namespace

// Blocks until the installer is opened or a step fails, and returns the installer's path as text.
// The caller holds download_mutex, since this function takes no lock itself.
Result<std::string> download_installer_blocking(App &app, const UpdateProgressSink &progress,
                                                const std::filesystem::path &folder,
                                                const std::string &name, const std::string &url) {
    using R = Result<std::string>;
    std::error_code ec;
    // A folder that already exists is not an error here.
    std::filesystem::create_directories(folder, ec);
    if (ec) return R::fail("папка загрузок: " + posix::os_error(ec.value()));
    if (!posix::shared_with_others(folder)) return fetch_and_open(app, progress, folder, name, url);

    // In a folder that others can write to (the temporary folder), anyone could swap the file
    // between its check and its opening: the download goes to a folder of the user's alone,
    // which goes again unless it holds the opened installer.
    std::string pattern = (folder / "dictella-update-XXXXXX").string();
    // mkdtemp writes the name it chose over the X's in `pattern`, so the path may be built only
    // after the call. The new folder is open to its owner alone.
    if (!::mkdtemp(pattern.data())) return R::fail("папка загрузок: " + posix::os_error(errno));
    std::filesystem::path own = pattern;
    auto result = fetch_and_open(app, progress, own, name, url);
    // A failed cleanup is ignored; the page gets the error that stopped the download.
    if (!result) std::filesystem::remove_all(own, ec);
    return result;
}

}  // namespace dictella::update

namespace dictella {

// Every refusal up to the spawn answers at once and takes no worker. The task captures its values
// by copy because it runs after this function has returned.
void desktop_download_update_command(const AppHandle &app, Call call) {
    using namespace update;
    auto &responder = call.responder;
    auto url = framework::arg_string(call, "url");
    if (!url) return responder->reject(url.error());
    auto version = framework::arg_optional_string(call, "version");
    if (!version) return responder->reject(version.error());
    if (!is_allowed_link(*url)) return responder->reject("недопустимая ссылка обновления");
    auto name = installer_name(*url);
    if (!name) return responder->reject("некорректное имя установщика");
    auto dir = app->folders().download_dir();
    // Without a download folder the temporary one is used; if others can write to it,
    // download_installer_blocking makes a private folder inside.
    std::filesystem::path folder = dir ? *dir : app->folders().temp_dir();

    UpdateProgressSink progress = page_broadcast(app, call.window_label, "desktop-update-progress");
    app->spawn_blocking([app, progress, folder, name = *name, url = *url, responder] {
        try {
            // While it queues for the mutex, this worker does not count against its pool's limit,
            // so other blocking work can go on.
            auto lock = posix::lock_as_wait(download_mutex);  // the download before this one
            auto path = download_installer_blocking(*app, progress, folder, name, url);
            // Released before the answer is sent, so the next download need not wait for that; if
            // an exception is thrown, the lock's destructor frees it.
            lock.unlock();
            if (!path) return responder->reject(path.error());
            responder->resolve(*path);
        } catch (const std::exception &e) {
            // An exception becomes a rejection, so the page still gets an answer.
            responder->reject(std::string("поток загрузки: ") + e.what());
        }
    });
}

}  // namespace dictella
