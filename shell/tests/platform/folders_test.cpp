/*
 * Checks how a user's folders are worked out from environment variables, the account's home and
 * the user-dirs.dirs file. The environment is passed in as a lookup function built from a map, so
 * a case states exactly which variables exist. The download folder is tested twice: first the
 * parser on plain text, then the whole path through a file on disk. The last test looks at the
 * running program itself and so depends on the name of the test binary.
 */
#include "platform/posix/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/testing/scratch_dir.h"

namespace dictella::posix {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> values) {
    // The map is captured by copy, so the lookup outlives the argument. A missing name gives
    // nullopt while an empty value gives "", which lets the tests tell the two apart.
    return [values](const std::string &name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(XdgFolders, BaseDirectoriesFromVariablesOrHome) {
    XdgFolders defaults(env_of({{"HOME", "/home/u"}}));
    EXPECT_EQ(defaults.app_config_dir(), fs::path("/home/u/.config/org.dictella.desktop"));
    EXPECT_EQ(defaults.app_data_dir(), fs::path("/home/u/.local/share/org.dictella.desktop"));
    EXPECT_EQ(defaults.app_cache_dir(), fs::path("/home/u/.cache/org.dictella.desktop"));

    XdgFolders set(env_of({{"HOME", "/home/u"},
                           {"XDG_CONFIG_HOME", "/c"},
                           {"XDG_DATA_HOME", "/d"},
                           {"XDG_CACHE_HOME", "/k"}}));
    EXPECT_EQ(set.app_config_dir(), fs::path("/c/org.dictella.desktop"));
    EXPECT_EQ(set.app_data_dir(), fs::path("/d/org.dictella.desktop"));
    EXPECT_EQ(set.app_cache_dir(), fs::path("/k/org.dictella.desktop"));

    // Relative and empty values do not count.
    XdgFolders relative(
        env_of({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}}));
    EXPECT_EQ(relative.app_config_dir(), fs::path("/home/u/.config/org.dictella.desktop"));
    EXPECT_EQ(relative.app_data_dir(), fs::path("/home/u/.local/share/org.dictella.desktop"));
}

TEST(XdgFolders, WithoutHomeTheAccountsHomeIsUsed) {
    XdgFolders folders(env_of({}));
    auto config = folders.app_config_dir();
    ASSERT_TRUE(config.has_value());
    // The account's home differs between machines, so just the last part and the absoluteness are
    // checked.
    EXPECT_EQ(config->filename(), "org.dictella.desktop");
    EXPECT_TRUE(config->is_absolute());
}

TEST(XdgFolders, DownloadFolderFromUserDirs) {
    const fs::path home = "/home/u";
    struct Case {
        std::string text;
        std::optional<fs::path> expected;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOWNLOAD_DIR=\"/data/dl\"\n",
         fs::path("/data/dl")},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Mes \\\"t\\\"\"\n", home / "Mes \"t\""},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", home},
        {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", home / "b"},
        {"XDG_DOWNLOAD_DIR=\"", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/x\n", std::nullopt},
        {"", std::nullopt},
        {std::string("XDG_DOWNLOAD_DIR=\"\\", 20), std::nullopt},
    };
    // The last line wins, leading blanks are allowed, and an unquoted, unterminated or relative
    // value gives nothing. The final case is 19 characters plus the terminating zero byte, so a
    // backslash comes near the end and no quote closes the value.
    for (const auto &c : cases) {
        EXPECT_EQ(parse_user_dirs_download(c.text, home), c.expected) << c.text;
    }
}

TEST(XdgFolders, DownloadFolderReadsTheConfigFile) {
    testing::ScratchDir scratch("dictella-folders");
    const fs::path &root = scratch.path();
    fs::create_directories(root / "cfg");
    XdgFolders folders(
        env_of({{"HOME", root.string()}, {"XDG_CONFIG_HOME", (root / "cfg").string()}}));
    EXPECT_EQ(folders.download_dir(), std::nullopt);
    // The temporary stream is closed at the end of this statement, so the text is on disk for the
    // next call. The same object returned nullopt before, so that answer must not be remembered.
    std::ofstream(root / "cfg" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n";
    EXPECT_EQ(folders.download_dir(), root / "Загрузки");
}

TEST(XdgFolders, ExecutableAndResourcesAreTheProgramsFolder) {
    XdgFolders folders(env_of({}));
    auto exe = folders.executable_dir();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(fs::is_directory(*exe));
    // Finding the test binary there shows that this is the program's folder and not the working
    // directory.
    EXPECT_TRUE(fs::exists(*exe / "platform_posix_test"));
    EXPECT_EQ(folders.resource_dir(), exe);
    EXPECT_EQ(XdgFolders(env_of({{"TMPDIR", "/var/tmp"}})).temp_dir(), fs::path("/var/tmp"));
    EXPECT_EQ(XdgFolders(env_of({})).temp_dir(), fs::path("/tmp"));
}

}  // namespace
}  // namespace dictella::posix
