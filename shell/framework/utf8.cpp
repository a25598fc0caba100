/*
 * Rests on one scanner, sequence_at, which measures the sequence at a position or says how many
 * bytes to skip. Validation and lossy decoding call it directly, while the text helpers go through
 * each_char, which adds the code point. Trimming and splitting return views into the caller's
 * text, so that text must outlive them.
 */
#include "framework/utf8.h"

#include <cstdint>

namespace dictella::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 and in `bad` how many bytes form the
// maximal ill-formed subpart there (at least 1).
size_t sequence_at(std::string_view s, size_t pos, size_t &bad) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t b0 = byte(pos);
    if (b0 < 0x80) return 1;
    size_t need;
    // Bounds for the second byte only. The narrowed cases shut out overlong forms (E0, F0),
    // surrogates (ED) and values above U+10FFFF (F4); ED A0, for instance, fails with `bad` 1.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) {
            // The text ends inside the sequence, and the k bytes that are left count as one fault.
            bad = k;
            return 0;
        }
        uint8_t b = byte(pos + k);
        bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// The code point of the well-formed sequence of `len` bytes at `pos`.
char32_t code_point(std::string_view s, size_t pos, size_t len) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
    if (len == 1) return byte(0);
    // The mask strips the length bits of the lead byte. For E2 82 AC it is 0F, so c goes 2, 82,
    // 20AC in hex.
    char32_t c = byte(0) & (0xFF >> (len + 1));
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (byte(k) & 0x3F);
    return c;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        size_t bad = 0;
        size_t len = sequence_at(bytes, pos, bad);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: one bad byte grows to the three bytes of the replacement.
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        size_t bad = 0;
        size_t len = sequence_at(bytes, pos, bad);
        if (len == 0) {
            out += kReplacement;
            pos += bad;
        } else {
            out.append(bytes.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path &path) {
    // For display only, since different names can give the same text: the single bytes FE and FF
    // both turn into U+FFFD.
    return decode_lossy(path.native());
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Walks valid UTF-8 text character by character; `fn(pos, len, c)`.
template <class Fn>
void each_char(std::string_view text, Fn fn) {
    for (size_t pos = 0; pos < text.size();) {
        size_t bad = 0;
        size_t len = sequence_at(text, pos, bad);
        char32_t c = 0xFFFD;  // not expected in valid text; stepping on keeps it total
        if (len == 0) {
            len = bad;
        } else {
            c = code_point(text, pos, len);
        }
        fn(pos, len, c);
        pos += len;
    }
}

}  // namespace

std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    each_char(text, [&](size_t pos, size_t len, char32_t c) {
        // Judged by code point, because the bytes 80 to 9F also occur inside ordinary characters.
        // A carriage return is dropped, so CR LF becomes LF.
        bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (!control || c == '\t' || c == '\n') out.append(text.substr(pos, len));
    });
    return out;
}

std::string_view trim(std::string_view text) {
    // `first` at text.size() means that nothing but white space was seen. For "  a b " it becomes
    // 2 and `end` stops at 5, which keeps the inner space.
    size_t first = text.size(), end = 0;
    each_char(text, [&](size_t pos, size_t len, char32_t c) {
        if (is_white_space(c)) return;
        if (first == text.size()) first = pos;
        end = pos + len;
    });
    if (first == text.size()) return {};
    return text.substr(first, end - first);
}

std::vector<std::string_view> split_white_space(std::string_view text, size_t limit) {
    std::vector<std::string_view> pieces;
    size_t start = std::string_view::npos;
    bool done = false;
    // `start` is npos between runs. With limit 2, "a b c" gives "a" and "b"; the rest is dropped,
    // not joined to the last piece.
    each_char(text, [&](size_t pos, size_t, char32_t c) {
        if (done) return;
        if (is_white_space(c)) {
            if (start != std::string_view::npos) {
                pieces.push_back(text.substr(start, pos - start));
                start = std::string_view::npos;
                done = pieces.size() >= limit;
            }
        } else if (start == std::string_view::npos) {
            start = pos;
        }
    });
    // A run that reaches the end of the text has no white space after it to close it.
    if (!done && start != std::string_view::npos && pieces.size() < limit) {
        pieces.push_back(text.substr(start));
    }
    return pieces;
}

}  // namespace dictella::utf8
