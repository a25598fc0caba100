/*
 * Judges a file by the exit status of a verifier run as a child process. verify_code_signature
 * checks the path, spawns the program through the given Processes, waits for it with both output
 * streams collected, and on a failure has reason_of pick one line to explain it.
 */
#include "platform/posix/signature.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>

#include "platform/posix/os_error.h"

#ifndef DICTELLA_CA_BUNDLE
#define DICTELLA_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#endif

namespace dictella::posix {

std::filesystem::path default_ca_bundle() {
    return DICTELLA_CA_BUNDLE;
}

namespace {

// osslsigncode names its reason on a line before the final "Failed"; keep the last few
// non-empty lines that say something other than the verdict itself.
std::string reason_of(const std::string &output) {
    std::istringstream lines(output);
    std::string line, reason;
    while (std::getline(lines, line)) {
        // The last line that passes these tests wins, as each one overwrites the one before.
        if (line.empty() || line == "Failed" || line.rfind("Number of verified", 0) == 0) continue;
        reason = line;
    }
    return reason;
}

}  // namespace

Status verify_code_signature(Processes &processes, const std::filesystem::path &file,
                             const SignaturePolicy &policy) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return Status::fail(os_error(errno));
    // A directory gets its own error text; a pipe, socket or device is reported as an invalid
    // argument.
    if (!S_ISREG(st.st_mode)) return Status::fail(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    ProcessSpec spec{policy.program,
                     {"verify", "-CAfile", policy.ca_bundle.string(), "-TSA-CAfile",
                      policy.ca_bundle.string(), "-in", file.string()},
                     Stdio::null(),
                     Stdio::pipe(),
                     Stdio::pipe()};
    auto child = processes.spawn(spec);
    if (!child) return Status::fail(child.error());
    auto output = (*child)->wait_with_output();
    if (!output) return Status::fail(policy.program + ": " + output.error());
    if (output->status.success()) return Status::ok();
    std::string reason = reason_of(output->err);
    // Standard output is searched only when standard error gave no line. With an empty reason the
    // Status is still a failure, since that is kept in a separate flag.
    if (reason.empty()) reason = reason_of(output->out);
    return Status::fail(reason);
}

}  // namespace dictella::posix
