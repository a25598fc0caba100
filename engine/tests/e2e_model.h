// A small but complete model for end-to-end tests: log-mel, front end, two encoder stacks and
// RNN-T heads whose tokenizers carry word marks, in f32, f16 or int8 form; and speech-like
// test audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/model_writer.h"

namespace testing_model {

enum class weight_form { f32, f16, int8 };

struct e2e_options {
    weight_form form = weight_form::f32;
    std::vector<std::string> heads = {"e2e", "aux"};
    std::vector<int32_t> context_frames = {8, 16};  // 320 and 640 ms
    std::vector<int32_t> left_context = {16, 16};
    int32_t n_mels = 16;
    uint32_t seed = 7;
};

// Every tensor of the model, ready to be changed by tests of broken models before image().
model_writer e2e_writer(const e2e_options &options = {});
inline std::vector<uint8_t> e2e_image(const e2e_options &options = {}) {
    return e2e_writer(options).image();
}

// Drops the first tensor of that name; true when there was one.
bool drop_tensor(model_writer &w, const std::string &name);

// Makes the head's piece of `token` a run of `bytes` letters, so that emitting it makes the
// text grow by that much: with an address space limit, the growth fails.
void lengthen_piece(model_writer &w, const std::string &head, int32_t token, size_t bytes);

// Harmonic chirps under moving formants, noise bursts and a noise floor, at 16 kHz, in [-1, 1].
std::vector<float> speech_like(size_t samples, uint32_t seed = 1);
// The same rounded to 16-bit samples.
std::vector<int16_t> to_i16(const std::vector<float> &samples);

}  // namespace testing_model
