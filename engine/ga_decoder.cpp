/*
 * Turns encoder frames into tokens and text by greedy transducer decoding with an LSTM predictor.
 * Loading checks a head's shapes and binds its weights, then a state is allocated for it, and
 * decoding projects a chunk of frames and joins each with the predictor's output until blank wins
 * or the symbol limit is reached. The state carries the LSTM memory, last token and pending
 * prediction from one decode call to the next, so consecutive chunks continue one stream until a
 * reset.
 */
#include "ga_decoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "ga_math.h"
#include "ga_weights.h"

namespace {

// U+2581, the tokenizer's word mark.
constexpr unsigned char kWordMark[3] = {0xE2, 0x96, 0x81};
constexpr uint64_t kTextStart = 256;
constexpr uint64_t kTokensStart = 256;
// Each emission runs the predictor and a joint of vocabulary x joint width, and each frame
// makes up to max_symbols of them. The shipped heads have a vocabulary of 1025, widths of 320
// and 3 symbols per frame.
constexpr int64_t kMaxVocab = 65536;
// At this width 8 * E is 32768, so the gate and bias sizes stay far inside int32_t.
constexpr int64_t kMaxWidth = 4096;
constexpr int64_t kMaxSymbols = 64;

// Reads three bytes, so callers check the remaining length first.
bool is_word_mark(const char *p) {
    return std::memcmp(p, kWordMark, sizeof kWordMark) == 0;
}

// Appends a piece, each word mark becoming a space and a leading one dropped while the
// text is still empty.
bool append_piece(ga_head_state *s, const char *piece) {
    uint64_t len = std::strlen(piece);
    if (s->text_len == 0 && len >= 3 && is_word_mark(piece)) {
        piece += 3;
        len -= 3;
    }
    // An upper bound, terminator included, since a mark shrinks from three bytes to one. With 250
    // bytes held and a piece of 10, need is 261, which exceeds 256 and grows the buffer to 522. If
    // realloc fails, the old text is still intact and owned by the state.
    const uint64_t need = len + s->text_len + 1;
    if (need > s->text_cap) {
        char *grown = static_cast<char *>(std::realloc(s->text, 2 * need));
        if (!grown) return false;
        s->text = grown;
        s->text_cap = 2 * need;
    }
    // Starts on the old terminator, so the new piece joins the text directly.
    char *out = s->text + s->text_len;
    for (uint64_t i = 0; i < len;) {
        if (len - i >= 3 && is_word_mark(piece + i)) {
            *out++ = ' ';
            i += 3;
        } else {
            *out++ = piece[i++];
        }
    }
    *out = '\0';
    s->text_len = static_cast<uint64_t>(out - s->text);
    return true;
}

bool append_token(ga_head_state *s, int32_t token) {
    if (s->token_count == s->token_cap) {
        // tokens starts null with capacity 0, so the first append allocates 256 entries and later
        // growth doubles that.
        const uint64_t cap = s->token_cap == 0 ? kTokensStart : 2 * s->token_cap;
        int32_t *grown = static_cast<int32_t *>(std::realloc(s->tokens, cap * sizeof(int32_t)));
        if (!grown) return false;
        s->tokens = grown;
        s->token_cap = cap;
    }
    s->tokens[s->token_count++] = token;
    return true;
}

// h_new, c_new and pred for the token `last` from the current h, c.
void predict(const ga_head *hd, ga_head_state *s, ga_pool *pool) {
    const int32_t E = hd->embed_dim;
    const int32_t G = 4 * E;
    // gates holds 8 * E floats: the input's contribution in the first half, the recurrent one in
    // the second. The sum then lands in the first half.
    float *first = s->gates;
    float *second = s->gates + G;
    ga_linear(hd->embed + static_cast<int64_t>(s->last) * E, 1, E, hd->lstm_w, nullptr, G, first,
              pool);
    ga_linear(s->h, 1, E, hd->lstm_r, nullptr, G, second, pool);
    const float *b = hd->lstm_b;
    // Float addition is not associative, so regrouping these terms can change the last bits of the
    // result.
    for (int32_t k = 0; k < G; ++k) first[k] = ((second[k] + b[k]) + b[G + k]) + first[k];
    // Covers the three gates but not the last E values, the candidate, which take tanh below
    // instead.
    ga_sigmoid(first, static_cast<uint64_t>(3 * E), nullptr);
    const float *in_gate = first;
    const float *out_gate = first + E;
    const float *forget_gate = first + 2 * E;
    const float *candidate = first + 3 * E;
    for (int32_t k = 0; k < E; ++k) {
        const float g = static_cast<float>(std::tanh(static_cast<double>(candidate[k])));
        // Old memory scaled by the forget gate plus the gated candidate: 0.5 * 2 + 0.5 * 0.5 gives
        // 1.25. The result goes to c_new, leaving c untouched until a token is emitted.
        s->c_new[k] = std::fma(forget_gate[k], s->c[k], g * in_gate[k]);
        const float t = static_cast<float>(std::tanh(static_cast<double>(s->c_new[k])));
        s->h_new[k] = t * out_gate[k];
    }
    ga_linear(s->h_new, 1, E, hd->joint_pred_w, hd->joint_pred_b, hd->joint_dim, s->pred, pool);
    s->pred_valid = 1;
}

// The strict comparison gives ties to the lowest index: {1, 3, 3} yields 1. Blank is the last
// index, so a token that ties with it wins.
int32_t first_argmax(const float *v, int32_t n) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

}  // namespace

// Returns 0, or -1 when a check fails. The head keeps the name pointer and points into the
// weights' data, so both must outlive it.
int ga_head_init(ga_head *head, ga_weights *weights, const char *name, int32_t index,
                 int32_t enc_dim) {
    int32_t blank_count = 0, max_count = 0;
    const int32_t *blanks = ga_weights_i32(weights, "config.blank", &blank_count);
    const int32_t *maxes = ga_weights_i32(weights, "config.max_symbols", &max_count);
    std::memset(head, 0, sizeof *head);
    head->name = name;
    head->enc_dim = enc_dim;

    char probe[64];
    std::snprintf(probe, sizeof probe, "heads.%s.embed.weight", name);
    const ga_tensor_entry *embed = ga_weights_find(weights, probe);
    if (!blanks || !maxes || blank_count <= index || max_count <= index || !embed ||
        embed->ndim != 2) {
        ga_weights_fail(weights, "bad head %s", name);
        return -1;
    }
    head->blank = ga_i32_at(blanks, index);
    head->max_symbols = ga_i32_at(maxes, index);
    if (!ga_weights_within(weights, head->max_symbols, kMaxSymbols, "config.max_symbols[%d]",
                           index) ||
        !ga_weights_within(weights, embed->dims[0], kMaxVocab, "heads.%s vocabulary", name) ||
        !ga_weights_within(weights, embed->dims[1], kMaxWidth, "heads.%s embedding width", name))
        return -1;
    head->vocab = static_cast<int32_t>(embed->dims[0]);
    head->embed_dim = static_cast<int32_t>(embed->dims[1]);

    // Blank must be the last vocabulary index: a vocabulary of 1025 needs blank 1024. The sum is
    // taken in 64 bits so that a blank of INT32_MAX cannot overflow.
    std::snprintf(probe, sizeof probe, "heads.%s.joint.enc.weight", name);
    const ga_tensor_entry *joint = ga_weights_find(weights, probe);
    // A head needs at least its blank: the predictor reads the blank's embedding row first.
    if (!joint || joint->ndim != 2 || int64_t{head->vocab} != int64_t{head->blank} + 1 ||
        head->vocab < 1) {
        ga_weights_fail(weights, "bad head %s", name);
        return -1;
    }
    if (!ga_weights_within(weights, joint->dims[0], kMaxWidth, "heads.%s joint width", name))
        return -1;
    head->joint_dim = static_cast<int32_t>(joint->dims[0]);

    const int32_t V = head->vocab, E = head->embed_dim, J = head->joint_dim;
    // Lookup failures are gathered by the single check after the last one; vectors are asked for
    // with 0 columns.
    head->embed = ga_weights_mat(weights, V, E, "heads.%s.embed.weight", name);
    head->lstm_w = ga_weights_mat(weights, 4 * E, E, "heads.%s.lstm.W", name);
    head->lstm_r = ga_weights_mat(weights, 4 * E, E, "heads.%s.lstm.R", name);
    head->lstm_b = ga_weights_mat(weights, 8 * E, 0, "heads.%s.lstm.B", name);
    head->joint_enc_w = ga_weights_mat(weights, J, enc_dim, "heads.%s.joint.enc.weight", name);
    head->joint_enc_b = ga_weights_mat(weights, J, 0, "heads.%s.joint.enc.bias", name);
    head->joint_pred_w = ga_weights_mat(weights, J, E, "heads.%s.joint.pred.weight", name);
    head->joint_pred_b = ga_weights_mat(weights, J, 0, "heads.%s.joint.pred.bias", name);
    head->joint_out_w = ga_weights_mat(weights, V, J, "heads.%s.joint.out.weight", name);
    head->joint_out_b = ga_weights_mat(weights, V, 0, "heads.%s.joint.out.bias", name);
    if (ga_weights_failed(weights)) return -1;

    std::snprintf(probe, sizeof probe, "tokenizer.%s.pieces", name);
    uint64_t size = 0;
    const uint8_t *bytes = ga_weights_u8(weights, probe, &size);
    if (!bytes) return -1;
    // Pieces are packed as zero-terminated strings. The final byte must be zero so that strlen
    // stops inside the data, and blank itself needs no piece.
    uint64_t strings = 0;
    for (uint64_t i = 0; i < size; ++i) strings += bytes[i] == 0;
    if (size == 0 || bytes[size - 1] != 0 || strings < static_cast<uint64_t>(head->blank)) {
        ga_weights_fail(weights, "bad %s", probe);
        return -1;
    }

    head->pieces = static_cast<const char **>(ga_weights_alloc(weights, strings * sizeof(char *)));
    if (!head->pieces) return -1;
    const char *text = reinterpret_cast<const char *>(bytes);
    // For the bytes "a\0bc\0" there are two strings, starting at offsets 0 and 2.
    for (uint64_t i = 0, start = 0; i < strings; ++i) {
        head->pieces[i] = text + start;
        start += std::strlen(text + start) + 1;
    }
    head->piece_count = static_cast<int32_t>(strings);
    return 0;
}

// chunk sets how many projected frames fit, so a later decode must not pass more; zero or less
// gives room for one. On failure everything is released and -1 returned.
int ga_head_state_init(const ga_head *head, ga_head_state *state, int32_t chunk) {
    std::memset(state, 0, sizeof *state);
    const size_t E = static_cast<size_t>(head->embed_dim);
    const size_t J = static_cast<size_t>(head->joint_dim);
    const size_t V = static_cast<size_t>(head->vocab);
    const size_t rows = chunk > 0 ? static_cast<size_t>(chunk) : 1;
    // calloc of zero elements may return null, which would look like a failed allocation.
    auto floats = [](size_t n) {
        return static_cast<float *>(std::calloc(n ? n : 1, sizeof(float)));
    };
    state->h = floats(E);
    state->c = floats(E);
    state->h_new = floats(E);
    state->c_new = floats(E);
    state->gates = floats(8 * E);
    state->pred = floats(J);
    state->z = floats(J);
    state->logits = floats(V);
    state->enc_proj = floats(J * rows);
    state->text = static_cast<char *>(std::malloc(kTextStart));
    if (!state->h || !state->c || !state->h_new || !state->c_new || !state->gates || !state->pred ||
        !state->z || !state->logits || !state->enc_proj || !state->text) {
        ga_head_state_free(state);
        return -1;
    }
    state->text_cap = kTextStart;
    state->text[0] = '\0';
    // The first prediction starts from the blank's embedding and zeroed h and c.
    state->last = head->blank;
    return 0;
}

// Buffers and capacities are kept for reuse. h_new, c_new and pred may stay stale, because
// clearing pred_valid forces a prediction that overwrites them before use.
void ga_head_state_reset(const ga_head *head, ga_head_state *state) {
    const size_t E = static_cast<size_t>(head->embed_dim);
    std::memset(state->h, 0, E * sizeof(float));
    std::memset(state->c, 0, E * sizeof(float));
    state->last = head->blank;
    state->pred_valid = 0;
    state->text_len = 0;
    state->text[0] = '\0';
    state->take_pos = 0;
    state->token_count = 0;
}

// Also handles a partly built state, since free accepts null; the final clearing makes a second
// call harmless.
void ga_head_state_free(ga_head_state *state) {
    std::free(state->h);
    std::free(state->c);
    std::free(state->h_new);
    std::free(state->c_new);
    std::free(state->gates);
    std::free(state->pred);
    std::free(state->z);
    std::free(state->logits);
    std::free(state->enc_proj);
    std::free(state->text);
    std::free(state->tokens);
    std::memset(state, 0, sizeof *state);
}

// Returns -1 when tokens or text cannot grow; what was appended before then remains.
int ga_head_decode(const ga_head *head, ga_head_state *state, const float *frames, int32_t n,
                   ga_pool *pool) {
    const int32_t J = head->joint_dim;
    ga_linear(frames, n, head->enc_dim, head->joint_enc_w, head->joint_enc_b, J, state->enc_proj,
              pool);
    if (head->max_symbols < 1) return 0;
    for (int32_t f = 0; f < n; ++f) {
        const float *enc = state->enc_proj + static_cast<int64_t>(f) * J;
        for (int32_t attempt = 0; attempt < head->max_symbols; ++attempt) {
            // A blank leaves the prediction valid, so a run of blank frames, even across calls,
            // costs one predictor run.
            if (!state->pred_valid) predict(head, state, pool);
            for (int32_t j = 0; j < J; ++j) {
                const float sum = enc[j] + state->pred[j];
                // Negative sums become 0: 0.5 and -0.75 give 0. A NaN fails the comparison and
                // becomes 0 too.
                state->z[j] = sum > 0.0f ? sum : 0.0f;
            }
            ga_linear(state->z, 1, J, head->joint_out_w, head->joint_out_b, head->vocab,
                      state->logits, pool);
            const int32_t k = first_argmax(state->logits, head->vocab);
            // Blank moves on to the next frame without advancing the LSTM.
            if (k == head->blank) break;
            if (!append_token(state, k)) return -1;
            state->last = k;
            state->pred_valid = 0;
            // Emitting commits the predicted memory by swapping pointers; the old values become
            // scratch for the next prediction.
            std::swap(state->h, state->h_new);
            std::swap(state->c, state->c_new);
            if (k < head->piece_count && !append_piece(state, head->pieces[k])) return -1;
        }
    }
    return 0;
}
