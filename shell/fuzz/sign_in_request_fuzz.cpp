// The sign-in listener's request reading on arbitrary bytes, as a local program or a page
// could send them: parsing never fails, and every field comes out as valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/utf8.h"
#include "services/sign_in.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    auto request =
        dictella::update::parse_sign_in_request(bytes.substr(0, dictella::update::kRequestLimit));
    for (const auto *field : {&request.state, &request.token, &request.exp}) {
        if (!dictella::utf8::is_valid(*field)) std::abort();
    }
    auto decoded = dictella::update::url_decode(bytes);
    if (!dictella::utf8::is_valid(decoded) || decoded.size() > 3 * bytes.size()) std::abort();
    return 0;
}
