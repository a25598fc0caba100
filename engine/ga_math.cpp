/*
 * Runs matrix products, linear layers, SiLU, sigmoid and RMS normalisation on top of the float and
 * int8 kernels, spreading larger work over a pool. A pooled entry point fills a job struct on its
 * stack and hands it to ga_pool_run with a part function; each part derives its own range from its
 * index and the part count. The parts share the job read-only and write disjoint ranges of the
 * output, so they need no locking. The int8 linear layer makes two such runs in order, because its
 * product reads the codes and scales that the first run writes.
 */
#include "ga_math.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>

#include "ga_kernels.h"
#include "ga_kernels_i8.h"
#include "ga_pool.h"

namespace {

// Inclusive limit: a 64 x 64 x 64 product is 262144 multiply-adds and is the first cube of that
// kind to reach the pool.
constexpr int64_t gemm_pool_threshold = 262143;  // multiply-adds done on the calling thread
constexpr uint64_t elementwise_pool_threshold = 8192;
constexpr int split_columns_per_thread = 32;
constexpr int exp_block = 1024;

// The form of B is whichever B pointer is set, tested as int8, then half precision, then f32. The
// int8 form reads q and q_scales in place of A, and ignores alpha and beta.
struct ga_gemm_job {
    int M, N, K;
    float alpha, beta;
    const float *A;
    const float *B_f32;
    const uint16_t *B_f16;
    const int8_t *B_i8;
    const float *w_scales;
    const int8_t *q;
    const float *q_scales;
    int group;
    const float *bias;
    float *C;
    int lda, ldb, ldc;
    int split_rows;
};

struct unary_job {
    void (*fn)(float *, uint64_t);
    float *x;
    uint64_t n;
};

struct quantize_job {
    const float *x;
    int rows, cols, group;
    int8_t *q;
    float *scales;
};

// Computes rows [r0, r1) by columns [c0, c1) of C. For int8, c0 must be a multiple of 4: the
// interleaved scales hold G * 4 floats per block of four W rows, so block c0 / 4 starts at c0 * G.
// With c0 = 8 and G = 3 that is float 24, the start of block 2.
void gemm_block(const ga_gemm_job &job, int r0, int r1, int c0, int c1) {
    const ptrdiff_t lda = job.lda, ldb = job.ldb, ldc = job.ldc;
    float *C = job.C + r0 * ldc + c0;
    if (job.B_i8) {
        const int G = job.K / job.group;
        ga_kernel_gemm_i8(r1 - r0, c1 - c0, job.K, job.group,
                          job.q + static_cast<ptrdiff_t>(r0) * job.K, job.K,
                          job.q_scales + static_cast<ptrdiff_t>(r0) * G, job.B_i8 + c0 * ldb,
                          job.ldb, job.w_scales + static_cast<ptrdiff_t>(c0) * G, C, job.ldc);
    } else if (job.B_f16) {
        ga_kernel_gemm_nt_f16(r1 - r0, c1 - c0, job.K, job.alpha, job.A + r0 * lda, job.lda,
                              job.B_f16 + c0 * ldb, job.ldb, job.beta, C, job.ldc);
    } else {
        ga_kernel_gemm_nt(r1 - r0, c1 - c0, job.K, job.alpha, job.A + r0 * lda, job.lda,
                          job.B_f32 + c0 * ldb, job.ldb, job.beta, C, job.ldc);
    }
    // Added after the kernel has written the block. Blocks do not overlap, so each element
    // receives its bias once.
    if (job.bias)
        for (int i = 0; i < r1 - r0; ++i)
            for (int j = 0; j < c1 - c0; ++j) C[i * ldc + j] += job.bias[c0 + j];
}

// Part p of P of [0, f): cuts on multiples of `align`, the last part ends at f.
template <typename T>
void cut(T f, int p, int P, T align, T *start, T *end) {
    *start = f * static_cast<T>(p) / static_cast<T>(P) / align * align;
    *end = p == P - 1 ? f : f * static_cast<T>(p + 1) / static_cast<T>(P) / align * align;
}

// Row ranges start on multiples of 8 where every part still gets rows, else of 4, 2 or 1,
// so that a few rows are not all given to one part while the caller waits. Column ranges
// start on multiples of 8, which never splits a block of four int8 weight rows.
int64_t row_alignment(int64_t M, int P) {
    // With M = 20 and P = 4, 8 needs 32 rows and fails while 4 needs 16 and holds, so cut gives
    // 0-4, 4-8, 8-12 and 12-20.
    int64_t align = 8;
    while (align > 1 && M < align * P) align /= 2;
    return align;
}

void gemm_part(void *arg, int p, int P) {
    const ga_gemm_job &job = *static_cast<const ga_gemm_job *>(arg);
    int64_t start, end;
    if (job.split_rows)
        cut<int64_t>(job.M, p, P, row_alignment(job.M, P), &start, &end);
    else
        cut<int64_t>(job.N, p, P, 8, &start, &end);
    // With fewer rows than parts, or few columns, some parts come out empty.
    if (start >= end) return;
    if (job.split_rows)
        gemm_block(job, static_cast<int>(start), static_cast<int>(end), 0, job.N);
    else
        gemm_block(job, 0, job.M, static_cast<int>(start), static_cast<int>(end));
}

void run_gemm(ga_gemm_job &job, ga_pool *pool) {
    // Columns are split only when N gives every thread at least 32 of them; with 4 threads that
    // means N of 128 or more.
    job.split_rows = job.N < split_columns_per_thread * ga_pool_size(pool);
    // Widened before the first multiplication, since M * N * K can exceed 32 bits.
    const int64_t work = int64_t{job.M} * job.N * job.K;
    ga_pool_run(work <= gemm_pool_threshold ? nullptr : pool, gemm_part, &job);
}

void quantize_part(void *arg, int p, int P) {
    const quantize_job &job = *static_cast<const quantize_job *>(arg);
    int64_t start, end;
    // Even cuts once there are two rows per part; below that single rows, so 5 rows over 4 parts
    // become 1, 1, 1 and 2.
    cut<int64_t>(job.rows, p, P, job.rows < 2 * P ? 1 : 2, &start, &end);
    if (start >= end) return;
    const int G = job.cols / job.group;
    ga_kernel_quantize_rows(job.x + start * job.cols, static_cast<int>(end - start), job.cols,
                            job.cols, job.group, job.q + start * job.cols, job.scales + start * G);
}

void unary_part(void *arg, int p, int P) {
    const unary_job &job = *static_cast<const unary_job *>(arg);
    uint64_t start, end;
    cut<uint64_t>(job.n, p, P, 8, &start, &end);
    if (start < end) job.fn(job.x + start, end - start);
}

// x / (1 + e^-x) in place. The exponentials go to a separate buffer because x is still needed as
// the numerator.
void silu(float *x, uint64_t n) {
    float e[exp_block];
    for (uint64_t i = 0; i < n; i += exp_block) {
        const int count = n - i < exp_block ? static_cast<int>(n - i) : exp_block;
        ga_kernel_exp_neg(x + i, e, count);
        for (int j = 0; j < count; ++j) x[i + j] = x[i + j] / (1.0f + e[j]);
    }
}

void sigmoid(float *x, uint64_t n) {
    float e[exp_block];
    for (uint64_t i = 0; i < n; i += exp_block) {
        const int count = n - i < exp_block ? static_cast<int>(n - i) : exp_block;
        ga_kernel_exp_neg(x + i, e, count);
        // A NaN input has e = 0 and so yields 1, whereas silu keeps the NaN through its numerator.
        for (int j = 0; j < count; ++j) x[i + j] = 1.0f / (1.0f + e[j]);
    }
}

void run_unary(void (*fn)(float *, uint64_t), float *x, uint64_t n, ga_pool *pool) {
    unary_job job{fn, x, n};
    ga_pool_run(n < elementwise_pool_threshold ? nullptr : pool, unary_part, &job);
}

// A product with its operands' shapes and strides; the caller sets the form of B.
ga_gemm_job product_job(int M, int N, int K, float alpha, const float *A, int lda, int ldb,
                        float beta, float *C, int ldc) {
    // Zeroed first, so the B pointers and bias that the caller leaves unset stay null, which
    // gemm_block relies on to choose its branch.
    ga_gemm_job job{};
    job.M = M;
    job.N = N;
    job.K = K;
    job.alpha = alpha;
    job.beta = beta;
    job.A = A;
    job.C = C;
    job.lda = lda;
    job.ldb = ldb;
    job.ldc = ldc;
    return job;
}

// y = x * W^T + bias, overwriting y.
ga_gemm_job linear_job(const float *x, int rows, int in, const float *bias, int out, float *y) {
    // All matrices are packed: x and W have stride in, y has stride out.
    ga_gemm_job job = product_job(rows, out, in, 1.0f, x, in, in, 0.0f, y, out);
    job.bias = bias;
    return job;
}

}  // namespace

void ga_gemm_nt(int M, int N, int K, float alpha, const float *A, int lda, const float *B, int ldb,
                float beta, float *C, int ldc, ga_pool *pool) {
    ga_gemm_job job = product_job(M, N, K, alpha, A, lda, ldb, beta, C, ldc);
    job.B_f32 = B;
    run_gemm(job, pool);
}

// B is K x N here, not transposed. Each row of C is built by adding scaled rows of B, which keeps
// the inner loop on consecutive memory. It runs entirely on the calling thread.
void ga_gemm_nn(int M, int N, int K, float alpha, const float *A, int lda, const float *B, int ldb,
                float beta, float *C, int ldc) {
    if (N <= 0) return;
    for (ptrdiff_t i = 0; i < M; ++i) {
        float *c = C + i * ldc;
        // A zero beta stores zeros without reading C, so old NaN values or uninitialised memory
        // cannot leak into the result.
        if (beta == 0.0f) {
            for (int j = 0; j < N; ++j) c[j] = 0.0f;
        } else {
            for (int j = 0; j < N; ++j) c[j] = beta * c[j];
        }
        for (ptrdiff_t k = 0; k < K; ++k) {
            const float s = alpha * A[i * lda + k];
            const float *b = B + k * ldb;
            const __m256 s8 = _mm256_set1_ps(s);
            int j = 0;
            for (; j + 8 <= N; j += 8)
                _mm256_storeu_ps(
                    c + j, _mm256_fmadd_ps(s8, _mm256_loadu_ps(b + j), _mm256_loadu_ps(c + j)));
            // The fused form rounds once, like the vector lanes, so a column's result does not
            // depend on whether it falls in the tail.
            for (; j < N; ++j) c[j] = std::fma(s, b[j], c[j]);
        }
    }
}

void ga_linear(const float *x, int rows, int in, const float *W, const float *bias, int out,
               float *y, ga_pool *pool) {
    ga_gemm_job job = linear_job(x, rows, in, bias, out, y);
    job.B_f32 = W;
    run_gemm(job, pool);
}

void ga_linear_f16(const float *x, int rows, int in, const uint16_t *W, const float *bias, int out,
                   float *y, ga_pool *pool) {
    ga_gemm_job job = linear_job(x, rows, in, bias, out, y);
    job.B_f16 = W;
    run_gemm(job, pool);
}

// q must hold rows * in codes and q_scales rows * (in / group) floats. A group of zero or less
// returns with y untouched.
void ga_linear_i8(const float *x, int rows, int in, const int8_t *W, const float *scales, int group,
                  const float *bias, int out, float *y, int8_t *q, float *q_scales, ga_pool *pool) {
    if (group <= 0) return;
    quantize_job quantize{x, rows, in, group, q, q_scales};
    // Quantising costs per element, so its limit counts inputs and is independent of the product's
    // own threshold.
    const bool small = int64_t{rows} * in < static_cast<int64_t>(elementwise_pool_threshold);
    ga_pool_run(small ? nullptr : pool, quantize_part, &quantize);
    ga_gemm_job job = linear_job(x, rows, in, bias, out, y);
    job.B_i8 = W;
    job.w_scales = scales;
    job.q = q;
    job.q_scales = q_scales;
    job.group = group;
    run_gemm(job, pool);
}

void ga_silu(float *x, uint64_t n, ga_pool *pool) {
    run_unary(silu, x, n, pool);
}

void ga_sigmoid(float *x, uint64_t n, ga_pool *pool) {
    run_unary(sigmoid, x, n, pool);
}

// Divides each row by its root mean square, then scales by w. The sum is complete before the row
// is written, so y may be x itself.
void ga_rms_norm(const float *x, int rows, int n, const float *w, float eps, float *y) {
    for (ptrdiff_t r = 0; r < rows; ++r) {
        const float *xr = x + r * n;
        float *yr = y + r * n;
        float ss = 0.0f;
        for (int j = 0; j < n; ++j) ss += xr[j] * xr[j];
        // A positive eps keeps an all-zero row from dividing by zero. For the row 3, 4 with
        // negligible eps, the mean square is 12.5 and inv about 0.283.
        const float inv = 1.0f / std::sqrt(ss / static_cast<float>(n) + eps);
        for (int j = 0; j < n; ++j) yr[j] = (inv * xr[j]) * w[j];
    }
}

const char *ga_math_backend(void) {
    return ga_kernel_name();
}

int ga_math_reads_f16(void) {
    return 1;
}

int ga_math_reads_i8(void) {
    return 1;
}
