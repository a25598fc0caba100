/*
 * Runs ga_wav_read on WAV files assembled chunk by chunk in a scratch directory. The fixture
 * writes an image to disk, reads it back and copies the outcome into a Read, so that tests can
 * compare samples, rate, error text and whether an array was handed out. The accepted cases pin
 * exact sample values, and the refusals pin the full message, which is the path followed by the
 * reason. Further tests cover huge files, reads that fail part way, and short or null error
 * buffers.
 */
#include "ga_wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "address_limit.h"
#include "shell/tests/testing/scratch_dir.h"
#include "testing/wav_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_wav;

// The outcome of one call. frames starts at 99 so that a refusal that writes the count is noticed,
// and got_array tells an allocated array of no samples from a null pointer.
struct Read {
    int rc = 0;
    std::vector<float> samples;
    uint64_t frames = 99;
    uint32_t rate = 0;
    std::string err;
    bool got_array = false;
};

class WavRead : public ::testing::Test {
  protected:
    // Each call overwrites the same a.wav, so an image has to be read before the next one is
    // written.
    std::string file(const std::vector<uint8_t> &bytes) {
        const std::string path = (dir_ / "a.wav").string();
        write_file(path, bytes);
        return path;
    }

    // The array belongs to the caller and is released with std::free, so the samples are copied
    // out first. A refusal is expected to leave the pointer null, which got_array then reports.
    static Read read(const std::string &path) {
        Read r;
        float *samples = nullptr;
        char err[256] = {0};
        r.rc = ga_wav_read(path.c_str(), &samples, &r.frames, &r.rate, err, sizeof err);
        r.err = err;
        if (samples) {
            r.got_array = true;
            r.samples.assign(samples, samples + r.frames);
            std::free(samples);
        }
        return r;
    }

    Read read_bytes(const std::vector<uint8_t> &bytes) { return read(file(bytes)); }

    // GoogleTest builds a new fixture for each test, so no test sees the files of another.
    dictella::testing::ScratchDir dir_{"ga_wav_test"};
};

TEST_F(WavRead, Pcm16IsScaledByExactlyTwoToMinusFifteen) {
    Read r = read_bytes(mono16({-32768, 32767, 0, 1, -1}, 22050));
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.rate, 22050u);
    ASSERT_EQ(r.frames, 5u);
    EXPECT_EQ(r.samples[0], -1.0f);
    // 32767 / 32768 is 1 - 2^-15. All five results are exact in a float, so equality is the right
    // comparison.
    EXPECT_EQ(r.samples[1], 0.999969482421875f);
    EXPECT_EQ(r.samples[2], 0.0f);
    EXPECT_EQ(r.samples[3], 0x1p-15f);
    EXPECT_EQ(r.samples[4], -0x1p-15f);
}

TEST_F(WavRead, ChannelsAreAveragedInFileOrder) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        std::vector<float> want;
    };
    // PCM values are averaged over the channels and divided by 32768: (16384 + 8192) / 2 / 32768 =
    // 0.375. Float samples keep values beyond 1. Tag 0xFFFE is the extensible format, whose last
    // fmt argument here gives the real one, 3 for float and 1 for PCM. The truncated stereo chunk
    // claims 4000 bytes but has 7: four make the frame 16384, -16384, which averages to 0, and the
    // other three are dropped. The odd LIST chunk has 5 bytes, so the next header starts only
    // after its pad byte.
    const std::vector<Case> cases = {
        {"stereo pcm16 opposite halves",
         image({fmt(1, 2, 16000, 16), data_i16({16384, -16384, 16384, -16384})}),
         {0.0f, 0.0f}},
        {"stereo pcm16", image({fmt(1, 2, 16000, 16), data_i16({16384, 8192})}), {0.375f}},
        {"three channels float",
         image({fmt(3, 3, 16000, 32), data_f32({0.5f, 0.25f, 0.75f})}),
         {(0.5f + 0.25f + 0.75f) / 3.0f}},
        {"mono float kept as is",
         image({fmt(3, 1, 16000, 32), data_f32({1.5f, -2.0f})}),
         {1.5f, -2.0f}},
        {"extensible float",
         image({fmt(0xFFFE, 2, 16000, 32, 40, 3), data_f32({0.5f, 0.0f})}),
         {0.25f}},
        {"extensible pcm16", image({fmt(0xFFFE, 1, 16000, 16, 40, 1), data_i16({16384})}), {0.5f}},
        {"odd LIST chunk with its pad byte",
         image({fmt(1, 1, 16000, 16),
                {"LIST", {'I', 'N', 'F', 'O', 'x'}, std::nullopt},
                data_i16({8192})}),
         {0.25f}},
        {"unknown chunk before fmt",
         image({{"junk", {1, 2, 3, 4}, std::nullopt}, fmt(1, 1, 8000, 16), data_i16({-16384})}),
         {-0.5f}},
        {"later data replaces earlier",
         image({fmt(1, 1, 16000, 16), data_i16({1}), data_i16({16384})}),
         {0.5f}},
        {"file ends inside the data chunk: whole frames only",
         image({fmt(1, 2, 16000, 16), {"data", {0, 0x40, 0, 0xC0, 0, 0x20, 0}, 4000}}),
         {0.0f}},
        {"partial last frame dropped",
         image({fmt(1, 1, 16000, 16), {"data", {0, 0x40, 7}, std::nullopt}}),
         {0.5f}},
        {"short fmt ignored, full fmt used",
         image({{"fmt ", std::vector<uint8_t>(14, 0), std::nullopt},
                fmt(1, 1, 16000, 16),
                data_i16({16384})}),
         {0.5f}},
    };
    for (const Case &c : cases) {
        Read r = read_bytes(c.bytes);
        ASSERT_EQ(r.rc, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.samples, c.want) << c.what;
    }
}

TEST_F(WavRead, LessThanOneFrameGivesAnEmptyButAllocatedArray) {
    // Three bytes are less than one 4-byte stereo frame, and the second image has no data bytes at
    // all. Both succeed with a non-null array, so a caller can free it as usual and need not take
    // an empty recording for a failure.
    for (const auto &bytes : {image({fmt(1, 2, 16000, 16), {"data", {1, 2, 3}, std::nullopt}}),
                              image({fmt(1, 1, 16000, 16), data_i16({})})}) {
        Read r = read_bytes(bytes);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.frames, 0u);
        EXPECT_TRUE(r.got_array);
    }
}

TEST_F(WavRead, RefusalsNameThePathAndTheReason) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    // One byte short of the 12 that hold "RIFF", the length and "WAVE".
    const std::vector<uint8_t> eleven = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V'};
    std::vector<uint8_t> wrong_form = mono16({1});
    // Byte 8 begins the form type, which becomes "AAVE" while the RIFF tag in front stays valid.
    wrong_form[8] = 'A';
    // In the 24-byte extensible case the chunk ends where the sub-format would begin, so the tag
    // stays 0xFFFE and matches neither PCM nor float, although the samples are 32 bits wide.
    const std::vector<Case> cases = {
        {"empty file", {}, "cannot read file"},
        {"11 bytes", eleven, "not a RIFF/WAVE file"},
        {"RIFF of another form", wrong_form, "not a RIFF/WAVE file"},
        {"8-bit", image({fmt(1, 1, 16000, 8), data_i16({1})}), "need PCM16 or float32 audio"},
        {"24-bit", image({fmt(1, 1, 16000, 24), data_i16({1, 2, 3})}),
         "need PCM16 or float32 audio"},
        {"64-bit float", image({fmt(3, 1, 16000, 64), data_f32({1, 2})}),
         "need PCM16 or float32 audio"},
        {"float tag with 16 bits", image({fmt(3, 1, 16000, 16), data_i16({1})}),
         "need PCM16 or float32 audio"},
        {"24-byte extensible keeps its tag", image({fmt(0xFFFE, 1, 16000, 32, 24), data_f32({1})}),
         "need PCM16 or float32 audio"},
        {"no data chunk", image({fmt(1, 1, 16000, 16)}), "need PCM16 or float32 audio"},
        {"no fmt chunk", image({data_i16({1})}), "need PCM16 or float32 audio"},
        {"zero channels", image({fmt(1, 0, 16000, 16), data_i16({1})}),
         "need PCM16 or float32 audio"},
        {"only a short fmt",
         image({{"fmt ", std::vector<uint8_t>(15, 0), std::nullopt}, data_i16({1})}),
         "need PCM16 or float32 audio"},
    };
    for (const Case &c : cases) {
        const std::string path = file(c.bytes);
        Read r = read(path);
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.err, path + ": " + c.reason) << c.what;
        EXPECT_FALSE(r.got_array) << c.what;
        EXPECT_EQ(r.frames, 99u) << c.what << ": frame count must stay untouched";
    }
    // A path that does not exist gives the same reason as an empty file.
    const std::string missing = (dir_ / "missing.wav").string();
    EXPECT_EQ(read(missing).err, missing + ": cannot read file");
}

// A valid recording at the start of a file of 2 GiB or more: the length does not fit the
// reader's 32 bits, and a length that wraps round to the recording's own size must not read it.
TEST_F(WavRead, FilesOfTwoGibibytesOrMoreAreRefused) {
    const std::vector<uint8_t> wav = mono16({1, 2, 3});
    // The first size is one more than a signed 32-bit length can hold. The second is 2^32 + 50,
    // whose low 32 bits are 50, exactly the size of the small recording.
    for (uintmax_t size : {uintmax_t{1} << 31, (uintmax_t{1} << 32) + wav.size()}) {
        const std::string path = file(wav);
        fs::resize_file(path, size);  // sparse: nothing is written
        Read r = read(path);
        EXPECT_EQ(r.rc, -1) << size;
        EXPECT_EQ(r.err, path + ": cannot read file") << size;
        EXPECT_FALSE(r.got_array) << size;
    }
}

TEST_F(WavRead, ReadsThatFailPartWayAreRefused) {
    // A pipe cannot seek; opening its reading end does not wait while this end is open.
    const std::string fifo = (dir_ / "pipe.wav").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing because a write-only open would itself wait for a reader.
    const int writer = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    // 48 MB of samples that need 96 MB as floats, with only 64 MB to spare.
    const std::string huge = file(mono16({1, 2}));
    const uint64_t huge_size = 48u << 20;
    fs::resize_file(huge, huge_size);
    std::vector<uint8_t> header(44);
    {
        std::FILE *f = std::fopen(huge.c_str(), "r+b");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fread(header.data(), 1, header.size(), f), header.size());
        // The header still announces the two samples it was written with, so without this patch
        // the reader would convert only 4 bytes. The length sits in bytes 40 to 43, lowest byte
        // first.
        const uint32_t data_size = uint32_t(huge_size - 44);
        for (int i = 0; i < 4; ++i) header[40 + i] = uint8_t(data_size >> (8 * i));
        // Goes back to the start to overwrite the header; a stream opened for update also needs a
        // repositioning between a read and a write.
        std::rewind(f);
        ASSERT_EQ(std::fwrite(header.data(), 1, header.size(), f), header.size());
        std::fclose(f);
    }
    // (50331648 - 44) / 2 samples of 4 bytes each come to 100663208 bytes.
    const std::string samples_bytes = std::to_string((huge_size - 44) / 2 * sizeof(float));
    // The two memory cases stop at different allocations. With 32 MiB to spare the 48 MiB file
    // itself does not fit; with 64 MiB it does, but the 96 MiB of floats do not, and the byte
    // count in the message tells the two apart.
    const struct {
        const char *what;
        std::string path;
        size_t headroom;  // 0: no limit
        std::string reason;
    } cases[] = {
        {"a pipe", fifo, 0, "cannot read file"},
        // A kernel attribute file claims a page and reads back a few bytes.
        {"a file shorter than its length", "/sys/devices/system/cpu/online", 0, "cannot read file"},
        {"a file beyond the memory", huge, 32u << 20,
         "out of memory (" + std::to_string(huge_size) + " bytes)"},
        {"samples beyond the memory", huge, 64u << 20,
         "out of memory (" + samples_bytes + " bytes)"},
    };
    for (const auto &c : cases) {
        // The kernel attribute file does not exist on every system, and its case is skipped there.
        if (!fs::exists(c.path)) continue;
#ifdef GA_SANITIZED
        if (c.headroom) continue;  // the sanitizers reserve more than any limit leaves
#endif
        std::optional<testing_model::address_space_limit> limit;
        if (c.headroom) limit.emplace(c.headroom);
        const Read r = read(c.path);
        // The limit is lifted before the checks, which build strings of their own and need memory.
        limit.reset();
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.err, c.path + ": " + c.reason) << c.what;
        EXPECT_FALSE(r.got_array) << c.what;
        EXPECT_EQ(r.frames, 99u) << c.what;
    }
    close(writer);
}

// Without a data chunk the read fails, yet the rate is already set, so a rate that was filled in
// does not mean success.
TEST_F(WavRead, SampleRateIsStoredAsSoonAsTheFormatIsSeen) {
    Read r = read_bytes(image({fmt(1, 1, 44100, 16)}));
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.rate, 44100u);
}

TEST_F(WavRead, ErrorTextIsCutToTheBuffer) {
    const std::string path = file({});
    float *samples = nullptr;
    uint64_t frames = 0;
    uint32_t rate = 0;
    // Five characters and the terminator fit. The array starts without a terminator, so the reader
    // has to write one for the comparison to work.
    char err[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(ga_wav_read(path.c_str(), &samples, &frames, &rate, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), path.substr(0, 5));
    char untouched[4] = {'a', 'b', 'c', 0};
    // With a size of 0 not even a terminator may be written.
    EXPECT_EQ(ga_wav_read(path.c_str(), &samples, &frames, &rate, untouched, 0), -1);
    EXPECT_STREQ(untouched, "abc");
    // A null buffer is accepted even when a size is given with it; the return value alone reports
    // the failure.
    EXPECT_EQ(ga_wav_read(path.c_str(), &samples, &frames, &rate, nullptr, 100), -1);
}

}  // namespace
