// Builds ".gigaam" model images for tests from named tensors, so that a test states its model
// in a few lines:
//
//   testing_model::model_writer m;
//   m.config("config.n_mels", 64).f32("w", {2, 3}, {1, 2, 3, 4, 5, 6}).string("names", "e2e");
//   std::vector<uint8_t> image = m.image();
//
// Tensors are written in the order they were added; data that is not empty starts on a
// 64-byte boundary.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_model {

// IEEE half precision, rounded to nearest even (overflow gives infinity, NaN stays NaN).
uint16_t half_from_float(float value);
// Exact widening, without the processor's conversion instructions.
float float_from_half(uint16_t half);

struct tensor {
    std::string name;  // up to 95 characters fit the table; longer ones are cut on writing
    uint32_t dtype;    // 0 f32, 1 f16, 2 i32, 3 u8, 4 i8 (any value is written as given)
    std::vector<uint32_t> dims;  // up to 4; empty for a scalar
    std::vector<uint8_t> bytes;  // the raw data as stored
};

class model_writer {
  public:
    // Any dtype, dims and bytes, unchecked: tests of broken files start here.
    model_writer &raw(std::string name, uint32_t dtype, std::vector<uint32_t> dims,
                      std::vector<uint8_t> bytes);

    model_writer &f32(std::string name, std::vector<uint32_t> dims,
                      const std::vector<float> &values);
    // Stored as half precision, each value rounded by half_from_float.
    model_writer &f16(std::string name, std::vector<uint32_t> dims,
                      const std::vector<float> &values);
    model_writer &f16_bits(std::string name, std::vector<uint32_t> dims,
                           const std::vector<uint16_t> &halves);
    model_writer &i32(std::string name, std::vector<uint32_t> dims,
                      const std::vector<int32_t> &values);
    model_writer &i8(std::string name, std::vector<uint32_t> dims,
                     const std::vector<int8_t> &values);
    model_writer &u8(std::string name, const std::vector<uint8_t> &bytes);

    // A 1-D f32 vector and a 2-D f32 matrix.
    model_writer &vec(std::string name, const std::vector<float> &values);
    model_writer &mat(std::string name, uint32_t rows, uint32_t cols,
                      const std::vector<float> &values);
    // A configuration value: a 1-D i32 tensor of one element; ints() of several.
    model_writer &config(std::string name, int32_t value);
    model_writer &ints(std::string name, const std::vector<int32_t> &values);
    // The text's bytes as a u8 tensor, with no terminator added.
    model_writer &string(std::string name, const std::string &text);

    std::vector<tensor> &tensors() { return tensors_; }
    const tensor *find(const std::string &name) const;

    std::vector<uint8_t> image() const;
    // Writes image() to path; false when the file cannot be written.
    bool write(const std::string &path) const;

  private:
    std::vector<tensor> tensors_;
};

// Byte offset of table entry i within an image, for tests that patch entries.
constexpr uint64_t entry_offset(uint32_t index) {
    return 16 + 136ull * index;
}

// Little-endian field writes into an image.
void put_u32(std::vector<uint8_t> &image, uint64_t at, uint32_t value);
void put_u64(std::vector<uint8_t> &image, uint64_t at, uint64_t value);

}  // namespace testing_model
