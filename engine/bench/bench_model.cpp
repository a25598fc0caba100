/*
 * Builds a complete synthetic model image in memory: configuration, mel tables, frontend, encoder
 * and head, written as named tensors whose shapes come from the header's constants. One writer and
 * one random generator serve the whole build, so the order of the draws decides the weights. The
 * mel tables are computed, while the network's weights are scaled random numbers. The encoder's
 * linear layers take an int8 or an f32 form, chosen once per build, and the draws are the same for
 * both. The size of the transposed projections is worked out from the shapes alone.
 */
#include "bench_model.h"

#include <cmath>
#include <string>

#include "testing/model_writer.h"
#include "testing/random_source.h"

namespace bench_model {
namespace {

using testing_model::model_writer;

struct builder {
    model_writer w;
    random_source rng;
    linear_form form;

    // Advances the shared generator once per value, even when scale is 0, so adding, removing or
    // resizing a tensor changes the random weights that follow it.
    std::vector<float> values(size_t count, float scale, float offset = 0.0f) {
        std::vector<float> v(count);
        for (float &x : v) x = offset + scale * rng.uniform();
        return v;
    }
    void f32(const std::string &name, std::vector<uint32_t> dims, float scale,
             float offset = 0.0f) {
        size_t count = 1;
        for (uint32_t d : dims) count *= d;
        w.f32(name, std::move(dims), values(count, scale, offset));
    }
    // A float linear layer, weights scaled by 1 / sqrt(in) so that activations stay in range.
    void linear(const std::string &name, int out, int in) {
        f32(name + ".weight", {uint32_t(out), uint32_t(in)}, 1.0f / std::sqrt(float(in)));
        f32(name + ".bias", {uint32_t(out)}, 0.02f);
    }
    // An encoder linear layer: random int8 codes with one scale per group of 32, or their
    // dequantised values in the f32 form.
    void encoder_linear(const std::string &name, int out, int in) {
        // Integer division: in must be a multiple of 32, as each encoder width here is (64, 96,
        // 128, 384 and so on).
        const int groups = in / group;
        const float limit = 1.0f / std::sqrt(float(in));
        std::vector<int8_t> codes(size_t(out) * in);
        std::vector<float> scales(size_t(out) * groups);
        // The remainder 0..254 shifts to -127..127, so -128 never appears and the codes are
        // symmetric around zero.
        for (int8_t &c : codes) c = int8_t(int(rng.next() % 255) - 127);
        for (float &s : scales) s = limit / 127.0f * (0.75f + 0.25f * rng.uniform());
        // Codes and scales are drawn before this choice, so both forms use up the same random
        // numbers and the later tensors match too.
        if (form == linear_form::int8) {
            w.i8(name + ".weight", {uint32_t(out), uint32_t(in)}, codes);
            w.f32(name + ".wscale", {uint32_t(out), uint32_t(groups)}, scales);
        } else {
            std::vector<float> weights(codes.size());
            // The flat index finds the right scale because rows are whole groups. With in = 384
            // there are 12 groups per row, and i = 400 takes scale 400 / 32 = 12, the first one of
            // row 1.
            for (size_t i = 0; i < codes.size(); i++)
                weights[i] = float(codes[i]) * scales[i / group];
            w.f32(name + ".weight", {uint32_t(out), uint32_t(in)}, weights);
        }
        f32(name + ".bias", {uint32_t(out)}, 0.02f);
    }

    void config() {
        w.config("config.sample_rate", sample_rate).config("config.n_fft", n_fft);
        w.config("config.hop_length", hop).config("config.n_mels", n_mels);
        w.config("config.subsampling", 4).ints("config.context_frames", {8, chunk_frames});
        w.ints("config.left_context", {left_frames, left_frames});
        std::vector<int32_t> ds, layers, heads, dq, dv;
        // The lists must stay parallel: entry i of each one describes stack i.
        for (const stack_shape &s : stacks) {
            ds.push_back(s.downsampling);
            layers.push_back(int32_t(s.layers.size()));
            heads.push_back(s.heads);
            dq.push_back(query_head_dim);
            dv.push_back(s.value_head_dim);
        }
        w.ints("config.downsampling", ds)
            .ints("config.num_layers", layers)
            .ints("config.num_heads", heads);
        w.ints("config.query_head_dim", dq).ints("config.value_head_dim", dv);
        // The blank is the last id, 1024, which is why head() writes no piece for it.
        w.ints("config.blank", {vocab - 1}).ints("config.max_symbols", {max_symbols});
        // The length 4 keeps the terminating zero byte as part of the stored string.
        w.string("config.head_names", std::string("e2e", 4));
    }

    // Periodic Hann window and a triangular filterbank on the HTK mel scale from 0 to 8 kHz.
    void mel() {
        std::vector<float> window(n_fft);
        for (int i = 0; i < n_fft; i++)
            window[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n_fft));
        w.vec("mel.window", window);
        // A real transform of 400 samples has 201 distinct bins, spaced 16000 / 400 = 40 Hz apart.
        const int bins = n_fft / 2 + 1;
        auto to_mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
        auto to_hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
        const double top = to_mel(sample_rate / 2.0);
        std::vector<float> bank(size_t(n_mels) * bins);
        for (int m = 0; m < n_mels; m++) {
            // The filters share 66 edge points evenly spaced in mel, from 0 to top. Filter m peaks
            // where filter m + 1 begins, and the last one, m = 63, ends at top * 65 / 65, which is
            // 8 kHz.
            const double lo = to_hz(top * m / (n_mels + 1)),
                         mid = to_hz(top * (m + 1) / (n_mels + 1)),
                         hi = to_hz(top * (m + 2) / (n_mels + 1));
            for (int k = 0; k < bins; k++) {
                const double hz = double(k) * sample_rate / n_fft;
                // Rises from 0 at lo to 1 at mid, then falls to 0 at hi. Outside the triangle the
                // value is negative, and the next line clamps it to 0.
                const double v = hz < mid ? (hz - lo) / (mid - lo) : (hi - hz) / (hi - mid);
                bank[size_t(m) * bins + k] = float(v > 0 ? v : 0);
            }
        }
        w.mat("mel.filterbank", n_mels, bins, bank);
    }

    void frontend() {
        // Input channels of each convolution: 1, 32 and 64, feeding 32, 64 and 128 outputs.
        const int in[3] = {1, channels[0], channels[1]};
        for (int c = 0; c < 3; c++) {
            const std::string name = "frontend.conv" + std::to_string(c + 1);
            f32(name + ".weight", {uint32_t(channels[c]), uint32_t(in[c]), 3, 3},
                1.0f / std::sqrt(9.0f * in[c]));
            f32(name + ".bias", {uint32_t(channels[c])}, 0.02f);
        }
        const int c3 = channels[2];
        // A depthwise kernel sees one channel, so its fan-in is 3 * 3 = 9 and the scale is 1 /
        // sqrt(9).
        f32("frontend.convnext.depthwise_conv.weight", {uint32_t(c3), 1, 3, 3}, 1.0f / 3.0f);
        f32("frontend.convnext.depthwise_conv.bias", {uint32_t(c3)}, 0.02f);
        linear("frontend.convnext.pointwise_conv1", convnext_hidden, c3);
        linear("frontend.convnext.pointwise_conv2", c3, convnext_hidden);
        // Mel bins left after two reductions by a window of 3 with step 2 and no padding: 64
        // becomes 31, then 15. The output layer therefore reads 128 * 15 = 1920 values.
        const int freq2 = ((n_mels - 3) / 2 - 2) / 2 + 1;
        linear("frontend.out", dim, c3 * freq2);
    }

    void encoder() {
        // A scale of 0 leaves just the offset, so these are exact constants rather than random
        // values.
        f32("out_norm.scale", {1}, 0.0f, 1.0f);
        f32("out_norm.eps_sq", {1}, 0.0f, 1e-6f);
        for (size_t s = 0; s < std::size(stacks); s++) {
            const stack_shape &st = stacks[s];
            const std::string prefix = "encoders." + std::to_string(s) + ".";
            const int d = st.width, hq = st.heads * query_head_dim,
                      hv = st.heads * st.value_head_dim;
            // One input row spans as many encoder frames as the downsampling: for a factor of 8
            // the matrix is 1024 x 4096.
            f32(prefix + "proj.weight", {uint32_t(d), uint32_t(dim * st.downsampling)},
                1.0f / std::sqrt(float(dim * st.downsampling)));
            f32(prefix + "residual_scales", {uint32_t(st.layers.size() + 1)}, 0.1f, 0.5f);
            f32(prefix + "input_scale", {1}, 0.0f, 1.0f);
            for (size_t l = 0; l < st.layers.size(); l++) {
                const std::string lp = prefix + "layers." + std::to_string(l) + ".";
                const auto [f, kernel] = st.layers[l];
                encoder_linear(lp + "feed_forward1.in_proj", f, d);
                encoder_linear(lp + "feed_forward1.out_proj", d, f);
                // Output widths for stack 0, with 4 heads: 2 * 4 * 32 = 256 here and 3 * 4 * 16 =
                // 192 for the next layer, while out_proj reads back only 4 * 16 = 64.
                encoder_linear(lp + "self_attn.qk_in_proj", 2 * hq, d);
                encoder_linear(lp + "self_attn.vg_in_proj", 3 * hv, d);
                encoder_linear(lp + "self_attn.out_proj", d, hv);
                f32(lp + "self_attn.in_norm.weight", {uint32_t(d)}, 0.1f, 1.0f);
                f32(lp + "norm.weight", {uint32_t(d)}, 0.1f, 1.0f);
                // A layer without a kernel has neither the convolution module nor the second
                // feed-forward, so tensors common to both kinds of layer must be written above
                // this line.
                if (kernel == 0) continue;
                f32(lp + "conv_module.depthwise_conv.weight", {uint32_t(d), uint32_t(kernel)},
                    1.0f / std::sqrt(float(kernel)));
                f32(lp + "conv_module.depthwise_conv.bias", {uint32_t(d)}, 0.02f);
                f32(lp + "conv_module.weighted_mean.weights", {uint32_t(d)}, 0.5f);
                encoder_linear(lp + "conv_module.in_proj", 2 * d, d);
                encoder_linear(lp + "conv_module.out_proj", d, d);
                encoder_linear(lp + "feed_forward2.in_proj", f, d);
                encoder_linear(lp + "feed_forward2.out_proj", d, f);
            }
        }
    }

    void head() {
        f32("heads.e2e.embed.weight", {vocab, embed}, 1.0f);
        // An LSTM computes four gate vectors, hence 4 * embed rows in W and R. B holds 8 * embed
        // values, two such sets of biases.
        f32("heads.e2e.lstm.W", {4 * embed, embed}, 1.0f / std::sqrt(float(embed)));
        f32("heads.e2e.lstm.R", {4 * embed, embed}, 1.0f / std::sqrt(float(embed)));
        f32("heads.e2e.lstm.B", {8 * embed}, 0.02f);
        linear("heads.e2e.joint.enc", joint, dim);
        linear("heads.e2e.joint.pred", joint, embed);
        linear("heads.e2e.joint.out", vocab, joint);
        // Pieces for every id but the blank: word starts and letters, so the text has words.
        std::string pieces;
        // Each piece ends in a zero byte, and its position in the string is its id. Id 26 gives
        // "ab"; id 27 is divisible by 3 and gives the word-start mark followed by "bb".
        for (int id = 0; id < vocab - 1; id++) {
            if (id % 3 == 0) pieces += "\xE2\x96\x81";  // the word-start mark
            pieces += char('a' + id % 26);
            if (id >= 26) pieces += char('a' + (id / 26) % 26);
            pieces += '\0';
        }
        w.string("tokenizer.e2e.pieces", pieces);
    }
};

}  // namespace

// Sums width * 512 * downsampling * 4 bytes over the stacks, 40,632,320 bytes in total. The
// factors are widened first, so the product is formed in 64 bits.
uint64_t transposed_projection_bytes() {
    uint64_t bytes = 0;
    for (const stack_shape &s : stacks)
        bytes += uint64_t(s.width) * uint64_t(dim) * uint64_t(s.downsampling) * sizeof(float);
    return bytes;
}

// The order of these calls is part of the result: frontend, encoder and head draw from one
// generator, so swapping them gives other weights for the same seed. The configuration and mel
// steps draw nothing.
std::vector<uint8_t> image(linear_form form, uint32_t seed) {
    builder b{model_writer{}, random_source(seed), form};
    b.config();
    b.mel();
    b.frontend();
    b.encoder();
    b.head();
    return b.w.image();
}

}  // namespace bench_model
