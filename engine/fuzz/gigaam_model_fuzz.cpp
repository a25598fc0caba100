// A model image of arbitrary bytes: loading refuses it with a message or gives a model that
// streams a little audio without reading outside any buffer. Every size that loading and
// streaming allocate by is bounded at load, so no input is skipped.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gigaam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char err[256];
    gigaam_model *model = gigaam_model_load_memory(data, size, err, sizeof err);
    if (!model) return 0;
    gigaam_stream *stream = gigaam_stream_new(model, nullptr);
    if (stream) {
        float audio[3000];
        uint32_t x = 12345;
        for (float &v : audio) {
            x = x * 1103515245u + 12345u;
            v = float(int32_t(x >> 8) % 20000) / 40000.0f;
        }
        gigaam_stream_feed(stream, audio, 1000);
        gigaam_stream_push(stream, audio + 1000, 2000);
        while (gigaam_stream_ready(stream) > 0 && gigaam_stream_step(stream) == GIGAAM_OK) {
        }
        gigaam_stream_flush(stream);
        for (int32_t h = 0; h < gigaam_model_head_count(model); ++h) {
            uint64_t count = 0;
            const int32_t *tokens = gigaam_stream_tokens(stream, h, &count);
            volatile int32_t sink = 0;
            for (uint64_t i = 0; tokens && i < count; ++i) sink = sink + tokens[i];
            if (const char *text = gigaam_stream_text(stream, h))
                sink = sink + int32_t(std::strlen(text));
            (void)sink;
        }
        gigaam_stream_free(stream);
    }
    gigaam_model_free(model);
    return 0;
}
