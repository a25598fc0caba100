// Scalar twins of the engine's kernels, written to the same order of operations one rounding
// at a time, so that a kernel and its twin agree bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "testing/model_writer.h"

namespace twins {

// ((e0 + e4) + (e2 + e6)) + ((e1 + e5) + (e3 + e7))
inline float reduce8(const float e[8]) {
    return ((e[0] + e[4]) + (e[2] + e[6])) + ((e[1] + e[5]) + (e[3] + e[7]));
}

// The overload pair lets the templates below take B as float or as uint16_t holding half-precision
// bits; only the B operand is ever widened.
inline float widen(float v) {
    return v;
}
inline float widen(uint16_t h) {
    return testing_model::float_from_half(h);
}

// The dot product of a column pair: eight lanes over whole blocks of 8, then the rest.
template <typename B>
float dot_pair(const float *a, const B *b, int K) {
    float lane[8] = {};
    int k = 0;
    // With K = 19 the lanes cover elements 0 to 15, and elements 16 to 18 are added one by one
    // after the reduction. For K below 8 the lanes stay zero.
    for (; k + 8 <= K; k += 8)
        for (int l = 0; l < 8; ++l) lane[l] = std::fma(a[k + l], widen(b[k + l]), lane[l]);
    float dot = reduce8(lane);
    for (; k < K; ++k) dot = std::fma(a[k], widen(b[k]), dot);
    return dot;
}

// The odd last column: eight accumulators over 64-element blocks, further blocks of 8 into
// the first, combined lane by lane, reduced, then the rest.
template <typename B>
float dot_single(const float *a, const B *b, int K) {
    float acc[8][8] = {};
    int k = 0;
    for (; k + 64 <= K; k += 64)
        for (int j = 0; j < 8; ++j)
            for (int l = 0; l < 8; ++l)
                acc[j][l] = std::fma(a[k + 8 * j + l], widen(b[k + 8 * j + l]), acc[j][l]);
    // With K = 83 one 64-element block runs first, elements 64 to 79 go into acc[0], and 80 to 82
    // are left for the scalar tail.
    for (; k + 8 <= K; k += 8)
        for (int l = 0; l < 8; ++l) acc[0][l] = std::fma(a[k + l], widen(b[k + l]), acc[0][l]);
    float lane[8];
    for (int l = 0; l < 8; ++l)
        lane[l] = ((acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l])) +
                  ((acc[4][l] + acc[5][l]) + (acc[6][l] + acc[7][l]));
    float dot = reduce8(lane);
    for (; k < K; ++k) dot = std::fma(a[k], widen(b[k]), dot);
    return dot;
}

// C = alpha * A * B^T + beta * C, row-major. Row j of Bm holds column j of the product's right
// operand, so both inputs to a dot product are contiguous. The strides count elements, not bytes.
template <typename B>
void gemm_nt(int M, int N, int K, float alpha, const float *A, int lda, const B *Bm, int ldb,
             float beta, float *C, int ldc) {
    // With beta zero, C is never read, so it may hold uninitialised values or NaNs.
    const bool overwrite = beta == 0.0f;
    for (int i = 0; i < M; ++i) {
        for (int j = 0; j < N; ++j) {
            const float *a = A + long(i) * lda;
            const B *b = Bm + long(j) * ldb;
            float &c = C[long(i) * ldc + j];
            // For N = 5, columns 0 to 3 take the pair path and column 4 the single one. The two
            // sum in different orders, so swapping them can change the last bits.
            if (j < (N & ~1)) {
                const float d = dot_pair(a, b, K);
                // Here beta * c is rounded before the fma, while the odd column rounds alpha * d
                // first. The two forms are not interchangeable.
                c = overwrite ? alpha * d : std::fma(alpha, d, beta * c);
            } else {
                const float d = dot_single(a, b, K);
                c = overwrite ? alpha * d : std::fma(beta, c, alpha * d);
            }
        }
    }
}

// Approximates e^-x: splits the clamped exponent into a whole number n of powers of two and a
// small remainder r, evaluates a polynomial in r, then scales by 2^n.
inline float exp_neg(float x) {
    const auto bits = [](uint32_t u) {
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    };
    float c = -x;
    const float lo = bits(0xC2B0C0A5), hi = bits(0x42B0C0A5);
    // Comparisons with NaN are false, so the operand order decides the result; testing c < lo
    // instead would let a NaN through.
    c = c > lo ? c : lo;  // a NaN becomes the lower bound
    c = c < hi ? c : hi;
    const float n = std::floor(std::fma(c, bits(0x3FB8AA3B), 0.5f));
    // The multiple of n is subtracted in two parts, a coarse one and a small correction, to keep
    // precision in r.
    float r = std::fma(-n, bits(0x3F318000), c);
    r = std::fma(-n, bits(0xB95E8083), r);
    float p = bits(0x39506967);
    for (uint32_t q : {0x3AB743CEu, 0x3C088908u, 0x3D2AA9C1u, 0x3E2AAAAAu, 0x3F000000u})
        p = std::fma(p, r, bits(q));
    const float r2 = r * r;
    const float y = std::fma(p, r2, r) + 1.0f;
    // Builds 2^n directly in the float's exponent field: n = -1 gives 126, a factor of 0.5. The
    // clamp above keeps n within reach of this field.
    const uint32_t e = uint32_t(int32_t(n) + 127) << 23;
    return y * bits(e);
}

// Symmetric quantization with one scale per group of columns in each row. cols should be a
// multiple of group, as leftover columns are not written. q is packed at cols per row, whatever
// ldx is.
inline void quantize_rows(const float *x, int rows, int cols, int ldx, int group, int8_t *q,
                          float *scales) {
    const int G = cols / group;
    for (int r = 0; r < rows; ++r)
        for (int g = 0; g < G; ++g) {
            const float *v = x + long(r) * ldx + g * group;
            float amax = 0.0f;
            for (int i = 0; i < group; ++i)
                if (std::fabs(v[i]) > amax) amax = std::fabs(v[i]);
            int8_t *out = q + long(r) * cols + g * group;
            if (amax > 0.0f) {
                scales[long(r) * G + g] = amax / 127.0f;
                const float inv = 127.0f / amax;
                for (int i = 0; i < group; ++i) {
                    const float scaled = inv * v[i];
                    // lrint follows the current rounding mode, by default ties to even. With amax
                    // = 2, inv is 63.5, so 1.0 becomes 64 and -0.5 (-31.75) becomes -32.
                    out[i] = static_cast<int8_t>(std::lrint(scaled));
                }
            } else {
                // An all-zero group gets scale 1, which avoids dividing by zero.
                scales[long(r) * G + g] = 1.0f;
                for (int i = 0; i < group; ++i) out[i] = 0;
            }
        }
}

// The int8 product against the scales as stored ([N][G], not interleaved).
inline void gemm_i8(int M, int N, int K, int group, const int8_t *A, int lda, const float *as,
                    const int8_t *W, int ldb, const float *ws, float *C, int ldc) {
    const int G = K / group;
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) {
            float result = 0.0f;
            for (int g = 0; g < G; ++g) {
                // The integer sum is exact: a product is at most 16384 in magnitude, so groups of
                // up to 131071 elements cannot overflow. Rounding starts at the conversion to
                // float.
                int32_t dot = 0;
                for (int k = g * group; k < (g + 1) * group; ++k)
                    dot += int32_t(A[long(i) * lda + k]) * int32_t(W[long(j) * ldb + k]);
                // The two scales are multiplied and rounded before the fma, and groups accumulate
                // in ascending order; both affect the final bits.
                const float scale = ws[long(j) * G + g] * as[long(i) * G + g];
                result = std::fma(scale, float(dot), result);
            }
            C[long(i) * ldc + j] = result;
        }
}

inline uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Index of the first element whose bits differ, or -1.
inline long first_difference(const std::vector<float> &a, const std::vector<float> &b) {
    // A length mismatch also reports 0, so 0 need not mean that the first elements differ.
    if (a.size() != b.size()) return 0;
    // Comparing bits tells +0 from -0 and lets identical NaNs match, unlike ==.
    for (size_t i = 0; i < a.size(); ++i)
        if (bits_of(a[i]) != bits_of(b[i])) return long(i);
    return -1;
}

// Draws advance the caller's generator, so the order of calls determines the data for a given
// seed.
inline std::vector<float> random_floats(std::mt19937 &rng, size_t n, float scale = 1.0f) {
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float &x : v) x = d(rng);
    return v;
}

inline std::vector<int8_t> random_i8(std::mt19937 &rng, size_t n) {
    // Drawn as int because the standard distribution does not support int8_t. The range includes
    // -128.
    std::uniform_int_distribution<int> d(-128, 127);
    std::vector<int8_t> v(n);
    for (int8_t &x : v) x = static_cast<int8_t>(d(rng));
    return v;
}

}  // namespace twins
