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

// R A rows against C consecutive B rows: out[C * r + c] = A row r . B row c, each sum in
// eight lanes over whole blocks of 8, the lanes reduced, then the remaining elements one by
// one. Every output follows the same steps whatever the tile, so the tiles can be mixed.
template <int R, int C, typename B>
inline void dot_tile_avx2(const float *a, ptrdiff_t lda, const B *b, ptrdiff_t ldb, int K,
                          float out[R * C]) {
    __m256 acc[R * C];
    for (__m256 &v : acc) v = _mm256_setzero_ps();
    const int whole = K & ~7;
    for (int k = 0; k < whole; k += 8) {
        __m256 w[C];
        for (int c = 0; c < C; ++c) w[c] = load8(b + c * ldb + k);
        for (int r = 0; r < R; ++r) {
            const __m256 x = _mm256_loadu_ps(a + r * lda + k);
            for (int c = 0; c < C; ++c) acc[C * r + c] = _mm256_fmadd_ps(x, w[c], acc[C * r + c]);
        }
    }
    for (int i = 0; i < R * C; ++i) out[i] = reduce8(acc[i]);
    for (int k = whole; k < K; ++k)
        for (int c = 0; c < C; ++c) {
            const float w = load1(b + c * ldb + k);
            for (int r = 0; r < R; ++r)
                out[C * r + c] = std::fma(a[r * lda + k], w, out[C * r + c]);
        }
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

// The products of an R x C tile stored into C: written over with beta 0, else updated.
template <int R, int Cols, typename B>
inline void tile_avx2(const float *A, ptrdiff_t lda, const B *b, ptrdiff_t ldb, int K, float alpha,
                      float beta, bool overwrite, float *C, ptrdiff_t ldc) {
    float dot[R * Cols];
    dot_tile_avx2<R, Cols>(A, lda, b, ldb, K, dot);
    for (int r = 0; r < R; ++r)
        for (int t = 0; t < Cols; ++t) {
            float &c = C[r * ldc + t];
            const float d = dot[Cols * r + t];
            c = overwrite ? alpha * d : std::fma(alpha, d, beta * c);
        }
}

// Columns [0, width) of one row group, width even and at most 8, in tiles as wide as the
// group's row count allows: 4 x 3, 2 x 4 and 1 x 8 keep enough sums in flight to hide the
// latency of the fused multiply-add, with narrower tiles for what is left.
template <int R, typename B>
void row_group(const float *A, ptrdiff_t lda, const B *b, ptrdiff_t ldb, int K, int width,
               float alpha, float beta, bool overwrite, float *C, ptrdiff_t ldc) {
    int t = 0;
    if constexpr (R == 1)
        for (; t + 8 <= width; t += 8)
            tile_avx2<1, 8>(A, lda, b + t * ldb, ldb, K, alpha, beta, overwrite, C + t, ldc);
    if constexpr (R == 4)
        for (; t + 3 <= width; t += 3)
            tile_avx2<4, 3>(A, lda, b + t * ldb, ldb, K, alpha, beta, overwrite, C + t, ldc);
    if constexpr (R <= 2)
        for (; t + 4 <= width; t += 4)
            tile_avx2<R, 4>(A, lda, b + t * ldb, ldb, K, alpha, beta, overwrite, C + t, ldc);
    for (; t + 2 <= width; t += 2)
        tile_avx2<R, 2>(A, lda, b + t * ldb, ldb, K, alpha, beta, overwrite, C + t, ldc);
    if (t < width) tile_avx2<R, 1>(A, lda, b + t * ldb, ldb, K, alpha, beta, overwrite, C + t, ldc);
}

template <typename B>
void gemm_nt(int M, int N, int K, float alpha, const float *A, int lda, const B *Bm, int ldb,
             float beta, float *C, int ldc) {
    if (M <= 0 || N <= 0) return;
    const bool overwrite = beta == 0.0f;
    const ptrdiff_t lda_ = lda, ldb_ = ldb, ldc_ = ldc;
    const int pairs_end = N & ~1;
    // Several row groups share each chunk of B rows while it is in cache.
    int chunk = M > 2 ? 6 : 8;
    for (int j = 0; j < pairs_end; j += chunk) {
        const int width = pairs_end - j < chunk ? pairs_end - j : chunk;
        const B *b = Bm + j * ldb_;
        int i = 0;
        for (; i + 4 <= M; i += 4)
            row_group<4>(A + i * lda_, lda_, b, ldb_, K, width, alpha, beta, overwrite,
                         C + i * ldc_ + j, ldc_);
        if (i + 2 <= M) {
            row_group<2>(A + i * lda_, lda_, b, ldb_, K, width, alpha, beta, overwrite,
                         C + i * ldc_ + j, ldc_);
            i += 2;
        }
        if (i < M)
            row_group<1>(A + i * lda_, lda_, b, ldb_, K, width, alpha, beta, overwrite,
                         C + i * ldc_ + j, ldc_);
    }
    const int j = pairs_end;
    // The odd column rounds alpha * dot first and takes beta * C into the fused step, the
    // mirror of the pairs above; the results are pinned to both orders, so keep them apart.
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
    gemm_nt(M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void ga_kernel_gemm_nt_f16(int M, int N, int K, float alpha, const float *A, int lda,
                           const uint16_t *B, int ldb, float beta, float *C, int ldc) {
    gemm_nt(M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

void ga_kernel_exp_neg(const float *x, float *out, int n) {
    int i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, exp_neg8(_mm256_loadu_ps(x + i)));
    if (i < n) exp_neg_tail(x + i, out + i, n - i);
}

const char *ga_kernel_name(void) {
    return "avx2";
}
