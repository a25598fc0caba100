// Strict standard base64 for recordings sent by the page: canonical "=" padding, no white
// space, zero unused bits. A fault is described in the words the page sees after "звук: ".
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace dictella::gigaam {

Result<std::string> decode_base64(std::string_view text);

}  // namespace dictella::gigaam
