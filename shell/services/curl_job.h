// A curl child that writes one file while the shell polls it: shared by the model download
// and the installer update, which differ only in the command line, the poll interval and what
// they report while curl runs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/private_files.h"

namespace dictella {

// How curl's run ended, as far as the caller's texts care.
struct CurlOutcome {
    enum class Kind {
        Success,      // exit code 0
        Failed,       // another exit code; `text` is curl's standard error, trimmed
        QueryFailed,  // the state could not be asked; `text` is the system's error
        TimedOut,     // killed after the time limit
    } kind = Kind::Success;
    std::string text;
    std::optional<int> code;  // curl's exit code when it ended by itself
};

// What follows a failed download's own text: ": " and curl's message (each line once, as
// its retries repeat it), or, when it wrote none (a full disk takes its error file too),
// ": " and what its exit code means; nothing for a curl ended by a signal.
std::string curl_failure_detail(const CurlOutcome &outcome);

// One curl child with its error file, which the shell creates anew (for the user alone) and
// hands over open, so that the file read back is the one curl wrote.
class CurlJob {
  public:
    // Starts curl with `args` (the program's bare name first); the texts are the callers'
    // shared ones. curl ends with the shell.
    static Result<CurlJob> start(App &app, const std::filesystem::path &error_file,
                                 const std::vector<std::string> &args);

    // Polls curl at once and then every `poll_ms` until it ends or `limit_ms` have passed,
    // calling `while_running` at each poll that finds it running. The error file is removed
    // except when the state query fails.
    CurlOutcome poll(App &app, int64_t poll_ms, int64_t limit_ms,
                     const std::function<void()> &while_running);

  private:
    CurlJob(std::unique_ptr<Process> curl, posix::UniqueFd error, std::filesystem::path error_file)
        : curl_(std::move(curl)), error_(std::move(error)), error_file_(std::move(error_file)) {}
    std::unique_ptr<Process> curl_;
    posix::UniqueFd error_;
    std::filesystem::path error_file_;
};

// Sends `event` to every page through the calling window (the application when that window
// is gone); a failed emission is ignored.
std::function<void(const Json &payload)> page_broadcast(const AppHandle &app,
                                                        const std::string &window_label,
                                                        std::string event);

// The system's text of a failed start: the platform names the program before it, the pages
// get the text alone.
std::string spawn_failure_text(const ProcessSpec &spec, const std::string &error);

// Deletes a file, never a folder of that name; failure is ignored.
void remove_file(const std::filesystem::path &path);

// Only https on every hop: a redirect may not take a download to plain http.
inline constexpr const char *kRedirectProtocols[] = {"--proto-redir", "=https"};

// Size of a file after following links; empty when its metadata cannot be read.
std::optional<uint64_t> file_length(const std::filesystem::path &path);

}  // namespace dictella
