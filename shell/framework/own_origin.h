// The shell's own origin, on which the built-in pages are served.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dictella {
struct AppContext;
class AssetTable;
}  // namespace dictella

namespace dictella::framework {

struct ServedPage {
    std::string body;               // decompressed
    std::string mime;               // "text/html"
    std::string key;                // the asset that answered, "/index.html"
    std::string charset = "utf-8";  // the pages are UTF-8 (index.html declares no character set)

    // For the response header: "text/html; charset=utf-8".
    std::string content_type() const { return mime + "; charset=" + charset; }
};

// Resolves the path of a request on the own origin to a built-in page (with the fallbacks to
// ".html", "/index.html" and "index.html"); empty only when decompression fails.
std::optional<ServedPage> serve_own_origin(const AppContext &context, const std::string &path);

// The steps of serving, apart for tests and fuzzing. Invalid escapes stay as they are.
std::string percent_decode(std::string_view text);
// The key of the asset that answers a request path; always a key of the table when the table
// holds "/index.html".
std::string resolve_asset_key(const AssetTable &assets, std::string_view request_path);
// Empty when the data is no complete Brotli stream.
std::optional<std::string> brotli_decompress(std::span<const uint8_t> compressed);

}  // namespace dictella::framework
