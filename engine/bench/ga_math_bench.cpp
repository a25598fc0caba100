// The engine's matrix products beside the same products in OpenBLAS and oneDNN, at the shapes
// the encoder and the heads run on the benchmark model, on one thread and on four.
//
//   ga_math_bench [--benchmark_filter=...]
//
// oneDNN is measured twice: held to AVX2 (ONEDNN_MAX_CPU_ISA=AVX2, the instructions the engine
// uses; oneDNN reads it once, so a second pass of this program runs those rows) and
// unrestricted, for information. Rows are named kind/library/rows/in/out/threads; the closing
// table sets the engine's single-thread rates beside both.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_model.h"
#include "ga_kernels_i8.h"
#include "ga_math.h"
#include "ga_pool.h"
#include "i8_inner_loops.h"

// Specific to OpenBLAS and not part of the standard CBLAS interface, hence declared by hand with C
// linkage.
extern "C" void openblas_set_num_threads(int);

namespace {

using bench_model::group;

// The size of one product: rows x in times the transpose of an out x in matrix. The defaulted
// comparison covers the three fields, which is what add_once relies on.
struct shape {
    int rows, in, out;
    bool operator==(const shape &) const = default;
};

// Adds a shape once: stacks of the same widths run the same products.
void add_once(std::vector<shape> &shapes, const shape &s) {
    // A linear search is enough for so few shapes and keeps insertion order, which is also the
    // order of the closing table.
    if (std::find(shapes.begin(), shapes.end(), s) == shapes.end()) shapes.push_back(s);
}

// Rows per 640 ms chunk in a stack: one per encoder frame after its downsampling.
int rows_of(const bench_model::stack_shape &s) {
    // Divides exactly, as the factors are 1, 2, 4 and 8: 16, 8, 4 or 2 rows.
    return bench_model::chunk_frames / s.downsampling;
}

// The int8 layers of each stack of the benchmark model, each shape once: feed-forward in and
// out, the convolution module's input, query-key, value-gate and attention output.
std::vector<shape> int8_shapes() {
    std::vector<shape> out;
    for (const auto &s : bench_model::stacks) {
        const int hq = s.heads * bench_model::query_head_dim, hv = s.heads * s.value_head_dim;
        // The first layer stands for the whole stack, which holds only while the layers of a stack
        // share one feed-forward width.
        const int ff = s.layers.front().first, rows = rows_of(s);
        // The last stack shares its widths with the second one but has 8 heads instead of 6, so
        // the only new shape it adds is the query-key one, 8 x 768 -> 512.
        for (auto [in, o] : {std::pair{s.width, ff},
                             {ff, s.width},
                             {s.width, 2 * s.width},
                             {s.width, 2 * hq},
                             {s.width, 3 * hv},
                             {hv, s.width}})
            add_once(out, {rows, in, o});
    }
    return out;
}

// The f32 products, each shape once: each stack's projection and its transpose, and the heads'
// joint and LSTM products (16 frames, then one row per symbol).
std::vector<shape> f32_shapes() {
    std::vector<shape> out;
    for (const auto &s : bench_model::stacks) {
        // With a downsampling of 2 this is 1024, giving 8 x 1024 -> 768 and the reverse, 8 x 768
        // -> 1024.
        const int projected = bench_model::dim * s.downsampling;
        add_once(out, {rows_of(s), projected, s.width});
        add_once(out, {rows_of(s), s.width, projected});
    }
    add_once(out, {bench_model::chunk_frames, bench_model::dim, bench_model::joint});
    add_once(out, {1, bench_model::joint, bench_model::vocab});
    add_once(out, {1, bench_model::embed, 4 * bench_model::embed});
    return out;
}

// Operands of one product, filled once per benchmark.
struct operands {
    std::vector<float> x, w, bias, y, wscales;
    std::vector<uint16_t> w16;
    std::vector<int8_t> w8, q;
    std::vector<uint8_t> x8;
    std::vector<float> qscales;
    std::vector<int32_t> y32;

    explicit operands(const shape &s) {
        // The fixed seed gives each library the same operands for a given shape.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::uniform_int_distribution<int> code(-127, 127);
        const size_t xs = size_t(s.rows) * s.in, ws = size_t(s.out) * s.in,
                     ys = size_t(s.rows) * s.out;
        for (size_t i = 0; i < xs; ++i) x.push_back(d(rng));
        for (size_t i = 0; i < ws; ++i) w.push_back(d(rng) * 0.05f);
        for (int i = 0; i < s.out; ++i) bias.push_back(d(rng));
        // Rounding mode 0 is round to nearest, so w16 holds the closest half-precision value to
        // each weight.
        for (float v : w) w16.push_back(_cvtss_sh(v, 0));
        for (size_t i = 0; i < ws; ++i) w8.push_back(static_cast<int8_t>(code(rng)));
        // Shifts the codes from -127..127 to 1..255, because the oneDNN product takes its left
        // operand as unsigned bytes.
        for (size_t i = 0; i < xs; ++i) x8.push_back(static_cast<uint8_t>(code(rng) + 128));
        const int G = s.in / group;
        std::vector<float> scales(size_t(s.out) * G, 0.001f);
        // Outputs are rounded up to whole blocks of four. For 1025 outputs and 10 groups that is
        // 257 * 10 * 4 = 10280 scales rather than 10250, and a buffer sized by s.out alone would
        // be too short.
        wscales.resize(size_t((s.out + 3) / 4) * G * 4);
        ga_kernel_i8_interleave_scales(scales.data(), s.out, G, wscales.data());
        // Working buffers for the engine's int8 layer, sized here so that no allocation of theirs
        // falls inside the timed loop.
        q.resize(xs);
        qscales.resize(size_t(s.rows) * G);
        y.resize(ys);
        y32.resize(ys);
    }
};

enum class library { engine, openblas, onednn };
enum class kind { f32, f16, i8 };

const char *kind_name(kind k) {
    return k == kind::f32 ? "f32" : k == kind::f16 ? "f16" : "i8";
}
// This text becomes part of the benchmark's name, and so of the key under which rate_of finds the
// result.
const char *library_name(library l, kind k) {
    if (l == library::openblas) return "openblas_sgemm";
    if (l == library::onednn) return k == kind::i8 ? "onednn_u8s8s32" : "onednn_sgemm";
    return k == kind::f32 ? "ga_gemm_nt" : k == kind::f16 ? "ga_linear_f16" : "ga_linear_i8";
}

// Times one product for one library. The operands and the pool are made before the loop, so their
// cost is not measured. The int8 rows do not cover equal work: the engine takes float input and
// returns float output, while oneDNN starts from ready-made bytes and stops at 32-bit sums.
void run(benchmark::State &state, shape s, kind k, library lib, int threads) {
    operands o(s);
    ga_pool *pool = lib == library::engine ? ga_pool_new(threads) : nullptr;
    // Both settings are process-wide and persist between benchmarks, so they are set again on each
    // run.
    openblas_set_num_threads(threads);
    omp_set_num_threads(threads);
    const int M = s.rows, N = s.out, K = s.in;
    // The 'F' argument selects one fixed offset for the whole result, read through this pointer;
    // zero adds nothing.
    const int32_t zero_offset = 0;
    for (auto _ : state) {
        switch (lib) {
            case library::engine:
                if (k == kind::f32)
                    ga_gemm_nt(M, N, K, 1.0f, o.x.data(), K, o.w.data(), K, 0.0f, o.y.data(), N,
                               pool);
                else if (k == kind::f16)
                    ga_linear_f16(o.x.data(), M, K, o.w16.data(), nullptr, N, o.y.data(), pool);
                else
                    ga_linear_i8(o.x.data(), M, K, o.w8.data(), o.wscales.data(), group, nullptr, N,
                                 o.y.data(), o.q.data(), o.qscales.data(), pool);
                break;
            case library::openblas:
                // The weights are stored as out x in, so they are passed transposed with a leading
                // dimension of K. Beta is 0, so y is overwritten rather than accumulated.
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, M, N, K, 1.0f, o.x.data(), K,
                            o.w.data(), K, 0.0f, o.y.data(), N);
                break;
            case library::onednn:
                if (k == kind::f32)
                    dnnl_sgemm('N', 'T', M, N, K, 1.0f, o.x.data(), K, o.w.data(), K, 0.0f,
                               o.y.data(), N);
                else
                    dnnl_gemm_u8s8s32('N', 'T', 'F', M, N, K, 1.0f, o.x8.data(), K, 0, o.w8.data(),
                                      K, 0, 0.0f, o.y32.data(), N, &zero_offset);
                break;
        }
        // Makes the compiler treat the results as read, so the product cannot be dropped.
        benchmark::ClobberMemory();
    }
    // One multiplication and one addition per element triple, in billions. For 16 x 384 -> 1152
    // that is 0.0142, so a product taking 1 ms is reported as 14.2. The counter flag multiplies by
    // the iterations and divides by the elapsed time.
    const double ops = 2.0 * M * N * K * 1e-9;
    state.counters[k == kind::i8 ? "GOP/s" : "GFLOP/s"] =
        benchmark::Counter(ops, benchmark::Counter::kIsIterationInvariantRate);
    ga_pool_free(pool);
}

// Collects each run's rate so that the closing table can set the engine beside the libraries.
class ratio_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // The map has one slot per benchmark name, which is enough because run sets a single
            // counter. A second counter would overwrite the first.
            for (const auto &[name, counter] : r.counters)
                rates[r.benchmark_name()] = counter.value;
        }
    }
    std::map<std::string, double> rates;
};

// Builds both the registered name and the lookup key, so a change of format here keeps the two in
// step.
std::string name(kind k, library l, const shape &s, int threads) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%s/%s/rows:%d/in:%d/out:%d/threads:%d", kind_name(k),
                  library_name(l, k), s.rows, s.in, s.out, threads);
    return buffer;
}

struct row_kind {
    kind k;
    library l;
};

void register_rows(const std::vector<row_kind> &rows) {
    for (const row_kind &r : rows)
        for (const shape &s : r.k == kind::i8 ? int8_shapes() : f32_shapes())
            for (int threads : {1, 4})
                benchmark::RegisterBenchmark(name(r.k, r.l, s, threads).c_str(), run, s, r.k, r.l,
                                             threads)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
}

// Serves two purposes: its presence tells the program that it is the second pass, and its value is
// the file where that pass leaves its rates.
constexpr const char *pass_variable = "GA_MATH_BENCH_AVX2_PASS";

// Runs this program again with oneDNN held to AVX2, measuring only oneDNN's rows; returns
// their rates by name.
std::map<std::string, double> onednn_avx2_pass(std::vector<char *> argv) {
    const std::string file = "/tmp/ga_math_bench_avx2_" + std::to_string(getpid());
    // Pushes the heading out now, so that it appears before what the child prints.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("ONEDNN_MAX_CPU_ISA", "AVX2", 1);
        setenv(pass_variable, file.c_str(), 1);
        // execv needs a null pointer after the last argument. The vector was passed by value, so
        // the caller's copy is untouched.
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the buffers copied from the parent.
        _exit(127);
    }
    int status = 0;
    // Waiting makes the child's file complete before it is read, and keeps the two passes from
    // competing for the processor.
    if (pid > 0) waitpid(pid, &status, 0);
    std::map<std::string, double> rates;
    // If the child left no file, the loop below reads nothing and the map stays empty, which the
    // tables show as 0.0.
    std::ifstream in(file);
    std::string key;
    double value;
    while (in >> key >> value) rates[key] = value;
    std::remove(file.c_str());
    return rates;
}

// Looks up the single-thread row. UseRealTime makes the benchmark library append "/real_time" to
// the name, so the key needs it too. A row that was filtered out gives 0.
double rate_of(const std::map<std::string, double> &rates, kind k, library l, const shape &s) {
    auto it = rates.find(name(k, l, s, 1) + "/real_time");
    return it == rates.end() ? 0.0 : it->second;
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

}  // namespace

// Runs in one of two roles. Normally it starts the AVX2 pass, measures its own rows and prints the
// tables; when the variable is set it is that pass, and only measures oneDNN and writes the rates
// out.
int main(int argc, char **argv) {
    // Initialize removes the flags it recognises from argv. The copy keeps them, so a filter given
    // by the user reaches the second pass as well.
    const std::vector<char *> arguments(argv, argv + argc);  // before Initialize takes its own
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    if (const char *file = std::getenv(pass_variable)) {
        register_rows({{kind::f32, library::onednn}, {kind::i8, library::onednn}});
        benchmark::RunSpecifiedBenchmarks(&reporter);
        std::ofstream out(file);
        // One "name rate" pair per line. The names contain no spaces, so the parent can split them
        // with plain stream extraction.
        for (const auto &[key, value] : reporter.rates) out << key << ' ' << value << '\n';
        benchmark::Shutdown();
        return 0;
    }
    std::printf("oneDNN held to AVX2 (second pass of this program):\n");
    const std::map<std::string, double> avx2 = onednn_avx2_pass(arguments);
    std::printf("\nthe engine, OpenBLAS and oneDNN unrestricted:\n");
    // Registration happens after the second pass, and the same names are used in both, so the two
    // sets of rates must stay in separate maps.
    register_rows({{kind::f32, library::engine},
                   {kind::f32, library::openblas},
                   {kind::f32, library::onednn},
                   {kind::f16, library::engine},
                   {kind::i8, library::engine},
                   {kind::i8, library::onednn}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto &rates = reporter.rates;

    std::printf("\nint8 linear layer, one thread (GOP/s); goal: engine / oneDNN AVX2 >= 1.0\n");
    std::printf("%-22s %8s %9s %6s %9s %6s\n", "rows x in -> out", "ga_i8", "dnnl_avx2", "ratio",
                "dnnl_any", "ratio");
    for (const shape &s : int8_shapes()) {
        const double e = rate_of(rates, kind::i8, library::engine, s),
                     a = rate_of(avx2, kind::i8, library::onednn, s),
                     u = rate_of(rates, kind::i8, library::onednn, s);
        // A shape whose engine row was filtered out has nothing to compare and is left out of the
        // table.
        if (e == 0) continue;
        char label[32];
        std::snprintf(label, sizeof label, "%d x %d -> %d", s.rows, s.in, s.out);
        std::printf("%-22s %8.1f %9.1f %6.2f %9.1f %6.2f\n", label, e, a, ratio(e, a), u,
                    ratio(e, u));
    }
    // Measured outside the benchmark library, so these two figures appear whatever filter is
    // given.
    const double exact = i8_inner_loop_rate(true), saturating = i8_inner_loop_rate(false);
    std::printf(
        "\nint8 inner step alone, 4 rows x 8 columns from L1, one thread (G multiply-adds/s)\n");
    std::printf("%-46s %8.1f\n", "exact signed sums (the engine's form)", exact * 1e-9);
    std::printf("%-46s %8.1f\n", "unsigned x signed, 16-bit sums saturate", saturating * 1e-9);
    std::printf("%-46s %8.2f\n", "ratio: the most the exact form can reach",
                ratio(exact, saturating));
    std::printf(
        "\nf32 product, one thread (GFLOP/s); goal at 16 rows: engine / oneDNN AVX2 >= 1.0\n");
    std::printf("%-22s %8s %9s %6s %9s %6s %8s %6s %8s\n", "rows x in -> out", "ga_f32",
                "dnnl_avx2", "ratio", "dnnl_any", "ratio", "oblas", "ratio", "ga_f16");
    for (const shape &s : f32_shapes()) {
        // The f16 rate is shown without a ratio, since neither library is measured on that kind.
        const double e = rate_of(rates, kind::f32, library::engine, s),
                     a = rate_of(avx2, kind::f32, library::onednn, s),
                     u = rate_of(rates, kind::f32, library::onednn, s),
                     b = rate_of(rates, kind::f32, library::openblas, s),
                     h = rate_of(rates, kind::f16, library::engine, s);
        if (e == 0) continue;
        char label[32];
        std::snprintf(label, sizeof label, "%d x %d -> %d", s.rows, s.in, s.out);
        std::printf("%-22s %8.1f %9.1f %6.2f %9.1f %6.2f %8.1f %6.2f %8.1f\n", label, e, a,
                    ratio(e, a), u, ratio(e, u), b, ratio(e, b), h);
    }
    benchmark::Shutdown();
    return 0;
}
