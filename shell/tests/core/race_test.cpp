// The state machine shared between threads: the event loop, the hotkey's release-watching
// thread in mode "hold" and the test hooks. Run under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/commands.h"
#include "core/hotkeys.h"
#include "core_app.h"

namespace dictella {
namespace {

using testing::CoreApp;

// Drives one CoreApp from several threads at once and judges the result by what the fake recorded:
// emitted events, log lines and started threads. The first two tests line up identical calls
// behind an atomic flag so that they collide, and the third mixes hotkey presses, releases and
// page commands for a few hundred steps. The totals are read only after the test's own threads are
// joined, so they describe a settled machine.
constexpr const char *kHotkey = "CommandOrControl+Shift+Space";

// The name is compared first, and && then skips the payload of other events; each match adds true,
// that is 1, to the sum.
size_t count_phase(const std::vector<EmittedEvent> &events, const char *phase) {
    size_t n = 0;
    for (const EmittedEvent &event : events)
        n += event.event == "hud-state" && event.payload["phase"] == phase;
    return n;
}

TEST(HudRaces, OfTwoStartsExactlyOnePasses) {
    // A collision depends on how the threads happen to be scheduled, so it is tried 20 times, each
    // on a fresh app with empty logs and counters.
    for (int round = 0; round < 20; ++round) {
        CoreApp core;
        std::atomic<bool> go{false};
        std::vector<std::thread> starters;
        for (int i = 0; i < 4; ++i) {
            // Each thread spins until the flag is set. Without this gate the first could finish
            // its start before the last one was even created.
            starters.emplace_back([&] {
                while (!go) std::this_thread::yield();
                start_recording(core.app);
            });
        }
        go = true;
        for (auto &t : starters) t.join();
        // The whole list is compared, so a second line logged by a losing start would fail here
        // too.
        EXPECT_EQ(core.log_lines(), std::vector<std::string>{"start target=0"});
        EXPECT_EQ(count_phase(core.fake().events(), "recording"), 1u);
        EXPECT_EQ(core.fake().threads_started(), 1);  // one capture thread
        EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    }
}

TEST(HudRaces, OfTwoStopsExactlyOnePasses) {
    CoreApp core;
    start_recording(core.app);
    std::atomic<bool> go{false};
    std::thread a([&] {
        while (!go) std::this_thread::yield();
        stop_recording(core.app);
    });
    std::thread b([&] {
        while (!go) std::this_thread::yield();
        stop_recording(core.app);
    });
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(count_phase(core.fake().events(), "processing"), 1u);
    // The outcome is either emitted as a hud-event or held in pending_event, so both places are
    // added up; two passing stops would give 2.
    EXPECT_EQ(
        core.fake().events_named("hud-event").size() + (core.state().pending_event.get() ? 1u : 0u),
        1u);
}

// The event loop presses the hotkey, Escape and page commands while the release-watching
// thread reports releases, as in mode "hold".
TEST(HudRaces, HoldReleaseRacesPressesEscapeAndPageCommands) {
    CoreApp core;
    ASSERT_TRUE(register_hotkey(core.app, kHotkey, "hold").is_ok());
    auto &shortcuts = core.fake().fake_shortcuts();
    std::atomic<bool> done{false};

    std::thread releases([&] {
        while (!done) {
            shortcuts.release(kHotkey);
            std::this_thread::yield();
        }
    });
    std::thread hook([&] {
        for (int i = 0; i < 200; ++i) {
            core.state().paste_target.set(i);
            (void)core.state().hud_page_ready.get();
            std::this_thread::yield();
        }
    });
    // 300 presses over six cases run each case 50 times.
    for (int i = 0; i < 300; ++i) {
        shortcuts.press(kHotkey);
        switch (i % 6) {
            case 0:
                shortcuts.press("Escape");
                break;
            case 1:
                core.fake().invoke("hud_state", Json::object(), "hud");
                break;
            case 2:
                core.fake().invoke("hud_done", Json::object(), "hud");
                break;
            case 3:
                core.fake().invoke("hud_cancel", Json::object(), "hud");
                break;
            case 4:
                core.fake().invoke("hud_ready", Json::object(), "hud");
                break;
            case 5:
                core.fake().invoke("hud_stop_from_main");
                break;
        }
    }
    // Must come before the join: the releasing thread loops until it sees this flag.
    done = true;
    releases.join();
    hook.join();
    go_idle(core.app);

    // Every start that passed was logged, announced and given one capture thread.
    std::vector<EmittedEvent> events = core.fake().events();
    size_t starts = count_phase(events, "recording");
    EXPECT_GT(starts, 0u);
    EXPECT_EQ(core.log_lines().size(), starts);
    EXPECT_EQ(static_cast<size_t>(core.fake().threads_started()), starts);
    // At most, not equal, because a recording can end without reaching processing.
    EXPECT_LE(count_phase(events, "processing"), starts);
    // Nothing is left running once the machine is idle.
    EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
    EXPECT_EQ(core.state().capture_stop.get(), nullptr);
    // The stream is looked at only after the capture threads have ended, since they could still
    // hold it open.
    EXPECT_TRUE(core.fake().wait_for_threads());
    EXPECT_FALSE(core.fake().fake_audio().stream_open());
}

}  // namespace
}  // namespace dictella
