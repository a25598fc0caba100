// A new version of the shell: the installer named by the page is downloaded with curl into
// the Downloads folder, checked for size and code signature, and only then opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace dictella::update {

inline constexpr uint64_t kMinimumInstallerSize = 100000;
inline constexpr int64_t kInstallerPollMs = 300;
inline constexpr uint64_t kInstallerProgressStep = 1048576;
inline constexpr int64_t kInstallerLimitMs = 1800 * 1000;

// The last path segment before any "?", when it is a plain ".exe" name of ASCII letters,
// digits, "-", "." and "_" without "..".
std::optional<std::string> installer_name(std::string_view url);

std::vector<std::string> installer_curl_args(const std::filesystem::path &installer,
                                             const std::string &url);

std::string open_installer_error(const std::string &system_error);

// Sends one "desktop-update-progress" payload to every page.
using UpdateProgressSink = std::function<void(const Json &payload)>;

// Download, check and opening, on a blocking thread: the installer's path as text, or the
// error text.
Result<std::string> download_installer_blocking(App &app, const UpdateProgressSink &progress,
                                                const std::filesystem::path &folder,
                                                const std::string &name, const std::string &url);

}  // namespace dictella::update
