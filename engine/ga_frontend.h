// Convolutional front end: three 3x3 convolutions (the last two with stride 2), a ConvNeXt
// block and a projection to the model width, streamed chunk by chunk with per-stage
// history rows so that chunked and whole-signal runs agree bit for bit.
#pragma once

#include <cstdint>

struct ga_weights;
struct ga_pool;

struct ga_conv {
    const float *weights;  // [out][time tap][frequency tap][in]
    const float *bias;     // out_channels values
    int32_t in_channels;
    int32_t out_channels;
};

struct ga_frontend {
    int32_t n_mels;
    int32_t freq0, freq1, freq2;  // frequency columns after conv1, conv2, conv3
    int32_t out_dim;              // D
    ga_conv conv1, conv2, conv3;
    const float *dw_weights;  // 9 rows of C3, tap-major
    const float *dw_bias;
    const float *pw1_weights;  // hidden x C3
    const float *pw1_bias;
    const float *pw2_weights;  // C3 x hidden
    const float *pw2_bias;
    int32_t hidden;
    const float *out_weights;  // D x (freq2 x C3), in the order a time row is stored
    const float *out_bias;
};

struct ga_frontend_state {
    int32_t chunk;        // T, mel rows per chunk
    float *mel_rows;      // 2 history rows, then the chunk
    float *conv1_rows;    // 1 history row, then T rows
    float *conv2_rows;    // 1 history row, then T/2 rows
    float *conv3_rows;    // 2 history rows, then T/4 rows
    float *patches;       // patch matrix of the convolution under way
    float *block_rows;    // ConvNeXt output
    float *block_hidden;  // ConvNeXt hidden layer
};

// 0, or -1 with a message recorded in the weights.
int ga_frontend_init(ga_frontend *frontend, ga_weights *weights);

// T must be a positive multiple of 4. 0, or -1 (out of memory; the state is then empty).
int ga_frontend_state_init(const ga_frontend *frontend, ga_frontend_state *state, int32_t chunk);
void ga_frontend_state_reset(const ga_frontend *frontend, ga_frontend_state *state);
void ga_frontend_state_free(ga_frontend_state *state);

// Reads valid rows of n_mels floats (0 <= valid <= chunk), always writes chunk / 4 rows of
// out_dim floats (rows past the result are zero) and returns the valid encoder frames,
// ceil(ceil(valid / 2) / 2). pool may be NULL.
int ga_frontend_step(const ga_frontend *frontend, ga_frontend_state *state, const float *mel,
                     int32_t chunk, int32_t valid, float *out, ga_pool *pool);
