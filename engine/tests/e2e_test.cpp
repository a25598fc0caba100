// End to end: one recording gives the same tokens and text however it is fed, on however many
// threads, alone or in a batch, and glossa_cli prints what the library recognises.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "address_limit.h"
#include "e2e_model.h"
#include "ga_wav.h"
#include "gigaam.h"
#include "recognise.h"
#include "shell/tests/testing/scratch_dir.h"
#include "testing/wav_writer.h"

// POSIX leaves this declaration to the program; run passes it on so that glossa_cli gets the
// test's own environment.
extern char **environ;

namespace {

using namespace testing_model;

const weight_form kForms[] = {weight_form::f32, weight_form::f16, weight_form::int8};

std::string form_name(weight_form f) {
    return f == weight_form::f32 ? "f32" : f == weight_form::f16 ? "f16" : "int8";
}

loaded_model load_form(weight_form form) {
    e2e_options o;
    o.form = form;
    return loaded_model(e2e_image(o));
}

// About 4.6 chunks of 640 ms, so that the last one is partial.
std::vector<float> recording() {
    return speech_like(47000, 21);
}

// The reference is the recording fed in one call; pieces, pushes with steps and the 16-bit calls
// must reproduce its outcome exactly. Of the piece sizes, 160 is one hop of the model and 10240
// one chunk of 640 ms.
TEST(Recognition, SameResultHoweverTheAudioIsFed) {
    const std::vector<float> audio = recording();
    const std::vector<int16_t> pcm = to_i16(audio);
    std::vector<float> pcm_as_float(pcm.size());
    // Scaling by 2^-15 is exact in a float: 16384 becomes 0.5. No rounding hides a difference
    // between the two forms.
    for (size_t i = 0; i < pcm.size(); ++i) pcm_as_float[i] = float(pcm[i]) * 0x1p-15f;
    std::mt19937 rng(5);
    std::vector<size_t> random_sizes;
    for (int i = 0; i < 64; ++i) random_sizes.push_back(1 + rng() % 7000);

    for (weight_form form : kForms) {
        SCOPED_TRACE(form_name(form));
        loaded_model m = load_form(form);
        ASSERT_TRUE(m.get()) << m.error;
        const outcome whole = feed_whole(m.get(), audio);
        // Without these checks a silent model would make the comparisons below hold between empty
        // results.
        ASSERT_GT(whole.tokens[0].size(), 3u) << "the model must say something";
        ASSERT_FALSE(whole.tokens[1].empty());
        ASSERT_FALSE(whole.texts[0].empty());
        for (size_t piece : {size_t(1), size_t(160), size_t(10240)})
            EXPECT_EQ(feed_in_pieces(m.get(), audio, {piece}), whole) << "pieces of " << piece;
        EXPECT_EQ(feed_in_pieces(m.get(), audio, random_sizes), whole) << "random pieces";

        // The other way in: push queues audio without running chunks, and step runs them while
        // ready says that one is waiting. The last push is cut to the 2000 samples that are left.
        stream_ptr pushed(gigaam_stream_new(m.get(), nullptr));
        for (size_t at = 0; at < audio.size(); at += 3000) {
            ASSERT_EQ(gigaam_stream_push(pushed.get(), audio.data() + at,
                                         std::min<size_t>(3000, audio.size() - at)),
                      GIGAAM_OK);
            while (gigaam_stream_ready(pushed.get()) > 0)
                ASSERT_EQ(gigaam_stream_step(pushed.get()), GIGAAM_OK);
        }
        ASSERT_EQ(gigaam_stream_flush(pushed.get()), GIGAAM_OK);
        EXPECT_EQ(outcome_of(pushed.get(), m.get()), whole) << "pushed and stepped";

        // The 16-bit forms equal the float forms on the same values.
        const outcome from_float = feed_whole(m.get(), pcm_as_float);
        // With push nothing calls step, so the flush has to run all the queued chunks as well as
        // the partial one at the end.
        for (bool push : {false, true}) {
            stream_ptr s(gigaam_stream_new(m.get(), nullptr));
            for (size_t at = 0; at < pcm.size(); at += 5000) {
                const size_t n = std::min<size_t>(5000, pcm.size() - at);
                ASSERT_EQ(push ? gigaam_stream_push_i16(s.get(), pcm.data() + at, n)
                               : gigaam_stream_feed_i16(s.get(), pcm.data() + at, n),
                          GIGAAM_OK);
            }
            ASSERT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
            EXPECT_EQ(outcome_of(s.get(), m.get()), from_float) << (push ? "push_i16" : "feed_i16");
        }
    }
}

// Every tap call's data, in order.
struct tap_log {
    // One entry per call: the values, copied so that nothing depends on the pointer after the
    // call, then the kind as a last element, so that equal data of different kinds compare
    // unequal.
    std::vector<std::vector<float>> calls;
    static void record(void *user, int32_t kind, const float *data, int32_t frames, int32_t width) {
        // The encoder rows past the valid count are scratch; only the valid ones count.
        std::vector<float> v(data, data + size_t(frames) * size_t(width));
        v.push_back(float(kind));
        static_cast<tap_log *>(user)->calls.push_back(std::move(v));
    }
};

// The run with one thread must stay first in the list, since it sets the reference. Tap data is
// compared by exact float equality, so splitting work among threads may not even change how a sum
// is rounded.
TEST(Recognition, ThreadCountChangesNothing) {
    const std::vector<float> audio = recording();
    for (weight_form form : kForms) {
        SCOPED_TRACE(form_name(form));
        loaded_model m = load_form(form);
        ASSERT_TRUE(m.get()) << m.error;
        outcome first;
        tap_log first_taps;
        for (int32_t threads : {1, 2, 4, 7}) {
            const gigaam_stream_config config = {0, 0, threads};
            stream_ptr s(gigaam_stream_new(m.get(), &config));
            ASSERT_TRUE(s);
            tap_log taps;
            gigaam_stream_set_tap(s.get(), tap_log::record, &taps);
            // Large pieces, so that mel frames are spread over the pool too.
            ASSERT_EQ(gigaam_stream_feed(s.get(), audio.data(), audio.size()), GIGAAM_OK);
            ASSERT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
            const outcome o = outcome_of(s.get(), m.get());
            if (threads == 1) {
                first = o;
                first_taps = taps;
                ASSERT_FALSE(o.tokens[0].empty());
                continue;
            }
            EXPECT_EQ(o, first) << threads << " threads";
            EXPECT_TRUE(taps.calls == first_taps.calls) << threads << " threads";
        }
    }
}

// Lengths run from 20000 to 48000 samples, about 2 to 4.7 chunks of 640 ms, so streams drop out at
// different rounds and the batch is stepped both full and part full.
TEST(Recognition, BatchedStreamsGiveWhatEachGivesAlone) {
    loaded_model m = load_form(weight_form::int8);
    ASSERT_TRUE(m.get()) << m.error;
    const int n = 5;
    std::vector<std::vector<float>> audio;
    std::vector<outcome> alone;
    for (int k = 0; k < n; ++k) {
        audio.push_back(speech_like(20000 + 7000 * size_t(k), 100 + k));
        alone.push_back(feed_whole(m.get(), audio[k]));
    }
    // Threads 1 (no pool), 3 (fewer threads than streams) and 8 (more).
    for (int32_t threads : {1, 3, 8}) {
        batch_ptr batch(gigaam_batch_new(m.get(), 0, n, threads));
        ASSERT_TRUE(batch);
        std::vector<stream_ptr> streams;
        for (int k = 0; k < n; ++k) {
            streams.emplace_back(gigaam_stream_new(m.get(), nullptr));
            ASSERT_EQ(gigaam_stream_push(streams[k].get(), audio[k].data(), audio[k].size()),
                      GIGAAM_OK);
        }
        // Step whichever streams still have a whole chunk, together.
        for (;;) {
            // Rebuilt for each round, since streams run out at different times. The loop ends
            // because each step takes a chunk from the streams it was given.
            std::vector<gigaam_stream *> ready;
            for (auto &s : streams)
                if (gigaam_stream_ready(s.get()) > 0) ready.push_back(s.get());
            if (ready.empty()) break;
            ASSERT_EQ(gigaam_batch_step(batch.get(), ready.data(), int32_t(ready.size())),
                      GIGAAM_OK);
        }
        for (int k = 0; k < n; ++k) {
            ASSERT_EQ(gigaam_stream_flush(streams[k].get()), GIGAAM_OK);
            EXPECT_EQ(outcome_of(streams[k].get(), m.get()), alone[k])
                << "stream " << k << ", " << threads << " threads";
        }
    }
}

// ---- glossa_cli as a process ----

struct run_result {
    // -1 stands for a process that did not start or was ended by a signal; no exit status can
    // equal it.
    int exit_code = -1;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Where glossa_cli's standard output goes: a file of the test (read back into out), a path
// such as /dev/full, or an open descriptor such as a pipe's writing end.
struct cli_output {
    // fd wins over path when it is set. It still belongs to the caller: run hands the child a copy
    // and leaves it open.
    std::string path;
    int fd = -1;
};

// Each test gets its own folder, and within it the names are reused: a second model, WAV or run
// replaces the files of the one before.
class Cli : public ::testing::Test {
  protected:
    std::string path(const std::string &name) const { return (dir_ / name).string(); }

    // glossa_cli with these arguments; with address_kib, under that limit of address space.
    run_result run(const std::vector<std::string> &args, const cli_output &to = {},
                   long address_kib = 0) const {
        std::vector<std::string> argv_s = {GLOSSA_CLI};
        // The limit must bind the child alone, so a shell sets it, in KiB, and then execs
        // glossa_cli in its own place: $0 is the program, $@ its arguments, and the exit status
        // waited for is glossa_cli's. If ulimit fails, && keeps the program from running without a
        // limit.
        if (address_kib > 0)
            argv_s = {"/bin/sh", "-c",
                      "ulimit -v " + std::to_string(address_kib) + R"( && exec "$0" "$@")",
                      GLOSSA_CLI};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        // The pointers go into the strings of argv_s, so argv_s must not change from here on. The
        // null pointer ends the list.
        for (std::string &a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = to.path.empty() ? path("stdout") : to.path, err = path("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (to.fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, to.fd, 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        pid_t pid = 0;
        run_result r;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // Read back only from the test's own file; a pipe or a device such as /dev/full leaves out
        // empty.
        if (to.path.empty() && to.fd < 0) r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one. The path comes back even if the write failed.
    std::string write_model(const e2e_options &o = {}) const {
        const std::string p = path("model.gigaam");
        EXPECT_TRUE(e2e_writer(o).write(p));
        return p;
    }

    std::string write_wav(const std::string &name, const std::vector<uint8_t> &bytes) const {
        const std::string p = path(name);
        testing_wav::write_file(p, bytes);
        return p;
    }

    dictella::testing::ScratchDir dir_{"glossa_cli_test"};
};

// What the library gives for the chosen head, fed as glossa_cli feeds it.
std::string library_text(const std::string &model_path, const std::vector<float> &samples,
                         const char *head_name = "e2e") {
    char err[256] = {0};
    model_ptr m(gigaam_model_load(model_path.c_str(), err, sizeof err));
    EXPECT_TRUE(m) << err;
    if (!m) return "";
    // A negative index means that the model has no head of that name; head 0 then stands in, which
    // is the rule glossa_cli is tested against.
    int32_t head = std::max(gigaam_model_head(m.get(), head_name), 0);
    // A 640 ms chunk, the bit of this one head and one thread: head 1 gives the mask 2. texts is
    // still indexed by the head's number in the model.
    const gigaam_stream_config config = {640, 1u << head, 1};
    const outcome o = feed_in_pieces(m.get(), samples, {10240}, &config);
    return o.texts[size_t(head)];
}

TEST_F(Cli, PrintsTheLibrarysTextForEveryKindOfWav) {
    using namespace testing_wav;
    const std::vector<float> audio = recording();
    const std::vector<int16_t> pcm = to_i16(audio);
    std::vector<float> pcm_float(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) pcm_float[i] = float(pcm[i]) * 0x1p-15f;
    // The right channel is half the left, so reading one channel, or adding without halving, gives
    // other samples: 1000 and 500 must come out as 750.
    std::vector<int16_t> stereo;
    for (int16_t s : pcm) {
        stereo.push_back(s);
        stereo.push_back(int16_t(s / 2));
    }
    std::vector<float> stereo_float(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        stereo_float[i] =
            (float(stereo[2 * i]) * 0x1p-15f + float(stereo[2 * i + 1]) * 0x1p-15f) / 2.0f;
    // The header claims 5000 bytes more than there are; the samples present must still be read.
    Chunk truncated = data_i16(pcm);
    truncated.declared = uint32_t(truncated.body.size() + 5000);
    // The body has 15 bytes. RIFF pads an odd chunk to an even length, so a reader that steps by
    // the bare size looks for the next chunk one byte early.
    Chunk list = {
        "LIST", {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'a', 'b', 'c'}, std::nullopt};

    for (weight_form form : kForms) {
        e2e_options o;
        o.form = form;
        const std::string model = write_model(o);
        ASSERT_FALSE(library_text(model, pcm_float).empty()) << "the model must say something";
        // Each file is paired with the samples it must decode to. Format tag 1 is PCM, 3 is float,
        // and 0xFFFE is extensible, with the real tag, 3, further inside the chunk.
        const struct {
            const char *what;
            std::vector<uint8_t> bytes;
            std::vector<float> samples;
        } cases[] = {
            {"pcm16", mono16(pcm), pcm_float},
            {"float32", image({fmt(3, 1, 16000, 32), data_f32(audio)}), audio},
            {"stereo pcm16", image({fmt(1, 2, 16000, 16), data_i16(stereo)}), stereo_float},
            {"extensible float32", image({fmt(0xFFFE, 1, 16000, 32, 40, 3), data_f32(audio)}),
             audio},
            {"odd LIST chunk", image({fmt(1, 1, 16000, 16), list, data_i16(pcm)}), pcm_float},
            {"truncated data chunk", image({fmt(1, 1, 16000, 16), truncated}), pcm_float},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(form_name(form) + " " + c.what);
            const run_result r = run({model, write_wav("a.wav", c.bytes)});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, library_text(model, c.samples));
        }
    }
}

// The exit code tells the stage: 2 for the arguments, 3 for the model, 4 for the WAV and 5 for the
// stream. Messages are compared in full and standard output must stay empty.
TEST_F(Cli, EveryFailureHasItsMessageAndExitCode) {
    const std::string model = write_model();
    const std::string wav = write_wav("a.wav", testing_wav::mono16(to_i16(speech_like(20000))));
    // Eleven bytes, one short of the 12-byte RIFF/WAVE header.
    const std::string not_wav = write_wav("b.wav", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'});
    const std::string missing = path("missing.gigaam");
    // Offers chunks of 8 frames, 320 ms, alone, while glossa_cli asks for 640 ms.
    e2e_options short_chunks;
    short_chunks.context_frames = {8};
    short_chunks.left_context = {16};
    const std::string no_640 = path("short.gigaam");
    ASSERT_TRUE(e2e_writer(short_chunks).write(no_640));
    const std::string usage = "usage: glossa_cli model.gigaam audio.wav\n";
    e2e_options many_mels;
    // Past the 256 that a load accepts. The calibration load inside e2e_writer is refused as well,
    // so that model keeps its neutral statistics and is still written.
    many_mels.n_mels = 2000;
    const std::string past_bound = path("mels.gigaam");
    ASSERT_TRUE(e2e_writer(many_mels).write(past_bound));

    const struct {
        const char *what;
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {"no arguments", {}, 2, usage},
        {"one argument", {model}, 2, usage},
        {"missing model", {missing, wav}, 3, "model: cannot open " + missing + "\n"},
        {"a WAV as the model", {wav, wav}, 3, "model: not a .gigaam v1 file\n"},
        {"missing recording",
         {model, path("none.wav")},
         4,
         "wav: " + path("none.wav") + ": cannot read file\n"},
        {"not a WAV", {model, not_wav}, 4, "wav: " + not_wav + ": not a RIFF/WAVE file\n"},
        {"a size past its bound", {past_bound, wav}, 3, "model: config.n_mels 2000 above 256\n"},
        {"no 640 ms chunk", {no_640, wav}, 5, "stream: cannot create\n"},
    };
    for (const auto &c : cases) {
        const run_result r = run(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
    const run_result extra = run({model, wav, "ignored"});
    EXPECT_EQ(extra.exit_code, 0) << extra.err;
    EXPECT_FALSE(extra.out.empty());
}

TEST_F(Cli, EmptyRecordingPrintsNothing) {
    const std::string model = write_model();
    // Three ways to have nothing to say: no samples; 3 bytes where a stereo 16-bit frame needs 4;
    // and 200 samples, fewer than the 256 of one analysis window.
    for (const auto &bytes : {testing_wav::mono16({}),
                              testing_wav::image({testing_wav::fmt(1, 2, 16000, 16),
                                                  {"data", {1, 2, 3}, std::nullopt}}),
                              testing_wav::mono16(std::vector<int16_t>(200, 1000))}) {
        const run_result r = run({model, write_wav("a.wav", bytes)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Cli, DecodesTheHeadNamedE2eElseHeadZero) {
    const std::vector<int16_t> pcm = to_i16(recording());
    std::vector<float> samples(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) samples[i] = float(pcm[i]) * 0x1p-15f;
    // In the first case no head is named e2e, so head 0 is due; in the second e2e is head 1, which
    // a program that always took head 0 would miss.
    const struct {
        std::vector<std::string> heads;
        const char *chosen;
        const char *other;
    } cases[] = {
        {{"ctc", "rnnt"}, "ctc", "rnnt"},
        {{"aux", "e2e"}, "e2e", "aux"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chosen);
        e2e_options o;
        o.heads = c.heads;
        const std::string model = write_model(o);
        const std::string chosen = library_text(model, samples, c.chosen);
        ASSERT_FALSE(chosen.empty());
        // If both heads gave one text, the test could not tell which was decoded.
        ASSERT_NE(chosen, library_text(model, samples, c.other));
        const run_result r = run({model, write_wav("a.wav", testing_wav::mono16(pcm))});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, chosen);
    }
}

TEST_F(Cli, ATextThatCannotBeWrittenIsAFailure) {
    const std::vector<int16_t> pcm = to_i16(recording());
    std::vector<float> samples(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) samples[i] = float(pcm[i]) * 0x1p-15f;
    const std::string model = write_model();
    ASSERT_FALSE(library_text(model, samples).empty());
    const std::string speech = write_wav("a.wav", testing_wav::mono16(pcm));
    const std::string silence = write_wav("b.wav", testing_wav::mono16({}));
    // With the reading end closed, a write raises SIGPIPE, or just fails with EPIPE where the
    // signal is ignored.
    int closed_pipe[2];
    ASSERT_EQ(pipe(closed_pipe), 0);
    close(closed_pipe[0]);
    // glossa_cli ignores SIGPIPE itself: whether the caller left the signal as it is or
    // ignored it (which the child inherits), the write fails with EPIPE and is reported.
    const struct {
        const char *what;
        const std::string &wav;
        const char *out_path;  // else the pipe
        bool ignore_sigpipe;
        int exit_code;
        const char *err;
    } cases[] = {
        {"a full disk", speech, "/dev/full", false, 6, "output: No space left on device\n"},
        {"a closed pipe", speech, nullptr, true, 6, "output: Broken pipe\n"},
        {"a closed pipe, SIGPIPE as it is", speech, nullptr, false, 6, "output: Broken pipe\n"},
        {"no text for a full disk", silence, "/dev/full", false, 0, ""},
    };
    for (const auto &c : cases) {
        cli_output to;
        if (c.out_path)
            to.path = c.out_path;
        else
            to.fd = closed_pipe[1];
        // Set in the test itself because the child inherits it: an ignored signal stays ignored
        // across exec. The old setting goes back right after the run.
        void (*before)(int) = signal(SIGPIPE, c.ignore_sigpipe ? SIG_IGN : SIG_DFL);
        const run_result r = run({model, c.wav}, to);
        signal(SIGPIPE, before);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }
    close(closed_pipe[1]);
}

TEST_F(Cli, AFailedFeedOrFlushExitsWith6) {
#ifdef GA_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#else
    // The first token of the recording spelled by 20 MB of letters: the head's text asks for
    // twice that when it comes, which the limit refuses, while the model's image fits.
    constexpr size_t kPiece = 20u << 20;
    // 20480 + 49152 = 69632 KiB, or 68 MiB. The piece in the image takes 20 and the text growth
    // asks for 40, which leaves 8 for the rest of the process; a plain run needs neither.
    constexpr long kAddressKib = (kPiece >> 10) + 48 * 1024;
    const struct {
        const char *what;
        size_t frames;  // two whole chunks run by feeds; a partial one only by the flush
        int exit_code;
        std::string err;
    } cases[] = {
        {"a chunk run by a feed", 128, 6, "feed: -2\n"},
        // A cut transcript must not pass for the whole one.
        {"the partial chunk of the flush", 40, 6, "flush failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The sample count that gives exactly that many mel frames, at a window of 256 and a hop
        // of 160: 128 frames need 20576 samples and 40 need 6496. A chunk of 640 ms is 64 frames,
        // so 40 cannot fill one.
        const std::vector<int16_t> pcm = to_i16(speech_like(size_t(160) * (c.frames - 1) + 256, 3));
        std::vector<float> samples(pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i) samples[i] = float(pcm[i]) * 0x1p-15f;
        const std::string wav = write_wav("a.wav", testing_wav::mono16(pcm));
        const std::string plain = write_model();
        // Shows that the limit by itself does not break a run; otherwise the failure below could
        // come from the program's own size.
        const run_result fits = run({plain, wav}, {}, kAddressKib);
        ASSERT_EQ(fits.exit_code, 0) << "the limit leaves room for a plain run: " << fits.err;
        ASSERT_FALSE(fits.out.empty());

        char err[256] = {0};
        model_ptr m(gigaam_model_load(plain.c_str(), err, sizeof err));
        ASSERT_TRUE(m) << err;
        const gigaam_stream_config config = {640, 1u << 0, 1};
        // Finds the first token with the plain model. Both models have the same weights, so the
        // long one emits the same token first, and its text fails before anything could be
        // printed.
        const outcome o = feed_whole(m.get(), samples, &config);
        ASSERT_FALSE(o.tokens[0].empty());
        model_writer w = e2e_writer();
        lengthen_piece(w, "e2e", o.tokens[0][0], kPiece);
        const std::string hostile = path("long_piece.gigaam");
        ASSERT_TRUE(w.write(hostile));

        const run_result r = run({hostile, wav}, {}, kAddressKib);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << "the failing head stopped at its first token";
    }
#endif
}

}  // namespace
