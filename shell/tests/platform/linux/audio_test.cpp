// Capture from the desktop's virtual microphone: a 440 Hz tone at half of full scale played
// into it reaches the data callback with its level (RMS 0.3536) and its pitch.
#include <portaudio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "gui_harness.h"
#include "platform/linux/linux_internal.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::gui_test {
namespace {

namespace fs = std::filesystem;

constexpr double kAmplitude = 0.5;
constexpr double kToneRms = kAmplitude / 1.4142135623730951;

struct Capture {
    std::mutex mutex;
    std::vector<double> first_channel;  // scaled to [-1, 1]
    size_t buffers = 0;
};

// RMS and zero crossings per second of the loudest second of what was captured.
struct Measure {
    double rms = 0;
    double crossings_per_second = 0;
};

Measure loudest_second(const std::vector<double> &samples, uint32_t rate) {
    Measure best;
    const size_t block = rate / 10;
    for (size_t start = 0; start + rate <= samples.size(); start += block) {
        double sum = 0;
        size_t crossings = 0;
        for (size_t i = start; i < start + rate; ++i) {
            sum += samples[i] * samples[i];
            if (i > start && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
        }
        double rms = std::sqrt(sum / rate);
        if (rms > best.rms) best = {rms, double(crossings)};
    }
    return best;
}

class AudioTest : public ::testing::TestWithParam<SampleFormat> {
  protected:
    static void SetUpTestSuite() {
        scratch_ = new testing::ScratchDir("dictella-tone");
        tone_ = *scratch_ / "tone.wav";
        auto made =
            run_tool("sox", {"-n", "-r", "48000", "-c", "1", "-b", "16", tone_.string(), "synth",
                             "2.5", "sine", "440", "vol", std::to_string(kAmplitude)});
        ASSERT_TRUE(made.ok) << made.err;
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }
    static inline testing::ScratchDir *scratch_ = nullptr;
    static inline fs::path tone_;
};

TEST_P(AudioTest, ToneOnTheVirtualMicrophoneReachesTheCallback) {
    auto device = gui().app->audio().default_input_device();
    ASSERT_TRUE(device) << "no default input device";
    auto config = device->default_input_config();
    ASSERT_TRUE(config.is_ok()) << config.error();
    EXPECT_EQ(config->format, SampleFormat::F32);
    EXPECT_GE(config->channels, 1);
    EXPECT_GT(config->sample_rate, 0u);

    InputConfig wanted = *config;
    wanted.format = GetParam();
    const uint16_t channels = wanted.channels;
    Capture capture;
    auto keep = [&capture, channels](auto scale, const auto *data, size_t n) {
        std::lock_guard lock(capture.mutex);
        ++capture.buffers;
        for (size_t i = 0; i < n; i += channels) capture.first_channel.push_back(scale(data[i]));
    };
    AudioCallback on_data;
    if (GetParam() == SampleFormat::F32) {
        on_data = std::function<void(const float *, size_t)>(
            [keep](const float *d, size_t n) { keep([](float x) { return double(x); }, d, n); });
    } else if (GetParam() == SampleFormat::I16) {
        on_data = std::function<void(const int16_t *, size_t)>([keep](const int16_t *d, size_t n) {
            keep([](int16_t x) { return x / 32768.0; }, d, n);
        });
    } else {
        on_data =
            std::function<void(const uint16_t *, size_t)>([keep](const uint16_t *d, size_t n) {
                keep([](uint16_t x) { return x / 32768.0 - 1.0; }, d, n);
            });
    }
    std::atomic<int> errors{0};
    auto stream =
        device->build_input_stream(wanted, on_data, [&](const std::string &) { ++errors; });
    ASSERT_TRUE(stream.is_ok()) << stream.error();
    ASSERT_TRUE((*stream)->play().is_ok());

    auto played = run_tool("paplay", {"-d", "dictella_mic", tone_.string()});
    ASSERT_TRUE(played.ok) << played.err;
    pump_for(300);
    stream->reset();  // stops the callbacks
    size_t buffers;
    std::vector<double> samples;
    {
        std::lock_guard lock(capture.mutex);
        buffers = capture.buffers;
        samples = capture.first_channel;
    }
    EXPECT_GT(buffers, 10u);
    Measure tone = loudest_second(samples, wanted.sample_rate);
    EXPECT_NEAR(tone.rms, kToneRms, 0.03) << samples.size() << " samples";
    EXPECT_NEAR(tone.crossings_per_second, 880, 20);
    EXPECT_EQ(errors.load(), 0);

    // Nothing arrives once the stream is released.
    pump_for(200);
    std::lock_guard lock(capture.mutex);
    EXPECT_EQ(capture.buffers, buffers);
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioTest,
                         ::testing::Values(SampleFormat::F32, SampleFormat::I16, SampleFormat::U16),
                         [](const auto &info) {
                             return info.param == SampleFormat::F32   ? std::string("F32")
                                    : info.param == SampleFormat::I16 ? std::string("I16")
                                                                      : std::string("U16");
                         });

// The audio library is probed on a thread of its own. A program that ends at once must still
// wait for the probe: a probe loading ALSA's plugins as the libraries are torn down aborts the
// process, and one killed inside JACK's client leaves its lock held for every later client.
// A handler registered before the capture runs after the capture's own end-of-program step.
TEST(AudioEndTest, AProgramEndingAtOnceWaitsForTheProbe) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] { std::_Exit(Pa_GetDeviceCount() >= 0 ? 0 : 3); });
            linux_platform::PortAudioCapture capture;
            std::exit(1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dictella::gui_test
