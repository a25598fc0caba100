/*
 * Turns window options into the address to load. A built-in page is joined to the shell's own
 * origin unchecked, while a remote address is trimmed, parsed by GLib and, for the web schemes,
 * held to stricter host rules. Checking and loading use the same trimming, so the text that passed
 * is the text returned.
 */
#include "framework/window_address.h"

#include <glib.h>

#include <cstring>
#include <string_view>

#include "manifest/access_table.h"

namespace dictella::framework {
namespace {

bool is_special_scheme(const char *scheme) {
    for (const char *special : {"http", "https", "ws", "wss", "ftp"}) {
        if (g_ascii_strcasecmp(scheme, special) == 0) return true;
    }
    return false;
}

// Characters that web browsers refuse in a host name.
bool has_forbidden_host_character(const char *host) {
    for (const char *c = host; *c; ++c) {
        // Without the cast, bytes above 7F would be negative where char is signed and would count
        // as blanks; as it is, non-ASCII host names pass.
        auto byte = static_cast<unsigned char>(*c);
        if (byte <= 0x20 || byte == 0x7F) return true;
        if (std::string_view("#%/:<>?@[\\]^|").find(*c) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string without_surrounding_blanks(const std::string &url) {
    size_t first = 0, end = url.size();
    while (first < end && static_cast<unsigned char>(url[first]) <= 0x20) ++first;
    while (end > first && static_cast<unsigned char>(url[end - 1]) <= 0x20) --end;
    return url.substr(first, end - first);
}

Status check_absolute_url(const std::string &url) {
    std::string trimmed = without_surrounding_blanks(url);
    GError *error = nullptr;
    GUri *uri = g_uri_parse(trimmed.c_str(), G_URI_FLAGS_PARSE_RELAXED, &error);
    if (!uri) {
        // The text is copied before the error that owns it is freed.
        std::string message = error ? error->message : "invalid URL";
        g_clear_error(&error);
        return Status::fail(message);
    }
    // From here the result is collected instead of returned early, so that each path reaches the
    // unref below.
    Status verdict = Status::ok();
    // The parser got a C string and saw only the part before a NUL, so the whole text is searched
    // here.
    if (trimmed.find('\0') != std::string::npos) {
        verdict = Status::fail("invalid URL character");
    } else if (is_special_scheme(g_uri_get_scheme(uri))) {
        const char *host = g_uri_get_host(uri);
        if (host && !*host) {
            verdict = Status::fail("empty host");
        } else if (host && !std::strchr(host, ':') && has_forbidden_host_character(host)) {
            // An IPv6 literal comes back without its brackets, hence the colon test.
            verdict = Status::fail("invalid domain character");
        }
    }
    g_uri_unref(uri);
    return verdict;
}

Result<std::string> window_address(const WindowOptions &options) {
    using R = Result<std::string>;
    // The slash is added here, so `url` is a path without a leading one.
    if (options.own_page) return R(std::string(kOwnOrigin) + "/" + options.url);
    if (Status parsed = check_absolute_url(options.url); !parsed) {
        return R::fail("the window address \"" + options.url +
                       "\" is not an absolute URL: " + parsed.error());
    }
    return R(without_surrounding_blanks(options.url));
}

}  // namespace dictella::framework
