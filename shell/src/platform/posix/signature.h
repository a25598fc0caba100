// Authenticode verification of a Windows executable with osslsigncode, run as a child
// process from an argument vector.
#pragma once

#include "platform/platform.h"

namespace dictella::posix {

struct SignaturePolicy {
    // The authorities a signature must chain to (also for its time stamp).
    std::filesystem::path ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::string program = "osslsigncode";
};

// Ok only when the file's signature is intact and chains to an authority of the bundle.
// An unsigned, altered or untrusted file, and a check that cannot run, are refusals.
Status verify_code_signature(Processes& processes, const std::filesystem::path& file,
                             const SignaturePolicy& policy = {});

}  // namespace dictella::posix
