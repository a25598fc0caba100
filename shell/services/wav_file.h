// The temporary recording handed to the engine: a 44-byte header for 16 kHz mono 16-bit PCM
// followed by the page's bytes exactly as they came (no pad byte for an odd count).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace dictella::gigaam {

std::array<uint8_t, 44> wav_header(uint32_t data_bytes);

// Creates (or truncates) the file and writes header and samples. The file stays when a write
// fails part way.
Status write_wav_file(const std::filesystem::path &path, std::string_view pcm);

}  // namespace dictella::gigaam
