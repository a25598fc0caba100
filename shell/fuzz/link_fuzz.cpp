// The link allow-list on arbitrary addresses: whatever it lets through under the installer
// folder is still in that folder once a browser has resolved the dot segments of its path.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/settings.h"
#include "services/links.h"

namespace {

constexpr std::string_view kFolder = "/dictella/desktop/";

// The path as a browser requests it: tabs and line breaks gone, up to "?" or "#", "\" read as
// "/", and "." and ".." (any dot written "%2e" or "%2E") resolved.
std::string resolved_path(std::string_view path) {
    std::string clean;
    for (char c : path) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '?' || c == '#') break;
        clean += c == '\\' ? '/' : c;
    }
    std::vector<std::string> kept;
    size_t start = 1;  // after the leading "/"
    for (;;) {
        size_t end = clean.find('/', start);
        std::string segment = clean.substr(start, end == std::string::npos ? end : end - start);
        std::string dots;
        for (char c : segment)
            dots += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (size_t at; (at = dots.find("%2e")) != std::string::npos;) dots.replace(at, 3, ".");
        bool last = end == std::string::npos;
        if (dots == "..") {
            if (!kept.empty()) kept.pop_back();
            if (last) kept.emplace_back();
        } else if (dots == ".") {
            if (last) kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto &segment : kept) out += "/" + segment;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    const std::string origin(dictella::settings::update_origin);
    std::string address = origin + std::string(kFolder) + std::string(rest);
    if (dictella::is_allowed_link(address) &&
        resolved_path(std::string_view(address).substr(origin.size())).rfind(kFolder, 0) != 0) {
        std::abort();
    }
    (void)dictella::is_allowed_link(rest);
    return 0;
}
