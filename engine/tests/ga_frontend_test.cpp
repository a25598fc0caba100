/*
 * Feeds random mel frames through the streaming frontend and checks its rows against plain
 * convolutions of the whole signal, against other chunk sizes and thread counts, and against the
 * expected row counts. A test builds a float_model, loads it with loaded_frontend and runs one or
 * more stream objects over it. A stream keeps the convolution histories between steps, so chunks
 * must follow each other in signal order and a partial chunk belongs at the end. Models damaged on
 * purpose check the load errors by their exact text.
 */
#include "ga_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "float_model.h"
#include "ga_pool.h"
#include "reference.h"

using testing_model::float_model;
using testing_model::opened_weights;

namespace {

constexpr int mels = 20, dim = 16;

// The arguments after mels are the channels of the three convolutions, 4, 6 and 8, then the hidden
// width 12 and the output width. The shapes and messages in LoadFailures are worked out from these
// numbers and have to change with them.
float_model small_model() {
    float_model m;
    m.ints["config.n_mels"] = {mels};
    m.add_frontend(mels, 4, 6, 8, 12, dim);
    return m;
}

std::vector<float> signal(int frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(-8.0f, 3.0f);
    std::vector<float> x(size_t(frames) * mels);
    for (float &v : x) v = dist(rng);
    return x;
}

// weights is declared before fe because the constructor body initialises fe from it. A failed load
// leaves the object usable for reading status and error(), which is what LoadFailures does.
struct loaded_frontend {
    opened_weights weights;
    ga_frontend fe{};
    int status;
    explicit loaded_frontend(const float_model &m) : weights(m) {
        status = ga_frontend_init(&fe, &weights.w);
    }
    std::string error() const { return weights.w.error; }
};

// A stream of one chunk size; the pool, if any, belongs to it.
struct stream {
    const ga_frontend *fe;
    ga_frontend_state state{};
    ga_pool *pool;
    int chunk;
    // The frontend is borrowed and must outlive the stream. t has to be a multiple of 4, as one
    // output row covers four frames; a refused size shows up as a failed EXPECT.
    stream(const ga_frontend *f, int t, int threads = 1)
        : fe(f), pool(ga_pool_new(threads)), chunk(t) {
        EXPECT_EQ(ga_frontend_state_init(fe, &state, t), 0);
    }
    ~stream() {
        ga_frontend_state_free(&state);
        ga_pool_free(pool);
    }
    // One chunk of frames [first, first + valid) of x; returns its chunk / 4 output rows.
    std::vector<float> step(const std::vector<float> &x, int first, int valid,
                            int *produced = nullptr) {
        // The output starts as NaN so that an element the step leaves unwritten is noticed: NaN
        // equals neither zero nor another NaN, so both the zero checks and the vector comparisons
        // fail on it.
        std::vector<float> out(size_t(chunk / 4) * fe->out_dim, NAN);
        // Near the end of a signal only valid frames lie behind this pointer, not a whole chunk,
        // so the step must not read beyond them.
        const int n = ga_frontend_step(fe, &state, x.data() + size_t(first) * fe->n_mels, chunk,
                                       valid, out.data(), pool);
        if (produced) *produced = n;
        return out;
    }
    // The valid output rows of a whole signal fed chunk after chunk, the last one partial.
    std::vector<float> run(const std::vector<float> &x, int frames) {
        std::vector<float> rows;
        for (int first = 0; first < frames; first += chunk) {
            int n = 0;
            const std::vector<float> out = step(x, first, std::min(chunk, frames - first), &n);
            // Only the n rows reported as valid are kept, which makes results from different chunk
            // sizes line up row by row. The zeroed tail of a partial chunk is dropped.
            rows.insert(rows.end(), out.begin(), out.begin() + size_t(n) * fe->out_dim);
        }
        return rows;
    }
};

TEST(Frontend, Geometry) {
    loaded_frontend l(small_model());
    ASSERT_EQ(l.status, 0) << l.error();
    EXPECT_EQ(l.fe.freq0, 20);
    // Each halving gives (f - 1) / 2 rounded down: 20 bands become 9 and then 4. By the same rule
    // 64 bands give 31 and 15, and 80 give 39 and 19.
    EXPECT_EQ(l.fe.freq1, 9);
    EXPECT_EQ(l.fe.freq2, 4);
    EXPECT_EQ(l.fe.out_dim, dim);
    EXPECT_EQ(l.fe.hidden, 12);
    for (int n : {64, 80}) {
        float_model m;
        m.ints["config.n_mels"] = {n};
        m.add_frontend(n, 2, 2, 2, 2, 4);
        loaded_frontend g(m);
        ASSERT_EQ(g.status, 0) << g.error();
        EXPECT_EQ(g.fe.freq1, n == 64 ? 31 : 39);
        EXPECT_EQ(g.fe.freq2, n == 64 ? 15 : 19);
    }
}

TEST(Frontend, MatchesPlainConvolutionsOfTheWholeSignal) {
    const float_model m = small_model();
    loaded_frontend l(m);
    ASSERT_EQ(l.status, 0) << l.error();
    const int frames = 48;
    const std::vector<float> x = signal(frames, 1);
    const std::vector<double> want = testing_model::reference_frontend(m, x, frames);
    // The reference sees all 48 frames at once while the stream gets three chunks of 16, so rows
    // next to a chunk border agree only if the histories are carried over correctly.
    stream s(&l.fe, 16);
    const std::vector<float> got = s.run(x, frames);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
        ASSERT_NEAR(got[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << i;
}

TEST(Frontend, ChunkSizeDoesNotChangeTheRows) {
    loaded_frontend l(small_model());
    ASSERT_EQ(l.status, 0);
    // 64 frames fill whole chunks at each of the three sizes; 57 leave a partial last one. In
    // chunks of 16 that is 3 x 4 rows and then 3 rows from the last 9 frames, 15 in all, the same
    // as (57 + 3) / 4.
    for (int frames : {64, 57}) {
        const std::vector<float> x = signal(frames, 2);
        stream whole(&l.fe, 64), halves(&l.fe, 32), quarters(&l.fe, 16);
        const std::vector<float> a = whole.run(x, frames);
        EXPECT_EQ(a.size(), size_t((frames + 3) / 4) * dim);
        EXPECT_EQ(halves.run(x, frames), a) << frames;
        EXPECT_EQ(quarters.run(x, frames), a) << frames;
    }
}

TEST(Frontend, ValidRowsAndZeroedTail) {
    loaded_frontend l(small_model());
    ASSERT_EQ(l.status, 0);
    const std::vector<float> x = signal(16, 3);
    // valid -> ceil(valid / 2) conv2 rows -> ceil of that / 2 encoder frames.
    const int cases[][2] = {{16, 4}, {1, 1}, {5, 2}, {0, 0}, {2, 1},
                            {3, 1},  {8, 2}, {9, 3}, {15, 4}};
    for (const auto &c : cases) {
        // Each count gets a new stream, since a partial chunk ends a signal and would otherwise
        // influence the next case.
        stream s(&l.fe, 16);
        int n = -1;
        const std::vector<float> out = s.step(x, 0, c[0], &n);
        EXPECT_EQ(n, c[1]) << "valid " << c[0];
        for (int r = 0; r < 4; r++) {
            bool zero = true;
            for (int j = 0; j < dim; j++) zero = zero && out[size_t(r) * dim + j] == 0.0f;
            // Works in both directions: rows past the count must be all zero, and a valid row must
            // not be. Valid 5, for example, gives 3 and then 2 rows, so rows 2 and 3 are the
            // zeroed ones.
            EXPECT_EQ(zero, r >= c[1]) << "valid " << c[0] << " row " << r;
        }
    }
}

TEST(Frontend, EmptyChunkKeepsTheHistories) {
    loaded_frontend l(small_model());
    ASSERT_EQ(l.status, 0);
    const std::vector<float> x = signal(32, 4);
    stream plain(&l.fe, 16), paused(&l.fe, 16);
    plain.step(x, 0, 16);
    paused.step(x, 0, 16);
    int n = -1;
    // A chunk with no valid frames must not push anything into the histories. If it did, the
    // following chunk would see other frames before it than the stream that was never paused.
    const std::vector<float> empty = paused.step(x, 16, 0, &n);
    EXPECT_EQ(n, 0);
    for (float v : empty) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(paused.step(x, 16, 16), plain.step(x, 16, 16));
}

TEST(Frontend, ResetEqualsAFreshStream) {
    loaded_frontend l(small_model());
    ASSERT_EQ(l.status, 0);
    const std::vector<float> x = signal(32, 5);
    stream used(&l.fe, 16), fresh(&l.fe, 16);
    used.step(x, 0, 16);
    // The partial chunk before the reset leaves histories that differ from those after a full one,
    // and the reset has to clear them as well.
    used.step(x, 16, 7);
    ga_frontend_state_reset(&l.fe, &used.state);
    EXPECT_EQ(used.step(x, 16, 16), fresh.step(x, 16, 16));
}

TEST(Frontend, ThreadCountDoesNotChangeTheRows) {
    // Wide enough that the products and activations really split over the pool.
    float_model m;
    m.ints["config.n_mels"] = {64};
    m.add_frontend(64, 16, 32, 32, 64, 96);
    loaded_frontend l(m);
    ASSERT_EQ(l.status, 0) << l.error();
    // Built by hand because signal() makes frames of 20 bands and this model takes 64. The 40
    // frames split into chunks of 16, 16 and 8.
    std::vector<float> x(size_t(40) * 64);
    std::mt19937 rng(6);
    std::normal_distribution<float> dist(-8.0f, 3.0f);
    for (float &v : x) v = dist(rng);
    std::vector<float> first;
    for (int threads : {1, 2, 4, 7}) {
        stream s(&l.fe, 16, threads);
        const std::vector<float> rows = s.run(x, 40);
        // The run with one thread has to stay first in the list, as it sets the rows the others
        // must equal bit for bit.
        if (threads == 1)
            first = rows;
        else
            EXPECT_EQ(rows, first) << threads << " threads";
    }
}

TEST(Frontend, DepthwiseKernelShapeIsFree) {
    float_model m = small_model();
    const std::vector<float> x = signal(16, 7);
    loaded_frontend four_d(m);
    // Only the shape changes, to 8 channels of 9 flattened 3 x 3 elements; the 72 values stay in
    // the same order, so both models must give equal rows.
    m.floats["frontend.convnext.depthwise_conv.weight"].dims = {8, 9};
    loaded_frontend two_d(m);
    ASSERT_EQ(four_d.status, 0);
    ASSERT_EQ(two_d.status, 0) << two_d.error();
    stream a(&four_d.fe, 16), b(&two_d.fe, 16);
    EXPECT_EQ(a.step(x, 0, 16), b.step(x, 0, 16));
}

TEST(Frontend, LoadFailures) {
    struct failure {
        const char *what;
        void (*edit)(float_model &);
        const char *message;
    };
    const failure cases[] = {
        {"no band count", [](float_model &m) { m.ints.erase("config.n_mels"); },
         "missing int tensor config.n_mels"},
        {"too few bands", [](float_model &m) { m.ints["config.n_mels"] = {6}; },
         "too few mel bands (6)"},
        {"conv1 kernel 3x5",
         [](float_model &m) {
             m.floats["frontend.conv1.weight"] = {{4, 1, 3, 5}, std::vector<float>(60)};
         },
         "bad conv frontend.conv1.weight"},
        {"no conv2", [](float_model &m) { m.floats.erase("frontend.conv2.weight"); },
         "bad conv frontend.conv2.weight"},
        {"conv3 bias short",
         [](float_model &m) {
             m.floats["frontend.conv3.bias"] = {{7}, std::vector<float>(7)};
         },
         "frontend.conv3.bias: expected shape [8,0]"},
        {"conv2 input channels",
         [](float_model &m) {
             // The tensor is well formed in itself, but its 5 input channels do not match the 4
             // that conv1 puts out. The next case does the same to conv1, which takes a single
             // channel.
             m.floats["frontend.conv2.weight"] = {{6, 5, 3, 3}, std::vector<float>(270)};
         },
         "unexpected frontend channels"},
        {"conv1 input channels",
         [](float_model &m) {
             m.floats["frontend.conv1.weight"] = {{4, 2, 3, 3}, std::vector<float>(72)};
         },
         "unexpected frontend channels"},
        {"depthwise count",
         [](float_model &m) {
             m.floats["frontend.convnext.depthwise_conv.weight"] = {{8, 8}, std::vector<float>(64)};
         },
         "frontend.convnext.depthwise_conv.weight: expected 72 elements"},
        {"no pointwise_conv1",
         [](float_model &m) { m.floats.erase("frontend.convnext.pointwise_conv1.weight"); },
         "bad ConvNeXt weights"},
        {"pointwise_conv1 1-D",
         [](float_model &m) { m.floats["frontend.convnext.pointwise_conv1.weight"].dims = {96}; },
         "bad ConvNeXt weights"},
        {"pointwise_conv2 transposed",
         [](float_model &m) {
             // A 12 x 8 matrix has as many elements as the 8 x 12 one, so a check of the count
             // alone would let it through.
             m.floats["frontend.convnext.pointwise_conv2.weight"].dims = {12, 8};
         },
         "frontend.convnext.pointwise_conv2.weight: expected shape [8,12]"},
        {"projection over freq1 columns",
         [](float_model &m) {
             // 72 columns are 8 channels times the 9 bands after the first halving. The projection
             // works on the 4 bands left after the second one, that is 32 columns.
             m.floats["frontend.out.weight"] = {{16, 72}, std::vector<float>(16 * 72)};
         },
         "bad frontend.out.weight"},
        {"no projection bias", [](float_model &m) { m.floats.erase("frontend.out.bias"); },
         "missing tensor frontend.out.bias"},
    };
    for (const failure &c : cases) {
        float_model m = small_model();
        c.edit(m);
        loaded_frontend l(m);
        EXPECT_EQ(l.status, -1) << c.what;
        EXPECT_EQ(l.error(), c.message) << c.what;
    }
}

TEST(Frontend, StateOfBadChunkIsRefusedAndFreeIsIdempotent) {
    loaded_frontend l(small_model());
    ASSERT_EQ(l.status, 0);
    ga_frontend_state s{};
    // 6 is not a multiple of 4, so the state is refused with its pointers still null, and freeing
    // it must work all the same. The second free of the valid state relies on the first one
    // setting the pointers to null.
    EXPECT_EQ(ga_frontend_state_init(&l.fe, &s, 6), -1);
    EXPECT_EQ(s.mel_rows, nullptr);
    ga_frontend_state_free(&s);
    EXPECT_EQ(ga_frontend_state_init(&l.fe, &s, 8), 0);
    ga_frontend_state_free(&s);
    ga_frontend_state_free(&s);
    EXPECT_EQ(s.patches, nullptr);
}

}  // namespace
