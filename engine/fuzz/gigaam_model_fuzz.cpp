// A model image of arbitrary bytes: loading refuses it with a message or gives a model that
// streams a little audio without reading outside any buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ga_decoder.h"
#include "ga_weights.h"
#include "gigaam.h"

namespace {

// Loading and streaming allocate in proportion to these values; past the bounds an input only
// measures how much memory the machine has, so it is skipped, unless the value is past the
// bound at which loading itself refuses the model (the frame length and the contexts).
bool within_bounds(const uint8_t *data, size_t size) {
    ga_weights w;
    std::memset(&w, 0, sizeof w);
    if (ga_weights_open_memory(&w, data, size) != 0) {
        ga_weights_close(&w);
        return true;
    }
    struct limit {
        const char *name;
        int32_t most;
        int32_t refused_above;  // 0: loading accepts any value
    };
    const limit limits[] = {{"config.n_fft", 2048, 4096},       {"config.hop_length", 2048, 4096},
                            {"config.n_mels", 256, 0},          {"config.context_frames", 64, 1024},
                            {"config.left_context", 256, 4096}, {"config.max_symbols", 8, 0},
                            {"config.num_layers", 16, 0},       {"config.num_heads", 64, 0},
                            {"config.query_head_dim", 256, 0},  {"config.value_head_dim", 256, 0},
                            {"config.downsampling", 64, 0}};
    bool ok = true;
    for (const limit &l : limits) {
        int32_t count = 0;
        const int32_t *values = ga_weights_i32(&w, l.name, &count);
        for (int32_t i = 0; values && i < count; ++i) {
            const int32_t v = ga_i32_at(values, i);
            ok = ok && ((v >= -l.most && v <= l.most) || (l.refused_above && v > l.refused_above));
        }
    }
    ga_weights_close(&w);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!within_bounds(data, size)) return 0;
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
