// The microphone level shown by the pages while a recording runs. The shell opens the default
// input only to measure it: no sample is kept or passed on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/hud_state.h"
#include "platform/platform.h"

namespace dictella {

inline constexpr float kLevelGain = 4.6f;
inline constexpr int64_t kLevelEmitIntervalMs = 40;
inline constexpr int64_t kCapturePollMs = 40;

// Owned by one stream's data callback and touched only on the audio thread.
struct LevelMeter {
    AppHandle app;
    int64_t last_emit = 0;  // monotonic milliseconds
    float level = 0.0f;

    // The first buffer emits at once: the last emission lies 100 ms in the past.
    static LevelMeter starting_now(AppHandle app);
};

// Body of the capture thread of one recording: opens the default input, lets the callbacks
// measure until `stop` is set, polling it every 40 ms, and closes the stream.
void capture_levels(AppHandle app, StopFlag stop);

void on_audio_buffer_i16(LevelMeter &meter, const int16_t *samples, size_t count);
void on_audio_buffer_u16(LevelMeter &meter, const uint16_t *samples, size_t count);
void on_audio_buffer_f32(LevelMeter &meter, const float *samples, size_t count);
void ignore_stream_error(const std::string &error);

// The level of one buffer before smoothing: min(RMS * gain, 1), 1 for a NaN sample.
float buffer_level_i16(const int16_t *samples, size_t count);
float buffer_level_u16(const uint16_t *samples, size_t count);
float buffer_level_f32(const float *samples, size_t count);

}  // namespace dictella
