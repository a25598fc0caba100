// Opening a target in its default handler through GIO: the test installs a handler of its own
// for a private URL scheme and for plain text, in private XDG folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gui_harness.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::gui_test {
namespace {

namespace fs = std::filesystem;

// Removed when the test program ends.
const testing::ScratchDir kScratch("dictella-open");

// Set before GLib first reads the XDG variables, which it does once per process.
const fs::path kRoot = [] {
    const fs::path &root = kScratch.path();
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    std::ofstream(root / "opener.sh")
        << "#!/bin/sh\numask > '" << (root / "umask").string() << "'\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << (root / "opened").string()
        << "'\n";
    fs::permissions(root / "opener.sh", fs::perms::owner_all);
    std::ofstream(root / "data" / "applications" / "dictella-test-opener.desktop")
        << "[Desktop Entry]\nType=Application\nName=Dictella test opener\nNoDisplay=true\n"
        << "Exec=" << (root / "opener.sh").string() << " %u\n"
        << "MimeType=x-scheme-handler/dictella-test;text/plain;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/dictella-test=dictella-test-opener.desktop\n"
        << "text/plain=dictella-test-opener.desktop\n";
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return root;
}();

// The user's umask, the usual one, set before the application makes its own files private.
const mode_t kUserUmask = [] {
    ::umask(022);
    return mode_t(022);
}();

std::string read_text(const fs::path &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string opened() {
    return read_text(kRoot / "opened");
}

class OpenTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::remove(kRoot / "opened"); }
};

TEST_F(OpenTest, AddressesGoToTheirSchemesHandlerUnchanged) {
    const std::string url = "dictella-test://callback?state=a%20b&token=x;y";
    ASSERT_TRUE(gui().app->open_in_default_handler(url).is_ok());
    ASSERT_TRUE(pump_until([] { return !opened().empty(); })) << "the handler did not run";
    EXPECT_EQ(opened(), url + "\n");
}

TEST_F(OpenTest, FilePathsBecomeFileAddresses) {
    fs::path file = kRoot / "notes file;$(x).txt";
    std::ofstream(file) << "hello\n";
    ASSERT_TRUE(gui().app->open_in_default_handler(file.string()).is_ok());
    ASSERT_TRUE(pump_until([] { return !opened().empty(); })) << "the handler did not run";
    // GIO hands a local file:// address to the handler as the path itself.
    EXPECT_EQ(opened(), file.string() + "\n");
}

// What the shell creates is the user's alone; a program opened for the user is not the shell's
// and keeps the user's own umask.
TEST_F(OpenTest, TheHandlerRunsWithTheUsersUmask) {
    ASSERT_TRUE(gui().app->open_in_default_handler("dictella-test://umask").is_ok());
    ASSERT_TRUE(pump_until([] { return !opened().empty(); })) << "the handler did not run";
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04o\n", unsigned(kUserUmask));
    EXPECT_EQ(read_text(kRoot / "umask"), expected);
    mode_t now = ::umask(0);
    ::umask(now);
    EXPECT_EQ(now & 077, 077u) << "the shell's own umask is back";
}

TEST_F(OpenTest, TargetsWithoutAHandlerFail) {
    EXPECT_FALSE(gui().app->open_in_default_handler("dictella-nothing://here").is_ok());
    EXPECT_FALSE(gui().app->open_in_default_handler("").is_ok());
    pump_for(200);
    EXPECT_EQ(opened(), "");
}

}  // namespace
}  // namespace dictella::gui_test
