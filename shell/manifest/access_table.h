// Which window, on which origin, may call which command: the resolved access table, and the
// check that every page call passes before any handler sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/permission_manifests.h"
#include "platform/result.h"

namespace dictella {

// A window or webview label pattern in glob syntax ("*", "?", "[...]").
class GlobPattern {
  public:
    static Result<GlobPattern> compile(std::string pattern);
    bool matches(const std::string &label) const;
    const std::string &text() const { return pattern_; }

  private:
    explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
    std::string pattern_;
};

// The parts of an absolute URL that origins are compared by, normalised the way browsers do
// (lower-case scheme and host, default port dropped). Empty for text that is no absolute URL.
struct UrlOrigin {
    std::string scheme, host, port;
    friend bool operator==(const UrlOrigin &, const UrlOrigin &) = default;
};
std::optional<UrlOrigin> parse_url_origin(const std::string &url);

// A URL pattern of the form "<scheme>://<host>[:<port>]/*": the scheme, host and port must
// match exactly, the path may be anything, the query and fragment are not constrained, as in
// the URL Pattern standard's reading of such a text.
class UrlPattern {
  public:
    static Result<UrlPattern> compile(const std::string &pattern);
    bool matches(const std::string &url) const;
    const std::string &text() const { return text_; }

  private:
    UrlPattern() = default;
    std::string text_;
    UrlOrigin origin_;
};

// Scheme the shell serves its built-in pages on; pages on its origin count as local calls.
inline constexpr const char *kOwnScheme = "dictella";
inline constexpr const char *kOwnOrigin = "dictella://localhost";

// True when a page at this address is one the shell serves itself (its own origin).
bool is_local_page(const std::string &url);

// The call origin of a page call made in a frame, from what the frame's document reports of
// itself: its serialised origin and its address. The address when it lies on that origin; the
// origin itself for a document that inherits it (about:srcdoc, about:blank); empty, which no
// grant matches, for an opaque origin ("null": data: frames, sandboxed frames).
std::string frame_call_origin(const std::string &origin, const std::string &url);

struct GrantContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::optional<UrlPattern> pattern;  // for Remote

    bool matches(bool local_call, const std::string &page_url) const;
};

struct CommandGrant {
    std::optional<uint64_t> scope;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    GrantContext context;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessTable {
    GrantMap allowed;
    GrantMap denied;
    std::map<uint64_t, nlohmann::json> command_scopes;
    std::map<std::string, nlohmann::json, std::less<>> global_scopes;
    bool checks_own_commands = true;

    // The grants under which the call may go on, or none when it is refused. `page_url` is
    // the call's origin (`Call::origin`): the calling frame's address, or its serialised
    // origin; empty for an opaque origin.
    std::optional<std::vector<const CommandGrant *>> check(std::string_view key,
                                                           const std::string &window_label,
                                                           const std::string &webview_label,
                                                           const std::string &page_url) const;
};

// The key of a command of a framework group: "plugin:" + group + "|" + command. The group of a
// core manifest is its key without "core:" ("core:window" is the group "window").
std::string core_command_key(std::string_view group, std::string_view command);

// The page's rejection text for a call that the table does not allow.
std::string refusal_text(std::string_view key);

// The table that the manifests grant: every allow permission of the application's manifest
// under the command's plain name, and the expansion of the "core" default set under
// core_command_key, each under the windows "hud" and "main" on the local origin and on the two
// service origins. Fails when a pattern does not compile or the default sets do not expand.
Result<AccessTable> build_access_table(const PermissionManifests &manifests,
                                       std::string_view web_origin, std::string_view second_origin);

}  // namespace dictella
