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

// Creates the file anew, for the user alone, and writes header and samples; a file cut short
// by a failed write is deleted.
Status write_wav_file(const std::filesystem::path &path, std::string_view pcm);

}  // namespace dictella::gigaam
