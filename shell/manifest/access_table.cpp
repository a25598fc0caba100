/*
 * Decides whether a page's command call may go on, by comparing the call's origin and window label
 * with a table of grants. Addresses and patterns are both reduced to the same normalised origin,
 * so matching them is plain equality of scheme, host and port. build_access_table compiles the
 * patterns once and fills the table from the permission manifests; check then looks a command up
 * by its key, tries the denials first and hands back the grants that matched. Text that yields no
 * origin matches no grant.
 */
#include "manifest/access_table.h"

#include <fnmatch.h>
#include <glib.h>

#include <algorithm>
#include <memory>

namespace dictella {
namespace {

// Folds ASCII letters only, whatever the locale; other bytes, such as those of a UTF-8 host, pass
// unchanged.
std::string ascii_lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The port a URL of this scheme uses when it names none; -1 for schemes without one.
int default_port(const std::string &scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    return -1;
}

// Gives an empty text both for no port (-1) and for the scheme's default, so https with 443 equals
// https without a port, while 8443 stays "8443". A scheme without a default keeps whatever port is
// named.
std::string effective_port(const std::string &scheme, int port) {
    if (port < 0 || port == default_port(scheme)) return "";
    return std::to_string(port);
}

bool valid_scheme(const std::string &scheme) {
    if (scheme.empty() || !g_ascii_isalpha(scheme[0])) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::optional<UrlOrigin> parse_url_origin(const std::string &url) {
    // Only scheme and authority take part in a match, so the rest of the address (where
    // browsers allow characters a strict URI parser refuses) is cut off first. The authority
    // ends where browsers end it: at "/", "?" or "#", and in web addresses also at "\\",
    // which they read as "/".
    auto colon = url.find(':');
    // The first colon must begin "://", so about:blank, data: addresses and a bare "null" end
    // here.
    if (colon == std::string::npos || url.compare(colon, 3, "://") != 0) return std::nullopt;
    std::string scheme = ascii_lower(url.substr(0, colon));
    if (!valid_scheme(scheme)) return std::nullopt;
    size_t authority_start = colon + 3;
    const bool web = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                     scheme == "ftp" || scheme == "file";
    size_t authority_end = url.find_first_of(web ? "/?#\\" : "/?#", authority_start);
    if (authority_end == std::string::npos) authority_end = url.size();
    std::string authority = url.substr(authority_start, authority_end - authority_start);
    if (authority.empty()) return std::nullopt;
    // g_uri_parse reads a C string and would stop at a zero byte, so the host compared would be
    // shorter than the one in the address.
    if (authority.find('\0') != std::string::npos) return std::nullopt;

    std::string head = scheme + "://" + authority + "/";
    GError *error = nullptr;
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
        g_uri_parse(head.c_str(), G_URI_FLAGS_NONE, &error), &g_uri_unref);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    const char *host = g_uri_get_host(uri.get());
    if (!host || !*host) return std::nullopt;
    return UrlOrigin{scheme, ascii_lower(host), effective_port(scheme, g_uri_get_port(uri.get()))};
}

bool is_local_page(const std::string &url) {
    static const std::optional<UrlOrigin> own = parse_url_origin(kOwnOrigin);
    auto origin = parse_url_origin(url);
    return own && origin && *origin == *own;
}

std::string frame_call_origin(const std::string &origin, const std::string &url) {
    auto own = parse_url_origin(origin);
    if (!own) return "";
    auto at = parse_url_origin(url);
    // Both sides are compared as normalised origins, so an address that spells out the default
    // port is still returned as it stands. An address on another origin yields the document's
    // origin instead.
    return at && *at == *own ? url : origin;
}

Result<GlobPattern> GlobPattern::compile(std::string pattern) {
    if (pattern.empty()) return Result<GlobPattern>::fail("empty window pattern");
    // fnmatch reads an unclosed "[" literally; a pattern meaning that is a typo.
    for (size_t i = 0; i < pattern.size(); ++i) {
        // An escaped character is stepped over, so "\[" opens no class.
        if (pattern[i] == '\\') {
            ++i;
        } else if (pattern[i] == '[') {
            // A "]" right after "[" belongs to the class, so the search starts two characters on:
            // in "[]a]" it passes the one at index 1 and finds the close at 3.
            size_t close = pattern.find(']', i + 2);
            if (close == std::string::npos) {
                return Result<GlobPattern>::fail("unclosed character class in pattern " + pattern);
            }
            i = close;
        }
    }
    return GlobPattern(std::move(pattern));
}

bool GlobPattern::matches(const std::string &label) const {
    // With no flags set, "*" also matches "/" and a leading dot.
    return fnmatch(pattern_.c_str(), label.c_str(), 0) == 0;
}

Result<UrlPattern> UrlPattern::compile(const std::string &pattern) {
    auto fail = [&pattern](const std::string &why) {
        return Result<UrlPattern>::fail("invalid URL pattern " + pattern + ": " + why);
    };
    auto scheme_end = pattern.find("://");
    if (scheme_end == std::string::npos) return fail("no scheme");
    auto path_start = pattern.find('/', scheme_end + 3);
    if (path_start == std::string::npos ||
        pattern.compare(path_start, std::string::npos, "/*") != 0) {
        return fail("only patterns ending in \"/*\" after the host are supported");
    }
    std::string prefix = pattern.substr(0, path_start);
    // The prefix is compared literally later, so a wildcard in it could not work as one, and user
    // information before "@" would be lost, as an origin has no place for it.
    if (prefix.find_first_of("*?{}()+@\\#") != std::string::npos) {
        return fail("only a plain scheme, host and port are supported before \"/*\"");
    }
    auto origin = parse_url_origin(prefix + "/");
    if (!origin) return fail("not an absolute URL");
    UrlPattern out;
    out.text_ = pattern;
    out.origin_ = *origin;
    return out;
}

bool UrlPattern::matches(const std::string &url) const {
    auto origin = parse_url_origin(url);
    return origin && *origin == origin_;
}

// A local call matches no Remote grant, even one whose pattern names the shell's own origin, and a
// Remote grant without a pattern matches nothing.
bool GrantContext::matches(bool local_call, const std::string &page_url) const {
    if (kind == Kind::Local) return local_call;
    return !local_call && pattern && pattern->matches(page_url);
}

std::optional<std::vector<const CommandGrant *>> AccessTable::check(
    std::string_view key, const std::string &window_label, const std::string &webview_label,
    const std::string &page_url) const {
    // An empty list means allowed without any grant, while refusal is nullopt, so callers must
    // test the optional and not the list.
    if (!checks_own_commands && !key.starts_with("plugin:"))
        return std::vector<const CommandGrant *>{};
    const bool local = is_local_page(page_url);
    // A denial matches by origin alone, whatever the window or webview label, and outweighs any
    // grant below.
    if (auto it = denied.find(key); it != denied.end()) {
        for (const auto &grant : it->second) {
            if (grant.context.matches(local, page_url)) return std::nullopt;
        }
    }
    auto it = allowed.find(key);
    if (it == allowed.end()) return std::nullopt;
    // The kept pointers lead into this table, so they hold only while it lives and its grants stay
    // unchanged.
    std::vector<const CommandGrant *> kept;
    for (const auto &grant : it->second) {
        if (!grant.context.matches(local, page_url)) continue;
        auto any = [](const std::vector<GlobPattern> &patterns, const std::string &label) {
            return std::any_of(patterns.begin(), patterns.end(),
                               [&label](const GlobPattern &p) { return p.matches(label); });
        };
        // One matching label is enough. build_access_table fills in windows only, so for its
        // grants the window label decides.
        if (any(grant.webviews, webview_label) || any(grant.windows, window_label))
            kept.push_back(&grant);
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::string core_command_key(std::string_view group, std::string_view command) {
    return "plugin:" + std::string(group) + "|" + std::string(command);
}

std::string refusal_text(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

// The grants are built first and then copied under each command key, so every command in the table
// carries the same three: local, web origin and second origin.
Result<AccessTable> build_access_table(const PermissionManifests &manifests,
                                       std::string_view web_origin,
                                       std::string_view second_origin) {
    std::vector<CommandGrant> grants;
    auto add_grant = [&grants](GrantContext context) -> Status {
        CommandGrant grant;
        for (const char *label : {"hud", "main"}) {
            auto pattern = GlobPattern::compile(label);
            if (!pattern) return pattern.status();
            grant.windows.push_back(std::move(*pattern));
        }
        grant.context = std::move(context);
        grants.push_back(std::move(grant));
        return Status::ok();
    };
    if (auto s = add_grant(GrantContext{GrantContext::Kind::Local, std::nullopt}); !s) return s;
    for (std::string_view origin : {web_origin, second_origin}) {
        auto pattern = UrlPattern::compile(std::string(origin) + "/*");
        if (!pattern) return pattern.status();
        if (auto s = add_grant(GrantContext{GrantContext::Kind::Remote, std::move(*pattern)}); !s)
            return s;
    }

    AccessTable table;
    const PermissionManifest *app = find_manifest(manifests, kAppManifestKey);
    if (!app) return Status::fail("no permission manifest " + std::string(kAppManifestKey));
    for (const auto &[identifier, permission] : app->permissions) {
        for (const auto &name : permission.allow) table.allowed.emplace(name, grants);
    }
    auto core = expand_default_set(manifests, "core");
    if (!core) return core.status();
    for (const ManifestPermission &granted : *core) {
        std::string_view group = granted.manifest->key;
        // Five is the length of "core:", so the command title of "core:window" gets the key
        // "plugin:window|title".
        if (group.starts_with("core:")) group.remove_prefix(5);
        for (const auto &name : granted.entry->allow) {
            table.allowed.emplace(core_command_key(group, name), grants);
        }
    }
    table.checks_own_commands = true;
    return table;
}

}  // namespace dictella
