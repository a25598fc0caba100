/*
 * Checks code signatures with real tools: openssl makes the certificates, a MinGW compiler builds
 * a small program and osslsigncode signs it. The suite's setup writes all of this once into a
 * shared scratch folder, and the tests only read from there. Each test then passes one of the
 * files to verify_code_signature(), through verify() or directly, and looks at the Status that
 * comes back.
 */
#include "platform/posix/signature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/posix/processes.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::posix {
namespace {

namespace fs = std::filesystem;

// A test authority, a code-signing certificate it issued, a second authority that issued
// nothing, and a small Windows program: unsigned, signed, and signed then altered.
class SignatureTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, as making keys and building the program for
    // each test would be slow. The order matters: each command reads files that earlier steps
    // wrote.
    static void SetUpTestSuite() {
        scratch_ = new testing::ScratchDir("dictella-signature");
        dir_ = scratch_->path();
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete when openssl reads it. The sections [ca] and [leaf] are chosen below by
        // `-extensions`.
        std::ofstream(dir_ / "ext.cnf") << "[req]\ndistinguished_name=dn\n[dn]\n"
                                           "[ca]\nbasicConstraints=critical,CA:TRUE\n"
                                           "keyUsage=critical,keyCertSign,cRLSign\n"
                                           "subjectKeyIdentifier=hash\n"
                                           "[leaf]\nbasicConstraints=critical,CA:FALSE\n"
                                           "keyUsage=critical,digitalSignature\n"
                                           "extendedKeyUsage=codeSigning\n"
                                           "subjectKeyIdentifier=hash\n"
                                           "authorityKeyIdentifier=keyid\n";
        std::ofstream(dir_ / "main.c") << "int main(void) { return 0; }\n";
        const std::string cnf = path("ext.cnf");
        // Both authorities are self-signed and made in the same way. They differ in name and key,
        // so a refusal against "other" comes from who issued the certificate, not from its form.
        for (const char *name : {"ca", "other"}) {
            run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            path(std::string(name) + ".key"), "-out",
                            path(std::string(name) + ".crt"), "-days", "3650", "-subj",
                            std::string("/CN=Test ") + name, "-config", cnf, "-extensions", "ca"});
        }
        run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out",
                        path("leaf.csr"), "-subj", "/CN=Test Signer", "-config", cnf});
        // Issues the signer's certificate with the key of "ca". The leaf section marks it as no
        // authority itself and allows it for code signing.
        run("openssl", {"x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.crt"), "-CAkey",
                        path("ca.key"), "-CAcreateserial", "-out", path("leaf.crt"), "-days",
                        "3650", "-extfile", cnf, "-extensions", "leaf"});
        run("x86_64-w64-mingw32-gcc", {"-Os", "-s", "-o", path("unsigned.exe"), path("main.c")});
        run("osslsigncode", {"sign", "-certs", path("leaf.crt"), "-key", path("leaf.key"), "-in",
                             path("unsigned.exe"), "-out", path("signed.exe")});
        // One byte of the code changed after signing.
        std::ifstream in(dir_ / "signed.exe", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // XOR with a value other than zero is certain to change the byte, whatever it was, and the
        // file keeps its length.
        bytes[0x400] = static_cast<char>(bytes[0x400] ^ 0x5a);
        std::ofstream(dir_ / "tampered.exe", std::ios::binary) << bytes;
    }
    static void TearDownTestSuite() {
        // The object is held by a pointer so that the folder's lifetime follows the suite and does
        // not last until static objects are destroyed at exit.
        delete scratch_;
        scratch_ = nullptr;
    }

    static std::string path(const std::string &name) { return (dir_ / name).string(); }
    // Runs a setup command to its end. Both streams are piped, so the tool's own error text can be
    // shown when it fails.
    static void run(const std::string &program, std::vector<std::string> args) {
        PosixProcesses processes;
        auto child = processes.spawn(
            {program, std::move(args), Stdio::null(), Stdio::pipe(), Stdio::pipe()});
        ASSERT_TRUE(child.is_ok()) << child.error();
        auto output = (*child)->wait_with_output();
        ASSERT_TRUE(output.is_ok() && output->status.success()) << program << ": " << output->err;
    }

    Status verify(const std::string &file, const std::string &ca) {
        PosixProcesses processes;
        // The last argument names the file of trusted authorities and the verifier program to run,
        // here the real one. The tests below replace or omit it.
        return verify_code_signature(processes, dir_ / file, {dir_ / ca, "osslsigncode"});
    }

    static inline testing::ScratchDir *scratch_ = nullptr;
    static inline fs::path dir_;
};

// A refusal says why in osslsigncode's words, or the system's, and nothing of its own: the
// shell's message for the user goes in front of it. OpenSSL's queued errors keep their own
// line, of which only the reason is fixed.
TEST_F(SignatureTest, OnlyAnIntactSignatureFromATrustedAuthorityPasses) {
    struct Case {
        const char *file;
        const char *ca;
        bool ok;
        std::string reason;
        // Whole-text comparison is used where the message is fixed. The other rows search for the
        // reason, because the rest of the line is not fixed.
        bool whole;  // the refusal's text is the reason alone, else it holds it
    } cases[] = {
        {"signed.exe", "ca.crt", true, "", true},
        {"signed.exe", "other.crt", false, "unable to get local issuer certificate", false},
        {"unsigned.exe", "ca.crt", false, "Unable to extract existing signature", true},
        {"tampered.exe", "ca.crt", false, "Signature verification: failed", true},
        {"main.c", "ca.crt", false, "not enough data", false},  // not an executable at all
        {"missing.exe", "ca.crt", false, "No such file or directory (os error 2)", true},
        {".", "ca.crt", false, "Is a directory (os error 21)", true},
    };
    for (const auto &c : cases) {
        auto status = verify(c.file, c.ca);
        EXPECT_EQ(status.is_ok(), c.ok) << c.file << " against " << c.ca << ": " << status.error();
        if (c.ok) continue;
        if (c.whole) {
            EXPECT_EQ(status.error(), c.reason) << c.file;
        } else {
            EXPECT_NE(status.error().find(c.reason), std::string::npos) << status.error();
            // Even where the wording around the reason is open, the message must be a single line.
            EXPECT_EQ(status.error().find('\n'), std::string::npos) << status.error();
        }
    }
}

TEST_F(SignatureTest, TheSystemBundleDoesNotTrustTheTestAuthority) {
    PosixProcesses processes;
    // Without the last argument the default authorities apply. The same file passes against ca.crt
    // in the test above, so the trust in its issuer is what is missing here.
    EXPECT_FALSE(verify_code_signature(processes, dir_ / "signed.exe").is_ok());
}

TEST_F(SignatureTest, AMissingVerifierIsARefusal) {
    PosixProcesses processes;
    // The file and the authority are the pair that passes with the real verifier, so the missing
    // program is the sole cause of the refusal. A verifier that cannot start must never count as a
    // pass.
    auto status = verify_code_signature(processes, dir_ / "signed.exe",
                                        {dir_ / "ca.crt", "dictella-no-such-verifier"});
    EXPECT_EQ(status.error(), "dictella-no-such-verifier: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dictella::posix
