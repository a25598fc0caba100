#include "services/model.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "framework/args.h"
#include "framework/utf8.h"
#include "platform/posix/os_error.h"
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
    remove_file(model);
    std::error_code ec;
    std::filesystem::rename(partial, model, ec);
    if (ec) return save_model_error(posix::os_error(ec.value()));
    return std::nullopt;
}

}  // namespace

std::filesystem::path gigaam_model_path(App &app) {
    auto folder = app.folders().app_data_dir();
    std::filesystem::path dir = folder ? *folder : app.folders().temp_dir() / "dictella-desktop";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    return dir / kModelFileName;
}

std::filesystem::path partial_model_path(const std::filesystem::path &model) {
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
    std::vector<std::string> args = {
        "curl",    "-L", "--fail",        "--silent", "--show-error",
        "--retry", "4",  "--retry-delay", "2",        "--retry-all-errors"};
    if (resume) {
        args.push_back("-C");
        args.push_back("-");
    }
    args.push_back("-o");
    args.push_back(partial.string());
    args.push_back(url);
    return args;
}

std::optional<std::string> download_model_blocking(App &app, const ProgressSink &progress,
                                                   const std::filesystem::path &model,
                                                   const std::filesystem::path &partial,
                                                   const std::string &url) {
    std::filesystem::path folder =
        model.has_parent_path() ? model.parent_path() : app.folders().temp_dir();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    if (auto leftover = file_length(partial)) {
        if (*leftover == kModelSize) return promote(partial, model);
        if (*leftover > kModelSize) std::filesystem::remove(partial, ignored);
    }
    auto existing = file_length(partial);
    const bool resume = existing && *existing != 0;

    auto error_file = folder / ("gigaam-curl-" + std::to_string(::getpid()) + ".err");
    auto curl = start_curl(app, error_file, model_curl_args(partial, url, resume));
    if (!curl) return curl.error();

    uint64_t reported = 0;
    auto outcome = poll_curl(app, **curl, error_file, kModelPollMs, kDownloadLimitMs, [&] {
        auto size = file_length(partial);
        if (!size) return;
        if (*size >= kModelSize || (*size > reported && *size - reported >= kProgressStep)) {
            progress(progress_payload(std::min(*size, kModelSize)));
            reported = *size;
        }
    });

    using Kind = CurlOutcome::Kind;
    switch (outcome.kind) {
        case Kind::QueryFailed:
            return "curl: " + outcome.text;
        case Kind::Failed:
            return "curl завершился с ошибкой" + (outcome.text.empty() ? "" : ": " + outcome.text);
        case Kind::TimedOut:
            return std::string("загрузка модели заняла слишком долго");
        case Kind::Success:
            break;
    }
    uint64_t size = file_length(partial).value_or(0);
    if (size > kModelSize) {
        std::filesystem::remove(partial, ignored);
        return "файл модели больше ожидаемого: " + std::to_string(size);
    }
    if (size < kModelSize) {
        return "модель скачалась не полностью: " + std::to_string(size) + " из " +
               std::to_string(kModelSize);
    }
    if (auto failed = promote(partial, model)) return failed;
    progress(progress_payload(kModelSize));
    return std::nullopt;
}

}  // namespace dictella::gigaam

namespace dictella {

void gigaam_status_command(const AppHandle &app, Call call) {
    call.responder->resolve(gigaam::model_status(gigaam::gigaam_model_path(*app)).to_json());
}

void gigaam_download_command(const AppHandle &app, Call call) {
    using namespace gigaam;
    auto url = framework::arg_string(call, "url");
    if (!url) return call.responder->reject(url.error());
    auto model = gigaam_model_path(*app);
    if (auto status = model_status(model); status.downloaded)
        return call.responder->resolve(status.to_json());
    if (url->rfind("https://", 0) != 0) return call.responder->reject("недопустимая ссылка");

    ProgressSink progress = page_broadcast(app, call.window_label, "gigaam-progress");
    auto responder = call.responder;
    // The worker is free again while curl runs; the blocking thread settles the call.
    app->spawn_blocking([app, progress, model, url = *url, responder] {
        try {
            std::unique_lock lock(download_mutex);
            if (!model_status(model).downloaded) {
                if (auto failed = download_model_blocking(*app, progress, model,
                                                          partial_model_path(model), url)) {
                    return responder->reject(*failed);
                }
            }
            responder->resolve(model_status(model).to_json());
        } catch (const std::exception &e) {
            responder->reject(std::string("поток загрузки: ") + e.what());
        }
    });
}

}  // namespace dictella
