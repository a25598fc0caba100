#include "ga_kernels_i8.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>

namespace {

// W elements per row staged at 16 bits for the vector block: four rows take 16 KB, which
// stays in L1 while every A row group of the W block passes over it.
constexpr int stage_max = 2048;

// Arguments of one 4 x 4 block: four A rows with their scale rows, four W rows and the
// interleaved weight scales of those W rows ([G][4]). A call covers the groups of the
// element range [k0, k1), which starts and ends on group boundaries.
struct block_args {
    const int8_t *a[4];
    const float *as[4];
    const int8_t *w[4];
    const float *ws;
    int group;
    int k0, k1;
    const int16_t *staged;  // W elements [k0, k1) widened, rows stage_max apart, or NULL
};

inline __m256i widen16(const int8_t *p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// Lane sums of four vectors, per 128-bit half: [sum a, sum b, sum c, sum d] (unpacks and
// adds, cheaper than horizontal adds).
inline __m256i sum4(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = _mm256_add_epi32(_mm256_unpacklo_epi32(a, b), _mm256_unpackhi_epi32(a, b));
    const __m256i cd = _mm256_add_epi32(_mm256_unpacklo_epi32(c, d), _mm256_unpackhi_epi32(c, d));
    return _mm256_add_epi32(_mm256_unpacklo_epi64(ab, cd), _mm256_unpackhi_epi64(ab, cd));
}

// Four sums per row for rows 0 and 1 of acc[row][t] (8 lanes each): [row0 t0..t3 | row1 t0..t3].
inline __m256i reduce_2x4(const __m256i acc[2][4]) {
    const __m256i q0 = sum4(acc[0][0], acc[0][1], acc[0][2], acc[0][3]);
    const __m256i q1 = sum4(acc[1][0], acc[1][1], acc[1][2], acc[1][3]);
    return _mm256_add_epi32(_mm256_permute2x128_si256(q0, q1, 0x20),
                            _mm256_permute2x128_si256(q0, q1, 0x31));
}

// result += (ws[t] * as_k) * dot, for two rows k0 and k0 + 1 at once.
inline __m256 scale_add(__m256 result, __m256i dots, const float *ws, float as0, float as1) {
    const __m128 w4 = _mm_loadu_ps(ws);
    const __m256 wscale = _mm256_set_m128(w4, w4);
    const __m256 ascale = _mm256_set_m128(_mm_set1_ps(as1), _mm_set1_ps(as0));
    return _mm256_fmadd_ps(_mm256_mul_ps(wscale, ascale), _mm256_cvtepi32_ps(dots), result);
}

// Group a multiple of 16: 16 int8 values per step widened to 16 bits, pairwise products
// summed into 32-bit lanes, two A rows at a time against the four W rows. W comes staged
// (widened once per W block) when the group fits the stage, else straight from the rows.
// Steps is group / 16 when known at compile time, else 0.
template <int Steps, bool Staged>
void block_4x4_i8_avx2(const block_args &b, float out[16]) {
    const int steps = Steps ? Steps : b.group / 16;
    __m256 result[2] = {_mm256_loadu_ps(out), _mm256_loadu_ps(out + 8)};
    for (int g = b.k0 / b.group; g < b.k1 / b.group; ++g) {
        const int ka = g * b.group, kw = ka - b.k0;
        for (int pair = 0; pair < 2; ++pair) {
            const int8_t *a0 = b.a[2 * pair] + ka, *a1 = b.a[2 * pair + 1] + ka;
            __m256i acc[2][4];
            for (auto &row : acc)
                for (__m256i &v : row) v = _mm256_setzero_si256();
            for (int s = 0; s < steps; ++s) {
                const __m256i x0 = widen16(a0 + 16 * s), x1 = widen16(a1 + 16 * s);
                for (int t = 0; t < 4; ++t) {
                    const __m256i w = Staged ? _mm256_load_si256(reinterpret_cast<const __m256i *>(
                                                   b.staged + t * stage_max + kw + 16 * s))
                                             : widen16(b.w[t] + ka + 16 * s);
                    acc[0][t] = _mm256_add_epi32(acc[0][t], _mm256_madd_epi16(x0, w));
                    acc[1][t] = _mm256_add_epi32(acc[1][t], _mm256_madd_epi16(x1, w));
                }
            }
            result[pair] = scale_add(result[pair], reduce_2x4(acc), b.ws + 4 * g, b.as[2 * pair][g],
                                     b.as[2 * pair + 1][g]);
        }
    }
    _mm256_storeu_ps(out, result[0]);
    _mm256_storeu_ps(out + 8, result[1]);
}

// Any group: the same integer sums element by element, the same float steps one by one.
void block_4x4_i8_scalar(const block_args &b, float out[16]) {
    for (int g = b.k0 / b.group; g < b.k1 / b.group; ++g) {
        const int ka = g * b.group, kb = ka + b.group;
        for (int r = 0; r < 4; ++r) {
            for (int t = 0; t < 4; ++t) {
                int32_t dot = 0;
                for (int k = ka; k < kb; ++k) dot += int32_t{b.a[r][k]} * int32_t{b.w[t][k]};
                const float scale = b.ws[4 * g + t] * b.as[r][g];
                out[4 * r + t] = std::fma(scale, static_cast<float>(dot), out[4 * r + t]);
            }
        }
    }
}

// Widens W elements [k0, k1) of the four rows into the stage.
void stage_rows(const int8_t *const w[4], int k0, int k1, int16_t *stage) {
    for (int t = 0; t < 4; ++t)
        for (int k = k0; k < k1; k += 16)
            _mm256_store_si256(reinterpret_cast<__m256i *>(stage + t * stage_max + (k - k0)),
                               widen16(w[t] + k));
}

// Eight int32 lanes to their low bytes (the conversion keeps 8 bits, it does not saturate).
inline void store_low_bytes(int8_t *dst, __m256i v) {
    const __m256i pick =
        _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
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
            quantize_group(x + static_cast<ptrdiff_t>(r) * ldx + g * group, group,
                           q + static_cast<ptrdiff_t>(r) * cols + g * group,
                           scales + static_cast<ptrdiff_t>(r) * G + g);
}

void ga_kernel_i8_interleave_scales(const float *scales, int out, int groups, float *dst) {
    if (out < 1 || groups < 1) return;
    const int blocks = (out + 3) / 4;
    for (int b = 0; b < blocks; ++b)
        for (int g = 0; g < groups; ++g)
            for (int t = 0; t < 4; ++t) {
                const int row = 4 * b + t < out ? 4 * b + t : out - 1;
                dst[(static_cast<ptrdiff_t>(b) * groups + g) * 4 + t] =
                    scales[static_cast<ptrdiff_t>(row) * groups + g];
            }
}

namespace {

// The loops over W blocks, K ranges and A row groups around one inner block, which is a
// template argument so that it is inlined into them.
template <void (*Block)(const block_args &, float[16]), bool Staged>
void gemm_blocks(int M, int N, int K, int group, const int8_t *A, int lda, const float *a_scales,
                 const int8_t *W, int ldb, const float *w_scales, float *C, int ldc) {
    const int G = K / group, used = G * group;
    // With a stage, K is covered in ranges of whole groups that fit it; partial results of
    // the valid rows and columns wait in C between ranges.
    const int range = Staged ? stage_max / group * group : used;
    alignas(32) int16_t stage[Staged ? 4 * stage_max : 1];
    block_args b;
    b.group = group;
    b.staged = Staged ? stage : nullptr;
    for (int j = 0; j < N; j += 4) {
        const int cols = N - j < 4 ? N - j : 4;
        for (int t = 0; t < 4; ++t)
            b.w[t] = W + static_cast<ptrdiff_t>(j + (t < cols ? t : cols - 1)) * ldb;
        b.ws = w_scales + static_cast<ptrdiff_t>(j / 4) * G * 4;
        for (b.k0 = 0;; b.k0 = b.k1) {
            b.k1 = used - b.k0 < range ? used : b.k0 + range;
            if (Staged) stage_rows(b.w, b.k0, b.k1, stage);
            for (int i = 0; i < M; i += 4) {
                const int rows = M - i < 4 ? M - i : 4;
                for (int r = 0; r < 4; ++r) {
                    const int row = i + (r < rows ? r : rows - 1);
                    b.a[r] = A + static_cast<ptrdiff_t>(row) * lda;
                    b.as[r] = a_scales + static_cast<ptrdiff_t>(row) * G;
                }
                float out[16] = {};
                if (b.k0 > 0)
                    for (int r = 0; r < rows; ++r)
                        for (int t = 0; t < cols; ++t)
                            out[4 * r + t] = C[static_cast<ptrdiff_t>(i + r) * ldc + j + t];
                Block(b, out);
                for (int r = 0; r < rows; ++r)
                    for (int t = 0; t < cols; ++t)
                        C[static_cast<ptrdiff_t>(i + r) * ldc + j + t] = out[4 * r + t];
            }
            if (b.k1 >= used) break;
        }
    }
}

// Group a multiple of 32, activation codes in [-127, 127]: 32 products per step through the
// unsigned-by-signed byte multiply, |w| times a with w's sign, whose pair sums stay within
// 16 bits (128 * 127 * 2 < 32768), then widened to 32-bit lanes. R rows (1, 2 or 4) against
// the four W rows; rows that do not exist are not computed.
struct rows_args {
    const int8_t *a[4];
    const float *as[4];
    const int8_t *w[4];
    const float *ws;
    int groups;
    const int8_t *next;  // W rows to prefetch while this block runs (ahead of the hardware's
                         // prefetcher, which the short rows of a block keep restarting), or NULL
    ptrdiff_t ldb;
};

inline __m256i dot32(__m256i w_abs, __m256i w, const int8_t *a) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a));
    return _mm256_madd_epi16(_mm256_maddubs_epi16(w_abs, _mm256_sign_epi8(x, w)),
                             _mm256_set1_epi16(1));
}

// One row against four W rows: [sum acc0, sum acc1, sum acc2, sum acc3].
inline __m128i reduce_1x4(const __m256i acc[4]) {
    const __m256i q = sum4(acc[0], acc[1], acc[2], acc[3]);
    return _mm_add_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
}

template <int Rows, int Steps>
void block_rx4_i8_avx2(const rows_args &b, int group, float out[16]) {
    constexpr int pairs = Rows / 2 > 0 ? Rows / 2 : 1;
    const int steps = Steps ? Steps : group / 32;
    __m256 result[pairs];
    __m128 single = _mm_setzero_ps();
    for (__m256 &r : result) r = _mm256_setzero_ps();
    for (int g = 0; g < b.groups; ++g) {
        const int ka = g * group;
        if (b.next)
            for (int k = ka; k < ka + group; k += 64)
                for (int t = 0; t < 4; ++t)
                    _mm_prefetch(reinterpret_cast<const char *>(b.next + t * b.ldb + k),
                                 _MM_HINT_T0);
        if (Rows == 1) {
            __m256i acc[4];
            for (__m256i &v : acc) v = _mm256_setzero_si256();
            for (int s = 0; s < steps; ++s) {
                const int k = ka + 32 * s;
                for (int t = 0; t < 4; ++t) {
                    const __m256i w =
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b.w[t] + k));
                    acc[t] = _mm256_add_epi32(acc[t], dot32(_mm256_abs_epi8(w), w, b.a[0] + k));
                }
            }
            const __m128 scale = _mm_mul_ps(_mm_loadu_ps(b.ws + 4 * g), _mm_set1_ps(b.as[0][g]));
            single = _mm_fmadd_ps(scale, _mm_cvtepi32_ps(reduce_1x4(acc)), single);
            continue;
        }
        for (int pair = 0; pair < pairs; ++pair) {
            const int8_t *a0 = b.a[2 * pair], *a1 = b.a[2 * pair + 1];
            __m256i acc[2][4];
            for (auto &row : acc)
                for (__m256i &v : row) v = _mm256_setzero_si256();
            for (int s = 0; s < steps; ++s) {
                const int k = ka + 32 * s;
                for (int t = 0; t < 4; ++t) {
                    const __m256i w =
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b.w[t] + k));
                    const __m256i w_abs = _mm256_abs_epi8(w);
                    acc[0][t] = _mm256_add_epi32(acc[0][t], dot32(w_abs, w, a0 + k));
                    acc[1][t] = _mm256_add_epi32(acc[1][t], dot32(w_abs, w, a1 + k));
                }
            }
            result[pair] = scale_add(result[pair], reduce_2x4(acc), b.ws + 4 * g, b.as[2 * pair][g],
                                     b.as[2 * pair + 1][g]);
        }
    }
    if (Rows == 1) {
        _mm_storeu_ps(out, single);
        return;
    }
    for (int pair = 0; pair < pairs; ++pair) _mm256_storeu_ps(out + 8 * pair, result[pair]);
}

// True when an activation code is -128, which the byte multiply cannot take.
bool holds_min_code(int M, int K, const int8_t *A, int lda) {
    const __m256i min = _mm256_set1_epi8(-128);
    __m256i any = _mm256_setzero_si256();
    for (int i = 0; i < M; ++i) {
        const int8_t *a = A + static_cast<ptrdiff_t>(i) * lda;
        int k = 0;
        for (; k + 32 <= K; k += 32)
            any = _mm256_or_si256(
                any, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + k)),
                                       min));
        for (; k < K; ++k)
            if (a[k] == -128) return true;
    }
    return !_mm256_testz_si256(any, any);
}

// W blocks of four rows; within each, A rows four at a time and the rest as two and one.
template <int Steps>
void gemm_rows(int M, int N, int K, int group, const int8_t *A, int lda, const float *a_scales,
               const int8_t *W, int ldb, const float *w_scales, float *C, int ldc) {
    rows_args b;
    b.groups = K / group;
    b.ldb = ldb;
    for (int j = 0; j < N; j += 4) {
        const int cols = N - j < 4 ? N - j : 4;
        for (int t = 0; t < 4; ++t)
            b.w[t] = W + static_cast<ptrdiff_t>(j + (t < cols ? t : cols - 1)) * ldb;
        b.ws = w_scales + static_cast<ptrdiff_t>(j / 4) * b.groups * 4;
        b.next = j + 8 <= N ? W + static_cast<ptrdiff_t>(j + 4) * ldb : nullptr;
        for (int i = 0; i < M;) {
            const int rows = M - i >= 4 ? 4 : M - i >= 2 ? 2 : 1;
            for (int r = 0; r < rows; ++r) {
                b.a[r] = A + static_cast<ptrdiff_t>(i + r) * lda;
                b.as[r] = a_scales + static_cast<ptrdiff_t>(i + r) * b.groups;
            }
            float out[16];
            if (i > 0) b.next = nullptr;
            if (rows == 4)
                block_rx4_i8_avx2<4, Steps>(b, group, out);
            else if (rows == 2)
                block_rx4_i8_avx2<2, Steps>(b, group, out);
            else
                block_rx4_i8_avx2<1, Steps>(b, group, out);
            for (int r = 0; r < rows; ++r)
                for (int t = 0; t < cols; ++t)
                    C[static_cast<ptrdiff_t>(i + r) * ldc + j + t] = out[4 * r + t];
            i += rows;
        }
    }
}

// Eight or more A rows: eight W rows at a time are staged transposed, four bytes of each row
// side by side in a vector, so that a broadcast of four A bytes meets eight W rows at once
// and every lane ends its group holding one column's exact sum: no horizontal reduction.
// The stage covers a range of whole groups that fits L1; partial results wait in C.
constexpr int transposed_k = 2048;

// Eight W rows' bytes [k, k + 32) as eight vectors, vector c holding bytes 4c .. 4c + 3 of
// every row, row t in lane t.
inline void transpose_8x8(const int8_t *const w[8], int k, __m256i *out) {
    __m256i r[8], t[8], u[8];
    for (int i = 0; i < 8; ++i)
        r[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(w[i] + k));
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int h = 0; h < 8; h += 4) {
        u[h] = _mm256_unpacklo_epi64(t[h], t[h + 2]);
        u[h + 1] = _mm256_unpackhi_epi64(t[h], t[h + 2]);
        u[h + 2] = _mm256_unpacklo_epi64(t[h + 1], t[h + 3]);
        u[h + 3] = _mm256_unpackhi_epi64(t[h + 1], t[h + 3]);
    }
    for (int c = 0; c < 4; ++c) {
        out[c] = _mm256_permute2x128_si256(u[c], u[c + 4], 0x20);
        out[c + 4] = _mm256_permute2x128_si256(u[c], u[c + 4], 0x31);
    }
}

// R rows (1 to 4) against the staged eight W rows over groups [g0, g1); result[r] holds the
// eight columns of row r and carries over from the previous range.
template <int R>
inline void block_rx8_i8_avx2(const int8_t *const a[8], const float *const as[8],
                              const __m256i *stage, const __m256 *scales8, int group, int g0,
                              int g1, __m256 result[8]) {
    const int chunks = group / 4;
    const __m256i ones = _mm256_set1_epi16(1);
    for (int g = g0; g < g1; ++g) {
        __m256i acc[R];
        for (__m256i &v : acc) v = _mm256_setzero_si256();
        const __m256i *w_chunks = stage + static_cast<ptrdiff_t>(g - g0) * chunks;
        for (int c = 0; c < chunks; ++c) {
            const __m256i w = _mm256_load_si256(w_chunks + c);
            const __m256i w_abs = _mm256_abs_epi8(w);
            const int k = g * group + 4 * c;
            for (int r = 0; r < R; ++r) {
                int32_t four;
                std::memcpy(&four, a[r] + k, 4);
                const __m256i x = _mm256_sign_epi8(_mm256_set1_epi32(four), w);
                acc[r] = _mm256_add_epi32(acc[r],
                                          _mm256_madd_epi16(_mm256_maddubs_epi16(w_abs, x), ones));
            }
        }
        for (int r = 0; r < R; ++r) {
            const __m256 scale = _mm256_mul_ps(scales8[g - g0], _mm256_set1_ps(as[r][g]));
            result[r] = _mm256_fmadd_ps(scale, _mm256_cvtepi32_ps(acc[r]), result[r]);
        }
    }
}

void gemm_transposed(int M, int N, int K, int group, const int8_t *A, int lda,
                     const float *a_scales, const int8_t *W, int ldb, const float *w_scales,
                     float *C, int ldc) {
    const int G = K / group, range = transposed_k / group;
    alignas(32) __m256i stage[transposed_k / 4];
    __m256 scales8[transposed_k / 32];
    for (int j = 0; j < N; j += 8) {
        const int cols = N - j < 8 ? N - j : 8;
        const int8_t *w[8];
        for (int t = 0; t < 8; ++t)
            w[t] = W + static_cast<ptrdiff_t>(j + (t < cols ? t : cols - 1)) * ldb;
        // The second block of four columns exists only when the block has more than four.
        const float *ws_lo = w_scales + static_cast<ptrdiff_t>(j / 4) * G * 4;
        const float *ws_hi = cols > 4 ? ws_lo + G * 4 : ws_lo;
        const int8_t *next = j + 16 <= N ? W + static_cast<ptrdiff_t>(j + 8) * ldb : nullptr;
        // At least one pass, so that a product without groups writes its zeros.
        for (int g0 = 0, g1 = 0, pass = 0; pass == 0 || g0 < G; ++pass, g0 = g1) {
            g1 = G - g0 < range ? G : g0 + range;
            for (int g = g0; g < g1; ++g) {
                for (int k = g * group; k < (g + 1) * group; k += 32)
                    transpose_8x8(w, k, stage + ((g - g0) * group + (k - g * group)) / 4);
                scales8[g - g0] =
                    _mm256_set_m128(_mm_loadu_ps(ws_hi + 4 * g), _mm_loadu_ps(ws_lo + 4 * g));
                if (next)
                    for (int k = g * group; k < (g + 1) * group; k += 64)
                        for (int t = 0; t < 8; ++t)
                            _mm_prefetch(reinterpret_cast<const char *>(next + t * ldb + k),
                                         _MM_HINT_T0);
            }
            for (int i = 0; i < M;) {
                const int rows = M - i >= 4 ? 4 : M - i >= 2 ? 2 : 1;
                const int8_t *a[8];
                const float *as[8];
                __m256 result[8];
                for (int r = 0; r < rows; ++r) {
                    a[r] = A + static_cast<ptrdiff_t>(i + r) * lda;
                    as[r] = a_scales + static_cast<ptrdiff_t>(i + r) * G;
                    float *c = C + static_cast<ptrdiff_t>(i + r) * ldc + j;
                    if (g0 == 0 || cols < 8) {
                        alignas(32) float held[8] = {};
                        if (g0 > 0)
                            for (int t = 0; t < cols; ++t) held[t] = c[t];
                        result[r] = _mm256_load_ps(held);
                    } else {
                        result[r] = _mm256_loadu_ps(c);
                    }
                }
                if (rows == 4)
                    block_rx8_i8_avx2<4>(a, as, stage, scales8, group, g0, g1, result);
                else if (rows == 2)
                    block_rx8_i8_avx2<2>(a, as, stage, scales8, group, g0, g1, result);
                else
                    block_rx8_i8_avx2<1>(a, as, stage, scales8, group, g0, g1, result);
                for (int r = 0; r < rows; ++r) {
                    float *c = C + static_cast<ptrdiff_t>(i + r) * ldc + j;
                    if (cols == 8) {
                        _mm256_storeu_ps(c, result[r]);
                    } else {
                        alignas(32) float held[8];
                        _mm256_store_ps(held, result[r]);
                        for (int t = 0; t < cols; ++t) c[t] = held[t];
                    }
                }
                i += rows;
            }
        }
    }
}

}  // namespace

void ga_kernel_gemm_i8(int M, int N, int K, int group, const int8_t *A, int lda,
                       const float *a_scales, const int8_t *W, int ldb, const float *w_scales,
                       float *C, int ldc) {
    if (M <= 0 || N <= 0 || group <= 0) return;
    decltype(&gemm_blocks<block_4x4_i8_scalar, false>) run;
    const bool byte_form = group % 32 == 0 && !holds_min_code(M, K / group * group, A, lda);
    if (byte_form && group <= transposed_k)
        run = M >= 8        ? gemm_transposed
              : group == 32 ? gemm_rows<1>
              : group == 64 ? gemm_rows<2>
                            : gemm_rows<0>;
    else if (byte_form)
        run = gemm_rows<0>;
    else if (group % 16 != 0)
        run = gemm_blocks<block_4x4_i8_scalar, false>;
    else if (group > stage_max)
        run = gemm_blocks<block_4x4_i8_avx2<0, false>, false>;
    else if (group == 32)
        run = gemm_blocks<block_4x4_i8_avx2<2, true>, true>;
    else if (group == 64)
        run = gemm_blocks<block_4x4_i8_avx2<4, true>, true>;
    else if (group == 16)
        run = gemm_blocks<block_4x4_i8_avx2<1, true>, true>;
    else
        run = gemm_blocks<block_4x4_i8_avx2<0, true>, true>;
    run(M, N, K, group, A, lda, a_scales, W, ldb, w_scales, C, ldc);
}

int ga_kernel_i8_pairs(int) {
    return 0;
}

const char *ga_kernel_i8_name(void) {
    return "avx2";
}
