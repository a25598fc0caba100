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
    static void SetUpTestSuite() {
        scratch_ = new testing::ScratchDir("dictella-signature");
        dir_ = scratch_->path();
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
        for (const char *name : {"ca", "other"}) {
            run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            path(std::string(name) + ".key"), "-out",
                            path(std::string(name) + ".crt"), "-days", "3650", "-subj",
                            std::string("/CN=Test ") + name, "-config", cnf, "-extensions", "ca"});
        }
        run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("leaf.key"), "-out",
                        path("leaf.csr"), "-subj", "/CN=Test Signer", "-config", cnf});
        run("openssl", {"x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.crt"), "-CAkey",
                        path("ca.key"), "-CAcreateserial", "-out", path("leaf.crt"), "-days",
                        "3650", "-extfile", cnf, "-extensions", "leaf"});
        run("x86_64-w64-mingw32-gcc", {"-Os", "-s", "-o", path("unsigned.exe"), path("main.c")});
        run("osslsigncode", {"sign", "-certs", path("leaf.crt"), "-key", path("leaf.key"), "-in",
                             path("unsigned.exe"), "-out", path("signed.exe")});
        // One byte of the code changed after signing.
        std::ifstream in(dir_ / "signed.exe", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        bytes[0x400] = static_cast<char>(bytes[0x400] ^ 0x5a);
        std::ofstream(dir_ / "tampered.exe", std::ios::binary) << bytes;
    }
    static void TearDownTestSuite() {
        delete scratch_;
        scratch_ = nullptr;
    }

    static std::string path(const std::string &name) { return (dir_ / name).string(); }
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
        return verify_code_signature(processes, dir_ / file, {dir_ / ca, "osslsigncode"});
    }

    static inline testing::ScratchDir *scratch_ = nullptr;
    static inline fs::path dir_;
};

TEST_F(SignatureTest, OnlyAnIntactSignatureFromATrustedAuthorityPasses) {
    struct Case {
        const char *file;
        const char *ca;
        bool ok;
    } cases[] = {
        {"signed.exe", "ca.crt", true},
        {"signed.exe", "other.crt", false},  // chains to nothing trusted
        {"unsigned.exe", "ca.crt", false},
        {"tampered.exe", "ca.crt", false},
        {"main.c", "ca.crt", false},  // not an executable at all
        {"missing.exe", "ca.crt", false},
    };
    for (const auto &c : cases) {
        auto status = verify(c.file, c.ca);
        EXPECT_EQ(status.is_ok(), c.ok) << c.file << " against " << c.ca << ": " << status.error();
        if (!c.ok) {
            EXPECT_EQ(
                status.error().rfind("the code signature of " + path(c.file) + " is not valid", 0),
                0u)
                << status.error();
        }
    }
}

TEST_F(SignatureTest, TheSystemBundleDoesNotTrustTheTestAuthority) {
    PosixProcesses processes;
    EXPECT_FALSE(verify_code_signature(processes, dir_ / "signed.exe").is_ok());
}

TEST_F(SignatureTest, AMissingVerifierIsARefusal) {
    PosixProcesses processes;
    auto status = verify_code_signature(processes, dir_ / "signed.exe",
                                        {dir_ / "ca.crt", "dictella-no-such-verifier"});
    ASSERT_FALSE(status.is_ok());
    EXPECT_NE(status.error().find("could not run"), std::string::npos) << status.error();
}

}  // namespace
}  // namespace dictella::posix
