// Int8 kernels with one float scale per group of consecutive inputs: activation quantisation,
// the interleaved weight-scale layout, and the product with exact 32-bit sums per group.
#pragma once

#include <cstdint>

// Symmetric int8 per row and group: scale amax / 127 (1 for an all-zero group), codes
// lrint(127 / amax * x). x rows have stride ldx; q is packed rows x cols, scales rows x G.
void ga_kernel_quantize_rows(const float *x, int rows, int cols, int ldx, int group, int8_t *q,
                             float *scales);
// scales [out][G] to [ceil(out / 4)][G][4]; missing rows of the last block repeat row out - 1.
void ga_kernel_i8_interleave_scales(const float *scales, int out, int groups, float *dst);
// C (M x N) = sum over groups of (ws * as) * dot(A group, W group); C is overwritten, never read.
// A is M x K quantised (lda) with a_scales M x (K / group); W is N x K (ldb) with w_scales
// interleaved, starting at the block of W row 0.
void ga_kernel_gemm_i8(int M, int N, int K, int group, const int8_t *A, int lda,
                       const float *a_scales, const int8_t *W, int ldb, const float *w_scales,
                       float *C, int ldc);
int ga_kernel_i8_pairs(int group);    // 0: weights are never packed in row pairs
const char *ga_kernel_i8_name(void);  // "avx2"
