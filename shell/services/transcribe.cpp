/*
 * Turns a page's recording into text through a chain of checks followed by one engine run. The
 * command refuses on a bad argument, missing model, missing engine or bad sound before anything
 * touches the disk, so those refusals leave no file to clean up. Once the WAV is written, a
 * blocking worker takes over: it runs the engine, which ends with the WAV's removal, and then
 * reduces the engine's output to an answer or an error text.
 */
#include "services/transcribe.h"

#include <unistd.h>

#include <atomic>

#include "framework/args.h"
#include "framework/utf8.h"
#include "platform/posix/private_files.h"
#include "services/base64.h"
#include "services/curl_job.h"
#include "services/model.h"
#include "services/service_commands.h"
#include "services/wav_file.h"

namespace dictella::gigaam {
namespace {

std::atomic<uint64_t> wav_counter{0};

// False for "/" and for an empty path. The parent_path of "/" is "/" again, so the root would
// otherwise be listed as its own parent.
bool has_parent(const std::filesystem::path &dir) {
    return dir.has_relative_path();
}

}  // namespace

std::vector<std::filesystem::path> engine_candidates(App &app) {
    std::vector<std::filesystem::path> list;
    if (auto r = app.folders().resource_dir()) {
        list.push_back(*r / "bin" / kEngineFileName);
        list.push_back(*r / kEngineFileName);
        list.push_back(*r / "resources" / "bin" / kEngineFileName);
        list.push_back(*r / "resources" / kEngineFileName);
    }
    if (auto d = app.folders().executable_dir()) {
        list.push_back(*d / kEngineFileName);
        list.push_back(*d / "bin" / kEngineFileName);
        if (has_parent(*d)) {
            auto p = d->parent_path();
            list.push_back(p / "Resources" / "bin" / kEngineFileName);
            list.push_back(p / "Resources" / kEngineFileName);
            // May repeat an earlier entry: for D = /opt/x/bin this is /opt/x/bin/glossa_cli, the
            // same as D itself gives. The search stops at the first hit, so a duplicate costs one
            // more look.
            list.push_back(p / "bin" / kEngineFileName);
        }
    }
    return list;
}

Result<std::filesystem::path> find_engine_binary(App &app) {
    for (const auto &candidate : engine_candidates(app)) {
        std::error_code ec;
        // With the error_code overload a missing or unreadable place counts as "not here" and the
        // loop goes on; the other overload could throw.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return Result<std::filesystem::path>::fail("не найден бинарник распознавания GigaAM");
}

std::string temporary_wav_name(App &app) {
    // A clock before 1970 counts as 0, which keeps a minus sign out of the name. Process 41 at
    // 1700 ms gives "gigaam-41-1700-0.wav" on its first call. The atomic counter matters because
    // write_wav_file refuses a name that already exists.
    int64_t now = app.now_ms();
    return "gigaam-" + std::to_string(::getpid()) + "-" + std::to_string(now < 0 ? 0 : now) + "-" +
           std::to_string(wav_counter.fetch_add(1)) + ".wav";
}

int64_t engine_time_limit_ms(size_t pcm_bytes) {
    // 32 bytes make one millisecond: 320000 bytes are 10000 ms, so the limit becomes 120000 +
    // 20000 = 140000 ms.
    const int64_t recording_ms = static_cast<int64_t>(pcm_bytes / 32);  // 32000 bytes a second
    return 120 * 1000 + 2 * recording_ms;
}

Result<ProcessOutput> run_engine_blocking(App &app, const std::filesystem::path &engine,
                                          const std::filesystem::path &model,
                                          const std::filesystem::path &wav, int64_t time_limit_ms) {
    ProcessSpec spec;
    spec.program = engine.string();
    spec.args = {model.string(), wav.string()};
    spec.in = Stdio::null();
    spec.out = Stdio::pipe();
    spec.err = Stdio::pipe();
    spec.end_with_parent = true;
    Result<ProcessOutput> result = Status::fail("");
    auto child = app.processes().spawn(spec);
    if (child) {
        result =
            (*child)->wait_with_output({kEngineTextKept, kEngineDiagnosticKept, time_limit_ms});
    } else {
        result = Status::fail(spawn_failure_text(spec, child.error()));
    }
    // Reached after a failed spawn as well as after a run, and not before the wait is over, since
    // the engine reads this path. A failed removal must not replace the result.
    std::error_code ignored;
    std::filesystem::remove(wav, ignored);
    if (!result) return Status::fail("запуск распознавания: " + result.error());
    return result;
}

namespace {

// Outside bytes as text a page may show.
std::string page_text(std::string_view bytes) {
    // Decoding comes first so that the later steps see valid UTF-8. Trimming comes last because
    // removing a control character can expose a blank: 0x01, space, "hi" ends as "hi".
    return std::string(utf8::trim(utf8::without_controls(utf8::decode_lossy(bytes))));
}

}  // namespace

Result<std::string> engine_answer(const ProcessOutput &output) {
    if (!output.status.success()) return Status::fail("GigaAM: " + page_text(output.err));
    // Only a head was kept: whatever it holds is not the text.
    if (output.out.size() > kEngineTextLimit)
        return Status::fail("распознанный текст слишком длинный");
    std::string text = page_text(output.out);
    // Tested after cleaning, so output of nothing but blanks counts as silence too.
    if (text.empty()) return Status::fail("в записи нет речи");
    return text;
}

}  // namespace dictella::gigaam

namespace dictella {

void gigaam_transcribe_command(const AppHandle &app, Call call) {
    using namespace gigaam;
    auto &responder = call.responder;
    auto audio = framework::arg_string(call, "audio");
    if (!audio) return responder->reject(audio.error());
    auto found = gigaam_model_path(*app);
    if (!found) return responder->reject(found.error());
    auto model = *found;
    if (!model_status(model).downloaded) return responder->reject("модель GigaAM ещё не скачана");
    auto engine = find_engine_binary(*app);
    if (!engine) return responder->reject(engine.error());
    auto pcm = decode_base64(*audio);
    if (!pcm) return responder->reject("звук: " + pcm.error());
    // 320 bytes are 10 ms of sound; exactly that much is accepted.
    if (pcm->size() < kMinimumRecording) return responder->reject("слишком короткая запись");

    auto folder =
        posix::create_app_folder(app->folders().app_cache_dir(), app->folders().temp_dir());
    if (!folder) return responder->reject(folder.error());
    auto wav = *folder / temporary_wav_name(*app);
    if (auto written = write_wav_file(wav, *pcm); !written)
        return responder->reject(written.error());

    const int64_t limit = engine_time_limit_ms(pcm->size());
    // Captured by value because the worker may outlive this function; `responder` above is only a
    // reference into `call`, which ends here.
    app->spawn_blocking([app, engine = *engine, model, wav, limit, responder] {
        try {
            auto run = run_engine_blocking(*app, engine, model, wav, limit);
            if (!run) return responder->reject(run.error());
            auto answer = engine_answer(*run);
            if (!answer) return responder->reject(answer.error());
            responder->resolve(*answer);
        } catch (const std::exception &e) {
            // Without this an exception on the worker would leave the page's call unanswered.
            responder->reject(std::string("поток распознавания: ") + e.what());
        }
    });
}

}  // namespace dictella
