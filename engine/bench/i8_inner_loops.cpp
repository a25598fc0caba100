/*
 * Measures how fast one AVX2 multiply-add step runs when its data stays in L1. The public function
 * fills a small static set of operands, picks one of two compiled forms of the same loop and
 * returns the best rate of several timed tries.
 */
#include "i8_inner_loops.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace {

// The weights take 64 * 32 = 2 KiB, their absolute values as much and the four rows 1 KiB: 5 KiB
// in all, small enough for L1.
constexpr int rows = 4, chunks = 64, repeats = 200000, tries = 5;

struct operands {
    alignas(32) int8_t w[chunks * 32];
    alignas(32) int8_t w_abs[chunks * 32];
    alignas(32) int8_t a[rows][chunks * 4];
};

template <bool Exact>
__attribute__((noinline)) __m256i run(const operands &o, int n) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[rows];
    for (__m256i &v : acc) v = _mm256_setzero_si256();
    for (int it = 0; it < n; ++it)
        for (int c = 0; c < chunks; ++c) {
            const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i *>(o.w) + c);
            const __m256i w_abs = _mm256_load_si256(reinterpret_cast<const __m256i *>(o.w_abs) + c);
            for (int r = 0; r < rows; ++r) {
                int32_t four;
                std::memcpy(&four, o.a[r] + 4 * c, 4);
                // Repeats four codes of the row in all eight lanes, so each lane multiplies them
                // by its own four weights.
                const __m256i x = _mm256_set1_epi32(four);
                // Moving the sign of w onto x leaves each product unchanged while making the first
                // operand unsigned, as maddubs requires. With these operands a pair reaches at
                // most 2 * 128 * 100 = 25600, within 16 bits.
                const __m256i pairs = Exact ? _mm256_maddubs_epi16(w_abs, _mm256_sign_epi8(x, w))
                                            : _mm256_maddubs_epi16(x, w);
                acc[r] = _mm256_add_epi32(acc[r], _mm256_madd_epi16(pairs, ones));
            }
        }
    // Folding the four sums into the result keeps each row's work alive.
    return _mm256_add_epi32(_mm256_add_epi32(acc[0], acc[1]), _mm256_add_epi32(acc[2], acc[3]));
}

}  // namespace

double i8_inner_loop_rate(bool exact) {
    static operands o;
    for (int i = 0; i < chunks * 32; ++i) {
        o.w[i] = static_cast<int8_t>(i * 7);
        // For -128 the cast wraps back to the same byte, which maddubs reads as unsigned 128, the
        // correct magnitude.
        o.w_abs[i] = static_cast<int8_t>(o.w[i] < 0 ? -o.w[i] : o.w[i]);
    }
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < chunks * 4; ++i)
            o.a[r][i] = static_cast<int8_t>((i * 3 + r) % 200 - 100);
    auto once = exact ? run<true> : run<false>;
    // An untimed warm-up that brings the operands into the cache.
    benchmark::DoNotOptimize(once(o, 100));
    double best = 0.0;
    for (int t = 0; t < tries; ++t) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(once(o, repeats));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Each try performs 200000 * 64 * 4 * 32, about 1.64 billion, multiply-adds. Keeping the
        // fastest try discards those slowed by other activity.
        best = std::max(best, double(repeats) * chunks * rows * 32 / seconds);
    }
    return best;
}
