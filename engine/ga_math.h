// Numeric operations on row-major float matrices with explicit row strides: the products,
// the linear layers for f32, f16 and int8 weights, SiLU, sigmoid and RMS norm. Decides
// whether a piece of work is worth the pool and how to cut it. Every pool may be NULL.
#pragma once

#include <cstdint>

struct ga_pool;

// C = alpha * A * B^T + beta * C; A is M x K, B is N x K, C is M x N.
void ga_gemm_nt(int M, int N, int K, float alpha, const float *A, int lda, const float *B, int ldb,
                float beta, float *C, int ldc, ga_pool *pool);
// C = alpha * A * B + beta * C with B of K x N; always on the calling thread.
void ga_gemm_nn(int M, int N, int K, float alpha, const float *A, int lda, const float *B, int ldb,
                float beta, float *C, int ldc);

// y = x * W^T + bias: x is rows x in, W is out x in, y is rows x out (packed); bias may be NULL.
void ga_linear(const float *x, int rows, int in, const float *W, const float *bias, int out,
               float *y, ga_pool *pool);
void ga_linear_f16(const float *x, int rows, int in, const uint16_t *W, const float *bias, int out,
                   float *y, ga_pool *pool);
// Int8 W with interleaved per-group scales. q (rows x in bytes) and q_scales (rows x in / group
// floats) are the caller's scratch, written before they are read.
void ga_linear_i8(const float *x, int rows, int in, const int8_t *W, const float *scales, int group,
                  const float *bias, int out, float *y, int8_t *q, float *q_scales, ga_pool *pool);

// In place: x / (1 + e^-x) and 1 / (1 + e^-x).
void ga_silu(float *x, uint64_t n, ga_pool *pool);
void ga_sigmoid(float *x, uint64_t n, ga_pool *pool);
// y = x * w / sqrt(mean(x^2) + eps) per row of n; y may be x.
void ga_rms_norm(const float *x, int rows, int n, const float *w, float eps, float *y);

const char *ga_math_backend(void);  // "avx2"
int ga_math_reads_f16(void);        // 1: f16 weights are used as stored
int ga_math_reads_i8(void);         // 1: int8 weights are used as stored
