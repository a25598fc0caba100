// The speech model file: where it lives, whether it is complete, and its download with curl
// into a partial file that survives interruptions and is resumed by the next call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/posix/private_files.h"

namespace dictella::gigaam {

inline constexpr const char *kModelFileName = "gigaam-v4-rnnt-int8.gigaam";
inline constexpr uint64_t kModelSize = 287402752;
inline constexpr int64_t kModelPollMs = 400;
inline constexpr uint64_t kProgressStep = 1048576;
inline constexpr int64_t kDownloadLimitMs = 1800 * 1000;

// The model's full path in the per-user data folder (a private one in the temporary folder
// when there is none); the folder is created. An error when no private folder can be had.
Result<std::filesystem::path> gigaam_model_path(App &app);

// The model path with ".part" added.
std::filesystem::path partial_model_path(const std::filesystem::path &model);

// What a page learns about the model file; its members come out in this (sorted) order.
struct ModelStatus {
    bool downloaded = false;  // at least the complete size
    uint64_t expected = kModelSize;
    std::string path;
    uint64_t size = 0;  // 0 when the file's metadata cannot be read
    Json to_json() const;
};

// The status of the model file as it is now.
ModelStatus model_status(const std::filesystem::path &model);

std::string save_model_error(const std::string &system_error);

// Sends one "gigaam-progress" payload to every page.
using ProgressSink = std::function<void(const Json &payload)>;

// The download itself, on a blocking thread: finishes or discards a leftover partial file,
// then runs curl (resuming a non-empty partial file) and puts the complete file in place.
// Empty on success, else the error text.
std::optional<std::string> download_model_blocking(App &app, const ProgressSink &progress,
                                                   const std::filesystem::path &model,
                                                   const std::filesystem::path &partial,
                                                   const std::string &url);

// curl's exit code for a server that does not honour the range of a resumed download.
inline constexpr int kCurlCannotResume = 33;

// Opens the partial file (an empty one of the user's alone when there is none; a link or a
// file of someone else's is removed first) and waits until this caller is its only writer.
Result<posix::UniqueFd> lock_partial_file(const std::filesystem::path &partial);

// The curl argument vector for one model download.
std::vector<std::string> model_curl_args(const std::filesystem::path &partial,
                                         const std::string &url, bool resume);

}  // namespace dictella::gigaam
