// Streaming encoder: stacks of attention and convolution layers, each stack at its own time
// resolution, with per-stream key, value and convolution caches between chunks.
#pragma once

#include <cstdint>

struct ga_weights;
struct ga_pool;

// One linear layer y = x * W^T + b; exactly one weight form is set.
struct ga_linear_weights {
    const float *w_f32;
    const uint16_t *w_f16;  // IEEE half precision, as stored
    const int8_t *w_i8;     // out rows of in values, as stored
    const float *scales;    // int8 only: interleaved per-group scales (blocks of 4 rows)
    int32_t group;          // int8 only: values per scale
    const float *bias;      // out values
    int32_t in;
    int32_t out;
};

struct ga_encoder_layer {
    ga_linear_weights feed_forward1_in;
    ga_linear_weights feed_forward1_out;
    ga_linear_weights feed_forward2_in;
    ga_linear_weights feed_forward2_out;
    ga_linear_weights qk_in;
    ga_linear_weights vg_in;
    ga_linear_weights attn_out;
    ga_linear_weights conv_in;
    ga_linear_weights conv_out;
    const float *in_norm;        // Ds
    const float *norm;           // Ds
    const float *dw_weights;     // K rows of Ds, tap-major
    const float *dw_bias;        // Ds
    const float *weighted_mean;  // Ds
    int32_t kernel;              // K; 0 without convolution module and second feed-forward
};

struct ga_encoder_stack {
    int32_t downsampling;  // ds
    int32_t dim;           // Ds
    int32_t in_dim;        // D x ds
    int32_t num_heads;
    int32_t query_head_dim;
    int32_t value_head_dim;
    int32_t num_layers;
    const float *proj;             // Ds x (D x ds)
    const float *proj_t;           // (D x ds) x Ds
    const float *residual_scales;  // num_layers + 1
    float input_scale;
    ga_encoder_layer *layers;
};

struct ga_encoder {
    int32_t dim;  // D
    int32_t stack_count;
    ga_encoder_stack *stacks;
    float out_scale;
    float out_eps_sq;
};

// One layer's caches; rows are window positions, heads one after another within a row.
struct ga_encoder_cache {
    float *keys;    // W x H x dq, before the rotary embedding
    float *values;  // W x H x dv, gated
    float *conv;    // W x Ds, NULL when the layer has no convolution module
};

struct ga_encoder_state {
    int32_t chunk;              // Tc
    int32_t left;               // L
    int32_t *cached;            // per stack, rows of the caches holding past frames
    ga_encoder_cache **caches;  // per stack, per layer
};

// One stream's view of the stack under way.
struct ga_encoder_job {
    int32_t rows;   // Tc / ds
    int32_t valid;  // real rows at this stack
    int32_t cached;
    int32_t left;  // L / ds
    const float *cos;
    const float *sin;
};

struct ga_encoder_work {
    int32_t chunk;    // Tc
    int32_t left;     // L
    int32_t streams;  // N
    float *cos;       // stack s's rotary table starts at s x table_stride
    float *sin;
    int32_t table_stride;
    ga_encoder_job *jobs;
    float *x;
    float *acc;
    float *orig;
    float *tmp1;
    float *tmp2;
    float *wide;
    float *q_rot;
    float *k_rot;
    int64_t k_stride;
    float *scores;
    int64_t score_stride;
    float *attn;
    float *gate;
    int8_t *q8;
    float *q8_scales;
    ga_pool *pool;  // the batch's, or NULL; not owned
};

// 0, or -1 with a message recorded in the weights. dim is the front end's output width.
int ga_encoder_init(ga_encoder *encoder, ga_weights *weights, int32_t dim);

// 0, or -1 (a stack's downsampling does not divide chunk or left, or out of memory).
int ga_encoder_state_init(const ga_encoder *encoder, ga_encoder_state *state, int32_t chunk,
                          int32_t left);
void ga_encoder_state_reset(const ga_encoder *encoder, ga_encoder_state *state);
void ga_encoder_state_free(const ga_encoder *encoder, ga_encoder_state *state);

// 0, or -1 (streams <= 0 or out of memory). The caller sets work->pool afterwards.
int ga_encoder_work_init(const ga_encoder *encoder, ga_encoder_work *work, int32_t chunk,
                         int32_t left, int32_t streams);
void ga_encoder_work_free(ga_encoder_work *work);
