// The permission vocabulary: thirteen compiled-in manifests, each a group of commands with one
// "allow-" and one "deny-" permission per command, and (all but the application's own) a
// default set.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/own_commands.h"
#include "platform/result.h"

namespace dictella {

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allow;  // command names
    std::vector<std::string> deny;
};

struct DefaultSet {
    std::string identifier = "default";
    std::string description;
    // A permission of the same manifest, or "<manifest key>:default" for another manifest's set.
    std::vector<std::string> permissions;
};

struct PermissionManifest {
    std::string key;
    std::optional<DefaultSet> default_set;
    std::map<std::string, PermissionEntry, std::less<>> permissions;  // by identifier, byte order

    const PermissionEntry *permission(std::string_view identifier) const;
};

using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// The text after "allow-" / "deny-": the command name with every "_" turned into "-".
std::string permission_name(std::string_view command);

// A manifest holding the two permissions of every command, and the given default set.
PermissionManifest make_manifest(std::string key, const std::vector<std::string> &commands,
                                 std::optional<std::vector<std::string>> default_set);

// The thirteen manifests, keyed "__app-acl__", "clipboard-manager", "core", "core:app", ...;
// the application's own holds the own commands declared with its key.
PermissionManifests build_permission_manifests();

const PermissionManifest *find_manifest(const PermissionManifests &manifests, std::string_view key);

// A permission together with the manifest that holds it.
struct ManifestPermission {
    const PermissionManifest *manifest;
    const PermissionEntry *entry;
};

// The permissions that a manifest's default set stands for, references to other manifests'
// sets expanded in place. Fails on a manifest without a default set, an unknown permission or
// manifest, or a reference cycle.
Result<std::vector<ManifestPermission>> expand_default_set(const PermissionManifests &manifests,
                                                           std::string_view key);

}  // namespace dictella
