// The recording state machine, row by row: what each operation does from each phase to the
// phase, the HUD window, the Escape binding, the capture thread, the events and the log.
#include "core/hud_state.h"

#include <gtest/gtest.h>

#include "app/commands.h"
#include "core/test_hooks.h"
#include "core_app.h"

namespace dictella {
namespace {

using testing::CoreApp;
using testing::eventually;

// Brings a fresh application into `phase` the way a user would.
void enter(CoreApp &core, HudPhase phase) {
    if (phase == HudPhase::Idle) return;
    start_recording(core.app);
    if (phase == HudPhase::Processing) stop_recording(core.app);
}

bool capturing(CoreApp &core) {
    return core.state().capture_stop.get() != nullptr;
}

struct Row {
    const char *name;
    HudPhase from;
    void (*operation)(const AppHandle &);
    HudPhase to;
    bool hud_visible;
    bool escape_bound;
    bool capture_running;
    std::vector<std::string> events;  // "T" stands for the recording's start time
    std::vector<std::string> log;
};

void PrintTo(const Row &c, std::ostream *os) {
    *os << c.name;
}

void hud_cancel(const AppHandle &app) {
    invoke_handler(app, Call{"hud_cancel", Json::object(), false, "hud", "hud", "",
                             std::make_shared<FakeResponder>()});
}

const Row kRows[] = {
    {"start from idle",
     HudPhase::Idle,
     start_recording,
     HudPhase::Recording,
     true,
     true,
     true,
     {R"(hud-state {"phase":"recording","started":T})", R"(hud:hud-event "start")"},
     {"start target=0"}},
    {"start while recording",
     HudPhase::Recording,
     start_recording,
     HudPhase::Recording,
     true,
     true,
     true,
     {},
     {}},
    {"start while processing",
     HudPhase::Processing,
     start_recording,
     HudPhase::Processing,
     true,
     false,
     false,
     {},
     {}},
    {"stop while recording",
     HudPhase::Recording,
     stop_recording,
     HudPhase::Processing,
     true,
     false,
     false,
     {R"(hud-state {"phase":"processing","started":T})", R"(hud:hud-event "stop")"},
     {}},
    {"stop while idle",
     HudPhase::Idle,
     stop_recording,
     HudPhase::Idle,
     false,
     false,
     false,
     {},
     {}},
    {"stop while processing",
     HudPhase::Processing,
     stop_recording,
     HudPhase::Processing,
     true,
     false,
     false,
     {},
     {}},
    {"toggle from idle",
     HudPhase::Idle,
     toggle_recording,
     HudPhase::Recording,
     true,
     true,
     true,
     {R"(hud-state {"phase":"recording","started":T})", R"(hud:hud-event "start")"},
     {"start target=0"}},
    {"toggle while recording",
     HudPhase::Recording,
     toggle_recording,
     HudPhase::Processing,
     true,
     false,
     false,
     {R"(hud-state {"phase":"processing","started":T})", R"(hud:hud-event "stop")"},
     {}},
    {"toggle while processing",
     HudPhase::Processing,
     toggle_recording,
     HudPhase::Processing,
     true,
     false,
     false,
     {},
     {}},
    {"cancel while recording",
     HudPhase::Recording,
     cancel_recording,
     HudPhase::Idle,
     true,
     false,
     false,
     {"hud:hud-cancel true"},
     {}},
    {"cancel while processing",
     HudPhase::Processing,
     cancel_recording,
     HudPhase::Idle,
     true,
     false,
     false,
     {"hud:hud-cancel true"},
     {}},
    {"cancel while idle",
     HudPhase::Idle,
     cancel_recording,
     HudPhase::Idle,
     false,
     false,
     false,
     {},
     {}},
    {"idle from idle",
     HudPhase::Idle,
     go_idle,
     HudPhase::Idle,
     false,
     false,
     false,
     {R"(hud-state {"phase":"idle","started":0})"},
     {}},
    // go_idle leaves Escape bound.
    {"idle while recording",
     HudPhase::Recording,
     go_idle,
     HudPhase::Idle,
     false,
     true,
     false,
     {R"(hud-state {"phase":"idle","started":0})"},
     {}},
    {"idle while processing",
     HudPhase::Processing,
     go_idle,
     HudPhase::Idle,
     false,
     false,
     false,
     {R"(hud-state {"phase":"idle","started":0})"},
     {}},
    {"hud_cancel while recording",
     HudPhase::Recording,
     hud_cancel,
     HudPhase::Idle,
     false,
     false,
     false,
     {R"(hud-state {"phase":"idle","started":0})"},
     {}},
    {"hud_cancel while idle",
     HudPhase::Idle,
     hud_cancel,
     HudPhase::Idle,
     false,
     false,
     false,
     {R"(hud-state {"phase":"idle","started":0})"},
     {}},
};

class StateTable : public ::testing::TestWithParam<Row> {};

TEST_P(StateTable, Row) {
    const Row &row = GetParam();
    CoreApp core;
    core.state().hud_page_ready.set(true);
    enter(core, row.from);
    core.fake().clear_events();
    size_t log_before = core.log_lines().size();
    uint64_t started_before = core.state().started_ms.get();
    auto clock_before = static_cast<uint64_t>(core.fake().now_ms());

    row.operation(core.app);

    EXPECT_EQ(core.state().phase.get(), row.to);
    EXPECT_EQ(core.hud().visible(), row.hud_visible);
    EXPECT_EQ(core.fake().fake_shortcuts().is_registered("Escape"), row.escape_bound);
    EXPECT_EQ(capturing(core), row.capture_running);
    if (row.capture_running) {
        EXPECT_TRUE(eventually([&] { return core.fake().fake_audio().stream_playing(); }));
    } else {
        EXPECT_TRUE(eventually([&] { return !core.fake().fake_audio().stream_open(); }));
    }

    uint64_t started = core.state().started_ms.get();
    uint64_t start_time = started ? started : started_before;
    std::vector<std::string> events = core.event_texts();
    const std::string start_text = "\"started\":" + std::to_string(start_time);
    for (std::string &event : events) {
        size_t at = event.find(start_text);
        if (start_time && at != std::string::npos)
            event.replace(at, start_text.size(), "\"started\":T");
    }
    EXPECT_EQ(events, row.events);

    std::vector<std::string> log = core.log_lines();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(log_before), log.end()),
              row.log);

    // A start takes the clock; only go_idle clears it; nothing else touches it.
    if (row.to == HudPhase::Recording && row.from == HudPhase::Idle) {
        EXPECT_GE(started, clock_before);
        EXPECT_LE(started, static_cast<uint64_t>(core.fake().now_ms()));
    } else if (row.operation == go_idle || row.operation == hud_cancel) {
        EXPECT_EQ(started, 0u);
    } else {
        EXPECT_EQ(started, started_before);
    }
}

INSTANTIATE_TEST_SUITE_P(HudState, StateTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             std::string name = info.param.name;
                             for (char &c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(HudState, StartStylesAndShowsTheHudAndTellsThePage) {
    CoreApp core;
    core.state().hud_page_ready.set(true);
    start_recording(core.app);
    EXPECT_EQ(core.hud().scripts(),
              (std::vector<std::string>{kHudStyleScript,
                                        "window.__hudEvent && window.__hudEvent('start')"}));
    std::vector<std::string> calls = core.hud().calls();
    auto style = std::find(calls.begin(), calls.end(), "eval");
    auto show = std::find(calls.begin(), calls.end(), "show");
    EXPECT_LT(style, show);  // styled before it shows

    std::vector<std::string> shortcut_calls = core.fake().fake_shortcuts().calls();
    ASSERT_GE(shortcut_calls.size(), 2u);
    EXPECT_EQ(shortcut_calls[shortcut_calls.size() - 2], "unregister Escape");
    EXPECT_EQ(shortcut_calls.back(), "register Escape");

    stop_recording(core.app);
    EXPECT_EQ(core.hud().scripts().back(), "window.__hudEvent && window.__hudEvent('stop')");
}

TEST(HudState, StyleScriptIsTheExactText) {
    std::string script = kHudStyleScript;
    EXPECT_EQ(script.size(), 386u);
    EXPECT_EQ(script.substr(0, 62),
              "(function(){try{var m=document.getElementById('hudMicBtn');if(");
    EXPECT_NE(
        script.find("x.style.setProperty('border-radius','50%','important');}}catch(e){}})()"),
        std::string::npos);
}

TEST(HudState, ProcessingCarriesTheStartTimeNotTheStopTime) {
    CoreApp core;
    start_recording(core.app);
    uint64_t started = core.state().started_ms.get();
    core.fake().advance_clock(5000);
    stop_recording(core.app);
    auto states = core.fake().events_named("hud-state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].payload, (Json{{"phase", "processing"}, {"started", started}}));
}

TEST(HudState, WordsWaitForTheHudPageAndOnlyTheLastOneWaits) {
    CoreApp core;
    start_recording(core.app);
    stop_recording(core.app);
    EXPECT_TRUE(core.fake().events_named("hud-event").empty());
    EXPECT_EQ(core.state().pending_event.get(), std::optional<std::string>("stop"));

    auto first = core.fake().invoke("hud_ready", Json::object(), "hud");
    EXPECT_TRUE(first->value().is_null());
    auto second = core.fake().invoke("hud_ready", Json::object(), "hud");
    EXPECT_TRUE(second->resolved());

    auto words = core.fake().events_named("hud-event");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].payload, Json("stop"));
    EXPECT_EQ(core.state().pending_event.get(), std::nullopt);
    std::vector<std::string> scripts = core.hud().scripts();
    // Styled at the start and by each hud_ready; the word script once.
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(), std::string(kHudStyleScript)), 3);
    EXPECT_EQ(std::count(scripts.begin(), scripts.end(),
                         "window.__hudEvent && window.__hudEvent('stop')"),
              1);
    EXPECT_TRUE(core.state().hud_page_ready.get());
}

TEST(HudState, WithoutAHudWindowTheRecordingStillRuns) {
    auto bare = FakeApp::create(AppSpec{}, testing::shared_context());
    bare->use_virtual_clock();
    bare->manage(std::make_shared<HudState>());
    start_recording(bare);
    EXPECT_EQ(hud_state(bare).phase.get(), HudPhase::Recording);
    EXPECT_TRUE(bare->fake_shortcuts().is_registered("Escape"));
    EXPECT_TRUE(eventually([&] { return bare->fake_audio().stream_playing(); }));
    EXPECT_EQ(bare->events_named("hud-state").size(), 1u);
    EXPECT_EQ(hud_state(bare).pending_event.get(), std::nullopt);  // dropped, not queued
    stop_capture(bare);
    EXPECT_TRUE(bare->wait_for_threads());
}

TEST(HudState, AfterEscapeTheHudStaysAndANewStartWorksAtOnce) {
    CoreApp core;
    start_recording(core.app);
    uint64_t first_start = core.state().started_ms.get();
    ASSERT_TRUE(core.fake().fake_shortcuts().press("Escape"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
    EXPECT_TRUE(core.hud().visible());
    EXPECT_EQ(core.state().started_ms.get(), first_start);
    auto answer = core.fake().invoke("hud_state");
    EXPECT_EQ(answer->value(), (Json{{"phase", "idle"}, {"started", first_start}}));

    core.fake().advance_clock(10);
    ASSERT_TRUE(core.fake().fake_shortcuts().press("CommandOrControl+Shift+Space"));
    EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    EXPECT_GT(core.state().started_ms.get(), first_start);
    EXPECT_TRUE(core.hud().visible());
}

TEST(HudState, DoneDuringARecordingLeavesEscapeBoundButHarmless) {
    CoreApp core;
    start_recording(core.app);
    core.fake().invoke("hud_done", Json::object(), "hud");
    EXPECT_FALSE(core.hud().visible());
    EXPECT_TRUE(core.fake().fake_shortcuts().is_registered("Escape"));
    core.fake().clear_events();
    ASSERT_TRUE(core.fake().fake_shortcuts().press("Escape"));
    EXPECT_TRUE(core.fake().events().empty());
    EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
}

TEST(HudState, EachStartStopsTheCaptureLeftFromTheLastOne) {
    CoreApp core;
    start_recording(core.app);
    StopFlag first = core.state().capture_stop.get();
    ASSERT_TRUE(first);
    cancel_recording(core.app);
    EXPECT_TRUE(first->load());
    start_recording(core.app);
    StopFlag second = core.state().capture_stop.get();
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(second->load());
}

TEST(HudState, FailingWindowsAndShortcutsAreIgnored) {
    CoreApp core;
    core.hud().fail(WindowOp::Show, "no display");
    core.hud().fail(WindowOp::Eval, "page gone");
    core.hud().fail(WindowOp::Emit, "page gone");
    core.fake().fail(AppOp::Emit, "no pages");
    core.state().hud_page_ready.set(true);
    start_recording(core.app);
    EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    EXPECT_TRUE(core.fake().fake_shortcuts().is_registered("Escape"));
    core.hud().fail(WindowOp::Hide, "no display");
    go_idle(core.app);
    EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
    EXPECT_EQ(core.state().started_ms.get(), 0u);
}

TEST(HudState, ShowMainWindowSendsAllThreeRequestsEvenWhenOneFails) {
    CoreApp core;
    core.main().minimize();
    core.main().fail(WindowOp::Show, "refused");
    show_main_window(core.app);
    std::vector<std::string> calls = core.main().calls();
    std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_FALSE(core.main().minimized());
}

}  // namespace
}  // namespace dictella
