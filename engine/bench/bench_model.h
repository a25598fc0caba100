// The engine benchmarks' synthetic model: the shape of the shipped model (about 220 M
// parameters) with random weights, built in memory with the tests' model writer. Other
// figures are measured on exactly this shape, so it is fixed here once for every benchmark.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace bench_model {

constexpr int n_fft = 400, hop = 160, n_mels = 64;
constexpr int channels[3] = {32, 64, 128}, convnext_hidden = 512, dim = 512;
constexpr int group = 32;  // every encoder linear layer's int8 group
constexpr int query_head_dim = 32;
constexpr int vocab = 1025, embed = 320, joint = 320, max_symbols = 3;

struct stack_shape {
    int downsampling, width, heads, value_head_dim;
    std::vector<std::pair<int, int>> layers;  // feed-forward width, kernel (0: no conv module)
};
inline const std::vector<stack_shape> stacks = {
    {1, 384, 4, 16, {{1152, 31}, {1152, 0}}},
    {2, 768, 6, 16, {{2304, 31}, {2304, 31}}},
    {4, 1024, 8, 16, {{3136, 31}, {3136, 31}, {3136, 31}}},
    {8, 1024, 8, 16, {{3136, 31}, {3136, 31}, {3136, 31}, {3136, 31}}},
    {4, 1024, 8, 16, {{3136, 31}, {3136, 31}, {3136, 31}}},
    {2, 768, 8, 12, {{2304, 31}, {2304, 0}}},
};

enum class linear_form {
    int8,  // every encoder linear layer int8, group 32, with [out, in / 32] scales
    f32,   // the same model with those layers dequantised to f32
};

// Streaming contexts of the model: chunks of 8 and 16 encoder frames (320 and 640 ms), each
// with a left context of 64 frames. The benchmarks use the 640 ms one.
constexpr int32_t chunk_frames = 16;
constexpr int32_t left_frames = 64;
constexpr int32_t chunk_ms = 640;
constexpr int32_t sample_rate = 16000;

// The ".gigaam" image; the same seed gives the same weights in both forms.
std::vector<uint8_t> image(linear_form form, uint32_t seed = 1);

// Bytes of the transposed copy of every stack projection that the engine keeps beside the
// model image: one stream reads the image and these once per chunk.
uint64_t transposed_projection_bytes();

}  // namespace bench_model
