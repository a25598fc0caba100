/*
 * Downloads the model file at most once across calls and processes, and reports its state to the
 * pages. A download call moves to a blocking thread, takes download_mutex, then the flock on the
 * partial file, and keeps both until curl has ended and the file has been renamed. Success is
 * judged by byte count: curl's exit code decides which error text is returned, but a rename
 * follows only when the partial file holds exactly kModelSize bytes. A failed or timed-out run
 * leaves its bytes in the partial file, and the next call continues from them.
 */
#include "services/model.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "framework/args.h"
#include "framework/utf8.h"
#include "platform/posix/os_error.h"
#include "platform/posix/worker_pool.h"
#include "services/curl_job.h"
#include "services/service_commands.h"

namespace dictella::gigaam {
namespace {

// One download at a time: two curl processes appending to one partial file would corrupt
// it. A call that waited looks at the files again before it starts its own curl.
std::mutex download_mutex;

Json progress_payload(uint64_t loaded) {
    return Json{{"loaded", loaded}, {"total", kModelSize}};
}

// Puts a complete partial file in place of the model.
std::optional<std::string> promote(const std::filesystem::path &partial,
                                   const std::filesystem::path &model) {
    // If the rename fails, the complete partial file keeps its name, so the next download call
    // finds it at full size and tries the rename again without running curl.
    remove_file(model);
    std::error_code ec;
    std::filesystem::rename(partial, model, ec);
    if (ec) return save_model_error(posix::os_error(ec.value()));
    return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> gigaam_model_path(App &app) {
    auto folder = posix::create_app_folder(app.folders().app_data_dir(), app.folders().temp_dir());
    if (!folder) return folder.status();
    return *folder / kModelFileName;
}

std::filesystem::path partial_model_path(const std::filesystem::path &model) {
    // The suffix is appended to the file name itself, where operator/ would make a child path. The
    // partial file therefore lies in the model's own folder, and promote can rename it instead of
    // copying.
    std::filesystem::path partial = model;
    partial += ".part";
    return partial;
}

Json ModelStatus::to_json() const {
    return Json{{"downloaded", downloaded}, {"expected", expected}, {"path", path}, {"size", size}};
}

ModelStatus model_status(const std::filesystem::path &model) {
    uint64_t size = file_length(model).value_or(0);
    return ModelStatus{size >= kModelSize, kModelSize, utf8::path_text(model), size};
}

std::string save_model_error(const std::string &system_error) {
    return "не удалось сохранить модель: " + system_error;
}

std::vector<std::string> model_curl_args(const std::filesystem::path &partial,
                                         const std::string &url, bool resume) {
    // With --fail an HTTP error becomes a non-zero exit code; without it the server's error page
    // would be written into the partial file as if it were model data.
    std::vector<std::string> args = {
        "curl",    "-L", "--fail",        "--silent", "--show-error",
        "--retry", "4",  "--retry-delay", "2",        "--retry-all-errors"};
    args.insert(args.end(), std::begin(kRedirectProtocols), std::end(kRedirectProtocols));
    // "-C -" makes curl take the offset from the size of the output file: with 100000000 bytes
    // present it asks for the remaining 187402752.
    if (resume) {
        args.push_back("-C");
        args.push_back("-");
    }
    args.push_back("-o");
    args.push_back(partial.string());
    args.push_back(url);
    return args;
}

// The lock belongs to the returned descriptor and ends when that is closed, so the caller must
// keep it for the whole download. It is advisory: curl opens the file by name and writes without
// asking for it, so exclusion rests on writers coming through here first.
Result<posix::UniqueFd> lock_partial_file(const std::filesystem::path &partial) {
    auto failed = [](int error) {
        return Status::fail("частичный файл модели: " + posix::os_error(error));
    };
    // Each round frees the name of what may not be written through or has just been moved
    // away by the download that held the lock; a bounded number of them.
    for (int round = 0; round < 8; ++round) {
        posix::UniqueFd fd(::open(partial.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT) {
            // O_EXCL makes creation fail when another process created the name after the first
            // open; the next round then opens that file and queues for its lock.
            fd = posix::UniqueFd(
                ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd.get() < 0 && errno == EEXIST) continue;
        }
        // ELOOP is how O_NOFOLLOW reports a symbolic link. It goes on to the removal below, while
        // other open errors end the call.
        if (fd.get() < 0 && errno != ELOOP) return failed(errno);
        struct stat st;
        // The order matters: a failed open must be caught before fstat, and st is filled in before
        // its mode and owner are read.
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid()) {
            if (auto removed = posix::remove_name(partial); !removed) {
                return Status::fail("частичный файл модели: " + removed.error());
            }
            continue;
        }
        int locked;
        {
            posix::WaitScope waiting;  // on another process's download
            do {
                locked = ::flock(fd.get(), LOCK_EX);
            } while (locked != 0 && errno == EINTR);
        }
        if (locked != 0) return failed(errno);
        struct stat now;
        // The lock is on the file, not on its name. If the previous holder renamed the partial
        // file to the model while this caller waited, the descriptor now refers to the finished
        // model, and truncating it would destroy that. Equal device and inode numbers prove that
        // the name still leads to the locked file; otherwise another round starts.
        if (::lstat(partial.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            return fd;
        }
    }
    return failed(EAGAIN);
}

std::optional<std::string> download_model_blocking(App &app, const ProgressSink &progress,
                                                   const std::filesystem::path &model,
                                                   const std::filesystem::path &partial,
                                                   const std::string &url) {
    std::filesystem::path folder =
        model.has_parent_path() ? model.parent_path() : app.folders().temp_dir();
    // Without its folder every later step fails for a reason that names some file in it.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return "не удалось создать папку модели " + utf8::path_text(folder) + ": " +
               posix::os_error(ec.value());
    }

    // One writer per partial file, in this process and any other (a shell started again
    // while the last one's download still ran).
    auto lock = lock_partial_file(partial);
    if (!lock) return lock.error();
    if (model_status(model).downloaded) {  // another process finished it meanwhile
        remove_file(partial);
        return std::nullopt;
    }
    // Sizes are read through the locked descriptor, so they describe the locked file even if its
    // name changes.
    auto partial_size = [&] {
        struct stat st;
        return ::fstat(lock->get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    };
    // The sizes read afterwards tell whether it worked; a fortified build wants the result used.
    auto empty_partial = [&] { return ::ftruncate(lock->get(), 0) == 0; };
    // An exact size means that an earlier run got the last byte but not the rename, so no network
    // is needed. A larger file cannot be completed by appending. It is emptied in place, because
    // removing it would part the name from the locked file, and the size of 0 then makes resume
    // false below.
    if (uint64_t leftover = partial_size(); leftover == kModelSize) {
        return promote(partial, model);
    } else if (leftover > kModelSize) {
        empty_partial();
    }

    // The process id keeps two running shells from sharing one error file.
    auto error_file = folder / ("gigaam-curl-" + std::to_string(::getpid()) + ".err");
    uint64_t reported = 0;
    auto report_growth = [&] {
        auto size = file_length(partial);
        if (!size) return;
        // The comparison before the subtraction keeps the unsigned difference from wrapping when
        // the file is smaller than last reported. From reported = 0, a size of 1048575 sends
        // nothing and 1048576 sends a payload; a resumed file already larger than one step is
        // reported on the first check.
        if (*size >= kModelSize || (*size > reported && *size - reported >= kProgressStep)) {
            progress(progress_payload(std::min(*size, kModelSize)));
            reported = *size;
        }
    };
    auto run_curl = [&](bool resume) -> Result<CurlOutcome> {
        auto curl = CurlJob::start(app, error_file, model_curl_args(partial, url, resume));
        if (!curl) return curl.status();
        return curl->poll(app, kModelPollMs, kDownloadLimitMs, report_growth);
    };
    bool resume = partial_size() != 0;
    auto outcome = run_curl(resume);
    if (!outcome) return outcome.error();
    // A server that ignores ranges would refuse every resumption: start once from the start.
    if (resume && outcome->kind == CurlOutcome::Kind::Failed &&
        outcome->code == kCurlCannotResume) {
        // The second run has no "-C", and reported returns to 0 so that growth is measured from an
        // empty file again.
        empty_partial();
        reported = 0;
        outcome = run_curl(false);
        if (!outcome) return outcome.error();
    }

    using Kind = CurlOutcome::Kind;
    switch (outcome->kind) {
        case Kind::QueryFailed:
            return "curl: " + outcome->text;
        case Kind::Failed:
            return "curl завершился с ошибкой" + curl_failure_detail(*outcome);
        case Kind::TimedOut:
            return std::string("загрузка модели заняла слишком долго");
        case Kind::Success:
            break;
    }
    uint64_t size = partial_size();
    // A surplus cannot be mended by resuming, so the file goes and the next call starts afresh. A
    // short file stays for the next call to continue.
    if (size > kModelSize) {
        remove_file(partial);
        return "файл модели больше ожидаемого: " + std::to_string(size);
    }
    if (size < kModelSize) {
        return "модель скачалась не полностью: " + std::to_string(size) + " из " +
               std::to_string(kModelSize);
    }
    if (auto failed = promote(partial, model)) return failed;
    // Polling may already have sent loaded equal to total before the rename. A page should take
    // the settled call, not a full count, as the sign that the model is in place.
    progress(progress_payload(kModelSize));
    return std::nullopt;
}

}  // namespace dictella::gigaam

namespace dictella {

void gigaam_status_command(const AppHandle &app, Call call) {
    auto model = gigaam::gigaam_model_path(*app);
    if (!model) return call.responder->reject(model.error());
    call.responder->resolve(gigaam::model_status(*model).to_json());
}

void gigaam_download_command(const AppHandle &app, Call call) {
    using namespace gigaam;
    auto url = framework::arg_string(call, "url");
    if (!url) return call.responder->reject(url.error());
    auto found = gigaam_model_path(*app);
    if (!found) return call.responder->reject(found.error());
    auto model = *found;
    // A complete model resolves before the address is examined, so even an address without https
    // succeeds here, though a missing argument has already been rejected.
    if (auto status = model_status(model); status.downloaded)
        return call.responder->resolve(status.to_json());
    if (url->rfind("https://", 0) != 0) return call.responder->reject("недопустимая ссылка");

    ProgressSink progress = page_broadcast(app, call.window_label, "gigaam-progress");
    auto responder = call.responder;
    // The worker is free again while curl runs; the blocking thread settles the call.
    app->spawn_blocking([app, progress, model, url = *url, responder] {
        try {
            // Whoever waited here checks the status again, so two calls made together lead to one
            // download and both resolve with the status read from disk.
            auto lock = posix::lock_as_wait(download_mutex);  // the download before this one
            if (!model_status(model).downloaded) {
                if (auto failed = download_model_blocking(*app, progress, model,
                                                          partial_model_path(model), url)) {
                    return responder->reject(*failed);
                }
            }
            responder->resolve(model_status(model).to_json());
        } catch (const std::exception &e) {
            // An exception must end in a rejection, or the page's call would stay unsettled.
            responder->reject(std::string("поток загрузки: ") + e.what());
        }
    });
}

}  // namespace dictella
