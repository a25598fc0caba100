/*
 * Collects named tensors in memory and lays them out as one image: a 16-byte header, a table of
 * 136-byte entries, then the data. The typed adders turn their values into raw bytes and end in
 * raw(), which appends without checking that dtype, dims and byte count agree. image() first fixes
 * the data offsets, then fills a zeroed buffer, which write() saves. Header and table numbers are
 * written byte by byte in little-endian order, while element data keep the host's byte order.
 */
#include "model_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace testing_model {

uint16_t half_from_float(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t exponent = (bits >> 23) & 0xffu;
    uint32_t mantissa = bits & 0x7fffffu;
    // Infinity keeps a zero mantissa; a NaN gets the quiet bit and loses its payload, so it cannot
    // turn into infinity.
    if (exponent == 0xff) return sign | 0x7c00u | (mantissa ? 0x200u : 0u);
    // Rebias from 127 to 15: 1.0f has exponent 127, so e is 15 and the result is 0x3c00.
    const int e = static_cast<int>(exponent) - 127 + 15;
    if (e >= 31) return sign | 0x7c00u;
    if (e <= 0) {
        // Subnormal half (or zero): shift the full significand into place, round to even.
        if (e < -10) return sign;
        mantissa |= 0x800000u;
        // Half subnormals count in units of 2^-24. For 2^-24 itself e is -9, the shift is 23 and
        // the significand 0x800000 becomes 1.
        const int shift = 14 - e;
        uint32_t half = mantissa >> shift;
        const uint32_t rest = mantissa & ((1u << shift) - 1);
        const uint32_t halfway = 1u << (shift - 1);
        // Rounding up 0x3ff gives 0x400, the encoding of the smallest normal half, so the carry
        // needs no special case.
        if (rest > halfway || (rest == halfway && (half & 1u))) half++;
        return static_cast<uint16_t>(sign | half);
    }
    uint32_t half = (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
    const uint32_t rest = mantissa & 0x1fffu;
    // For 65520 the kept bits are 0x7bff and the rest is exactly 0x1000; the tie goes to the even
    // 0x7c00, infinity.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) half++;  // may carry into infinity
    return static_cast<uint16_t>(sign | half);
}

float float_from_half(uint16_t half) {
    const float sign = (half & 0x8000u) ? -1.0f : 1.0f;
    const int exponent = (half >> 10) & 0x1f;
    const int mantissa = half & 0x3ff;
    if (exponent == 0x1f) return mantissa ? std::nanf("") : sign * INFINITY;
    if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
    // The implicit bit makes an 11-bit integer, so the bias of 15 and 10 fraction bits both come
    // off: 0x3c00 gives 1024 * 2^-10 = 1.
    return sign * std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
}

namespace {

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T> &values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    // An empty vector may return a null data(), which memcpy must not receive even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

}  // namespace

model_writer &model_writer::raw(std::string name, uint32_t dtype, std::vector<uint32_t> dims,
                                std::vector<uint8_t> bytes) {
    tensors_.push_back({std::move(name), dtype, std::move(dims), std::move(bytes)});
    return *this;
}

model_writer &model_writer::f32(std::string name, std::vector<uint32_t> dims,
                                const std::vector<float> &values) {
    return raw(std::move(name), 0, std::move(dims), bytes_of(values));
}

model_writer &model_writer::f16(std::string name, std::vector<uint32_t> dims,
                                const std::vector<float> &values) {
    std::vector<uint16_t> halves;
    halves.reserve(values.size());
    for (float v : values) halves.push_back(half_from_float(v));
    return f16_bits(std::move(name), std::move(dims), halves);
}

model_writer &model_writer::f16_bits(std::string name, std::vector<uint32_t> dims,
                                     const std::vector<uint16_t> &halves) {
    return raw(std::move(name), 1, std::move(dims), bytes_of(halves));
}

model_writer &model_writer::i32(std::string name, std::vector<uint32_t> dims,
                                const std::vector<int32_t> &values) {
    return raw(std::move(name), 2, std::move(dims), bytes_of(values));
}

model_writer &model_writer::i8(std::string name, std::vector<uint32_t> dims,
                               const std::vector<int8_t> &values) {
    return raw(std::move(name), 4, std::move(dims), bytes_of(values));
}

model_writer &model_writer::u8(std::string name, const std::vector<uint8_t> &bytes) {
    return raw(std::move(name), 3, {static_cast<uint32_t>(bytes.size())}, bytes);
}

model_writer &model_writer::vec(std::string name, const std::vector<float> &values) {
    return f32(std::move(name), {static_cast<uint32_t>(values.size())}, values);
}

model_writer &model_writer::mat(std::string name, uint32_t rows, uint32_t cols,
                                const std::vector<float> &values) {
    return f32(std::move(name), {rows, cols}, values);
}

model_writer &model_writer::config(std::string name, int32_t value) {
    return ints(std::move(name), {value});
}

model_writer &model_writer::ints(std::string name, const std::vector<int32_t> &values) {
    return i32(std::move(name), {static_cast<uint32_t>(values.size())}, values);
}

model_writer &model_writer::string(std::string name, const std::string &text) {
    return u8(std::move(name), std::vector<uint8_t>(text.begin(), text.end()));
}

// Returns the first match when names repeat. The pointer goes into tensors_, so adding another
// tensor may invalidate it.
const tensor *model_writer::find(const std::string &name) const {
    for (const tensor &t : tensors_)
        if (t.name == name) return &t;
    return nullptr;
}

void put_u32(std::vector<uint8_t> &image, uint64_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

void put_u64(std::vector<uint8_t> &image, uint64_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) image.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> model_writer::image() const {
    const uint32_t count = static_cast<uint32_t>(tensors_.size());
    uint64_t cursor = entry_offset(count);
    std::vector<uint64_t> offsets;
    for (const tensor &t : tensors_) {
        // Round up to a multiple of 64: a table of one entry ends at 152, so its data start at
        // 192. An empty tensor records the cursor as it is and takes no space.
        if (!t.bytes.empty()) cursor = (cursor + 63) & ~uint64_t{63};
        offsets.push_back(cursor);
        cursor += t.bytes.size();
    }
    // The zeros serve as padding, name terminators and unused dims. The size is at least 16, so
    // the header fits even without tensors.
    std::vector<uint8_t> out(cursor, 0);
    std::memcpy(out.data(), "GIGAAMB1", 8);
    put_u32(out, 8, 1);
    put_u32(out, 12, count);
    for (uint32_t i = 0; i < count; ++i) {
        const tensor &t = tensors_[i];
        const uint64_t e = entry_offset(i);
        // The name field is 96 bytes; copying at most 95 leaves a terminating zero.
        std::memcpy(&out[e], t.name.data(), std::min<size_t>(t.name.size(), 95));
        put_u32(out, e + 96, t.dtype);
        // The full rank is stored even above 4, but only four dims are written, because a fifth
        // would land on the offset field at 120.
        put_u32(out, e + 100, static_cast<uint32_t>(t.dims.size()));
        for (size_t d = 0; d < t.dims.size() && d < 4; ++d)
            put_u32(out, e + 104 + 4 * d, t.dims[d]);
        put_u64(out, e + 120, offsets[i]);
        put_u64(out, e + 128, t.bytes.size());
        if (!t.bytes.empty()) std::memcpy(&out[offsets[i]], t.bytes.data(), t.bytes.size());
    }
    return out;
}

bool model_writer::write(const std::string &path) const {
    const std::vector<uint8_t> bytes = image();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(file);
}

}  // namespace testing_model
