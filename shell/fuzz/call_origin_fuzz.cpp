// Page addresses as the access check reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "manifest/access_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const dictella::UrlPattern pattern =
        *dictella::UrlPattern::compile("https://dictella.app/*");
    std::string url(reinterpret_cast<const char *>(data), size);
    auto origin = dictella::parse_url_origin(url);
    bool matched = pattern.matches(url);
    if (matched && (!origin || origin->scheme != "https" || origin->host != "dictella.app" ||
                    !origin->port.empty())) {
        std::abort();
    }
    if (matched && dictella::is_local_page(url)) std::abort();
    (void)dictella::UrlPattern::compile(url);
    return 0;
}
