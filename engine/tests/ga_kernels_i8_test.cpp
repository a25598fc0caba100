// The int8 kernels against their scalar twins, bit for bit: quantisation, the scale layout
// and the product with either inner block.
#include "ga_kernels_i8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernel_twins.h"

namespace {

// Feeds the same seeded random input to a kernel and to its scalar twin, then compares the whole
// output buffers. The twin reads weight scales in plain order, one row after another, while the
// kernel needs them regrouped, so the product tests send one set of scales through interleave()
// for the kernel and hand the plain set to the twin. Output buffers start at a marker value, which
// exposes stray writes and results added to old contents. Where random data cannot reach the
// largest sums, codes are fixed and some results are also checked against numbers worked out by
// hand.
const int sizes[] = {0, 1, 3, 4, 5, 7, 8, 13, 63, 64, 65};
const int groups[] = {8, 16, 24, 32, 64};

std::vector<float> interleave(const std::vector<float> &scales, int out, int G) {
    // The row count is rounded up to whole blocks of four, and each block holds four slots per
    // group: 5 rows of 3 groups need 2 * 3 * 4 = 24 floats. The -1 fill makes a slot the kernel
    // skipped visible to the layout test.
    std::vector<float> dst(size_t((out + 3) / 4) * G * 4, -1.0f);
    ga_kernel_i8_interleave_scales(scales.data(), out, G, dst.data());
    return dst;
}

TEST(Int8Product, MatchesTwinForEveryGroupAndShape) {
    std::mt19937 rng(5);
    // With blocks = 0 both K and G are zero, so the kernel has to agree with the twin on an empty
    // sum as well as on M = 0 and N = 0.
    for (int group : groups)
        for (int blocks : {0, 1, 3, 5})
            for (int M : sizes)
                for (int N : sizes) {
                    const int K = group * blocks, G = blocks;
                    // Strides are wider than the rows, so code that took K or N for the stride
                    // would read or write the wrong elements.
                    const int lda = K + 3, ldb = K + 1, ldc = N + 2;
                    // The extra element makes room for the offset of one used in the calls. It
                    // also keeps a.data() + 1 a valid end pointer when M is 0.
                    const std::vector<int8_t> a = twins::random_i8(rng, size_t(M) * lda + 1);
                    const std::vector<int8_t> w = twins::random_i8(rng, size_t(N) * ldb + 1);
                    const std::vector<float> as =
                        twins::random_floats(rng, size_t(M) * G + 1, 0.1f);
                    const std::vector<float> ws = twins::random_floats(rng, size_t(N) * G, 0.1f);
                    const std::vector<float> wi = interleave(ws, N, G);
                    // Both buffers start at 7 and are compared whole, so a write into the two gap
                    // columns of a row, or into the element before the first row, counts as a
                    // difference.
                    std::vector<float> got(size_t(M) * ldc + 1, 7.0f), want = got;
                    ga_kernel_gemm_i8(M, N, K, group, a.data() + 1, lda, as.data() + 1,
                                      w.data() + 1, ldb, wi.data(), got.data() + 1, ldc);
                    twins::gemm_i8(M, N, K, group, a.data() + 1, lda, as.data() + 1, w.data() + 1,
                                   ldb, ws.data(), want.data() + 1, ldc);
                    ASSERT_EQ(twins::first_difference(got, want), -1)
                        << "group=" << group << " M=" << M << " N=" << N << " K=" << K;
                }
}

TEST(Int8Product, LongRowsCoveredInSeveralRanges) {
    // Rows longer than the vector block's stage, for groups that fill it exactly or not.
    std::mt19937 rng(6);
    for (int group : {16, 32, 64, 96, 24}) {
        // K is the largest multiple of the group that fits in 4160: group 64 gives 65 groups and K
        // = 4160, group 96 gives 43 groups and K = 4128.
        const int K = group * (4160 / group), G = K / group, M = 6, N = 7;
        const std::vector<int8_t> a = twins::random_i8(rng, size_t(M) * K),
                                  w = twins::random_i8(rng, size_t(N) * K);
        const std::vector<float> as = twins::random_floats(rng, size_t(M) * G, 0.1f);
        const std::vector<float> ws = twins::random_floats(rng, size_t(N) * G, 0.1f);
        const std::vector<float> wi = interleave(ws, N, G);
        // The kernel's output starts at 5 and the twin's at 0, so they can agree only if the
        // product overwrites its output and does not add to it.
        std::vector<float> got(M * N, 5.0f), want(M * N);
        ga_kernel_gemm_i8(M, N, K, group, a.data(), K, as.data(), w.data(), K, wi.data(),
                          got.data(), N);
        twins::gemm_i8(M, N, K, group, a.data(), K, as.data(), w.data(), K, ws.data(), want.data(),
                       N);
        EXPECT_EQ(twins::first_difference(got, want), -1) << group;
    }
}

TEST(Int8Product, ExtremeCodesSumExactly) {
    // Longest rows the loader accepts, every product at its largest magnitude.
    const int K = 16384;
    for (int group : {16384, 8192, 24 * 16}) {
        // Rounds the row down to whole groups: 384 does not divide 16384, so k becomes 42 * 384 =
        // 16128, while the other two groups keep the full length.
        const int k = K / group * group, G = k / group;
        std::vector<int8_t> a(size_t(4) * k, -128), w(size_t(5) * k, -128);
        // This touches W row 0 only, so its products mix -128 * 127 = -16256 with -128 * -128 =
        // 16384. Rows 1 to 4 stay at -128 and give the largest positive sum.
        for (int i = 0; i < k; i += 3) w[i] = 127;
        std::vector<float> as(size_t(4) * G, 1.0f), ws(size_t(5) * G, 1.0f);
        const std::vector<float> wi = interleave(ws, 5, G);
        std::vector<float> got(20), want(20);
        ga_kernel_gemm_i8(4, 5, k, group, a.data(), k, as.data(), w.data(), k, wi.data(),
                          got.data(), 5);
        twins::gemm_i8(4, 5, k, group, a.data(), k, as.data(), w.data(), k, ws.data(), want.data(),
                       5);
        EXPECT_EQ(twins::first_difference(got, want), -1) << group;
        if (group == K) {
            // With one group and unit scales the result is the bare integer sum, 16384 * 16384 =
            // 2^28. That fits in 32 bits and, being a power of two, is exact in a float.
            EXPECT_EQ(got[1], float(int64_t(K) * 128 * 128));  // row 0, W row 1
        }
    }
}

TEST(Int8Product, QuantisedCodesMatchTwinOnEveryRowCount) {
    // Codes in [-127, 127], as the quantiser makes them, take the byte-multiply blocks of one,
    // two and four rows; W keeps its full range, -128 included. Extremes: every product at
    // its largest magnitude, with either sign.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> code(-127, 127);
    // A zero in either field means no fixed value: that operand keeps random codes. The first
    // entry below is therefore the fully random case.
    struct extreme {
        int8_t a, w;
    };
    // The fixed pairs give products of -16256, 16256 and -16129, so sums are pushed towards both
    // ends of the range.
    const extreme extremes[] = {{0, 0}, {127, -128}, {-127, -128}, {-127, 127}};
    for (int group : {32, 64, 96})
        for (int M : {1, 2, 3, 4, 5, 6, 7, 9, 16, 17})
            for (int N : {1, 4, 5, 13})
                for (const extreme &x : extremes) {
                    const int K = group * 3, G = 3, lda = K + 5, ldb = K + 2;
                    std::vector<int8_t> a(size_t(M) * lda),
                        w = twins::random_i8(rng, size_t(N) * ldb);
                    // The random branch draws from code and not from random_i8, because the
                    // activations here must never hold -128.
                    for (int8_t &v : a) v = x.a ? x.a : int8_t(code(rng));
                    if (x.w)
                        for (int8_t &v : w) v = x.w;
                    const std::vector<float> as = twins::random_floats(rng, size_t(M) * G, 0.1f);
                    const std::vector<float> ws = twins::random_floats(rng, size_t(N) * G, 0.1f);
                    const std::vector<float> wi = interleave(ws, N, G);
                    std::vector<float> got(size_t(M) * N, 9.0f), want(got.size());
                    ga_kernel_gemm_i8(M, N, K, group, a.data(), lda, as.data(), w.data(), ldb,
                                      wi.data(), got.data(), N);
                    twins::gemm_i8(M, N, K, group, a.data(), lda, as.data(), w.data(), ldb,
                                   ws.data(), want.data(), N);
                    ASSERT_EQ(twins::first_difference(got, want), -1)
                        << "group=" << group << " M=" << M << " N=" << N << " a=" << int(x.a)
                        << " w=" << int(x.w);
                }
    // Eight rows and more stage W in ranges of whole groups; rows longer than one range, and
    // blocks of W rows cut short at the end.
    for (int group : {32, 64, 2048})
        for (int M : {8, 12})
            for (int N : {3, 7, 12}) {
                // Whole groups again: group 32 gives 130 groups, group 64 gives 65, and group 2048
                // gives only 2, with K = 4096.
                const int K = 4160 / group * group, G = K / group;
                std::vector<int8_t> a(size_t(M) * K), w = twins::random_i8(rng, size_t(N) * K);
                for (int8_t &v : a) v = int8_t(code(rng));
                const std::vector<float> as = twins::random_floats(rng, size_t(M) * G, 0.1f);
                const std::vector<float> ws = twins::random_floats(rng, size_t(N) * G, 0.1f);
                std::vector<float> got(size_t(M) * N, 9.0f), want(got.size());
                // The vector returned by interleave() is a temporary that lives until the end of
                // this full expression, so its pointer stays valid for the whole call. Keeping the
                // pointer in a variable before the call would leave it dangling.
                ga_kernel_gemm_i8(M, N, K, group, a.data(), K, as.data(), w.data(), K,
                                  interleave(ws, N, G).data(), got.data(), N);
                twins::gemm_i8(M, N, K, group, a.data(), K, as.data(), w.data(), K, ws.data(),
                               want.data(), N);
                ASSERT_EQ(twins::first_difference(got, want), -1)
                    << "group=" << group << " M=" << M << " N=" << N << " K=" << K;
            }
    // The longest row the loader accepts, a * w = -127 * -128 everywhere: 16384 * 16256.
    const int K = 16384;
    std::vector<int8_t> a(size_t(2) * K, -127), w(size_t(4) * K, -128);
    // There are 512 groups per row, each summing to 32 * 16256 = 520192 = 127 * 4096. After n
    // groups the total is n * 127 * 4096 with n * 127 at most 65024, so the float sum is exact in
    // any order and the check can ask for equality.
    std::vector<float> as(size_t(2) * (K / 32), 1.0f), ws(size_t(4) * (K / 32), 1.0f);
    std::vector<float> got(8);
    ga_kernel_gemm_i8(2, 4, K, 32, a.data(), K, as.data(), w.data(), K,
                      interleave(ws, 4, K / 32).data(), got.data(), 4);
    for (float v : got) EXPECT_EQ(v, float(int64_t(K) * 127 * 128));
}

TEST(Int8Product, PartialBlocksWriteOnlyValidRowsAndColumns) {
    // M = 3, N = 5: the fifth column comes from a W block whose slots all repeat row 4;
    // group 32 takes the vector block, group 24 the scalar one.
    std::mt19937 rng(9);
    const int M = 3, N = 5, K = 96;
    const std::vector<int8_t> a = twins::random_i8(rng, M * K), w = twins::random_i8(rng, N * K);
    for (int group : {32, 24}) {
        const int G = K / group;
        const std::vector<float> as(size_t(M) * G, 0.5f), ws(size_t(N) * G, 0.25f);
        const std::vector<float> wi = interleave(ws, N, G);
        // The kernel writes into an 8 x 8 field with a stride of 8, while the twin's result is
        // packed with a stride of N. This is why the comparison below uses two index formulas.
        std::vector<float> got(size_t(8) * 8, 3.0f), want(M * N);
        ga_kernel_gemm_i8(M, N, K, group, a.data(), K, as.data(), w.data(), K, wi.data(),
                          got.data(), 8);
        twins::gemm_i8(M, N, K, group, a.data(), K, as.data(), w.data(), K, ws.data(), want.data(),
                       N);
        // Of the 64 cells, the 15 inside M x N must equal the twin bit for bit and the other 49
        // must still hold 3.
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 8; ++j) {
                if (i < M && j < N) {
                    EXPECT_EQ(twins::bits_of(got[i * 8 + j]), twins::bits_of(want[i * N + j]));
                } else {
                    EXPECT_EQ(got[i * 8 + j], 3.0f) << "touched " << i << "," << j;
                }
            }
    }
}

TEST(Int8Scales, InterleavedBlocksRepeatTheLastRow) {
    // 6 rows of 2 groups: scale of row r, group g is 10 r + g.
    std::vector<float> scales;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 2; ++g) scales.push_back(float(10 * r + g));
    const std::vector<float> dst = interleave(scales, 6, 2);
    // The order is block, then group, then slot, so a scale sits at block * G * 4 + g * 4 + slot.
    // Row 5, group 1 is slot 1 of block 1: 8 + 4 + 1 = 13, value 51. Rows 6 and 7 do not exist, so
    // slots 14 and 15 repeat it.
    const std::vector<float> want = {0, 10, 20, 30, 1, 11, 21, 31, 40, 50, 50, 50, 41, 51, 51, 51};
    EXPECT_EQ(dst, want);
    // Zero rows or zero groups must write nothing, so all four markers survive both calls.
    std::vector<float> untouched(4, -1.0f);
    ga_kernel_i8_interleave_scales(scales.data(), 0, 2, untouched.data());
    ga_kernel_i8_interleave_scales(scales.data(), 6, 0, untouched.data());
    EXPECT_EQ(untouched, std::vector<float>(4, -1.0f));
}

TEST(Int8Quantize, MatchesTwinIncludingNanAndTies) {
    std::mt19937 rng(13);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int group : {8, 16, 24, 40}) {
        // Input rows are three floats wider than the data, while the codes are packed at cols per
        // row and the scales at three per row.
        const int rows = 5, cols = group * 3, ldx = cols + 3;
        std::vector<float> x = twins::random_floats(rng, size_t(rows) * ldx, 4.0f);
        x[1] = nan;
        for (int i = 0; i < group; ++i) x[ldx + i] = 0.0f;  // an all-zero group
        x[2 * ldx] = 127.0f;                                // exact ties: 0.5 steps
        // The 127 above is the largest magnitude in its group and makes the scale 1, so the values
        // reach rounding unchanged: 1.5 and 2.5 both go to 2, the even neighbour.
        for (int i = 1; i < group; ++i) x[2 * ldx + i] = 0.5f + float(i);
        x[3 * ldx + group] = -std::numeric_limits<float>::infinity();
        std::vector<int8_t> q(size_t(rows) * cols, 99), want_q = q;
        std::vector<float> s(size_t(rows) * 3), want_s = s;
        ga_kernel_quantize_rows(x.data(), rows, cols, ldx, group, q.data(), s.data());
        twins::quantize_rows(x.data(), rows, cols, ldx, group, want_q.data(), want_s.data());
        EXPECT_EQ(q, want_q) << group;
        EXPECT_EQ(twins::first_difference(s, want_s), -1) << group;
    }
}

TEST(Int8Quantize, KnownCodes) {
    std::vector<float> x(8, 0.0f);
    x[0] = 0.5f;
    // The largest magnitude in the group is 1, so the scale is 1 / 127 and this value takes the
    // end code -127. The others follow from it: 0.5 * 127 = 63.5 and 0.25 * 127 = 31.75.
    x[1] = -1.0f;
    x[2] = 0.25f;
    std::vector<float> zeros(8, 0.0f);
    x.insert(x.end(), zeros.begin(), zeros.end());
    std::vector<int8_t> q(16, 5);
    float scales[2];
    ga_kernel_quantize_rows(x.data(), 1, 16, 16, 8, q.data(), scales);
    EXPECT_EQ(scales[0], 1.0f / 127.0f);
    EXPECT_EQ(q[0], 64);  // 63.5 goes to the even neighbour
    EXPECT_EQ(q[1], -127);
    EXPECT_EQ(q[2], 32);  // 31.75
    // An all-zero group has no magnitude to divide by; it gets scale 1 and zero codes. The buffer
    // started at 5, so the zeros checked next were really written.
    EXPECT_EQ(scales[1], 1.0f);
    EXPECT_EQ(std::vector<int8_t>(q.begin() + 8, q.end()), std::vector<int8_t>(8, 0));
}

TEST(Int8Queries, NeverPairsAndNamesTheKernels) {
    for (int group : {8, 16, 32, 64, 128}) EXPECT_EQ(ga_kernel_i8_pairs(group), 0);
    EXPECT_STREQ(ga_kernel_i8_name(), "avx2");
}

}  // namespace
