// The hotkey and HUD preference files: how they are read, how they are written byte for byte,
// and the four commands that use them.
#include "core/preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core_app.h"

namespace dictella {
namespace {

using testing::CoreApp;

void write_file(const std::filesystem::path &path, const std::string &bytes) {
    // The folder may not exist yet in a fresh fixture, and opening the stream would then fail
    // without a word.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file gives nullopt, which keeps it apart from an empty one; the table below has an
// empty file as a case of its own.
std::optional<std::string> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct HotkeyFileCase {
    const char *name;
    // Raw bytes, not text: some cases hold invalid UTF-8 or a byte order mark.
    std::string bytes;
    HotkeyConfig loaded;  // after load_hotkey_config's corrections
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failure would print the object's bytes.
void PrintTo(const HotkeyFileCase &c, std::ostream *os) {
    *os << c.name;
}

// Defined ahead of the table, which copies it: within a file, such objects are initialised in the
// order they are written.
const HotkeyConfig kDefaults{"CommandOrControl+Shift+Space", "toggle"};

// Two kinds of fault give two results. A file that parses into two strings is corrected field by
// field: a blank shortcut with "hold" keeps "hold", and the mode "HOLD" becomes "toggle" while
// "Alt+R" stays. A file that does not parse, or has a member missing, doubled or of another type,
// is dropped whole: with no mode, a good "Alt+R" is lost as well. Names become test names, so they
// need to be unique and made of letters, digits and underscores.
const HotkeyFileCase kHotkeyFiles[] = {
    {"object", R"({"shortcut":"Alt+R","mode":"hold"})", {"Alt+R", "hold"}},
    {"pretty_form", "{\n  \"shortcut\": \"Alt+R\",\n  \"mode\": \"hold\"\n}", {"Alt+R", "hold"}},
    {"surrounding_json_white_space", " \t\r\n[\"Alt+R\",\"hold\"]\n\n", {"Alt+R", "hold"}},
    {"blank_shortcut",
     R"({"shortcut":"  ","mode":"hold"})",
     {"CommandOrControl+Shift+Space", "hold"}},
    {"shortcut_kept_with_its_blanks",
     R"({"shortcut":" Alt+R ","mode":"hold"})",
     {" Alt+R ", "hold"}},
    {"unicode_blank_shortcut", "{\"shortcut\":\"\u3000\\u00a0\",\"mode\":\"toggle\"}", kDefaults},
    {"capital_mode_and_an_extra_member",
     R"({"shortcut":"Alt+R","mode":"HOLD","extra":[1,{"a":2}]})",
     {"Alt+R", "toggle"}},
    {"unknown_mode", R"({"shortcut":"Alt+R","mode":"push"})", {"Alt+R", "toggle"}},
    {"unknown_members_skipped_whatever_they_hold",
     R"({"x":{"shortcut":5},"shortcut":"Alt+R","mode":"hold","y":null})",
     {"Alt+R", "hold"}},
    {"two_element_array", R"(["Alt+R","hold"])", {"Alt+R", "hold"}},
    {"no_mode", R"({"shortcut":"Alt+R"})", kDefaults},
    {"mode_twice", R"({"shortcut":"Alt+R","mode":"hold","mode":"hold"})", kDefaults},
    {"shortcut_twice", R"({"shortcut":"A","shortcut":"B","mode":"hold"})", kDefaults},
    {"one_element_array", R"(["Alt+R"])", kDefaults},
    {"three_element_array", R"(["Alt+R","hold","x"])", kDefaults},
    {"number_for_shortcut", R"({"shortcut":5,"mode":"hold"})", kDefaults},
    {"null_mode", R"({"shortcut":"Alt+R","mode":null})", kDefaults},
    {"array_with_a_number", R"(["Alt+R",1])", kDefaults},
    {"nested_array_element", R"([["Alt+R"],"hold"])", kDefaults},
    {"trailing_text", R"({"shortcut":"Alt+R","mode":"hold"} x)", kDefaults},
    {"two_values", R"({"shortcut":"Alt+R","mode":"hold"}{})", kDefaults},
    {"byte_order_mark", "\xEF\xBB\xBF{\"shortcut\":\"Alt+R\",\"mode\":\"hold\"}", kDefaults},
    {"string_at_the_top", R"("Alt+R")", kDefaults},
    {"not_utf8", "{\"shortcut\":\"\xff\",\"mode\":\"hold\"}", kDefaults},
    {"lone_surrogate_escape", R"({"shortcut":"\ud800","mode":"hold"})", kDefaults},
    {"form_feed_is_not_json_white_space", "\f{\"shortcut\":\"Alt+R\",\"mode\":\"hold\"}",
     kDefaults},
    {"comment", "{\"shortcut\":\"Alt+R\",/* */\"mode\":\"hold\"}", kDefaults},
    {"empty", "", kDefaults},
    {"truncated", R"({"shortcut":"Alt+R","mo)", kDefaults},
};

// Empty, but needed: the parameter type belongs to the fixture class, so each table has its own.
class HotkeyFile : public ::testing::TestWithParam<HotkeyFileCase> {};

TEST_P(HotkeyFile, LoadsAsTheRulesSay) {
    CoreApp core({}, false);
    // The file has to be there before the load, with its exact bytes, since they are compared
    // again afterwards to show that corrections stay in memory.
    write_file(core.config_dir() / "hotkey.json", GetParam().bytes);
    EXPECT_EQ(load_hotkey_config(core.app), GetParam().loaded);
    // Nothing is written back.
    EXPECT_EQ(read_file(core.config_dir() / "hotkey.json"), GetParam().bytes);
}

// The generator puts the case's name in place of its index, so a failure reads as
// Preferences/HotkeyFile.LoadsAsTheRulesSay/no_mode.
INSTANTIATE_TEST_SUITE_P(Preferences, HotkeyFile, ::testing::ValuesIn(kHotkeyFiles),
                         [](const auto &info) { return std::string(info.param.name); });

struct HudPrefsCase {
    const char *name;
    std::string bytes;
    // What the page receives: both members filled in, or null when the file cannot be used.
    Json answer;
};

void PrintTo(const HudPrefsCase &c, std::ostream *os) {
    *os << c.name;
}

// Here a missing member is no fault and counts as true: "[false]" gives save false and paste true,
// and "{}" gives both true. A wrong type, a doubled member or a third element still spoils the
// whole file, and the answer is null rather than the defaults.
const HudPrefsCase kHudPrefsFiles[] = {
    {"both", R"({"save":false,"paste":false})", {{"save", false}, {"paste", false}}},
    {"empty_object", "{}", {{"save", true}, {"paste", true}}},
    {"empty_array", "[]", {{"save", true}, {"paste", true}}},
    {"one_element", "[false]", {{"save", false}, {"paste", true}}},
    {"two_elements", "[true,false]", {{"save", true}, {"paste", false}}},
    {"paste_and_an_extra_member",
     R"({"paste":false,"note":"x"})",
     {{"save", true}, {"paste", false}}},
    {"three_elements", "[true,true,true]", nullptr},
    {"string_for_save", R"({"save":"no"})", nullptr},
    {"null_for_save", R"({"save":null})", nullptr},
    {"null_element", "[null]", nullptr},
    {"save_twice", R"({"save":true,"save":false})", nullptr},
    {"number", "1", nullptr},
    {"trailing_comma", R"({"save":true,})", nullptr},
};

class HudPrefsFile : public ::testing::TestWithParam<HudPrefsCase> {};

TEST_P(HudPrefsFile, AnswersAsTheRulesSay) {
    CoreApp core;
    // Written after the fixture is up, so the command has to read the disk when it is called.
    write_file(core.config_dir() / "hud_prefs.json", GetParam().bytes);
    auto answer = core.fake().invoke("get_hud_prefs");
    // An unusable file is not an error of the command: the promise resolves, with null.
    ASSERT_TRUE(answer->resolved());
    EXPECT_EQ(answer->value(), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Preferences, HudPrefsFile, ::testing::ValuesIn(kHudPrefsFiles),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Preferences, WithoutFilesTheDefaultsAndNull) {
    CoreApp core;
    EXPECT_EQ(core.fake().invoke("get_hotkey")->value(),
              (Json{{"shortcut", "CommandOrControl+Shift+Space"}, {"mode", "toggle"}}));
    // The hotkey has defaults of its own, but the HUD preferences answer null when nothing is
    // stored, and asking does not create the file.
    EXPECT_TRUE(core.fake().invoke("get_hud_prefs")->value().is_null());
    EXPECT_FALSE(std::filesystem::exists(core.config_dir() / "hud_prefs.json"));
}

TEST(Preferences, WrittenForms) {
    // The hotkey file is indented by two spaces and has no newline at its end; the HUD file
    // further down is compact.
    EXPECT_EQ(hotkey_config_file_text({"Alt+R", "hold"}),
              "{\n  \"shortcut\": \"Alt+R\",\n  \"mode\": \"hold\"\n}");
    EXPECT_EQ(hotkey_config_file_text({"a\"b\\c/d\b\f\n\r\t\x01\x1f\x7fй", "toggle"}),
              "{\n  \"shortcut\": \"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7fй\",\n  "
              "\"mode\": \"toggle\"\n}");
    EXPECT_EQ(hud_prefs_file_text({true, false}), R"({"save":true,"paste":false})");
    EXPECT_EQ(hud_prefs_file_text({false, true}), R"({"save":false,"paste":true})");
}

TEST(Preferences, SetHotkeyTrimsBindsStoresAndAnswers) {
    CoreApp core;
    auto answer = core.fake().invoke("set_hotkey", {{"shortcut", "  Alt+R  "}, {"mode", "hold"}});
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(answer->value(), (Json{{"shortcut", "Alt+R"}, {"mode", "hold"}}));
    // The trimmed shortcut is what gets stored, in the same form as the text above.
    EXPECT_EQ(read_file(core.config_dir() / "hotkey.json"),
              std::optional<std::string>("{\n  \"shortcut\": \"Alt+R\",\n  \"mode\": \"hold\"\n}"));
    // The list has exactly one entry, so the default binding from setup is gone.
    EXPECT_EQ(core.fake().fake_shortcuts().registered(), std::vector<std::string>{"Alt+R"});
    // The answer, the later query and the file all have to show the same values.
    EXPECT_EQ(core.fake().invoke("get_hotkey")->value(), answer->value());
    // The new binding holds: press starts, release stops.
    ASSERT_TRUE(core.fake().fake_shortcuts().press("Alt+R"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    ASSERT_TRUE(core.fake().fake_shortcuts().release("Alt+R"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Processing);
    // And the next start reads it back.
    EXPECT_EQ(load_hotkey_config(core.app), (HotkeyConfig{"Alt+R", "hold"}));
}

TEST(Preferences, SetHotkeyModeIsNotTrimmed) {
    CoreApp core;
    // The mode is compared as it comes. " hold" is not "hold", so it falls back to toggle, without
    // an error.
    auto answer = core.fake().invoke("set_hotkey", {{"shortcut", "Alt+R"}, {"mode", " hold"}});
    EXPECT_EQ(answer->value(), (Json{{"shortcut", "Alt+R"}, {"mode", "toggle"}}));
}

TEST(Preferences, SetHotkeyWithABlankShortcutChangesNothing) {
    CoreApp core;
    // Keeps the whole list of calls, so that even a release followed by a new registration of the
    // old shortcut would show.
    auto before = core.fake().fake_shortcuts().calls();
    // The blank is made of a space, a tab and a Unicode em space: trimming covers more than ASCII.
    // The check comes before the current binding is touched.
    auto answer = core.fake().invoke("set_hotkey", {{"shortcut", " \t\u2003"}, {"mode", "hold"}});
    EXPECT_EQ(answer->error(), "Пустая комбинация");
    EXPECT_EQ(core.fake().fake_shortcuts().calls(), before);
    EXPECT_FALSE(std::filesystem::exists(core.config_dir() / "hotkey.json"));
}

// The order inside the command shows here: the old binding is released, the new one is tried, and
// memory and file change after that succeeds. A refusal therefore leaves "Alt+R" with "hold" on
// record, but nothing registered.
TEST(Preferences, SetHotkeyRefusedLeavesMemoryAndFileButNoBinding) {
    CoreApp core;
    // Stores a setting that differs from the defaults, so that values left alone can be told from
    // values reset.
    ASSERT_TRUE(
        core.fake().invoke("set_hotkey", {{"shortcut", "Alt+R"}, {"mode", "hold"}})->resolved());
    core.fake().fake_shortcuts().refuse("Alt+F1", "held by another program");
    auto answer = core.fake().invoke("set_hotkey", {{"shortcut", "Alt+F1"}, {"mode", "toggle"}});
    EXPECT_EQ(answer->error(), "Не удалось назначить комбинацию: held by another program");
    EXPECT_EQ(core.fake().invoke("get_hotkey")->value(),
              (Json{{"shortcut", "Alt+R"}, {"mode", "hold"}}));
    EXPECT_EQ(load_hotkey_config(core.app), (HotkeyConfig{"Alt+R", "hold"}));
    EXPECT_TRUE(core.fake().fake_shortcuts().registered().empty());
}

TEST(Preferences, SetHotkeyReleasesEscapeOfARunningRecording) {
    CoreApp core;
    // Escape is bound while a recording runs, which gives the command something besides the hotkey
    // to release.
    start_recording(core.app);
    ASSERT_TRUE(core.fake().fake_shortcuts().is_registered("Escape"));
    ASSERT_TRUE(
        core.fake().invoke("set_hotkey", {{"shortcut", "Alt+R"}, {"mode", "toggle"}})->resolved());
    EXPECT_FALSE(core.fake().fake_shortcuts().is_registered("Escape"));
    // press reports whether anybody held the shortcut, so false confirms that Escape reaches no
    // handler.
    EXPECT_FALSE(core.fake().fake_shortcuts().press("Escape"));
}

TEST(Preferences, SetHotkeyArgumentsInTableOrder) {
    CoreApp core;
    // Both arguments are missing, but the error names the first alone: they are checked in turn,
    // shortcut before mode.
    auto none = core.fake().invoke("set_hotkey", Json::object());
    EXPECT_NE(none->error().find("shortcut"), std::string::npos);
    EXPECT_EQ(none->error().find("mode"), std::string::npos);
    auto number = core.fake().invoke("set_hotkey", {{"shortcut", "Alt+R"}, {"mode", 1}});
    EXPECT_NE(number->error().find("`mode`"), std::string::npos);
    // Arguments are checked before any work is done, so the default binding outlives both refused
    // calls.
    EXPECT_TRUE(core.fake().fake_shortcuts().is_registered("CommandOrControl+Shift+Space"));
}

TEST(Preferences, SetHudPrefsWritesSendsAndAnswers) {
    CoreApp core;
    auto answer = core.fake().invoke("set_hud_prefs", {{"save", false}, {"paste", true}});
    EXPECT_EQ(answer->value(), (Json{{"save", false}, {"paste", true}}));
    EXPECT_EQ(read_file(core.config_dir() / "hud_prefs.json"),
              std::optional<std::string>(R"({"save":false,"paste":true})"));
    auto sent = core.fake().events();
    // Exactly one event: the change is announced once for all pages, not once per window.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].event, "hud-prefs");
    EXPECT_EQ(sent[0].via, "");  // to every page
    EXPECT_EQ(sent[0].payload, answer->value());
    EXPECT_EQ(core.fake().invoke("get_hud_prefs")->value(), answer->value());

    // The string "false" is not converted to a boolean; the call fails and names the argument.
    auto wrong = core.fake().invoke("set_hud_prefs", {{"save", "false"}, {"paste", true}});
    EXPECT_NE(wrong->error().find("`save`"), std::string::npos);
}

TEST(Preferences, WritesThatFailAreIgnored) {
    CoreApp core;
    // A folder where the file should be: every write fails.
    std::filesystem::create_directories(core.config_dir() / "hud_prefs.json");
    std::filesystem::create_directories(core.config_dir() / "hotkey.json");
    // The page is answered and the event goes out even though nothing reached the disk.
    EXPECT_TRUE(core.fake().invoke("set_hud_prefs", {{"save", true}, {"paste", true}})->resolved());
    EXPECT_EQ(core.fake().events_named("hud-prefs").size(), 1u);
    auto answer = core.fake().invoke("set_hotkey", {{"shortcut", "Alt+R"}, {"mode", "hold"}});
    EXPECT_TRUE(answer->resolved());
    // The hotkey is answered from memory, so the new value holds for this run. The HUD preferences
    // are read from the file each time, so they come back as null.
    EXPECT_EQ(core.fake().invoke("get_hotkey")->value(), answer->value());
    EXPECT_TRUE(core.fake().invoke("get_hud_prefs")->value().is_null());
    // The scraps of the failed writes are gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(core.config_dir()), {}), 2);
}

// The fallback folder is the user's alone: made so, or made so again when a run left it
// open to others' reading.
TEST(Preferences, PathsFallBackToTheTemporaryFolderForTheUserAlone) {
    namespace fs = std::filesystem;
    // The second round starts from a folder with mode 0755, which creating it again would not
    // change: its permissions have to be set explicitly.
    for (bool left_open : {false, true}) {
        SCOPED_TRACE(left_open ? "left open" : "new");
        CoreApp core({}, false);
        // With no configuration folder known, the path functions turn to the temporary one.
        core.fake().fake_folders().config.reset();
        const fs::path folder = core.root() / "tmp" / "dictella-desktop";
        if (left_open) {
            fs::create_directories(folder);
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        }
        auto path = hotkey_config_path(core.app);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, folder / "hotkey.json");
        EXPECT_TRUE(fs::is_directory(folder));
        // Exactly 0700: equality catches missing owner rights as well as extra ones for others.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        EXPECT_EQ(*hud_prefs_path(core.app), folder / "hud_prefs.json");
    }
}

TEST(Preferences, PathsCreateTheFolderWithItsParents) {
    CoreApp core({}, false);
    core.fake().fake_folders().config = core.root() / "a" / "b" / "org.dictella.desktop";
    // Asking for the path is what creates the folder, two missing parents included, so a caller
    // can write the file straight away.
    EXPECT_EQ(*hotkey_config_path(core.app),
              core.root() / "a" / "b" / "org.dictella.desktop" / "hotkey.json");
    EXPECT_TRUE(std::filesystem::is_directory(core.root() / "a" / "b" / "org.dictella.desktop"));
}

TEST(Preferences, ReadersSurviveDeepNesting) {
    // The nesting sits in an unknown member ahead of the two real ones. A reader that recursed
    // once per bracket could exhaust the stack at 100000 levels, and one that lost count would
    // miss the shortcut behind it.
    std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') +
                       ",\"shortcut\":\"A\",\"mode\":\"hold\"}";
    EXPECT_EQ(parse_hotkey_config(deep), (HotkeyConfig{"A", "hold"}));
    // The same depth without the closing brackets: the reader has to report an unusable file and
    // return normally.
    EXPECT_EQ(parse_hud_prefs(std::string(100000, '[')), std::nullopt);
}

}  // namespace
}  // namespace dictella
