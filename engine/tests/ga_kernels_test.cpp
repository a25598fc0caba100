// The float kernels against their scalar twins, bit for bit, over a table of shapes.
#include "ga_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernel_twins.h"

namespace {

// Row counts and widths that take every tile and every chunk remainder of the product.
const int sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 13, 16, 63, 64, 65, 257};
// NaN compares unequal even to itself, so results that may hold it are checked by bits or with
// std::isnan, not with EXPECT_EQ.
const float nan = std::numeric_limits<float>::quiet_NaN();

// A, B and C with strides wider than a row and pointers one element past an aligned start.
template <typename B>
struct product {
    int M, N, K, lda, ldb, ldc;
    std::vector<float> a;
    std::vector<B> b;
    std::vector<float> c;

    product(std::mt19937 &rng, int m, int n, int k)
        : M(m), N(n), K(k), lda(k + 3), ldb(k + 5), ldc(n + 1) {
        // The extra element in each array is the one skipped by the + 1 offsets in run(). It also
        // keeps those pointers valid when a dimension is 0.
        a = twins::random_floats(rng, size_t(M) * lda + 1);
        const std::vector<float> bf = twins::random_floats(rng, size_t(N) * ldb + 1);
        for (float v : bf) {
            // The element size selects the format: a two-byte B holds the bits of a half. Pushing
            // v directly would convert it to an integer, turning 0.25 into 0.
            if constexpr (sizeof(B) == 2)
                b.push_back(testing_model::half_from_float(v));
            else
                b.push_back(v);
        }
        c = twins::random_floats(rng, size_t(M) * ldc + 1);
    }

    // Starts from a fresh copy of c, so kernel and twin see the same old output and one product
    // can be run many times. Choosing the twin happens at run time, but the f16 kernel is chosen
    // at compile time, because a float pointer could not be passed to it.
    void run(float alpha, float beta, std::vector<float> &out, bool twin) const {
        out = c;
        if (twin)
            twins::gemm_nt(M, N, K, alpha, a.data() + 1, lda, b.data() + 1, ldb, beta,
                           out.data() + 1, ldc);
        else if constexpr (sizeof(B) == 2)
            ga_kernel_gemm_nt_f16(M, N, K, alpha, a.data() + 1, lda, b.data() + 1, ldb, beta,
                                  out.data() + 1, ldc);
        else
            ga_kernel_gemm_nt(M, N, K, alpha, a.data() + 1, lda, b.data() + 1, ldb, beta,
                              out.data() + 1, ldc);
    }
};

template <typename B>
void check_all_shapes() {
    std::mt19937 rng(7);
    const float betas[] = {0.0f, 1.0f, nan, -0.75f};
    int index = 0;
    for (int M : sizes)
        for (int N : sizes)
            for (int K : sizes) {
                const product<B> p(rng, M, N, K);
                // One beta per shape keeps the run short compared with trying all four. K = 0, 1,
                // 2, 3 take 0, 1, NaN and -0.75 in turn.
                const float beta = betas[index++ % 4];
                std::vector<float> got, want;
                p.run(1.25f, beta, got, false);
                p.run(1.25f, beta, want, true);
                ASSERT_EQ(twins::first_difference(got, want), -1)
                    << "M=" << M << " N=" << N << " K=" << K << " beta=" << beta;
            }
}

TEST(FloatProduct, F32MatchesTwinOverShapes) {
    check_all_shapes<float>();
}
TEST(FloatProduct, F16MatchesTwinOverShapes) {
    check_all_shapes<uint16_t>();
}

TEST(FloatProduct, EveryBetaOnPairsAndOddColumn) {
    std::mt19937 rng(11);
    // Negative zero compares equal to zero, so it has to clear the old output just as 0 does.
    for (float beta : {0.0f, -0.0f, 1.0f, nan, 3.0f})
        for (int N : {1, 2, 3, 9}) {
            const product<float> p(rng, 6, N, 77);
            std::vector<float> got, want;
            p.run(-0.5f, beta, got, false);
            p.run(-0.5f, beta, want, true);
            EXPECT_EQ(twins::first_difference(got, want), -1) << "N=" << N << " beta=" << beta;
        }
}

TEST(FloatProduct, BetaZeroOverwritesNanAndBetaOneKeepsIt) {
    // Row j of b holds j + 1 three times, so its product with {1, 2, 3} is 6 * (j + 1): 6, 12, 18.
    const std::vector<float> a = {1, 2, 3}, b = {1, 1, 1, 2, 2, 2, 3, 3, 3};
    std::vector<float> c(3, nan);
    ga_kernel_gemm_nt(1, 3, 3, 1.0f, a.data(), 3, b.data(), 3, 0.0f, c.data(), 3);
    EXPECT_EQ(c, (std::vector<float>{6, 12, 18}));
    // Only the first value becomes NaN again. The second call adds to the other two, giving 12 +
    // 12 = 24 and 18 + 18 = 36.
    c[0] = nan;
    ga_kernel_gemm_nt(1, 3, 3, 1.0f, a.data(), 3, b.data(), 3, 1.0f, c.data(), 3);
    EXPECT_TRUE(std::isnan(c[0]));
    EXPECT_EQ(c[1], 24.0f);
    EXPECT_EQ(c[2], 36.0f);
}

TEST(FloatProduct, RowsAndColumnsOutsideTheBlockAreNotTouched) {
    std::mt19937 rng(3);
    const int M = 5, N = 3, K = 13, ldc = 8;
    // Both a and c have nine rows though M is 5, so a kernel that ran past row 4 would stay inside
    // the arrays and show up as a changed 42.
    const std::vector<float> a = twins::random_floats(rng, 9 * K),
                             b = twins::random_floats(rng, N * K);
    std::vector<float> c(9 * ldc, 42.0f);
    ga_kernel_gemm_nt(M, N, K, 1.0f, a.data(), K, b.data(), K, 0.0f, c.data(), ldc);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < ldc; ++j) {
            if (i >= M || j >= N) {
                EXPECT_EQ(c[i * ldc + j], 42.0f) << i << "," << j;
            }
        }
}

TEST(FloatProduct, EmptyKGivesBetaTimesC) {
    std::vector<float> c = {2, 4, 6};
    // With K = 0 there is nothing to read, so null inputs with zero strides must be accepted while
    // C is still scaled.
    ga_kernel_gemm_nt(1, 3, 0, 1.0f, nullptr, 0, nullptr, 0, 0.5f, c.data(), 3);
    EXPECT_EQ(c, (std::vector<float>{1, 2, 3}));
    ga_kernel_gemm_nt(1, 3, 0, 1.0f, nullptr, 0, nullptr, 0, 0.0f, c.data(), 3);
    EXPECT_EQ(c, (std::vector<float>{0, 0, 0}));
}

TEST(FloatProduct, HalfWeightsAreWidenedExactly) {
    // 2049 is not a half: it rounds to 2048; 1/3 widens to 0.333251953125.
    const std::vector<uint16_t> b = {testing_model::half_from_float(2049.0f),
                                     testing_model::half_from_float(1.0f / 3.0f)};
    const float a = 1.0f;
    float c[2];
    // With K = 1 and a = 1 each product is the widened weight itself, so no other rounding can
    // hide an error.
    ga_kernel_gemm_nt_f16(1, 2, 1, 1.0f, &a, 1, b.data(), 1, 0.0f, c, 2);
    EXPECT_EQ(c[0], 2048.0f);
    EXPECT_EQ(c[1], 0.333251953125f);
}

TEST(Exponential, MatchesTwinOverARangeOfInputs) {
    std::vector<float> x;
    for (float v = -100.0f; v <= 100.0f; v += 0.0137f) x.push_back(v);
    for (float v :
         {0.0f, -0.0f, 1.0f, 87.68313f, 87.5f, -88.3762626647949f, -1000.0f, 1e30f, nan,
          std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
        x.push_back(v);
    // The short lengths use the first values of x: 7 is less than one eight-float vector, so it
    // runs the tail alone, and 0 must write nothing.
    for (size_t n : {x.size(), size_t(7), size_t(1), size_t(0)}) {
        std::vector<float> got(n, -1.0f), want(n);
        ga_kernel_exp_neg(x.data(), got.data(), int(n));
        for (size_t i = 0; i < n; ++i) want[i] = twins::exp_neg(x[i]);
        EXPECT_EQ(twins::first_difference(got, want), -1) << n;
    }
}

TEST(Exponential, KnownValuesAndClamps) {
    const float big = std::numeric_limits<float>::max();
    const std::vector<float> x = {0.0f, 1.0f, 87.68313f, 200.0f, 87.5f, -88.3762626647949f,
                                  -big, nan};
    std::vector<float> e(x.size());
    ga_kernel_exp_neg(x.data(), e.data(), int(x.size()));
    EXPECT_EQ(e[0], 1.0f);
    EXPECT_FLOAT_EQ(e[1], 0.36787945f);
    EXPECT_EQ(e[2], 0.0f);
    EXPECT_EQ(e[3], 0.0f);
    // The smallest normal float is about 1.18e-38, so this result is subnormal. Code that flushed
    // such values to zero would fail here.
    EXPECT_EQ(std::fpclassify(e[4]), FP_SUBNORMAL);
    EXPECT_NEAR(e[4], 9.98e-39f, 0.01e-39f);
    EXPECT_FLOAT_EQ(e[5], 2.4061436e38f);
    // Inputs below about -88.376 are clamped, so the result stays finite at about 2.4e38 and does
    // not become infinity.
    EXPECT_EQ(e[6], e[5]);
    EXPECT_EQ(e[7], 0.0f);
}

TEST(Exponential, TailWritesOnlyTheWantedValues) {
    const float x[3] = {0.0f, 0.0f, 0.0f};
    // Eight floats are the width of one vector, so a tail that stored a full vector would
    // overwrite the 5 checked at index 3.
    float out[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    ga_kernel_exp_neg(x, out, 3);
    EXPECT_EQ(out[2], 1.0f);
    EXPECT_EQ(out[3], 5.0f);
    EXPECT_STREQ(ga_kernel_name(), "avx2");
}

}  // namespace
