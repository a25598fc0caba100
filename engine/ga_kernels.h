// Float kernels: C = alpha * A * B^T + beta * C with f32 A and f32 or half-precision B, and
// the vectorised e^-x under SiLU and sigmoid. AVX2/FMA/F16C, with a fixed order of rounding.
#pragma once

#include <cstdint>

// A is M x K (lda), B is N x K (ldb), C is M x N (ldc). Beta 0 (either sign) writes C
// without reading it.
void ga_kernel_gemm_nt(int M, int N, int K, float alpha, const float *A, int lda, const float *B,
                       int ldb, float beta, float *C, int ldc);
// The same with B in IEEE half precision, widened as it is loaded.
void ga_kernel_gemm_nt_f16(int M, int N, int K, float alpha, const float *A, int lda,
                           const uint16_t *B, int ldb, float beta, float *C, int ldc);
// out[i] = e^-x[i]; clamped so that it never overflows, NaN gives 0. out may be x.
void ga_kernel_exp_neg(const float *x, float *out, int n);
const char *ga_kernel_name(void);  // "avx2"
