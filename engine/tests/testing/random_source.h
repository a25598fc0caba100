// xorshift64*: fast enough for a 220 M-weight model, and the same stream on every machine and
// library, so generated inputs (and the results pinned on them) never depend on <random>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct random_source {
    uint64_t state;
    explicit random_source(uint64_t seed) : state(0x9E3779B97F4A7C15ull ^ seed) {}
    uint64_t next() {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545F4914F6CDD1Dull;
    }
    float uniform() { return float(next() >> 40) * (2.0f / 16777216.0f) - 1.0f; }  // [-1, 1)
    std::vector<float> floats(size_t n, float scale) {
        std::vector<float> v(n);
        for (float &x : v) x = scale * uniform();
        return v;
    }
};
