/*
 * Turns mel rows into encoder frames of the model width, one for every four mel rows, a chunk at a
 * time. Loading checks the weight shapes and reorders the kernels so that each convolution becomes
 * one matrix product of gathered patches with filter rows. The geometry found there sizes the
 * buffers of a stream state, so loading comes before any state is set up. A step writes each
 * stage's output behind that stage's history rows, lets the next stage read across both, and at
 * the end slides the last valid rows to the front for the next chunk.
 */
#include "ga_frontend.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ga_math.h"
#include "ga_weights.h"

namespace {

const char *const names[3] = {"conv1", "conv2", "conv3"};
// History rows kept before the chunk by mel_rows and conv1_rows.
constexpr int context_rows[2] = {2, 1};

// Below this conv3 would read past the columns that conv2 produces.
constexpr int32_t min_mels = 7;
// Every stream holds a chunk of each map, rows x bands x channels, and the model width sizes
// every row from here to the heads. Real models use 32 to 128 channels, a ConvNeXt hidden
// width of 512 and a model width of 512.
constexpr int64_t max_channels = 1024;
constexpr int64_t max_hidden = 4096;
constexpr int64_t max_width = 4096;

// Bounds only the output channels here. The input channels are checked in ga_frontend_init, once
// all three layers are loaded and each can be compared with the one before it.
int load_conv(ga_conv *conv, ga_weights *weights, int index) {
    char name[64];
    std::snprintf(name, sizeof name, "frontend.%s.weight", names[index]);
    const ga_tensor_entry *entry = ga_weights_find(weights, name);
    if (!entry || entry->ndim != 4 || entry->dims[2] != 3 || entry->dims[3] != 3) {
        ga_weights_fail(weights, "bad conv %s", name);
        return -1;
    }
    if (!ga_weights_within(weights, entry->dims[0], max_channels, "%s channels", name)) return -1;
    conv->in_channels = int32_t(entry->dims[1]);
    conv->out_channels = int32_t(entry->dims[0]);
    const int in = conv->in_channels;
    const int out = conv->out_channels;
    const uint64_t count = uint64_t(entry->dims[0]) * entry->dims[1] * 9;
    const float *stored = ga_weights_flat(weights, count, "%s", name);
    // A null from either call only skips the copy; the return at the end reports the failure. With
    // in = 4, the weight for o = 0, i = 2, tap = 5 moves from index 2 * 9 + 5 = 23 to 5 * 4 + 2 =
    // 22.
    auto *relaid = static_cast<float *>(ga_weights_alloc(weights, count * sizeof(float)));
    if (stored && relaid) {
        // [out][in][kt][kf] -> [out][kt][kf][in]: one patch row dotted with one weight row.
        for (int o = 0; o < out; o++)
            for (int i = 0; i < in; i++)
                for (int tap = 0; tap < 9; tap++)
                    relaid[(size_t(o) * 9 + tap) * in + i] = stored[(size_t(o) * in + i) * 9 + tap];
        conv->weights = relaid;
    }
    std::snprintf(name, sizeof name, "frontend.%s.bias", names[index]);
    conv->bias = ga_weights_mat(weights, out, 0, "%s", name);
    return ga_weights_failed(weights) ? -1 : 0;
}

// Needs conv3 loaded, since its output channels fix the size of every tensor here. The hidden
// width is not configured but taken from the row count of the first pointwise matrix, and the
// remaining tensors are then requested with that width.
int convnext_init(ga_frontend *fe, ga_weights *weights) {
    const int c3 = fe->conv3.out_channels;
    const float *dw =
        ga_weights_flat(weights, uint64_t(c3) * 9, "frontend.convnext.depthwise_conv.weight");
    auto *dw_relaid =
        static_cast<float *>(ga_weights_alloc(weights, uint64_t(c3) * 9 * sizeof(float)));
    fe->dw_bias = ga_weights_mat(weights, c3, 0, "frontend.convnext.depthwise_conv.bias");
    const ga_tensor_entry *pw1 =
        ga_weights_find(weights, "frontend.convnext.pointwise_conv1.weight");
    // This one test also covers the depthwise reads and the allocation above, which is why the
    // copy loop below uses their pointers without checking them.
    if (ga_weights_failed(weights) || !pw1 || pw1->ndim != 2) {
        ga_weights_fail(weights, "bad ConvNeXt weights");
        return -1;
    }
    if (!ga_weights_within(weights, pw1->dims[0], max_hidden,
                           "frontend.convnext.pointwise_conv1.weight rows"))
        return -1;
    // Tap-major order lets the step multiply one tap across all channels in a contiguous loop.
    // With c3 = 512, channel 3 of tap 4 moves from 3 * 9 + 4 = 31 to 4 * 512 + 3 = 2051.
    for (int ch = 0; ch < c3; ch++)
        for (int tap = 0; tap < 9; tap++)
            dw_relaid[size_t(tap) * c3 + ch] = dw[size_t(ch) * 9 + tap];
    fe->dw_weights = dw_relaid;
    fe->hidden = int32_t(pw1->dims[0]);
    fe->pw1_weights =
        ga_weights_mat(weights, fe->hidden, c3, "frontend.convnext.pointwise_conv1.weight");
    fe->pw1_bias = ga_weights_mat(weights, fe->hidden, 0, "frontend.convnext.pointwise_conv1.bias");
    fe->pw2_weights =
        ga_weights_mat(weights, c3, fe->hidden, "frontend.convnext.pointwise_conv2.weight");
    fe->pw2_bias = ga_weights_mat(weights, c3, 0, "frontend.convnext.pointwise_conv2.bias");
    // The pointwise reads just above are not tested here; projection_init, which runs next, checks
    // for a recorded failure before it returns.
    return 0;
}

// Ties the band count to the weights: a flattened time row has freq2 * c3 values and the matrix
// must have exactly that many columns. For 80 bands and 512 channels that is 19 * 512 = 9728.
int projection_init(ga_frontend *fe, ga_weights *weights) {
    const int c3 = fe->conv3.out_channels;
    const int64_t wide = int64_t(c3) * fe->freq2;
    // Zero marks a width that does not fit an int, and the shape test below rejects it.
    const int width = wide <= INT32_MAX ? int(wide) : 0;
    const ga_tensor_entry *entry = ga_weights_find(weights, "frontend.out.weight");
    if (!entry || entry->ndim != 2 || width == 0 || entry->dims[1] != uint32_t(width)) {
        ga_weights_fail(weights, "bad frontend.out.weight");
        return -1;
    }
    if (!ga_weights_within(weights, entry->dims[0], max_width, "frontend.out.weight rows"))
        return -1;
    fe->out_dim = int32_t(entry->dims[0]);
    const int d = fe->out_dim;
    const float *stored = ga_weights_mat(weights, d, width, "frontend.out.weight");
    auto *relaid =
        static_cast<float *>(ga_weights_alloc(weights, uint64_t(d) * width * sizeof(float)));
    fe->out_bias = ga_weights_mat(weights, d, 0, "frontend.out.bias");
    if (ga_weights_failed(weights)) return -1;
    // [D][channel][column] -> [D][column][channel], the order of a stored time row.
    for (int o = 0; o < d; o++)
        for (int ch = 0; ch < c3; ch++)
            for (int col = 0; col < fe->freq2; col++)
                relaid[size_t(o) * width + size_t(col) * c3 + ch] =
                    stored[size_t(o) * width + size_t(ch) * fe->freq2 + col];
    fe->out_weights = relaid;
    return 0;
}

// Stride-2 3x3 convolution without frequency padding over a map whose row 0 is history.
void conv_stride(const ga_conv *conv, const float *in, int w_in, int rows, int w_out,
                 float *patches, float *out, ga_pool *pool) {
    // Output row r reads input rows 2r to 2r + 2, so the input must hold 2 * rows + 1 rows. With
    // rows = 4 the last output reads rows 6, 7 and 8, the end of one history row plus eight new
    // ones.
    const int c_in = conv->in_channels;
    const size_t patch = size_t(9) * c_in;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < w_out; c++) {
            float *dst = patches + (size_t(r) * w_out + c) * patch;
            for (int kt = 0; kt < 3; kt++) {
                // The three columns of one input row are contiguous.
                const float *src = in + (size_t(2 * r + kt) * w_in + 2 * c) * c_in;
                std::memcpy(dst + size_t(kt) * 3 * c_in, src, sizeof(float) * 3 * c_in);
            }
        }
    // With one patch per row and one filter per row, the whole convolution is a single product.
    // Its result is laid out [row][column][channel], as the next stage reads it.
    ga_gemm_nt(rows * w_out, conv->out_channels, int(patch), 1.0f, patches, int(patch),
               conv->weights, int(patch), 0.0f, out, conv->out_channels, pool);
}

// Bias, SiLU, then zero the rows from valid on.
void activate(const ga_conv *conv, float *rows, int count, int width, int valid, ga_pool *pool) {
    const int channels = conv->out_channels;
    const size_t row = size_t(width) * channels;
    for (size_t p = 0; p < size_t(count) * width; p++)
        for (int ch = 0; ch < channels; ch++) rows[p * channels + ch] += conv->bias[ch];
    ga_silu(rows, uint64_t(count) * row, pool);
    // Must follow the bias, which would make even zero rows nonzero. The next stage can read one
    // row past the valid ones: with 3 valid conv1 rows, the second conv2 output covers chunk rows
    // 1, 2 and 3, and row 3 has to count as silence.
    std::memset(rows + size_t(valid) * row, 0, sizeof(float) * (count - valid) * row);
}

// a * b * ..., latching a product past what the int-sized products of a step can index, so
// that a hostile geometry fails here instead of wrapping later.
size_t checked_product(std::initializer_list<size_t> factors, bool *overflow) {
    // Dividing the limit avoids wrapping in the test itself: for 60000 * 40000, 2147483647 / 40000
    // is 53687, less than 60000, so the flag is set. The flag is shared between calls and never
    // cleared here, so after one overflow later products also come out as 0.
    size_t result = 1;
    for (size_t f : factors) {
        if (f != 0 && result > size_t(INT32_MAX) / f) *overflow = true;
        result = *overflow ? 0 : result * f;
    }
    return result;
}

}  // namespace

// The order matters: the block needs the conv3 channels, and the projection needs freq2 as well,
// both read from fe.
int ga_frontend_init(ga_frontend *fe, ga_weights *weights) {
    int32_t count = 0;
    const int32_t *n_mels = ga_weights_i32(weights, "config.n_mels", &count);
    std::memset(fe, 0, sizeof *fe);
    if (!n_mels || count < 1) return -1;
    std::memcpy(&fe->n_mels, n_mels, sizeof fe->n_mels);  // the image may be unaligned
    // Seven bands give 3 columns after conv2 and exactly one conv3 window. Six would give 2
    // columns, yet the truncating division below would still yield freq2 = 1, a window reading a
    // third column that does not exist.
    if (fe->n_mels < min_mels) {
        ga_weights_fail(weights, "too few mel bands (%d)", fe->n_mels);
        return -1;
    }
    ga_conv *convs[3] = {&fe->conv1, &fe->conv2, &fe->conv3};
    for (int c = 0; c < 3; c++)
        if (load_conv(convs[c], weights, c) != 0) return -1;
    // Chaining the layers also bounds the input channels of conv2 and conv3, because each must
    // equal an output count already held to max_channels.
    if (fe->conv1.in_channels != 1 || fe->conv2.in_channels != fe->conv1.out_channels ||
        fe->conv3.in_channels != fe->conv2.out_channels || fe->conv1.out_channels <= 0 ||
        fe->conv2.out_channels <= 0 || fe->conv3.out_channels <= 0) {
        ga_weights_fail(weights, "unexpected frontend channels");
        return -1;
    }
    fe->freq0 = fe->n_mels;
    fe->freq1 = (fe->n_mels - 3) / 2 + 1;
    // The inner (n_mels - 3) / 2 is freq1 - 1, so this is (freq1 - 3) / 2 + 1. For 80 bands, freq1
    // is 38 + 1 = 39 and freq2 is 36 / 2 + 1 = 19.
    fe->freq2 = ((fe->n_mels - 3) / 2 - 2) / 2 + 1;
    if (convnext_init(fe, weights) != 0) return -1;
    return projection_init(fe, weights);
}

int ga_frontend_state_init(const ga_frontend *fe, ga_frontend_state *st, int32_t chunk) {
    std::memset(st, 0, sizeof *st);
    // Both halvings must be exact. With a chunk of 10, a full step would count 3 valid frames
    // while t / 4 leaves room for only 2.
    if (chunk <= 0 || chunk % 4 != 0) return -1;
    st->chunk = chunk;
    const size_t t = size_t(chunk);
    const size_t c1 = fe->conv1.out_channels, c2 = fe->conv2.out_channels,
                 c3 = fe->conv3.out_channels;
    bool overflow = false;
    // The three convolutions run one after another and share this buffer, so it takes the largest
    // need. For t = 8, 80 bands and 32 channels throughout, those are 5760, 44928 and 10944
    // floats, and conv2 decides.
    size_t patches = checked_product({t, size_t(fe->freq0), 9}, &overflow);
    const size_t p2 = checked_product({t / 2, size_t(fe->freq1), 9, c1}, &overflow);
    const size_t p3 = checked_product({t / 4, size_t(fe->freq2), 9, c2}, &overflow);
    if (p2 > patches) patches = p2;
    if (p3 > patches) patches = p3;
    const size_t sizes[7] = {
        checked_product({t + context_rows[0], size_t(fe->n_mels)}, &overflow),
        checked_product({t + context_rows[1], size_t(fe->freq0), c1}, &overflow),
        checked_product({t / 2 + 1, size_t(fe->freq1), c2}, &overflow),
        checked_product({t / 4 + 2, size_t(fe->freq2), c3}, &overflow),
        patches,
        checked_product({t / 4, size_t(fe->freq2), c3}, &overflow),
        checked_product({t / 4, size_t(fe->freq2), size_t(fe->hidden)}, &overflow),
    };
    // Paired with sizes by position, so both lists must change together.
    float **buffers[7] = {&st->mel_rows, &st->conv1_rows, &st->conv2_rows,  &st->conv3_rows,
                          &st->patches,  &st->block_rows, &st->block_hidden};
    bool ok = !overflow;
    // Asks for at least one float, since malloc(0) may return null and would look like a failure.
    for (int b = 0; b < 7 && ok; b++) {
        *buffers[b] = static_cast<float *>(std::malloc(sizeof(float) * (sizes[b] ? sizes[b] : 1)));
        ok = *buffers[b] != nullptr;
    }
    // The memset at the top left every pointer not yet allocated null, so a partly built state can
    // be freed like a full one.
    if (!ok) {
        ga_frontend_state_free(st);
        return -1;
    }
    ga_frontend_state_reset(fe, st);
    return 0;
}

// Starts a new stream: zero history stands for silence before the first frame. The patch and block
// buffers are left alone because a step fills them before reading them.
void ga_frontend_state_reset(const ga_frontend *fe, ga_frontend_state *st) {
    const size_t t = size_t(st->chunk);
    std::memset(st->mel_rows, 0, sizeof(float) * (t + context_rows[0]) * fe->n_mels);
    std::memset(st->conv1_rows, 0,
                sizeof(float) * (t + context_rows[1]) * fe->freq0 * fe->conv1.out_channels);
    std::memset(st->conv2_rows, 0,
                sizeof(float) * (t / 2 + 1) * fe->freq1 * fe->conv2.out_channels);
    std::memset(st->conv3_rows, 0,
                sizeof(float) * (t / 4 + 2) * fe->freq2 * fe->conv3.out_channels);
}

// Also takes a zeroed or partly allocated state, since free ignores null. Clearing the struct
// afterwards makes a second call do nothing.
void ga_frontend_state_free(ga_frontend_state *st) {
    float *buffers[7] = {st->mel_rows, st->conv1_rows, st->conv2_rows,  st->conv3_rows,
                         st->patches,  st->block_rows, st->block_hidden};
    for (float *b : buffers) std::free(b);
    std::memset(st, 0, sizeof *st);
}

// The chunk must fit the one the state was set up with, which sized all the buffers, and must be a
// multiple of 4 like it.
int ga_frontend_step(const ga_frontend *fe, ga_frontend_state *st, const float *mel, int32_t chunk,
                     int32_t valid, float *out, ga_pool *pool) {
    const int t = chunk;
    const int v = valid;
    // Rounds up because a strided output is centred on input row 2r and counts as valid when that
    // row is. With 5 valid mel rows, u = 3 and n = 2.
    const int u = (v + 1) / 2;
    const int n = (u + 1) / 2;
    const int mels = fe->n_mels;
    const int c1 = fe->conv1.out_channels, c2 = fe->conv2.out_channels, c3 = fe->conv3.out_channels;
    const size_t row1 = size_t(fe->freq0) * c1, row2 = size_t(fe->freq1) * c2,
                 row3 = size_t(fe->freq2) * c3;

    float *chunk_mel = st->mel_rows + size_t(context_rows[0]) * mels;
    std::memcpy(chunk_mel, mel, sizeof(float) * size_t(v) * mels);
    std::memset(chunk_mel + size_t(v) * mels, 0, sizeof(float) * size_t(t - v) * mels);

    // conv1: stride 1, frequency padded by one zero column on each side.
    for (int r = 0; r < t; r++)
        for (int f = 0; f < fe->freq0; f++) {
            float *dst = st->patches + (size_t(r) * fe->freq0 + f) * 9;
            for (int kt = 0; kt < 3; kt++)
                for (int kf = 0; kf < 3; kf++) {
                    // Buffer row r + kt is chunk row r + kt - 2, so time looks only backwards,
                    // while frequency is centred on f.
                    const int col = f + kf - 1;
                    dst[kt * 3 + kf] =
                        col >= 0 && col < mels ? st->mel_rows[size_t(r + kt) * mels + col] : 0.0f;
                }
        }
    float *conv1_out = st->conv1_rows + row1;
    ga_gemm_nt(t * fe->freq0, c1, 9, 1.0f, st->patches, 9, fe->conv1.weights, 9, 0.0f, conv1_out,
               c1, pool);
    activate(&fe->conv1, conv1_out, t, fe->freq0, v, pool);

    float *conv2_out = st->conv2_rows + row2;
    // Reading starts at the history row, so output r covers chunk rows 2r - 1 to 2r + 1.
    conv_stride(&fe->conv2, st->conv1_rows, fe->freq0, t / 2, fe->freq1, st->patches, conv2_out,
                pool);
    activate(&fe->conv2, conv2_out, t / 2, fe->freq1, u, pool);

    // Two history rows here, not one, because the depthwise stage that reads this map looks back
    // two rows.
    float *conv3_out = st->conv3_rows + 2 * row3;
    conv_stride(&fe->conv3, st->conv2_rows, fe->freq1, t / 4, fe->freq2, st->patches, conv3_out,
                pool);
    activate(&fe->conv3, conv3_out, t / 4, fe->freq2, n, pool);

    // Depthwise 3x3, causal in time: rows i - 2 .. i of the chunk's conv3 output.
    const int rows = t / 4;
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < fe->freq2; j++) {
            float *dst = st->block_rows + (size_t(i) * fe->freq2 + j) * c3;
            // Starting from the bias fixes the order of the rounded additions; adding it last
            // could change the low bits.
            std::memcpy(dst, fe->dw_bias, sizeof(float) * c3);
            for (int kt = 0; kt < 3; kt++)
                for (int kf = 0; kf < 3; kf++) {
                    const int col = j + kf - 1;
                    // Skipping a column outside the map has the effect of zero padding.
                    if (col < 0 || col >= fe->freq2) continue;
                    const float *src = st->conv3_rows + (size_t(i + kt) * fe->freq2 + col) * c3;
                    const float *k = fe->dw_weights + size_t(kt * 3 + kf) * c3;
                    for (int ch = 0; ch < c3; ch++) dst[ch] = std::fma(src[ch], k[ch], dst[ch]);
                }
        }
    const int positions = rows * fe->freq2;
    ga_linear(st->block_rows, positions, c3, fe->pw1_weights, fe->pw1_bias, fe->hidden,
              st->block_hidden, pool);
    ga_silu(st->block_hidden, uint64_t(positions) * fe->hidden, pool);
    // Writing back into block_rows is fine at this point: its depthwise values were used up by the
    // first pointwise layer.
    ga_linear(st->block_hidden, positions, fe->hidden, fe->pw2_weights, fe->pw2_bias, c3,
              st->block_rows, pool);
    // The residual sum needs this chunk's conv3 output still in place, so the histories may only
    // be moved after it.
    for (size_t e = 0; e < size_t(rows) * row3; e++) st->block_rows[e] += conv3_out[e];

    const int d = fe->out_dim;
    // Each time row goes in as one vector of freq2 * c3 values, in the column-then-channel order
    // that projection_init gave the weights.
    ga_linear(st->block_rows, rows, int(row3), fe->out_weights, fe->out_bias, d, out, pool);
    std::memset(out + size_t(n) * d, 0, sizeof(float) * size_t(rows - n) * d);

    // Histories from the valid part only, so that a final partial chunk leaves them exact.
    std::memmove(st->mel_rows, st->mel_rows + size_t(v) * mels, sizeof(float) * 2 * mels);
    std::memmove(st->conv1_rows, st->conv1_rows + size_t(v) * row1, sizeof(float) * row1);
    std::memmove(st->conv2_rows, st->conv2_rows + size_t(u) * row2, sizeof(float) * row2);
    std::memmove(st->conv3_rows, st->conv3_rows + size_t(n) * row3, sizeof(float) * 2 * row3);
    return n;
}
