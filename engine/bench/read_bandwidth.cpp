/*
 * Times a set of threads that each sum their own slice of one 1 GiB buffer, and returns the
 * fastest pass in bytes per second. The calling thread reads the first slice itself while the
 * spawned ones read the rest, and the joins close each timed pass. The sums stay in a shared
 * vector, one slot per thread, so the reads have a result that must be kept.
 */
#include "read_bandwidth.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr size_t buffer_bytes = size_t{1} << 30;
constexpr int passes = 3;

// Sums the slice so that the loads cannot be dropped; four independent chains keep them
// from waiting on one another.
uint32_t read_slice(const uint8_t *p, size_t n) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (size_t i = 0; i + 128 <= n; i += 128) {
        s0 = _mm256_add_epi32(s0, _mm256_load_si256(reinterpret_cast<const __m256i *>(p + i)));
        s1 = _mm256_add_epi32(s1, _mm256_load_si256(reinterpret_cast<const __m256i *>(p + i + 32)));
        s2 = _mm256_add_epi32(s2, _mm256_load_si256(reinterpret_cast<const __m256i *>(p + i + 64)));
        s3 = _mm256_add_epi32(s3, _mm256_load_si256(reinterpret_cast<const __m256i *>(p + i + 96)));
    }
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(s0, s1), _mm256_add_epi32(s2, s3));
    return static_cast<uint32_t>(_mm256_extract_epi32(s, 0));
}

}  // namespace

double read_bandwidth(int threads) {
    auto *buffer = static_cast<uint8_t *>(std::aligned_alloc(64, buffer_bytes));
    if (!buffer) return 0.0;
    // Writing first gives the pages real memory, so page faults stay out of the timed passes.
    std::memset(buffer, 1, buffer_bytes);
    // Whole 128-byte blocks keep each slice aligned for the aligned loads and leave the loop no
    // tail. Three threads get 357913856 bytes each, leaving 256 unread, so the rate counts slice
    // times threads. threads must be at least 1.
    const size_t slice = buffer_bytes / size_t(threads) / 128 * 128;
    double best = 0.0;
    std::vector<uint32_t> sums(static_cast<size_t>(threads));
    for (int pass = 0; pass < passes; ++pass) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> readers;
        for (int t = 1; t < threads; ++t)
            readers.emplace_back([&, t] { sums[t] = read_slice(buffer + t * slice, slice); });
        sums[0] = read_slice(buffer, slice);
        for (std::thread &r : readers) r.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, double(slice) * threads / seconds);
    }
    benchmark::DoNotOptimize(sums.data());
    benchmark::ClobberMemory();
    std::free(buffer);
    return best;
}
