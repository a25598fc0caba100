/*
 * Drives the model commands against a real folder and, in the second fixture, a local HTTPS
 * server. A download first looks for a finished model, then checks the address, then takes up the
 * ".part" file: a complete one is renamed into place, a shorter one is resumed by curl, and an
 * empty or oversized one starts afresh. Failures that a later call can continue from keep the
 * partial file. The tests recognise the path taken by curl's recorded arguments and by the files
 * left behind. Large files are made sparse, so that the model's full size costs little.
 */
#include "services/model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "service_fixture.h"
#include "services/service_commands.h"

namespace dictella {
namespace {

namespace fs = std::filesystem;
using gigaam::kModelSize;
using testing::HttpsServer;
using testing::make_app;
using testing::make_sparse;
using testing::run_command;
using testing::ScratchDir;

// The members build on one another and are initialised in the order written: the folder, the app
// in it, the model's path, and then the names derived from that path. A test that changes the data
// folder later must form its own paths, because these do not follow.
class ModelTest : public ::testing::Test {
  protected:
    ScratchDir root;
    std::shared_ptr<FakeApp> app = make_app(root.path());
    fs::path model = app->fake_folders().data.value() / gigaam::kModelFileName;
    fs::path partial = fs::path(model.string() + ".part");
    // Holds the process id, which is the same for the command, since it runs inside the test.
    fs::path error_file =
        model.parent_path() / ("gigaam-curl-" + std::to_string(::getpid()) + ".err");

    // `window` is the label of the window that makes the call; progress events are sent through
    // that window.
    std::shared_ptr<FakeResponder> download(const std::string &url,
                                            const std::string &window = "main") {
        return run_command(app, gigaam_download_command, {{"url", url}}, window);
    }
    // The program and its arguments of the i-th process started, counted from 0. If there was none
    // the list is empty, so a comparison fails without reading past the end.
    std::vector<std::string> curl_args(size_t i = 0) {
        auto spawned = app->fake_processes().spawned();
        if (spawned.size() <= i) return {};
        std::vector<std::string> args = {spawned[i].program};
        args.insert(args.end(), spawned[i].args.begin(), spawned[i].args.end());
        return args;
    }
    // Besides collecting the numbers, this checks in each event that the total is the model's size
    // and that "loaded" is the first key of the text.
    std::vector<uint64_t> progress_loaded() {
        std::vector<uint64_t> loaded;
        for (const auto &e : app->events_named("gigaam-progress")) {
            EXPECT_EQ(e.payload.at("total"), kModelSize);
            EXPECT_EQ(e.payload.dump().rfind("{\"loaded\":", 0), 0u) << e.payload.dump();
            loaded.push_back(e.payload.at("loaded").get<uint64_t>());
        }
        return loaded;
    }
};

std::vector<std::string> expected_args(const fs::path &partial, const std::string &url,
                                       bool resume) {
    std::vector<std::string> args = {
        "curl",          "-L",    "--fail",        "--silent", "--show-error",
        "--retry",       "4",     "--retry-delay", "2",        "--retry-all-errors",
        "--proto-redir", "=https"};
    // "-C -" tells curl to find the offset from the size of the output file. It may be given only
    // when there is something to continue.
    if (resume) args.insert(args.end(), {"-C", "-"});
    args.insert(args.end(), {"-o", partial.string(), url});
    return args;
}

TEST_F(ModelTest, StatusReportsTheFileAsItIs) {
    // Even the folder is removed, so the check further down shows that asking for the status
    // creates it.
    fs::remove_all(model.parent_path());
    auto absent = run_command(app, gigaam_status_command);
    // Dumped texts are compared, so the types of the values count as well as the values.
    EXPECT_EQ(absent->value().dump(), Json({{"downloaded", false},
                                            {"expected", kModelSize},
                                            {"path", model.string()},
                                            {"size", 0}})
                                          .dump());
    EXPECT_TRUE(fs::is_directory(model.parent_path()));

    // The limit is at least the full size: one byte less is not a finished model, and five bytes
    // more still is.
    struct Case {
        uint64_t size;
        bool downloaded;
    } cases[] = {{1, false}, {kModelSize - 1, false}, {kModelSize, true}, {kModelSize + 5, true}};
    for (const auto &c : cases) {
        make_sparse(model, c.size);
        auto status = run_command(app, gigaam_status_command)->value();
        EXPECT_EQ(status["size"], c.size);
        EXPECT_EQ(status["downloaded"], c.downloaded) << c.size;
    }
}

TEST_F(ModelTest, StatusFallsBackToTheTemporaryFolder) {
    // Without a data folder the model's path lies in "dictella-desktop" below the temporary
    // folder.
    app->fake_folders().data.reset();
    auto status = run_command(app, gigaam_status_command)->value();
    EXPECT_EQ(
        status["path"],
        (app->fake_folders().temp_dir() / "dictella-desktop" / gigaam::kModelFileName).string());
}

TEST_F(ModelTest, CompleteModelIsAnsweredWithoutLookingAtTheAddress) {
    // The address here would be refused on its own. That the call succeeds shows that the finished
    // model is looked for first.
    make_sparse(model, kModelSize + 1);
    auto answer = download("ftp://anything");
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(answer->value()["downloaded"], true);
    EXPECT_TRUE(app->fake_processes().spawned().empty());
}

TEST_F(ModelTest, RefusesAddressesThatAreNotHttps) {
    for (std::string url : {"http://127.0.0.1/model", "HTTPS://host/model", "", "https:/host"}) {
        auto answer = download(url);
        EXPECT_EQ(answer->error(), "недопустимая ссылка") << url;
    }
    EXPECT_TRUE(app->fake_processes().spawned().empty());
    EXPECT_NE(run_command(app, gigaam_download_command, {{"url", 5}})->error(), "");
}

TEST_F(ModelTest, CompleteLeftoverPartialBecomesTheModelWithoutCurl) {
    // The short file under the model's name does not count as finished and is replaced by the
    // complete partial file.
    make_sparse(model, 10);
    make_sparse(partial, kModelSize);
    // Nothing is expected to answer at this address, so the call can succeed only without the
    // network.
    auto answer = download("https://127.0.0.1:1/unused");
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(answer->value()["downloaded"], true);
    EXPECT_EQ(fs::file_size(model), kModelSize);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(app->fake_processes().spawned().empty());
    EXPECT_TRUE(app->events().empty());
}

TEST_F(ModelTest, FailedRenameKeepsTheCompletePartialForTheNextCall) {
    // A folder where the model should go, full or empty, is not deleted in its place.
    for (const fs::path &folder : {model / "occupied", model}) {
        // The first round creates a folder with something in it, the second an empty one. Renaming
        // a file over either fails with the same error.
        fs::create_directories(folder);
        make_sparse(partial, kModelSize);
        auto answer = download("https://127.0.0.1:1/unused");
        EXPECT_EQ(answer->error(), "не удалось сохранить модель: Is a directory (os error 21)")
            << folder;
        EXPECT_TRUE(fs::is_directory(folder)) << folder;
        EXPECT_EQ(fs::file_size(partial), kModelSize);
        // Clears the way for the next round. After the last one the partial file is still there,
        // so the call below can finish with it.
        fs::remove_all(model);
    }
    EXPECT_EQ(download("https://127.0.0.1:1/unused")->value()["downloaded"], true);
    EXPECT_TRUE(app->fake_processes().spawned().empty());
}

TEST_F(ModelTest, MissingCurlIsReportedAndLeavesTheEmptyErrorFile) {
    ScratchDir empty;
    // With an empty folder as PATH no curl is found, which stands for a system without it.
    testing::EnvGuard path("PATH", empty.path().string());
    auto answer = download("https://127.0.0.1:1/model");
    EXPECT_EQ(answer->error(), "не удалось запустить curl: No such file or directory (os error 2)");
    // The error file is created before curl is started, so it exists although curl never ran.
    EXPECT_TRUE(fs::exists(error_file));
    EXPECT_EQ(fs::file_size(error_file), 0u);
}

// The folder's own failure is the answer, not the failure of a file that would be in it.
TEST_F(ModelTest, DataFolderThatCannotBeMadeIsNamedWithItsCause) {
    std::ofstream(root.path() / "blocker") << "a file where a folder should be";
    // A disk of 1 MiB, mounted read-only. Mounting can fail where the rights for it are lacking.
    testing::SmallDisk read_only(1 << 20, true);
    struct Case {
        fs::path folder;
        std::string cause;
    };
    std::vector<Case> cases = {{root.path() / "blocker" / "data", "Not a directory (os error 20)"}};
    // Without the disk the first case is still checked; the skip at the end then reports that the
    // second was not.
    if (read_only.mounted())
        cases.push_back({read_only.path() / "data", "Read-only file system (os error 30)"});
    for (const auto &c : cases) {
        app->fake_folders().data = c.folder;
        EXPECT_EQ(download("https://127.0.0.1:1/model")->error(),
                  "не удалось создать папку модели " + c.folder.string() + ": " + c.cause);
    }
    EXPECT_TRUE(app->fake_processes().spawned().empty());
    if (!read_only.mounted()) GTEST_SKIP() << "no read-only disk: " << read_only.why_not();
}

class ModelDownloadTest : public ModelTest {
  protected:
    HttpsServer server;
};

TEST_F(ModelDownloadTest, OversizedPartialIsDiscardedAndShortResultReported) {
    // One byte too many cannot be part of the model, so the file is dropped and curl is called
    // without "-C -".
    make_sparse(partial, kModelSize + 1);
    std::string url = server.url("/model?size=1000");
    auto answer = download(url);
    EXPECT_EQ(answer->error(), "модель скачалась не полностью: 1000 из 287402752");
    EXPECT_EQ(curl_args(), expected_args(partial, url, false));
    // The short result stays as the partial file: a later call can resume from 1000 bytes.
    EXPECT_EQ(fs::file_size(partial), 1000u);
    EXPECT_FALSE(fs::exists(error_file));
    EXPECT_FALSE(fs::exists(model));
}

// Both downloads end short, which does not matter here; only the arguments of the two curl calls
// are compared. An empty file has nothing to resume, and one byte is enough.
TEST_F(ModelDownloadTest, EmptyPartialStartsAfreshOneByteResumes) {
    make_sparse(partial, 0);
    std::string url = server.url("/model?size=1000");
    download(url);
    EXPECT_EQ(curl_args(0), expected_args(partial, url, false));
    make_sparse(partial, 1);
    download(url);
    EXPECT_EQ(curl_args(1), expected_args(partial, url, true));
}

TEST_F(ModelDownloadTest, ResumedDownloadIsPutInPlace) {
    // Only the last 1000 bytes are left to fetch, so the test covers the full size without
    // transferring it.
    make_sparse(partial, kModelSize - 1000);
    std::string url = server.url("/model?size=" + std::to_string(kModelSize));
    auto answer = download(url);
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(answer->value()["downloaded"], true);
    EXPECT_EQ(answer->value()["size"], kModelSize);
    EXPECT_EQ(curl_args(), expected_args(partial, url, true));
    EXPECT_EQ(fs::file_size(model), kModelSize);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(error_file));
    auto loaded = progress_loaded();
    ASSERT_FALSE(loaded.empty());
    // The final size is reported although the file grew by far less than 1 MiB.
    EXPECT_EQ(loaded.back(), kModelSize);
}

TEST_F(ModelDownloadTest, TooLargeResultIsDeleted) {
    make_sparse(partial, kModelSize - 1000);
    // The server sends one byte more than the model has: 287402752 + 1. Resuming could not mend a
    // file that is too long, so it is deleted and not kept.
    auto answer = download(server.url("/model?extra=1&size=" + std::to_string(kModelSize)));
    EXPECT_EQ(answer->error(), "файл модели больше ожидаемого: 287402753");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(model));
}

TEST_F(ModelDownloadTest, CutConnectionKeepsThePartialFileForTheNextCall) {
    make_sparse(partial, kModelSize - 5000);
    std::string size = std::to_string(kModelSize);
    auto cut = download(server.url("/model?cut_after=2000&size=" + size));
    // Only the beginning is compared, since curl's code and wording depend on how the connection
    // broke.
    EXPECT_EQ(cut->error().rfind("curl завершился с ошибкой: curl: (", 0), 0u) << cut->error();
    EXPECT_FALSE(fs::exists(error_file));
    ASSERT_TRUE(fs::exists(partial));
    // Something arrived before the cut and was kept, on top of what was there.
    EXPECT_GT(fs::file_size(partial), kModelSize - 5000);

    std::string url = server.url("/model?size=" + size);
    auto resumed = download(url);
    ASSERT_TRUE(resumed->resolved()) << resumed->error();
    // Index 1 is the second call's curl. It resumes, so the first call's bytes are used and not
    // fetched again.
    EXPECT_EQ(curl_args(1), expected_args(partial, url, true));
    EXPECT_EQ(fs::file_size(model), kModelSize);
}

TEST_F(ModelDownloadTest, HttpErrorTextIsPassedOn) {
    auto answer = download(server.url("/model?status=404"));
    // curl retries four times and says so each time; the message comes through once.
    EXPECT_EQ(answer->error(),
              "curl завершился с ошибкой: curl: (22) The requested URL returned error: 404");
    EXPECT_FALSE(fs::exists(error_file));
}

// The first poll finds curl running on the 100 MiB already there; a stalled server then
// lets the 1800 s limit run out on the virtual clock.
TEST_F(ModelDownloadTest, StalledDownloadIsKilledAtTheTimeLimit) {
    app->use_virtual_clock();
    // 100 MiB is 104857600 bytes, the one progress value expected below. The server adds nothing
    // to it.
    make_sparse(partial, 100 * 1048576);
    auto answer = download(server.url("/model?stall_after=0&size=" + std::to_string(kModelSize)));
    EXPECT_EQ(answer->error(), "загрузка модели заняла слишком долго");
    // The limit is 1800000 ms, and the command must notice it within the next second of the
    // virtual clock.
    EXPECT_GT(app->monotonic_ms(), 1800 * 1000);
    EXPECT_LT(app->monotonic_ms(), 1800 * 1000 + 1000);
    EXPECT_EQ(progress_loaded(), std::vector<uint64_t>{104857600});
    // Being killed for time does not cost the bytes already there.
    EXPECT_EQ(fs::file_size(partial), 104857600u);
    EXPECT_FALSE(fs::exists(error_file));
    auto args = curl_args();
    // The address is taken from the recorded call itself, so this checks the other arguments and
    // their order.
    EXPECT_EQ(args, expected_args(partial, args.back(), true));
}

TEST_F(ModelDownloadTest, FreshDownloadReportsProgressThroughTheCallingWindow) {
    WindowOptions hud;
    hud.label = "hud";
    // The window must exist before the call that is made in its name.
    ASSERT_TRUE(app->build_window(hud));
    std::string url = server.url("/model?rate=8388608&size=" + std::to_string(kModelSize));
    auto answer = download(url, "hud");
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(curl_args(), expected_args(partial, url, false));
    EXPECT_EQ(fs::file_size(model), kModelSize);

    auto loaded = progress_loaded();
    ASSERT_GE(loaded.size(), 2u);
    // 287402752 / 1048576 is a little over 274, so 275 steps cover the whole file; three more
    // events are tolerated.
    EXPECT_LE(loaded.size(), 275u + 3u);
    EXPECT_EQ(loaded.back(), kModelSize);
    uint64_t last = 0;
    // The last event is left out, because the remainder it reports may be less than a full step.
    for (size_t i = 0; i + 1 < loaded.size(); ++i) {
        // Every event but one after reaching the complete size marks 1 MiB of growth.
        EXPECT_TRUE(loaded[i] == kModelSize || loaded[i] - last >= gigaam::kProgressStep) << i;
        last = loaded[i];
    }
    // Events go out through the window that asked, not through the main one.
    for (const auto &e : app->events_named("gigaam-progress")) EXPECT_EQ(e.via, "hud");
}

// A server that ignores Range would refuse every resumption: what was there is dropped and
// the model fetched whole, in the same call.
TEST_F(ModelDownloadTest, ServerIgnoringRangeGetsOneDownloadFromTheStart) {
    // The bytes are 'z' so that any left over from the old partial file would show in the finished
    // model.
    std::ofstream(partial) << std::string(5000, 'z');
    std::string url = server.url("/model?norange=1&size=" + std::to_string(kModelSize));
    auto answer = download(url);
    ASSERT_TRUE(answer->resolved()) << answer->error();
    // Two curl calls within one command: the resumption that the server does not honour, then one
    // from the start.
    EXPECT_EQ(curl_args(0), expected_args(partial, url, true));
    EXPECT_EQ(curl_args(1), expected_args(partial, url, false));
    EXPECT_EQ(fs::file_size(model), kModelSize);
    // The buffer is filled with '?', so a read that falls short fails the comparison just as
    // leftover bytes would. The server's data is all zeros here.
    std::string head(5000, '?');
    std::ifstream(model, std::ios::binary).read(head.data(), 5000);
    EXPECT_EQ(head, std::string(5000, '\0'));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(error_file));
}

TEST_F(ModelDownloadTest, RedirectToPlainHttpIsNotFollowed) {
    auto answer = download(server.url("/model?redirect=http://127.0.0.1:1/model"));
    EXPECT_EQ(answer->error(),
              "curl завершился с ошибкой: curl: (1) Protocol \"http\" not supported or disabled "
              "in libcurl");
    // file_size throws when there is no file, so this also requires that an empty partial file is
    // left. The next call treats it as a fresh start.
    EXPECT_EQ(fs::file_size(partial), 0u);
    EXPECT_FALSE(fs::exists(model));
    EXPECT_FALSE(fs::exists(error_file));
}

// The partial file is locked by another writer (a download of another shell): this one
// waits, and then finds the model that the other put in place.
TEST_F(ModelDownloadTest, PartialFileHasOneWriterAcrossProcesses) {
    make_sparse(partial, 10);
    // flock belongs to the open file and not to the process, so a second opening within this
    // process blocks the command as another process would.
    int other = ::open(partial.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    // The call needs a thread of its own, since it must stay blocked while the test goes on.
    auto waiting = std::async(std::launch::async, [&] {
        return download(server.url("/model?size=" + std::to_string(kModelSize)));
    });
    // Still waiting after 600 ms, and no curl has been started: the lock comes before the
    // download.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    EXPECT_TRUE(app->fake_processes().spawned().empty());
    // Plays the other writer's part to the end: complete the file, rename it, and only then
    // release the lock by closing. The order matters, because the waiting call looks at the files
    // as soon as it has the lock.
    fs::resize_file(partial, kModelSize);
    fs::rename(partial, model);
    ::close(other);
    auto answer = waiting.get();
    ASSERT_TRUE(answer->resolved()) << answer->error();
    EXPECT_EQ(answer->value()["downloaded"], true);
    EXPECT_TRUE(app->fake_processes().spawned().empty());
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(ModelDownloadTest, FullDiskIsExplainedByCurlsExitCode) {
    testing::SmallDisk disk(1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    app->fake_folders().data = disk.path() / "data";
    // The fixture's paths were formed from the former data folder, so the path on the small disk
    // is put together anew.
    fs::path on_disk = disk.path() / "data" / (std::string(gigaam::kModelFileName) + ".part");
    // 4 MiB are offered to a disk of 1 MiB, so writing fails midway. curl's exit code 23 is a
    // write error, and the message explains the code itself.
    auto answer = download(server.url("/model?size=" + std::to_string(4 << 20)));
    EXPECT_EQ(answer->error(),
              "curl завершился с ошибкой: код 23 (не удалось записать файл — возможно, диск "
              "заполнен)");
    EXPECT_GT(fs::file_size(on_disk), 0u);  // kept for resuming
    // The error file would be on the small disk too, under the same name as in the fixture.
    EXPECT_FALSE(fs::exists(on_disk.parent_path() / error_file.filename()));
    EXPECT_FALSE(fs::exists(on_disk.parent_path() / gigaam::kModelFileName));
}

// Without a data folder the model goes to the temporary folder. There another user has made
// the usual folder, open to all, and planted files and links under the names the download
// uses: the download goes to a fresh folder of the user's own instead, nothing is written
// through, and what the other user planted is left as it was.
TEST_F(ModelDownloadTest, PlantedFilesOfAnotherUserAreNeverWrittenThrough) {
    auto other = testing::other_user();
    if (!other) GTEST_SKIP() << "planting files as a second user needs root and the user nobody";
    app->fake_folders().data.reset();
    fs::path shared = app->fake_folders().temp_dir() / "dictella-desktop";
    fs::path victim = root.path() / "victim.txt";
    // The two names the download writes to, each taken once by a link to the user's file and once
    // by a plain file.
    struct Case {
        fs::path name;
        bool link;
    } cases[] = {{partial.filename(), true},
                 {partial.filename(), false},
                 {error_file.filename(), true},
                 {error_file.filename(), false}};
    std::string url = server.url("/model?size=" + std::to_string(kModelSize));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.string() + (c.link ? " as a link" : " as a file"));
        // Each round starts from a folder that holds nothing but what this round plants.
        fs::remove_all(shared);
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms::all);
        ASSERT_EQ(::chown(shared.c_str(), other->uid, other->gid), 0);
        std::ofstream(victim) << "the user's own";
        fs::path planted = shared / c.name;
        if (c.link) {
            fs::create_symlink(victim, planted);
        } else {
            std::ofstream(planted) << std::string(1000, 'p');
            fs::permissions(planted, fs::perms::all);
        }
        // lchown changes the owner of the link itself; chown would follow it and give away the
        // user's file.
        ASSERT_EQ(::lchown(planted.c_str(), other->uid, other->gid), 0);

        // The number of processes so far is the index of the curl call that this round starts.
        size_t before = app->fake_processes().spawned().size();
        auto answer = download(url);
        ASSERT_TRUE(answer->resolved()) << answer->error();
        // Asks the program where the model now is, since the name of the fresh folder is not known
        // beforehand. This local name hides the fixture's `model`, which still points into the
        // former data folder.
        auto model = gigaam::gigaam_model_path(*app);
        ASSERT_TRUE(model) << model.error();
        EXPECT_NE(model->parent_path(), shared);
        // The fresh folder stands beside the shared one, in the same temporary folder.
        EXPECT_EQ(model->parent_path().parent_path(), shared.parent_path());
        // Called without resuming: the 1000 planted bytes are not taken for the start of a
        // download.
        EXPECT_EQ(curl_args(before),
                  expected_args(model->parent_path() / partial.filename(), url, false));
        std::ifstream read_back(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(read_back), {}), "the user's own");
        std::vector<fs::path> left;
        for (const auto &e : fs::directory_iterator(shared)) left.push_back(e.path().filename());
        // The planted entry is still the only one, so nothing was added to the shared folder, not
        // even for a moment's use and left there.
        EXPECT_EQ(left, std::vector<fs::path>{c.name});
        if (!c.link) {
            EXPECT_EQ(fs::file_size(planted), 1000u);
        }
        EXPECT_EQ(fs::file_size(*model), kModelSize);
        // Otherwise the next round would find a finished model and answer without starting curl.
        fs::remove(*model);
    }
}

// A second call while the first runs waits for it and answers from the finished files.
TEST_F(ModelDownloadTest, OverlappingDownloadsRunOneCurl) {
    // With 1000 bytes left and a slowed server, the first download lasts long enough for the other
    // call to arrive. It does not matter which of the threads is first.
    make_sparse(partial, kModelSize - 1000);
    std::string url = server.url("/model?rate=200&size=" + std::to_string(kModelSize));
    std::shared_ptr<FakeResponder> first, second;
    std::thread a([&] { first = download(url); });
    std::thread b([&] { second = download(url); });
    a.join();
    b.join();
    ASSERT_TRUE(first->resolved()) << first->error();
    ASSERT_TRUE(second->resolved()) << second->error();
    EXPECT_EQ(second->value()["downloaded"], true);
    // The call that waited found the finished model and started no curl of its own.
    EXPECT_EQ(app->fake_processes().spawned().size(), 1u);
}

}  // namespace
}  // namespace dictella
