/*
 * Decodes text in groups of four symbols through a lookup table built at compile time.
 * decode_base64 runs a plain loop over the leading groups, then treats the last group apart,
 * because only there may padding, a short length or leftover bits occur.
 */
#include "services/base64.h"

#include <array>
#include <cstdint>

namespace dictella::gigaam {
namespace {

constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<uint8_t, 256> make_table() {
    std::array<uint8_t, 256> table{};
    for (auto &v : table) v = kInvalid;
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;
    return table;
}
constexpr auto kTable = make_table();

uint8_t value_of(char c) {
    // The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
    return kTable[static_cast<uint8_t>(c)];
}

std::string invalid_symbol(size_t offset, char c) {
    return "Invalid symbol " + std::to_string(static_cast<uint8_t>(c)) + ", offset " +
           std::to_string(offset) + ".";
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    using R = Result<std::string>;
    const size_t rem = text.size() % 4;
    // A lone trailing symbol is most often a stray line break: name it rather than the length.
    if (rem == 1) {
        char last = text.back();
        if (last != kPad && value_of(last) == kInvalid)
            return R::fail(invalid_symbol(text.size() - 1, last));
    }
    // Every quad but the last is plain symbols; the last may carry padding.
    size_t body = text.size() - rem;
    // The last full group is left to the code below: 8 characters give a body of 4, and so do 6,
    // with a tail of 2.
    if (rem == 0 && body >= 4) body -= 4;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (size_t i = 0; i < body; i += 4) {
        uint32_t quad = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint8_t v = value_of(text[i + k]);
            if (v == kInvalid) return R::fail(invalid_symbol(i + k, text[i + k]));
            quad = (quad << 6) | v;
        }
        out.push_back(static_cast<char>(quad >> 16));
        out.push_back(static_cast<char>(quad >> 8));
        out.push_back(static_cast<char>(quad));
    }

    uint8_t morsels[4] = {0, 0, 0, 0};
    size_t symbols = 0, pads = 0, first_pad = 0;
    char last_symbol = 0;
    for (size_t i = body; i < text.size(); ++i) {
        char c = text[i];
        size_t index = i - body;
        if (c == kPad) {
            // One byte takes at least two symbols, so padding cannot start earlier in the group.
            if (index < 2) return R::fail(invalid_symbol(i, c));
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        // Something other than padding follows a pad; the error names the first pad, not this
        // character.
        if (pads > 0) return R::fail(invalid_symbol(first_pad, kPad));
        uint8_t v = value_of(c);
        if (v == kInvalid) return R::fail(invalid_symbol(i, c));
        last_symbol = c;
        morsels[symbols++] = v;
    }
    // Reached with a single symbol left over: 5 valid symbols give "Invalid input length: 5".
    if (!text.empty() && symbols < 2) {
        return R::fail("Invalid input length: " + std::to_string(body + symbols));
    }
    if ((pads + symbols) % 4 != 0) return R::fail("Invalid padding");

    const size_t bytes = symbols * 6 / 8;
    // The symbols are packed from the top bit down, so the output bytes are read from the top as
    // well.
    uint32_t bits = (uint32_t(morsels[0]) << 26) | (uint32_t(morsels[1]) << 20) |
                    (uint32_t(morsels[2]) << 14) | (uint32_t(morsels[3]) << 8);
    // Two symbols hold 12 bits but make one byte, so the low 4 must be zero. "QQ==" gives
    // 0x41000000, which passes and yields 0x41; "QR==" gives 0x41100000, which is refused as
    // symbol 82 at offset 1.
    uint32_t unused = bytes >= 4 ? 0 : (~uint32_t(0) >> (bytes * 8));
    if (bits & unused) {
        return R::fail("Invalid last symbol " + std::to_string(static_cast<uint8_t>(last_symbol)) +
                       ", offset " + std::to_string(body + symbols - 1) + ".");
    }
    for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>(bits >> (24 - 8 * k)));
    return out;
}

}  // namespace dictella::gigaam
