// Builds WAV file images for tests: chunks in any order, any declared length.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace testing_wav {

struct Chunk {
    std::string id;  // four characters
    std::vector<uint8_t> body;
    std::optional<uint32_t> declared;  // the length field when it is not the body's size
};

inline void put16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A "fmt " chunk of `size` bytes (16 plain, 40 extensible) with the sub-format tag at 24.
inline Chunk fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t size = 16,
                 uint16_t sub_format = 0) {
    std::vector<uint8_t> b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, static_cast<uint16_t>(channels * bits / 8));
    put16(b, bits);
    b.resize(size, 0);
    if (size >= 26) {
        b[24] = static_cast<uint8_t>(sub_format);
        b[25] = static_cast<uint8_t>(sub_format >> 8);
    }
    return {"fmt ", b, std::nullopt};
}

inline Chunk data_i16(const std::vector<int16_t> &samples) {
    std::vector<uint8_t> b;
    for (int16_t s : samples) put16(b, static_cast<uint16_t>(s));
    return {"data", b, std::nullopt};
}

inline Chunk data_f32(const std::vector<float> &samples) {
    std::vector<uint8_t> b(samples.size() * 4);
    if (!samples.empty()) std::memcpy(b.data(), samples.data(), b.size());
    return {"data", b, std::nullopt};
}

// RIFF header, then each chunk with its pad byte after an odd length. A chunk with a
// declared length longer than its body is meant to be last: the file ends inside it.
inline std::vector<uint8_t> image(const std::vector<Chunk> &chunks) {
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Chunk &c : chunks) {
        out.insert(out.end(), c.id.begin(), c.id.end());
        put32(out, c.declared.value_or(static_cast<uint32_t>(c.body.size())));
        out.insert(out.end(), c.body.begin(), c.body.end());
        if (!c.declared && (c.body.size() & 1)) out.push_back(0);
    }
    const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return out;
}

inline std::vector<uint8_t> mono16(const std::vector<int16_t> &samples, uint32_t rate = 16000) {
    return image({fmt(1, 1, rate, 16), data_i16(samples)});
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testing_wav
