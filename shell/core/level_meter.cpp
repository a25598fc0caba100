/*
 * Turns microphone buffers into a smoothed level between 0 and 1 and sends it to the HUD and main
 * windows. The capture thread picks a callback for the device's sample format, opens the stream
 * and then only polls the stop flag; the measuring happens in the callback. There each buffer is
 * reduced to one raw level, which is blended into the meter and sent on at a limited rate.
 */
#include "core/level_meter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace dictella {
namespace {

// Maps 16-bit samples to the range from -1 to just under 1: signed -32768 gives -1, and unsigned
// 0, 32768 and 65535 give -1, 0 and about 0.99997 once 1 is subtracted.
constexpr float kIntegerScale = 1.0f / 32768.0f;

// One pass in buffer order, single precision throughout.
template <class Sample, class ToUnit>
float buffer_level(const Sample *samples, size_t count, ToUnit to_unit) {
    // Without this, 0/0 would give NaN, which the cap below turns into 1: an empty buffer would
    // show as full level.
    if (count == 0) return 0.0f;
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) {
        // Clamp keeps a NaN as it is, so that it reaches the cap below.
        float x = std::clamp(to_unit(samples[i]), -1.0f, 1.0f);
        sum += x * x;
    }
    // With the gain of 4.6 an RMS of 0.1 gives 0.46, and anything from about 0.218 up gives 1.
    float rms = std::sqrt(sum / static_cast<float>(count));
    return std::fmin(rms * kLevelGain, 1.0f);  // fmin turns NaN into the cap
}

// The level as the shortest decimal that reads back as the same float, so the pages get
// 0.1 rather than the double 0.10000000149011612.
Json level_payload(float level) {
    // The shortest form of a float fits well within 32 characters, so the conversion does not run
    // out of room.
    char text[32];
    char *end = std::to_chars(text, text + sizeof text, level).ptr;
    double value = level;
    std::from_chars(text, end, value);  // not strtod: the locale's decimal point must not matter
    return Json(value);
}

void on_level(LevelMeter &meter, float fresh) {
    // Runs for every buffer, also those that emit nothing. From 0, steady input of 1 gives 0.5,
    // 0.75, 0.875.
    meter.level = fresh * 0.5f + meter.level * 0.5f;
    int64_t now = meter.app->monotonic_ms();
    // With a buffer every 10 ms, about one in four is sent on.
    if (now - meter.last_emit < kLevelEmitIntervalMs) return;
    meter.last_emit = now;
    Json payload = level_payload(meter.level);
    if (auto hud = meter.app->window(kHudWindow)) (void)hud->emit("hud-level", payload);
    if (auto main = meter.app->window(kMainWindow)) (void)main->emit("hud-level", payload);
}

}  // namespace

LevelMeter LevelMeter::starting_now(AppHandle app) {
    // Read first, because the next line moves the handle away.
    int64_t now = app->monotonic_ms();
    return LevelMeter{std::move(app), now - 100, 0.0f};
}

float buffer_level_i16(const int16_t *samples, size_t count) {
    return buffer_level(samples, count,
                        [](int16_t s) { return static_cast<float>(s) * kIntegerScale; });
}

float buffer_level_u16(const uint16_t *samples, size_t count) {
    return buffer_level(samples, count,
                        [](uint16_t u) { return static_cast<float>(u) * kIntegerScale - 1.0f; });
}

float buffer_level_f32(const float *samples, size_t count) {
    return buffer_level(samples, count, [](float f) { return f; });
}

void on_audio_buffer_i16(LevelMeter &meter, const int16_t *samples, size_t count) {
    on_level(meter, buffer_level_i16(samples, count));
}

void on_audio_buffer_u16(LevelMeter &meter, const uint16_t *samples, size_t count) {
    on_level(meter, buffer_level_u16(samples, count));
}

void on_audio_buffer_f32(LevelMeter &meter, const float *samples, size_t count) {
    on_level(meter, buffer_level_f32(samples, count));
}

// A reported stream error does not end the capture; the loop below ends only on the stop flag.
void ignore_stream_error(const std::string &) {}

// Without a device, a configuration, a known sample format or a stream it returns quietly, and the
// recording goes on without a level. After the flag is set, the stream may stay open for one more
// poll interval.
void capture_levels(AppHandle app, StopFlag stop) {
    std::unique_ptr<AudioDevice> device = app->audio().default_input_device();
    if (!device) return;
    Result<InputConfig> config = device->default_input_config();
    if (!config) return;

    // The meter lives in the callback; the callback lives in the stream.
    auto meter = std::make_shared<LevelMeter>(LevelMeter::starting_now(app));
    AudioCallback on_data;
    switch (config->format) {
        case SampleFormat::I16:
            on_data = std::function<void(const int16_t *, size_t)>(
                [meter](const int16_t *s, size_t n) { on_audio_buffer_i16(*meter, s, n); });
            break;
        case SampleFormat::U16:
            on_data = std::function<void(const uint16_t *, size_t)>(
                [meter](const uint16_t *s, size_t n) { on_audio_buffer_u16(*meter, s, n); });
            break;
        case SampleFormat::F32:
            on_data = std::function<void(const float *, size_t)>(
                [meter](const float *s, size_t n) { on_audio_buffer_f32(*meter, s, n); });
            break;
        default:
            return;
    }
    // Leaves the callback as the only owner, so the meter and its app handle are released together
    // with it.
    meter.reset();

    Result<std::unique_ptr<AudioStream>> stream =
        device->build_input_stream(*config, std::move(on_data), ignore_stream_error);
    if (!stream) return;
    (void)(*stream)->play();
    while (!stop->load()) app->sleep_ms(kCapturePollMs);
    stream->reset();
}

}  // namespace dictella
