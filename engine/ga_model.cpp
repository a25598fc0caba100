// Model loading: the image, the modules' weights and the streaming configuration.
#include "ga_model.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ga_math.h"

namespace {

constexpr int32_t kSubsampling = 4;
// A stream's buffers and caches grow with its chunk and left context, the front end's maps
// with chunk x mel bands x channels; real models use tens of frames (a chunk of 16 frames,
// 640 ms, and a left context of 64), so these bounds keep a hostile file from making each
// stream ask for gigabytes.
constexpr int32_t kMaxContextFrames = 256;
constexpr int32_t kMaxLeftContext = 1024;
// Durations are 32-bit milliseconds: from this rate up one encoder frame lasts at most
// 4096 x 4 x 1000 / 1000 ms, and the longest chunk 256 times that, far inside 32 bits.
// Speech is recorded at 8 kHz and up.
constexpr int32_t kMinSampleRate = 1000;

void write_error(char *err, size_t err_size, const char *text) {
    if (err && err_size > 0) std::snprintf(err, err_size, "%s", text);
}

int32_t frame_ms_of(const gigaam_model *m) {
    // Wide arithmetic so that an absurd hop length cannot overflow.
    const int64_t ms =
        static_cast<int64_t>(m->mel.hop_length) * m->subsampling * 1000 / m->mel.sample_rate;
    return static_cast<int32_t>(ms);
}

int32_t context_ms_of(const gigaam_model *m, int32_t i) {
    return static_cast<int32_t>(static_cast<int64_t>(frame_ms_of(m)) *
                                ga_i32_at(m->context_frames, i));
}

// The chunk sizes the model supports, with what streaming needs of the features.
bool load_streaming_config(gigaam_model *m) {
    ga_weights *w = &m->weights;
    int32_t sub_count = 0, ctx_count = 0, left_count = 0;
    const int32_t *sub = ga_weights_i32(w, "config.subsampling", &sub_count);
    const int32_t *ctx = ga_weights_i32(w, "config.context_frames", &ctx_count);
    const int32_t *left = ga_weights_i32(w, "config.left_context", &left_count);
    m->context_frames = ctx;
    m->context_count = ctx_count;
    m->left_context = left;
    if (!sub || !ctx || !left || sub_count < 1 || left_count != ctx_count ||
        ga_i32_at(sub, 0) != kSubsampling || m->mel.hop_length > m->mel.n_fft) {
        ga_weights_fail(w, "unsupported streaming config");
        return false;
    }
    m->subsampling = kSubsampling;
    // Every duration divides by the rate and every chunk by its size: refuse what cannot work.
    if (m->mel.sample_rate <= 0) {
        ga_weights_fail(w, "bad config.sample_rate %d", m->mel.sample_rate);
        return false;
    }
    if (m->mel.sample_rate < kMinSampleRate) {
        ga_weights_fail(w, "config.sample_rate %d below %d", m->mel.sample_rate, kMinSampleRate);
        return false;
    }
    for (int32_t i = 0; i < ctx_count; ++i) {
        const int32_t frames = ga_i32_at(ctx, i), left_frames = ga_i32_at(left, i);
        if (frames <= 0 || left_frames < 0 || frames > kMaxContextFrames ||
            left_frames > kMaxLeftContext) {
            ga_weights_fail(w, "bad context %d: %d frames, left context %d", i, frames,
                            left_frames);
            return false;
        }
    }
    return true;
}

bool load_heads(gigaam_model *m) {
    uint64_t size = 0;
    const uint8_t *names = ga_weights_u8(&m->weights, "config.head_names", &size);
    if (!names || size == 0 || names[size - 1] != 0) return false;
    const char *text = reinterpret_cast<const char *>(names);
    for (uint64_t pos = 0; pos < size;) {
        if (m->head_count == GIGAAM_MAX_HEADS) return false;
        const char *name = text + pos;
        if (ga_head_init(&m->heads[m->head_count], &m->weights, name, m->head_count,
                         m->frontend.out_dim) != 0)
            return false;
        ++m->head_count;
        pos += std::strlen(name) + 1;
    }
    return true;
}

}  // namespace

gigaam_model *ga_model_load(const char *path, const void *image, uint64_t size, char *err,
                            size_t err_size) {
    gigaam_model *m = static_cast<gigaam_model *>(std::calloc(1, sizeof(gigaam_model)));
    if (!m) {
        if (err && err_size > 0)
            std::snprintf(err, err_size, "out of memory (%zu bytes)", sizeof(gigaam_model));
        return nullptr;
    }
    ga_weights *w = &m->weights;
    const int opened = path ? ga_weights_open(w, path) : ga_weights_open_memory(w, image, size);
    const bool ok = opened == 0 && ga_mel_init(&m->mel, w) == 0 &&
                    ga_frontend_init(&m->frontend, w) == 0 &&
                    ga_encoder_init(&m->encoder, w, m->frontend.out_dim) == 0 &&
                    load_streaming_config(m) && load_heads(m);
    if (ok) return m;
    ga_weights_fail(w, "invalid model file");
    ga_weights_close(w);
    write_error(err, err_size, w->error);
    std::free(m);
    return nullptr;
}

int32_t ga_model_context(const gigaam_model *m, int32_t chunk_ms) {
    if (!m || m->context_count <= 0) return -1;
    if (chunk_ms == 0) {
        int32_t best = 0;
        for (int32_t i = 1; i < m->context_count; ++i)
            if (ga_i32_at(m->context_frames, i) > ga_i32_at(m->context_frames, best)) best = i;
        return best;
    }
    for (int32_t i = 0; i < m->context_count; ++i)
        if (context_ms_of(m, i) == chunk_ms) return i;
    return -1;
}

int32_t ga_model_mel_chunk(const gigaam_model *m, int32_t context) {
    const int64_t T = static_cast<int64_t>(m->subsampling) * ga_i32_at(m->context_frames, context);
    return T > INT32_MAX / 2 ? -1 : static_cast<int32_t>(T);
}

// ---- Models ----
// gigaam_model_load and gigaam_model_load_memory are in ga_cpu.cpp: they check the processor
// before any code built for AVX2 runs.

void gigaam_model_free(gigaam_model *model) {
    if (!model) return;
    ga_weights_close(&model->weights);
    std::free(model);
}

int32_t gigaam_model_sample_rate(const gigaam_model *model) {
    return model ? model->mel.sample_rate : 0;
}

int32_t gigaam_model_frame_ms(const gigaam_model *model) {
    return model ? frame_ms_of(model) : 0;
}

int32_t gigaam_model_context_count(const gigaam_model *model) {
    return model ? model->context_count : 0;
}

int32_t gigaam_model_context_ms(const gigaam_model *model, int32_t index) {
    if (!model || index < 0 || index >= model->context_count) return -1;
    return context_ms_of(model, index);
}

int32_t gigaam_model_head_count(const gigaam_model *model) {
    return model ? model->head_count : 0;
}

const char *gigaam_model_head_name(const gigaam_model *model, int32_t index) {
    if (!model || index < 0 || index >= model->head_count) return nullptr;
    return model->heads[index].name;
}

int32_t gigaam_model_head(const gigaam_model *model, const char *name) {
    if (!model || !name) return -1;
    for (int32_t i = 0; i < model->head_count; ++i)
        if (std::strcmp(model->heads[i].name, name) == 0) return i;
    return -1;
}

const char *gigaam_backend(void) {
    return ga_math_backend();
}
