// RNN-T decoding heads: an LSTM predictor over the previous token, a joint network over one
// encoder frame and the prediction, greedy emission and the tokenizer's pieces as text.
#pragma once

#include <cstdint>
#include <cstring>

struct ga_pool;

struct ga_weights;

// Value i of an int32 tensor in the image, which may lie at any address.
inline int32_t ga_i32_at(const int32_t *values, int64_t i) {
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char *>(values) + 4 * i, sizeof v);
    return v;
}

struct ga_head {
    const char *name;          // inside "config.head_names"
    int32_t vocab;             // V, including the blank
    int32_t blank;             // V - 1
    int32_t embed_dim;         // E
    int32_t joint_dim;         // J
    int32_t enc_dim;           // D
    int32_t max_symbols;       // emissions per encoder frame at most
    const float *embed;        // V x E
    const float *lstm_w;       // 4E x E, gates input, output, forget, candidate
    const float *lstm_r;       // 4E x E
    const float *lstm_b;       // 8E: two bias vectors of 4E
    const float *joint_enc_w;  // J x D
    const float *joint_enc_b;
    const float *joint_pred_w;  // J x E
    const float *joint_pred_b;
    const float *joint_out_w;  // V x J
    const float *joint_out_b;
    const char **pieces;  // piece i of the tokenizer, NUL-terminated UTF-8
    int32_t piece_count;
};

struct ga_head_state {
    int32_t last;          // last emitted token; the blank after a reset
    int32_t pred_valid;    // pred holds the prediction for last and the current h, c
    float *h, *c;          // E each
    float *h_new, *c_new;  // E each: the state after consuming last
    float *pred;           // J
    float *gates;          // 8E
    float *z;              // J
    float *logits;         // V
    float *enc_proj;       // J x Tc
    char *text;            // NUL-terminated
    uint64_t text_len, text_cap;
    uint64_t take_pos;
    int32_t *tokens;
    uint64_t token_count, token_cap;
};

// 0, or -1 with a message recorded in the weights. index is the head's place in
// "config.head_names"; enc_dim is the encoder's output width.
int ga_head_init(ga_head *head, ga_weights *weights, const char *name, int32_t index,
                 int32_t enc_dim);

// 0, or -1 (out of memory; the state is then empty). chunk is the encoder frames per chunk.
int ga_head_state_init(const ga_head *head, ga_head_state *state, int32_t chunk);
void ga_head_state_reset(const ga_head *head, ga_head_state *state);
void ga_head_state_free(ga_head_state *state);

// Greedy decoding of n encoder frames (n x enc_dim floats, 0 <= n <= chunk) onto the state's
// tokens and text. 0, or -1 when the token list or the text cannot grow. The products share
// out over pool (NULL: the caller alone), with the same results.
int ga_head_decode(const ga_head *head, ga_head_state *state, const float *frames, int32_t n,
                   ga_pool *pool);
