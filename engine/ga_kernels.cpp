#include "ga_kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// ((e0 + e4) + (e2 + e6)) + ((e1 + e5) + (e3 + e7)): the order of folding the high half onto
// the low one and then halving twice, the cheapest reduction; the scalar twins keep it.
inline float reduce8(__m256 v) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

inline __m256 load8(const float *p) {
    return _mm256_loadu_ps(p);
}
inline __m256 load8(const uint16_t *p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
inline float load1(const float *p) {
    return *p;
}
inline float load1(const uint16_t *p) {
    return _cvtsh_ss(*p);
}

// Four A rows against B rows 0 and 1: out[2 * r + c] = A row r . B row c.
template <typename B>
inline void dot_4x2_avx2(const float *const a[4], const B *b, int ldb, int K, float out[8]) {
    const B *b1 = b + ldb;
    __m256 acc[8];
    for (__m256 &v : acc) v = _mm256_setzero_ps();
    const int whole = K & ~7;
    for (int k = 0; k < whole; k += 8) {
        const __m256 w0 = load8(b + k), w1 = load8(b1 + k);
        for (int r = 0; r < 4; ++r) {
            const __m256 x = _mm256_loadu_ps(a[r] + k);
            acc[2 * r] = _mm256_fmadd_ps(x, w0, acc[2 * r]);
            acc[2 * r + 1] = _mm256_fmadd_ps(x, w1, acc[2 * r + 1]);
        }
    }
    for (int i = 0; i < 8; ++i) out[i] = reduce8(acc[i]);
    for (int k = whole; k < K; ++k) {
        const float w0 = load1(b + k), w1 = load1(b1 + k);
        for (int r = 0; r < 4; ++r) {
            out[2 * r] = std::fma(a[r][k], w0, out[2 * r]);
            out[2 * r + 1] = std::fma(a[r][k], w1, out[2 * r + 1]);
        }
    }
}

void dot_4x2_f32_avx2(const float *const a[4], const float *b, int ldb, int K, float out[8]) {
    dot_4x2_avx2(a, b, ldb, K, out);
}
void dot_4x2_f16_avx2(const float *const a[4], const uint16_t *b, int ldb, int K, float out[8]) {
    dot_4x2_avx2(a, b, ldb, K, out);
}

// One row against one B row: eight accumulators over 64-element blocks.
template <typename B>
float dot_1x1_avx2(const float *a, const B *b, int K) {
    __m256 acc[8];
    for (__m256 &v : acc) v = _mm256_setzero_ps();
    int k = 0;
    for (; k + 64 <= K; k += 64)
        for (int j = 0; j < 8; ++j)
            acc[j] = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8 * j), load8(b + k + 8 * j), acc[j]);
    for (; k + 8 <= K; k += 8)
        acc[0] = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), load8(b + k), acc[0]);
    const __m256 sum =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3])),
                      _mm256_add_ps(_mm256_add_ps(acc[4], acc[5]), _mm256_add_ps(acc[6], acc[7])));
    float dot = reduce8(sum);
    for (; k < K; ++k) dot = std::fma(a[k], load1(b + k), dot);
    return dot;
}

template <typename B>
void gemm_nt(int M, int N, int K, float alpha, const float *A, int lda, const B *Bm, int ldb,
             float beta, float *C, int ldc,
             void (*block)(const float *const[4], const B *, int, int, float[8])) {
    if (M <= 0 || N <= 0) return;
    const bool overwrite = beta == 0.0f;
    const ptrdiff_t lda_ = lda, ldb_ = ldb, ldc_ = ldc;
    int j = 0;
    for (; j + 1 < N; j += 2) {
        const B *b = Bm + j * ldb_;
        for (int i = 0; i < M; i += 4) {
            const int valid = M - i < 4 ? M - i : 4;
            const float *a[4];
            for (int r = 0; r < 4; ++r) a[r] = A + (i + (r < valid ? r : valid - 1)) * lda_;
            float dot[8];
            block(a, b, ldb, K, dot);
            for (int r = 0; r < valid; ++r) {
                float *c = C + (i + r) * ldc_ + j;
                for (int t = 0; t < 2; ++t) {
                    const float d = dot[2 * r + t];
                    c[t] = overwrite ? alpha * d : std::fma(alpha, d, beta * c[t]);
                }
            }
        }
    }
    // The odd column rounds alpha * dot first and takes beta * C into the fused step, the
    // mirror of the pairs above; both orders are the specified ones, so keep them apart.
    if (j < N) {
        const B *b = Bm + j * ldb_;
        for (int i = 0; i < M; ++i) {
            const float d = dot_1x1_avx2(A + i * lda_, b, K);
            float *c = C + i * ldc_ + j;
            *c = overwrite ? alpha * d : std::fma(beta, *c, alpha * d);
        }
    }
}

// Cephes single-precision e^x on -x, clamped so that n stays in [-127, 127].
inline __m256 exp_neg8(__m256 x) {
    __m256 c = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
    c = _mm256_max_ps(c, _mm256_set1_ps(-88.3762626647949f));
    c = _mm256_min_ps(c, _mm256_set1_ps(88.3762626647949f));
    const __m256 n = _mm256_floor_ps(
        _mm256_fmadd_ps(c, _mm256_set1_ps(1.44269502162933349609375f), _mm256_set1_ps(0.5f)));
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), c);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    const __m256 y =
        _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
    const __m256i e =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

void exp_neg_tail(const float *x, float *out, int n) {
    float block[8] = {};
    std::memcpy(block, x, sizeof(float) * n);
    _mm256_storeu_ps(block, exp_neg8(_mm256_loadu_ps(block)));
    std::memcpy(out, block, sizeof(float) * n);
}

}  // namespace

void ga_kernel_gemm_nt(int M, int N, int K, float alpha, const float *A, int lda, const float *B,
                       int ldb, float beta, float *C, int ldc) {
    gemm_nt(M, N, K, alpha, A, lda, B, ldb, beta, C, ldc, dot_4x2_f32_avx2);
}

void ga_kernel_gemm_nt_f16(int M, int N, int K, float alpha, const float *A, int lda,
                           const uint16_t *B, int ldb, float beta, float *C, int ldc) {
    gemm_nt(M, N, K, alpha, A, lda, B, ldb, beta, C, ldc, dot_4x2_f16_avx2);
}

void ga_kernel_exp_neg(const float *x, float *out, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, exp_neg8(_mm256_loadu_ps(x + i)));
    if (i < n) exp_neg_tail(x + i, out + i, n - i);
}

const char *ga_kernel_name(void) {
    return "avx2";
}
