/*
 * Builds the named tensors of a synthetic model and serialises them into an image. The add_
 * methods fill the integer and float maps; their random weights come from one shared generator, so
 * the order of calls affects the values. quantise and to_half rewrite tensors that already exist,
 * so they come after the add_ call that creates them. image then reads the maps and chooses
 * between the compact forms and plain floats.
 */
#include "float_model.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace testing_model {

void float_model::add_mel(int n_fft, int hop, int n_mels, int sample_rate) {
    ints["config.sample_rate"] = {sample_rate};
    ints["config.n_fft"] = {n_fft};
    ints["config.hop_length"] = {hop};
    ints["config.n_mels"] = {n_mels};
    const int bins = n_fft / 2 + 1;
    float_tensor window{{uint32_t(n_fft)}, std::vector<float>(n_fft)};
    // Dividing by n_fft, not n_fft - 1, leaves out the closing zero: n_fft 4 gives 0, 0.5, 1, 0.5.
    for (int i = 0; i < n_fft; i++)
        window.data[i] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n_fft));
    floats["mel.window"] = std::move(window);
    float_tensor bank{{uint32_t(n_mels), uint32_t(bins)},
                      std::vector<float>(size_t(n_mels) * bins)};
    for (int m = 0; m < n_mels; m++) {
        // Band edges are spaced evenly over the bins, not on a mel scale. With 9 bins and 3 bands
        // the step is 8 / 4 = 2, so band 0 spans 0, 2, 4 and band 1 spans 2, 4, 6.
        const double lo = double(m) * (bins - 1) / (n_mels + 1),
                     mid = lo + double(bins - 1) / (n_mels + 1),
                     hi = mid + double(bins - 1) / (n_mels + 1);
        for (int k = 0; k < bins; k++) {
            // Outside the band the slopes turn negative and are clamped to 0 below. Band 0 of that
            // example gets 0, 0.5, 1, 0.5, 0 for bins 0 to 4.
            const double w = k < mid ? (k - lo) / (mid - lo) : (hi - k) / (hi - mid);
            bank.data[size_t(m) * bins + k] = float(w > 0 ? w : 0);
        }
    }
    floats["mel.filterbank"] = std::move(bank);
}

void float_model::add_frontend(int n_mels, int c1, int c2, int c3, int hidden, int dim) {
    // Frequency size left after two unpadded reductions of width 3 and stride 2: 80 bands become
    // 39, then 19. It sets the input width of frontend.out.
    const int freq2 = ((n_mels - 3) / 2 - 2) / 2 + 1;
    const int channels[4] = {1, c1, c2, c3};
    for (int c = 0; c < 3; c++) {
        const std::string name = "frontend.conv" + std::to_string(c + 1);
        // Scaled by the root of the inputs per output, 9 kernel entries times the input channels,
        // so that wider layers do not give larger sums.
        const float scale = 1.0f / std::sqrt(9.0f * channels[c]);
        random(name + ".weight", {uint32_t(channels[c + 1]), uint32_t(channels[c]), 3, 3}, scale);
        random(name + ".bias", {uint32_t(channels[c + 1])}, 0.1f);
    }
    random("frontend.convnext.depthwise_conv.weight", {uint32_t(c3), 1, 3, 3}, 0.3f);
    random("frontend.convnext.depthwise_conv.bias", {uint32_t(c3)}, 0.1f);
    random("frontend.convnext.pointwise_conv1.weight", {uint32_t(hidden), uint32_t(c3)},
           1.0f / std::sqrt(float(c3)));
    random("frontend.convnext.pointwise_conv1.bias", {uint32_t(hidden)}, 0.1f);
    random("frontend.convnext.pointwise_conv2.weight", {uint32_t(c3), uint32_t(hidden)},
           1.0f / std::sqrt(float(hidden)));
    random("frontend.convnext.pointwise_conv2.bias", {uint32_t(c3)}, 0.1f);
    random("frontend.out.weight", {uint32_t(dim), uint32_t(c3 * freq2)},
           1.0f / std::sqrt(float(c3 * freq2)));
    random("frontend.out.bias", {uint32_t(dim)}, 0.1f);
}

void float_model::add_encoder(int dim, const std::vector<stack_shape> &stacks) {
    // References into a std::map survive later insertions, so all five can be held at once. The
    // lists are appended to, so a second call would add stacks to them while reusing the tensor
    // names from index 0.
    std::vector<int32_t> &ds = ints["config.downsampling"];
    std::vector<int32_t> &layers = ints["config.num_layers"];
    std::vector<int32_t> &heads = ints["config.num_heads"];
    std::vector<int32_t> &dq = ints["config.query_head_dim"];
    std::vector<int32_t> &dv = ints["config.value_head_dim"];
    random("out_norm.scale", {1}, 0.2f, 1.0f);
    // A scale of 0 makes this exactly the offset, 1e-3.
    random("out_norm.eps_sq", {1}, 0.0f, 1e-3f);
    for (size_t s = 0; s < stacks.size(); s++) {
        const stack_shape &st = stacks[s];
        ds.push_back(st.downsampling);
        layers.push_back(int32_t(st.layers.size()));
        heads.push_back(st.heads);
        dq.push_back(st.query_head_dim);
        dv.push_back(st.value_head_dim);
        const std::string prefix = "encoders." + std::to_string(s) + ".";
        // Each stack's projection reads dim * downsampling values, whatever the width of the stack
        // before it.
        const uint32_t in = uint32_t(dim * st.downsampling), d = uint32_t(st.dim);
        random(prefix + "proj.weight", {d, in}, 1.0f / std::sqrt(float(in)));
        // One scale more than there are layers: 3 layers give 4 values, each around 0.5 by up to
        // 0.3.
        random(prefix + "residual_scales", {uint32_t(st.layers.size() + 1)}, 0.3f, 0.5f);
        random(prefix + "input_scale", {1}, 0.2f, 1.0f);
        for (size_t l = 0; l < st.layers.size(); l++) {
            const std::string lp = prefix + "layers." + std::to_string(l) + ".";
            const uint32_t f = uint32_t(st.layers[l].first);
            const int kernel = st.layers[l].second;
            auto linear = [&](const std::string &name, uint32_t out, uint32_t width) {
                random(lp + name + ".weight", {out, width}, 1.0f / std::sqrt(float(width)));
                random(lp + name + ".bias", {out}, 0.1f);
            };
            // Widths summed over the heads: 4 heads with a query width of 8 give hq 32, so
            // qk_in_proj has 64 outputs.
            const uint32_t hq = uint32_t(st.heads * st.query_head_dim),
                           hv = uint32_t(st.heads * st.value_head_dim);
            linear("feed_forward1.in_proj", f, d);
            linear("feed_forward1.out_proj", d, f);
            linear("self_attn.qk_in_proj", 2 * hq, d);
            linear("self_attn.vg_in_proj", 3 * hv, d);
            linear("self_attn.out_proj", d, hv);
            random(lp + "self_attn.in_norm.weight", {d}, 0.2f, 1.0f);
            random(lp + "norm.weight", {d}, 0.2f, 1.0f);
            // Kernel 0 leaves out the second feed-forward as well as the convolution module.
            if (kernel == 0) continue;
            random(lp + "conv_module.depthwise_conv.weight", {d, uint32_t(kernel)},
                   1.0f / std::sqrt(float(kernel)));
            random(lp + "conv_module.depthwise_conv.bias", {d}, 0.1f);
            random(lp + "conv_module.weighted_mean.weights", {d}, 0.5f);
            linear("conv_module.in_proj", 2 * d, d);
            linear("conv_module.out_proj", d, d);
            linear("feed_forward2.in_proj", f, d);
            linear("feed_forward2.out_proj", d, f);
        }
    }
}

}  // namespace testing_model

#include "testing/model_writer.h"

namespace testing_model {

std::vector<uint8_t> float_model::image(bool f32_twin) const {
    model_writer w;
    for (const auto &[name, values] : ints) w.ints(name, values);
    for (const auto &[name, t] : floats) {
        // The twin has no int8 codes to scale, so it drops the scales. The normal image drops the
        // float copy of a quantised weight, since its codes are written under the same name.
        if (f32_twin ? name.ends_with(".wscale") : int8s.count(name) != 0) continue;
        if (t.half && !f32_twin)
            w.f16(name, t.dims, t.data);
        else
            w.f32(name, t.dims, t.data);
    }
    if (!f32_twin)
        for (const auto &[name, t] : int8s) w.i8(name, t.dims, t.data);
    return w.image();
}

void float_model::quantise(const std::string &name, int group) {
    float_tensor &w = floats.at(name + ".weight");
    // group must divide in: columns left over would get code 0 while their float values stayed
    // unrounded.
    const uint32_t out = w.dims[0], in = w.dims[1], groups = in / uint32_t(group);
    int8_tensor q{w.dims, std::vector<int8_t>(w.data.size())};
    float_tensor scales{{out, groups}, std::vector<float>(size_t(out) * groups)};
    for (uint32_t o = 0; o < out; o++)
        for (uint32_t g = 0; g < groups; g++) {
            float *row = w.data.data() + size_t(o) * in + size_t(g) * group;
            float amax = 0;
            for (int e = 0; e < group; e++) amax = std::max(amax, std::fabs(row[e]));
            // An all-zero group takes scale 1, which avoids dividing 0 by 0 and gives codes of 0.
            const float scale = amax > 0 ? amax / 127.0f : 1.0f;
            scales.data[size_t(o) * groups + g] = scale;
            for (int e = 0; e < group; e++) {
                // The largest magnitude lands on 127 or -127, within int8. With amax 1.27 the
                // scale is 0.01, so 0.314 becomes code 31 and is stored back as 0.31.
                const int8_t code = int8_t(std::lrint(row[e] / scale));
                q.data[size_t(o) * in + size_t(g) * group + e] = code;
                row[e] = float(code) * scale;
            }
        }
    int8s[name + ".weight"] = std::move(q);
    floats[name + ".wscale"] = std::move(scales);
}

void float_model::to_half(const std::string &name) {
    float_tensor &t = floats.at(name);
    // The round trip leaves values that half precision holds exactly, so the f16 tensor and its
    // f32 twin agree.
    for (float &v : t.data) v = float_from_half(half_from_float(v));
    t.half = true;
}

}  // namespace testing_model
