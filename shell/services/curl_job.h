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

namespace dictella {

// How curl's run ended, as far as the caller's texts care.
struct CurlOutcome {
    enum class Kind {
        Success,      // exit code 0
        Failed,       // another exit code; `text` is curl's trimmed standard error
        QueryFailed,  // the state could not be asked; `text` is the system's error
        TimedOut,     // killed after the time limit
    } kind = Kind::Success;
    std::string text;
};

// Creates the empty error file in `folder` and starts curl with `args` (the program's bare
// name first), its standard error going to that file. The texts are the callers' shared ones.
Result<std::unique_ptr<Process>> start_curl(App &app, const std::filesystem::path &error_file,
                                            const std::vector<std::string> &args);

// Polls curl at once and then every `poll_ms` until it ends or `limit_ms` have passed, calling
// `while_running` at each poll that finds it running. The error file is removed except when
// the state query fails.
CurlOutcome poll_curl(App &app, Process &curl, const std::filesystem::path &error_file,
                      int64_t poll_ms, int64_t limit_ms,
                      const std::function<void()> &while_running);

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

// Size of a file after following links; empty when its metadata cannot be read.
std::optional<uint64_t> file_length(const std::filesystem::path &path);

}  // namespace dictella
