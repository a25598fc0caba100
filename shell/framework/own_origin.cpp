#include "framework/own_origin.h"

#include <brotli/decode.h>

#include <memory>

#include "manifest/app_context.h"

namespace dictella::framework {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string content_type(std::string_view key) {
    auto ends = [key](std::string_view suffix) { return key.ends_with(suffix); };
    if (ends(".html")) return "text/html";
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    return "application/octet-stream";
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string resolve_asset_key(const AssetTable &assets, std::string_view request_path) {
    std::string_view path = request_path;
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string_view name = decoded;
    if (name.starts_with('/')) name.remove_prefix(1);
    std::string base = name.empty() ? std::string("index.html") : std::string(name);
    for (const std::string &candidate :
         {"/" + base, "/" + base + ".html", "/" + base + "/index.html"}) {
        if (assets.find(candidate)) return candidate;
    }
    return "/index.html";
}

std::optional<std::string> brotli_decompress(std::span<const uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;
    std::string out;
    const uint8_t *next_in = compressed.data();
    size_t available_in = compressed.size();
    uint8_t buffer[16384];
    for (;;) {
        uint8_t *next_out = buffer;
        size_t available_out = sizeof(buffer);
        BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char *>(buffer), sizeof(buffer) - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return available_in == 0 ? std::optional(out) : std::nullopt;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        return std::nullopt;  // an error, or a stream that ends early
    }
}

std::optional<ServedPage> serve_own_origin(const AppContext &context, const std::string &path) {
    std::string key = resolve_asset_key(context.assets, path);
    const Asset *asset = context.assets.find(key);
    if (!asset) return std::nullopt;
    auto body = brotli_decompress(asset->compressed);
    if (!body) return std::nullopt;
    ServedPage page;
    page.body = std::move(*body);
    page.mime = content_type(key);
    page.key = key;
    return page;
}

}  // namespace dictella::framework
