// The numeric operations: results against the scalar twins, the same bits with and without
// worker pools of several sizes, and the element-wise functions and norm at their edges.
#include "ga_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "ga_kernels_i8.h"
#include "ga_pool.h"
#include "kernel_twins.h"

namespace {

// Computes each expected result once, with the scalar twins or a plain loop, then repeats the
// pooled operations for every entry of pools() on a fresh output. Equality is by bits, so cutting
// the work differently must not change the order of any float sum. Outputs that must be
// overwritten start as NaN, which survives if a cell is skipped or added to. The matrix product
// without transposition and the norm take no pool and are compared with loops written in the
// tests.
const float nan = std::numeric_limits<float>::quiet_NaN();

// A unique_ptr does not call its deleter for a null pointer, so the entry without a pool never
// reaches ga_pool_free.
struct pool_deleter {
    void operator()(ga_pool *p) const { ga_pool_free(p); }
};
using pool_ptr = std::unique_ptr<ga_pool, pool_deleter>;

// No pool first, then pools of 2, 3, 4 and 7 threads.
std::vector<pool_ptr> pools() {
    std::vector<pool_ptr> out;
    // The null entry runs everything on the calling thread, so it is compared with the expected
    // result before any split is tried.
    out.emplace_back(nullptr);
    for (int n : {2, 3, 4, 7}) out.emplace_back(ga_pool_new(n));
    return out;
}

// Shapes on both sides of the pool threshold and of the row/column split for each pool size.
struct shape {
    int M, N, K;
};
// Work goes to the pool from 2^18 = 262144 multiply-adds: 64 x 64 x 64 is exactly that, 64 x 64 x
// 63 falls short and 1 x 300 x 874 = 262200 just passes. The split is by columns when each thread
// gets 32 or more: 40 columns on two threads are cut by rows, 1000 on seven by columns.
const shape shapes[] = {{64, 64, 64},  {64, 64, 63},  {1, 300, 874}, {37, 300, 100}, {130, 40, 64},
                        {9, 255, 128}, {9, 256, 128}, {5, 449, 129}, {200, 7, 257},  {3, 1000, 96}};

// Takes y by value and returns the changed copy. The bias is added once, after the whole sum;
// starting the sum from the bias would round differently and break the bit comparison.
std::vector<float> with_bias(std::vector<float> y, const std::vector<float> &bias, int rows,
                             int out) {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < out; ++j) y[size_t(i) * out + j] += bias[j];
    return y;
}

TEST(GemmNt, SameBitsAsTheTwinWithAnyPool) {
    std::mt19937 rng(21);
    for (const shape &s : shapes) {
        const int lda = s.K + 1, ldb = s.K + 2, ldc = s.N + 3;
        const std::vector<float> a = twins::random_floats(rng, size_t(s.M) * lda);
        const std::vector<float> b = twins::random_floats(rng, size_t(s.N) * ldb);
        const std::vector<float> c0 = twins::random_floats(rng, size_t(s.M) * ldc);
        for (float beta : {0.0f, 1.0f, nan}) {
            // The expected output does not depend on the pool, so it is computed once per beta and
            // reused for every pool size.
            std::vector<float> want = c0;
            twins::gemm_nt(s.M, s.N, s.K, 0.75f, a.data(), lda, b.data(), ldb, beta, want.data(),
                           ldc);
            for (const pool_ptr &pool : pools()) {
                // Each run starts from the same c0, since beta = 1 adds to the old contents. The
                // three gap columns are compared too, so a thread writing past its columns is
                // caught.
                std::vector<float> got = c0;
                ga_gemm_nt(s.M, s.N, s.K, 0.75f, a.data(), lda, b.data(), ldb, beta, got.data(),
                           ldc, pool.get());
                ASSERT_EQ(twins::first_difference(got, want), -1)
                    << s.M << "x" << s.N << "x" << s.K << " threads " << ga_pool_size(pool.get());
            }
        }
    }
}

TEST(Linear, F32AndF16WithBiasOverwriteYWithAnyPool) {
    std::mt19937 rng(22);
    for (const shape &s : shapes) {
        const std::vector<float> x = twins::random_floats(rng, size_t(s.M) * s.K);
        const std::vector<float> wf = twins::random_floats(rng, size_t(s.N) * s.K);
        const std::vector<float> bias = twins::random_floats(rng, s.N);
        std::vector<uint16_t> wh;
        // The same weights are rounded to halves, so the f16 result has its own expected values
        // and is not compared with the f32 one.
        for (float v : wf) wh.push_back(testing_model::half_from_float(v));
        std::vector<float> want_f32(size_t(s.M) * s.N), want_f16 = want_f32;
        twins::gemm_nt(s.M, s.N, s.K, 1.0f, x.data(), s.K, wf.data(), s.K, 0.0f, want_f32.data(),
                       s.N);
        twins::gemm_nt(s.M, s.N, s.K, 1.0f, x.data(), s.K, wh.data(), s.K, 0.0f, want_f16.data(),
                       s.N);
        want_f32 = with_bias(want_f32, bias, s.M, s.N);
        want_f16 = with_bias(want_f16, bias, s.M, s.N);
        for (const pool_ptr &pool : pools()) {
            std::vector<float> y(size_t(s.M) * s.N, nan);
            ga_linear(x.data(), s.M, s.K, wf.data(), bias.data(), s.N, y.data(), pool.get());
            ASSERT_EQ(twins::first_difference(y, want_f32), -1) << s.M << "x" << s.N << "x" << s.K;
            // Refilled so that the f16 call cannot pass on values left by the f32 call.
            y.assign(y.size(), nan);
            ga_linear_f16(x.data(), s.M, s.K, wh.data(), bias.data(), s.N, y.data(), pool.get());
            ASSERT_EQ(twins::first_difference(y, want_f16), -1) << s.M << "x" << s.N << "x" << s.K;
        }
    }
}

TEST(Linear, NoBiasAddsNothing) {
    // The rows of w are {3, 4} and {5, 6}: 1 * 3 + 2 * 4 = 11 and 1 * 5 + 2 * 6 = 17.
    const std::vector<float> x = {1, 2}, w = {3, 4, 5, 6};
    std::vector<float> y(2, nan);
    ga_linear(x.data(), 1, 2, w.data(), nullptr, 2, y.data(), nullptr);
    EXPECT_EQ(y, (std::vector<float>{11, 17}));
}

TEST(Linear, Int8MatchesQuantiseThenProductWithAnyPool) {
    std::mt19937 rng(23);
    struct case_ {
        int rows, in, out, group;
    };
    // Quantisation on and off the pool (rows x in against 8192), odd row counts, columns
    // cut on multiples of 8, groups for the vector and the scalar block.
    const case_ cases[] = {{16, 256, 256, 32}, {33, 384, 520, 64}, {7, 1024, 300, 16},
                           {31, 264, 130, 24}, {128, 64, 70, 8},   {2, 4096, 1025, 32},
                           {1, 512, 64, 32}};
    // Rows times inputs lie on both sides of 8192: 31 x 264 = 8184 stays below, 128 x 64 is
    // exactly 8192 and 33 x 384 = 12672 is above.
    for (const case_ &c : cases) {
        const int G = c.in / c.group;
        const std::vector<float> x = twins::random_floats(rng, size_t(c.rows) * c.in, 3.0f);
        const std::vector<int8_t> w = twins::random_i8(rng, size_t(c.out) * c.in);
        const std::vector<float> ws = twins::random_floats(rng, size_t(c.out) * G, 0.01f);
        const std::vector<float> bias = twins::random_floats(rng, c.out);
        // The operation takes the interleaved scales and the twin the plain ones, so both arrays
        // are kept. The size is rounded up to whole blocks of four output rows.
        std::vector<float> wi(size_t((c.out + 3) / 4) * G * 4);
        ga_kernel_i8_interleave_scales(ws.data(), c.out, G, wi.data());

        std::vector<int8_t> q(size_t(c.rows) * c.in);
        std::vector<float> qs(size_t(c.rows) * G), want(size_t(c.rows) * c.out);
        // The expected result is built in the two stages the operation combines, codes and scales
        // first and then their product, so q can also be checked on its own below.
        twins::quantize_rows(x.data(), c.rows, c.in, c.in, c.group, q.data(), qs.data());
        twins::gemm_i8(c.rows, c.out, c.in, c.group, q.data(), c.in, qs.data(), w.data(), c.in,
                       ws.data(), want.data(), c.out);
        want = with_bias(want, bias, c.rows, c.out);
        for (const pool_ptr &pool : pools()) {
            // The caller supplies the scratch space for codes and scales. Filling it with 99 and
            // NaN shows that the call writes it before reading it.
            std::vector<int8_t> scratch_q(q.size(), 99);
            std::vector<float> scratch_s(qs.size(), nan), y(want.size(), nan);
            ga_linear_i8(x.data(), c.rows, c.in, w.data(), wi.data(), c.group, bias.data(), c.out,
                         y.data(), scratch_q.data(), scratch_s.data(), pool.get());
            ASSERT_EQ(twins::first_difference(y, want), -1)
                << c.rows << "x" << c.in << "->" << c.out << " threads "
                << ga_pool_size(pool.get());
            // Comparing the codes as well tells a quantisation error apart from one in the
            // product.
            ASSERT_EQ(scratch_q, q);
        }
    }
}

TEST(Elementwise, SiluAndSigmoidSameBitsWithAnyPool) {
    std::mt19937 rng(24);
    for (uint64_t n : {uint64_t(1), uint64_t(1023), uint64_t(1025), uint64_t(8191), uint64_t(8192),
                       uint64_t(20003)}) {
        const std::vector<float> x = twins::random_floats(rng, n, 30.0f);
        std::vector<float> want_silu(n), want_sigmoid(n);
        for (uint64_t i = 0; i < n; ++i) {
            const float e = twins::exp_neg(x[i]);
            // One division, as x / (1 + e). Multiplying x by the finished sigmoid would round once
            // more and could change the last bit.
            want_silu[i] = x[i] / (1.0f + e);
            want_sigmoid[i] = 1.0f / (1.0f + e);
        }
        for (const pool_ptr &pool : pools()) {
            std::vector<float> y = x;
            ga_silu(y.data(), n, pool.get());
            ASSERT_EQ(twins::first_difference(y, want_silu), -1) << n;
            // Both functions work in place, so the input must be restored before the second one.
            y = x;
            ga_sigmoid(y.data(), n, pool.get());
            ASSERT_EQ(twins::first_difference(y, want_sigmoid), -1) << n;
        }
    }
}

TEST(Elementwise, KnownValues) {
    std::vector<float> s = {0.0f, 100.0f, -100.0f};
    ga_silu(s.data(), s.size(), nullptr);
    EXPECT_EQ(s[0], 0.0f);
    // The exponential of -100 is returned as exactly 0, which leaves 100 / 1.
    EXPECT_EQ(s[1], 100.0f);
    // This value comes from the clamp in the exponential, which stops at about 2.406e38: -100 /
    // 2.406e38 is about -4.156e-37. Without the clamp the result would be far closer to zero.
    EXPECT_NEAR(s[2], -4.156e-37f, 0.001e-37f);
    std::vector<float> g = {0.0f, 100.0f};
    ga_sigmoid(g.data(), g.size(), nullptr);
    EXPECT_EQ(g[0], 0.5f);
    EXPECT_EQ(g[1], 1.0f);
}

TEST(GemmNn, BetaRulesAndFusedSteps) {
    std::mt19937 rng(25);
    // Here b holds K rows of N values, unlike in the transposed product, so ldb has to cover N.
    const int M = 5, N = 19, K = 7, lda = 9, ldb = 21, ldc = 23;
    const std::vector<float> a = twins::random_floats(rng, M * lda),
                             b = twins::random_floats(rng, K * ldb);
    std::vector<float> c0 = twins::random_floats(rng, M * ldc);
    // This is row 0, column 3, inside the block: both zeros must clear the NaN, and the other
    // betas must keep it.
    c0[3] = nan;
    for (float beta : {0.0f, -0.0f, 1.0f, 0.5f, nan}) {
        std::vector<float> want = c0, got = c0;
        for (int i = 0; i < M; ++i)
            for (int j = 0; j < N; ++j) {
                float &c = want[i * ldc + j];
                // Zero is a separate case because 0 * NaN is NaN. The comparison is also true for
                // -0.0.
                c = beta == 0.0f ? 0.0f : beta * c;
                // The factor 1.5 * a is rounded first, then multiplied by b and added to c with a
                // single rounding. Both this grouping and the rising order of k affect the last
                // bit.
                for (int k = 0; k < K; ++k) c = std::fma(1.5f * a[i * lda + k], b[k * ldb + j], c);
            }
        ga_gemm_nn(M, N, K, 1.5f, a.data(), lda, b.data(), ldb, beta, got.data(), ldc);
        EXPECT_EQ(twins::first_difference(got, want), -1) << beta;
    }
    std::vector<float> untouched = c0;
    // With no columns nothing may be written, not even the clearing that beta = 0 would otherwise
    // ask for.
    ga_gemm_nn(M, 0, K, 1.0f, a.data(), lda, b.data(), ldb, 0.0f, untouched.data(), ldc);
    EXPECT_EQ(twins::first_difference(untouched, c0), -1);
}

TEST(RmsNorm, RowsInPlaceAndZeros) {
    std::mt19937 rng(26);
    const int rows = 3, n = 37;
    std::vector<float> x = twins::random_floats(rng, rows * n, 2.0f),
                       w = twins::random_floats(rng, n);
    // The last row is all zeros, so its sum of squares is 0 and only the epsilon keeps the norm
    // finite.
    for (int j = 0; j < n; ++j) x[2 * n + j] = 0.0f;
    std::vector<float> want(rows * n);
    for (int r = 0; r < rows; ++r) {
        float ss = 0.0f;
        for (int j = 0; j < n; ++j) {
            // Written as a separate multiply and add, not std::fma: a fused step would skip one
            // rounding and could give other bits.
            const float sq = x[r * n + j] * x[r * n + j];
            ss += sq;
        }
        // For the zero row this is 1 / sqrt(1e-6), about 1000, and 1000 * 0 is still 0. Without
        // the epsilon it would be infinity times 0, which is NaN.
        const float inv = 1.0f / std::sqrt(ss / float(n) + 1e-6f);
        for (int j = 0; j < n; ++j) want[r * n + j] = (inv * x[r * n + j]) * w[j];
    }
    std::vector<float> y(rows * n, nan);
    ga_rms_norm(x.data(), rows, n, w.data(), 1e-6f, y.data());
    EXPECT_EQ(twins::first_difference(y, want), -1);
    for (int j = 0; j < n; ++j) EXPECT_EQ(std::fabs(y[2 * n + j]), 0.0f);
    // The output may be the input array itself. This call comes last because it destroys x, which
    // the call above still needed.
    ga_rms_norm(x.data(), rows, n, w.data(), 1e-6f, x.data());
    EXPECT_EQ(twins::first_difference(x, want), -1);
}

TEST(MathQueries, KernelSetAndStoredForms) {
    EXPECT_STREQ(ga_math_backend(), "avx2");
    EXPECT_EQ(ga_math_reads_f16(), 1);
    EXPECT_EQ(ga_math_reads_i8(), 1);
}

}  // namespace
