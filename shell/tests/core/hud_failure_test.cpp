// A HUD whose page could not be loaded: whatever the recording was doing, the HUD shows the
// shell's own message and is taken off the screen a few seconds later, the recording ended
// as Escape ends it. Run under ThreadSanitizer in CI: the HUD is taken off by a thread.
#include "core/hud_failure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/hotkeys.h"
#include "core_app.h"

namespace dictella {
namespace {

using testing::CoreApp;
using testing::eventually;

constexpr const char *kCancelled = "hud:hud-cancel true";
constexpr const char *kIdle = R"(hud-state {"phase":"idle","started":0})";

struct Case {
    const char *name;
    std::function<void(CoreApp &)> before;  // what the user did before the page failed
    std::vector<std::string> events;        // emitted from the failure on
    // Ending a dictation through a page leaves Escape bound (it then finds nothing to cancel).
    bool escape_left_bound = false;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

class HudFailure : public ::testing::TestWithParam<Case> {};

TEST_P(HudFailure, TheHudIsTakenOffAndTheRecordingEnds) {
    CoreApp core;
    GetParam().before(core);
    const bool shown = core.hud().visible();
    const size_t before = core.event_texts().size();
    const int64_t failed_at = core.fake().monotonic_ms();

    core.hud().fail_load();
    EXPECT_TRUE(core.hud().showing_failure_page());
    EXPECT_TRUE(eventually([&] { return !core.hud().visible(); }));
    ASSERT_TRUE(core.fake().wait_for_threads());

    EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
    EXPECT_EQ(core.state().capture_stop.get(), nullptr);
    EXPECT_EQ(core.fake().fake_shortcuts().is_registered(kEscape), GetParam().escape_left_bound);
    auto events = core.event_texts();
    EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()), GetParam().events);
    if (shown) {
        EXPECT_GE(core.fake().monotonic_ms() - failed_at, kFailedHudShownMs);
    }
}

const Case kCases[] = {
    {"while hidden and idle", [](CoreApp &) {}, {}},
    {"while recording", [](CoreApp &core) { start_recording(core.app); }, {kCancelled, kIdle}},
    {"while processing",
     [](CoreApp &core) {
         start_recording(core.app);
         stop_recording(core.app);
     },
     {kCancelled, kIdle}},
    {"after Escape, before the page's own cancel",
     [](CoreApp &core) {
         start_recording(core.app);
         core.fake().fake_shortcuts().press(kEscape);
     },
     {kIdle}},
    {"after the dictation ended",
     [](CoreApp &core) {
         start_recording(core.app);
         go_idle(core.app);
     },
     {},
     true},
};

INSTANTIATE_TEST_SUITE_P(Phases, HudFailure, ::testing::ValuesIn(kCases));

// Offline from the start: the HUD is hidden then, and the failure shows nothing. A later
// recording from the tray puts the message on screen and ends as the HUD is taken off.
TEST(HudFailureLater, ARecordingStartedLaterEndsTooAndSoDoesTheNext) {
    CoreApp core;
    core.hud().fail_load();
    ASSERT_TRUE(core.fake().wait_for_threads());
    EXPECT_FALSE(core.hud().visible());
    EXPECT_EQ(core.event_texts(), std::vector<std::string>{});

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        core.fake().clear_events();
        core.fake().tray().choose("rec");
        EXPECT_TRUE(eventually([&] { return !core.hud().visible(); }));
        ASSERT_TRUE(core.fake().wait_for_threads());
        EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
        EXPECT_FALSE(core.fake().fake_shortcuts().is_registered(kEscape));
        EXPECT_EQ(core.state().capture_stop.get(), nullptr);
        auto events = core.event_texts();
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[0].rfind(R"(hud-state {"phase":"recording")", 0), 0u) << events[0];
        EXPECT_EQ(events[1], kCancelled);
        EXPECT_EQ(events[2], kIdle);
    }
}

// A HUD whose page loaded is not watched at all.
TEST(HudFailureLater, AHealthyHudStaysUntilAPageEndsTheDictation) {
    CoreApp core;
    start_recording(core.app);
    core.fake().advance_clock(10 * kFailedHudShownMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(core.hud().visible());
    EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    EXPECT_FALSE(core.hud().showing_failure_page());
}

// The failure, the hotkey and Escape from their threads at once: however they interleave,
// the HUD ends off the screen and the phase idle once every watch has run.
TEST(HudFailureRaces, FailureAndHotkeyOnSeveralThreads) {
    for (int round = 0; round < 10; ++round) {
        CoreApp core;
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            core.hud().fail_load();
        });
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                while (!go) std::this_thread::yield();
                toggle_recording(core.app);
                cancel_recording(core.app);
                toggle_recording(core.app);
            });
        }
        go = true;
        for (auto &t : threads) t.join();
        ASSERT_TRUE(core.fake().wait_for_threads());
        EXPECT_FALSE(core.hud().visible());
        EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
    }
}

}  // namespace
}  // namespace dictella
