/*
 * Turns tables of command names into permission manifests and resolves default sets into concrete
 * permissions. make_manifest derives an allow and a deny entry from each command name, and
 * build_permission_manifests collects the manifests under their keys. expand_default_set then
 * follows a set through the sets it refers to and returns pointers into those manifests, which
 * must therefore stay alive while the result is used. The name tables are built during static
 * initialisation, so nothing here may be called from another source's static initialiser.
 */
#include "manifest/permission_manifests.h"

#include <set>

namespace dictella {
namespace {

using Names = std::vector<std::string>;

// Default sets list allow permissions; the tables below give their commands.
Names allow_all(const Names &commands) {
    // Builds the identifiers the same way as make_manifest does, so that a default set's entry
    // finds its permission: "inner_size" becomes "allow-inner-size". If the two spellings drift
    // apart, the expansion fails with an unknown permission.
    Names out;
    for (const auto &c : commands) out.push_back("allow-" + permission_name(c));
    return out;
}

// Takes the names from kOwnCommands, so a new command there needs no change here. Commands
// declared with kNoManifest, such as get_hud_prefs, are left out; they get no permission and so no
// key in the access table, and check refuses them to pages as long as checks_own_commands is set.
Names app_manifest_commands() {
    Names out;
    for (const OwnCommand &command : kOwnCommands) {
        if (command.manifest == kAppManifestKey) out.emplace_back(command.name);
    }
    return out;
}

// These get allow and deny permissions, but the manifest's default set is empty and "core" does
// not refer to it, so the access table built from "core" holds no key for them.
const Names kClipboardCommands = {"clear",       "read_image",   "read_text", "write_html",
                                  "write_image", "write_secret", "write_text"};

// As with the clipboard commands, naming a command here defines its permissions without granting
// it to any page.
const Names kGlobalShortcutCommands = {"is_registered", "register", "register_all", "unregister",
                                       "unregister_all"};

// For each core group the first table defines which permissions exist and the Default table picks
// those that pages are granted. A name in the Default table must also stand in the first one, or
// the expansion of "core" fails and with it the building of the application context.
const Names kCoreAppCommands = {"app_hide",
                                "app_show",
                                "bundle_type",
                                "default_window_icon",
                                "exit",
                                "fetch_data_store_identifiers",
                                "fetch_profile_identifiers",
                                "identifier",
                                "name",
                                "register_listener",
                                "remove_data_store",
                                "remove_listener",
                                "remove_profile",
                                "set_app_theme",
                                "set_dock_visibility",
                                "supports_multiple_windows",
                                "toolkit_version",
                                "version"};
// Ten of the eighteen commands stay out, among them exit, app_hide and remove_data_store, so a
// page's call to them is refused. Adding a name here opens that command to the granted windows on
// the local and both service origins.
const Names kCoreAppDefault = {"version",         "name",
                               "toolkit_version", "identifier",
                               "bundle_type",     "register_listener",
                               "remove_listener", "supports_multiple_windows"};

const Names kCoreEventCommands = {"emit", "emit_to", "listen", "unlisten"};
// Holds the same four names as the table above in another order. The order decides only the
// sequence of the expansion; the access table is a map, so it has no effect on what is allowed.
const Names kCoreEventDefault = {"listen", "unlisten", "emit", "emit_to"};

const Names kCoreImageCommands = {"from_bytes", "from_path", "new", "rgba", "size"};
// Grants the whole group, from_path included; a command added to the table above still needs its
// own entry here before pages can call it.
const Names kCoreImageDefault = {"new", "from_bytes", "from_path", "rgba", "size"};

const Names kCoreMenuCommands = {"append",
                                 "create_default",
                                 "get",
                                 "insert",
                                 "is_checked",
                                 "is_enabled",
                                 "items",
                                 "new",
                                 "popup",
                                 "prepend",
                                 "remove",
                                 "remove_at",
                                 "set_accelerator",
                                 "set_as_app_menu",
                                 "set_as_help_menu_for_nsapp",
                                 "set_as_window_menu",
                                 "set_as_windows_menu_for_nsapp",
                                 "set_checked",
                                 "set_enabled",
                                 "set_icon",
                                 "set_text",
                                 "text"};
// Covers all 22 commands of the group, so at present nothing in it is held back. The two lists are
// kept apart, and a new menu command stays refused until it is named here too.
const Names kCoreMenuDefault = {"new",
                                "append",
                                "prepend",
                                "insert",
                                "remove",
                                "remove_at",
                                "items",
                                "get",
                                "popup",
                                "create_default",
                                "set_as_app_menu",
                                "set_as_window_menu",
                                "text",
                                "set_text",
                                "is_enabled",
                                "set_enabled",
                                "set_accelerator",
                                "set_as_windows_menu_for_nsapp",
                                "set_as_help_menu_for_nsapp",
                                "is_checked",
                                "set_checked",
                                "set_icon"};

const Names kCorePathCommands = {
    "basename",  "dirname", "extname",           "is_absolute",         "join",
    "normalize", "resolve", "resolve_directory", "resolve_external_bin"};
// Names the same nine commands as the table above, so the full group is granted.
const Names kCorePathDefault = {"resolve_directory",
                                "resolve_external_bin",
                                "resolve",
                                "normalize",
                                "join",
                                "dirname",
                                "extname",
                                "basename",
                                "is_absolute"};

// Serves both as the command table and as the default set, so a command added here is granted to
// pages at once, unlike in the other core groups.
const Names kCoreResourcesCommands = {"close"};

const Names kCoreTrayCommands = {"get_by_id",
                                 "new",
                                 "remove_by_id",
                                 "set_icon",
                                 "set_icon_as_template",
                                 "set_icon_templated",
                                 "set_icon_with_as_template",
                                 "set_menu",
                                 "set_native_icon",
                                 "set_show_menu_on_left_click",
                                 "set_show_menu_on_right_click",
                                 "set_temp_dir_path",
                                 "set_title",
                                 "set_tooltip",
                                 "set_visible",
                                 "show_menu"};
// Grants all 16 tray commands, those that create and remove tray icons included.
const Names kCoreTrayDefault = {"new",
                                "get_by_id",
                                "remove_by_id",
                                "set_icon",
                                "set_menu",
                                "set_tooltip",
                                "set_title",
                                "set_visible",
                                "set_temp_dir_path",
                                "set_icon_templated",
                                "set_native_icon",
                                "set_show_menu_on_left_click",
                                "set_show_menu_on_right_click",
                                "show_menu",
                                "set_icon_as_template",
                                "set_icon_with_as_template"};

const Names kCoreWebviewCommands = {"clear_all_browsing_data",
                                    "create_webview",
                                    "create_webview_window",
                                    "get_all_webviews",
                                    "internal_toggle_devtools",
                                    "print",
                                    "reparent",
                                    "set_webview_auto_resize",
                                    "set_webview_background_color",
                                    "set_webview_focus",
                                    "set_webview_position",
                                    "set_webview_size",
                                    "set_webview_zoom",
                                    "webview_close",
                                    "webview_hide",
                                    "webview_position",
                                    "webview_show",
                                    "webview_size"};
// Pages get three queries and the developer tools toggle. Commands that create, move, close or
// clear webviews are defined above but not granted.
const Names kCoreWebviewDefault = {"get_all_webviews", "webview_position", "webview_size",
                                   "internal_toggle_devtools"};

const Names kCoreWindowCommands = {"activity_name",
                                   "available_monitors",
                                   "center",
                                   "close",
                                   "create",
                                   "current_monitor",
                                   "cursor_position",
                                   "destroy",
                                   "get_all_windows",
                                   "hide",
                                   "inner_position",
                                   "inner_size",
                                   "internal_toggle_maximize",
                                   "is_always_on_top",
                                   "is_closable",
                                   "is_decorated",
                                   "is_enabled",
                                   "is_focused",
                                   "is_fullscreen",
                                   "is_maximizable",
                                   "is_maximized",
                                   "is_minimizable",
                                   "is_minimized",
                                   "is_resizable",
                                   "is_visible",
                                   "maximize",
                                   "minimize",
                                   "monitor_from_point",
                                   "outer_position",
                                   "outer_size",
                                   "primary_monitor",
                                   "request_user_attention",
                                   "scale_factor",
                                   "scene_identifier",
                                   "set_always_on_bottom",
                                   "set_always_on_top",
                                   "set_background_color",
                                   "set_badge_count",
                                   "set_badge_label",
                                   "set_closable",
                                   "set_content_protected",
                                   "set_cursor_grab",
                                   "set_cursor_icon",
                                   "set_cursor_position",
                                   "set_cursor_visible",
                                   "set_decorations",
                                   "set_effects",
                                   "set_enabled",
                                   "set_focus",
                                   "set_focusable",
                                   "set_fullscreen",
                                   "set_fullscreen_on_monitor",
                                   "set_icon",
                                   "set_ignore_cursor_events",
                                   "set_max_size",
                                   "set_maximizable",
                                   "set_min_size",
                                   "set_minimizable",
                                   "set_overlay_icon",
                                   "set_position",
                                   "set_progress_bar",
                                   "set_resizable",
                                   "set_shadow",
                                   "set_simple_fullscreen",
                                   "set_size",
                                   "set_size_constraints",
                                   "set_skip_taskbar",
                                   "set_theme",
                                   "set_title",
                                   "set_title_bar_style",
                                   "set_visible_on_all_workspaces",
                                   "show",
                                   "start_dragging",
                                   "start_resize_dragging",
                                   "theme",
                                   "title",
                                   "toggle_maximize",
                                   "unmaximize",
                                   "unminimize"};
// Of these 28 names, 27 only ask for state and internal_toggle_maximize alone changes a window.
// Commands such as close, set_size or start_dragging have permissions but stay refused, so pages
// cannot call them through the window group.
const Names kCoreWindowDefault = {"get_all_windows",    "scale_factor",
                                  "inner_position",     "outer_position",
                                  "inner_size",         "outer_size",
                                  "is_fullscreen",      "is_minimized",
                                  "is_maximized",       "is_focused",
                                  "is_decorated",       "is_resizable",
                                  "is_maximizable",     "is_minimizable",
                                  "is_closable",        "is_visible",
                                  "is_enabled",         "title",
                                  "current_monitor",    "primary_monitor",
                                  "monitor_from_point", "available_monitors",
                                  "cursor_position",    "theme",
                                  "is_always_on_top",   "activity_name",
                                  "scene_identifier",   "internal_toggle_maximize"};

// Walks the default set depth first and appends the permissions in the order the sets list them.
// The visiting set holds the keys on the path from the starting manifest to this one. On failure
// both visiting and out are left half-filled, which is harmless only because expand_default_set
// drops them.
Result<bool> expand_into(const PermissionManifests &manifests, std::string_view key,
                         std::set<std::string, std::less<>> &visiting,
                         std::vector<ManifestPermission> &out) {
    const PermissionManifest *manifest = find_manifest(manifests, key);
    if (!manifest) return Result<bool>::fail("unknown permission manifest " + std::string(key));
    // No default set is an error, while an empty one is valid and expands to nothing: the
    // application's manifest fails here, "clipboard-manager" gives an empty list.
    if (!manifest->default_set) {
        return Result<bool>::fail("permission manifest " + std::string(key) +
                                  " has no default set");
    }
    // insert reports false when the key is already on the current path. Without this check two
    // sets that refer to each other would recurse until the stack runs out.
    if (!visiting.insert(std::string(key)).second) {
        return Result<bool>::fail("default set of " + std::string(key) + " refers to itself");
    }
    static constexpr std::string_view kDefaultSuffix = ":default";
    for (const auto &entry : manifest->default_set->permissions) {
        // An entry with this suffix refers to another manifest's set: "core:window:default" has 19
        // characters, and dropping the last 8 leaves the key "core:window". The size test keeps a
        // bare ":default" from being read as a reference to an empty key; it goes on to the lookup
        // below and fails there.
        if (entry.size() > kDefaultSuffix.size() && entry.ends_with(kDefaultSuffix)) {
            auto nested = expand_into(
                manifests, std::string_view(entry).substr(0, entry.size() - kDefaultSuffix.size()),
                visiting, out);
            if (!nested) return nested;
            continue;
        }
        // Plain entries are looked up in the manifest that lists them, so a set can reach another
        // manifest's permissions only through that manifest's default set.
        const PermissionEntry *permission = manifest->permission(entry);
        if (!permission) {
            return Result<bool>::fail("default set of " + std::string(key) +
                                      " names unknown permission " + entry);
        }
        // Stores pointers, not copies. They stay valid while the manifests map lives, since a
        // std::map does not move its elements when others are added. The manifest goes along
        // because the access table needs its key to form the command's key.
        out.push_back({manifest, permission});
    }
    // The key leaves the path again, so a set reached twice by separate branches is expanded twice
    // and not taken for a cycle. Erasing goes through find because erase by key would need a
    // std::string.
    visiting.erase(visiting.find(key));
    return true;
}

}  // namespace

// The identifier is the full one with its prefix, such as "allow-get-all-windows"; an unknown one
// gives null. The pointer leads into this manifest.
const PermissionEntry *PermissionManifest::permission(std::string_view identifier) const {
    auto it = permissions.find(identifier);
    return it == permissions.end() ? nullptr : &it->second;
}

// Only the identifier is changed this way. The command names inside an entry keep their
// underscores, since calls are looked up by those: "allow-inner-size" still allows "inner_size".
std::string permission_name(std::string_view command) {
    std::string out(command);
    for (char &c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// Passing nullopt leaves the manifest without a default set, while an empty list gives it one that
// grants nothing; expand_into treats the two differently.
PermissionManifest make_manifest(std::string key, const std::vector<std::string> &commands,
                                 std::optional<std::vector<std::string>> default_set) {
    PermissionManifest manifest;
    manifest.key = std::move(key);
    for (const auto &command : commands) {
        std::string name = permission_name(command);
        // For "copy_text" this makes "allow-copy-text" and "deny-copy-text", both naming
        // "copy_text" but in different lists. The access table reads the allow list alone, so the
        // deny entry adds no grant.
        PermissionEntry allow{"allow-" + name, {command}, {}};
        PermissionEntry deny{"deny-" + name, {}, {command}};
        // The map's key is copied from the identifier before the entry is moved in. emplace keeps
        // an existing entry, so two commands that differ only in "_" and "-" would share the first
        // one's permissions.
        manifest.permissions.emplace(allow.identifier, std::move(allow));
        manifest.permissions.emplace(deny.identifier, std::move(deny));
    }
    if (default_set) {
        manifest.default_set = DefaultSet{};
        manifest.default_set->permissions = std::move(*default_set);
    }
    return manifest;
}

// The order of the calls does not matter: references between sets are plain text, resolved only
// when expand_default_set runs, so "core" may name groups that are added after it.
PermissionManifests build_permission_manifests() {
    PermissionManifests out;
    auto add = [&out](PermissionManifest manifest) {
        // The key is copied out before the manifest is moved, so the map's key and the manifest's
        // own key stay equal. A second manifest under the same key would be dropped silently.
        std::string key = manifest.key;
        out.emplace(std::move(key), std::move(manifest));
    };
    // There is no default set because build_access_table walks this manifest's permissions
    // directly and grants every command in it.
    add(make_manifest(std::string(kAppManifestKey), app_manifest_commands(), std::nullopt));
    add(make_manifest("clipboard-manager", kClipboardCommands, Names{}));
    // Has no commands of its own and only gathers the nine group sets. With the present tables it
    // expands to 97 permissions: 9 path, 4 event, 28 window, 4 webview, 8 app, 5 image, 1
    // resources, 22 menu and 16 tray. A new group needs both a manifest below and an entry here to
    // reach pages.
    add(make_manifest("core", {},
                      Names{"core:path:default", "core:event:default", "core:window:default",
                            "core:webview:default", "core:app:default", "core:image:default",
                            "core:resources:default", "core:menu:default", "core:tray:default"}));
    add(make_manifest("core:app", kCoreAppCommands, allow_all(kCoreAppDefault)));
    add(make_manifest("core:event", kCoreEventCommands, allow_all(kCoreEventDefault)));
    add(make_manifest("core:image", kCoreImageCommands, allow_all(kCoreImageDefault)));
    add(make_manifest("core:menu", kCoreMenuCommands, allow_all(kCoreMenuDefault)));
    add(make_manifest("core:path", kCorePathCommands, allow_all(kCorePathDefault)));
    add(make_manifest("core:resources", kCoreResourcesCommands, allow_all(kCoreResourcesCommands)));
    add(make_manifest("core:tray", kCoreTrayCommands, allow_all(kCoreTrayDefault)));
    add(make_manifest("core:webview", kCoreWebviewCommands, allow_all(kCoreWebviewDefault)));
    add(make_manifest("core:window", kCoreWindowCommands, allow_all(kCoreWindowDefault)));
    add(make_manifest("global-shortcut", kGlobalShortcutCommands, Names{}));
    return out;
}

// Returns null for an unknown key. The pointer leads into the map passed in, so that map must
// outlive it.
const PermissionManifest *find_manifest(const PermissionManifests &manifests,
                                        std::string_view key) {
    auto it = manifests.find(key);
    return it == manifests.end() ? nullptr : &it->second;
}

// Starts with an empty path and an empty result, and returns the list only when the whole walk
// succeeded, so callers never see a partial expansion. The list may hold the same permission more
// than once if sets overlap. Do not pass a temporary map, as the entries point into it.
Result<std::vector<ManifestPermission>> expand_default_set(const PermissionManifests &manifests,
                                                           std::string_view key) {
    std::set<std::string, std::less<>> visiting;
    std::vector<ManifestPermission> out;
    auto done = expand_into(manifests, key, visiting, out);
    if (!done) return done.status();
    return out;
}

}  // namespace dictella
