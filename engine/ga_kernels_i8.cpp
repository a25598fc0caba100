#include "ga_kernels_i8.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

namespace {

// Arguments of one 4 x 4 block: four A rows with their scale rows, four W rows and the
// interleaved weight scales of those W rows ([G][4]).
struct block_args {
    const int8_t *a[4];
    const float *as[4];
    const int8_t *w[4];
    const float *ws;
    int K;
    int group;
};

inline __m256i widen16(const int8_t *p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Rows k = 0..3 of acc[k][0..3] (8 lanes each) reduced to two vectors of four sums per row:
// [row0 t0..t3 | row1 t0..t3] and [row2 | row3].
inline void reduce_4x4(const __m256i acc[4][4], __m256i *rows01, __m256i *rows23) {
    __m256i q[4];
    for (int k = 0; k < 4; ++k)
        q[k] = _mm256_hadd_epi32(_mm256_hadd_epi32(acc[k][0], acc[k][1]),
                                 _mm256_hadd_epi32(acc[k][2], acc[k][3]));
    *rows01 = _mm256_add_epi32(_mm256_permute2x128_si256(q[0], q[1], 0x20),
                               _mm256_permute2x128_si256(q[0], q[1], 0x31));
    *rows23 = _mm256_add_epi32(_mm256_permute2x128_si256(q[2], q[3], 0x20),
                               _mm256_permute2x128_si256(q[2], q[3], 0x31));
}

// result += (ws[t] * as_k) * dot, for two rows k0 and k0 + 1 at once.
inline __m256 scale_add(__m256 result, __m256i dots, const float *ws, float as0, float as1) {
    const __m128 w4 = _mm_loadu_ps(ws);
    const __m256 wscale = _mm256_set_m128(w4, w4);
    const __m256 ascale = _mm256_set_m128(_mm_set1_ps(as1), _mm_set1_ps(as0));
    return _mm256_fmadd_ps(_mm256_mul_ps(wscale, ascale), _mm256_cvtepi32_ps(dots), result);
}

// Group a multiple of 16: 16 int8 values per step widened to 16 bits, pairwise products
// summed into 32-bit lanes. Two passes of two W rows each keep the sums in registers.
void block_avx2(const block_args &b, float out[16]) {
    const int G = b.K / b.group;
    __m256 r01 = _mm256_setzero_ps(), r23 = _mm256_setzero_ps();
    for (int g = 0; g < G; ++g) {
        const int k0 = g * b.group, k1 = k0 + b.group;
        __m256i acc[4][4];
        for (int h = 0; h < 4; h += 2) {
            __m256i s[4][2];
            for (auto &row : s) row[0] = row[1] = _mm256_setzero_si256();
            for (int k = k0; k < k1; k += 16) {
                const __m256i w0 = widen16(b.w[h] + k), w1 = widen16(b.w[h + 1] + k);
                for (int r = 0; r < 4; ++r) {
                    const __m256i x = widen16(b.a[r] + k);
                    s[r][0] = _mm256_add_epi32(s[r][0], _mm256_madd_epi16(x, w0));
                    s[r][1] = _mm256_add_epi32(s[r][1], _mm256_madd_epi16(x, w1));
                }
            }
            for (int r = 0; r < 4; ++r) {
                acc[r][h] = s[r][0];
                acc[r][h + 1] = s[r][1];
            }
        }
        __m256i d01, d23;
        reduce_4x4(acc, &d01, &d23);
        const float *ws = b.ws + 4 * g;
        r01 = scale_add(r01, d01, ws, b.as[0][g], b.as[1][g]);
        r23 = scale_add(r23, d23, ws, b.as[2][g], b.as[3][g]);
    }
    _mm256_storeu_ps(out, r01);
    _mm256_storeu_ps(out + 8, r23);
}

// Any group: the same integer sums element by element, the same float steps one by one.
void block_scalar(const block_args &b, float out[16]) {
    const int G = b.K / b.group;
    for (int i = 0; i < 16; ++i) out[i] = 0.0f;
    for (int g = 0; g < G; ++g) {
        const int k0 = g * b.group, k1 = k0 + b.group;
        for (int r = 0; r < 4; ++r) {
            for (int t = 0; t < 4; ++t) {
                int32_t dot = 0;
                for (int k = k0; k < k1; ++k) dot += int32_t{b.a[r][k]} * int32_t{b.w[t][k]};
                const float scale = b.ws[4 * g + t] * b.as[r][g];
                out[4 * r + t] = std::fma(scale, static_cast<float>(dot), out[4 * r + t]);
            }
        }
    }
}

// Eight int32 lanes to their low bytes (the conversion keeps 8 bits, it does not saturate).
inline void store_low_bytes(int8_t *dst, __m256i v) {
    const __m256i pick = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i bytes = _mm256_shuffle_epi8(v, pick);
    const uint32_t lo = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 0));
    const uint32_t hi = static_cast<uint32_t>(_mm256_extract_epi32(bytes, 4));
    std::memcpy(dst, &lo, 4);
    std::memcpy(dst + 4, &hi, 4);
}

void quantize_group(const float *x, int n, int8_t *q, float *scale) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    // max(|x|, amax) returns amax when x is NaN, so NaN values are passed over.
    __m256 amax8 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8)
        amax8 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), magnitude), amax8);
    float lanes[8];
    _mm256_storeu_ps(lanes, amax8);
    float amax = 0.0f;
    for (float v : lanes) amax = v > amax ? v : amax;
    for (; i < n; ++i) {
        const float v = std::fabs(x[i]);
        if (v > amax) amax = v;
    }
    if (!(amax > 0.0f)) {
        *scale = 1.0f;
        std::memset(q, 0, static_cast<size_t>(n));
        return;
    }
    *scale = amax / 127.0f;
    const float inv = 127.0f / amax;
    const __m256 inv8 = _mm256_set1_ps(inv);
    i = 0;
    // cvtps rounds to nearest even in the default mode, as lrint does.
    for (; i + 8 <= n; i += 8)
        store_low_bytes(q + i, _mm256_cvtps_epi32(_mm256_mul_ps(inv8, _mm256_loadu_ps(x + i))));
    for (; i < n; ++i) q[i] = static_cast<int8_t>(std::lrint(inv * x[i]));
}

}  // namespace

void ga_kernel_quantize_rows(const float *x, int rows, int cols, int ldx, int group, int8_t *q,
                             float *scales) {
    const int G = group > 0 ? cols / group : 0;
    if (rows <= 0 || G <= 0) return;
    for (int r = 0; r < rows; ++r)
        for (int g = 0; g < G; ++g)
            quantize_group(x + static_cast<long>(r) * ldx + g * group, group,
                           q + static_cast<long>(r) * cols + g * group,
                           scales + static_cast<long>(r) * G + g);
}

void ga_kernel_i8_interleave_scales(const float *scales, int out, int groups, float *dst) {
    if (out < 1 || groups < 1) return;
    const int blocks = (out + 3) / 4;
    for (int b = 0; b < blocks; ++b)
        for (int g = 0; g < groups; ++g)
            for (int t = 0; t < 4; ++t) {
                const int row = 4 * b + t < out ? 4 * b + t : out - 1;
                dst[(static_cast<long>(b) * groups + g) * 4 + t] = scales[static_cast<long>(row) * groups + g];
            }
}

void ga_kernel_gemm_i8(int M, int N, int K, int group, const int8_t *A, int lda,
                       const float *a_scales, const int8_t *W, int ldb, const float *w_scales,
                       float *C, int ldc) {
    if (M <= 0 || N <= 0 || group <= 0) return;
    void (*block)(const block_args &, float[16]) = group % 16 == 0 ? block_avx2 : block_scalar;
    const int G = K / group;
    block_args b;
    b.K = K;
    b.group = group;
    for (int j = 0; j < N; j += 4) {
        const int cols = N - j < 4 ? N - j : 4;
        for (int t = 0; t < 4; ++t) b.w[t] = W + static_cast<long>(j + (t < cols ? t : cols - 1)) * ldb;
        b.ws = w_scales + static_cast<long>(j / 4) * G * 4;
        for (int i = 0; i < M; i += 4) {
            const int rows = M - i < 4 ? M - i : 4;
            for (int r = 0; r < 4; ++r) {
                const int row = i + (r < rows ? r : rows - 1);
                b.a[r] = A + static_cast<long>(row) * lda;
                b.as[r] = a_scales + static_cast<long>(row) * G;
            }
            float out[16];
            block(b, out);
            for (int r = 0; r < rows; ++r)
                for (int t = 0; t < cols; ++t) C[static_cast<long>(i + r) * ldc + j + t] = out[4 * r + t];
        }
    }
}

int ga_kernel_i8_pairs(int) { return 0; }

const char *ga_kernel_i8_name(void) { return "avx2"; }
