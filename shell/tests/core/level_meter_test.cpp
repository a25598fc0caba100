// The level arithmetic on fixed buffers, the smoothing, the 40 ms emission gate through both
// windows, and the capture thread's life against the fake audio layer.
#include "core/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core_app.h"

namespace dictella {
namespace {

using testing::CoreApp;
using testing::eventually;

// A level is the RMS of the samples scaled to -1..1, times 4.6, capped at 1. The comparisons are
// exact, so the order and the single precision of the arithmetic are part of what is checked.
TEST(LevelMeter, BufferLevels) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<int16_t> i16_silence(480, 0);
    // Unsigned samples rest at the middle of their range: 32768 has to map to x = 0, while 0 maps
    // to -1.
    std::vector<uint16_t> u16_silence(480, 32768);
    std::vector<int16_t> i16_full(480, -32768);
    std::vector<uint16_t> u16_zero(480, 0);  // the lowest value: x = -1
    std::vector<float> tenth(100, 0.1f);
    std::vector<float> beyond(4, 3.0f);  // clamped to 1 before squaring
    // One NaN among zeros has to come out as the full level 1, not as NaN, which would compare
    // unequal to everything and stay in the smoothed level.
    std::vector<float> with_nan{0.0f, nan, 0.0f};
    std::vector<int16_t> quiet{3277, -3277};  // about 0.1

    EXPECT_EQ(buffer_level_i16(i16_silence.data(), i16_silence.size()), 0.0f);
    EXPECT_EQ(buffer_level_u16(u16_silence.data(), u16_silence.size()), 0.0f);
    EXPECT_EQ(buffer_level_i16(i16_full.data(), i16_full.size()), 1.0f);
    EXPECT_EQ(buffer_level_u16(u16_zero.data(), u16_zero.size()), 1.0f);
    // Adding a hundred rounded squares does not give exactly 100 * 0.01, so the expected value
    // repeats the same additions. The level is about 0.1 * 4.6 = 0.46.
    float summed = 0.0f;  // in buffer order, single precision
    for (int i = 0; i < 100; ++i) summed += 0.1f * 0.1f;
    float rms = std::sqrt(summed / 100.0f);
    EXPECT_EQ(buffer_level_f32(tenth.data(), tenth.size()), rms * 4.6f);
    EXPECT_EQ(buffer_level_f32(beyond.data(), beyond.size()), 1.0f);
    EXPECT_EQ(buffer_level_f32(with_nan.data(), with_nan.size()), 1.0f);
    EXPECT_EQ(buffer_level_f32(nullptr, 0), 0.0f);
    // The divisor is 32768, not 32767, so -32768 reaches exactly -1. Both samples square to the
    // same value and the level is again about 0.46.
    float x = 3277.0f / 32768.0f;
    EXPECT_EQ(buffer_level_i16(quiet.data(), quiet.size()),
              std::sqrt((x * x + x * x) / 2.0f) * 4.6f);
    // Just at the cap: RMS 1/4.6.
    std::vector<float> at_cap(10, 1.0f / 4.6f + 1e-6f);
    // 1 / 4.6 is about 0.2174. The added 1e-6 lifts the product just over 1, so the cap decides
    // and the result is exactly 1, whatever the rounding.
    EXPECT_EQ(buffer_level_f32(at_cap.data(), at_cap.size()), 1.0f);
}

// A meter on the fake app whose clock the test moves.
struct Meter {
    // The meter below is built from core.app, and members are initialised in declaration order, so
    // core has to stay first.
    CoreApp core;
    LevelMeter meter = LevelMeter::starting_now(core.app);

    // The clock moves before the buffer arrives, so after_ms is the gap since the previous buffer.
    // The callback runs on the test's own thread, and the level can be read as soon as this
    // returns.
    void feed(std::vector<float> samples, int64_t after_ms) {
        core.fake().advance_clock(after_ms);
        on_audio_buffer_f32(meter, samples.data(), samples.size());
    }
    std::vector<EmittedEvent> levels() { return core.fake().events_named("hud-level"); }
};

// Each buffer sets level = (level + new) / 2, starting from 0: 0.5, 0.75, 0.875, then 0.4375 and
// 0.21875 in silence. These are exact in binary. The buffers come 1 ms apart, so the level has to
// move even when the 40 ms gate holds the event back.
TEST(LevelMeter, SmoothingHalvesTowardsEachNewLevel) {
    Meter m;
    std::vector<float> loud(64, 1.0f);
    std::vector<float> silence(64, 0.0f);
    m.feed(loud, 0);
    EXPECT_EQ(m.meter.level, 0.5f);
    m.feed(loud, 1);
    EXPECT_EQ(m.meter.level, 0.75f);
    m.feed(loud, 1);
    EXPECT_EQ(m.meter.level, 0.875f);
    m.feed(silence, 1);
    EXPECT_EQ(m.meter.level, 0.4375f);
    m.feed({}, 1);  // an empty buffer counts as silence
    EXPECT_EQ(m.meter.level, 0.21875f);
}

TEST(LevelMeter, EmitsAtTheFirstBufferThenEveryFortyMillisecondsThroughBothWindows) {
    Meter m;
    std::vector<float> loud(64, 1.0f);
    // After n full buffers the level is 1 - 1/2^n, which tells from the payload which buffer was
    // emitted: the fifth gives 1 - 1/32, the ninth 1 - 1/512.
    for (int i = 0; i < 9; ++i) m.feed(loud, i == 0 ? 0 : 10);  // at 0, 10, ..., 80 ms
    std::vector<EmittedEvent> levels = m.levels();
    ASSERT_EQ(levels.size(), 6u);  // buffers 1, 5 and 9, each through hud and main
    EXPECT_EQ(levels[0].via, "hud");
    EXPECT_EQ(levels[1].via, "main");
    EXPECT_EQ(levels[0].payload, Json(0.5));
    EXPECT_EQ(levels[1].payload, Json(0.5));
    // Events come in pairs, hud then main, so indexes 2 and 4 open the second and third emission.
    // The payload is narrowed to float because it carries a float's digits.
    EXPECT_EQ(static_cast<float>(levels[2].payload.get<double>()), 1.0f - 1.0f / 32.0f);
    EXPECT_EQ(static_cast<float>(levels[4].payload.get<double>()), 1.0f - 1.0f / 512.0f);

    // Measured from the last emission, not from a fixed clock.
    m.core.fake().clear_events();
    // The last emission was at 80 ms. At 119 ms the gate is still shut, and at 120 ms a gap of
    // exactly 40 ms is enough.
    m.feed(loud, 39);
    EXPECT_TRUE(m.levels().empty());
    m.feed(loud, 1);
    EXPECT_EQ(m.levels().size(), 2u);
}

TEST(LevelMeter, LevelsReadAsShortFloats) {
    Meter m;
    // The RMS 0.2 / 4.6 gives a buffer level of 0.2, and smoothing from 0 halves it to 0.1.
    std::vector<float> samples(10, 0.1f / 4.6f * 2.0f);  // level 0.1 after one buffer, about
    m.feed(samples, 0);
    std::string text = m.levels()[0].payload.dump();
    // Nine significant digits are enough to restore any float, and "0." makes that 11 characters.
    // The same value printed as a double, 0.10000000149011612, takes 19.
    EXPECT_LE(text.size(), 11u) << text;  // a float's digits, not a double's
    EXPECT_EQ(static_cast<float>(m.levels()[0].payload.get<double>()), m.meter.level);
}

// A first buffer passes the gate, so it is the lack of windows that keeps the event list empty
// here. The smoothing goes on regardless.
TEST(LevelMeter, WithoutWindowsNothingIsEmitted) {
    auto bare = FakeApp::create(AppSpec{}, testing::shared_context());
    LevelMeter meter = LevelMeter::starting_now(bare);
    std::vector<int16_t> loud(16, 20000);
    on_audio_buffer_i16(meter, loud.data(), loud.size());
    EXPECT_TRUE(bare->events().empty());
    EXPECT_GT(meter.level, 0.0f);
}

TEST(LevelMeter, CaptureThreadUsesTheDevicesFormatAndClosesOnStop) {
    const std::pair<SampleFormat, bool> formats[] = {
        {SampleFormat::I16, true},  {SampleFormat::U16, true},  {SampleFormat::F32, true},
        {SampleFormat::I8, false},  {SampleFormat::I32, false}, {SampleFormat::I64, false},
        {SampleFormat::F64, false},
    };
    for (auto [format, supported] : formats) {
        CoreApp core;
        // The device's configuration has to be in place before the recording starts, because the
        // capture thread asks for it then.
        core.fake().fake_audio().set_config({format, 2, 44100});
        start_recording(core.app);
        // For a format it cannot read, the capture thread ends by itself without building a
        // stream, and the recording carries on without levels.
        if (!supported) {
            ASSERT_TRUE(core.fake().wait_for_threads());
            EXPECT_EQ(core.fake().fake_audio().streams_built(), 0);
            EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
            continue;
        }
        // The stream is opened on the capture thread, so the test has to wait for it before
        // feeding samples.
        ASSERT_TRUE(eventually([&] { return core.fake().fake_audio().stream_playing(); }));
        EXPECT_EQ(core.fake().fake_audio().stream_config()->channels, 2);
        EXPECT_EQ(core.fake().fake_audio().stream_config()->sample_rate, 44100u);
        // The three buffers hold the same x = 0.5: 16384 / 32768, (49152 - 32768) / 32768 and 0.5
        // itself. One expected payload therefore fits each format.
        bool fed = format == SampleFormat::I16
                       ? core.fake().fake_audio().feed(std::vector<int16_t>(8, 16384))
                   : format == SampleFormat::U16
                       ? core.fake().fake_audio().feed(std::vector<uint16_t>(8, 49152))
                       : core.fake().fake_audio().feed(std::vector<float>(8, 0.5f));
        ASSERT_TRUE(fed);
        auto levels = core.fake().events_named("hud-level");
        ASSERT_EQ(levels.size(), 2u);
        EXPECT_EQ(levels[0].payload, Json(0.5));  // min(0.5 * 4.6, 1) halved
        // The capture thread keeps its stream until it is told to stop, so waiting for the threads
        // before this call would not end.
        stop_recording(core.app);
        ASSERT_TRUE(core.fake().wait_for_threads());
        EXPECT_FALSE(core.fake().fake_audio().stream_open());
    }
}

TEST(LevelMeter, CaptureThreadEndsAtOnceWithoutAStream) {
    struct Failure {
        const char *name;
        void (*arrange)(FakeAudio &);
        // The expected streams_built(), which stays 0 for a refused build too.
        int streams;
    };
    const Failure failures[] = {
        {"no device", [](FakeAudio &a) { a.set_device_present(false); }, 0},
        {"no configuration", [](FakeAudio &a) { a.config_failure.set("busy"); }, 0},
        {"stream not built", [](FakeAudio &a) { a.build_failure.set("busy"); }, 0},
    };
    for (const Failure &failure : failures) {
        CoreApp core;
        failure.arrange(core.fake().fake_audio());
        start_recording(core.app);
        // No stop is sent: the thread has to finish by itself, or this wait fails.
        ASSERT_TRUE(core.fake().wait_for_threads()) << failure.name;
        EXPECT_EQ(core.fake().fake_audio().streams_built(), failure.streams) << failure.name;
        EXPECT_EQ(core.state().phase.get(), HudPhase::Recording) << failure.name;
    }
}

TEST(LevelMeter, AStreamThatDoesNotPlayStillWaitsForTheStop) {
    CoreApp core;
    core.fake().fake_audio().play_failure.set("device lost");
    start_recording(core.app);
    // Waits for an open stream, not a playing one, since playing is made to fail.
    ASSERT_TRUE(eventually([&] { return core.fake().fake_audio().stream_open(); }));
    // An error reported by the stream does not close it either; the thread holds on until the
    // cancel below, which ends it just as a stop does.
    ASSERT_TRUE(core.fake().fake_audio().feed_error("device lost"));
    EXPECT_TRUE(core.fake().fake_audio().stream_open());
    cancel_recording(core.app);
    ASSERT_TRUE(core.fake().wait_for_threads());
    EXPECT_FALSE(core.fake().fake_audio().stream_open());
}

}  // namespace
}  // namespace dictella
