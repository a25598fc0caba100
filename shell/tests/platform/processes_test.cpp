/*
 * Starts real programs through PosixProcesses and checks how they end, what they write and what
 * they inherit. Most tests build a ProcessSpec, often with sh() for a shell script, pass it to
 * start(), and then finish the child with wait(), try_wait() or wait_with_output(). Tests of
 * failing starts call spawn() directly, because start() counts a failure as an error of the test.
 * Time limits are generous upper bounds, so that a slow machine does not fail them. The tests need
 * common command-line tools and, for signals, descriptors and zombies, a Linux /proc.
 */
#include "platform/posix/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/testing/scratch_dir.h"

namespace dictella::posix {
namespace {

namespace fs = std::filesystem;

// The spawner is local, so the returned Process has to work after the PosixProcesses that made it
// is gone. A failed spawn is recorded here and gives null, which is why callers check the pointer
// before using it.
std::unique_ptr<Process> start(ProcessSpec spec) {
    PosixProcesses processes;
    auto child = processes.spawn(spec);
    EXPECT_TRUE(child.is_ok()) << child.error();
    return child ? std::move(*child) : nullptr;
}

// Input is the null device, so a script that reads sees the end at once, and both outputs are
// pipes for wait_with_output() to collect.
ProcessSpec sh(const std::string &script) {
    // The test's own scripts need a shell; the product never does.
    return {"sh", {"-c", script}, Stdio::null(), Stdio::pipe(), Stdio::pipe()};
}

TEST(Processes, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        // Empty when a signal ended the child, as there is no exit code then. In the scripts `$$`
        // is the shell's own process number, so the shell itself is what dies.
        std::optional<int> code;
    } cases[] = {{"exit 0", 0},
                 {"exit 3", 3},
                 {"exit 255", 255},
                 {"kill -TERM $$", std::nullopt},
                 {"kill -KILL $$", std::nullopt}};
    for (const auto &c : cases) {
        auto child = start(sh(c.script));
        ASSERT_TRUE(child);
        auto status = child->wait();
        ASSERT_TRUE(status.is_ok()) << status.error();
        EXPECT_EQ(status->code, c.code) << c.script;
        // An empty code compares unequal to 0, so a child ended by a signal must not count as a
        // success.
        EXPECT_EQ(status->success(), c.code == 0) << c.script;
        // Waiting again gives the same status without touching the system.
        auto again = child->wait();
        ASSERT_TRUE(again.is_ok());
        EXPECT_EQ(again->code, c.code);
    }
}

TEST(Processes, ArgumentsReachTheProgramUntouched) {
    // env looks up and runs printf, which repeats its format for each argument left. A shell in
    // between would expand `$HOME`, run `x` and split at `;`. The last, empty argument must
    // survive too: it adds a bare "|" at the end.
    std::vector<std::string> args = {"printf", "%s|", "a b", "$HOME", "'quoted'", "`x`", ";", ""};
    auto child = start({"env", args, Stdio::null(), Stdio::pipe(), Stdio::null()});
    ASSERT_TRUE(child);
    auto output = child->wait_with_output();
    ASSERT_TRUE(output.is_ok()) << output.error();
    EXPECT_EQ(output->out, "a b|$HOME|'quoted'|`x`|;||");
}

TEST(Processes, LargeOutputOnBothPipesDoesNotDeadlock) {
    // Far beyond a pipe's buffer on each stream, written interleaved.
    auto child =
        start(sh("i=0; while [ $i -lt 2000 ]; do "
                 "printf '%0500d\\n' $i; printf '%0300d\\n' $i >&2; i=$((i+1)); done"));
    ASSERT_TRUE(child);
    auto output = child->wait_with_output();
    ASSERT_TRUE(output.is_ok()) << output.error();
    EXPECT_TRUE(output->status.success());
    // A line is 500 digits and a newline, 501 bytes, so 2000 lines make 1002000 bytes. The error
    // stream has 2000 lines of 301 bytes, 602000 in all.
    EXPECT_EQ(output->out.size(), 2000u * 501);
    EXPECT_EQ(output->err.size(), 2000u * 301);
    // The last number is 1999, padded to 500 digits: 496 zeros, four digits and the newline fill
    // the final 501 bytes.
    EXPECT_EQ(output->out.substr(output->out.size() - 501), std::string(496, '0') + "1999\n");
}

TEST(Processes, TryWaitDoesNotBlockAndKillEnds) {
    auto child = start({"sleep", {"30"}, Stdio::null(), Stdio::null(), Stdio::null()});
    ASSERT_TRUE(child);
    auto begin = std::chrono::steady_clock::now();
    auto running = child->try_wait();
    ASSERT_TRUE(running.is_ok()) << running.error();
    EXPECT_FALSE(running->has_value());
    // The child sleeps for 30 seconds, so an answer within one second shows that the call did not
    // wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    ASSERT_TRUE(child->kill().is_ok());
    auto status = child->wait();
    ASSERT_TRUE(status.is_ok());
    // No exit code is left, since the child was ended by a signal and did not exit by itself.
    EXPECT_FALSE(status->code.has_value());
    // Killing an ended, reaped process is not an error.
    EXPECT_TRUE(child->kill().is_ok());
}

TEST(Processes, TryWaitSeesTheEnd) {
    auto child = start({"true", {}, Stdio::null(), Stdio::null(), Stdio::null()});
    ASSERT_TRUE(child);
    std::optional<ExitStatus> ended;
    // Polls up to 500 times with 10 ms between, about 5 seconds, and stops as soon as a status is
    // seen.
    for (int i = 0; i < 500 && !ended; ++i) {
        auto polled = child->try_wait();
        ASSERT_TRUE(polled.is_ok()) << polled.error();
        ended = *polled;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->success());
}

TEST(Processes, MissingProgramFailsWithTheSystemText) {
    PosixProcesses processes;
    auto child = processes.spawn(
        {"dictella-no-such-program", {}, Stdio::null(), Stdio::null(), Stdio::null()});
    ASSERT_FALSE(child.is_ok());
    EXPECT_EQ(child.error(), "dictella-no-such-program: No such file or directory (os error 2)");
    // A spec that names no program must come back as an error value too.
    auto empty = processes.spawn({});
    EXPECT_FALSE(empty.is_ok());
}

TEST(Processes, StreamsToFilesAndFromNull) {
    testing::ScratchDir scratch("dictella-processes");
    const fs::path &dir = scratch.path();
    fs::path out = dir / "out.txt", err = dir / "err.txt";
    {
        // The old text is longer than the new, so a file opened without truncation would keep its
        // tail and fail the comparison. The block closes the stream, so the old text is on disk
        // before the child starts.
        std::ofstream stale(out);
        stale << "old text that must go away, longer than the new one";
    }
    // cat reads the null device: it ends at once with nothing.
    auto child = start({"sh",
                        {"-c", "cat; echo to-out; echo to-err >&2"},
                        Stdio::null(),
                        Stdio::to_file(out),
                        Stdio::to_file(err)});
    ASSERT_TRUE(child);
    auto status = child->wait();
    ASSERT_TRUE(status.is_ok());
    auto read = [](const fs::path &p) {
        std::ifstream f(p);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    EXPECT_EQ(read(out), "to-out\n");
    EXPECT_EQ(read(err), "to-err\n");

    PosixProcesses processes;
    // The folder "no" does not exist, so the output file cannot be opened. The error has to come
    // from spawn() itself, not from a child that started and failed.
    auto bad = processes.spawn(
        {"true", {}, Stdio::null(), Stdio::to_file(dir / "no" / "such"), Stdio::null()});
    ASSERT_FALSE(bad.is_ok());
    EXPECT_NE(bad.error().find("(os error 2)"), std::string::npos) << bad.error();
}

// Only the head of each stream is kept, but the child is read to its end and not stalled.
TEST(Processes, CaptureKeepsTheHeadOfEachStream) {
    // Three million bytes are far more than a pipe holds, so the child could not finish if reading
    // stopped after the first 10. The printf writes one "e" for each of its five arguments, of
    // which three are to be kept.
    auto child = start(sh("head -c 3000000 /dev/zero | tr '\\0' o; printf 'e%.0s' $(seq 5) >&2"));
    ASSERT_TRUE(child);
    // The limits are the bytes kept of the output, the bytes kept of the errors, and the time in
    // milliseconds, where -1 means no time limit.
    auto output = child->wait_with_output({10, 3, -1});
    ASSERT_TRUE(output.is_ok()) << output.error();
    EXPECT_TRUE(output->status.success());
    EXPECT_EQ(output->out, "oooooooooo");
    EXPECT_EQ(output->err, "eee");
}

// A child past the limit is killed, also when a grandchild keeps its pipes open, and also
// when it has closed them and goes on.
TEST(Processes, CaptureEndsAChildPastTheTimeLimit) {
    // With exec the sleep takes the place of the shell and is the child itself. The trailing
    // `true` in the second script keeps the shell waiting, so its sleep is a grandchild that holds
    // the pipes. The third closes both streams, so the end of output comes long before the end of
    // the child.
    for (const char *script : {"printf part; exec sleep 30", "printf part; sleep 30; true",
                               "printf part; exec sleep 30 >&- 2>&-"}) {
        auto child = start(sh(script));
        ASSERT_TRUE(child);
        auto begin = std::chrono::steady_clock::now();
        auto output = child->wait_with_output({SIZE_MAX, SIZE_MAX, 300});
        ASSERT_TRUE(output.is_ok()) << output.error();
        // The limit is 300 ms and the sleep 30 seconds. A bound of 10 seconds tells a kill from a
        // natural end and leaves room for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << script;
        EXPECT_FALSE(output->status.code.has_value()) << script;
        // What was written before the kill is still returned.
        EXPECT_EQ(output->out, "part") << script;
    }
}

// A child that closes its pipes before it ends is still waited for, within the limit or
// without one, and its own exit code is reported.
TEST(Processes, CaptureWaitsForAChildThatClosedItsPipes) {
    for (int64_t limit : {int64_t(-1), int64_t(20000)}) {
        // Both pipes reach their end about 0.3 seconds before the exit. Taking the end of output
        // for the end of the child would miss the code 4.
        auto child = start(sh("printf out; printf err >&2; exec >&- 2>&-; sleep 0.3; exit 4"));
        ASSERT_TRUE(child);
        auto output = child->wait_with_output({SIZE_MAX, SIZE_MAX, limit});
        ASSERT_TRUE(output.is_ok()) << output.error();
        EXPECT_EQ(output->status.code, 4) << limit;
        EXPECT_EQ(output->out, "out");
        EXPECT_EQ(output->err, "err");
    }
}

// The child of a thread that ends is gone with it when bound to its parent, and goes on
// otherwise.
TEST(Processes, BoundChildEndsWithItsParent) {
    for (bool bound : {true, false}) {
        std::unique_ptr<Process> child;
        // The join makes sure that the starting thread has ended before the child is polled. The
        // Process object outlives that thread and is used from this one.
        std::thread([&] {
            ProcessSpec spec{"sleep", {"30"}, Stdio::null(), Stdio::null(), Stdio::null()};
            spec.end_with_parent = bound;
            child = start(spec);
        }).join();
        ASSERT_TRUE(child);
        std::optional<ExitStatus> ended;
        // Polling lasts about 2 seconds at most, far less than the 30-second sleep, so an end seen
        // here is not the sleep running out. The unbound child takes the whole 2 seconds, as it is
        // expected to be still running.
        for (int i = 0; i < 200 && !ended; ++i) {
            auto polled = child->try_wait();
            ASSERT_TRUE(polled.is_ok()) << polled.error();
            ended = *polled;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(ended.has_value(), bound);
        (void)child->kill();
        (void)child->wait();
    }
}

TEST(Processes, StandardStreamCanBeAnOpenFile) {
    FILE *file = std::tmpfile();
    ASSERT_TRUE(file);
    auto child = start({"sh",
                        {"-c", "echo one >&2"},
                        Stdio::null(),
                        Stdio::null(),
                        Stdio::to_descriptor(::fileno(file))});
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait().is_ok());
    // The child wrote through the same open file and moved the shared position to the end, so
    // reading has to start over from the front.
    std::rewind(file);
    char text[16] = {};
    // One byte of the zeroed buffer is held back, so the text stays terminated for the string
    // comparison.
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, file), 4u);
    EXPECT_STREQ(text, "one\n");
    std::fclose(file);
}

TEST(Processes, PipedInputSeesItsEndAtWait) {
    // cat ends when its input does, and nobody writes to this pipe. Unless wait_with_output()
    // closes the writing end, both sides wait for each other.
    auto child = start({"cat", {}, Stdio::pipe(), Stdio::pipe(), Stdio::null()});
    ASSERT_TRUE(child);
    auto output = child->wait_with_output();
    ASSERT_TRUE(output.is_ok());
    EXPECT_TRUE(output->status.success());
    EXPECT_EQ(output->out, "");
}

TEST(Processes, ChildGetsDefaultSignalsAndNoStrayDescriptors) {
    // This process ignores SIGPIPE and holds an extra descriptor; the child sees neither.
    signal(SIGPIPE, SIG_IGN);
    // A descriptor made by dup() has no close-on-exec flag, so the child would inherit it unless
    // spawning takes care of it.
    int extra = ::dup(1);
    auto child =
        start(sh("ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status) && "
                 "[ $(( 0x$ignored & 0x1000 )) -eq 0 ] && "
                 "[ ! -e /proc/self/fd/" +
                 std::to_string(extra) + " ]"));
    ASSERT_TRUE(child);
    auto output = child->wait_with_output();
    ::close(extra);
    // Restored before the assertions, as a failed one returns at once and would leave the signal
    // ignored for later tests.
    signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(output.is_ok());
    EXPECT_TRUE(output->status.success()) << output->err;
}

// Children of this process that have ended and were never collected.
int zombie_children() {
    int zombies = 0;
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc have purely numeric names; the rest are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // Any process of the machine may end while it is read: such an entry reads as empty.
        std::string text;
        if (FILE *stat = std::fopen((entry.path() / "stat").c_str(), "r")) {
            char buffer[1024];
            text.assign(buffer, std::fread(buffer, 1, sizeof buffer, stat));
            std::fclose(stat);
        }
        // The program name stands in parentheses and may itself contain spaces and parentheses, so
        // the fields are counted from the last one. In "12 (a) b) Z 7" the state is Z and the
        // parent 7.
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid() && state == 'Z') {
            ++zombies;
        }
    }
    return zombies;
}

TEST(Processes, ReleasedProcessesGoOnAndLeaveNoZombie) {
    // Compared against later, so that children left over from earlier tests do not count.
    const int before = zombie_children();
    testing::ScratchDir scratch("dictella-released");
    fs::path marker = scratch / "marker";
    {
        // Nobody waits for this child: its Process is destroyed at the end of the block. The short
        // sleep makes the marker appear after that, so the file shows that the child outlived its
        // handle.
        auto child = start({"sh",
                            {"-c", "sleep 0.2; : > '" + marker.string() + "'"},
                            Stdio::null(),
                            Stdio::null(),
                            Stdio::null()});
        ASSERT_TRUE(child);
    }
    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marker)) << "the released process did not go on";
    // Starts one too high so that the loop runs at least once. The child may still be running, or
    // be a zombie for a moment, just after the marker appears, so the count is repeated until it
    // falls back.
    int zombies = before + 1;
    for (int i = 0; i < 500 && zombies > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        zombies = zombie_children();
    }
    EXPECT_EQ(zombies, before);
}

}  // namespace
}  // namespace dictella::posix
