/*
 * Works out folder paths from environment variables, the password database and /proc; it creates
 * no folder. Variables are read through env_, so a caller can supply its own lookup. The config,
 * data and cache folders go through app_dir, base and, when the variable is of no use, home; an
 * empty result at any step is passed up. The download folder is read from user-dirs.dirs by a
 * parser that needs only the text and the home path.
 */
#include "platform/posix/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dictella::posix {

namespace fs = std::filesystem;

std::optional<std::string> process_env(const std::string &name) {
    const char *value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

XdgFolders::XdgFolders(EnvLookup env) : env_(std::move(env)) {}

// An empty HOME counts as unset, and the user's password entry is then asked.
std::optional<fs::path> XdgFolders::home() {
    if (auto home = env_("HOME"); home && !home->empty()) return fs::path(*home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, so found is checked too. pw_dir points
    // into buffer; the returned path is a copy that outlives it.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

// The XDG rule: a relative value counts as unset.
std::optional<fs::path> XdgFolders::base(const char *variable, const char *fallback) {
    if (auto value = env_(variable); value && fs::path(*value).is_absolute())
        return fs::path(*value);
    auto h = home();
    if (!h) return std::nullopt;
    return *h / fallback;
}

// With XDG_CONFIG_HOME=/cfg the config folder is /cfg/org.dictella.desktop; with it unset and home
// /home/u it is /home/u/.config/org.dictella.desktop.
std::optional<fs::path> XdgFolders::app_dir(const char *variable, const char *fallback) {
    auto b = base(variable, fallback);
    if (!b) return std::nullopt;
    return *b / kAppIdentifier;
}

std::optional<fs::path> XdgFolders::app_config_dir() {
    return app_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> XdgFolders::app_data_dir() {
    return app_dir("XDG_DATA_HOME", ".local/share");
}

std::optional<fs::path> XdgFolders::app_cache_dir() {
    return app_dir("XDG_CACHE_HOME", ".cache");
}

std::optional<fs::path> parse_user_dirs_download(const std::string &text, const fs::path &home) {
    std::istringstream lines(text);
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(lines, line)) {
        const std::string key = "XDG_DOWNLOAD_DIR=\"";
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        size_t end = line.rfind('"');
        // Without a closing quote, rfind finds the opening one: with no indent it is at 17, below
        // the key's length of 18, and the line is skipped.
        if (end < start + key.size()) continue;
        std::string value = line.substr(start + key.size(), end - start - key.size());
        // The format allows only "$HOME/..." or an absolute path; backslash escapes a character.
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
            // A backslash that ends the value has nothing to escape and is kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        fs::path path;
        if (unescaped == "$HOME") {
            path = home;
        } else if (unescaped.rfind("$HOME/", 0) == 0) {
            path = home / unescaped.substr(6);
        } else if (!unescaped.empty() && unescaped[0] == '/') {
            path = unescaped;
        } else {
            // A rejected line leaves an earlier accepted one in force.
            continue;
        }
        found = path;  // the last assignment wins, as in a shell
    }
    return found;
}

std::optional<fs::path> XdgFolders::download_dir() {
    // Home is required even when XDG_CONFIG_HOME is set, because the file's values may start with
    // $HOME.
    auto h = home();
    auto config = base("XDG_CONFIG_HOME", ".config");
    if (!h || !config) return std::nullopt;
    std::ifstream file(*config / "user-dirs.dirs", std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return parse_user_dirs_download(text.str(), *h);
}

std::optional<fs::path> XdgFolders::executable_dir() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::optional<fs::path> XdgFolders::resource_dir() {
    return executable_dir();
}

fs::path XdgFolders::temp_dir() {
    // A relative or empty TMPDIR is ignored.
    if (auto tmp = env_("TMPDIR"); tmp && fs::path(*tmp).is_absolute()) return fs::path(*tmp);
    return fs::path("/tmp");
}

}  // namespace dictella::posix
