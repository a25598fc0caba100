// The shell's identity and configuration, and the application context that start-up builds
// from them once and hands to the framework. Nothing here is read from a file at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/access_table.h"
#include "manifest/assets.h"
#include "manifest/permission_manifests.h"
#include "platform/platform.h"

namespace dictella {

struct AppIdentity {
    static constexpr std::string_view product_name = "Dictella";
    static constexpr std::string_view version = "0.1.16";
    static constexpr std::string_view identifier = "org.dictella.desktop";
    static constexpr std::string_view authors = "Dictella";
    static constexpr std::string_view description = "Dictella desktop shell";
    static constexpr std::string_view package_name = "dictella-desktop";
};

struct SemanticVersion {
    uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;     // empty: none
    std::string build_metadata;  // empty: none

    std::string to_string() const;
    friend bool operator==(const SemanticVersion &, const SemanticVersion &) = default;
};

// "MAJOR.MINOR.PATCH[-pre.release][+build.meta]", numbers without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string frontend_dist;              // "../dist", compiled in; never read at run time
    std::vector<std::string> bundle_icons;  // package icons, in order
    std::vector<WindowOptions> windows;     // empty: setup creates the windows
    std::optional<std::string> csp;         // none
    std::optional<std::string> dev_csp;     // none
    bool freeze_prototype = false;
    std::map<std::string, std::string> headers;  // none
    std::vector<std::string> capabilities;       // none given: the access table applies
    bool global_page_api = true;
    std::optional<Icon> tray_icon;   // none: setup builds the tray itself
    Json services = Json::object();  // no service configuration
};

// How pages reach commands: directly, with no isolation layer between them.
enum class PageMode { Plain };

struct PermissionAuthority {
    PermissionManifests manifests;
    AccessTable access;
};

struct AppContext {
    ShellConfig config;
    AssetTable assets;
    std::optional<Icon> default_window_icon;
    PackageInfo package_info;
    PageMode mode = PageMode::Plain;
    PermissionAuthority authority;
    // Injected at document start into every page, in order: the framework's page API (the
    // global object), then the clipboard and global-shortcut services' additions.
    std::vector<std::string> page_api_scripts;
};

ShellConfig build_shell_config();

// The icon for windows that set none (and the tray): 32 x 32 RGBA, compiled in from the
// package's 32-pixel image.
std::optional<Icon> default_window_icon();

// Assembles the context. Start-up passes the compiled-in assets (builtin_assets()) and the
// framework's scripts (framework::page_api_scripts()). Fails only when a compiled-in pattern
// or the version text does not parse, which start-up treats as fatal.
Result<AppContext> build_app_context(AssetTable assets, std::vector<std::string> page_api_scripts);

}  // namespace dictella
