/*
 * Computes a model's frontend and encoder in double precision with plain loops over the float
 * weights, as values to hold another implementation against. reference_frontend turns log-mel
 * frames into a quarter as many rows through three convolutions, a residual block and a
 * projection, and keeps nothing between calls. reference_encoder::step takes one chunk of rows
 * through each stack in turn, every stack adding its result onto the rows the next one reads. Its
 * layers keep keys, values and convolution inputs from earlier chunks, so the chunks of one stream
 * must go in order through one object.
 */
#include "reference.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace testing_model {
namespace {

using matrix = std::vector<std::vector<double>>;

// For a large negative x the exponential overflows to infinity and the quotient goes to zero, so
// no NaN arises: x = -1000 gives -0.
double silu(double x) {
    return x / (1.0 + std::exp(-x));
}
double sigmoid(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

// y = x W^T + b for every row, W as stored [out, in].
matrix linear(const float_model &m, const std::string &name, const matrix &x, bool bias = true) {
    const float_tensor &w = m.at(name + ".weight");
    const int out = int(w.dims[0]), in = int(w.dims[1]);
    matrix y(x.size(), std::vector<double>(out));
    for (size_t r = 0; r < x.size(); r++)
        for (int o = 0; o < out; o++) {
            // The bias tensor is looked up only when asked for, so a layer stored without one must
            // be called with bias false.
            double s = bias ? m.at(name + ".bias").data[o] : 0.0;
            for (int i = 0; i < in; i++) s += double(w.data[size_t(o) * in + i]) * x[r][i];
            y[r][o] = s;
        }
    return y;
}

// Divides the row by its root mean square, then scales each channel by w. For {3, 4} the mean
// square is 12.5, giving about {0.849, 1.131} before w. The 1e-6 keeps a row of zeros at zero
// instead of dividing by zero.
void rms_norm(std::vector<double> &x, const float *w) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double inv = 1.0 / std::sqrt(ss / double(x.size()) + 1e-6);
    for (size_t j = 0; j < x.size(); j++) x[j] = x[j] * inv * w[j];
}

// A 3x3 convolution over maps [rows][cols][channels] with the file's weight layout
// [out][in][kt][kf]: output (r, c) reads input rows stride*r - 2 + stride - 1 + kt ...
// expressed by the two callbacks' row and column of each tap.
template <typename RowOf, typename ColOf>
std::vector<double> conv3x3(const float_model &m, const std::string &name,
                            const std::vector<double> &in, int rows_in, int cols_in, int rows_out,
                            int cols_out, RowOf row_of, ColOf col_of) {
    const float_tensor &w = m.at(name + ".weight");
    const int out = int(w.dims[0]), cin = int(w.dims[1]);
    std::vector<double> y(size_t(rows_out) * cols_out * out);
    for (int r = 0; r < rows_out; r++)
        for (int c = 0; c < cols_out; c++)
            for (int o = 0; o < out; o++) {
                double s = m.at(name + ".bias").data[o];
                for (int i = 0; i < cin; i++)
                    for (int kt = 0; kt < 3; kt++)
                        for (int kf = 0; kf < 3; kf++) {
                            const int rr = row_of(r, kt), cc = col_of(c, kf);
                            // Taps outside the map are skipped, which amounts to zero padding on
                            // whichever sides the callbacks reach past.
                            if (rr < 0 || rr >= rows_in || cc < 0 || cc >= cols_in) continue;
                            s += double(w.data[((size_t(o) * cin + i) * 3 + kt) * 3 + kf]) *
                                 in[(size_t(rr) * cols_in + cc) * cin + i];
                        }
                // The activation is part of the convolution, so callers must not apply it again.
                y[(size_t(r) * cols_out + c) * out + o] = silu(s);
            }
    return y;
}

}  // namespace

std::vector<double> reference_frontend(const float_model &m, const std::vector<float> &mel,
                                       int frames) {
    const int n_mels = m.ints.at("config.n_mels")[0];
    // Widths after two unpadded convolutions of size 3 and stride 2: 64 mels give f1 = 61 / 2 + 1
    // = 31 and f2 = 28 / 2 + 1 = 15.
    const int f1 = (n_mels - 3) / 2 + 1, f2 = ((n_mels - 3) / 2 - 2) / 2 + 1;
    std::vector<double> x(mel.begin(), mel.begin() + size_t(frames) * n_mels);
    // Output row r reads rows r - 2 to r, so no later frame is needed.
    auto same = [](int r, int kt) { return r - 2 + kt; };
    auto padded = [](int c, int kf) { return c - 1 + kf; };
    // Output row r reads rows 2r - 1 to 2r + 1, the pair it replaces and the row before it; row 0
    // gets one row of padding.
    auto halved_row = [](int r, int kt) { return 2 * r - 1 + kt; };
    auto halved_col = [](int c, int kf) { return 2 * c + kf; };
    const std::vector<double> c1 =
        conv3x3(m, "frontend.conv1", x, frames, n_mels, frames, n_mels, same, padded);
    const std::vector<double> c2 =
        conv3x3(m, "frontend.conv2", c1, frames, n_mels, frames / 2, f1, halved_row, halved_col);
    const std::vector<double> c3 =
        conv3x3(m, "frontend.conv3", c2, frames / 2, f1, frames / 4, f2, halved_row, halved_col);
    // Halving twice rounds down each time: 10 frames give 5, then 2 rows, and the last two frames
    // reach neither of them.
    const int rows = frames / 4;
    const int ch = int(m.at("frontend.conv3.weight").dims[0]);
    const float *dw = m.data("frontend.convnext.depthwise_conv.weight");
    const float *dwb = m.data("frontend.convnext.depthwise_conv.bias");
    matrix positions(size_t(rows) * f2, std::vector<double>(ch));
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < f2; j++)
            for (int c = 0; c < ch; c++) {
                double s = dwb[c];
                for (int kt = 0; kt < 3; kt++)
                    for (int kf = 0; kf < 3; kf++) {
                        const int rr = i - 2 + kt, cc = j - 1 + kf;
                        // No upper check on rr is needed: it is at most i, as this convolution too
                        // looks only at the current row and the two before it.
                        if (rr < 0 || cc < 0 || cc >= f2) continue;
                        s += double(dw[c * 9 + kt * 3 + kf]) * c3[(size_t(rr) * f2 + cc) * ch + c];
                    }
                positions[size_t(i) * f2 + j][c] = s;
            }
    matrix hidden = linear(m, "frontend.convnext.pointwise_conv1", positions);
    for (auto &row : hidden)
        for (double &v : row) v = silu(v);
    matrix block = linear(m, "frontend.convnext.pointwise_conv2", hidden);
    // Flatten each time row channel-major, the file's order of the projection's input.
    matrix flat(rows, std::vector<double>(size_t(ch) * f2));
    // The block's output is added to its input c3 while the order changes from channels last to
    // channels first: with f2 15, channel 2 of column 3 goes to 2 * 15 + 3 = 33.
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < f2; j++)
            for (int c = 0; c < ch; c++)
                flat[i][size_t(c) * f2 + j] =
                    block[size_t(i) * f2 + j][c] + c3[(size_t(i) * f2 + j) * ch + c];
    const matrix out = linear(m, "frontend.out", flat);
    std::vector<double> result;
    for (const auto &row : out) result.insert(result.end(), row.begin(), row.end());
    return result;
}

reference_encoder::reference_encoder(const float_model &m, int dim, int chunk, int left)
    : m_(m), dim_(dim), chunk_(chunk), left_(left) {
    const auto &layers = m.ints.at("config.num_layers");
    // One cache per layer, empty at first; an empty cache means that the stream has no past yet.
    for (int count : layers) caches_.emplace_back(count);
}

std::vector<double> reference_encoder::step(const std::vector<float> &input, int valid) {
    std::vector<double> rows(input.begin(), input.end());
    const auto &cfg = m_.ints;
    for (size_t s = 0; s < caches_.size(); s++) {
        const int ds = cfg.at("config.downsampling")[s], heads = cfg.at("config.num_heads")[s];
        const int dq = cfg.at("config.query_head_dim")[s], dv = cfg.at("config.value_head_dim")[s];
        const std::string prefix = "encoders." + std::to_string(s) + ".";
        // chunk_ and left_ count rows before downsampling, so each stack divides them by its own
        // factor. real rounds up, so that a partly filled group still counts: valid 5 with ds 2
        // gives 3.
        const int u = chunk_ / ds, left = left_ / ds, real = (valid + ds - 1) / ds;
        // Earlier stacks have added to the padding rows as well, so these are cleared again before
        // grouping; otherwise a group holding both real and padding rows would mix them.
        if (ds > 1) std::fill(rows.begin() + size_t(valid) * dim_, rows.end(), 0.0);
        matrix grouped(u, std::vector<double>(rows.begin(), rows.begin() + size_t(dim_) * ds));
        for (int r = 0; r < u; r++)
            std::copy(rows.begin() + size_t(r) * dim_ * ds,
                      rows.begin() + size_t(r + 1) * dim_ * ds, grouped[r].begin());
        matrix x = linear(m_, prefix + "proj", grouped, false);
        const int width = int(x[0].size());
        const float *residual = m_.data(prefix + "residual_scales");
        const double input_scale = m_.data(prefix + "input_scale")[0];
        // Taken before input_scale is applied: acc gathers the stack's output from the unscaled
        // projection, weighted by residual[0], and later from each layer's output.
        matrix acc = x;
        for (auto &row : acc)
            for (double &v : row) v *= residual[0];
        for (auto &row : x)
            for (double &v : row) v *= input_scale;

        for (size_t l = 0; l < caches_[s].size(); l++) {
            layer_cache &cache = caches_[s][l];
            const std::string lp = prefix + "layers." + std::to_string(l) + ".";
            const int cached = int(cache.keys.size());
            // The window is the cached rows followed by this chunk's u rows. With left 8 and u 4,
            // t is 4, 8, 12 and then stays 12.
            const int t = cached + u;
            const matrix orig = x;
            auto feed_forward = [&](const std::string &name) {
                matrix h = linear(m_, lp + name + ".in_proj", x);
                for (auto &row : h)
                    for (double &v : row) v = silu(v);
                const matrix y = linear(m_, lp + name + ".out_proj", h);
                for (int r = 0; r < u; r++)
                    for (int j = 0; j < width; j++) x[r][j] += y[r][j];
            };
            feed_forward("feed_forward1");

            // Queries and keys come from the layer's input after normalisation, while values and
            // gates below come from x, which already includes the first feed-forward.
            matrix normed = orig;
            for (auto &row : normed) rms_norm(row, m_.data(lp + "self_attn.in_norm.weight"));
            const matrix qk = linear(m_, lp + "self_attn.qk_in_proj", normed);
            const matrix vg = linear(m_, lp + "self_attn.vg_in_proj", x);
            matrix keys = cache.keys, values = cache.values, gates;
            for (int r = 0; r < u; r++) {
                keys.emplace_back(qk[r].begin() + heads * dq, qk[r].end());
                std::vector<double> v(size_t(heads) * dv), g(size_t(heads) * dv);
                for (int e = 0; e < heads * dv; e++) {
                    // vg holds three parts, each heads * dv wide: values, their gate, and the gate
                    // for the attention output. Values are cached already gated; output gates
                    // serve only the current rows and are not cached.
                    v[e] = vg[r][e] * sigmoid(vg[r][heads * dv + e]);
                    g[e] = sigmoid(vg[r][2 * heads * dv + e]);
                }
                values.push_back(v);
                gates.push_back(g);
            }
            // Rotary embedding over adjacent pairs, base 10000, by window position.
            auto rotated = [&](const double *vec, int pos, int h) {
                std::vector<double> out(dq);
                for (int k = 0; k < dq / 2; k++) {
                    // Keys are cached unrotated, because a row's position in the window changes
                    // from chunk to chunk; the angle is worked out anew each time. With dq 4, pair
                    // 1 turns by pos / 100.
                    const double angle = pos / std::pow(10000.0, 2.0 * k / dq);
                    const double x0 = vec[h * dq + 2 * k], x1 = vec[h * dq + 2 * k + 1];
                    out[2 * k] = x0 * std::cos(angle) - x1 * std::sin(angle);
                    out[2 * k + 1] = x0 * std::sin(angle) + x1 * std::cos(angle);
                }
                return out;
            };
            matrix attn(u, std::vector<double>(size_t(heads) * dv));
            for (int h = 0; h < heads; h++)
                for (int j = 0; j < u; j++) {
                    const std::vector<double> q = rotated(qk[j].data(), cached + j, h);
                    // A query sees up to left rows before itself and all real rows of its chunk,
                    // later ones included. With cached 8, left 8 and real 3, row j = 2 sees rows 2
                    // to 10.
                    const int first = std::max(cached - left + j, 0), end = cached + real;
                    std::vector<double> p(t, 0.0);
                    if (first < end) {
                        double mx = -1e300, sum = 0;
                        std::vector<double> score(t);
                        for (int c = first; c < end; c++) {
                            const std::vector<double> k = rotated(keys[c].data(), c, h);
                            double dot = 0;
                            for (int e = 0; e < dq; e++) dot += q[e] * k[e];
                            score[c] = dot / std::sqrt(double(dq));
                            mx = std::max(mx, score[c]);
                        }
                        // Subtracting the maximum makes the largest exponent 0, so exp cannot
                        // overflow, and the ratios stay the same.
                        for (int c = first; c < end; c++) sum += (p[c] = std::exp(score[c] - mx));
                        for (int c = first; c < end; c++) p[c] /= sum;
                    } else {
                        // Reached when a padding row has no real row in range: cached 2, left 2,
                        // real 1 and j = 3 give first = end = 3. The weights are then equal over
                        // the whole window, padding included.
                        std::fill(p.begin(), p.end(), 1.0 / t);
                    }
                    for (int e = 0; e < dv; e++) {
                        double s2 = 0;
                        for (int c = 0; c < t; c++) s2 += p[c] * values[c][h * dv + e];
                        attn[j][h * dv + e] = s2 * gates[j][h * dv + e];
                    }
                }
            const matrix projected = linear(m_, lp + "self_attn.out_proj", attn);
            for (int r = 0; r < u; r++)
                for (int j = 0; j < width; j++) x[r][j] += projected[r][j];
            // Keeps the last left rows, or all while there are fewer. Padding rows are kept too,
            // and the next step would take them for real ones, so a partly filled chunk has to be
            // the last of its stream.
            cache.keys.assign(keys.end() - std::min(t, left), keys.end());
            cache.values.assign(values.end() - std::min(t, left), values.end());

            // The weight's presence decides whether the layer has a convolution; a layer without
            // one skips the second feed-forward as well.
            if (m_.floats.count(lp + "conv_module.depthwise_conv.weight")) {
                const float_tensor &dw = m_.at(lp + "conv_module.depthwise_conv.weight");
                const int kernel = int(dw.dims[1]);
                const float *dwb = m_.data(lp + "conv_module.depthwise_conv.bias");
                const float *wm = m_.data(lp + "conv_module.weighted_mean.weights");
                const matrix ab = linear(m_, lp + "conv_module.in_proj", x);
                matrix window = cache.conv;
                for (int r = 0; r < u; r++) {
                    std::vector<double> a(ab[r].begin(), ab[r].begin() + width);
                    // Unlike the mean, the kernel below can reach past the real rows, so padding
                    // must read as zero.
                    if (r >= real) std::fill(a.begin(), a.end(), 0.0);
                    window.push_back(a);
                }
                matrix y(u, std::vector<double>(width));
                for (int r = 0; r < u; r++) {
                    const int first = std::max(cached + r - left, 0), end = cached + real;
                    const int n = end - first;
                    for (int c = 0; c < width; c++) {
                        double sum = 0;
                        for (int row = first; row < end; row++) sum += window[row][c];
                        // The mean runs over the same range as the attention. Below two rows the
                        // factor is 1, so an empty range gives 0 without a division by zero.
                        const double mean = wm[c] * sum * (n >= 2 ? 1.0 / n : 1.0);
                        double d = dwb[c];
                        for (int k = 0; k < kernel; k++) {
                            // The kernel is centred on the row: with size 7 it reads three rows
                            // back and three ahead, and rows outside the window count as zero.
                            const int row = cached + r - kernel / 2 + k;
                            if (row >= 0 && row < t)
                                d += double(dw.data[size_t(c) * kernel + k]) * window[row][c];
                        }
                        y[r][c] = silu((d + mean) * sigmoid(ab[r][width + c]));
                    }
                }
                const matrix out = linear(m_, lp + "conv_module.out_proj", y);
                for (int r = 0; r < u; r++)
                    for (int j = 0; j < width; j++) x[r][j] += out[r][j];
                // Trimmed exactly like the keys, because cached, taken from the keys, also indexes
                // this window.
                cache.conv.assign(window.end() - std::min(t, left), window.end());
                feed_forward("feed_forward2");
            }
            for (int r = 0; r < u; r++) {
                // Only a quarter of the layer's change is kept: 2 at the input and 6 after the
                // modules give 3. The normalised result is what the next layer reads.
                for (int j = 0; j < width; j++)
                    x[r][j] = orig[r][j] + 0.25 * (x[r][j] - orig[r][j]);
                rms_norm(x[r], m_.data(lp + "norm.weight"));
                for (int j = 0; j < width; j++) acc[r][j] += residual[l + 1] * x[r][j];
            }
        }
        // The way back uses the input projection's weights transposed. Each group spreads over ds
        // rows: with dim 4 and ds 2, j = 5 of group 1 is index 13, row 3 column 1.
        const float_tensor &proj = m_.at(prefix + "proj.weight");
        const int in = int(proj.dims[1]);
        for (int r = 0; r < u; r++)
            for (int j = 0; j < in; j++) {
                double s2 = 0;
                for (int i = 0; i < width; i++) s2 += acc[r][i] * proj.data[size_t(i) * in + j];
                rows[size_t(r) * in + j] += s2;
            }
    }
    const double scale = m_.data("out_norm.scale")[0], eps_sq = m_.data("out_norm.eps_sq")[0];
    // Every row of the chunk is scaled and returned, so the caller has to leave out those past
    // valid.
    for (int r = 0; r < chunk_; r++) {
        double ss = 0;
        for (int j = 0; j < dim_; j++)
            ss += rows[size_t(r) * dim_ + j] * rows[size_t(r) * dim_ + j];
        const double f = scale / std::sqrt(ss / dim_ + eps_sq);
        for (int j = 0; j < dim_; j++) rows[size_t(r) * dim_ + j] *= f;
    }
    return rows;
}

}  // namespace testing_model
