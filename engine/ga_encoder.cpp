// The encoder's weights, its per-stream caches and the per-batch work area of a step.
#include "ga_encoder.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ga_kernels_i8.h"
#include "ga_weights.h"

namespace {

// dst (cols x rows) = src (rows x cols) transposed, in 8 x 8 tiles transposed in registers.
// Element by element, the stores of a power-of-two row stride all fall into one cache set.
void transpose(const float *src, int rows, int cols, float *dst) {
    const int rows8 = rows & ~7, cols8 = cols & ~7;
    for (int i = 0; i < rows8; i += 8)
        for (int j = 0; j < cols8; j += 8) {
            __m256 r[8], t[8];
            for (int k = 0; k < 8; k++) r[k] = _mm256_loadu_ps(src + size_t(i + k) * cols + j);
            for (int k = 0; k < 8; k += 2) {
                t[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
                t[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
            }
            for (int h = 0; h < 8; h += 4) {
                r[h] = _mm256_shuffle_ps(t[h], t[h + 2], 0x44);
                r[h + 1] = _mm256_shuffle_ps(t[h], t[h + 2], 0xEE);
                r[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0x44);
                r[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], 0xEE);
            }
            for (int k = 0; k < 4; k++) {
                _mm256_storeu_ps(dst + size_t(j + k) * rows + i,
                                 _mm256_permute2f128_ps(r[k], r[k + 4], 0x20));
                _mm256_storeu_ps(dst + size_t(j + k + 4) * rows + i,
                                 _mm256_permute2f128_ps(r[k], r[k + 4], 0x31));
            }
        }
    for (int i = 0; i < rows; i++)
        for (int j = i < rows8 ? cols8 : 0; j < cols; j++)
            dst[size_t(j) * rows + i] = src[size_t(i) * cols + j];
}

constexpr int32_t max_i8_row = 16384;
constexpr int32_t min_i8_group = 8;

const char *const config_names[4] = {"config.num_layers", "config.num_heads",
                                     "config.query_head_dim", "config.value_head_dim"};

ga_linear_weights load_linear(ga_weights *w, int32_t out, int32_t in, int s, int l,
                              const char *name) {
    ga_linear_weights lin{};
    lin.in = in;
    lin.out = out;
    lin.bias = ga_weights_mat(w, out, 0, "encoders.%d.layers.%d.%s.bias", s, l, name);
    lin.w_i8 = ga_weights_mat_i8(w, out, in, "encoders.%d.layers.%d.%s.weight", s, l, name);
    if (lin.w_i8) {
        char scale_name[128];
        std::snprintf(scale_name, sizeof scale_name, "encoders.%d.layers.%d.%s.wscale", s, l, name);
        const ga_tensor_entry *entry = ga_weights_find(w, scale_name);
        uint32_t groups = 0;
        if (entry && entry->ndim == 2 && entry->dims[0] == uint32_t(out) && entry->dims[1] > 0 &&
            uint32_t(in) % entry->dims[1] == 0)
            groups = entry->dims[1];
        else if (entry && entry->ndim != 2 && entry->ndim > 0 && entry->dims[0] == uint32_t(out))
            groups = 1;
        const int32_t group = groups ? int32_t(uint32_t(in) / groups) : 0;
        const float *scales = nullptr;
        if (!groups)
            ga_weights_fail(w, "bad %s", scale_name);
        else if (in > max_i8_row)
            ga_weights_fail(w, "%s: int8 rows longer than %d", scale_name, max_i8_row);
        else if (group < min_i8_group)
            ga_weights_fail(w, "%s: int8 group %d < %d", scale_name, group, min_i8_group);
        else
            scales = ga_weights_flat(w, uint64_t(out) * groups, "%s", scale_name);
        if (scales) {
            const uint64_t blocks = (uint64_t(out) + 3) / 4;
            auto *interleaved =
                static_cast<float *>(ga_weights_alloc(w, blocks * 4 * groups * sizeof(float)));
            if (interleaved) {
                ga_kernel_i8_interleave_scales(scales, out, int(groups), interleaved);
                lin.scales = interleaved;
                lin.group = group;
            }
        }
        return lin;
    }
    lin.w_f16 = ga_weights_mat_f16(w, out, in, "encoders.%d.layers.%d.%s.weight", s, l, name);
    if (!lin.w_f16)
        lin.w_f32 = ga_weights_mat(w, out, in, "encoders.%d.layers.%d.%s.weight", s, l, name);
    return lin;
}

// Every stream keeps per layer a window of keys, values and convolution inputs, and every step
// loops over stacks, layers and heads. The shipped model has 6 stacks of up to 4 layers,
// downsampling up to 8, 8 heads of 32 query and 16 value values, widths up to 1024,
// feed-forward widths up to 3136 and kernels of 31; these bounds are far above any of that and
// keep every product of a step inside 32-bit arithmetic.
constexpr int64_t max_stacks = 16;
constexpr int64_t max_stack_config[5] = {64, 32, 64, 256, 256};  // in the order of fields
constexpr int64_t max_stack_width = 8192;
constexpr int64_t max_feed_forward = 32768;  // int8 rows stop at 16384 already
constexpr int64_t max_kernel = 255;

bool stack_config_ok(int32_t ds, int32_t layers, int32_t heads, int32_t dq, int32_t dv) {
    return ds > 0 && layers > 0 && heads > 0 && dq >= 2 && dq % 2 == 0 && dv >= 0;
}

void load_layer(ga_encoder_layer *layer, ga_weights *w, const ga_encoder_stack *st, int s, int l) {
    char name[128];
    std::snprintf(name, sizeof name, "encoders.%d.layers.%d.feed_forward1.in_proj.weight", s, l);
    const ga_tensor_entry *ff = ga_weights_find(w, name);
    if (!ff || ff->ndim != 2) {
        ga_weights_fail(w, "missing tensor %s", name);
        return;
    }
    if (!ga_weights_within(w, ff->dims[0], max_feed_forward,
                           "encoders.%d.layers.%d feed-forward width", s, l))
        return;
    const int32_t ds = st->dim;
    const int32_t f = int32_t(ff->dims[0]);
    const int32_t hq = st->num_heads * st->query_head_dim;
    const int32_t hv = st->num_heads * st->value_head_dim;
    layer->feed_forward1_in = load_linear(w, f, ds, s, l, "feed_forward1.in_proj");
    layer->feed_forward1_out = load_linear(w, ds, f, s, l, "feed_forward1.out_proj");
    layer->qk_in = load_linear(w, 2 * hq, ds, s, l, "self_attn.qk_in_proj");
    layer->vg_in = load_linear(w, 3 * hv, ds, s, l, "self_attn.vg_in_proj");
    layer->attn_out = load_linear(w, ds, hv, s, l, "self_attn.out_proj");
    layer->in_norm =
        ga_weights_mat(w, ds, 0, "encoders.%d.layers.%d.self_attn.in_norm.weight", s, l);
    layer->norm = ga_weights_mat(w, ds, 0, "encoders.%d.layers.%d.norm.weight", s, l);

    std::snprintf(name, sizeof name, "encoders.%d.layers.%d.conv_module.depthwise_conv.weight", s,
                  l);
    const ga_tensor_entry *dw = ga_weights_find(w, name);
    if (!dw) return;
    if (dw->ndim != 2 || dw->dims[0] != uint32_t(ds) || dw->dims[1] % 2 == 0) {
        ga_weights_fail(w, "bad %s", name);
        return;
    }
    if (!ga_weights_within(w, dw->dims[1], max_kernel, "encoders.%d.layers.%d kernel", s, l))
        return;
    const int32_t k = int32_t(dw->dims[1]);
    layer->kernel = k;
    const float *stored = ga_weights_mat(w, ds, k, "%s", name);
    auto *relaid = static_cast<float *>(ga_weights_alloc(w, uint64_t(k) * ds * sizeof(float)));
    if (!stored || !relaid) return;
    for (int ch = 0; ch < ds; ch++)
        for (int tap = 0; tap < k; tap++)
            relaid[size_t(tap) * ds + ch] = stored[size_t(ch) * k + tap];
    layer->dw_weights = relaid;
    layer->dw_bias =
        ga_weights_mat(w, ds, 0, "encoders.%d.layers.%d.conv_module.depthwise_conv.bias", s, l);
    layer->weighted_mean =
        ga_weights_mat(w, ds, 0, "encoders.%d.layers.%d.conv_module.weighted_mean.weights", s, l);
    layer->conv_in = load_linear(w, 2 * ds, ds, s, l, "conv_module.in_proj");
    layer->conv_out = load_linear(w, ds, ds, s, l, "conv_module.out_proj");
    layer->feed_forward2_in = load_linear(w, f, ds, s, l, "feed_forward2.in_proj");
    layer->feed_forward2_out = load_linear(w, ds, f, s, l, "feed_forward2.out_proj");
}

void load_stack(ga_encoder_stack *st, ga_weights *w, const int32_t *const config[5], int s,
                int32_t dim) {
    // The configuration arrays lie in the image, which may be unaligned.
    int32_t *fields[5] = {&st->downsampling, &st->num_layers, &st->num_heads, &st->query_head_dim,
                          &st->value_head_dim};
    for (int c = 0; c < 5; c++) std::memcpy(fields[c], config[c] + s, sizeof(int32_t));
    if (!stack_config_ok(st->downsampling, st->num_layers, st->num_heads, st->query_head_dim,
                         st->value_head_dim)) {
        ga_weights_fail(w, "bad stack %d config", s);
        return;
    }
    for (int c = 0; c < 5; c++)
        if (!ga_weights_within(w, *fields[c], max_stack_config[c], "%s[%d]",
                               c == 0 ? "config.downsampling" : config_names[c - 1], s))
            return;
    char name[128];
    std::snprintf(name, sizeof name, "encoders.%d.proj.weight", s);
    const ga_tensor_entry *proj = ga_weights_find(w, name);
    const uint32_t in_dim = uint32_t(dim) * uint32_t(st->downsampling);
    if (!proj || proj->ndim != 2 || proj->dims[1] != in_dim || proj->dims[0] == 0) {
        ga_weights_fail(w, "bad %s", name);
        return;
    }
    if (!ga_weights_within(w, proj->dims[0], max_stack_width, "%s rows", name)) return;
    st->dim = int32_t(proj->dims[0]);
    st->in_dim = int32_t(in_dim);
    st->proj = ga_weights_mat(w, st->dim, st->in_dim, "%s", name);
    st->residual_scales =
        ga_weights_mat(w, st->num_layers + 1, 0, "encoders.%d.residual_scales", s);
    const float *input_scale = ga_weights_mat(w, 1, 0, "encoders.%d.input_scale", s);
    st->layers = static_cast<ga_encoder_layer *>(
        ga_weights_alloc(w, uint64_t(st->num_layers) * sizeof(ga_encoder_layer)));
    auto *proj_t =
        static_cast<float *>(ga_weights_alloc(w, uint64_t(st->in_dim) * st->dim * sizeof(float)));
    if (ga_weights_failed(w)) return;
    transpose(st->proj, st->dim, st->in_dim, proj_t);
    st->proj_t = proj_t;
    st->input_scale = input_scale[0];
    for (int l = 0; l < st->num_layers && !ga_weights_failed(w); l++)
        load_layer(&st->layers[l], w, st, s, l);
}

}  // namespace

int ga_encoder_init(ga_encoder *enc, ga_weights *w, int32_t dim) {
    int32_t stacks = 0;
    const int32_t *config[5] = {};
    config[0] = ga_weights_i32(w, "config.downsampling", &stacks);
    for (int c = 0; c < 4; c++) {
        int32_t count = 0;
        config[c + 1] = ga_weights_i32(w, config_names[c], &count);
        if (config[c + 1] && count != stacks) {
            ga_weights_fail(w, "%s: expected %d values", config_names[c], stacks);
            config[c + 1] = nullptr;
        }
    }
    ga_weights_within(w, stacks, max_stacks, "config.downsampling values");
    const float *scale = ga_weights_mat(w, 1, 0, "out_norm.scale");
    const float *eps_sq = ga_weights_mat(w, 1, 0, "out_norm.eps_sq");
    std::memset(enc, 0, sizeof *enc);
    if (ga_weights_failed(w)) return -1;
    enc->dim = dim;
    enc->stack_count = stacks;
    enc->out_scale = scale[0];
    enc->out_eps_sq = eps_sq[0];
    enc->stacks = static_cast<ga_encoder_stack *>(
        ga_weights_alloc(w, uint64_t(stacks) * sizeof(ga_encoder_stack)));
    if (!enc->stacks) return -1;
    for (int s = 0; s < stacks && !ga_weights_failed(w); s++)
        load_stack(&enc->stacks[s], w, config, s, dim);
    return ga_weights_failed(w) ? -1 : 0;
}

// ---------------------------------------------------------------------------------------
// Per-stream caches and the per-batch work area.

namespace {

// Windows longer than this would overflow the int-sized products of a step.
constexpr int64_t max_window = 1 << 24;

// a * b * ..., or a count no allocation satisfies when the product wraps.
size_t product(std::initializer_list<size_t> factors) {
    size_t result = 1;
    for (size_t f : factors) {
        if (f != 0 && result > SIZE_MAX / 16 / f) return SIZE_MAX / 16;
        result *= f;
    }
    return result;
}

}  // namespace

int ga_encoder_state_init(const ga_encoder *enc, ga_encoder_state *state, int32_t chunk,
                          int32_t left) {
    std::memset(state, 0, sizeof *state);
    if (chunk <= 0 || left < 0 || int64_t(chunk) + left > max_window) return -1;
    state->chunk = chunk;
    state->left = left;
    const int stacks = enc->stack_count;
    state->cached = static_cast<int32_t *>(std::calloc(std::max(stacks, 1), sizeof(int32_t)));
    state->caches = static_cast<ga_encoder_cache **>(
        std::calloc(std::max(stacks, 1), sizeof(ga_encoder_cache *)));
    bool ok = state->cached && state->caches;
    for (int s = 0; s < stacks && ok; s++) {
        const ga_encoder_stack &st = enc->stacks[s];
        const int ds = st.downsampling;
        if (chunk % ds != 0 || left % ds != 0) {
            ok = false;
            break;
        }
        const size_t window = size_t(chunk + int64_t(left)) / ds;
        state->caches[s] =
            static_cast<ga_encoder_cache *>(std::calloc(st.num_layers, sizeof(ga_encoder_cache)));
        ok = state->caches[s] != nullptr;
        for (int l = 0; l < st.num_layers && ok; l++) {
            ga_encoder_cache &c = state->caches[s][l];
            c.keys = static_cast<float *>(
                std::calloc(window * st.num_heads * st.query_head_dim + 1, sizeof(float)));
            c.values = static_cast<float *>(
                std::calloc(window * st.num_heads * st.value_head_dim + 1, sizeof(float)));
            ok = c.keys && c.values;
            if (ok && st.layers[l].kernel != 0) {
                c.conv = static_cast<float *>(std::calloc(window * st.dim, sizeof(float)));
                ok = c.conv != nullptr;
            }
        }
    }
    if (!ok) {
        ga_encoder_state_free(enc, state);
        return -1;
    }
    return 0;
}

void ga_encoder_state_reset(const ga_encoder *enc, ga_encoder_state *state) {
    for (int s = 0; s < enc->stack_count; s++) state->cached[s] = 0;
}

void ga_encoder_state_free(const ga_encoder *enc, ga_encoder_state *state) {
    if (state->caches) {
        for (int s = 0; s < enc->stack_count; s++) {
            ga_encoder_cache *layers = state->caches[s];
            if (!layers) continue;
            for (int l = 0; l < enc->stacks[s].num_layers; l++) {
                std::free(layers[l].keys);
                std::free(layers[l].values);
                std::free(layers[l].conv);
            }
            std::free(layers);
        }
    }
    std::free(state->caches);
    std::free(state->cached);
    std::memset(state, 0, sizeof *state);
}

void ga_encoder_work_free(ga_encoder_work *work) {
    void *buffers[] = {work->cos,  work->sin,   work->jobs,  work->x,
                       work->acc,  work->orig,  work->tmp1,  work->tmp2,
                       work->wide, work->q_rot, work->k_rot, work->scores,
                       work->attn, work->gate,  work->q8,    work->q8_scales};
    for (void *b : buffers) std::free(b);
    std::memset(work, 0, sizeof *work);
}

int ga_encoder_work_init(const ga_encoder *enc, ga_encoder_work *work, int32_t chunk, int32_t left,
                         int32_t streams) {
    std::memset(work, 0, sizeof *work);
    if (streams <= 0 || chunk <= 0 || left < 0 || int64_t(chunk) + left > max_window) return -1;
    work->chunk = chunk;
    work->left = left;
    work->streams = streams;
    const size_t span = size_t(chunk) + size_t(left);
    size_t half_dq = 0, ds_max = 0, hq = 0, hv = 0, heads = 0, wide = 0, window = 0;
    for (int s = 0; s < enc->stack_count; s++) {
        const ga_encoder_stack &st = enc->stacks[s];
        const size_t h = st.num_heads;
        half_dq = std::max(half_dq, size_t(st.query_head_dim / 2));
        ds_max = std::max(ds_max, size_t(st.dim));
        hq = std::max(hq, h * st.query_head_dim);
        hv = std::max(hv, h * st.value_head_dim);
        heads = std::max(heads, h);
        window = std::max(window, span / st.downsampling);
        wide = std::max(
            {wide, 3 * h * st.value_head_dim, 2 * h * st.query_head_dim, 2 * size_t(st.dim)});
        for (int l = 0; l < st.num_layers; l++)
            wide = std::max(wide, size_t(st.layers[l].feed_forward1_in.out));
    }
    const size_t table = half_dq * span;
    const size_t rows = product({size_t(streams), size_t(chunk)});
    work->table_stride = int32_t(table);
    work->k_stride = int64_t(window * hq);
    work->score_stride = int64_t(size_t(chunk) * window);

    bool ok = true;
    auto floats = [&ok](size_t count) {
        auto *p = static_cast<float *>(std::calloc(count + 1, sizeof(float)));
        ok = ok && p;
        return p;
    };
    const size_t stacks = size_t(enc->stack_count);
    work->cos = floats(product({stacks, table}));
    work->sin = floats(product({stacks, table}));
    work->jobs = static_cast<ga_encoder_job *>(std::calloc(streams, sizeof(ga_encoder_job)));
    ok = ok && work->jobs;
    work->x = floats(product({rows, ds_max}));
    work->acc = floats(product({rows, ds_max}));
    work->orig = floats(product({rows, ds_max}));
    work->tmp1 = floats(product({rows, ds_max}));
    work->tmp2 = floats(product({rows, ds_max}));
    work->wide = floats(product({rows, wide}));
    work->q_rot = floats(product({rows, hq}));
    work->k_rot = floats(product({size_t(streams), window, hq}));
    work->scores = floats(product({size_t(streams), heads, size_t(chunk), window}));
    work->attn = floats(product({rows, hv}));
    work->gate = floats(product({rows, std::max(ds_max, hv)}));
    work->q8 = static_cast<int8_t *>(std::calloc(product({rows + 1, wide}) + 1, 1));
    ok = ok && work->q8;
    work->q8_scales = floats(product({rows, wide / 8 + 1}));
    if (!ok) {
        ga_encoder_work_free(work);
        return -1;
    }
    for (size_t s = 0; s < stacks; s++) {
        const int dq = enc->stacks[s].query_head_dim;
        const int half = dq / 2;
        for (size_t p = 0; p < span; p++)
            for (int k = 0; k < half; k++) {
                const float e = float(2 * k) / float(dq);
                const float f = float(std::pow(10000.0, double(e)));
                const float angle = (1.0f / f) * float(p);
                work->cos[s * table + p * half + k] = std::cos(angle);
                work->sin[s * table + p * half + k] = std::sin(angle);
            }
    }
    return 0;
}
