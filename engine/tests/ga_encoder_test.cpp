/*
 * Runs small randomly filled encoder models chunk by chunk and compares the rows with a reference
 * computation, with another run, or the load error with an expected text. A test builds a
 * float_model, edits it if needed, opens it through loaded_encoder, which also initialises the
 * encoder, and then steps batch objects. A batch carries its streams' state from step to step, so
 * chunks must be fed in stream order, and compared runs must start from new or reset states. Fixed
 * seeds make models and frames repeatable, which lets many tests demand equal bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "float_model.h"
#include "ga_encoder_step.h"
#include "ga_pool.h"
#include "reference.h"

using testing_model::float_model;
using testing_model::opened_weights;
using testing_model::stack_shape;

namespace {

// Width of a frame at both the input and the output of the encoder, whatever the stacks use
// inside: two_stacks works at 16 and 24 and still returns rows of 16.
constexpr int dim = 16;

// Two stacks at two time resolutions, one layer without a convolution module.
const std::vector<stack_shape> two_stacks = {
    {1, 16, 2, 4, 4, {{24, 3}, {24, 0}}},
    {2, 24, 3, 6, 8, {{32, 5}}},
};

float_model model_of(const std::vector<stack_shape> &stacks, unsigned seed = 1) {
    float_model m;
    m.rng.seed(seed);
    m.add_encoder(dim, stacks);
    return m;
}

// Strips the 7 characters of ".weight" because the conversions take the layer's name and add their
// own suffix. The ".layers." test leaves out tensors such as encoders.1.proj.weight, and the
// "_proj" ending leaves out the depthwise kernels.
std::vector<std::string> linear_layers(const float_model &m) {
    std::vector<std::string> names;
    for (const auto &[name, t] : m.floats)
        if (name.find(".layers.") != std::string::npos && name.ends_with("_proj.weight"))
            names.push_back(name.substr(0, name.size() - 7));
    return names;
}

// Holds the opened weights together with the encoder initialised from them; weights is declared
// first because the constructor body passes it to the init call. A failed load does not stop the
// constructor: status is then -1 and error() gives the message, so a test checks status before it
// steps the encoder.
struct loaded_encoder {
    opened_weights weights;
    ga_encoder enc{};
    int status;
    explicit loaded_encoder(const float_model &m, bool f32_twin = false) : weights(m, f32_twin) {
        status = ga_encoder_init(&enc, &weights.w, dim);
    }
    std::string error() const { return weights.w.error; }
};

// n streams stepped together through one work area.
struct batch {
    const ga_encoder *enc;
    int chunk, left, n;
    std::vector<ga_encoder_state> states;
    ga_encoder_work work{};
    ga_pool *pool;
    // The encoder is borrowed and has to outlive the batch, since the destructor still passes it
    // on to free the states. The checks are EXPECT and not ASSERT, because a fatal gtest assertion
    // returns from the function and cannot be used in a constructor.
    batch(const ga_encoder *e, int tc, int l, int streams = 1, int threads = 1)
        : enc(e), chunk(tc), left(l), n(streams), states(streams), pool(ga_pool_new(threads)) {
        for (auto &s : states) EXPECT_EQ(ga_encoder_state_init(enc, &s, tc, l), 0);
        EXPECT_EQ(ga_encoder_work_init(enc, &work, tc, l, streams), 0);
        // The work area only borrows the pool. The batch made it and frees it in its destructor,
        // after the work area that points to it.
        work.pool = pool;
    }
    ~batch() {
        for (auto &s : states) ga_encoder_state_free(enc, &s);
        ga_encoder_work_free(&work);
        ga_pool_free(pool);
    }
    // rows: n x chunk x dim, stream after stream.
    std::vector<float> step(std::vector<float> rows, const std::vector<int32_t> &valid) {
        // rows is taken by value because the encoder writes its output over its input; the
        // caller's frames stay intact for a second batch or the reference. valid needs one count
        // for each of the n streams. Rows past a stream's count are returned too, and it is up to
        // the caller to leave them out of a comparison.
        std::vector<ga_encoder_state *> ptrs;
        for (auto &s : states) ptrs.push_back(&s);
        ga_encoder_step(enc, ptrs.data(), n, &work, rows.data(), valid.data());
        return rows;
    }
};

std::vector<float> frames(int count, unsigned seed) {
    // A new generator for each call makes the result depend on count and seed alone, so two runs
    // given the same seed see the same frames.
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x(size_t(count) * dim);
    for (float &v : x) v = dist(rng);
    return x;
}

// The valid rows of one stream's chunks, the last one partial.
std::vector<int32_t> schedule(int chunk) {
    // For a chunk of 8 the last count is 5. Being odd, it also leaves the stack at half the time
    // resolution with an incomplete last pair of frames.
    return {chunk, chunk, chunk, chunk, chunk / 2 + 1};
}

void expect_near_rows(const std::vector<float> &got, const std::vector<double> &want, int valid,
                      double tol, const std::string &what) {
    // The bound is absolute near zero and relative for large values: with tol 2e-4 and a wanted
    // value of 3 it is 8e-4. A failing ASSERT leaves only this helper, so the calling test goes on
    // with its next chunk.
    for (size_t i = 0; i < size_t(valid) * dim; i++)
        ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << what << " element " << i;
}

TEST(Encoder, MatchesPlainWindowComputationChunkAfterChunk) {
    const float_model m = model_of(two_stacks);
    loaded_encoder l(m);
    ASSERT_EQ(l.status, 0) << l.error();
    for (int left : {0, 4, 8}) {
        // The batch and the reference both remember earlier chunks, so each left context starts
        // with a new pair. The frame seeds depend on c alone, which gives the three settings the
        // same signal.
        batch b(&l.enc, 8, left);
        testing_model::reference_encoder ref(m, dim, 8, left);
        int c = 0;
        for (int valid : schedule(8)) {
            const std::vector<float> x = frames(8, 100 + c);
            expect_near_rows(b.step(x, {valid}), ref.step(x, valid), valid, 2e-4,
                             "left " + std::to_string(left) + " chunk " + std::to_string(c));
            c++;
        }
    }
}

TEST(Encoder, StoredFormsMatchTheirDequantisedTwins) {
    struct form {
        const char *what;
        void (*convert)(float_model &, const std::string &);
        double tol;
    };
    const form forms[] = {
        // Half precision is widened exactly inside the kernel: the twin's bits, not just near them.
        {"f16", [](float_model &m, const std::string &n) { m.to_half(n + ".weight"); }, 0.0},
        {"int8 group 8", [](float_model &m, const std::string &n) { m.quantise(n, 8); }, 0.08},
        {"int8 one scale per row",
         [](float_model &m, const std::string &n) {
             // A group as long as the row, dims[1] columns, leaves one scale per row. Cutting the
             // scale tensor to one dimension then exercises the 1-D form of the shape that the
             // loader also accepts.
             m.quantise(n, int(m.at(n + ".weight").dims[1]));
             m.floats[n + ".wscale"].dims.resize(1);
         },
         0.15},
    };
    for (const form &f : forms) {
        float_model m = model_of(two_stacks, 2);
        for (const std::string &name : linear_layers(m)) f.convert(m, name);
        // Both encoders open the same converted model, the second one with its weights expanded to
        // float. Rounding of the weights is thus common to both, and a difference in the output
        // has to come from how the stored form is multiplied.
        loaded_encoder stored(m), twin(m, true);
        ASSERT_EQ(stored.status, 0) << f.what << ": " << stored.error();
        ASSERT_EQ(twin.status, 0) << twin.error();
        // Without this check the comparison could pass with both sides running on float weights.
        // The first letter of the form's name, 'f' or 'i', tells which pointer must be set; the
        // other must be null.
        const ga_linear_weights &probe = stored.enc.stacks[1].layers[0].conv_in;
        EXPECT_EQ(probe.w_f16 != nullptr, f.what[0] == 'f') << f.what;
        EXPECT_EQ(probe.w_i8 != nullptr, f.what[0] == 'i') << f.what;
        EXPECT_EQ(twin.enc.stacks[1].layers[0].conv_in.w_f32 != nullptr, true);
        batch a(&stored.enc, 8, 8), b(&twin.enc, 8, 8);
        double worst = 0;
        for (int c = 0; c < 3; c++) {
            const std::vector<float> x = frames(8, 200 + c);
            const std::vector<float> ya = a.step(x, {8}), yb = b.step(x, {8});
            for (size_t i = 0; i < ya.size(); i++)
                worst = std::max(worst, double(std::fabs(ya[i] - yb[i])));
        }
        // A tolerance of 0.0 marks the form that must agree bit for bit. The int8 forms are
        // bounded from both sides: a difference of exactly zero would mean that the activations
        // went through as plain floats.
        if (f.tol == 0.0) {
            EXPECT_EQ(worst, 0.0) << f.what;
        } else {
            EXPECT_LT(worst, f.tol) << f.what;
            EXPECT_GT(worst, 0.0) << f.what << ": activations were not quantised";
        }
    }
}

TEST(Encoder, GroupAndRowScalesAreInterpreted) {
    float_model m = model_of(two_stacks, 3);
    // This layer's rows have 24 columns, so a group of 8 means three scales per row. The in_proj
    // rows below have 16 columns and a group of 16, one scale for each of the 24 rows, and its
    // scales are given the shape {24}; the loader has to derive the group of 16 from the row
    // length.
    m.quantise("encoders.0.layers.0.feed_forward1.out_proj", 8);
    m.quantise("encoders.0.layers.0.feed_forward1.in_proj", 16);
    m.floats["encoders.0.layers.0.feed_forward1.in_proj.wscale"].dims = {24};
    loaded_encoder l(m);
    ASSERT_EQ(l.status, 0) << l.error();
    EXPECT_EQ(l.enc.stacks[0].layers[0].feed_forward1_out.group, 8);
    EXPECT_EQ(l.enc.stacks[0].layers[0].feed_forward1_in.group, 16);
    EXPECT_NE(l.enc.stacks[0].layers[0].feed_forward1_in.scales, nullptr);
}

// Which output rows of a one-layer attention-only encoder move when one input frame moves:
// a real row depends on its own frame and on the frames it may attend to.
struct visibility : ::testing::Test {
    // Kernel 0 leaves out the convolution module, so attention is the one way for a frame to reach
    // another row, and a single layer keeps that reach from adding up over layers. m comes before
    // l because l is built from it.
    float_model m = model_of({{1, 16, 2, 4, 4, {{24, 0}}}}, 4);
    loaded_encoder l{m};

    // Rows of the last of `chunks` chunks whose bits change when frame k of chunk `at` changes.
    std::vector<bool> moved(int left, const std::vector<int32_t> &valid, int at, int k) {
        // Two batches get the same chunks except for one frame, raised by 1 in all its elements.
        // ya and yb are overwritten at each step, so what is compared afterwards is the last
        // chunk, and a change made in an earlier one can show there only through the cache.
        batch a(&l.enc, 8, left), b(&l.enc, 8, left);
        std::vector<float> ya, yb;
        for (size_t c = 0; c < valid.size(); c++) {
            std::vector<float> x = frames(8, 300 + unsigned(c));
            ya = a.step(x, {valid[c]});
            if (int(c) == at)
                for (int j = 0; j < dim; j++) x[size_t(k) * dim + j] += 1.0f;
            yb = b.step(x, {valid[c]});
        }
        std::vector<bool> rows;
        for (int r = 0; r < valid.back(); r++)
            rows.push_back(!std::equal(ya.begin() + r * dim, ya.begin() + (r + 1) * dim,
                                       yb.begin() + r * dim));
        return rows;
    }
};

TEST_F(visibility, FirstChunkSeesLeftContextAndTheWholeRealChunk) {
    ASSERT_EQ(l.status, 0) << l.error();
    for (int k = 0; k < 8; k++) {
        const std::vector<bool> rows = moved(4, {8}, 0, k);
        // Row j reaches back 4 frames and forward to the end of the chunk. Row 7 therefore moves
        // with frames 3 to 7, while rows 0 to 4 move with all eight.
        for (int j = 0; j < 8; j++) EXPECT_EQ(rows[j], k >= j - 4) << "frame " << k << " row " << j;
    }
}

TEST_F(visibility, PaddingIsSeenByNoRealRow) {
    ASSERT_EQ(l.status, 0);
    // With 5 valid frames, 5 to 7 are padding. They are filled with random values like the others,
    // so a missing mask would show in rows 0 to 4.
    for (int k = 5; k < 8; k++) {
        const std::vector<bool> rows = moved(4, {5}, 0, k);
        for (int j = 0; j < 5; j++) EXPECT_FALSE(rows[j]) << "frame " << k << " row " << j;
    }
}

TEST_F(visibility, LaterChunksSeeOnlyTheCachedLeftRows) {
    ASSERT_EQ(l.status, 0);
    // Third chunk with left 4: its cache holds frames 4 to 7 of the second chunk, and query j
    // reaches back to window position j, that is frame j + 4 of the second chunk.
    for (int k = 0; k < 8; k++) {
        const std::vector<bool> rows = moved(4, {8, 8, 8}, 1, k);
        // Row 0 moves with frames 4 to 7 of the second chunk, row 3 with frame 7 alone, and rows 4
        // to 7 with none, since k would have to be 8 or more.
        for (int j = 0; j < 8; j++) EXPECT_EQ(rows[j], k >= j + 4) << "frame " << k << " row " << j;
    }
}

TEST_F(visibility, NoLeftContextLooksOnlyAhead) {
    ASSERT_EQ(l.status, 0);
    for (int k = 0; k < 8; k++) {
        const std::vector<bool> rows = moved(0, {8, 8}, 1, k);
        for (int j = 0; j < 8; j++) EXPECT_EQ(rows[j], k >= j) << "frame " << k << " row " << j;
        // Changing the first chunk must leave the second one untouched bit for bit, as nothing is
        // carried over when left is 0.
        const std::vector<bool> earlier = moved(0, {8, 8}, 0, k);
        for (int j = 0; j < 8; j++) EXPECT_FALSE(earlier[j]) << "frame " << k << " row " << j;
    }
}

TEST_F(visibility, PaddingRowsWithoutKeysStayFinite) {
    ASSERT_EQ(l.status, 0);
    // With no left context and 3 valid frames, padding rows 3 to 7 look only at positions from
    // their own onwards, none of which is real. A softmax over no keys would give NaN, so all 8
    // rows are checked here, not just the valid ones.
    batch b(&l.enc, 8, 0);
    const std::vector<float> y = b.step(frames(8, 9), {3});
    for (float v : y) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(b.states[0].cached[0], 0);
}

TEST(Encoder, ThreadsAndBatchingDoNotChangeTheBits) {
    // Wide enough that products and activations split over the pool.
    const std::vector<stack_shape> wide = {{1, 128, 4, 16, 16, {{256, 7}}},
                                           {2, 96, 3, 8, 8, {{192, 0}}}};
    float_model m = model_of(wide, 5);
    // Quantising only the feed-forward layers makes one run cover int8 and float products
    // together. The group of 32 divides the row lengths of these layers: 128 and 256 in the first
    // stack, 96 and 192 in the second.
    for (const std::string &name : linear_layers(m))
        if (name.find("feed_forward") != std::string::npos) m.quantise(name, 32);
    loaded_encoder l(m);
    ASSERT_EQ(l.status, 0) << l.error();
    const int chunk = 16;
    const std::vector<int32_t> valid = {16, 16, 11};
    std::vector<std::vector<float>> alone;
    // One thread has to come first: alone[0] is its result, and the other thread counts and the
    // batched runs below are compared with it.
    for (int threads : {1, 2, 4, 7}) {
        batch b(&l.enc, chunk, 16, 1, threads);
        std::vector<float> out;
        for (size_t c = 0; c < valid.size(); c++) {
            const std::vector<float> y = b.step(frames(chunk, 400 + unsigned(c)), {valid[c]});
            out.insert(out.end(), y.begin(), y.begin() + size_t(valid[c]) * dim);
        }
        alone.push_back(out);
        EXPECT_EQ(out, alone[0]) << threads << " threads";
    }
    // Stream 1 of three, beside streams with other frames and other valid counts.
    for (int threads : {1, 4}) {
        batch b(&l.enc, chunk, 16, 3, threads);
        std::vector<float> out;
        for (size_t c = 0; c < valid.size(); c++) {
            std::vector<float> x = frames(chunk, 900 + unsigned(c));
            const std::vector<float> mine = frames(chunk, 400 + unsigned(c)),
                                     other = frames(chunk, 700 + unsigned(c));
            x.insert(x.end(), mine.begin(), mine.end());
            x.insert(x.end(), other.begin(), other.end());
            // Stream 1 gets the same seeds and counts as the run alone. Its neighbours have 16
            // valid rows and 3, 4 and 5, so a count or a row taken from the wrong stream would
            // change the result. Its output starts chunk rows into y.
            const std::vector<float> y = b.step(x, {16, valid[c], int32_t(c + 3)});
            out.insert(out.end(), y.begin() + size_t(chunk) * dim,
                       y.begin() + size_t(chunk + valid[c]) * dim);
        }
        EXPECT_EQ(out, alone[0]) << "batch of 3, " << threads << " threads";
    }
}

TEST(Encoder, ResetEqualsAFreshState) {
    loaded_encoder l(model_of(two_stacks, 6));
    ASSERT_EQ(l.status, 0);
    batch used(&l.enc, 8, 8), fresh(&l.enc, 8, 8);
    used.step(frames(8, 1), {8});
    used.step(frames(8, 2), {8});
    // Two steps have filled the caches of used. After the reset, the third step has to give the
    // bits of a batch that never saw those frames.
    ga_encoder_state_reset(&l.enc, &used.states[0]);
    EXPECT_EQ(used.states[0].cached[1], 0);
    EXPECT_EQ(used.step(frames(8, 3), {8}), fresh.step(frames(8, 3), {8}));
}

TEST(Encoder, CountsGrowToTheLeftContext) {
    loaded_encoder l(model_of(two_stacks, 7));
    ASSERT_EQ(l.status, 0);
    batch b(&l.enc, 4, 8);
    // Each pair holds the cached rows of the two stacks, counted at each stack's own resolution.
    // Chunks of 4 frames fill a left context of 8 in two steps, 4 then 8 for the first stack and 2
    // then 4 for the second, and the third step must not go beyond that.
    const int after[][2] = {{4, 2}, {8, 4}, {8, 4}};
    for (const auto &want : after) {
        b.step(frames(4, 1), {4});
        EXPECT_EQ(b.states[0].cached[0], want[0]);
        EXPECT_EQ(b.states[0].cached[1], want[1]);
    }
}

TEST(Encoder, StatesNeedChunksTheStacksDivide) {
    loaded_encoder l(model_of({{1, 16, 2, 4, 4, {{24, 3}}}, {3, 16, 2, 4, 4, {{24, 0}}}}));
    ASSERT_EQ(l.status, 0) << l.error();
    ga_encoder_state s{};
    // The second stack works on groups of 3 frames, and neither 8 nor 16 is a multiple of 3, while
    // 9 and 12 are. A refused state keeps its null caches and can still be handed to the free
    // call.
    EXPECT_EQ(ga_encoder_state_init(&l.enc, &s, 8, 16), -1);
    EXPECT_EQ(s.caches, nullptr);
    ga_encoder_state_free(&l.enc, &s);
    EXPECT_EQ(ga_encoder_state_init(&l.enc, &s, 9, 12), 0);
    EXPECT_NE(s.caches[0][0].conv, nullptr);
    EXPECT_EQ(s.caches[1][0].conv, nullptr);  // no convolution module, no conv cache
    EXPECT_EQ(l.enc.stacks[1].layers[0].kernel, 0);
    EXPECT_EQ(l.enc.stacks[1].layers[0].conv_in.in, 0);
    ga_encoder_state_free(&l.enc, &s);
    ga_encoder_work w{};
    // A work area for zero streams is refused, and freeing it afterwards has to be harmless.
    EXPECT_EQ(ga_encoder_work_init(&l.enc, &w, 9, 12, 0), -1);
    ga_encoder_work_free(&w);
}

TEST(Encoder, LoadFailures) {
    struct failure {
        const char *what;
        void (*edit)(float_model &);
        const char *message;
    };
    const std::string l0 = "encoders.0.layers.0.";
    // The damage in each case is kept small, because the exact message is compared and the loader
    // reports the fault it meets first. In a message, the 0 in a shape such as [3,0] stands where
    // a 1-D tensor has no second dimension.
    const failure cases[] = {
        {"heads short", [](float_model &m) { m.ints["config.num_heads"] = {2}; },
         "config.num_heads: expected 2 values"},
        {"no value width", [](float_model &m) { m.ints.erase("config.value_head_dim"); },
         "missing int tensor config.value_head_dim"},
        {"no out scale", [](float_model &m) { m.floats.erase("out_norm.scale"); },
         "missing tensor out_norm.scale"},
        {"odd query width",
         [](float_model &m) {
             m.ints["config.query_head_dim"] = {4, 3};
         },
         "bad stack 1 config"},
        {"no layers",
         [](float_model &m) {
             m.ints["config.num_layers"] = {0, 1};
         },
         "bad stack 0 config"},
        {"negative value width",
         [](float_model &m) {
             m.ints["config.value_head_dim"] = {4, -8};
         },
         "bad stack 1 config"},
        {"projection of one frame",
         [](float_model &m) {
             // Stack 1 joins two frames of 16 into one row, so its projection needs 32 columns; 16
             // columns would cover a single frame.
             m.floats["encoders.1.proj.weight"] = {{24, 16}, std::vector<float>(24 * 16)};
         },
         "bad encoders.1.proj.weight"},
        {"residual scales short",
         [](float_model &m) {
             m.floats["encoders.0.residual_scales"] = {{2}, std::vector<float>(2)};
         },
         "encoders.0.residual_scales: expected shape [3,0]"},
        {"no feed-forward",
         [](float_model &m) { m.floats.erase("encoders.1.layers.0.feed_forward1.in_proj.weight"); },
         "missing tensor encoders.1.layers.0.feed_forward1.in_proj.weight"},
        {"qk rows",
         [](float_model &m) {
             m.floats["encoders.0.layers.1.self_attn.qk_in_proj.weight"] = {
                 {15, 16}, std::vector<float>(15 * 16)};
         },
         "encoders.0.layers.1.self_attn.qk_in_proj.weight: expected shape [16,16]"},
        {"even depthwise kernel",
         [](float_model &m) {
             m.floats["encoders.0.layers.0.conv_module.depthwise_conv.weight"] = {
                 {16, 4}, std::vector<float>(64)};
         },
         "bad encoders.0.layers.0.conv_module.depthwise_conv.weight"},
        {"depthwise 1-D",
         [](float_model &m) {
             // 48 elements are just what 16 channels with a kernel of 3 need, so the missing
             // second dimension is the sole fault.
             m.floats["encoders.0.layers.0.conv_module.depthwise_conv.weight"] = {
                 {48}, std::vector<float>(48)};
         },
         "bad encoders.0.layers.0.conv_module.depthwise_conv.weight"},
        {"no weighted mean",
         [](float_model &m) {
             m.floats.erase("encoders.1.layers.0.conv_module.weighted_mean.weights");
         },
         "missing tensor encoders.1.layers.0.conv_module.weighted_mean.weights"},
        {"int weights",
         [](float_model &m) {
             m.floats.erase("encoders.0.layers.0.self_attn.out_proj.weight");
             // The element count is the right one, 16 x 8. The tensor is refused because it is
             // found among the integers instead of the floats.
             m.ints["encoders.0.layers.0.self_attn.out_proj.weight"] = std::vector<int32_t>(16 * 8);
         },
         "encoders.0.layers.0.self_attn.out_proj.weight: expected shape [16,8]"},
        {"scales not dividing the row",
         [](float_model &m) {
             m.quantise("encoders.0.layers.0.conv_module.in_proj", 8);
             // The rows of this layer have 16 columns, which 3 scales cannot share evenly. Two
             // scales per row would be the valid count for the group of 8.
             m.floats["encoders.0.layers.0.conv_module.in_proj.wscale"] = {
                 {32, 3}, std::vector<float>(96, 1)};
         },
         "bad encoders.0.layers.0.conv_module.in_proj.wscale"},
        {"scales of other rows",
         [](float_model &m) {
             m.quantise("encoders.0.layers.0.conv_module.in_proj", 8);
             m.floats["encoders.0.layers.0.conv_module.in_proj.wscale"] = {
                 {31, 2}, std::vector<float>(62, 1)};
         },
         "bad encoders.0.layers.0.conv_module.in_proj.wscale"},
        {"no scales",
         [](float_model &m) {
             m.quantise("encoders.0.layers.0.conv_module.in_proj", 8);
             m.floats.erase("encoders.0.layers.0.conv_module.in_proj.wscale");
         },
         "bad encoders.0.layers.0.conv_module.in_proj.wscale"},
        {"group of 4",
         [](float_model &m) {
             m.quantise("encoders.0.layers.0.conv_module.in_proj", 8);
             // Four scales do divide the 16 columns, but into groups of 4, below the minimum of 8,
             // so this case gets a message of its own.
             m.floats["encoders.0.layers.0.conv_module.in_proj.wscale"] = {
                 {32, 4}, std::vector<float>(128, 1)};
         },
         "encoders.0.layers.0.conv_module.in_proj.wscale: int8 group 4 < 8"},
    };
    for (const failure &c : cases) {
        float_model m = model_of(two_stacks);
        c.edit(m);
        loaded_encoder l(m);
        EXPECT_EQ(l.status, -1) << c.what;
        EXPECT_EQ(l.error(), c.message) << c.what;
    }
}

TEST(Encoder, RefusesInt8RowsLongerThanTheKernelSums) {
    // The feed-forward width becomes the row length of out_proj, here 20000 and above the limit of
    // 16384. The group of 32 divides it into 625 parts, so the length is the only reason to
    // refuse.
    float_model m = model_of({{1, 16, 2, 4, 4, {{20000, 0}}}});
    m.quantise("encoders.0.layers.0.feed_forward1.out_proj", 32);
    loaded_encoder l(m);
    EXPECT_EQ(l.status, -1);
    EXPECT_EQ(l.error(),
              "encoders.0.layers.0.feed_forward1.out_proj.wscale: int8 rows longer than 16384");
}

}  // namespace

TEST(Encoder, TransposedProjectionHoldsEveryElement) {
    // Widths that fill the 8 x 8 tiles of the transposition and widths that leave rows over.
    const std::vector<stack_shape> odd = {{1, 20, 2, 4, 4, {{24, 0}}}, {2, 13, 1, 4, 4, {{16, 0}}}};
    const float_model m = model_of(odd, 3);
    loaded_encoder l(m);
    ASSERT_EQ(l.status, 0) << l.error();
    for (int s = 0; s < l.enc.stack_count; s++) {
        const ga_encoder_stack &st = l.enc.stacks[s];
        // proj holds st.dim rows of st.in_dim columns and proj_t the reverse, so element (i, j) of
        // one is element (j, i) of the other. The values are copies, hence the exact comparison.
        for (int i = 0; i < st.dim; i++)
            for (int j = 0; j < st.in_dim; j++)
                ASSERT_EQ(st.proj_t[size_t(j) * st.dim + i], st.proj[size_t(i) * st.in_dim + j])
                    << "stack " << s << " at " << i << ", " << j;
    }
}
