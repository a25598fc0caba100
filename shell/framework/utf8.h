// UTF-8 as the services read outside bytes: strict checks, lossy decoding with U+FFFD, control
// characters dropped and trimming of Unicode White_Space (curl's messages, the engine's
// output, sign-in requests).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dictella::utf8 {

bool is_valid(std::string_view bytes);

// Every ill-formed sequence becomes U+FFFD, one per maximal ill-formed subpart.
std::string decode_lossy(std::string_view bytes);

// A path as text for a page; whatever is not valid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path &path);

bool is_white_space(char32_t c);

// Valid UTF-8 text without its control characters (C0, DEL and C1) other than tab and line
// feed: what a page may show of text from another program.
std::string without_controls(std::string_view text);

// Both ends of valid UTF-8 text stripped of White_Space characters.
std::string_view trim(std::string_view text);

// The first `limit` runs of non-white-space characters of valid UTF-8 text.
std::vector<std::string_view> split_white_space(std::string_view text, size_t limit);

}  // namespace dictella::utf8
