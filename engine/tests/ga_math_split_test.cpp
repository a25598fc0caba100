// When the numeric operations hand work to the pool and how they cut it. The pool here is the
// test's own: it runs the parts one after another on the calling thread and records what each
// part wrote, so every range can be read off the output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "ga_math.h"
#include "ga_pool.h"

struct ga_pool {
    int size;
};

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

// What the pool saw: one entry per task handed to a pool, with what each part changed in the
// watched array: the first and one past the last index it changed, and how many.
struct part_range {
    int64_t begin, end, written;
};
struct watch {
    float *out = nullptr;
    int64_t count = 0;
    std::vector<std::vector<part_range>> runs;
};
watch watched;

part_range changed_since(const std::vector<float> &before) {
    part_range r{0, 0, 0};
    for (int64_t i = 0; i < watched.count; ++i) {
        if (std::memcmp(&before[size_t(i)], &watched.out[i], sizeof(float)) == 0) continue;
        if (r.written++ == 0) r.begin = i;
        r.end = i + 1;
    }
    return r;
}

}  // namespace

ga_pool *ga_pool_new(int n) {
    return n > 1 ? new ga_pool{n} : nullptr;
}
void ga_pool_free(ga_pool *pool) {
    delete pool;
}
int ga_pool_size(const ga_pool *pool) {
    return pool ? pool->size : 1;
}
void ga_pool_run(ga_pool *pool, ga_task_fn task, void *arg) {
    if (!pool) return task(arg, 0, 1);
    std::vector<part_range> parts;
    for (int p = 0; p < pool->size; ++p) {
        const std::vector<float> before(watched.out, watched.out + watched.count);
        task(arg, p, pool->size);
        parts.push_back(changed_since(before));
    }
    watched.runs.push_back(parts);
}
ga_pool_totals ga_pool_totals_now(void) {
    return {};
}

namespace {

struct pool_of {
    ga_pool pool;
    explicit pool_of(int n) : pool{n} {}
};

// Columns [c0, c1) of every row of an M x N output, as the indexes a part writes.
part_range columns(int M, int N, int c0, int c1) {
    return {c0, int64_t(M - 1) * N + c1, int64_t(M) * (c1 - c0)};
}

bool operator==(const part_range &a, const part_range &b) {
    return a.begin == b.begin && a.end == b.end && a.written == b.written;
}
void PrintTo(const part_range &r, std::ostream *os) {
    *os << "[" << r.begin << ", " << r.end << ") " << r.written << " written";
}

// The product y = x W^T (rows x out, K = in) of each weight form through a pool of P.
enum class form { f32, f16, i8 };
std::vector<std::vector<part_range>> product_runs(form f, int M, int N, int K, int P) {
    std::vector<float> x(size_t(M) * K, 0.5f), w(size_t(N) * K, 0.25f), y(size_t(M) * N, nan);
    std::vector<uint16_t> w16(w.size(), 0x3400);  // 0.25
    std::vector<int8_t> w8(w.size(), 1), q(x.size());
    const int group = 8, G = K / group;
    std::vector<float> scales(size_t((N + 3) / 4) * 4 * G, 1.0f), q_scales(size_t(M) * G);
    watched = {y.data(), int64_t(y.size()), {}};
    pool_of pool(P);
    if (f == form::f32) ga_linear(x.data(), M, K, w.data(), nullptr, N, y.data(), &pool.pool);
    if (f == form::f16) ga_linear_f16(x.data(), M, K, w16.data(), nullptr, N, y.data(), &pool.pool);
    if (f == form::i8)
        ga_linear_i8(x.data(), M, K, w8.data(), scales.data(), group, nullptr, N, y.data(),
                     q.data(), q_scales.data(), &pool.pool);
    return watched.runs;
}

TEST(PoolSplit, ProductsOfFewerThanTwoToTheEighteenMultiplyAddsStayOnTheCaller) {
    const struct {
        int M, N, K;
        bool pooled;
    } cases[] = {
        {3, 87381, 1, false},  // 262143
        {1, 262144, 1, true}, {4, 256, 256, true}, {4, 256, 255, false}, {64, 64, 64, true},
    };
    for (const auto &c : cases)
        for (const form f : {form::f32, form::f16}) {
            const auto runs = product_runs(f, c.M, c.N, c.K, 4);
            EXPECT_EQ(runs.size(), c.pooled ? 1u : 0u) << c.M << "x" << c.N << "x" << c.K;
        }
}

TEST(PoolSplit, WideProductsAreCutIntoColumnsOnMultiplesOfEight) {
    // Many output columns per thread (32 or more) split by columns; every range but the last
    // ends on a multiple of 8, so an int8 range never starts inside a block of four weight
    // rows and their scales.
    const struct {
        int M, N, K, P;
        std::vector<int> cuts;  // column boundaries, from 0 to N
    } cases[] = {
        {8, 200, 200, 3, {0, 64, 128, 200}},
        {8, 128, 512, 4, {0, 32, 64, 96, 128}},  // exactly 32 per thread
        {4, 256, 256, 4, {0, 64, 128, 192, 256}},
        {2, 300, 512, 4, {0, 72, 144, 224, 300}},
        {3, 1000, 96, 7, {0, 136, 280, 424, 568, 712, 856, 1000}},
    };
    for (const auto &c : cases)
        for (const form f : {form::f32, form::f16, form::i8}) {
            SCOPED_TRACE(testing::Message() << "form " << int(f) << ", N " << c.N << ", P " << c.P);
            const auto runs = product_runs(f, c.M, c.N, c.K, c.P);
            ASSERT_EQ(runs.empty() ? 0u : runs.back().size(), size_t(c.P));
            for (int p = 0; p < c.P; ++p)
                EXPECT_EQ(runs.back()[size_t(p)], columns(c.M, c.N, c.cuts[p], c.cuts[p + 1]))
                    << "part " << p;
        }
}

TEST(PoolSplit, NarrowProductsAreCutIntoRowsThatTileTheOutput) {
    // Few output columns per thread split by rows: each part writes whole rows, the parts in
    // order cover every row once.
    const struct {
        int M, N, K, P;
    } cases[] = {{64, 100, 64, 4},
                 {200, 7, 257, 4},
                 {37, 60, 150, 3},
                 {9, 100, 512, 4},
                 {64, 127, 64, 4}};  // the last: one column short of 32 each
    for (const auto &c : cases)
        for (const form f : {form::f32, form::i8}) {
            SCOPED_TRACE(testing::Message() << "form " << int(f) << ", " << c.M << " rows");
            const auto runs = product_runs(f, c.M, c.N, c.K, c.P);
            ASSERT_FALSE(runs.empty());
            int next_row = 0;
            for (const part_range &r : runs.back()) {
                if (r.written == 0) continue;
                ASSERT_EQ(r.begin, int64_t(next_row) * c.N);
                ASSERT_EQ(r.written % c.N, 0) << "whole rows";
                ASSERT_EQ(r.end - r.begin, r.written) << "one block of rows";
                next_row += int(r.written / c.N);
            }
            EXPECT_EQ(next_row, c.M);
        }
}

TEST(PoolSplit, ElementwiseFunctionsFrom8192ElementsInRangesOfEights) {
    const struct {
        uint64_t n;
        std::vector<int64_t> cuts;  // empty: on the caller
    } cases[] = {
        {8191, {}},
        {8192, {0, 2728, 5456, 8192}},
        {10001, {0, 3328, 6664, 10001}},
    };
    for (const auto &c : cases)
        for (void (*fn)(float *, uint64_t, ga_pool *) : {ga_sigmoid, ga_silu}) {
            // 1 becomes sigmoid(1) or silu(1): a part's range is what changed.
            std::vector<float> x(c.n, 1.0f);
            watched = {x.data(), int64_t(c.n), {}};
            pool_of pool(3);
            fn(x.data(), c.n, &pool.pool);
            ASSERT_EQ(watched.runs.size(), c.cuts.empty() ? 0u : 1u) << c.n;
            for (size_t p = 0; p + 1 < c.cuts.size(); ++p)
                EXPECT_EQ(watched.runs[0][p],
                          (part_range{c.cuts[p], c.cuts[p + 1], c.cuts[p + 1] - c.cuts[p]}))
                    << c.n << ", part " << p;
        }
}

TEST(PoolSplit, Int8ActivationsAreQuantisedOnThePoolFrom8192Values) {
    // Products small enough for the caller, so that only the quantisation can use the pool.
    const struct {
        int rows, in;
        bool pooled;
    } cases[] = {{16, 504, false}, {16, 512, true}, {1, 8192, true}, {63, 128, false}};
    for (const auto &c : cases) {
        const auto runs = product_runs(form::i8, c.rows, 8, c.in, 4);
        EXPECT_EQ(runs.size(), c.pooled ? 1u : 0u) << c.rows << " x " << c.in;
    }
}

}  // namespace
