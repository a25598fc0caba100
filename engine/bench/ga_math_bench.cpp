// The encoder's matrix products through the engine's linear layers, side by side with the
// same products in OpenBLAS and oneDNN, on one thread and on four.
//
//   ga_math_bench [--benchmark_filter=...]
//
// Rows are named kind/library/rows/in/out/threads, so each engine row sits beside the
// libraries' rows for the same product; the closing table gives the single-thread ratios.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ga_kernels_i8.h"
#include "ga_math.h"
#include "ga_pool.h"

extern "C" void openblas_set_num_threads(int);

namespace {

constexpr int group = 32;  // the shipped model's int8 group

struct shape {
    int rows, in, out;
};

std::vector<shape> shapes() {
    const std::pair<int, int> layers[] = {
        {256, 768}, {768, 768}, {768, 2304}, {2304, 768}, {3072, 3072}};
    std::vector<shape> out;
    for (int rows : {16, 32, 64, 128})
        for (auto [in, o] : layers) out.push_back({rows, in, o});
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
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        std::uniform_int_distribution<int> code(-127, 127);
        const size_t xs = size_t(s.rows) * s.in, ws = size_t(s.out) * s.in,
                     ys = size_t(s.rows) * s.out;
        for (size_t i = 0; i < xs; ++i) x.push_back(d(rng));
        for (size_t i = 0; i < ws; ++i) w.push_back(d(rng) * 0.05f);
        for (int i = 0; i < s.out; ++i) bias.push_back(d(rng));
        for (float v : w) w16.push_back(_cvtss_sh(v, 0));
        for (size_t i = 0; i < ws; ++i) w8.push_back(static_cast<int8_t>(code(rng)));
        for (size_t i = 0; i < xs; ++i) x8.push_back(static_cast<uint8_t>(code(rng) + 128));
        const int G = s.in / group;
        std::vector<float> scales(size_t(s.out) * G, 0.001f);
        wscales.resize(size_t((s.out + 3) / 4) * G * 4);
        ga_kernel_i8_interleave_scales(scales.data(), s.out, G, wscales.data());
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
const char *library_name(library l, kind k) {
    if (l == library::openblas) return "openblas_sgemm";
    if (l == library::onednn) return k == kind::i8 ? "onednn_u8s8s32" : "onednn_sgemm";
    return k == kind::f32 ? "ga_gemm_nt" : k == kind::f16 ? "ga_linear_f16" : "ga_linear_i8";
}

void run(benchmark::State &state, shape s, kind k, library lib, int threads) {
    operands o(s);
    ga_pool *pool = lib == library::engine ? ga_pool_new(threads) : nullptr;
    openblas_set_num_threads(threads);
    omp_set_num_threads(threads);
    const int M = s.rows, N = s.out, K = s.in;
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
        benchmark::ClobberMemory();
    }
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
            for (const auto &[name, counter] : r.counters)
                rates[r.benchmark_name()] = counter.value;
        }
    }
    std::map<std::string, double> rates;
};

std::string name(kind k, library l, const shape &s, int threads) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%s/%s/rows:%d/in:%d/out:%d/threads:%d", kind_name(k),
                  library_name(l, k), s.rows, s.in, s.out, threads);
    return buffer;
}

}  // namespace

int main(int argc, char **argv) {
    const struct {
        kind k;
        library l;
    } rows[] = {{kind::f32, library::engine}, {kind::f32, library::openblas},
                {kind::f32, library::onednn}, {kind::f16, library::engine},
                {kind::i8, library::engine},  {kind::i8, library::onednn}};
    for (const shape &s : shapes())
        for (int threads : {1, 4})
            for (const auto &r : rows)
                benchmark::RegisterBenchmark(name(r.k, r.l, s, threads).c_str(), run, s, r.k, r.l,
                                             threads)
                    ->UseRealTime()
                    ->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nengine / library, one thread (GFLOP/s, GOP/s for int8)\n");
    std::printf("%-24s %8s %8s %8s %6s %6s | %8s %8s %8s %6s\n", "rows x in -> out", "ga_f32",
                "oblas", "dnnl", "/oblas", "/dnnl", "ga_f16", "ga_i8", "dnnl_i8", "/dnnl");
    for (const shape &s : shapes()) {
        auto rate = [&](kind k, library l) {
            auto it = reporter.rates.find(name(k, l, s, 1) + "/real_time");
            return it == reporter.rates.end() ? 0.0 : it->second;
        };
        const double f = rate(kind::f32, library::engine), ob = rate(kind::f32, library::openblas),
                     dn = rate(kind::f32, library::onednn), h = rate(kind::f16, library::engine),
                     i = rate(kind::i8, library::engine), di = rate(kind::i8, library::onednn);
        if (f == 0 && i == 0) continue;
        char label[32];
        std::snprintf(label, sizeof label, "%d x %d -> %d", s.rows, s.in, s.out);
        std::printf("%-24s %8.1f %8.1f %8.1f %6.2f %6.2f | %8.1f %8.1f %8.1f %6.2f\n", label, f, ob,
                    dn, ob > 0 ? f / ob : 0.0, dn > 0 ? f / dn : 0.0, h, i, di,
                    di > 0 ? i / di : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
