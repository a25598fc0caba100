// A model held as named float and integer tensors, for tests: the same tensors are written
// into a model image for the engine and read by the plain reference computations of
// reference.h, so both sides see exactly one set of weights.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ga_weights.h"

namespace testing_model {

struct float_tensor {
    std::vector<uint32_t> dims;
    std::vector<float> data;
    bool half = false;  // written as f16 (the values should be exact in half precision)
};

struct int8_tensor {
    std::vector<uint32_t> dims;
    std::vector<int8_t> data;
};

struct stack_shape {
    int downsampling, dim, heads, query_head_dim, value_head_dim;
    std::vector<std::pair<int, int>> layers;  // feed-forward width, kernel (0: no conv module)
};

struct float_model {
    std::map<std::string, float_tensor> floats;
    std::map<std::string, std::vector<int32_t>> ints;
    std::map<std::string, int8_tensor> int8s;
    std::mt19937 rng{1234};

    const float_tensor &at(const std::string &name) const { return floats.at(name); }
    const float *data(const std::string &name) const { return floats.at(name).data.data(); }

    // Uniform values in [offset - scale, offset + scale].
    void random(const std::string &name, std::vector<uint32_t> dims, float scale,
                float offset = 0.0f) {
        size_t count = 1;
        for (uint32_t d : dims) count *= d;
        std::uniform_real_distribution<float> dist(-scale, scale);
        float_tensor t{std::move(dims), std::vector<float>(count)};
        for (float &v : t.data) v = offset + dist(rng);
        floats[name] = std::move(t);
    }

    // The ".gigaam" image of every tensor above; the f32 twin stores int8 and f16 tensors as
    // their float values instead.
    std::vector<uint8_t> image(bool f32_twin = false) const;

    // Stores linear layer `name` (".weight" of [out, in]) as int8 with per-group scales in
    // ".wscale" [out, in / group], and replaces the float weights by their dequantised values,
    // so that this model's f32 twin is the same model without the int8 tensors.
    void quantise(const std::string &name, int group);
    // Rounds a tensor to half precision and marks it to be written as f16.
    void to_half(const std::string &name);

    // Log-mel configuration with a periodic Hann window and triangular bands.
    void add_mel(int n_fft, int hop, int n_mels, int sample_rate = 16000);
    // Front end of channels c1, c2, c3, ConvNeXt width hidden and output width dim.
    void add_frontend(int n_mels, int c1, int c2, int c3, int hidden, int dim);
    // Encoder stacks on top of a front end of width dim.
    void add_encoder(int dim, const std::vector<stack_shape> &stacks);
};

// Weights opened over a model image that the record keeps alive.
struct opened_weights {
    std::vector<uint8_t> image;
    ga_weights w{};
    explicit opened_weights(const float_model &m, bool f32_twin = false)
        : image(m.image(f32_twin)) {
        ga_weights_open_memory(&w, image.data(), image.size());
    }
    ~opened_weights() { ga_weights_close(&w); }
    opened_weights(const opened_weights &) = delete;
    opened_weights &operator=(const opened_weights &) = delete;
};

}  // namespace testing_model
