// The recording's base64 decoder on arbitrary text: it either refuses with one of its four
// descriptions or decodes, and whatever it accepts is canonical, so encoding it again gives
// back the very same text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/services/base64_encode.h"
#include "services/base64.h"

namespace {

bool known_fault(const std::string &error) {
    for (const char *start :
         {"Invalid symbol ", "Invalid input length: ", "Invalid last symbol ", "Invalid padding"}) {
        if (error.rfind(start, 0) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto decoded = dictella::gigaam::decode_base64(text);
    if (!decoded) {
        if (!known_fault(decoded.error())) std::abort();
        return 0;
    }
    if (dictella::testing::encode_base64(*decoded) != text) std::abort();
    return 0;
}
