// The WAV reader on arbitrary bytes: refuse or decode, never read outside the image.
#include <cstdint>
#include <cstdlib>

#include "ga_wav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    float *samples = nullptr;
    uint64_t frames = 0;
    uint32_t rate = 0;
    char err[64];
    if (ga_wav_parse("fuzz.wav", data, size, &samples, &frames, &rate, err, sizeof err) == 0) {
        volatile float sink = 0.0f;
        for (uint64_t i = 0; i < frames; ++i) sink = sink + samples[i];
        std::free(samples);
    }
    return 0;
}
