// One encoder step of the benchmark model (640 ms chunks, int8 linear layers) for one stream,
// on one thread and on four: milliseconds per chunk, and the real-time factor (time taken
// per second of audio).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_model.h"
#include "ga_encoder_step.h"
#include "ga_frontend.h"
#include "ga_mel.h"
#include "ga_pool.h"
#include "ga_weights.h"

namespace {

// Owns the image bytes together with what is opened over them. The destructor body runs before the
// members are destroyed, so the weights are closed while the image still exists.
struct loaded_model {
    std::vector<uint8_t> image;
    ga_weights weights{};
    ga_mel mel{};
    ga_frontend frontend{};
    ga_encoder encoder{};
    bool ok = false;
    explicit loaded_model(bench_model::linear_form form) : image(bench_model::image(form)) {
        // The chain stops at the first failure, so no later step runs on a part that did not
        // initialise. The encoder comes last because it needs the frontend's out_dim.
        ok = ga_weights_open_memory(&weights, image.data(), image.size()) == 0 &&
             ga_mel_init(&mel, &weights) == 0 && ga_frontend_init(&frontend, &weights) == 0 &&
             ga_encoder_init(&encoder, &weights, frontend.out_dim) == 0;
    }
    ~loaded_model() { ga_weights_close(&weights); }
};

// Builds each form on first use and keeps it until the program exits, so the thread counts share
// one model. A model that failed to load is kept as well, and callers must check ok.
const loaded_model &model(bench_model::linear_form form) {
    static std::unique_ptr<loaded_model> models[2];
    auto &m = models[form == bench_model::linear_form::int8 ? 0 : 1];
    if (!m) m = std::make_unique<loaded_model>(form);
    return *m;
}

void encoder_step(benchmark::State &state, bench_model::linear_form form) {
    const loaded_model &m = model(form);
    if (!m.ok) {
        state.SkipWithError(m.weights.error);
        return;
    }
    const int tc = bench_model::chunk_frames, d = m.encoder.dim;
    ga_encoder_state enc_state{};
    ga_encoder_work work{};
    ga_pool *pool = ga_pool_new(int(state.range(0)));
    if (ga_encoder_state_init(&m.encoder, &enc_state, tc, bench_model::left_frames) != 0 ||
        ga_encoder_work_init(&m.encoder, &work, tc, bench_model::left_frames, 1) != 0) {
        state.SkipWithError("out of memory");
        return;
    }
    work.pool = pool;
    std::vector<float> input(size_t(tc) * d), rows(input.size());
    // A fixed pattern in steps of 0.001 from -1.0 to 1.0, so runs are repeatable without a random
    // generator.
    for (size_t i = 0; i < input.size(); i++)
        input[i] = float((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    ga_encoder_state *states[1] = {&enc_state};
    const int32_t valid[1] = {tc};
    // Fill the caches first: a running stream attends over its whole left context.
    for (int c = 0; c < 5; c++) {
        // Five chunks of 16 frames make 80, more than the 64 frames of left context.
        rows = input;
        ga_encoder_step(&m.encoder, states, 1, &work, rows.data(), valid);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // Restores the same input before each step, since rows is also the buffer looked at
        // afterwards. This copy is inside the timed region.
        std::memcpy(rows.data(), input.data(), sizeof(float) * rows.size());
        ga_encoder_step(&m.encoder, states, 1, &work, rows.data(), valid);
        benchmark::DoNotOptimize(rows.data());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The clock spans the whole loop, so the mean is taken over its iterations. A mean of 32 ms
    // would give an rtf of 0.032 / 0.64 = 0.05.
    const double per_chunk = seconds / double(state.iterations());
    state.counters["ms_per_chunk"] = per_chunk * 1000.0;
    state.counters["rtf"] = per_chunk / (bench_model::chunk_ms / 1000.0);
    ga_encoder_state_free(&m.encoder, &enc_state);
    ga_encoder_work_free(&work);
    ga_pool_free(pool);
}

void BM_encoder_step_int8(benchmark::State &state) {
    encoder_step(state, bench_model::linear_form::int8);
}
void BM_encoder_step_f32(benchmark::State &state) {
    encoder_step(state, bench_model::linear_form::f32);
}

}  // namespace

// Time per iteration is milliseconds per 640 ms chunk; threads include the caller.
BENCHMARK(BM_encoder_step_int8)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Registered with the same thread counts as the int8 form, so the rows compare pair by pair.
BENCHMARK(BM_encoder_step_f32)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
