// The shell's own origin, on which the built-in pages are served.
#pragma once

#include <optional>
#include <string>

namespace dictella {
struct AppContext;
}

namespace dictella::framework {

// Scheme registered on the web context; pages on it count as the local origin.
inline constexpr const char* kOwnScheme = "dictella";
inline constexpr const char* kOwnOrigin = "dictella://localhost";

struct ServedPage {
    std::string body;  // decompressed
    std::string mime;  // "text/html"
};

// Resolves the path of a request on the own origin to a built-in page (with the fallbacks to
// ".html", "/index.html" and "index.html"); empty only when decompression fails.
std::optional<ServedPage> serve_own_origin(const AppContext& context, const std::string& path);

}  // namespace dictella::framework
