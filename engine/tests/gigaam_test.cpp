// The public interface: loading and its messages, the model queries, and the rules of streams
// and batches (statuses, takes, head masks, chunk choice, taps).
#include "gigaam.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "address_limit.h"
#include "e2e_model.h"
#include "ga_pool.h"
#include "recognise.h"
#include "shell/tests/testing/scratch_dir.h"

// Defined in the C source and declared by hand here. C linkage carries no parameter types, so the
// two signatures must be changed together; the linker would not notice a mismatch. A failed load,
// feed or flush answers (size_t)-1, which cannot be mistaken for the length of a text.
extern "C" size_t gigaam_text_length_from_c(const void *image, uint64_t size, const float *samples,
                                            uint64_t count);

namespace {

using namespace testing_model;

// Samples that make exactly `frames` mel frames (hop 160, n_fft 256).
size_t samples_for_frames(int frames) {
    // The first frame needs a full window of 256 samples and each further one adds a hop: 1 frame
    // takes 256 samples, 64 frames take 160 * 63 + 256 = 10336. One sample fewer leaves the last
    // frame incomplete. Zero has its own branch, as the formula would turn -1 into a huge unsigned
    // number and wrap round to 96.
    return frames == 0 ? 0 : size_t(160) * (frames - 1) + 256;
}

// Serialises the writer, loads the image from memory and keeps only the message. An empty string
// therefore stands for a model that loaded, and the tables below use it that way.
std::string load_error(const model_writer &w) {
    return loaded_model(w.image()).error;
}

// The end-to-end model after a change.
template <typename Change>
model_writer with(Change change, const e2e_options &o = {}) {
    // The change runs on a finished model, after the options have been applied, and before this
    // function returns. Lambdas passed in may therefore capture the caller's locals by reference.
    model_writer w = e2e_writer(o);
    change(w);
    return w;
}

// The end-to-end model with these values in place of an integer tensor's.
model_writer set_ints(const std::string &name, const std::vector<int32_t> &values) {
    // The old tensor goes first, so that the name is written with the new values alone. An empty
    // list writes a tensor without values, which the loader reports differently from a tensor that
    // is absent.
    return with([&](model_writer &w) {
        drop_tensor(w, name);
        w.ints(name, values);
    });
}

TEST(ModelLoad, AnswersTheQueries) {
    // The weight form may change how numbers are stored but none of the answers, so the same
    // expectations run for all three forms.
    for (weight_form form : {weight_form::f32, weight_form::f16, weight_form::int8}) {
        e2e_options o;
        o.form = form;
        loaded_model m(e2e_image(o));
        ASSERT_TRUE(m.get()) << m.error;
        EXPECT_EQ(m.error, "");
        EXPECT_EQ(gigaam_model_sample_rate(m.get()), 16000);
        // A hop of 160 samples at 16000 Hz is 10 ms, and four mel frames make one encoder frame,
        // hence 40 ms. The contexts of 8 and 16 encoder frames then last 320 and 640 ms.
        EXPECT_EQ(gigaam_model_frame_ms(m.get()), 40);
        EXPECT_EQ(gigaam_model_context_count(m.get()), 2);
        EXPECT_EQ(gigaam_model_context_ms(m.get(), 0), 320);
        EXPECT_EQ(gigaam_model_context_ms(m.get(), 1), 640);
        // An index just past the end and a negative one both answer -1, so a caller can tell a bad
        // index from a duration.
        EXPECT_EQ(gigaam_model_context_ms(m.get(), 2), -1);
        EXPECT_EQ(gigaam_model_context_ms(m.get(), -1), -1);
        EXPECT_EQ(gigaam_model_head_count(m.get()), 2);
        EXPECT_STREQ(gigaam_model_head_name(m.get(), 0), "e2e");
        EXPECT_STREQ(gigaam_model_head_name(m.get(), 1), "aux");
        EXPECT_EQ(gigaam_model_head_name(m.get(), 2), nullptr);
        EXPECT_EQ(gigaam_model_head_name(m.get(), -1), nullptr);
        EXPECT_EQ(gigaam_model_head(m.get(), "e2e"), 0);
        EXPECT_EQ(gigaam_model_head(m.get(), "aux"), 1);
        // Names match whole and by case: neither another case nor a mere prefix finds the head.
        EXPECT_EQ(gigaam_model_head(m.get(), "E2E"), -1);
        EXPECT_EQ(gigaam_model_head(m.get(), "e2"), -1);
    }
    // The backend is asked without a model, so it is checked once, outside the loop. The
    // expectation holds only on a machine and build where the AVX2 backend is chosen.
    EXPECT_STREQ(gigaam_backend(), "avx2");
}

TEST(ModelLoad, FromAFileAsFromMemory) {
    dictella::testing::ScratchDir scratch("gigaam_test_model");
    const std::string path = (scratch / "model.gigaam").string();
    ASSERT_TRUE(e2e_writer().write(path));
    char err[256] = {0};
    model_ptr from_file(gigaam_model_load(path.c_str(), err, sizeof err));
    // The file is removed before the model is first used, so the recognition below cannot depend
    // on opening the path again. The same path then serves as the missing file.
    std::filesystem::remove(path);
    ASSERT_TRUE(from_file) << err;
    loaded_model from_memory(e2e_image());
    const std::vector<float> audio = speech_like(16000);
    // The comparison covers texts, tokens and the frame count of both heads, not just that the
    // load succeeded.
    EXPECT_EQ(feed_whole(from_file.get(), audio), feed_whole(from_memory.get(), audio));

    model_ptr missing(gigaam_model_load(path.c_str(), err, sizeof err));
    EXPECT_FALSE(missing);
    EXPECT_EQ(std::string(err), "cannot open " + path);
}

TEST(ModelLoad, ReportsTheFirstPreciseProblem) {
    // Head names are one byte string with a NUL after each name. Tests pass std::string with an
    // explicit length, because a plain literal would end at its first NUL: "e2e\0aux" needs the 7
    // to keep its second name.
    auto set_names = [&](const std::string &bytes) {
        return with([=](model_writer &w) {
            drop_tensor(w, "config.head_names");
            w.string("config.head_names", bytes);
        });
    };
    // Eight heads are the most the loader takes. This model is used twice: as it is, when it must
    // load, and with a ninth name added, when it must be refused.
    e2e_options eight;
    eight.heads = {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7"};
    // Each row starts from a model that loads and changes one aspect, so the message can be traced
    // to that change. Neighbouring values pin the edges: a hop of 256 loads and 257 does not, a
    // rate of 999 is refused and 1000 loads. A sample rate tensor of two values is reported as 0,
    // since no single value can be named.
    const struct {
        const char *what;
        model_writer writer;
        std::string error;  // "" loads
    } cases[] = {
        {"subsampling 2", set_ints("config.subsampling", {2}), "unsupported streaming config"},
        {"no subsampling value", set_ints("config.subsampling", {}),
         "unsupported streaming config"},
        {"no left context", with([](model_writer &w) { drop_tensor(w, "config.left_context"); }),
         "missing int tensor config.left_context"},
        {"no context frames",
         with([](model_writer &w) { drop_tensor(w, "config.context_frames"); }),
         "missing int tensor config.context_frames"},
        {"three contexts, two left contexts", set_ints("config.context_frames", {4, 8, 16}),
         "unsupported streaming config"},
        {"hop equal to n_fft", set_ints("config.hop_length", {256}), ""},
        {"hop above n_fft", set_ints("config.hop_length", {257}), "unsupported streaming config"},
        {"sample rate 0", set_ints("config.sample_rate", {0}), "bad config.sample_rate 0"},
        {"negative sample rate", set_ints("config.sample_rate", {-16000}),
         "bad config.sample_rate -16000"},
        {"sample rate of two values", set_ints("config.sample_rate", {16000, 16000}),
         "bad config.sample_rate 0"},
        {"context of 0 frames", set_ints("config.context_frames", {0, 16}),
         "bad context 0: 0 frames, left context 16"},
        {"negative left context", set_ints("config.left_context", {16, -16}),
         "bad context 1: 16 frames, left context -16"},
        // A stream's buffers and caches grow with its context: past the bounds the file is
        // refused before any stream asks for gigabytes.
        {"context of 257 frames", set_ints("config.context_frames", {8, 257}),
         "bad context 1: 257 frames, left context 16"},
        {"left context of 1025 frames", set_ints("config.left_context", {1025, 16}),
         "bad context 0: 8 frames, left context 1025"},
        {"the largest context and left context", with([](model_writer &w) {
             // Contexts pair up by index, so the two upper bounds are tried in different contexts:
             // 8 frames with a left context of 1024, and 256 frames with 16. The rows above go one
             // past each bound, to 1025 and 257.
             drop_tensor(w, "config.context_frames");
             drop_tensor(w, "config.left_context");
             w.ints("config.context_frames", {8, 256});
             w.ints("config.left_context", {1024, 16});
         }),
         ""},
        // Durations are 32-bit milliseconds; a rate of a few hertz made them wrap negative.
        {"sample rate 1", set_ints("config.sample_rate", {1}), "config.sample_rate 1 below 1000"},
        {"sample rate 999", set_ints("config.sample_rate", {999}),
         "config.sample_rate 999 below 1000"},
        {"sample rate 1000", set_ints("config.sample_rate", {1000}), ""},
        {"no mel bands", set_ints("config.n_mels", {0}), "invalid model file"},
        {"no head names", with([](model_writer &w) { drop_tensor(w, "config.head_names"); }),
         "missing byte tensor config.head_names"},
        {"empty head names", set_names(""), "invalid model file"},
        {"head names without a final NUL", set_names(std::string("e2e\0aux", 7)),
         "invalid model file"},
        {"a head name without its tensors", set_names(std::string("e2e\0aux\0ctc\0", 12)),
         "bad head ctc"},
        {"missing head weight", with([](model_writer &w) { drop_tensor(w, "heads.aux.lstm.B"); }),
         "missing tensor heads.aux.lstm.B"},
        {"eight heads", e2e_writer(eight), ""},
        {"a ninth head name",
         with(
             [](model_writer &w) {
                 // The ninth name repeats h0, whose tensors the file has, so the refusal does not
                 // come from missing weights. Nine names of two letters and a NUL make the 27
                 // bytes.
                 drop_tensor(w, "config.head_names");
                 w.string("config.head_names",
                          std::string("h0\0h1\0h2\0h3\0h4\0h5\0h6\0h7\0h0\0", 27));
             },
             eight),
         "invalid model file"},
        {"not a model",
         [] {
             // A writer without tensors still makes an image of the right format, so loading gets
             // as far as the first tensor it asks for. Bytes of another format are refused
             // earlier, with the message checked at the end of this test.
             model_writer w;
             return w;
         }(),
         "missing int tensor config.sample_rate"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's label tells which one
    // failed.
    for (const auto &c : cases) EXPECT_EQ(load_error(c.writer), c.error) << c.what;

    char err[256];
    // The size of 10 does not matter here: a null image is refused before its length could lead to
    // a read.
    EXPECT_EQ(gigaam_model_load_memory(nullptr, 10, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no model data");
    // sizeof counts the terminating NUL as well, so the image is 17 bytes long: 16 characters that
    // begin like a sound file, and the NUL.
    const char junk[] = "RIFF....WAVEfmt ";
    EXPECT_EQ(gigaam_model_load_memory(junk, sizeof junk, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "not a .gigaam v1 file");
}

TEST(ModelLoad, FilesThatFailPartWayAreRefused) {
    dictella::testing::ScratchDir scratch("gigaam_test_reads");
    const std::filesystem::path &dir = scratch.path();
    // A pipe cannot seek; opening its reading end does not wait while this end is open.
    const std::string fifo = (dir / "pipe.gigaam").string();
    // The file name ends like a model's, but a FIFO has no length to seek to, which is the failure
    // the first row wants.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, opening a FIFO for both reading and writing returns at once, whereas opening it
    // only for writing would wait for a reader. The descriptor has to stay open until the loop is
    // over.
    const int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    // A kernel attribute file claims a page and reads back a few bytes.
    const std::string short_read = "/sys/devices/system/cpu/online";
    // A file of 96 MB with 32 MB to spare: its image cannot be allocated.
    const std::string huge = (dir / "huge.gigaam").string();
    // Creating the file empty and then extending it sets its length without writing 96 MB of data.
    // The length is 96 * 1048576 = 100663296, the number expected in the message.
    std::ofstream(huge).close();
    std::filesystem::resize_file(huge, 96u << 20);
    const struct {
        const char *what;
        std::string path;
        size_t headroom;  // 0: no limit
        std::string error;
    } cases[] = {
        {"a pipe", fifo, 0, "cannot seek " + fifo},
        {"a file shorter than its length", short_read, 0, "cannot read " + short_read},
        {"an image beyond the memory", huge, 32u << 20,
         "out of memory for " + huge + " (100663296 bytes)"},
    };
    for (const auto &c : cases) {
        // The kernel attribute file is not present on every system or in every container; its row
        // is skipped there instead of failing with "cannot open".
        if (!std::filesystem::exists(c.path)) continue;
#ifdef GA_SANITIZED
        if (c.headroom) continue;  // the sanitizers reserve more than any limit leaves
#endif
        // The limit takes effect when the object is constructed, so an optional lets only the rows
        // with a headroom have one. With 32 MB to spare, the 96 MB image cannot be allocated.
        std::optional<address_space_limit> limit;
        if (c.headroom) limit.emplace(c.headroom);
        char err[256] = {0};
        model_ptr m(gigaam_model_load(c.path.c_str(), err, sizeof err));
        // Lifted before the expectations: a failing one allocates memory for its message, and the
        // next row must start without a limit.
        limit.reset();
        EXPECT_FALSE(m) << c.what;
        EXPECT_EQ(std::string(err), c.error) << c.what;
    }
    close(writer);
}

TEST(Interface, NullAnswersWithEachFunctionsErrorValue) {
    // Cleared first, so that the buffer is a valid string even if a call writes nothing to it.
    char err[64] = {0};
    EXPECT_EQ(gigaam_model_load(nullptr, err, sizeof err), nullptr);
    // A null path is reported like a file that cannot be opened, with an empty name after the
    // words.
    EXPECT_STREQ(err, "cannot open ");
    gigaam_model_free(nullptr);
    // The calls are made while the table is initialised; the loop only compares what they
    // returned. Counts and durations answer 0, while lookups by index or name answer -1.
    const struct {
        const char *what;
        int32_t got, want;
    } model_queries[] = {
        {"sample_rate", gigaam_model_sample_rate(nullptr), 0},
        {"frame_ms", gigaam_model_frame_ms(nullptr), 0},
        {"context_count", gigaam_model_context_count(nullptr), 0},
        {"context_ms", gigaam_model_context_ms(nullptr, 0), -1},
        {"head_count", gigaam_model_head_count(nullptr), 0},
        {"head", gigaam_model_head(nullptr, "e2e"), -1},
    };
    for (const auto &q : model_queries) EXPECT_EQ(q.got, q.want) << q.what;
    EXPECT_EQ(gigaam_model_head_name(nullptr, 0), nullptr);

    loaded_model m(e2e_image());
    ASSERT_TRUE(m.get()) << m.error;
    EXPECT_EQ(gigaam_model_head(m.get(), nullptr), -1);
    EXPECT_EQ(gigaam_stream_new(nullptr, nullptr), nullptr);
    EXPECT_EQ(gigaam_batch_new(nullptr, 0, 1, 1), nullptr);
    // A null configuration is not an error, unlike a null model: the stream gets the defaults. It
    // is also the stream that the misuse calls below are tried on.
    stream_ptr s(gigaam_stream_new(m.get(), nullptr));
    ASSERT_TRUE(s);
    gigaam_stream *const no_stream[1] = {nullptr};
    // Typed null pointers keep the float and 16-bit calls apart and readable in the table.
    const float *no_floats = nullptr;
    const int16_t *no_pcm = nullptr;
    // Null samples are misuse only together with a count above zero; an empty buffer may be null,
    // as the two rows of nothing show. Braced initialisers are evaluated in order, so the stream
    // sees these calls in the order written.
    const struct {
        const char *what;
        int got, want;
    } statuses[] = {
        {"feed without a stream", gigaam_stream_feed(nullptr, no_floats, 0), GIGAAM_EMISUSE},
        {"push without a stream", gigaam_stream_push(nullptr, no_floats, 0), GIGAAM_EMISUSE},
        {"feed_i16 without a stream", gigaam_stream_feed_i16(nullptr, no_pcm, 0), GIGAAM_EMISUSE},
        {"push_i16 without a stream", gigaam_stream_push_i16(nullptr, no_pcm, 0), GIGAAM_EMISUSE},
        {"feed without samples", gigaam_stream_feed(s.get(), no_floats, 10), GIGAAM_EMISUSE},
        {"push without samples", gigaam_stream_push(s.get(), no_floats, 10), GIGAAM_EMISUSE},
        {"feed_i16 without samples", gigaam_stream_feed_i16(s.get(), no_pcm, 10), GIGAAM_EMISUSE},
        {"push_i16 without samples", gigaam_stream_push_i16(s.get(), no_pcm, 10), GIGAAM_EMISUSE},
        {"feed of nothing", gigaam_stream_feed(s.get(), no_floats, 0), GIGAAM_OK},
        {"push_i16 of nothing", gigaam_stream_push_i16(s.get(), no_pcm, 0), GIGAAM_OK},
        {"ready", gigaam_stream_ready(nullptr), 0},
        {"step", gigaam_stream_step(nullptr), GIGAAM_EMISUSE},
        {"flush", gigaam_stream_flush(nullptr), GIGAAM_EMISUSE},
        {"frames", gigaam_stream_frames(nullptr), 0},
        {"batch step without a batch", gigaam_batch_step(nullptr, no_stream, 1), GIGAAM_EMISUSE},
    };
    for (const auto &c : statuses) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(gigaam_stream_text(nullptr, 0), nullptr);
    EXPECT_EQ(gigaam_stream_take(nullptr, 0), nullptr);
    // Starting from 7 shows that the count is really set to zero along with the null result. A
    // caller that loops up to the count then does nothing.
    uint64_t count = 7;
    EXPECT_EQ(gigaam_stream_tokens(nullptr, 0, &count), nullptr);
    EXPECT_EQ(count, 0u);
    // These functions return nothing, so the check is that they come back from a null argument.
    gigaam_stream_reset(nullptr);
    gigaam_stream_set_tap(nullptr, nullptr, nullptr);
    gigaam_stream_free(nullptr);
    gigaam_batch_free(nullptr);
    // The refusals changed nothing: the stream still recognises.
    const std::vector<float> audio = speech_like(30000);
    // The refused calls offered 10 samples each. Had one of them left anything in the stream, the
    // result would be expected to differ from that of a fresh stream given the same audio.
    EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data(), audio.size()), GIGAAM_OK);
    EXPECT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    EXPECT_EQ(outcome_of(s.get(), m.get()), feed_whole(m.get(), audio));
}

TEST(ModelLoad, TheHeaderServesCPrograms) {
    const std::vector<uint8_t> image = e2e_image();
    const std::vector<float> audio = speech_like(30000);
    loaded_model m(image);
    const outcome o = feed_whole(m.get(), audio);
    // An empty text would make the comparison below hold for a C caller that recognised nothing,
    // so the audio must yield some text.
    ASSERT_FALSE(o.texts[0].empty());
    // The C function enables only the first head, by mask 1, and measures its text with strlen.
    // That head must come out the same as here, where both heads run.
    EXPECT_EQ(gigaam_text_length_from_c(image.data(), image.size(), audio.data(), audio.size()),
              o.texts[0].size());
}

TEST(ModelLoad, ErrorTextIsCutToTheBuffer) {
    char err[8];
    // Filled with a visible letter, so that a missing terminator would show. Eight bytes hold
    // seven characters and the NUL: "no model data" becomes "no mode".
    std::memset(err, 'x', sizeof err);
    EXPECT_EQ(gigaam_model_load_memory(nullptr, 0, err, sizeof err), nullptr);
    EXPECT_STREQ(err, "no mode");
    char untouched[] = "keep";
    // A capacity of 0 leaves no room even for the terminator, so nothing may be written. The next
    // call has a null buffer with a capacity of 100, so the pointer has to be checked as well as
    // the size.
    EXPECT_EQ(gigaam_model_load_memory(nullptr, 0, untouched, 0), nullptr);
    EXPECT_STREQ(untouched, "keep");
    EXPECT_EQ(gigaam_model_load_memory(nullptr, 0, nullptr, 100), nullptr);
}

TEST(ModelLoad, WithoutContextsNoStreamOrBatchCanBeMade) {
    e2e_options o;
    // Both lists are emptied together, since a differing number of contexts and left contexts is
    // refused at load. Empty tensors load, whereas absent ones are reported as missing.
    o.context_frames = {};
    o.left_context = {};
    loaded_model m(e2e_image(o));
    ASSERT_TRUE(m.get()) << m.error;
    EXPECT_EQ(gigaam_model_context_count(m.get()), 0);
    // With no context there is nothing for the default choice to fall on, so the null
    // configuration fails just as the explicit 640 ms does.
    EXPECT_EQ(gigaam_stream_new(m.get(), nullptr), nullptr);
    const gigaam_stream_config config = {640, 0, 1};
    EXPECT_EQ(gigaam_stream_new(m.get(), &config), nullptr);
    EXPECT_EQ(gigaam_batch_new(m.get(), 0, 1, 1), nullptr);
}

// One model serves the whole suite, since loading it is independent of what the tests do; each
// test makes streams of its own. A stream uses its model, so streams stay local to a test and are
// gone before the suite's teardown deletes the model.
class Streams : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { model_ = new loaded_model(e2e_image()); }
    static void TearDownTestSuite() { delete model_; }
    static gigaam_model *model() { return model_->get(); }

    // The default arguments ask for the largest context, all heads and one thread. A refused
    // configuration gives an empty pointer, which some tests expect, so nothing is asserted here.
    static stream_ptr stream(int32_t chunk_ms = 0, uint32_t mask = 0, int32_t threads = 1) {
        const gigaam_stream_config config = {chunk_ms, mask, threads};
        return stream_ptr(gigaam_stream_new(model(), &config));
    }

    static loaded_model *model_;
};
loaded_model *Streams::model_ = nullptr;

// A duration has to match a context exactly: 650 is not rounded to 640, and 40 is refused although
// it is a whole encoder frame. Zero picks the largest context.
TEST_F(Streams, ChunkSizeChoosesTheContext) {
    ASSERT_TRUE(model()) << model_->error;
    // One chunk of the largest context is 64 mel frames (16 encoder frames), of the smaller 32.
    const struct {
        int32_t chunk_ms;
        bool made;
        int32_t frames_per_chunk;
    } cases[] = {{0, true, 16},   {640, true, 16},  {320, true, 8},
                 {650, false, 0}, {-640, false, 0}, {40, false, 0}};
    for (const auto &c : cases) {
        stream_ptr s = stream(c.chunk_ms);
        ASSERT_EQ(bool(s), c.made) << c.chunk_ms;
        if (!s) continue;
        // Four mel frames make one encoder frame, so this is exactly one chunk: 64 mel frames or
        // 10336 samples for 16 encoder frames, 32 mel frames or 5216 samples for 8. A stream that
        // chose the larger context by mistake would still report 0 frames for the shorter audio.
        const std::vector<float> audio = speech_like(samples_for_frames(4 * c.frames_per_chunk));
        EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data(), audio.size()), GIGAAM_OK);
        EXPECT_EQ(gigaam_stream_frames(s.get()), c.frames_per_chunk) << c.chunk_ms;
    }
    stream_ptr defaults(gigaam_stream_new(model(), nullptr));
    ASSERT_TRUE(defaults);
    const std::vector<float> audio = speech_like(samples_for_frames(64));
    EXPECT_EQ(gigaam_stream_feed(defaults.get(), audio.data(), audio.size()), GIGAAM_OK);
    EXPECT_EQ(gigaam_stream_frames(defaults.get()), 16);
    // Non-null texts for both heads show that the null configuration enables all heads.
    EXPECT_NE(gigaam_stream_text(defaults.get(), 0), nullptr);
    EXPECT_NE(gigaam_stream_text(defaults.get(), 1), nullptr);
}

TEST_F(Streams, MelFramesGoToThePoolFromEightAtATime) {
    for (const int frames : {7, 8, 20}) {
        stream_ptr s = stream(0, 0, 3);
        ASSERT_TRUE(s);
        const std::vector<float> audio = speech_like(samples_for_frames(frames));
        // The counter is a running total, so only the difference counts. It is read after the
        // stream and the audio are made, and push runs no encoder chunk, which leaves the mel
        // computation as the work measured. Twenty frames still make a single run.
        const unsigned long long before = ga_pool_totals_now().runs;
        ASSERT_EQ(gigaam_stream_push(s.get(), audio.data(), audio.size()), GIGAAM_OK);
        EXPECT_EQ(ga_pool_totals_now().runs - before, frames >= 8 ? 1u : 0u) << frames;
    }
}

TEST_F(Streams, AChunkRunsOnceItsLastFrameIsComplete) {
    const std::vector<float> audio = speech_like(samples_for_frames(64));
    // 255 samples are one short of the first mel frame; one sample less than the full audio leaves
    // 63 of the 64 frames. In both cases the chunk must wait.
    const struct {
        size_t samples;
        int32_t frames;
    } cases[] = {{255, 0}, {audio.size() - 1, 0}, {audio.size(), 16}};
    for (const auto &c : cases) {
        stream_ptr fed = stream();
        EXPECT_EQ(gigaam_stream_feed(fed.get(), audio.data(), c.samples), GIGAAM_OK);
        EXPECT_EQ(gigaam_stream_frames(fed.get()), c.frames) << c.samples;
        // Feed runs whatever it completes before it returns, so no chunk is left ready, whether
        // one ran or not.
        EXPECT_EQ(gigaam_stream_ready(fed.get()), 0);

        stream_ptr pushed = stream();
        EXPECT_EQ(gigaam_stream_push(pushed.get(), audio.data(), c.samples), GIGAAM_OK);
        EXPECT_EQ(gigaam_stream_frames(pushed.get()), 0);
        // Push only queues: the encoder frame count stays at 0 and the whole chunk shows up as
        // ready instead. The division turns the expected 16 frames into 1 chunk, and 0 into 0.
        EXPECT_EQ(gigaam_stream_ready(pushed.get()), c.frames / 16) << c.samples;
    }
}

TEST_F(Streams, HeadMaskSelectsHeadsAndFallsBackToAll) {
    // Bits without a head are ignored. If none of the remaining bits names a head, as with 0 or
    // bit 5 alone, all heads are enabled instead of none.
    const struct {
        uint32_t mask;
        bool head0, head1;
    } cases[] = {{0, true, true},  {1u << 5, true, true}, {1, true, false},
                 {2, false, true}, {3, true, true},       {0xFFFFFFFFu, true, true}};
    for (const auto &c : cases) {
        stream_ptr s = stream(0, c.mask);
        ASSERT_TRUE(s);
        const bool enabled[2] = {c.head0, c.head1};
        for (int32_t h = 0; h < 2; ++h) {
            // The starting value of 99 proves that the count is written for a disabled head too,
            // not only for an enabled one without tokens.
            uint64_t count = 99;
            gigaam_stream_tokens(s.get(), h, &count);
            EXPECT_EQ(count, 0u);
            // Null marks a disabled head. An enabled one that has said nothing yet gives an empty
            // string, so callers can tell the two apart.
            EXPECT_EQ(gigaam_stream_text(s.get(), h) != nullptr, enabled[h]) << c.mask << " " << h;
            EXPECT_EQ(gigaam_stream_take(s.get(), h) != nullptr, enabled[h]) << c.mask << " " << h;
        }
        // The index 8 lies past the last of the eight heads a model may have, so it tests the
        // range check beyond any head bit in use, next to the nearest bad values on either side.
        for (int32_t h : {-1, 2, 8}) {
            uint64_t count = 99;
            EXPECT_EQ(gigaam_stream_text(s.get(), h), nullptr);
            EXPECT_EQ(gigaam_stream_take(s.get(), h), nullptr);
            EXPECT_EQ(gigaam_stream_tokens(s.get(), h, &count), nullptr);
            EXPECT_EQ(count, 0u);
        }
    }
    // A head decodes alike whether or not the other one is enabled.
    const std::vector<float> audio = speech_like(40000, 3);
    const gigaam_stream_config only_aux = {0, 2, 1};
    const outcome both = feed_whole(model(), audio);
    const outcome aux = feed_whole(model(), audio, &only_aux);
    // The outcome helper writes "(null)" for a text that the stream refuses to give, so a disabled
    // head differs from a silent one in the comparison.
    EXPECT_EQ(aux.texts[0], "(null)");
    EXPECT_TRUE(aux.tokens[0].empty());
    EXPECT_EQ(aux.texts[1], both.texts[1]);
    EXPECT_EQ(aux.tokens[1], both.tokens[1]);
}

TEST_F(Streams, FlushFinishesTheStream) {
    const std::vector<float> audio = speech_like(30000, 5);
    const std::vector<int16_t> pcm = to_i16(audio);
    stream_ptr s = stream();
    ASSERT_EQ(gigaam_stream_feed(s.get(), audio.data(), audio.size()), GIGAAM_OK);
    // 30000 samples make 186 mel frames: two chunks of 64 run during the feed and 58 frames stay
    // behind. The flush has to run those, so the frame count must rise.
    const int32_t before = gigaam_stream_frames(s.get());
    ASSERT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    EXPECT_GT(gigaam_stream_frames(s.get()), before) << "the partial chunk runs";
    const outcome done = outcome_of(s.get(), model());
    ASSERT_FALSE(done.tokens[0].empty());

    // After the flush, the float calls refuse even an empty buffer, while the 16-bit calls below
    // accept zero samples and refuse only real ones. Callers of the two forms see this difference.
    EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data(), 10), GIGAAM_EFINISHED);
    EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data(), 0), GIGAAM_EFINISHED);
    EXPECT_EQ(gigaam_stream_push(s.get(), audio.data(), 10), GIGAAM_EFINISHED);
    EXPECT_EQ(gigaam_stream_push(s.get(), audio.data(), 0), GIGAAM_EFINISHED);
    EXPECT_EQ(gigaam_stream_feed_i16(s.get(), pcm.data(), 0), GIGAAM_OK);
    EXPECT_EQ(gigaam_stream_push_i16(s.get(), pcm.data(), 0), GIGAAM_OK);
    EXPECT_EQ(gigaam_stream_feed_i16(s.get(), pcm.data(), 5), GIGAAM_EFINISHED);
    EXPECT_EQ(gigaam_stream_push_i16(s.get(), pcm.data(), 5), GIGAAM_EFINISHED);
    // Step answers misuse here, not that the stream is finished: no chunk is ready, the same rule
    // as on an open stream.
    EXPECT_EQ(gigaam_stream_step(s.get()), GIGAAM_EMISUSE);
    EXPECT_EQ(gigaam_stream_ready(s.get()), 0);
    // Flushing again is allowed and must neither run a chunk nor add text; the comparison that
    // follows checks both.
    EXPECT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    EXPECT_EQ(outcome_of(s.get(), model()), done) << "a finished stream keeps its results";

    gigaam_stream_reset(s.get());
    // The outcome is in parentheses because the macro would otherwise split its braces at the
    // commas. It reads: two enabled heads with empty texts, no tokens, 0 frames.
    EXPECT_EQ(outcome_of(s.get(), model()), (outcome{{"", ""}, {{}, {}}, 0}));
    EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data(), audio.size()), GIGAAM_OK);
    EXPECT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    EXPECT_EQ(outcome_of(s.get(), model()), done) << "a reset stream starts afresh";
}

TEST_F(Streams, FlushWithoutPendingFramesRunsNoChunk) {
    int calls = 0;
    // A lambda without captures converts to the plain function pointer that the C interface takes,
    // so the counter travels through the user pointer.
    auto count = [](void *user, int32_t, const float *, int32_t, int32_t) {
        ++*static_cast<int *>(user);
    };
    const std::vector<float> audio = speech_like(samples_for_frames(64));
    // Three ways to have no pending mel frame: no audio, 200 samples that fall short of the 256
    // for a first frame, and exactly one chunk that the feed has already run.
    for (size_t n : {size_t(0), size_t(200), audio.size()}) {
        stream_ptr s = stream();
        gigaam_stream_set_tap(s.get(), count, &calls);
        EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data(), n), GIGAAM_OK);
        // The feed of a whole chunk has already called the tap, so the count restarts to measure
        // the flush alone.
        calls = 0;
        const int32_t frames = gigaam_stream_frames(s.get());
        EXPECT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
        EXPECT_EQ(calls, 0) << n;
        EXPECT_EQ(gigaam_stream_frames(s.get()), frames);
        EXPECT_EQ(gigaam_stream_ready(s.get()), 0);
        // A flush that had nothing to run still finishes the stream.
        EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data(), 1), GIGAAM_EFINISHED);
    }
}

TEST_F(Streams, TakesHandOutConsecutivePieces) {
    const std::vector<float> audio = speech_like(64000, 9);
    stream_ptr s = stream();
    std::string taken;
    // A take before any audio gives an empty string and not null, so it can be appended without a
    // check.
    EXPECT_STREQ(gigaam_stream_take(s.get(), 0), "");
    // Pieces of 4000 samples are shorter than a chunk of 10336, so many rounds complete no chunk
    // and their takes may be empty. The bound on the length covers a last piece that is shorter.
    for (size_t at = 0; at < audio.size(); at += 4000) {
        ASSERT_EQ(gigaam_stream_feed(s.get(), audio.data() + at,
                                     std::min<size_t>(4000, audio.size() - at)),
                  GIGAAM_OK);
        // Appending copies the piece at once, before another call on the stream. Joined in order,
        // the pieces must equal the full text, which shows that none is lost or repeated.
        taken += gigaam_stream_take(s.get(), 0);
        EXPECT_STREQ(gigaam_stream_take(s.get(), 0), "") << "a second take has nothing new";
    }
    ASSERT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    // The flush may decode a last partial chunk, so its text has to be taken after it.
    taken += gigaam_stream_take(s.get(), 0);
    EXPECT_FALSE(taken.empty());
    EXPECT_EQ(taken, gigaam_stream_text(s.get(), 0));
    // Reset must clear the untaken text along with the full one; the next take starts from
    // nothing.
    gigaam_stream_reset(s.get());
    EXPECT_STREQ(gigaam_stream_take(s.get(), 0), "");
}

TEST_F(Streams, TapShowsEveryChunkBeforeAndAfterTheEncoder) {
    struct seen {
        int32_t kind, frames, width;
    };
    // The tap is called on the way through feed and flush, so the list keeps the calls in the
    // order the chunks ran. It must outlive the stream's last run.
    std::vector<seen> calls;
    auto record = [](void *user, int32_t kind, const float *data, int32_t frames, int32_t width) {
        EXPECT_NE(data, nullptr);
        static_cast<std::vector<seen> *>(user)->push_back({kind, frames, width});
    };
    // Two whole chunks of 64 mel frames, then 5 frames left for the flush.
    const std::vector<float> audio = speech_like(samples_for_frames(133));
    stream_ptr s = stream();
    gigaam_stream_set_tap(s.get(), record, &calls);
    ASSERT_EQ(gigaam_stream_feed(s.get(), audio.data(), audio.size()), GIGAAM_OK);
    ASSERT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    // Fatal, because the loop below indexes six entries.
    ASSERT_EQ(calls.size(), 6u);
    // Each chunk gives a pair: its mel frames before the encoder, then its encoder frames after
    // it. Sixteen is the width of both, the mel bands and the encoder rows of this model. The 5
    // leftover mel frames round up to 2 encoder frames, which gives 16 + 16 + 2 = 34 in the end.
    const seen want[] = {{0, 64, 16}, {1, 16, 16}, {0, 64, 16},
                         {1, 16, 16}, {0, 5, 16},  {1, 2, 16}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(calls[i].kind, want[i].kind) << i;
        EXPECT_EQ(calls[i].frames, want[i].frames) << i;
        EXPECT_EQ(calls[i].width, want[i].width) << i;
    }
    EXPECT_EQ(gigaam_stream_frames(s.get()), 34);
}

TEST_F(Streams, PushedChunksRunByStepOrFlushLikeFedOnes) {
    // Three whole chunks, and three whole chunks with a partial one after them.
    for (int frames : {3 * 64, 3 * 64 + 21}) {
        // 192 mel frames end on a chunk boundary, so the flush has nothing to add; 213 leave 21
        // frames that only the flush may run.
        const std::vector<float> audio = speech_like(samples_for_frames(frames), 11);
        const outcome fed = feed_whole(model(), audio);
        ASSERT_FALSE(fed.tokens[0].empty());

        stream_ptr stepped = stream();
        ASSERT_EQ(gigaam_stream_push(stepped.get(), audio.data(), audio.size()), GIGAAM_OK);
        // Only whole chunks count as ready; the 21 extra frames do not make a fourth.
        EXPECT_EQ(gigaam_stream_ready(stepped.get()), 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gigaam_stream_step(stepped.get()), GIGAAM_OK);
        EXPECT_EQ(gigaam_stream_ready(stepped.get()), 0);
        // Stepping without a ready chunk is misuse, even when a partial one is pending, and must
        // not disturb it: the flush below still reaches the fed result.
        EXPECT_EQ(gigaam_stream_step(stepped.get()), GIGAAM_EMISUSE);
        EXPECT_EQ(gigaam_stream_flush(stepped.get()), GIGAAM_OK);
        EXPECT_EQ(outcome_of(stepped.get(), model()), fed) << frames;

        // Flushed with every chunk still waiting: none of them is dropped.
        stream_ptr flushed = stream();
        ASSERT_EQ(gigaam_stream_push(flushed.get(), audio.data(), audio.size()), GIGAAM_OK);
        EXPECT_EQ(gigaam_stream_flush(flushed.get()), GIGAAM_OK);
        EXPECT_EQ(outcome_of(flushed.get(), model()), fed) << frames;
    }
}

TEST_F(Streams, AFailedGrowthLosesNoAudio) {
#ifdef GA_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
    // Pushing without stepping makes the mel buffer grow; an address space limit makes the
    // growth fail part way.
    const size_t piece = 10240;
    const std::vector<float> audio = speech_like(400 * piece, 17);
    // The audio, about 16 MB of floats, and the stream exist before the limit is set. What remains
    // of the 2 MB is therefore spent by the pushes.
    stream_ptr s = stream();
    address_space_limit limit(2u << 20);
    ASSERT_TRUE(limit.ok());
    size_t at = 0;
    int status = GIGAAM_OK;
    int ready_before = 0;
    // The position also moves past the piece whose push failed. The test thereby expects the
    // stream to have kept those samples in spite of the error: a caller must not push them again,
    // or they would be heard twice.
    for (; at < audio.size() && status == GIGAAM_OK; at += piece) {
        ready_before = gigaam_stream_ready(s.get());
        status = gigaam_stream_push(s.get(), audio.data() + at, piece);
    }
    const int ready_after = gigaam_stream_ready(s.get());
    // Lifted before the assertions and the rest of the audio, both of which need memory. The count
    // of ready chunks was read while the limit still held.
    limit.lift();
    // If every push had succeeded, the test would have shown nothing about failure, so that ends
    // it.
    ASSERT_EQ(status, GIGAAM_ENOMEM) << "the limit never bit";
    EXPECT_EQ(ready_after, ready_before) << "the pending frames stay as they were";

    // Goes on with the audio after the failed piece. The final comparison with a stream that never
    // failed would show any lost, repeated or misplaced samples.
    EXPECT_EQ(gigaam_stream_push(s.get(), audio.data() + at, audio.size() - at), GIGAAM_OK);
    while (gigaam_stream_ready(s.get()) > 0) ASSERT_EQ(gigaam_stream_step(s.get()), GIGAAM_OK);
    ASSERT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    EXPECT_EQ(outcome_of(s.get(), model()), feed_whole(model(), audio));
#endif
}

// A separate suite name gives these tests their own run of the inherited setup and teardown, and
// so a freshly loaded model in the shared pointer.
class Batches : public Streams {};

TEST_F(Batches, RefuseUnsuitableStepsWithoutChangingAnything) {
    // One whole chunk and 10 frames more: each 640 ms stream has exactly one chunk ready, and a
    // partial rest that a batch step must leave alone.
    const std::vector<float> audio = speech_like(samples_for_frames(64 + 10), 13);
    auto ready_stream = [&](int32_t chunk_ms = 640) {
        stream_ptr s = stream(chunk_ms);
        EXPECT_EQ(gigaam_stream_push(s.get(), audio.data(), audio.size()), GIGAAM_OK);
        return s;
    };
    batch_ptr batch(gigaam_batch_new(model(), 640, 2, 1));
    ASSERT_TRUE(batch);
    stream_ptr a = ready_stream(), b = ready_stream(), c = ready_stream();
    stream_ptr short_one = stream();
    // 63 mel frames are one short of a chunk, so nothing is ready in this stream.
    ASSERT_EQ(gigaam_stream_push(short_one.get(), audio.data(), samples_for_frames(63)), GIGAAM_OK);
    stream_ptr other_context = ready_stream(320);
    stream_ptr finished = ready_stream();
    gigaam_stream_flush(finished.get());
    // Loaded from the same image, so the two models differ only as objects. A batch accepts
    // streams of its own model alone, not of an equal one. The twin is declared before its stream
    // and so is destroyed after it.
    loaded_model twin(e2e_image());
    stream_ptr foreign(gigaam_stream_new(twin.get(), nullptr));
    ASSERT_EQ(gigaam_stream_push(foreign.get(), audio.data(), audio.size()), GIGAAM_OK);

    // Most bad lists also contain a suitable stream, listed first in several rows and last in
    // another, so a check made while chunks already run would be noticed in that stream.
    const struct {
        const char *what;
        std::vector<gigaam_stream *> streams;
    } cases[] = {
        {"empty list", {}},
        {"more than the capacity", {a.get(), b.get(), c.get()}},
        {"a stream without a whole chunk", {a.get(), short_one.get()}},
        {"a stream of another chunk size", {a.get(), other_context.get()}},
        {"a finished stream", {finished.get(), a.get()}},
        {"a stream of another model", {a.get(), foreign.get()}},
        {"the same stream twice", {a.get(), a.get()}},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(gigaam_batch_step(batch.get(), k.streams.data(), int32_t(k.streams.size())),
                  GIGAAM_EMISUSE)
            << k.what;
        // The suitable streams must still have their chunk and no encoder frames, so the whole
        // list has to be checked before any stream is changed.
        for (gigaam_stream *s : {a.get(), b.get(), c.get()}) {
            EXPECT_EQ(gigaam_stream_ready(s), 1) << k.what;
            EXPECT_EQ(gigaam_stream_frames(s), 0) << k.what;
        }
    }
    // The same two streams are refused with a count of -1 and accepted with 2, which shows that
    // the refusals harmed neither the batch nor the streams.
    gigaam_stream *const pair[] = {a.get(), b.get()};
    EXPECT_EQ(gigaam_batch_step(batch.get(), pair, -1), GIGAAM_EMISUSE);
    EXPECT_EQ(gigaam_batch_step(batch.get(), pair, 2), GIGAAM_OK);
    EXPECT_EQ(gigaam_stream_frames(a.get()), 16);
    EXPECT_EQ(gigaam_stream_ready(a.get()), 0);

    // A batch follows the same rule as a stream for its duration, and its capacity has to be at
    // least 1.
    EXPECT_EQ(gigaam_batch_new(model(), 650, 2, 1), nullptr);
    EXPECT_EQ(gigaam_batch_new(model(), 640, 0, 1), nullptr);
    EXPECT_EQ(gigaam_batch_new(model(), 640, -3, 1), nullptr);
}

// The first token that head "e2e" emits for `audio` spelled by a run of 20 MB of letters:
// under an address space limit, the head's text cannot grow when the token comes. The growth
// asks for twice the need, beyond the size up to which the allocator reuses freed memory.
struct long_piece_model {
    // Twenty megabytes against the 4 MB limits used below: the text cannot fit, while the ordinary
    // work of a chunk has to.
    static constexpr size_t kPiece = 20u << 20;
    // Kept beside the altered model as the reference for what the audio gives when nothing fails.
    loaded_model plain;
    std::unique_ptr<loaded_model> hostile;

    // Runs the ordinary model first to learn which token head 0 emits first, then lengthens the
    // spelling of just that token. The failure thus comes at the first token of this audio.
    explicit long_piece_model(const std::vector<float> &audio) : plain(e2e_image()) {
        const outcome o = feed_whole(plain.get(), audio);
        EXPECT_FALSE(o.tokens[0].empty()) << "the audio must make head 0 speak";
        // The fatal assertions of GoogleTest return from the function and cannot be used in a
        // constructor. Leaving early keeps the second model empty, so get() answers null and the
        // test's own assertion stops there.
        if (o.tokens[0].empty()) return;
        model_writer w = e2e_writer();
        lengthen_piece(w, "e2e", o.tokens[0][0], kPiece);
        hostile = std::make_unique<loaded_model>(w.image());
        EXPECT_TRUE(hostile->get()) << hostile->error;
    }
    gigaam_model *get() const { return hostile ? hostile->get() : nullptr; }
};

TEST(DecodeFailure, ReachesFeedAndFlushAndTheChunkIsStillConsumed) {
#ifdef GA_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
    const struct {
        const char *what;
        // 64 mel frames complete a chunk, so feed runs it; 40 frames do not, so feed only stores
        // them and the flush decodes the 10 encoder frames they make.
        std::vector<float> audio;
        bool at_flush;  // the only chunk is partial, so the flush runs it
    } cases[] = {
        {"a whole chunk, run by feed", speech_like(samples_for_frames(64), 3), false},
        {"a partial chunk, run by flush", speech_like(samples_for_frames(40), 3), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both models, the reference result and the stream are made before the limit, so that only
        // feed and flush can run out of memory.
        long_piece_model m(c.audio);
        ASSERT_TRUE(m.get());
        const outcome plain = feed_whole(m.plain.get(), c.audio);
        stream_ptr s(gigaam_stream_new(m.get(), nullptr));
        ASSERT_TRUE(s);
        int fed = GIGAAM_OK, flushed = GIGAAM_OK;
        {
            // The block ends the limit before the expectations, which may need memory for their
            // messages. Both results are kept in variables for that reason.
            address_space_limit limit(4u << 20);
            ASSERT_TRUE(limit.ok());
            fed = gigaam_stream_feed(s.get(), c.audio.data(), c.audio.size());
            flushed = gigaam_stream_flush(s.get());
        }
        // The error comes from the one call that ran the chunk. After a failed feed the flush
        // finds nothing pending and answers OK: the failure is reported once and the chunk is not
        // tried again.
        EXPECT_EQ(fed, c.at_flush ? GIGAAM_OK : GIGAAM_ENOMEM);
        EXPECT_EQ(flushed, c.at_flush ? GIGAAM_ENOMEM : GIGAAM_OK);
        // The chunk is consumed and the other head decodes all of it; the failing head keeps
        // the token whose text did not fit and stops there.
        const outcome got = outcome_of(s.get(), m.get());
        EXPECT_EQ(got.frames, plain.frames);
        EXPECT_EQ(got.tokens[1], plain.tokens[1]);
        EXPECT_EQ(got.texts[1], plain.texts[1]);
        // The failing head has exactly the first token of the plain run and no text. Tokens and
        // text can therefore disagree after this error, which callers that pair them have to
        // expect.
        EXPECT_EQ(got.tokens[0], std::vector<int32_t>{plain.tokens[0][0]});
        EXPECT_TRUE(got.texts[0].empty()) << got.texts[0].size() << " bytes of text";
        // The flush finishes the stream even when it reports the failure.
        EXPECT_EQ(gigaam_stream_feed(s.get(), c.audio.data(), 1), GIGAAM_EFINISHED);
    }
#endif
}

TEST(DecodeFailure, ReachesTheBatchAndSparesItsOtherStreams) {
#ifdef GA_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
    const std::vector<float> audio = speech_like(samples_for_frames(64), 3);
    long_piece_model m(audio);
    ASSERT_TRUE(m.get());
    // Each stream enables one head: bit 0 is the one with the long spelling, bit 1 the ordinary
    // one. Only one of the two streams can therefore fail in the shared step.
    const gigaam_stream_config long_head = {640, 1u << 0, 1}, other_head = {640, 1u << 1, 1};
    const outcome plain_other = feed_whole(m.plain.get(), audio, &other_head);
    // Both orders are needed: with the failing stream first, an early return would skip the other
    // one; with it last, an error could be lost or reach back to work already done.
    for (const bool failing_first : {true, false}) {
        SCOPED_TRACE(failing_first ? "failing stream first" : "failing stream last");
        stream_ptr failing(gigaam_stream_new(m.get(), &long_head));
        stream_ptr other(gigaam_stream_new(m.get(), &other_head));
        batch_ptr batch(gigaam_batch_new(m.get(), 640, 2, 1));
        ASSERT_TRUE(failing && other && batch);
        for (gigaam_stream *s : {failing.get(), other.get()})
            ASSERT_EQ(gigaam_stream_push(s, audio.data(), audio.size()), GIGAAM_OK);
        gigaam_stream *const streams[2] = {failing_first ? failing.get() : other.get(),
                                           failing_first ? other.get() : failing.get()};
        int status = GIGAAM_OK;
        {
            address_space_limit limit(4u << 20);
            ASSERT_TRUE(limit.ok());
            status = gigaam_batch_step(batch.get(), streams, 2);
        }
        // One status stands for the whole step, so it reports the failure although the other
        // stream succeeded.
        EXPECT_EQ(status, GIGAAM_ENOMEM);
        for (gigaam_stream *s : streams) {
            // Nothing is left to retry in either stream: the encoder frames are counted for both,
            // and the flush has no chunk to run and answers OK.
            EXPECT_EQ(gigaam_stream_ready(s), 0) << "both chunks are consumed";
            EXPECT_EQ(gigaam_stream_frames(s), 16);
            EXPECT_EQ(gigaam_stream_flush(s), GIGAAM_OK);
        }
        // The reference comes from the ordinary model with the same mask, since the lengthened
        // spelling belongs to the head this stream does not use.
        EXPECT_EQ(outcome_of(other.get(), m.get()), plain_other);
    }
#endif
}

// The encoder rows a stream computes for the audio, chunk after chunk: they show the left
// context where the text may not.
std::vector<float> encoder_rows(const gigaam_model *m, int32_t chunk_ms,
                                const std::vector<float> &audio) {
    std::vector<float> rows;
    auto keep = [](void *user, int32_t kind, const float *data, int32_t frames, int32_t width) {
        // The tap also reports the mel input, which is skipped. Each kept call appends frames *
        // width floats, so the rows of all chunks lie one after another and two runs can be
        // compared as plain vectors.
        if (kind == GIGAAM_TAP_ENCODER)
            static_cast<std::vector<float> *>(user)->insert(
                static_cast<std::vector<float> *>(user)->end(), data, data + frames * width);
    };
    const gigaam_stream_config config = {chunk_ms, 0, 1};
    stream_ptr s(gigaam_stream_new(m, &config));
    EXPECT_TRUE(s);
    // The fatal assertions cannot be used in a function that returns a value, so the missing
    // stream is recorded above and the empty result returned here.
    if (!s) return rows;
    gigaam_stream_set_tap(s.get(), keep, &rows);
    EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data(), audio.size()), GIGAAM_OK);
    EXPECT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    return rows;
}

TEST(ContextChoice, TheFirstOfEqualContextsWins) {
    // Two 640 ms contexts that differ only in their left context.
    auto model_with = [](std::vector<int32_t> frames, std::vector<int32_t> left) {
        // The two lists pair up by index and must have equal lengths. The model is returned
        // through a pointer, so the lambda can make several that live side by side.
        e2e_options o;
        o.context_frames = std::move(frames);
        o.left_context = std::move(left);
        return std::make_unique<loaded_model>(e2e_image(o));
    };
    // In the first model, the second and third contexts both last 16 * 40 = 640 ms, with left
    // contexts of 4 and 16. The other two models hold one of them each and show what either gives
    // alone.
    const auto both = model_with({8, 16, 16}, {16, 4, 16});
    const auto first = model_with({16}, {4});
    const auto second = model_with({16}, {16});
    // Four chunks, because the first has no earlier frames to look back on. From the second on, 16
    // encoder frames have gone before, enough for left contexts of 4 and 16 to differ.
    const std::vector<float> audio = speech_like(samples_for_frames(64 * 4), 5);
    const std::vector<float> first_alone = encoder_rows(first->get(), 640, audio);
    // If both left contexts gave the same rows, the comparison below could not tell which one was
    // chosen.
    ASSERT_NE(first_alone, encoder_rows(second->get(), 640, audio)) << "the contexts must differ";
    // The tie has to be settled alike on both paths: the default choice of the largest context and
    // the search for an exact duration.
    for (const int32_t chunk_ms : {0, 640})
        EXPECT_EQ(encoder_rows(both->get(), chunk_ms, audio), first_alone) << chunk_ms;

    // A batch chooses the same way: the stream of the first context is its kind.
    batch_ptr batch(gigaam_batch_new(both->get(), 640, 1, 1));
    ASSERT_TRUE(batch);
    stream_ptr s(gigaam_stream_new(both->get(), nullptr));
    ASSERT_EQ(gigaam_stream_push(s.get(), audio.data(), audio.size()), GIGAAM_OK);
    gigaam_stream *const one[1] = {s.get()};
    // A batch refuses streams of another context, so its acceptance shows that batch and stream
    // settled on the same one.
    EXPECT_EQ(gigaam_batch_step(batch.get(), one, 1), GIGAAM_OK);
}

// After the stream tests: the large images freed here would let a later address space limit
// be met from memory the allocator keeps.
TEST(HostileModel, ASmallFileAskingForGigabytesIsRefusedAtOnce) {
    // The frame length sets two tables of n_fft x (n_fft / 2 + 1) doubles: about 2 GB for
    // 16384 and 34 GB for 65536, asked for by files of 1 and 4 MB.
    for (const int32_t n_fft : {16384, 65536}) {
        SCOPED_TRACE(n_fft);
        model_writer w = e2e_writer();
        // A real transform of n_fft points has n_fft / 2 + 1 bins, 8193 for 16384. The filterbank
        // needs that many columns for each of the 16 mel bands.
        const uint32_t bins = uint32_t(n_fft / 2 + 1);
        // All three tensors depend on the frame length and are replaced together, so the file is
        // consistent in itself and only the size is left to object to.
        for (const char *name : {"config.n_fft", "mel.window", "mel.filterbank"})
            ASSERT_TRUE(drop_tensor(w, name)) << name;
        w.config("config.n_fft", n_fft);
        w.f16("mel.window", {uint32_t(n_fft)}, std::vector<float>(size_t(n_fft), 0.5f));
        w.f16("mel.filterbank", {16, bins}, std::vector<float>(16 * size_t(bins), 0.01f));
        // Built before the limit and later moved into the loader's argument, so the file's own
        // bytes take nothing from the allowance.
        std::vector<uint8_t> image = w.image();
#ifndef GA_SANITIZED
        // 64 MB are far below the roughly 2 GB of tables for the smaller case. If the bound were
        // checked only after allocating them, the load would run out of memory instead of naming
        // the value.
        address_space_limit limit(64u << 20);
        ASSERT_TRUE(limit.ok());
#endif
        loaded_model m(std::move(image));
        EXPECT_EQ(m.get(), nullptr);
        EXPECT_EQ(m.error, "config.n_fft " + std::to_string(n_fft) + " above 4096");
    }
}

}  // namespace

// Every size that a file sets and that a buffer or a loop per frame grows with has a bound far
// above any real model's; past it the model is refused at load, the value named, instead of
// a stream asking for gigabytes or a frame taking seconds.
TEST(HostileModel, SizesPastTheirBoundsAreRefusedByName) {
    // The tensor replaced by one of that shape: the bound is checked before anything else
    // looks at it.
    auto reshaped = [&](const std::string &name, std::vector<uint32_t> dims) {
        // The fatal assertion works here because this lambda returns nothing. It catches a
        // misspelled tensor name, which would otherwise leave the real tensor in place and test
        // nothing.
        return with([=](model_writer &w) {
            ASSERT_TRUE(drop_tensor(w, name)) << name;
            size_t count = 1;
            // The data has to match the shape, so the count is the product of the dimensions:
            // {4097, 24} takes 98328 zeros.
            for (uint32_t d : dims) count *= d;
            w.f16(name, dims, std::vector<float>(count, 0.0f));
        });
    };
    // Sets the number of stacks through the five arrays that hold one value per stack. They are
    // lengthened together, so that 17 is refused for the count itself. Sixteen pass the bound and
    // get as far as the missing weights.
    auto stacks = [&](size_t count) {
        return with([=](model_writer &w) {
            // Stack 0's values: the first stack loads, the second lacks its weights.
            const std::pair<const char *, int32_t> arrays[] = {{"config.downsampling", 1},
                                                               {"config.num_layers", 2},
                                                               {"config.num_heads", 2},
                                                               {"config.query_head_dim", 4},
                                                               {"config.value_head_dim", 4}};
            for (const auto &[name, value] : arrays) {
                drop_tensor(w, name);
                w.ints(name, std::vector<int32_t>(count, value));
            }
        });
    };
    // The band count goes through the options instead of a replaced tensor, so the writer can
    // build the rest of the model to match. At 256 the model then has to load completely.
    e2e_options mels_2000, mels_256;
    mels_2000.n_mels = 2000;
    mels_256.n_mels = 256;
    // Values just past a bound fix its place, and a few rows at the bound itself, such as 256
    // bands or 64 symbols, must load. For arrays, the message gives the index and the value: {2,
    // 33} layers are reported as config.num_layers[1] 33. Putting the bad value second in some
    // rows shows that later entries are checked too.
    const struct {
        const char *what;
        model_writer writer;
        std::string error;  // "" loads
    } cases[] = {
        {"2000 mel bands", e2e_writer(mels_2000), "config.n_mels 2000 above 256"},
        {"256 mel bands", e2e_writer(mels_256), ""},
        {"conv1 channels", reshaped("frontend.conv1.weight", {1025, 1, 3, 3}),
         "frontend.conv1.weight channels 1025 above 1024"},
        {"conv3 channels", reshaped("frontend.conv3.weight", {1025, 4, 3, 3}),
         "frontend.conv3.weight channels 1025 above 1024"},
        {"ConvNeXt hidden width", reshaped("frontend.convnext.pointwise_conv1.weight", {4097, 8}),
         "frontend.convnext.pointwise_conv1.weight rows 4097 above 4096"},
        {"model width", reshaped("frontend.out.weight", {4097, 24}),
         "frontend.out.weight rows 4097 above 4096"},
        {"17 stacks", stacks(17), "config.downsampling values 17 above 16"},
        {"16 stacks", stacks(16), "bad encoders.1.proj.weight"},
        {"downsampling", set_ints("config.downsampling", {65, 2}),
         "config.downsampling[0] 65 above 64"},
        {"layers", set_ints("config.num_layers", {2, 33}), "config.num_layers[1] 33 above 32"},
        {"heads", set_ints("config.num_heads", {65, 2}), "config.num_heads[0] 65 above 64"},
        {"query head width", set_ints("config.query_head_dim", {258, 4}),
         "config.query_head_dim[0] 258 above 256"},
        {"value head width", set_ints("config.value_head_dim", {4, 257}),
         "config.value_head_dim[1] 257 above 256"},
        {"stack width", reshaped("encoders.0.proj.weight", {8193, 16}),
         "encoders.0.proj.weight rows 8193 above 8192"},
        {"feed-forward width",
         reshaped("encoders.1.layers.0.feed_forward1.in_proj.weight", {32769, 16}),
         "encoders.1.layers.0 feed-forward width 32769 above 32768"},
        {"kernel", reshaped("encoders.0.layers.0.conv_module.depthwise_conv.weight", {16, 257}),
         "encoders.0.layers.0 kernel 257 above 255"},
        {"vocabulary", reshaped("heads.aux.embed.weight", {65537, 6}),
         "heads.aux vocabulary 65537 above 65536"},
        {"embedding width", reshaped("heads.e2e.embed.weight", {16, 4097}),
         "heads.e2e embedding width 4097 above 4096"},
        {"joint width", reshaped("heads.e2e.joint.enc.weight", {4097, 16}),
         "heads.e2e joint width 4097 above 4096"},
        // 100000 made one second of audio take 20 s and print 25 MB of text.
        {"100000 symbols per frame", set_ints("config.max_symbols", {100000, 2}),
         "config.max_symbols[0] 100000 above 64"},
        {"65 symbols per frame of the second head", set_ints("config.max_symbols", {3, 65}),
         "config.max_symbols[1] 65 above 64"},
        {"64 symbols per frame", set_ints("config.max_symbols", {64, 64}), ""},
    };
    // An exact match of the message matters: a model refused for another reason, such as a shape
    // that no longer fits, would also fail to load but would not prove the bound.
    for (const auto &c : cases) EXPECT_EQ(load_error(c.writer), c.error) << c.what;
}
