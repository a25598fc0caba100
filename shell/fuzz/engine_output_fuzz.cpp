// What the engine prints, as arbitrary bytes on either output: the page's text or error text
// is valid UTF-8 without control characters other than tab and line feed, and an answered
// text is never empty nor begins or ends with white space.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/utf8.h"
#include "services/transcribe.h"

namespace {

bool fit_for_a_page(std::string_view text) {
    if (!dictella::utf8::is_valid(text)) return false;
    return dictella::utf8::without_controls(text) == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    dictella::ProcessOutput output;
    output.status.code = data[0] % 2 ? 3 : 0;
    std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    output.out = bytes;
    output.err = bytes;
    auto answer = dictella::gigaam::engine_answer(output);
    if (!answer) {
        if (!fit_for_a_page(answer.error())) std::abort();
        return 0;
    }
    const std::string &text = *answer;
    if (text.empty() || !fit_for_a_page(text) || dictella::utf8::trim(text) != text) std::abort();
    return 0;
}
