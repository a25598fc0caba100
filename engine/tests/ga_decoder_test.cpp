#include "ga_decoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "address_limit.h"
#include "ga_pool.h"
#include "ga_weights.h"
#include "head_writer.h"
#include "testing/model_writer.h"

namespace {

using testing_model::head_weights;
using testing_model::model_writer;

const std::string kMark = "\xE2\x96\x81";

// A head whose predictor remembers only the last token and whose joint then favours
// next[last]: the LSTM copies the one-hot embedding into the cell (input and output gates
// open, forget gate shut), and the joint's prediction weights map it to next[last]. An input
// frame of 1 makes the blank win whatever the prediction.
head_weights chain_head(int V, const std::vector<int> &next, int max_symbols,
                        std::vector<std::string> pieces = {}) {
    head_weights h("e2e", V, V, V, 1);
    const int E = V;
    for (int t = 0; t < V; ++t) {
        h.embed[size_t(t) * E + t] = 1.0f;
        h.lstm_w[size_t(3 * E + t) * E + t] = 3.0f;  // cell candidate
        h.pred_w[size_t(next[t]) * E + t] = 10.0f;
        h.out_w[size_t(t) * V + t] = 1.0f;
    }
    for (int k = 0; k < E; ++k) {
        h.lstm_b[k] = 20.0f;           // input gate
        h.lstm_b[E + k] = 20.0f;       // output gate
        h.lstm_b[2 * E + k] = -20.0f;  // forget gate
    }
    h.enc_w[V - 1] = 100.0f;
    h.max_symbols = max_symbols;
    if (pieces.empty())
        for (int t = 0; t < V - 1; ++t)
            pieces.push_back(std::string("<").append(std::to_string(t)).append(">"));
    h.pieces = std::move(pieces);
    return h;
}

model_writer writer_for(const head_weights &h, bool half = false) {
    model_writer w;
    testing_model::write_head(w, h, half);
    testing_model::write_head_config(w, {h});
    return w;
}

// A head loaded from an image, with one state for chunks of up to 8 frames.
struct Loaded {
    std::vector<uint8_t> image;
    ga_weights weights{};
    ga_head head{};
    ga_head_state state{};
    int init = -1;

    explicit Loaded(const model_writer &w, int32_t index = 0, const char *name = "e2e")
        : image(w.image()) {
        EXPECT_EQ(ga_weights_open_memory(&weights, image.data(), image.size()), 0);
        init = ga_head_init(&head, &weights, name, index, 1);
        if (init == 0) {
            EXPECT_EQ(ga_head_state_init(&head, &state, 8), 0);
            ga_head_state_reset(&head, &state);
        }
    }
    ~Loaded() {
        ga_head_state_free(&state);
        ga_weights_close(&weights);
    }

    std::vector<int32_t> decode(const std::vector<float> &frames) {
        EXPECT_EQ(ga_head_decode(&head, &state, frames.data(), int32_t(frames.size()), nullptr), 0);
        return tokens();
    }
    std::vector<int32_t> tokens() const {
        return std::vector<int32_t>(state.tokens, state.tokens + state.token_count);
    }
    std::string text() const { return std::string(state.text, state.text_len); }
};

// One predictor step and one joint evaluation of a head of width 1, worked out by hand from
// the head's arithmetic; the blank wins, so the state keeps every intermediate.
TEST(HeadDecode, OnePredictorStepAndJointByHand) {
    head_weights h("e2e", 2, 1, 2, 1);
    h.embed = {0.0f, 1.0f};  // the blank's row, read first, is 1
    // Gate blocks in the order input, output, forget, candidate. The candidate's four terms
    // cancel to W e = x only when added as ((R h + B) + B') + W e: 2^24 + 1 rounds back to
    // 2^24. At x, and at half its tanh, tanh in single precision rounds otherwise than in
    // double.
    const float x = 0x1.000004p-1f;
    h.lstm_w = {0.0f, 200.0f, -200.0f, x};
    h.lstm_r = {0.0f, 0.0f, 0.0f, 16777216.0f};
    h.lstm_b = {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, -16777216.0f};
    h.enc_w = {0.5f, 0.5f};
    h.pred_w = {1.0f, 1.0f};
    h.pred_b = {0.25f, -2.0f};
    h.out_w = {1.0f, 100.0f, 2.0f, 100.0f};
    h.out_b = {0.0f, 1.0f};
    h.pieces = {"a"};
    Loaded l(writer_for(h));
    ASSERT_EQ(l.init, 0) << l.weights.error;
    l.state.h[0] = 1.0f;
    l.state.c[0] = 0.5f;
    ASSERT_EQ(ga_head_decode(&l.head, &l.state, std::vector<float>{1.0f}.data(), 1, nullptr), 0);

    // Input gate sigmoid(0) = 1/2, output gate sigmoid(200) = 1, forget gate sigmoid(-200)
    // about 4e-39, which leaves nothing of the cell's 0.5. Each tanh in double precision.
    const float g = float(std::tanh(double(x)));
    const float c_new = g * 0.5f;
    const float h_new = float(std::tanh(double(c_new)));
    EXPECT_EQ(l.state.c_new[0], c_new);
    EXPECT_EQ(l.state.h_new[0], h_new);
    EXPECT_EQ(l.state.h[0], 1.0f) << "a blank keeps the current state";
    EXPECT_EQ(l.state.c[0], 0.5f);
    EXPECT_EQ(l.state.pred_valid, 1);
    // pred = h_new + (0.25, -2); z = ReLU(0.5 + pred), whose second value is negative.
    const float pred0 = h_new + 0.25f, pred1 = h_new - 2.0f;
    EXPECT_EQ(l.state.pred[0], pred0);
    EXPECT_EQ(l.state.pred[1], pred1);
    const float z0 = 0.5f + pred0;
    EXPECT_EQ(l.state.z[0], z0);
    EXPECT_EQ(l.state.z[1], 0.0f);
    EXPECT_EQ(l.state.logits[0], z0);
    EXPECT_EQ(l.state.logits[1], 2.0f * z0 + 1.0f);
    EXPECT_TRUE(l.tokens().empty()) << "the blank's logit is the larger";
}

TEST(HeadDecode, EmitsUpToMaxSymbolsPerFrame) {
    // blank -> 7 -> 9 -> 3 -> blank; the second frame forces the blank.
    std::vector<int> next(12, 11);
    next[11] = 7;
    next[7] = 9;
    next[9] = 3;
    const struct {
        int max_symbols;
        std::vector<int32_t> tokens;
    } cases[] = {{0, {}}, {1, {7}}, {2, {7, 9}}, {3, {7, 9, 3}}, {4, {7, 9, 3}}};
    for (const auto &c : cases) {
        Loaded l(writer_for(chain_head(12, next, c.max_symbols)));
        ASSERT_EQ(l.init, 0) << l.weights.error;
        EXPECT_EQ(l.decode({0.0f, 1.0f}), c.tokens) << "max_symbols " << c.max_symbols;
    }
}

TEST(HeadDecode, PredictionCarriesAcrossFramesAndChunks) {
    std::vector<int> next(12, 11);
    next[11] = 7;
    next[7] = 9;
    next[9] = 3;
    Loaded l(writer_for(chain_head(12, next, 1)));
    ASSERT_EQ(l.init, 0) << l.weights.error;
    EXPECT_EQ(l.decode({0.0f}), (std::vector<int32_t>{7}));
    EXPECT_EQ(l.decode({0.0f, 0.0f}), (std::vector<int32_t>{7, 9, 3}));
    // After 3 the chain returns to the blank, which holds through the following frames.
    EXPECT_EQ(l.decode({0.0f, 0.0f, 0.0f}), (std::vector<int32_t>{7, 9, 3}));

    ga_head_state_reset(&l.head, &l.state);
    EXPECT_EQ(l.state.token_count, 0u);
    EXPECT_EQ(l.text(), "");
    EXPECT_EQ(l.decode({0.0f, 0.0f, 0.0f}), (std::vector<int32_t>{7, 9, 3}));
}

TEST(HeadDecode, HalfPrecisionWeightsDecodeAlike) {
    std::vector<int> next(6, 5);
    next[5] = 2;
    next[2] = 4;
    Loaded l(writer_for(chain_head(6, next, 3), true));
    ASSERT_EQ(l.init, 0) << l.weights.error;
    EXPECT_EQ(l.decode({0.0f}), (std::vector<int32_t>{2, 4}));
}

TEST(HeadDecode, FirstOfEqualLargestLogitsWins) {
    head_weights h = chain_head(8, std::vector<int>(8, 7), 1);
    h.pred_w.assign(h.pred_w.size(), 0.0f);
    h.enc_w.assign(h.enc_w.size(), 0.0f);
    h.out_b[3] = 2.0f;
    h.out_b[5] = 2.0f;
    Loaded l(writer_for(h));
    ASSERT_EQ(l.init, 0) << l.weights.error;
    EXPECT_EQ(l.decode({0.0f, 0.0f}), (std::vector<int32_t>{3, 3}));
}

TEST(HeadDecode, BlankOnlyVocabularyNeverEmits) {
    head_weights h("e2e", 1, 2, 2, 1);
    h.out_b[0] = 5.0f;
    h.max_symbols = 4;
    h.pieces = {""};
    Loaded l(writer_for(h));
    ASSERT_EQ(l.init, 0) << l.weights.error;
    EXPECT_TRUE(l.decode({0.0f, 3.0f, -3.0f}).empty());
    EXPECT_EQ(l.text(), "");
}

TEST(HeadDecode, WordMarksBecomeSpacesExceptAtTheStart) {
    const struct {
        std::vector<std::string> pieces;
        std::string text;
    } cases[] = {
        {{kMark + "hello", kMark + "world"}, "hello world"},
        {{kMark, kMark + "x"}, "x"},
        {{"a" + kMark + "b"}, "a b"},
        {{"x", kMark + kMark + "y", kMark}, "x  y "},
        {{"\xD0\xBF\xD1\x80", kMark + "\xD0\xB8"}, "\xD0\xBF\xD1\x80 \xD0\xB8"},
        {{"", "q"}, "q"},
    };
    for (const auto &c : cases) {
        // Emits ids 0, 1, ... in order, then the blank.
        const int n = int(c.pieces.size());
        std::vector<int> next(n + 1);
        for (int t = 0; t < n; ++t) next[t] = t + 1;
        next[n] = 0;
        next[n - 1] = n;
        Loaded l(writer_for(chain_head(n + 1, next, n + 1, c.pieces)));
        ASSERT_EQ(l.init, 0) << l.weights.error;
        EXPECT_EQ(l.decode({0.0f}).size(), size_t(n));
        EXPECT_EQ(l.text(), c.text);
        EXPECT_EQ(l.state.text_len, c.text.size());
        EXPECT_EQ(l.state.text[l.state.text_len], '\0');
    }
}

TEST(HeadDecode, TextAndTokensGrowGeometrically) {
    std::vector<int> next = {1, 2, 0};
    Loaded text(writer_for(chain_head(3, next, 2, {std::string(250, 'a'), std::string(10, 'b')})));
    ASSERT_EQ(text.init, 0) << text.weights.error;
    EXPECT_EQ(text.state.text_cap, 256u);
    text.decode({0.0f});
    EXPECT_EQ(text.state.text_len, 260u);
    EXPECT_EQ(text.state.text_cap, 522u);

    // Token 0 follows itself: every attempt emits it, 64 per frame.
    Loaded tokens(writer_for(chain_head(2, {0, 0}, 64)));
    ASSERT_EQ(tokens.init, 0) << tokens.weights.error;
    EXPECT_EQ(tokens.state.token_cap, 0u);
    const std::vector<float> four_frames(4, 0.0f);
    EXPECT_EQ(tokens.decode(four_frames).size(), 256u);
    EXPECT_EQ(tokens.state.token_cap, 256u);
    EXPECT_EQ(tokens.decode(four_frames).size(), 512u);
    EXPECT_EQ(tokens.state.token_cap, 512u);
    tokens.decode(four_frames);
    EXPECT_EQ(tokens.state.token_cap, 1024u);
    std::string expected;
    for (int i = 0; i < 768; ++i) expected += "<0>";
    EXPECT_EQ(tokens.text(), expected);
}

TEST(HeadDecode, AFailedGrowthKeepsTheStateConsistent) {
#ifdef GA_SANITIZED
    GTEST_SKIP() << "needs an address space limit";
#else
    // Token 0 follows itself, so every frame emits as often as max_symbols allows; chunks of
    // such frames are decoded until a growth fails.
    const std::vector<float> frames(8, 0.0f);
    auto decode_until_failure = [&](Loaded &l) {
        testing_model::address_space_limit limit(4u << 20);
        EXPECT_TRUE(limit.ok());
        for (int chunk = 0; limit.ok() && chunk < (1 << 20); ++chunk)
            if (ga_head_decode(&l.head, &l.state, frames.data(), 8, nullptr) != 0) return true;
        return false;
    };
    // Its empty piece leaves the text alone: the token list is what outgrows the limit.
    Loaded tokens(writer_for(chain_head(2, {0, 0}, 64, {""})));
    ASSERT_EQ(tokens.init, 0) << tokens.weights.error;
    EXPECT_TRUE(decode_until_failure(tokens));
    EXPECT_GT(tokens.state.token_count, 0u);
    EXPECT_EQ(tokens.state.token_count, tokens.state.token_cap)
        << "the failed emission added nothing";

    // A long piece per token: the text outgrows the limit, the tokens are still recorded.
    Loaded text(writer_for(chain_head(2, {0, 0}, 64, {std::string(4096, 'w')})));
    ASSERT_EQ(text.init, 0) << text.weights.error;
    EXPECT_TRUE(decode_until_failure(text));
    EXPECT_EQ(text.state.text_len, 4096 * (text.state.token_count - 1))
        << "only the last token's piece is missing";
    EXPECT_EQ(text.state.text[text.state.text_len], '\0');
#endif
}

// A head of the benchmark's size, whose joint and predictor products are large enough to be
// shared out over a pool: decoding with pools of every size gives the bits of the caller alone.
TEST(HeadDecode, APoolChangesNoBitOfTheDecoding) {
    head_weights h("e2e", 1025, 320, 320, 1);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::vector<float> *v : {&h.embed, &h.lstm_w, &h.lstm_r, &h.lstm_b, &h.enc_w, &h.enc_b,
                                  &h.pred_w, &h.pred_b, &h.out_w, &h.out_b})
        for (float &x : *v) x = u(rng) * 0.06f;
    h.max_symbols = 3;
    for (int t = 0; t < h.V - 1; ++t)
        h.pieces.push_back(std::string("p").append(std::to_string(t)));
    const model_writer w = writer_for(h);
    std::vector<float> frames(8);
    for (float &x : frames) x = u(rng);

    Loaded alone(w);
    ASSERT_EQ(alone.init, 0) << alone.weights.error;
    const std::vector<int32_t> want = alone.decode(frames);
    ASSERT_GT(want.size(), 0u) << "the fixture should emit tokens";
    for (int threads : {2, 3, 4}) {
        ga_pool *pool = ga_pool_new(threads);
        ASSERT_NE(pool, nullptr);
        Loaded shared(w);
        ASSERT_EQ(shared.init, 0);
        EXPECT_EQ(ga_head_decode(&shared.head, &shared.state, frames.data(), int32_t(frames.size()),
                                 pool),
                  0);
        ga_pool_free(pool);
        EXPECT_EQ(shared.tokens(), want) << threads << " threads";
        EXPECT_EQ(shared.text(), alone.text());
        EXPECT_EQ(std::memcmp(shared.state.logits, alone.state.logits, sizeof(float) * h.V), 0);
        EXPECT_EQ(std::memcmp(shared.state.h, alone.state.h, sizeof(float) * h.E), 0);
        EXPECT_EQ(std::memcmp(shared.state.c, alone.state.c, sizeof(float) * h.E), 0);
    }
}

TEST(HeadInit, RefusesMalformedHeads) {
    const head_weights good = chain_head(4, {3, 3, 3, 0}, 2);
    head_weights empty("e2e", 0, 2, 2, 1);
    empty.pieces = {"a"};
    auto without = [&](const std::string &name) {
        model_writer w = writer_for(good);
        auto &t = w.tensors();
        for (auto it = t.begin(); it != t.end(); ++it)
            if (it->name == name) {
                t.erase(it);
                break;
            }
        return w;
    };
    auto replaced = [&](const std::string &name, auto add) {
        model_writer w = without(name);
        add(w);
        return w;
    };
    auto pieces = [&](std::vector<uint8_t> bytes) {
        return replaced("tokenizer.e2e.pieces",
                        [&](model_writer &w) { w.u8("tokenizer.e2e.pieces", bytes); });
    };
    const struct {
        const char *what;
        model_writer writer;
        int32_t index;
        std::string error;
    } cases[] = {
        {"blank list too short for index 1", writer_for(good), 1, "bad head e2e"},
        {"no blank list", without("config.blank"), 0, "missing int tensor config.blank"},
        {"max_symbols list too short",
         replaced("config.max_symbols", [](model_writer &w) { w.ints("config.max_symbols", {}); }),
         0, "bad head e2e"},
        {"no embedding", without("heads.e2e.embed.weight"), 0, "bad head e2e"},
        {"1-D embedding",
         replaced("heads.e2e.embed.weight",
                  [](model_writer &w) {
                      w.f32("heads.e2e.embed.weight", {16}, std::vector<float>(16));
                  }),
         0, "bad head e2e"},
        {"no joint encoder weight", without("heads.e2e.joint.enc.weight"), 0, "bad head e2e"},
        {"blank is V",
         replaced("config.blank", [](model_writer &w) { w.ints("config.blank", {4}); }), 0,
         "bad head e2e"},
        {"empty vocabulary", writer_for(empty), 0, "bad head e2e"},
        {"largest blank, whose successor does not exist",
         replaced("config.blank", [](model_writer &w) { w.ints("config.blank", {INT32_MAX}); }), 0,
         "bad head e2e"},
        {"recurrent weights misshapen",
         replaced("heads.e2e.lstm.R",
                  [](model_writer &w) {
                      w.f32("heads.e2e.lstm.R", {4, 16}, std::vector<float>(64));
                  }),
         0, "heads.e2e.lstm.R: expected shape [16,4]"},
        {"missing output bias", without("heads.e2e.joint.out.bias"), 0,
         "missing tensor heads.e2e.joint.out.bias"},
        {"no pieces", without("tokenizer.e2e.pieces"), 0,
         "missing byte tensor tokenizer.e2e.pieces"},
        {"empty pieces", pieces({}), 0, "bad tokenizer.e2e.pieces"},
        {"pieces without a final NUL", pieces({'a', 0, 'b', 0, 'c'}), 0,
         "bad tokenizer.e2e.pieces"},
        {"blank - 1 pieces", pieces({'a', 0, 'b', 0}), 0, "bad tokenizer.e2e.pieces"},
    };
    for (const auto &c : cases) {
        Loaded l(c.writer, c.index);
        EXPECT_EQ(l.init, -1) << c.what;
        EXPECT_EQ(std::string(l.weights.error), c.error) << c.what;
    }
    Loaded ok(writer_for(good));
    EXPECT_EQ(ok.init, 0) << ok.weights.error;
    EXPECT_EQ(ok.head.piece_count, 3);
    EXPECT_STREQ(ok.head.pieces[2], "<2>");
}

TEST(HeadInit, NamesBeyondFortyBytesCannotBeFound) {
    for (const size_t length : {40u, 41u}) {
        head_weights h = chain_head(3, {2, 2, 2}, 1);
        h.name = std::string(length, 'n');
        Loaded l(writer_for(h), 0, h.name.c_str());
        if (length == 40) {
            EXPECT_EQ(l.init, 0) << l.weights.error;
        } else {
            EXPECT_EQ(l.init, -1);
            EXPECT_EQ(std::string(l.weights.error), "bad head " + h.name);
        }
    }
}

}  // namespace
