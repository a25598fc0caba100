// What every web view shares, on the real web engine: what it keeps for the service's pages
// (cookies, local storage, the HSTS list) is the user's alone, an earlier run's folders are
// tightened, and pages are drawn without the GPU compositor.
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "gui_harness.h"
#include "platform/posix/processes.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::gui_test {
namespace {

namespace fs = std::filesystem;

// Removed when the test program ends.
const testing::ScratchDir kScratch("dictella-storage");

// Set before the web engine first reads the folders, which it does once per process: the
// usual umask, and the data folder an earlier run left readable by everyone.
const fs::path kRoot = [] {
    const fs::path &root = kScratch.path();
    for (const char *base : {"config", "data", "cache"}) {
        fs::create_directories(root / base);
        ::chmod((root / base).c_str(), 0755);
    }
    fs::create_directories(root / "data" / "org.dictella.desktop" / "webview");
    ::chmod((root / "data" / "org.dictella.desktop").c_str(), 0755);
    ::chmod((root / "data" / "org.dictella.desktop" / "webview").c_str(), 0755);
    ::umask(022);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    return root;
}();

unsigned mode_of(const fs::path &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
}

// Every entry under the application's three folders that someone else could read, enter or
// change, with its mode; empty when all is private.
std::vector<std::string> open_to_others() {
    std::vector<std::string> found;
    for (const char *base : {"config", "data", "cache"}) {
        const fs::path folder = kRoot / base / "org.dictella.desktop";
        if (mode_of(folder) != 0700) found.push_back(folder.string());
        std::error_code error;
        for (const auto &entry : fs::recursive_directory_iterator(folder, error)) {
            unsigned mode = mode_of(entry.path());
            if (mode & 077) {
                std::ostringstream text;
                text << entry.path().string() << " " << std::oct << mode;
                found.push_back(text.str());
            }
        }
    }
    return found;
}

bool has_file_under(const fs::path &folder, const std::string &part) {
    std::error_code error;
    for (const auto &entry : fs::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().string().find(part) != std::string::npos &&
            entry.file_size() > 0)
            return true;
    }
    return false;
}

TEST(PrivateStorage, CookiesAndLocalStorageAreTheUsersAlone) {
    ASSERT_NE(gui().app, nullptr);
    // On start, before any page ran: the folders exist and are tightened.
    EXPECT_EQ(open_to_others(), std::vector<std::string>{});

    testing::ScratchDir site("dictella-site");
    std::ofstream(site / "index.html")
        << "<!doctype html><title>storing</title><script>"
           "document.cookie = 'session=secret; max-age=86400; path=/';"
           "localStorage.setItem('draft', 'the user\\'s words');"
           "document.title = 'stored';</script>";
    const uint16_t port = closed_port();
    posix::PosixProcesses processes;
    auto server = processes.spawn({"python3",
                                   {"-m", "http.server", "--bind", "127.0.0.1", "-d",
                                    site.path().string(), std::to_string(port)},
                                   Stdio::null(),
                                   Stdio::null(),
                                   Stdio::null(),
                                   true});
    ASSERT_TRUE(server) << server.error();
    pump_for(1500);  // the server's start

    WindowOptions options;
    options.label = "main";
    options.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    options.title = "Dictella storage";
    auto window = gui().app->build_window(options);
    ASSERT_TRUE(window) << window.error();
    const fs::path data = kRoot / "data" / "org.dictella.desktop";
    // The web engine writes local storage a moment after the page set it.
    EXPECT_TRUE(pump_until(
        [&] {
            return has_file_under(data, "cookies.sqlite") && has_file_under(data, ".localstorage");
        },
        20000))
        << "the page's cookie and local storage were not written under " << data;
    pump_for(1500);
    close_window("main");
    pump_for(1500);

    EXPECT_EQ(open_to_others(), std::vector<std::string>{});
    EXPECT_EQ(mode_of(data / "webview" / "cookies.sqlite"), 0600u);
    EXPECT_EQ(mode_of(kRoot / "cache" / "org.dictella.desktop" / "webview" / "hsts-storage.sqlite"),
              0600u);
    (void)(*server)->kill();
}

TEST(WebEngine, PagesAreDrawnWithoutTheGpuCompositor) {
    WindowOptions hud;  // transparent and fixed in size, as the HUD is
    hud.label = "hud";
    hud.url = "splash.html";
    hud.own_page = true;
    hud.title = "Dictella drawing";
    hud.resizable = false;
    hud.transparent = true;
    for (const auto &options : {own_page_window("main", "splash.html", "Dictella splash"), hud}) {
        SCOPED_TRACE(options.label);
        ASSERT_TRUE(gui().app->build_window(options));
        WebKitWebView *view = web_view_of(options.label);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(
            webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        close_window(options.label);
    }
}

}  // namespace
}  // namespace dictella::gui_test
