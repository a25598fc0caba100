// Finishing a dictation, the paste keystrokes, the paste log file and the three test hooks.
#include "core/paste.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/test_hooks.h"
#include "core_app.h"
#include "tests/testing/other_user.h"

namespace dictella {
namespace {

using testing::CoreApp;
using testing::eventually;

// A file that is missing reads as an empty string, the same as an empty file, so the tests compare
// against text they expect to be there.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(PasteLog, AppendsOneLinePerEntry) {
    CoreApp core({}, false);
    auto path = core.root() / "paste.log";
    // The caller passes the time, so the line is fully determined: milliseconds, a space, the
    // text, a newline. Zero and negative numbers are written plainly.
    append_log_line(path.c_str(), 1700000000123, "start target=0");
    append_log_line(path.c_str(), 0, "finish paste=true target=-5");
    EXPECT_EQ(read_file(path), "1700000000123 start target=0\n0 finish paste=true target=-5\n");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode; what is left has to be read and write for
    // the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(PasteLog, NeverTruncatesAnExistingFile) {
    CoreApp core({}, false);
    auto path = core.root() / "paste.log";
    // The temporary stream closes at the end of the statement, so its text is on disk before the
    // append.
    std::ofstream(path) << "earlier\n";
    append_log_line(path.c_str(), 5, "x");
    EXPECT_EQ(read_file(path), "earlier\n5 x\n");
}

TEST(PasteLog, DoesNotFollowASymbolicLink) {
    CoreApp core({}, false);
    auto victim = core.root() / "victim";
    std::ofstream(victim) << "keep\n";
    auto link = core.root() / "paste.log";
    std::filesystem::create_symlink(victim, link);
    // The entry is dropped, not written through the link: the file it points to has to keep its
    // bytes.
    append_log_line(link.c_str(), 1, "redirected?");
    EXPECT_EQ(read_file(victim), "keep\n");
}

TEST(PasteLog, LeavesAFileOfAnotherUserAlone) {
    auto other = testing::other_user();
    // Giving a file to another user takes root, so without it the case is skipped rather than
    // failed.
    if (!other) GTEST_SKIP() << "planting a file as nobody needs root";
    CoreApp core({}, false);
    auto path = core.root() / "paste.log";
    std::ofstream(path) << "planted\n";
    // Open to everyone, so the permission bits cannot be what stops the write; the owner of the
    // file has to decide.
    std::filesystem::permissions(path, std::filesystem::perms::all);
    ASSERT_EQ(::chown(path.c_str(), other->uid, other->gid), 0);
    append_log_line(path.c_str(), 1, "start target=0");
    EXPECT_EQ(read_file(path), "planted\n");
}

// A pipe planted under the log's name, which nobody reads, must not hold up the recording that
// logs its start.
TEST(PasteLog, APlantedPipeIsNotWaitedOn) {
    CoreApp core({}, false);
    auto path = core.root() / "paste.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    // Opening a pipe for writing normally blocks until somebody opens it for reading. A blocking
    // open would hang the test on this call.
    append_log_line(path.c_str(), 1, "start target=0");
    // The pipe is also left as it was, not replaced by a regular file.
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST(PasteLog, AMissingFolderIsSilent) {
    CoreApp core({}, false);
    auto path = core.root() / "no-such-folder" / "paste.log";
    // The log is an aid, so a failure to open it is swallowed, and the missing folder is not
    // created on the way.
    append_log_line(path.c_str(), 1, "x");
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
}

TEST(PasteLog, WritesTheSharedLogWithTheWallClock) {
    CoreApp core;
    int64_t now = core.fake().now_ms();
    paste_log(*core.app, "hello");
    // This is the one fixed path that paste_log writes to, not a file in the test's own folder, so
    // it may already hold lines of other runs.
    std::ifstream in(kPasteLogPath);
    std::string line, last;
    while (std::getline(in, line)) {
        // rfind with position 0 is a starts-with test. The space after the number keeps a longer
        // number with the same beginning from matching, and the last match wins.
        if (line.rfind(std::to_string(now) + " ", 0) == 0) last = line;
    }
    EXPECT_EQ(last, std::to_string(now) + " hello");
}

TEST(FinishHud, PressesCtrlVSixHundredThirtyMillisecondsLater) {
    CoreApp core;
    start_recording(core.app);
    // The capture thread is ended first, so that afterwards only the paste thread can move the
    // fake clock and the delay below comes out exact.
    stop_capture(core.app);
    ASSERT_TRUE(core.fake().wait_for_threads());
    int64_t called = core.fake().monotonic_ms();
    // finish_hud returns before the keys are pressed; they come from a thread it starts, hence the
    // second wait.
    finish_hud(core.app, true);
    ASSERT_TRUE(core.fake().wait_for_threads());
    std::vector<KeyEvent> keys = core.fake().fake_keyboard().events();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].key, VirtualKey::Control);
    EXPECT_TRUE(keys[0].down);
    EXPECT_EQ(keys[1].key, VirtualKey::V);
    EXPECT_TRUE(keys[1].down);
    EXPECT_EQ(keys[2].key, VirtualKey::V);
    EXPECT_FALSE(keys[2].down);
    EXPECT_EQ(keys[3].key, VirtualKey::Control);
    EXPECT_FALSE(keys[3].down);
    // The four events share one fake time, so no sleep lies between them: 630 ms pass before the
    // first key and none after it.
    for (const KeyEvent &key : keys) EXPECT_EQ(key.at_ms - called, 630);
    // Nothing of the clipboard or the focus is touched.
    EXPECT_TRUE(core.fake().fake_clipboard().writes().empty());
    EXPECT_EQ(core.main().count("set_focus"), 0);
}

TEST(FinishHud, TwoFinishesPasteTwice) {
    CoreApp core;
    // The app is idle and no recording was made. A finish does not check for that, nor for an
    // earlier finish still under way, so each call brings its own paste.
    finish_hud(core.app, true);
    finish_hud(core.app, true);
    ASSERT_TRUE(core.fake().wait_for_threads());
    // The two threads share the fake's clock, so their keys may interleave here.
    int v_presses = 0;
    // Just the V presses are counted, since the order across the two threads is not fixed. Two
    // pastes of four events make the 8 below.
    for (const KeyEvent &key : core.fake().fake_keyboard().events())
        v_presses += key.key == VirtualKey::V && key.down;
    EXPECT_EQ(v_presses, 2);
    EXPECT_EQ(core.fake().fake_keyboard().events().size(), 8u);
    auto lines = core.log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], lines[1]);
}

TEST(FinishHud, WorksInEveryPhaseAndLogsTheTarget) {
    for (HudPhase phase : {HudPhase::Idle, HudPhase::Recording, HudPhase::Processing}) {
        CoreApp core;
        if (phase != HudPhase::Idle) start_recording(core.app);
        // Processing is reached through Recording, so this phase needs both calls.
        if (phase == HudPhase::Processing) stop_recording(core.app);
        // Set after the start, which works with a target of its own and logs it as 0. The finish
        // line then has to show -12.
        core.state().paste_target.set(-12);
        finish_hud(core.app, false);
        EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
        EXPECT_FALSE(core.hud().visible());
        // No stop handle may be left behind, even when the finish comes straight out of a
        // recording that nobody stopped.
        EXPECT_EQ(core.state().capture_stop.get(), nullptr);
        EXPECT_EQ(core.log_lines().back(),
                  "finish paste=false target=-12 front=0 ready=true native=true postok=true");
        EXPECT_EQ(core.fake().events_named("hud-state").back().payload,
                  (Json{{"phase", "idle"}, {"started", 0}}));
    }
}

TEST(FinishHud, APasteThreadThatCannotStartEndsTheProcess) {
    // This style runs the test binary afresh for the child, instead of continuing from a fork of a
    // process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fixture is built inside the statement, so it exists in the child process. The text is
    // matched against what the child prints to stderr before it dies.
    EXPECT_DEATH(
        {
            CoreApp core;
            core.fake().fail(AppOp::SpawnThread, "no threads left");
            // The abort skips the fixture's destructor: its folder goes first.
            std::filesystem::remove_all(core.root());
            finish_hud(core.app, true);
        },
        "failed to spawn thread: no threads left");
}

// Setup starts this hook on a thread. Its whole effect is 2200 ms on the fake clock: no log line
// and no event.
TEST(TestHooks, PromptHookOnlySleeps) {
    CoreApp core({{"DICTELLA_TEST_PROMPT_AX", ""}}, false);
    int64_t before = core.fake().now_ms();
    ASSERT_TRUE(core.setup().is_ok());
    ASSERT_TRUE(core.fake().wait_for_threads());
    EXPECT_EQ(core.fake().now_ms() - before, 2200);
    EXPECT_TRUE(core.log_lines().empty());
    EXPECT_TRUE(core.fake().events().empty());
}

TEST(TestHooks, RecordHookWithAReadyPage) {
    CoreApp core({}, false);
    ASSERT_TRUE(core.setup().is_ok());
    // Set before the thread starts, so the hook finds the page ready at its first look and logs
    // waited=0.
    core.state().hud_page_ready.set(true);
    ASSERT_TRUE(
        core.app->spawn_thread([app = core.app] { test_record_thread(app, 4242); }).is_ok());
    ASSERT_TRUE(
        eventually([&] { return core.state().phase.get() == HudPhase::Processing; }, 10000));
    ASSERT_TRUE(core.fake().wait_for_threads());
    // The order matters: the hook's target is set after the start, which logs 0, so 4242 is what
    // remains for the paste.
    EXPECT_EQ(core.log_lines(),
              (std::vector<std::string>{"test-record ready=true waited=0", "start target=0",
                                        "test-record target=4242"}));
    EXPECT_EQ(core.state().paste_target.get(), 4242);
    auto spawned = core.fake().fake_processes().spawned();
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].program, "say");
    EXPECT_EQ(spawned[0].args,
              (std::vector<std::string>{"-v", "Milena", "Проверка автоматической вставки текста"}));
    EXPECT_EQ(spawned[0].in.kind, Stdio::Kind::Inherit);
    EXPECT_EQ(spawned[0].out.kind, Stdio::Kind::Inherit);
    EXPECT_EQ(spawned[0].err.kind, Stdio::Kind::Inherit);
    auto states = core.fake().events_named("hud-state");
    // One event for the start and one for the stop; the hook sends no finish.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].payload["phase"], "processing");
}

TEST(TestHooks, RecordHookGivesUpWaitingAfterTwentyFiveSeconds) {
    CoreApp core;
    // The program that should speak cannot be started, and the hook has to reach its stop all the
    // same.
    core.fake().fake_processes().failure.set("no such program");
    core.fake().fake_audio().set_device_present(false);  // keeps the clock to the hook's own sleeps
    int64_t before = core.fake().now_ms();
    // hud_page_ready is left unset, so the hook waits out its limit and then records anyway.
    ASSERT_TRUE(core.app->spawn_thread([app = core.app] { test_record_thread(app, -5); }).is_ok());
    ASSERT_TRUE(core.fake().wait_for_threads(30000));
    EXPECT_EQ(core.log_lines(),
              (std::vector<std::string>{"test-record ready=false waited=25000", "start target=0",
                                        "test-record target=-5"}));
    // 32400 ms in all: the 25000 ms wait for the page, and sleeps of 900 and 6500 ms around the
    // recording.
    EXPECT_EQ(core.fake().now_ms() - before, 25000 + 900 + 6500);
    EXPECT_EQ(core.state().phase.get(), HudPhase::Processing);
    // The page is not ready to take the event, so the stop stays pending for it.
    EXPECT_EQ(core.state().pending_event.get(), std::optional<std::string>("stop"));
}

TEST(TestHooks, RecordHookDuringARecordingOnlySetsTheTarget) {
    CoreApp core;
    core.state().hud_page_ready.set(true);
    start_recording(core.app);
    stop_recording(core.app);  // Processing: the hook's start does nothing
    test_record_thread(core.app, 9);
    // The single start line comes from the test's own start_recording, ahead of the hook's lines.
    // A second one would mean that the hook had begun a new recording.
    EXPECT_EQ(core.log_lines(),
              (std::vector<std::string>{"start target=0", "test-record ready=true waited=0",
                                        "test-record target=9"}));
    EXPECT_EQ(core.state().paste_target.get(), 9);
}

TEST(TestHooks, PasteHookForcesProcessingThenFinishes) {
    CoreApp core;
    // The hook begins during a recording and no one stops it; the hook has to get past that phase
    // itself.
    start_recording(core.app);
    int64_t before = core.fake().monotonic_ms();
    ASSERT_TRUE(core.app->spawn_thread([app = core.app] { test_paste_thread(app, 77); }).is_ok());
    ASSERT_TRUE(eventually([&] { return core.fake().fake_keyboard().pastes() == 1; }, 10000));
    ASSERT_TRUE(core.fake().wait_for_threads());
    // At least 3230 ms: 2600 in the hook, then the usual 630 before the keys. It is a lower bound
    // because the capture thread runs on the same clock and may move it as well.
    EXPECT_GE(core.fake().fake_keyboard().events()[0].at_ms - before, 2600 + 630);
    EXPECT_EQ(core.log_lines().back(),
              "finish paste=true target=77 front=0 ready=true native=true postok=true");
    EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
    EXPECT_FALSE(core.hud().visible());
}

TEST(TestHooks, HooksStartedBySetupRunToTheirEnd) {
    // The value is read as a signed number, so "+31" gives target 31. The second argument lets the
    // fixture run setup, which starts the hook.
    CoreApp core({{"DICTELLA_TEST_PASTE_PID", "+31"}}, true);
    ASSERT_TRUE(core.fake().wait_for_threads(20000));
    // The finish is the sole line: this hook starts no recording.
    EXPECT_EQ(core.log_lines(),
              std::vector<std::string>{
                  "finish paste=true target=31 front=0 ready=true native=true postok=true"});
    EXPECT_EQ(core.fake().fake_keyboard().pastes(), 1);
}

}  // namespace
}  // namespace dictella
