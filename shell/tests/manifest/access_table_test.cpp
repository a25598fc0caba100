// The permission vocabulary and the access table against their published figures, and the
// check against a table of calls: who may call what, from which window and address.
#include "manifest/access_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "manifest/permission_manifests.h"
#include "manifest/settings.h"

namespace dictella {
namespace {

const std::string kWeb(settings::web_origin);
const std::string kSecond(settings::second_origin);

// The function returns a value, so ASSERT cannot be used. If the build fails, the caller gets an
// empty table: the failure is recorded here, and no failed result is dereferenced.
AccessTable table() {
    auto built = build_access_table(build_permission_manifests(), settings::web_origin,
                                    settings::second_origin);
    EXPECT_TRUE(built.is_ok()) << built.error();
    return built.is_ok() ? std::move(*built) : AccessTable{};
}

TEST(PermissionManifests, FiguresAndNamingRule) {
    PermissionManifests manifests = build_permission_manifests();
    std::vector<std::string> keys;
    for (const auto &[key, manifest] : manifests) {
        EXPECT_EQ(key, manifest.key);
        keys.push_back(key);
    }
    // Comparing vectors fixes the order as well as the names. In byte order the underscore (0x5f)
    // comes before the lower-case letters (from 0x61), so the application's own manifest is first.
    EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "clipboard-manager", "core",
                                              "core:app", "core:event", "core:image", "core:menu",
                                              "core:path", "core:resources", "core:tray",
                                              "core:webview", "core:window", "global-shortcut"}));
    size_t commands = 0, permissions = 0, default_sets = 0;
    for (const auto &[key, manifest] : manifests) {
        if (manifest.default_set) {
            ++default_sets;
            EXPECT_EQ(manifest.default_set->identifier, "default");
            EXPECT_EQ(manifest.default_set->description, "");
        }
        std::set<std::string> allowed, denied;
        bool seen_deny = false;
        for (const auto &[id, entry] : manifest.permissions) {
            ++permissions;
            EXPECT_EQ(id, entry.identifier);
            // Command names use underscores and permission names use hyphens. The command
            // hud_stop_from_main gives allow-hud-stop-from-main and deny-hud-stop-from-main.
            EXPECT_EQ(id.find('_'), std::string::npos) << id;
            // Each permission carries exactly one command, in exactly one of its two lists. This
            // has to be an ASSERT, because the next line takes element 0 of whichever list is not
            // empty.
            ASSERT_EQ(entry.allow.size() + entry.deny.size(), 1u) << id;
            const std::string &command = entry.allow.empty() ? entry.deny[0] : entry.allow[0];
            std::string prefix = entry.allow.empty() ? "deny-" : "allow-";
            EXPECT_EQ(id, prefix + permission_name(command));
            // Byte order puts every allow- before every deny-.
            if (prefix == "deny-")
                seen_deny = true;
            else
                EXPECT_FALSE(seen_deny) << id;
            (entry.allow.empty() ? denied : allowed).insert(command);
        }
        // Each command has both an allow and a deny permission. The totals below depend on it: 205
        // commands make 410 permissions.
        EXPECT_EQ(allowed, denied) << key;
        commands += allowed.size();
    }
    EXPECT_EQ(commands, 205u);
    EXPECT_EQ(permissions, 410u);
    // Of the 13 manifests only __app-acl__ has no default set. Its 42 permissions are 21 own
    // commands counted twice.
    EXPECT_EQ(default_sets, 12u);
    EXPECT_FALSE(manifests.at("__app-acl__").default_set);
    EXPECT_EQ(manifests.at("__app-acl__").permissions.size(), 42u);
    // These sets exist but are empty, which is different from having no set. Expanding an empty
    // set grants nothing, while asking for a set that does not exist is an error.
    EXPECT_TRUE(manifests.at("clipboard-manager").default_set->permissions.empty());
    EXPECT_TRUE(manifests.at("global-shortcut").default_set->permissions.empty());
    const PermissionEntry *stop =
        manifests.at("__app-acl__").permission("allow-hud-stop-from-main");
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->allow, std::vector<std::string>{"hud_stop_from_main"});
    // The HUD preference command has no permission entry at all, so no set could grant it by name.
    EXPECT_EQ(manifests.at("__app-acl__").permission("allow-get-hud-prefs"), nullptr);
}

TEST(PermissionManifests, CoreDefaultSetExpandsToTheNinety7GrantedCommands) {
    PermissionManifests manifests = build_permission_manifests();
    // A default set may name other sets as well as single permissions, and the expansion follows
    // them down to the permissions. Each result also keeps the manifest it came from, since the
    // permission name alone does not tell the group.
    auto expanded = expand_default_set(manifests, "core");
    ASSERT_TRUE(expanded.is_ok()) << expanded.error();
    ASSERT_EQ(expanded->size(), 97u);
    // In the order of the core set's entries: path first, tray last.
    EXPECT_EQ(expanded->front().entry->identifier, "allow-resolve-directory");
    EXPECT_EQ(expanded->front().manifest->key, "core:path");
    EXPECT_EQ(expanded->back().entry->identifier, "allow-set-icon-with-as-template");
    EXPECT_EQ(expanded->back().manifest->key, "core:tray");

    // Each core group's own default set, taken alone, against the access table's framework
    // entries: the core set names all nine, and the table holds no more and no fewer.
    std::map<std::string, size_t> per_group;
    std::set<std::string> from_manifests;
    for (const auto &[key, manifest] : manifests) {
        // The plain key "core" has no colon and is skipped here, so its combined set is not
        // counted on top of the nine groups.
        if (!key.starts_with("core:")) continue;
        auto set = expand_default_set(manifests, key);
        ASSERT_TRUE(set.is_ok()) << set.error();
        for (const ManifestPermission &p : *set) {
            ASSERT_EQ(p.entry->allow.size(), 1u) << p.entry->identifier;
            // Five characters, "core:", are cut off, because page calls name the group without
            // them. The key core:event with the command listen becomes plugin:event|listen.
            from_manifests.insert(core_command_key(key.substr(5), p.entry->allow[0]));
            ++per_group[key.substr(5)];
        }
    }
    // The nine figures add up to 97, the size of the core set expanded above. A command added to a
    // group's default set changes both numbers and the access table's figures below.
    EXPECT_EQ(per_group, (std::map<std::string, size_t>{{"app", 8},
                                                        {"event", 4},
                                                        {"image", 5},
                                                        {"menu", 22},
                                                        {"path", 9},
                                                        {"resources", 1},
                                                        {"tray", 16},
                                                        {"webview", 4},
                                                        {"window", 28}}));
    std::set<std::string> granted_core, granted_own;
    // The range loop binds to a member of the temporary that table() returns, and this keeps the
    // whole table alive until the loop ends. Keys with the prefix plugin: belong to the framework,
    // the rest to the application.
    for (const auto &[key, grants] : table().allowed)
        (key.starts_with("plugin:") ? granted_core : granted_own).insert(key);
    // The set drops duplicates, so 97 here against the sum of 97 above means that no two groups
    // produce the same key.
    EXPECT_EQ(from_manifests.size(), 97u);
    EXPECT_EQ(from_manifests, granted_core);

    // Every own command but the HUD preferences, which no page reaches.
    const std::set<std::string> own = {"copy_text",         "desktop_download_update",
                                       "desktop_info",      "get_hotkey",
                                       "gigaam_download",   "gigaam_status",
                                       "gigaam_transcribe", "hud_cancel",
                                       "hud_done",          "hud_drag",
                                       "hud_finish",        "hud_note_saved",
                                       "hud_open_main",     "hud_ready",
                                       "hud_state",         "hud_stop_from_main",
                                       "open_external",     "paste_prompt",
                                       "paste_ready",       "set_hotkey",
                                       "ya_oauth_start"};
    EXPECT_EQ(own, granted_own);
}

// Sets a and b name each other, so a plain recursive expansion would never end. Set c names a
// permission its manifest lacks, d has no default set, e points to a manifest that does not exist,
// and f is itself absent. Each must give an error, not a partial list.
TEST(PermissionManifests, ExpansionRefusesBrokenSets) {
    PermissionManifests manifests;
    auto add = [&](PermissionManifest m) { manifests.emplace(m.key, std::move(m)); };
    add(make_manifest("a", {"x"}, std::vector<std::string>{"b:default"}));
    add(make_manifest("b", {"y"}, std::vector<std::string>{"a:default"}));
    add(make_manifest("c", {"z"}, std::vector<std::string>{"allow-nothing"}));
    add(make_manifest("d", {"z"}, std::nullopt));
    add(make_manifest("e", {"z"}, std::vector<std::string>{"missing:default"}));
    for (const char *key : {"a", "c", "d", "e", "f"}) {
        EXPECT_FALSE(expand_default_set(manifests, key).is_ok()) << key;
    }
}

TEST(AccessTable, Figures) {
    AccessTable access = table();
    // The 118 keys are 97 framework commands and 21 own commands.
    EXPECT_EQ(access.allowed.size(), 118u);
    EXPECT_TRUE(access.denied.empty());
    EXPECT_TRUE(access.command_scopes.empty());
    EXPECT_TRUE(access.global_scopes.empty());
    EXPECT_TRUE(access.checks_own_commands);
    size_t core = 0;
    for (const auto &[key, grants] : access.allowed) {
        if (key.starts_with("plugin:")) ++core;
        // Each key has three grants in a fixed order: own pages, web origin, second origin. The
        // deny test further down picks the web origin by index 1, so a new order would break it
        // too. This is an ASSERT because the lines below index up to 2.
        ASSERT_EQ(grants.size(), 3u) << key;
        EXPECT_EQ(grants[0].context.kind, GrantContext::Kind::Local);
        EXPECT_EQ(grants[1].context.pattern->text(), kWeb + "/*");
        EXPECT_EQ(grants[2].context.pattern->text(), kSecond + "/*");
        for (const auto &grant : grants) {
            // The labels come out sorted, hud before main, and both windows hold the same grants.
            ASSERT_EQ(grant.windows.size(), 2u);
            EXPECT_EQ(grant.windows[0].text(), "hud");
            EXPECT_EQ(grant.windows[1].text(), "main");
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_FALSE(grant.scope);
        }
    }
    EXPECT_EQ(core, 97u);
}

TEST(AccessTable, EveryGrantedKeyFromBothWindowsOnEveryTrustedOrigin) {
    AccessTable access = table();
    // These are different spellings of the three granted origins. Port 443 is the default for
    // https, so writing it out changes nothing, and an address without a path counts as the root
    // path. Query and fragment play no part.
    const std::vector<std::string> pages = {
        "dictella://localhost/splash.html",
        "dictella://localhost/",
        kWeb + "/audionotes/",
        kWeb + "/audionotes/?hud=1&v=0.1.16",
        kWeb + ":443/deep/path#fragment",
        kWeb,
        kSecond + "/",
        kSecond + "/audionotes/?hud=1&v=0.1.16",
    };
    // The loops make 118 × 2 × 8 = 1888 checks. ASSERT stops at the first failure, which also
    // keeps the arrow on the next line from reading an empty result.
    for (const auto &[key, grants] : access.allowed) {
        for (const char *window : {"main", "hud"}) {
            for (const auto &page : pages) {
                auto kept = access.check(key, window, window, page);
                ASSERT_TRUE(kept) << key << " " << window << " " << page;
                // check returns the grants that matched, not all three of the key. The three
                // origins do not overlap, so one address matches exactly one.
                EXPECT_EQ(kept->size(), 1u);
            }
        }
    }
}

TEST(AccessTable, RefusedCalls) {
    AccessTable access = table();
    struct Case {
        std::string key, window, page;
    };
    // The host is cut out after "://", so the lookalike addresses below follow the configured
    // origin when it changes.
    std::string host = kWeb.substr(kWeb.find("://") + 3);
    // The copy_text rows use a granted command, so only the address or the window label can be the
    // reason for refusal. In the row with @evil.example, the text before the @ is user information
    // and the real host is evil.example. Labels are compared exactly: "Main" differs in case, and
    // "main*" from a caller is plain text, not a pattern. Keys are exact too, as the row with the
    // trailing space shows.
    std::vector<Case> cases = {
        {"copy_text", "main", "http://" + host + "/audionotes/"},
        {"copy_text", "main", "https://www." + host + "/audionotes/"},
        {"copy_text", "hud", "https://evil." + host + "/"},
        {"copy_text", "main", "https://" + host + ".evil.example/"},
        {"copy_text", "main", "https://" + host + "@evil.example/"},
        {"copy_text", "main", "https://evil.example/" + host + "/"},
        {"copy_text", "main", "https://x" + host + "/"},
        {"copy_text", "main", "https://" + host + ":8443/"},
        {"copy_text", "main", kSecond + ":444/"},
        {"copy_text", "main", "dictella://localhost:8080/"},
        {"copy_text", "main", "dictella://elsewhere/"},
        {"copy_text", "main", "file:///home/user/splash.html"},
        {"copy_text", "main", "about:blank"},
        {"copy_text", "main", ""},
        {"copy_text", "settings", "dictella://localhost/"},
        {"copy_text", "Main", kWeb + "/"},
        {"copy_text", "", kWeb + "/"},
        {"copy_text", "main*", kWeb + "/"},
        {"get_hud_prefs", "main", "dictella://localhost/"},
        {"set_hud_prefs", "hud", kWeb + "/"},
        {"get_hud_prefs", "hud", kSecond + "/"},
        {"no_such_command", "main", "dictella://localhost/"},
        {"", "main", kWeb + "/"},
        {"plugin:window|set_title", "main", kWeb + "/"},
        {"plugin:window|start_dragging", "hud", kWeb + "/"},
        {"plugin:window|show", "main", "dictella://localhost/"},
        {"plugin:window|close", "main", kWeb + "/"},
        {"plugin:window|set_position", "hud", kWeb + "/"},
        {"plugin:webview|create_webview_window", "main", kWeb + "/"},
        {"plugin:app|exit", "main", kWeb + "/"},
        {"plugin:event|listen ", "main", kWeb + "/"},
        {"plugin:core:event|listen", "main", kWeb + "/"},
    };
    // These keys are tried from granted windows on granted pages, so the missing grant for the
    // command is the only thing that can refuse them.
    for (const char *command : {"clear", "read_image", "read_text", "write_html", "write_image",
                                "write_secret", "write_text"}) {
        cases.push_back({core_command_key("clipboard-manager", command), "main", kWeb + "/"});
        cases.push_back(
            {core_command_key("clipboard-manager", command), "hud", "dictella://localhost/"});
    }
    for (const char *command :
         {"is_registered", "register", "register_all", "unregister", "unregister_all"}) {
        cases.push_back({core_command_key("global-shortcut", command), "main", kWeb + "/"});
        cases.push_back(
            {core_command_key("global-shortcut", command), "hud", "dictella://localhost/"});
    }
    for (const auto &c : cases) {
        // The failed checks do not end the loop, so one run reports every row that is wrongly let
        // through.
        EXPECT_FALSE(access.check(c.key, c.window, c.window, c.page))
            << c.key << " " << c.window << " " << c.page;
    }
    EXPECT_EQ(refusal_text("get_hud_prefs"), "Command get_hud_prefs not allowed by ACL");
}

TEST(AccessTable, TestOriginsReplaceTheCompiledOnes) {
    PermissionManifests manifests = build_permission_manifests();
    auto built = build_access_table(manifests, "https://web.test", "https://second.test:8443");
    ASSERT_TRUE(built.is_ok()) << built.error();
    EXPECT_TRUE(built->check("desktop_info", "main", "main", "https://web.test/audionotes/"));
    EXPECT_TRUE(built->check("desktop_info", "hud", "hud", "https://second.test:8443/x"));
    EXPECT_FALSE(built->check("desktop_info", "hud", "hud", "https://second.test/x"));
    EXPECT_FALSE(built->check("desktop_info", "main", "main", kWeb + "/audionotes/"));
    EXPECT_FALSE(
        build_access_table(manifests, "https://web.test/*", "https://second.test").is_ok());
}

// A missing application manifest or a set name that leads nowhere fails the whole build. The
// caller gets an error, not a table with part of the grants.
TEST(AccessTable, RefusesManifestsItCannotDeriveFrom) {
    PermissionManifests without_app = build_permission_manifests();
    without_app.erase("__app-acl__");
    EXPECT_FALSE(build_access_table(without_app, kWeb, kSecond).is_ok());

    PermissionManifests broken_core = build_permission_manifests();
    broken_core.at("core").default_set->permissions.push_back("core:missing:default");
    EXPECT_FALSE(build_access_table(broken_core, kWeb, kSecond).is_ok());
}

TEST(AccessTable, DeniedGrantsAndUncheckedOwnCommands) {
    AccessTable access = table();
    // The deny entry is a copy of one allow grant, so it covers the web origin only. The allow
    // entry stays in place: the web call is now refused because a deny wins over an allow, while
    // the second origin still passes.
    access.denied["copy_text"] = {access.allowed.at("copy_text")[1]};  // the web origin
    EXPECT_FALSE(access.check("copy_text", "main", "main", kWeb + "/"));
    EXPECT_TRUE(access.check("copy_text", "main", "main", kSecond + "/"));
    // A deny applies to any window: window labels take no part in it.
    EXPECT_FALSE(access.check("copy_text", "other", "other", kWeb + "/"));

    // With this flag off, own commands skip the table altogether: any window and any address pass,
    // even for get_hud_prefs, which no grant covers. Framework commands are still checked, so the
    // plugin key stays refused.
    access.checks_own_commands = false;
    EXPECT_TRUE(access.check("get_hud_prefs", "any", "any", "https://evil.example/"));
    EXPECT_FALSE(access.check("plugin:window|close", "main", "main", kWeb + "/"));
}

TEST(UrlPattern, CompilesOnlyPlainOriginsWithAnyPath) {
    for (const char *bad :
         {"https://*.dictella.app/*", "https://dictella.app/audionotes/*", "https://dictella.app",
          "dictella.app/*", "https://user@dictella.app/*", "https:///*",
          "https://dictella.app:99999/*", "ht*ps://dictella.app/*"}) {
        EXPECT_FALSE(UrlPattern::compile(bad).is_ok()) << bad;
    }
    // Scheme and host are compared without regard to case, both in the pattern and in the address.
    auto pattern = UrlPattern::compile("https://Dictella.APP/*");
    ASSERT_TRUE(pattern.is_ok()) << pattern.error();
    EXPECT_TRUE(pattern->matches("HTTPS://dictella.app/a?b#c"));
    EXPECT_TRUE(pattern->matches("https://dictella.app\\audionotes"));
    EXPECT_TRUE(pattern->matches("https://user:pw@dictella.app/"));
    // The trailing dot makes this a different host name for the comparison, so it does not match.
    EXPECT_FALSE(pattern->matches("https://dictella.app./"));
    // Browsers read "\\" as "/" here: the host is dictella.app, "@evil.example" is path.
    EXPECT_TRUE(pattern->matches("https://dictella.app\\@evil.example/"));
    EXPECT_FALSE(pattern->matches("https://dictella.app@evil.example/"));
    EXPECT_FALSE(pattern->matches("https://dictella.app%2eevil.example/"));
    EXPECT_FALSE(pattern->matches("wss://dictella.app/"));
    EXPECT_FALSE(pattern->matches("https:dictella.app/"));
}

// A page is local only with this scheme, exactly this host and no port. Case does not matter, and
// path, query and fragment are free.
TEST(UrlPattern, OwnOriginIsLocal) {
    EXPECT_TRUE(is_local_page("dictella://localhost/splash.html"));
    EXPECT_TRUE(is_local_page("DICTELLA://LOCALHOST/index.html?x#y"));
    EXPECT_FALSE(is_local_page("dictella://localhost.evil/"));
    EXPECT_FALSE(is_local_page("dictella://localhost:1/"));
    EXPECT_FALSE(is_local_page("https://localhost/"));
    EXPECT_FALSE(is_local_page("dictella:localhost/"));
    // Outside web addresses "\\" is no path separator: this host is not "localhost".
    EXPECT_FALSE(is_local_page("dictella://localhost\\x/"));
}

// What a frame reports of itself, and whether the table then grants it the page's commands.
TEST(FrameCallOrigin, TheFramesOwnOriginDecides) {
    AccessTable access = table();
    struct Case {
        std::string origin, url, call_origin;
        bool granted;
    };
    // Three outcomes are covered. If the address lies on the frame's own origin, the full address
    // is reported. If it does not, as with about:srcdoc, the bare origin is reported and the
    // address is ignored. If the origin is "null" or empty, the result is an empty string.
    const Case cases[] = {
        {"dictella://localhost", "dictella://localhost/index.html#x",
         "dictella://localhost/index.html#x", true},
        {kWeb, kWeb + "/audionotes/?hud=1", kWeb + "/audionotes/?hud=1", true},
        // A srcdoc or about:blank frame of the page inherits its origin.
        {kWeb, "about:srcdoc", kWeb, true},
        {"dictella://localhost", "about:blank", "dictella://localhost", true},
        // Opaque origins: data: frames, sandboxed frames, whatever their address says.
        {"null", "data:text/html,<script>1</script>", "", false},
        {"null", "about:srcdoc", "", false},
        {"null", kWeb + "/audionotes/", "", false},
        {"null", "dictella://localhost/index.html", "", false},
        {"", kWeb + "/", "", false},
        // A frame of another origin keeps its own, whatever address it shows.
        {"http://127.0.0.1:8123", "http://127.0.0.1:8123/frame.html",
         "http://127.0.0.1:8123/frame.html", false},
        {"http://127.0.0.1:8123", kWeb + "/", "http://127.0.0.1:8123", false},
        {"https://evil.example", "dictella://localhost/", "https://evil.example", false},
        {kWeb + ".evil.example", kWeb + ".evil.example/", kWeb + ".evil.example/", false},
    };
    for (const auto &c : cases) {
        std::string call_origin = frame_call_origin(c.origin, c.url);
        EXPECT_EQ(call_origin, c.call_origin) << c.origin << " " << c.url;
        // The reported value goes straight into the table check. An empty string matches no grant,
        // so an opaque frame is refused without a special case in the table.
        EXPECT_EQ(access.check("copy_text", "main", "main", call_origin).has_value(), c.granted)
            << c.origin << " " << c.url;
    }
}

TEST(GlobPattern, LabelsMatchWholly) {
    // A pattern without a wildcard must cover the label from end to end: a longer label and a
    // shorter one both fail. With hud-*, the star stands for the rest, so hud-1 matches.
    auto main = GlobPattern::compile("main");
    ASSERT_TRUE(main.is_ok());
    EXPECT_TRUE(main->matches("main"));
    EXPECT_FALSE(main->matches("main2"));
    EXPECT_FALSE(main->matches("mai"));
    auto any = GlobPattern::compile("hud-*");
    ASSERT_TRUE(any.is_ok());
    EXPECT_TRUE(any->matches("hud-1"));
    EXPECT_FALSE(any->matches("main"));
    // An empty pattern and an unclosed bracket are compile errors, so a mistyped window label
    // shows up when the pattern is built and not as a grant that never matches.
    EXPECT_FALSE(GlobPattern::compile("").is_ok());
    EXPECT_FALSE(GlobPattern::compile("win[dow").is_ok());
}

}  // namespace
}  // namespace dictella
