// Page addresses as the access check reads them, and frames' reports of their origin.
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

    // Read as a frame's report, "origin\naddress": the call origin is empty, the address or
    // the origin, and it never leaves the reported origin.
    auto cut = url.find('\n');
    std::string frame_origin = url.substr(0, cut);
    std::string frame_url = cut == std::string::npos ? "" : url.substr(cut + 1);
    std::string call = dictella::frame_call_origin(frame_origin, frame_url);
    auto reported = dictella::parse_url_origin(frame_origin);
    if (!reported && !call.empty()) std::abort();
    if (!call.empty()) {
        if (call != frame_url && call != frame_origin) std::abort();
        auto judged = dictella::parse_url_origin(call);
        if (!judged || *judged != *reported) std::abort();
    }
    return 0;
}
