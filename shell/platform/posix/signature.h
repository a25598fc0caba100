// Authenticode verification of a Windows executable with osslsigncode, run as a child
// process from an argument vector.
#pragma once

#include "platform/platform.h"

namespace dictella::posix {

// The build's setting DICTELLA_CA_BUNDLE: by default the system's bundle.
std::filesystem::path default_ca_bundle();

struct SignaturePolicy {
    // The authorities a signature must chain to (also for its time stamp).
    std::filesystem::path ca_bundle = default_ca_bundle();
    std::string program = "osslsigncode";
};

// Ok only when the file's signature is intact and chains to an authority of the bundle.
// An unsigned, altered or untrusted file, and a check that cannot run, are refusals: with
// osslsigncode's own line on why (empty when it gave none), or the system's text.
Status verify_code_signature(Processes &processes, const std::filesystem::path &file,
                             const SignaturePolicy &policy = {});

}  // namespace dictella::posix
