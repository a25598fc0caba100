// The engine's results are pinned bit for bit: digests of the products at the shapes the
// encoder runs, and of whole recognitions (texts, token ids, log-mel and encoder rows) on the
// generated models, in every weight form, on one and four threads, alone and in a batch. The
// expected digests were computed once by the engine as it stood; any change to the kernels,
// the pool's splits or the step that moves one bit of one result changes a digest here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "e2e_model.h"
#include "ga_kernels_i8.h"
#include "ga_math.h"
#include "ga_pool.h"
#include "gigaam.h"
#include "recognise.h"
#include "testing/random_source.h"

namespace {

using namespace testing_model;

// FNV-1a over the bytes of everything added.
struct digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void *p, size_t n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    }
    template <typename T>
    void values(const T *p, size_t n) {
        // Hashes the memory of the values, not the values: 0.0f and -0.0f compare equal but give
        // different digests. T must have no padding bytes, as their contents are not fixed.
        bytes(p, n * sizeof(T));
    }
    // The terminating zero is hashed too, so that neighbouring texts cannot run together: "ab",
    // "c" and "a", "bc" would otherwise add the same bytes.
    void text(const std::string &s) { bytes(s.c_str(), s.size() + 1); }
};

struct pool_deleter {
    void operator()(ga_pool *p) const { ga_pool_free(p); }
};
using pool_ptr = std::unique_ptr<ga_pool, pool_deleter>;

enum class product { linear_i8, linear_f32, linear_f16, gemm_nt };

// x is M by K, the weights N by K and the output M by N. Only linear_i8 reads group, the number of
// neighbouring weights under one scale; the other kinds leave it 0.
struct product_case {
    const char *name;
    product kind;
    int M, N, K, group;
    uint64_t expected;
};

// Rows 1 to 17 around the encoder's 2, 4, 8 and 16; widths and depths of the benchmark
// model's layers (3136 is deeper than one staged range of W), odd and non-multiple-of-4
// columns, the heads' one-row products, and groups on both inner blocks.
const product_case product_cases[] = {
    {"i8 ff in, 16 rows", product::linear_i8, 16, 1152, 384, 32, 0x2545b462ce3037baull},
    {"i8 ff out, 16 rows", product::linear_i8, 16, 384, 1152, 32, 0x782b63a47f7b2cf4ull},
    {"i8 8 rows", product::linear_i8, 8, 768, 768, 32, 0x80efffa600931a94ull},
    {"i8 4 rows deep", product::linear_i8, 4, 1024, 3136, 32, 0xc4beb0ad2116861eull},
    {"i8 2 rows", product::linear_i8, 2, 3136, 1024, 32, 0x199aac8cbd54a670ull},
    {"i8 1 row", product::linear_i8, 1, 300, 512, 32, 0xf90ab8296fcc21d7ull},
    {"i8 3 rows, 5 columns", product::linear_i8, 3, 5, 64, 32, 0x2eefe2127fc0d2cdull},
    {"i8 5 rows, odd columns", product::linear_i8, 5, 257, 256, 32, 0x74d0b56fd3f72442ull},
    {"i8 7 rows", product::linear_i8, 7, 130, 192, 32, 0xf79820b3f042f146ull},
    {"i8 17 rows", product::linear_i8, 17, 200, 128, 32, 0x48aacc34ab480b32ull},
    {"i8 group 16", product::linear_i8, 6, 96, 4096, 16, 0x6e299c8381f80120ull},
    {"i8 group 64", product::linear_i8, 9, 72, 640, 64, 0x55cfbaeea4d68ad8ull},
    {"i8 group 24", product::linear_i8, 4, 40, 96, 24, 0xf7876276f407c53eull},
    {"i8 group 8", product::linear_i8, 11, 33, 48, 8, 0xe9f7d1fd6ffe65faull},
    {"i8 group past the stage", product::linear_i8, 3, 12, 8192, 4096, 0xdb652faa55a7b832ull},
    {"f32 proj 16 rows", product::linear_f32, 16, 384, 512, 0, 0xe11d2b8fd33a101aull},
    {"f32 proj 8 rows", product::linear_f32, 8, 768, 1024, 0, 0xce6edb101009173full},
    {"f32 16 rows, odd K", product::linear_f32, 16, 99, 333, 0, 0x29f3e9825e6a1152ull},
    {"f32 head one row", product::linear_f32, 1, 1025, 320, 0, 0xf46d4b411ec4f017ull},
    {"f32 head joint", product::linear_f32, 1, 320, 512, 0, 0x95395c59ea93ba35ull},
    {"f32 3 rows, 1 column", product::linear_f32, 3, 1, 77, 0, 0x9a09a244c8693b23ull},
    {"f32 13 rows", product::linear_f32, 13, 70, 130, 0, 0xb34d667636901ae6ull},
    {"f16 16 rows", product::linear_f16, 16, 130, 264, 0, 0xe20dbc9fa37f39e9ull},
    {"f16 one row, odd", product::linear_f16, 1, 513, 67, 0, 0xe1dac608a162078eull},
    {"gemm alpha beta", product::gemm_nt, 16, 80, 32, 0, 0x449cd65f8fb19af3ull},
    {"gemm alpha beta odd", product::gemm_nt, 5, 71, 19, 0, 0x771b8cff56c1d9eaull},
    {"gemm wide", product::gemm_nt, 9, 600, 48, 0, 0x58024b0b4b417a96ull},
};

// One product's output, on the given pool.
std::vector<float> run_product(const product_case &c, ga_pool *pool) {
    // The shape alone seeds the generator, so a case gets the same inputs with a pool or without:
    // M 1, N 300, K 512 gives the seed 1303215. The draws come in the order x, bias, y, weights;
    // moving or adding one changes what follows it, and so the expected digests.
    random_source rng(uint64_t(c.M) * 1000003u + uint64_t(c.N) * 1009u + uint64_t(c.K));
    const size_t mk = size_t(c.M) * c.K, nk = size_t(c.N) * c.K, mn = size_t(c.M) * c.N;
    const std::vector<float> x = rng.floats(mk, 1.0f);
    const std::vector<float> bias = rng.floats(size_t(c.N), 0.1f);
    std::vector<float> y = rng.floats(mn, 1.0f);  // overwritten except for gemm_nt's beta
    switch (c.kind) {
        case product::linear_i8: {
            // Scales per output column. The group must divide K, as it does in every i8 case
            // above: K 3136 with group 32 gives 98.
            const int G = c.K / c.group;
            std::vector<int8_t> w(nk);
            for (int8_t &v : w) v = int8_t(int(rng.next() % 255) - 127);
            std::vector<float> scales = rng.floats(size_t(c.N) * G, 0.01f);
            for (float &s : scales) s += 0.011f;
            // Room for the columns in blocks of four, the last one filled up: N 5 with G 2 takes 2
            // * 2 * 4 = 16 floats for 10 scales.
            std::vector<float> interleaved(size_t((c.N + 3) / 4) * G * 4);
            ga_kernel_i8_interleave_scales(scales.data(), c.N, G, interleaved.data());
            std::vector<int8_t> q(mk);
            std::vector<float> q_scales(size_t(c.M) * G);
            ga_linear_i8(x.data(), c.M, c.K, w.data(), interleaved.data(), c.group, bias.data(),
                         c.N, y.data(), q.data(), q_scales.data(), pool);
            break;
        }
        case product::linear_f32: {
            const std::vector<float> w = rng.floats(nk, 0.1f);
            ga_linear(x.data(), c.M, c.K, w.data(), bias.data(), c.N, y.data(), pool);
            break;
        }
        case product::linear_f16: {
            std::vector<uint16_t> w(nk);
            // Read as IEEE half precision, 0x2000 to 0x3bff are the magnitudes from 2^-7 to just
            // below 1, so no weight is zero, subnormal, infinite or NaN. Bit 15 of another draw
            // sets the sign.
            for (uint16_t &v : w)
                v = uint16_t(0x2000 + rng.next() % 0x1c00) | (rng.next() & 0x8000);
            ga_linear_f16(x.data(), c.M, c.K, w.data(), bias.data(), c.N, y.data(), pool);
            break;
        }
        case product::gemm_nt: {
            const std::vector<float> b = rng.floats(nk, 0.3f);
            // Neither factor is 0 or 1, so the result depends on both the scaled product and the
            // scaled old contents of y.
            ga_gemm_nt(c.M, c.N, c.K, 0.7f, x.data(), c.K, b.data(), c.K, -1.25f, y.data(), c.N,
                       pool);
            break;
        }
    }
    return y;
}

TEST(PinnedOutputs, ProductsKeepTheirBits) {
    pool_ptr four(ga_pool_new(4));
    ASSERT_TRUE(four);
    for (const product_case &c : product_cases) {
        SCOPED_TRACE(c.name);
        // The run without a pool is the baseline: the pooled run is compared with it and it alone
        // is hashed, so a failure tells a change in threading from a change in arithmetic.
        const std::vector<float> alone = run_product(c, nullptr);
        EXPECT_EQ(run_product(c, four.get()), alone) << "four threads differ from one";
        digest d;
        d.values(alone.data(), alone.size());
        EXPECT_EQ(d.h, c.expected) << std::hex << "0x" << d.h;
    }
}

// Three recordings of different lengths, so that a batch holds streams with partial and
// whole last chunks.
std::vector<std::vector<float>> recordings() {
    return {speech_like(47000, 21), speech_like(20480, 3), speech_like(33333, 9)};
}

// Everything a stream shows: its log-mel and encoder rows through the tap, then each head's
// text and tokens and the frame count.
struct watched_stream {
    stream_ptr stream;
    digest rows;

    // Receives the address of rows as user. The kind is hashed on each call, so the digest fixes
    // how the rows are divided among calls as well as their values.
    static void tap(void *user, int32_t kind, const float *data, int32_t frames, int32_t width) {
        digest &d = *static_cast<digest *>(user);
        d.values(&kind, 1);
        d.values(data, size_t(frames) * size_t(width));
    }
    watched_stream(const gigaam_model *m, int threads) {
        gigaam_stream_config config{0, 0, threads};
        stream.reset(gigaam_stream_new(m, &config));
        // The tap is given the address of rows, so this object must not move while the stream can
        // still call it.
        if (stream) gigaam_stream_set_tap(stream.get(), tap, &rows);
    }
    // Call this after the flush: the rows digest and the outcome are taken as they stand now.
    void finish_into(digest &d, const gigaam_model *m) {
        const outcome o = outcome_of(stream.get(), m);
        // Each stream hashes its own rows and adds the result here as one number, so it does not
        // matter how the steps of a batch interleave the tap calls of different streams.
        d.values(&rows.h, 1);
        for (size_t h = 0; h < o.texts.size(); ++h) {
            d.text(o.texts[h]);
            d.values(o.tokens[h].data(), o.tokens[h].size());
        }
        d.values(&o.frames, 1);
    }
};

uint64_t recognise_alone(const gigaam_model *m, int threads) {
    digest d;
    for (const std::vector<float> &audio : recordings()) {
        watched_stream s(m, threads);
        EXPECT_TRUE(s.stream);
        // ASSERT macros need a function returning void, hence a non-fatal check and an explicit
        // return. The 0 matches no expected digest, so the comparison in the test fails too.
        if (!s.stream) return 0;
        EXPECT_EQ(gigaam_stream_feed(s.stream.get(), audio.data(), audio.size()), GIGAAM_OK);
        EXPECT_EQ(gigaam_stream_flush(s.stream.get()), GIGAAM_OK);
        s.finish_into(d, m);
    }
    return d.h;
}

uint64_t recognise_in_batch(const gigaam_model *m, int threads) {
    const std::vector<std::vector<float>> audio = recordings();
    // Held by pointer, because a growing vector would move the objects and leave the taps with
    // stale addresses.
    std::vector<std::unique_ptr<watched_stream>> streams;
    for (size_t i = 0; i < audio.size(); ++i) {
        // The stream gets one thread of its own; the count under test goes to the batch.
        streams.push_back(std::make_unique<watched_stream>(m, 1));
        EXPECT_TRUE(streams.back()->stream);
        if (!streams.back()->stream) return 0;
        gigaam_stream *s = streams.back()->stream.get();
        EXPECT_EQ(gigaam_stream_push(s, audio[i].data(), audio[i].size()), GIGAAM_OK);
    }
    batch_ptr batch(gigaam_batch_new(m, 0, int32_t(audio.size()), threads));
    EXPECT_TRUE(batch);
    if (!batch) return 0;
    // Ready streams are collected afresh before each step. The recordings differ in length, so the
    // shorter ones can drop out while the rest go on in a narrower batch.
    for (;;) {
        std::vector<gigaam_stream *> ready;
        for (auto &s : streams)
            if (gigaam_stream_ready(s->stream.get()) > 0) ready.push_back(s->stream.get());
        if (ready.empty()) break;
        EXPECT_EQ(gigaam_batch_step(batch.get(), ready.data(), int32_t(ready.size())), GIGAAM_OK);
    }
    digest d;
    // Streams are finished in the order of the recordings, not of completion, which is the order
    // recognise_alone hashes in; without that the two could not share one expected digest.
    for (auto &s : streams) {
        EXPECT_EQ(gigaam_stream_flush(s->stream.get()), GIGAAM_OK);
        s->finish_into(d, m);
    }
    return d.h;
}

struct recognition_case {
    const char *name;
    weight_form form;
    uint64_t expected;
};

const recognition_case recognition_cases[] = {
    {"f32", weight_form::f32, 0x34507ef2b629af34ull},
    {"f16", weight_form::f16, 0xfc75a8893a3d3895ull},
    {"int8", weight_form::int8, 0x4f064c0d72596a82ull},
};

TEST(PinnedOutputs, RecognitionKeepsItsBits) {
    for (const recognition_case &c : recognition_cases) {
        SCOPED_TRACE(c.name);
        e2e_options o;
        o.form = c.form;
        loaded_model m(e2e_image(o));
        ASSERT_TRUE(m.get()) << m.error;
        // One loaded model serves all four runs, so a run that left a trace in it would show in a
        // later digest.
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            const uint64_t alone = recognise_alone(m.get(), threads);
            EXPECT_EQ(alone, c.expected) << std::hex << "alone: 0x" << alone;
            const uint64_t batched = recognise_in_batch(m.get(), threads);
            EXPECT_EQ(batched, c.expected) << std::hex << "batch: 0x" << batched;
        }
    }
}

}  // namespace
