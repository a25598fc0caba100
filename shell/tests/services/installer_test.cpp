/*
 * Runs the update command from an address to an opened installer and checks what it answers,
 * leaves on disk and starts at each stage. The stages have a fixed order: address, file name,
 * folder, deletion of the old installer, curl's error file, download, size, signature, opening
 * event, opening. Most tests stop the command at one stage and then check that nothing later
 * happened. The first fixture needs no network; the second adds a local HTTPS server that curl
 * reaches as a proxy, so that addresses of the real origins can be used. What the server does is
 * chosen by the query of the address.
 */
#include "services/installer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "manifest/settings.h"
#include "service_fixture.h"
#include "services/service_commands.h"

namespace dictella {
namespace {

namespace fs = std::filesystem;
using testing::make_app;
using testing::ScratchDir;

// Both prefixes pass the link check, so a test that builds on them fails, if at all, for a later
// reason.
const std::string kStorage = std::string(settings::update_origin) + "/dictella/desktop/";
const std::string kWeb = std::string(settings::web_origin) + "/";

// The name is the last path segment with the query cut off: "a.exe?sig=1&next=/b.txt" gives
// "a.exe", although the query has a slash and another ending. The ending must be ".exe" in lower
// case, and two dots in a row, percent signs, blanks and letters outside ASCII are refused, not
// cleaned up.
TEST(InstallerName, FollowsTheNameRules) {
    struct Case {
        std::string url;
        // No value means that the name is refused.
        std::optional<std::string> name;
    } cases[] = {
        {kStorage + "Dictella_0.1.17-setup.exe", "Dictella_0.1.17-setup.exe"},
        {kStorage + "a.exe?sig=1&next=/b.txt", "a.exe"},
        {kStorage + ".exe", ".exe"},
        {kWeb + "downloads/x64/setup.exe", "setup.exe"},
        {kStorage, std::nullopt},
        {kStorage + "setup.exe/", std::nullopt},
        {kStorage + "exe", std::nullopt},
        {kStorage + "SETUP.EXE", std::nullopt},
        {kStorage + "setup.msi", std::nullopt},
        {kStorage + "setup..exe", std::nullopt},
        {kStorage + "set%20up.exe", std::nullopt},
        {kStorage + "set up.exe", std::nullopt},
        {kStorage + "устан.exe", std::nullopt},
        {kStorage + "setup.exe.txt?x.exe", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(update::installer_name(c.url), c.name) << c.url;
}

class InstallerTest : public ::testing::Test {
  protected:
    // Making the installers is done once per suite, not per test. InstallerDownloadTest inherits
    // this and runs it again for itself, which sets the pointer anew after the first suite has
    // deleted its folder.
    static void SetUpTestSuite() {
        files_ = new ScratchDir;
        ASSERT_EQ(
            std::system(
                ("bash " DICTELLA_TEST_MAKE_INSTALLERS " " + files_->path().string()).c_str()),
            0);
    }
    static void TearDownTestSuite() { delete files_; }

    // Names the folder without creating it: tests check whether the command creates it, and those
    // that need it beforehand make it themselves.
    InstallerTest() { app->fake_folders().download = root.path() / "Downloads"; }

    // The command gets the `verifying` handle, while the tests read events, processes and opened
    // files from `app`, on which that handle is built.
    std::shared_ptr<FakeResponder> update(Json args) {
        return testing::run_command(verifying, *app, desktop_download_update_command,
                                    std::move(args));
    }
    // An allowed address that the test server answers with `query`.
    static std::string address(const std::string &name, const std::string &query) {
        // The name rules ignore the query, so the server can be steered without changing the file
        // name. The address still reaches curl whole.
        return kStorage + name + "?" + query;
    }
    // The query part that makes the server answer with one of the prepared files.
    static std::string file(const std::string &name) {
        return "file=" + (files_->path() / name).string();
    }
    fs::path installer(const std::string &name) { return root.path() / "Downloads" / name; }
    // Must match the name the command forms from its process id; the tests run the command in
    // their own process, so getpid() is the same.
    fs::path error_file() {
        return root.path() / "Downloads" / ("dictella-curl-" + std::to_string(::getpid()) + ".err");
    }
    std::vector<Json> events() {
        std::vector<Json> payloads;
        for (const auto &e : app->events_named("desktop-update-progress"))
            payloads.push_back(e.payload);
        return payloads;
    }

    // Shared by all tests of a suite; they only read from the folder.
    static inline ScratchDir *files_ = nullptr;
    ScratchDir root;
    // Members are initialised in the order written: `app` needs `root`, and `verifying` needs
    // `app` and the prepared files. Reordering them would use one before it exists.
    std::shared_ptr<FakeApp> app = make_app(root.path());
    AppHandle verifying = std::make_shared<testing::VerifyingApp>(app, files_->path() / "ca.crt");
};

TEST_F(InstallerTest, RefusesAddressesAndNamesBeforeAnythingHappens) {
    struct Case {
        Json args;
        std::string error;
    } cases[] = {
        {{{"url", std::string(settings::update_origin) + "/setup.exe"}},
         "недопустимая ссылка обновления"},
        {{{"url", "http" + kStorage.substr(5) + "setup.exe"}}, "недопустимая ссылка обновления"},
        {{{"url", kStorage + "setup.EXE"}}, "некорректное имя установщика"},
        {{{"url", kStorage}}, "некорректное имя установщика"},
    };
    for (const auto &c : cases) EXPECT_EQ(update(c.args)->error(), c.error) << c.args.dump();
    // Only the field's name is looked for, since the rest of the message is not fixed here.
    auto wrong_version = update({{"url", kStorage + "setup.exe"}, {"version", 5}});
    EXPECT_NE(wrong_version->error().find("version"), std::string::npos) << wrong_version->error();
    EXPECT_TRUE(app->fake_processes().spawned().empty());
    // The refusals come before the folder is created, so a bad address leaves no trace on disk.
    EXPECT_FALSE(fs::exists(root.path() / "Downloads"));

    // A plain file under the folder's name makes creating the folder fail.
    std::ofstream(root.path() / "Downloads") << "a file where the folder should be";
    EXPECT_EQ(update({{"url", kStorage + "setup.exe"}})->error(),
              "папка загрузок: Not a directory (os error 20)");
    // With no download folder the temporary one is used. It lies below the same plain file, so
    // this route fails with the same message.
    app->fake_folders().download.reset();
    app->fake_folders().temp = root.path() / "Downloads" / "tmp";
    EXPECT_EQ(update({{"url", kStorage + "setup.exe"}})->error(),
              "папка загрузок: Not a directory (os error 20)");
}

// An old file that cannot be removed stops the call before curl, and so does an error file
// that cannot be created, right after the old installer's deletion.
TEST_F(InstallerTest, OldInstallerIsDeletedOrTheCallStops) {
    // A folder under the error file's name keeps that file from being created. This also makes
    // Downloads itself.
    fs::create_directories(error_file());
    // A folder under the installer's name cannot be deleted as a file, not even when it is empty.
    fs::create_directories(installer("folder.exe"));
    std::ofstream(installer("old.exe")) << "old";
    struct Case {
        std::string name, error;
        bool kept;
    } cases[] = {
        {"folder.exe", "не удалось удалить старый установщик: Is a directory (os error 21)", true},
        {"old.exe", "файл ошибки curl: Is a directory (os error 21)", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(update({{"url", kStorage + c.name}})->error(), c.error);
        EXPECT_EQ(fs::exists(installer(c.name)), c.kept) << c.name;
    }
    EXPECT_TRUE(app->fake_processes().spawned().empty());
}

// Adds the network side. The server is declared first because the proxy setting asks it for its
// address.
class InstallerDownloadTest : public InstallerTest {
  protected:
    testing::HttpsServer server;
    testing::EnvGuard proxy{"https_proxy", server.proxy()};
    // Emptied so that an exclusion inherited from the environment cannot lead curl past the test
    // server.
    testing::EnvGuard no_proxy{"no_proxy", ""};
};

TEST_F(InstallerDownloadTest, SignedInstallerIsOpenedAfterTheOpeningEvent) {
    std::string url = address("Dictella-setup.exe", file("signed.exe"));
    // The version may be null or text. The second pass also finds the first pass's installer in
    // place and has to replace it.
    for (Json version : {Json(nullptr), Json("0.1.17")}) {
        // Cleared so that each pass is checked for exactly one event of its own.
        app->clear_events();
        auto answer = update({{"url", url}, {"version", version}});
        ASSERT_TRUE(answer->resolved()) << answer->error();
        EXPECT_EQ(answer->value(), installer("Dictella-setup.exe").string());
        uint64_t size = fs::file_size(installer("Dictella-setup.exe"));
        EXPECT_EQ(size, fs::file_size(files_->path() / "signed.exe"));
        EXPECT_EQ(events(), std::vector<Json>{Json({{"loaded", size}, {"phase", "opening"}})});
    }
    EXPECT_EQ(app->opened(), std::vector<std::string>(2, installer("Dictella-setup.exe").string()));
    auto spawned = app->fake_processes().spawned();
    ASSERT_EQ(spawned.size(), 2u);
    EXPECT_EQ(spawned[0].program, "curl");
    // The whole command line is compared, order included. "--proto-redir =https" limits redirects
    // to https, and the address comes last, unchanged and with its query.
    EXPECT_EQ(spawned[0].args, (std::vector<std::string>{
                                   "-L", "--fail", "--silent", "--show-error", "--retry", "5",
                                   "--retry-delay", "2", "--retry-all-errors", "--proto-redir",
                                   "=https", "-o", installer("Dictella-setup.exe").string(), url}));
    EXPECT_FALSE(fs::exists(error_file()));
}

// The page reads the shell's own message first and then osslsigncode's reason.
TEST_F(InstallerDownloadTest, InstallersWithoutAValidSignatureAreNotOpened) {
    const std::string refused = "подпись установщика не подтверждена: ";
    struct Case {
        const char *name;
        std::string error;
    } cases[] = {
        {"unsigned.exe", refused + "Unable to extract existing signature"},
        {"tampered.exe", refused + "Signature verification: failed"},
        {"untrusted.exe", ""},  // OpenSSL's own line, below
    };
    for (const auto &c : cases) {
        auto answer = update({{"url", address("setup.exe", file(c.name))}});
        if (!c.error.empty()) {
            EXPECT_EQ(answer->error(), c.error);
        } else {
            // rfind with position 0 looks only at the start, so this asks whether the text begins
            // with the prefix. The rest comes from OpenSSL and is matched by a part of it.
            EXPECT_EQ(answer->error().rfind(refused, 0), 0u) << answer->error();
            EXPECT_NE(answer->error().find("unable to get local issuer certificate"),
                      std::string::npos)
                << answer->error();
        }
        // A refused installer is deleted, so it cannot be started by hand later.
        EXPECT_FALSE(fs::exists(installer("setup.exe"))) << c.name;
    }
    EXPECT_TRUE(app->opened().empty());
    // The opening event is sent only after the signature has passed.
    EXPECT_TRUE(events().empty());
    // All three got as far as the check, so none was refused for its size or its download.
    EXPECT_EQ(app->verified().size(), 3u);
}

TEST_F(InstallerDownloadTest, SmallInstallerIsRefusedBeforeTheSignatureCheck) {
    // One byte below the minimum of 100000.
    EXPECT_EQ(update({{"url", address("setup.exe", "size=99999")}})->error(),
              "установщик слишком маленький: 99999 байт");
    EXPECT_TRUE(app->verified().empty());
    // Exactly the minimum passes the size check and reaches the signature.
    EXPECT_EQ(update({{"url", address("setup.exe", "size=100000")}})
                  ->error()
                  .rfind("подпись установщика", 0),
              0u);
    EXPECT_EQ(app->verified().size(), 1u);
}

TEST_F(InstallerDownloadTest, OldFileIsDeletedAndCurlErrorsPassedOn) {
    fs::create_directories(installer("setup.exe").parent_path());
    // The old file goes before the download begins, so it is gone although the server then answers
    // with an error and delivers nothing.
    std::ofstream(installer("setup.exe")) << "old";
    auto answer = update({{"url", address("setup.exe", "status=500")}});
    EXPECT_EQ(answer->error(),
              "загрузка обновления не удалась: curl: (22) The requested URL returned error: 500");
    EXPECT_FALSE(fs::exists(installer("setup.exe")));
    EXPECT_FALSE(fs::exists(error_file()));
}

TEST_F(InstallerDownloadTest, ProgressIsReportedPerMebibyteAndTheLimitKillsCurl) {
    // The time limit passes on the virtual clock, so the test need not wait for it.
    app->use_virtual_clock();
    // The server stops after 3500000 of 5000000 bytes and leaves the connection open, so curl does
    // not end by itself.
    auto answer = update({{"url", address("setup.exe", "stall_after=3500000&size=5000000")}});
    EXPECT_EQ(answer->error(), "загрузка обновления заняла слишком долго");
    EXPECT_FALSE(fs::exists(error_file()));
    auto loaded = events();
    ASSERT_FALSE(loaded.empty());
    // Starting from 0 means that the first event, too, needs a full MiB behind it.
    uint64_t last = 0;
    for (const auto &e : loaded) {
        EXPECT_EQ(e["phase"], "download");
        EXPECT_GE(e["loaded"].get<uint64_t>() - last, 1048576u);
        last = e["loaded"].get<uint64_t>();
    }
    // The stalled file was polled until the limit: had it grown 1 MiB past the last event,
    // another would have come.
    EXPECT_LT(3500000u - last, 1048576u);
    // 3500000 / 1048576 is about 3.3, so there is room for three steps at most.
    EXPECT_LE(loaded.size(), 3u);
}

TEST_F(InstallerDownloadTest, RefusedOpenIsReported) {
    app->set_open_result(Status::fail("no handler"));
    auto answer = update({{"url", address("setup.exe", file("signed.exe"))}});
    EXPECT_EQ(answer->error(), "не удалось открыть установщик: no handler");
    // The one event is the opening event: it goes out before the opener is asked, so the page has
    // seen it even when opening fails.
    EXPECT_EQ(events().size(), 1u);
}

// Without one download at a time, the second call would replace the file between the first
// call's signature check and its opening.
TEST_F(InstallerDownloadTest, OverlappingCallsForOneNameTakeTurns) {
    // The slowed answer keeps the first download running when the second call starts.
    std::string url = address("setup.exe", "rate=20000&" + file("signed.exe"));
    std::shared_ptr<FakeResponder> first, second;
    std::thread a([&] { first = update({{"url", url}}); });
    std::thread b([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the first is half way
        second = update({{"url", url}});
    });
    a.join();
    b.join();
    // The responders are read without a lock, which is sound only after both joins.
    EXPECT_TRUE(first->resolved()) << first->error();
    EXPECT_TRUE(second->resolved()) << second->error();
    EXPECT_EQ(app->opened().size(), 2u);
}

TEST_F(InstallerDownloadTest, RedirectToPlainHttpIsNotFollowed) {
    // curl refuses the redirect by its protocol, before connecting; exit code 1 stands for an
    // unsupported protocol.
    auto answer = update({{"url", address("setup.exe", "redirect=http://127.0.0.1:1/setup.exe")}});
    EXPECT_EQ(answer->error(),
              "загрузка обновления не удалась: curl: (1) Protocol \"http\" not supported or "
              "disabled in libcurl");
    EXPECT_FALSE(fs::exists(installer("setup.exe")));
    EXPECT_TRUE(app->opened().empty());
}

// Without a Downloads folder the installer would go to the shared temporary folder, where
// another user has planted a writable file under its name, ready to be swapped after the
// check: the download goes to a folder of the user's alone instead, which goes again when
// the installer is refused.
TEST_F(InstallerDownloadTest, SharedTemporaryFolderGetsAFolderOfItsOwn) {
    app->fake_folders().download.reset();
    fs::path shared = app->fake_folders().temp_dir();
    // Writable by all with the sticky bit, as a system's shared temporary folder usually is.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    fs::path planted = shared / "Dictella-setup.exe";
    std::ofstream(planted) << "planted";
    fs::permissions(planted, fs::perms::all);
    // Handing the file to another user needs the rights to do so. Without such a user the test
    // goes on with a file of its own that everyone may write.
    if (auto other = testing::other_user()) {
        ASSERT_EQ(::chown(planted.c_str(), other->uid, other->gid), 0);
    }
    // Collects the private folders by their prefix. It is called again after the second download
    // to compare.
    auto own_folders = [&] {
        std::vector<fs::path> found;
        for (const auto &e : fs::directory_iterator(shared)) {
            if (e.path().filename().string().rfind("dictella-update-", 0) == 0)
                found.push_back(e.path());
        }
        return found;
    };

    auto answer = update({{"url", address("Dictella-setup.exe", file("signed.exe"))}});
    ASSERT_TRUE(answer->resolved()) << answer->error();
    auto folders = own_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(answer->value(), (folders[0] / "Dictella-setup.exe").string());
    EXPECT_EQ(app->opened(), std::vector<std::string>{answer->value()});
    // The file that was checked and the file that was opened are the same path inside the private
    // folder.
    EXPECT_EQ(app->verified(), std::vector<fs::path>{folders[0] / "Dictella-setup.exe"});
    EXPECT_EQ(fs::status(folders[0]).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::file_size(folders[0] / "Dictella-setup.exe"),
              fs::file_size(files_->path() / "signed.exe"));
    std::ifstream left(planted);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "planted");

    auto refused = update({{"url", address("Dictella-setup.exe", file("unsigned.exe"))}});
    EXPECT_EQ(refused->error().rfind("подпись установщика не подтверждена: ", 0), 0u)
        << refused->error();
    // The same list as before: the refused call's folder is gone, and the first call's stays
    // because its installer has been opened.
    EXPECT_EQ(own_folders(), folders);
    EXPECT_EQ(app->opened().size(), 1u);
}

// Each of these has curl, the server behind it or a browser fetch a file outside the
// installer folder; here the test server would hand over a validly signed installer.
TEST_F(InstallerDownloadTest, AddressesThatLeaveTheInstallerFolderAreRefused) {
    // Going up twice leaves both folders of the prefix. The forms are plain dots, escapes in
    // either case, and a mix of dot and escape.
    for (std::string up : {"..", "%2e%2e", "%2E%2E", ".%2e"}) {
        std::string url = kStorage + up + "/" + up + "/outside/setup.exe?" + file("signed.exe");
        EXPECT_EQ(update({{"url", url}})->error(), "недопустимая ссылка обновления") << url;
    }
    EXPECT_TRUE(app->fake_processes().spawned().empty());
    EXPECT_TRUE(app->opened().empty());
}

// The second allowed origin goes through the same download, check and opening.
TEST_F(InstallerDownloadTest, WebOriginAddressesAreAllowedToo) {
    auto answer = update({{"url", kWeb + "setup.exe?" + file("signed.exe")}});
    EXPECT_TRUE(answer->resolved()) << answer->error();
}

}  // namespace
}  // namespace dictella
