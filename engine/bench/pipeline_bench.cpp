// The whole pipeline on the benchmark model: 60 s of speech-like audio through one stream
// (real-time factor for 1, 2 and 4 threads, int8 and f32, and the share of the time the
// calling thread waits at the pool's barriers), eight streams stepped together in one batch,
// model loading against a plain read of the same file, and glossa_cli as a process (wall time
// on 10 s, peak memory on 60 s). The closing table sets each figure beside its goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_model.h"
#include "e2e_model.h"
#include "ga_pool.h"
#include "gigaam.h"
#include "read_bandwidth.h"
#include "testing/wav_writer.h"

namespace {

using bench_model::linear_form;

constexpr size_t kRate = bench_model::sample_rate;
constexpr size_t kFeedPiece = 10240;

// Figures for the closing table, by name.
std::map<std::string, double> &figures() {
    static std::map<std::string, double> f;
    return f;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The model file of each form, written once; the image is not kept, so that the glossa_cli
// runs start from a small process (a child's peak memory counts what it inherits).
const std::string &model_path(linear_form form) {
    static std::string paths[2];
    std::string &path = paths[form == linear_form::int8 ? 0 : 1];
    if (path.empty()) {
        path = (std::filesystem::temp_directory_path() /
                (std::string("pipeline_bench_") + (form == linear_form::int8 ? "int8" : "f32") +
                 "_" + std::to_string(getpid()) + ".gigaam"))
                   .string();
        const std::vector<uint8_t> image = bench_model::image(form);
        if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(image.data(), 1, image.size(), f);
            std::fclose(f);
        }
        std::atexit([] {
            for (const std::string &p : paths)
                if (!p.empty()) std::filesystem::remove(p);
        });
    }
    return path;
}

struct loaded {
    gigaam_model *model = nullptr;
    std::string error;
    explicit loaded(linear_form form) {
        char err[256] = {0};
        model = gigaam_model_load(model_path(form).c_str(), err, sizeof err);
        error = err;
    }
    ~loaded() { gigaam_model_free(model); }
};

loaded &model(linear_form form) {
    static std::unique_ptr<loaded> models[2];
    auto &m = models[form == linear_form::int8 ? 0 : 1];
    if (!m) m = std::make_unique<loaded>(form);
    return *m;
}

const std::vector<float> &audio_60s() {
    static const std::vector<float> audio = testing_model::speech_like(60 * kRate, 42);
    return audio;
}

void stream_60s(benchmark::State &state, linear_form form) {
    loaded &m = model(form);
    if (!m.model) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    const std::vector<float> &audio = audio_60s();
    const int threads = int(state.range(0));
    const gigaam_stream_config config = {bench_model::chunk_ms, 0, threads};
    double seconds = 0.0;
    const ga_pool_totals before = ga_pool_totals_now();
    for (auto _ : state) {
        gigaam_stream *s = gigaam_stream_new(m.model, &config);
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < audio.size(); at += kFeedPiece)
            gigaam_stream_feed(s, audio.data() + at, std::min(kFeedPiece, audio.size() - at));
        gigaam_stream_flush(s);
        seconds += seconds_since(start);
        benchmark::DoNotOptimize(gigaam_stream_text(s, 0));
        gigaam_stream_free(s);
    }
    const ga_pool_totals after = ga_pool_totals_now();
    const double rtf = seconds / double(state.iterations()) / 60.0;
    state.counters["rtf"] = rtf;
    state.counters["pool_runs_per_chunk"] = double(after.runs - before.runs) /
                                            double(state.iterations()) /
                                            (60000.0 / bench_model::chunk_ms);
    state.counters["caller_wait_share"] = double(after.wait_ns - before.wait_ns) * 1e-9 / seconds;
    const std::string key =
        std::string(form == linear_form::int8 ? "int8" : "f32") + "/" + std::to_string(threads);
    figures()["stream/" + key] = 1.0 / rtf;
    figures()["wait/" + key] = double(after.wait_ns - before.wait_ns) * 1e-9 / seconds;
    figures()["runs/" + key] = state.counters["pool_runs_per_chunk"];
}

void BM_pipeline_int8(benchmark::State &state) {
    stream_60s(state, linear_form::int8);
}
void BM_pipeline_f32(benchmark::State &state) {
    stream_60s(state, linear_form::f32);
}

// Eight streams of 60 s each, pushed and stepped together chunk by chunk; the real-time
// factor is per second of audio of all streams.
void BM_batch8_int8(benchmark::State &state) {
    loaded &m = model(linear_form::int8);
    if (!m.model) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    constexpr int kStreams = 8;
    std::vector<std::vector<float>> audio;
    for (int k = 0; k < kStreams; ++k)
        audio.push_back(testing_model::speech_like(60 * kRate, 50 + k));
    gigaam_batch *batch =
        gigaam_batch_new(m.model, bench_model::chunk_ms, kStreams, int32_t(state.range(0)));
    double seconds = 0.0;
    for (auto _ : state) {
        std::vector<gigaam_stream *> streams;
        for (int k = 0; k < kStreams; ++k) streams.push_back(gigaam_stream_new(m.model, nullptr));
        const auto start = std::chrono::steady_clock::now();
        for (size_t at = 0; at < 60 * kRate; at += kFeedPiece) {
            for (int k = 0; k < kStreams; ++k)
                gigaam_stream_push(streams[k], audio[k].data() + at,
                                   std::min(kFeedPiece, audio[k].size() - at));
            while (gigaam_stream_ready(streams[0]) > 0)
                gigaam_batch_step(batch, streams.data(), kStreams);
        }
        for (gigaam_stream *s : streams) gigaam_stream_flush(s);
        seconds += seconds_since(start);
        for (gigaam_stream *s : streams) gigaam_stream_free(s);
    }
    gigaam_batch_free(batch);
    state.counters["rtf_per_stream"] = seconds / double(state.iterations()) / (60.0 * kStreams);
    figures()["batch8/" + std::to_string(state.range(0))] =
        60.0 * kStreams * double(state.iterations()) / seconds;
}

// Loading the model from its file, against reading the same file into memory.
void BM_load(benchmark::State &state) {
    const std::string &path = model_path(state.range(0) ? linear_form::int8 : linear_form::f32);
    const uintmax_t size = std::filesystem::file_size(path);
    double load = 0.0, read = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        char err[256] = {0};
        gigaam_model *m = gigaam_model_load(path.c_str(), err, sizeof err);
        load += seconds_since(start);
        if (!m) {
            state.SkipWithError(err);
            break;
        }
        gigaam_model_free(m);

        // What cat does: the file through one small buffer, so no fresh memory is touched.
        start = std::chrono::steady_clock::now();
        std::vector<uint8_t> buffer(size_t{1} << 17);
        const int fd = open(path.c_str(), O_RDONLY);
        size_t got = 0;
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            got += size_t(n);
        if (fd >= 0) close(fd);
        read += seconds_since(start);
        benchmark::DoNotOptimize(got);
    }
    state.counters["load_ms"] = load * 1000.0 / double(state.iterations());
    state.counters["cat_ms"] = read * 1000.0 / double(state.iterations());
    if (state.range(0)) figures()["load_vs_cat"] = load / read;
    state.counters["file_MB"] = double(size) / 1e6;
}

// The fastest one stream could run if nothing but its weights counted: every byte of the
// model image and of the transposed projections is read once per chunk, and a model this
// size streams from memory, at the read bandwidth of 1 and 4 threads measured here.
void BM_memory_floor(benchmark::State &state) {
    const int threads = int(state.range(0));
    const double bytes = double(std::filesystem::file_size(model_path(linear_form::int8))) +
                         double(bench_model::transposed_projection_bytes());
    double bandwidth = 0.0;
    for (auto _ : state) bandwidth = read_bandwidth(threads);
    const double ceiling = bench_model::chunk_ms * 1e-3 * bandwidth / bytes;
    state.counters["GB_per_s"] = bandwidth * 1e-9;
    state.counters["MB_per_chunk"] = bytes * 1e-6;
    figures()["ceiling/" + std::to_string(threads)] = ceiling;
    figures()["bandwidth/" + std::to_string(threads)] = bandwidth * 1e-9;
}

// glossa_cli model.gigaam audio.wav as a process: wall time and the child's peak memory.
// These run first, before this process holds a model, and fork rather than spawn, so that the
// child's peak memory is its own.
void cli(benchmark::State &state, linear_form form, int seconds_of_audio) {
    const std::string &path = model_path(form);
    const std::string wav = (std::filesystem::temp_directory_path() /
                             ("pipeline_bench_" + std::to_string(getpid()) + ".wav"))
                                .string();
    std::vector<float> audio(audio_60s().begin(), audio_60s().begin() + seconds_of_audio * kRate);
    testing_wav::write_file(wav, testing_wav::mono16(testing_model::to_i16(audio)));
    audio = {};
    double wall = 0.0, peak_mb = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(GLOSSA_CLI, GLOSSA_CLI, path.c_str(), wav.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = -1;
        rusage usage{};
        if (pid > 0) wait4(pid, &status, 0, &usage);
        wall += seconds_since(start);
        peak_mb = std::max(peak_mb, double(usage.ru_maxrss) / 1024.0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("glossa_cli failed");
            break;
        }
    }
    std::filesystem::remove(wav);
    state.counters["wall_s"] = wall / double(state.iterations());
    figures()["cli/" + std::to_string(seconds_of_audio) + "/" +
              (form == linear_form::int8 ? "int8" : "f32")] = wall / double(state.iterations());
    state.counters["cli_peak_MB"] = peak_mb;
}

void BM_glossa_cli_10s_int8(benchmark::State &state) {
    cli(state, linear_form::int8, 10);
}
void BM_glossa_cli_60s_int8(benchmark::State &state) {
    cli(state, linear_form::int8, 60);
}
void BM_glossa_cli_60s_f32(benchmark::State &state) {
    cli(state, linear_form::f32, 60);
}

// One run of each (a minute of audio is long enough to time), on 1, 2 and 4 threads.
void one_run_per_thread_count(benchmark::internal::Benchmark *b) {
    b->ArgName("threads")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
}

}  // namespace

BENCHMARK(BM_glossa_cli_10s_int8)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_glossa_cli_60s_int8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_glossa_cli_60s_f32)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_load)
    ->ArgName("int8")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_memory_floor)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_pipeline_int8)->Apply(one_run_per_thread_count);
BENCHMARK(BM_pipeline_f32)->Apply(one_run_per_thread_count);
BENCHMARK(BM_batch8_int8)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

namespace {

void print_table() {
    const std::map<std::string, double> &f = figures();
    auto row = [&](const char *figure, const std::string &key, const char *format,
                   const char *goal) {
        auto it = f.find(key);
        if (it == f.end()) return;
        char value[32];
        std::snprintf(value, sizeof value, format, it->second);
        std::printf("%-58s %12s   %s\n", figure, value, goal);
    };
    std::printf("\n%-58s %12s   %s\n", "figure (int8 benchmark model)", "measured", "goal");
    row("one stream, 1 thread, real time", "stream/int8/1", "%.1fx", ">= 35x");
    row("  at most, with its weights streamed at this memory's speed", "ceiling/1", "%.1fx", "");
    row("one stream, 4 threads, real time", "stream/int8/4", "%.1fx", ">= 90x");
    row("  at most, with its weights streamed at this memory's speed", "ceiling/4", "%.1fx", "");
    row("batch of 8 streams, 4 threads, aggregate real time", "batch8/4", "%.1fx", ">= 400x");
    row("glossa_cli on 10 s of audio, wall time including load", "cli/10/int8", "%.2f s",
        "<= 0.4 s");
    row("model load vs a plain read of the file (cat), warm cache", "load_vs_cat", "%.1fx",
        "<= 3x");
    auto share = f.find("wait/int8/4");
    if (share != f.end()) {
        char value[32];
        std::snprintf(value, sizeof value, "%.1f %%", 100.0 * share->second);
        std::printf("%-58s %12s   %s\n", "calling thread waiting at pool barriers, 4 threads",
                    value, "<= 5 %");
    }
    row("pool runs per 640 ms chunk, 4 threads", "runs/int8/4", "%.0f", "(fewer is better)");
    row("memory read bandwidth, 1 thread (GB/s)", "bandwidth/1", "%.1f", "");
    row("memory read bandwidth, 4 threads (GB/s)", "bandwidth/4", "%.1f", "");
    std::printf("(the kernel ratios against oneDNN are ga_math_bench's closing table)\n");
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    print_table();
    benchmark::Shutdown();
    return 0;
}
