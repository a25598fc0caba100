// The encoder's step: one chunk of a batch of streams through every stack and layer, with
// each stream's caches carried over to the next chunk.
#include "ga_encoder_step.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ga_kernels_i8.h"
#include "ga_math.h"
#include "ga_pool.h"

namespace {

constexpr float eps = 1e-6f;

struct step_context {
    const ga_encoder_stack *stack;
    const ga_encoder_layer *layer;
    ga_encoder_state *const *states;
    ga_encoder_work *work;
    int s;
    int l;
};

using unit_fn = void (*)(const step_context *, int);

struct units_task {
    const step_context *arg;
    unit_fn fn;
    int count;
};

void units_part(void *task, int part, int parts) {
    const auto *t = static_cast<const units_task *>(task);
    const int begin = int(ga_pool_share_start(t->count, part, parts)),
              end = int(ga_pool_share_start(t->count, part + 1, parts));
    for (int unit = begin; unit < end; unit++) t->fn(t->arg, unit);
}

// A single unit (one stream's keys, values or convolution) runs on the caller: handing it to
// the pool would only make the caller wait for one worker.
void run_units(const step_context *ctx, unit_fn fn, int count) {
    units_task task{ctx, fn, count};
    ga_pool_run(count > 1 ? ctx->work->pool : nullptr, units_part, &task);
}

void apply_linear(const ga_linear_weights *lin, const float *x, int rows, float *y,
                  ga_encoder_work *work) {
    if (lin->w_i8)
        ga_linear_i8(x, rows, lin->in, lin->w_i8, lin->scales, lin->group, lin->bias, lin->out, y,
                     work->q8, work->q8_scales, work->pool);
    else if (lin->w_f16)
        ga_linear_f16(x, rows, lin->in, lin->w_f16, lin->bias, lin->out, y, work->pool);
    else
        ga_linear(x, rows, lin->in, lin->w_f32, lin->bias, lin->out, y, work->pool);
}

// Rotary embedding of one row of heads at window position p.
void rotate(const float *in, float *out, int heads, int dq, int p, const float *cos,
            const float *sin) {
    const int half = dq / 2;
    const float *c = cos + size_t(p) * half;
    const float *s = sin + size_t(p) * half;
    for (int h = 0; h < heads; h++) {
        const float *x = in + size_t(h) * dq;
        float *y = out + size_t(h) * dq;
        for (int k = 0; k < half; k++) {
            const float x0 = x[2 * k], x1 = x[2 * k + 1];
            y[2 * k] = std::fma(x0, c[k], -(x1 * s[k]));
            y[2 * k + 1] = std::fma(x0, s[k], x1 * c[k]);
        }
    }
}

void stream_keys(const step_context *ctx, int i) {
    const ga_encoder_stack &st = *ctx->stack;
    ga_encoder_work *w = ctx->work;
    const ga_encoder_job &job = w->jobs[i];
    float *keys = ctx->states[i]->caches[ctx->s][ctx->l].keys;
    const int h = st.num_heads, dq = st.query_head_dim;
    const size_t hq = size_t(h) * dq;
    for (int r = 0; r < job.rows; r++) {
        const size_t g = size_t(i) * job.rows + r;
        const float *row = w->wide + g * 2 * hq;
        const int p = job.cached + r;
        std::memcpy(keys + size_t(p) * hq, row + hq, sizeof(float) * hq);
        rotate(row, w->q_rot + g * hq, h, dq, p, job.cos, job.sin);
    }
    float *k_rot = w->k_rot + size_t(i) * w->k_stride;
    for (int j = 0; j < job.cached + job.rows; j++)
        rotate(keys + size_t(j) * hq, k_rot + size_t(j) * hq, h, dq, j, job.cos, job.sin);
}

void stream_values(const step_context *ctx, int i) {
    const ga_encoder_stack &st = *ctx->stack;
    ga_encoder_work *w = ctx->work;
    const ga_encoder_job &job = w->jobs[i];
    float *values = ctx->states[i]->caches[ctx->s][ctx->l].values;
    const size_t hv = size_t(st.num_heads) * st.value_head_dim;
    for (int r = 0; r < job.rows; r++) {
        const size_t g = size_t(i) * job.rows + r;
        float *row = w->wide + g * 3 * hv;
        ga_sigmoid(row + hv, 2 * hv, nullptr);
        float *dst = values + size_t(job.cached + r) * hv;
        for (size_t e = 0; e < hv; e++) dst[e] = row[e] * row[hv + e];
        std::memcpy(w->gate + g * hv, row + 2 * hv, sizeof(float) * hv);
    }
}

void stream_head(const step_context *ctx, int unit) {
    const ga_encoder_stack &st = *ctx->stack;
    ga_encoder_work *w = ctx->work;
    const int heads = st.num_heads, dq = st.query_head_dim, dv = st.value_head_dim;
    const int i = unit / heads, h = unit % heads;
    const ga_encoder_job &job = w->jobs[i];
    const int u = job.rows;
    const int t = job.cached + u;
    const int hq = heads * dq, hv = heads * dv;
    float *scores = w->scores + size_t(unit) * w->score_stride;
    const float alpha = 1.0f / std::sqrt(float(dq));
    ga_gemm_nt(u, t, dq, alpha, w->q_rot + size_t(i) * u * hq + size_t(h) * dq, hq,
               w->k_rot + size_t(i) * w->k_stride + size_t(h) * dq, hq, 0.0f, scores, t, nullptr);
    const int end = job.cached + job.valid;
    for (int j = 0; j < u; j++) {
        float *row = scores + size_t(j) * t;
        const int first = std::max(job.cached - job.left + j, 0);
        if (first >= end) {
            // A padding row that sees no real key: uniform weights instead of 0 / 0.
            for (int c = 0; c < t; c++) row[c] = 1.0f / float(t);
            continue;
        }
        float m = row[first];
        for (int c = first + 1; c < end; c++) m = std::max(m, row[c]);
        for (int c = 0; c < first; c++) row[c] = 0.0f;
        float sum = 0.0f;
        for (int c = first; c < end; c++) {
            row[c] = float(std::exp(double(row[c] - m)));
            sum += row[c];
        }
        for (int c = first; c < end; c++) row[c] /= sum;
        for (int c = end; c < t; c++) row[c] = 0.0f;
    }
    const float *values = ctx->states[i]->caches[ctx->s][ctx->l].values;
    ga_gemm_nn(u, dv, t, 1.0f, scores, t, values + size_t(h) * dv, hv, 0.0f,
               w->attn + size_t(i) * u * hv + size_t(h) * dv, hv);
}

void stream_conv(const step_context *ctx, int i) {
    const ga_encoder_stack &st = *ctx->stack;
    const ga_encoder_layer &layer = *ctx->layer;
    ga_encoder_work *w = ctx->work;
    const ga_encoder_job &job = w->jobs[i];
    float *conv = ctx->states[i]->caches[ctx->s][ctx->l].conv;
    const int ds = st.dim;
    const int u = job.rows;
    for (int r = 0; r < u; r++) {
        const size_t g = size_t(i) * u + r;
        const float *row = w->wide + g * 2 * ds;
        float *dst = conv + size_t(job.cached + r) * ds;
        if (r < job.valid)
            std::memcpy(dst, row, sizeof(float) * ds);
        else
            std::memset(dst, 0, sizeof(float) * ds);
        std::memcpy(w->gate + g * ds, row + ds, sizeof(float) * ds);
    }
    const int end = job.cached + job.valid;
    for (int r = 0; r < u; r++) {
        float *mean = w->tmp2 + (size_t(i) * u + r) * ds;
        std::memset(mean, 0, sizeof(float) * ds);
        const int first = std::max(job.cached + r - job.left, 0);
        for (int row = first; row < end; row++) {
            const float *src = conv + size_t(row) * ds;
            for (int ch = 0; ch < ds; ch++) mean[ch] += src[ch];
        }
        const int n = end - first;
        const float factor = n >= 2 ? 1.0f / float(n) : 1.0f;
        for (int ch = 0; ch < ds; ch++) mean[ch] = (factor * layer.weighted_mean[ch]) * mean[ch];
    }
    const int k = layer.kernel;
    const int window = job.cached + u;
    for (int r = 0; r < u; r++) {
        float *out = w->tmp1 + (size_t(i) * u + r) * ds;
        std::memcpy(out, layer.dw_bias, sizeof(float) * ds);
        for (int m = 0; m < k; m++) {
            const int row = job.cached + r - k / 2 + m;
            if (row < 0 || row >= window) continue;
            const float *src = conv + size_t(row) * ds;
            const float *tap = layer.dw_weights + size_t(m) * ds;
            for (int ch = 0; ch < ds; ch++) out[ch] = std::fma(src[ch], tap[ch], out[ch]);
        }
    }
}

// Keeps the last left rows of a window of t rows at the front of a cache.
void shift_cache(float *cache, int t, int left, size_t row) {
    if (t > left) std::memmove(cache, cache + size_t(t - left) * row, sizeof(float) * left * row);
}

void add_into(float *x, const float *y, size_t n) {
    for (size_t e = 0; e < n; e++) x[e] = x[e] + y[e];
}

void feed_forward(const ga_linear_weights *in, const ga_linear_weights *out, int rows,
                  ga_encoder_work *w) {
    apply_linear(in, w->x, rows, w->wide, w);
    ga_silu(w->wide, uint64_t(rows) * in->out, w->pool);
    apply_linear(out, w->wide, rows, w->tmp1, w);
    add_into(w->x, w->tmp1, size_t(rows) * out->out);
}

void run_layer(step_context *ctx, int n) {
    const ga_encoder_stack &st = *ctx->stack;
    const ga_encoder_layer &layer = *ctx->layer;
    ga_encoder_work *w = ctx->work;
    const int u = w->jobs[0].rows;
    const int rows = n * u;
    const int ds = st.dim;
    const size_t count = size_t(rows) * ds;
    const size_t hq = size_t(st.num_heads) * st.query_head_dim;
    const size_t hv = size_t(st.num_heads) * st.value_head_dim;

    std::memcpy(w->orig, w->x, sizeof(float) * count);
    feed_forward(&layer.feed_forward1_in, &layer.feed_forward1_out, rows, w);

    // Queries and keys come from the layer's input, before the feed-forward block.
    ga_rms_norm(w->orig, rows, ds, layer.in_norm, eps, w->tmp1);
    apply_linear(&layer.qk_in, w->tmp1, rows, w->wide, w);
    run_units(ctx, stream_keys, n);
    apply_linear(&layer.vg_in, w->x, rows, w->wide, w);
    run_units(ctx, stream_values, n);
    run_units(ctx, stream_head, n * st.num_heads);
    for (size_t e = 0; e < size_t(rows) * hv; e++) w->attn[e] = w->attn[e] * w->gate[e];
    apply_linear(&layer.attn_out, w->attn, rows, w->tmp1, w);
    add_into(w->x, w->tmp1, count);
    for (int i = 0; i < n; i++) {
        const ga_encoder_job &job = w->jobs[i];
        ga_encoder_cache &cache = ctx->states[i]->caches[ctx->s][ctx->l];
        shift_cache(cache.keys, job.cached + u, job.left, hq);
        shift_cache(cache.values, job.cached + u, job.left, hv);
    }

    if (layer.kernel != 0) {
        apply_linear(&layer.conv_in, w->x, rows, w->wide, w);
        run_units(ctx, stream_conv, n);
        ga_sigmoid(w->gate, count, w->pool);
        for (size_t e = 0; e < count; e++) w->tmp1[e] = (w->tmp1[e] + w->tmp2[e]) * w->gate[e];
        ga_silu(w->tmp1, count, w->pool);
        apply_linear(&layer.conv_out, w->tmp1, rows, w->tmp2, w);
        add_into(w->x, w->tmp2, count);
        for (int i = 0; i < n; i++) {
            const ga_encoder_job &job = w->jobs[i];
            shift_cache(ctx->states[i]->caches[ctx->s][ctx->l].conv, job.cached + u, job.left,
                        size_t(ds));
        }
        feed_forward(&layer.feed_forward2_in, &layer.feed_forward2_out, rows, w);
    }

    for (size_t e = 0; e < count; e++) w->x[e] = std::fma(w->x[e] - w->orig[e], 0.25f, w->orig[e]);
    ga_rms_norm(w->x, rows, ds, layer.norm, eps, w->x);
    const float scale = st.residual_scales[ctx->l + 1];
    for (size_t e = 0; e < count; e++) w->acc[e] = std::fma(w->x[e], scale, w->acc[e]);
}

}  // namespace

void ga_encoder_step(const ga_encoder *enc, ga_encoder_state *const *states, int32_t n,
                     ga_encoder_work *work, float *rows, const int32_t *valid) {
    const int tc = work->chunk;
    const int d = enc->dim;
    for (int s = 0; s < enc->stack_count; s++) {
        const ga_encoder_stack &st = enc->stacks[s];
        const int ds = st.downsampling;
        const int u = tc / ds;
        const int r_all = n * u;
        for (int i = 0; i < n; i++) {
            ga_encoder_job &job = work->jobs[i];
            job.rows = u;
            job.valid = (valid[i] + ds - 1) / ds;
            job.cached = states[i]->cached[s];
            job.left = work->left / ds;
            job.cos = work->cos + size_t(s) * work->table_stride;
            job.sin = work->sin + size_t(s) * work->table_stride;
        }
        // Padding frames would otherwise leak into a real row through the regrouping.
        if (ds > 1)
            for (int i = 0; i < n; i++)
                std::memset(rows + (size_t(i) * tc + valid[i]) * d, 0,
                            sizeof(float) * size_t(tc - valid[i]) * d);
        ga_linear(rows, r_all, st.in_dim, st.proj, nullptr, st.dim, work->x, work->pool);
        const size_t count = size_t(r_all) * st.dim;
        const float first_scale = st.residual_scales[0];
        for (size_t e = 0; e < count; e++) {
            work->acc[e] = first_scale * work->x[e];
            work->x[e] = work->x[e] * st.input_scale;
        }
        step_context ctx{&st, nullptr, states, work, s, 0};
        for (int l = 0; l < st.num_layers; l++) {
            ctx.layer = &st.layers[l];
            ctx.l = l;
            run_layer(&ctx, n);
        }
        ga_gemm_nt(r_all, st.in_dim, st.dim, 1.0f, work->acc, st.dim, st.proj_t, st.dim, 1.0f, rows,
                   st.in_dim, work->pool);
        for (int i = 0; i < n; i++)
            states[i]->cached[s] = std::min(work->jobs[i].left, work->jobs[i].cached + u);
    }
    for (size_t r = 0; r < size_t(n) * tc; r++) {
        float *row = rows + r * d;
        float ss = 0.0f;
        for (int j = 0; j < d; j++) ss += row[j] * row[j];
        const float ms = ss / float(d) + enc->out_eps_sq;
        const float factor = enc->out_scale / std::sqrt(ms);
        for (int j = 0; j < d; j++) row[j] *= factor;
    }
}
