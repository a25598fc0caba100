// The dispatcher and the bodies of the small commands: which names it takes, how arguments
// are refused, which commands leave the event-loop thread, and what each body answers.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "../core/core_app.h"
#include "core/paste.h"

namespace dictella {
namespace {

using testing::CoreApp;
using testing::eventually;

// The sorted check has to hold for the duplicate check to mean anything: adjacent_find sees equal
// names only when they stand side by side. A command added or removed changes the literal 23 here
// too.
TEST(Commands, RecognisesExactlyTheTwentyThreeNames) {
    std::vector<std::string> names = command_names();
    EXPECT_EQ(names.size(), 23u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());

    CoreApp core;
    // Matching must be exact: other case, a blank on either side, one letter less or more, the
    // empty name and a framework command are all declined.
    for (const char *near_miss : {"HUD_STATE", "hud_state ", " hud_state", "hud_stat", "hud_states",
                                  "", "plugin:window|title", "get_hotkeys"}) {
        // Starts as the opposite of the expected value, so the check fails if invoke never writes
        // it.
        bool handled = true;
        auto responder = core.fake().invoke(near_miss, Json::object(), "main",
                                            "dictella://localhost/", &handled);
        EXPECT_FALSE(handled) << near_miss;
        EXPECT_FALSE(responder->settled()) << near_miss;  // left to the framework
    }
}

// Each command settles its call exactly once; the synchronous ones before invoke_handler
// returns, on the calling thread.
TEST(Commands, SynchronousCommandsSettleBeforeReturning) {
    CoreApp core;
    const std::vector<std::pair<std::string, Json>> calls = {
        {"copy_text", {{"text", "x"}}},
        {"get_hotkey", Json::object()},
        {"get_hud_prefs", Json::object()},
        {"hud_cancel", Json::object()},
        {"hud_done", Json::object()},
        {"hud_drag", Json::object()},
        {"hud_finish", {{"paste", false}}},
        {"hud_note_saved", Json::object()},
        {"hud_open_main", Json::object()},
        {"hud_ready", Json::object()},
        {"hud_state", Json::object()},
        {"hud_stop_from_main", Json::object()},
        {"paste_prompt", Json::object()},
        {"paste_ready", Json::object()},
        {"set_hotkey", {{"shortcut", "Alt+R"}, {"mode", "toggle"}}},
        {"set_hud_prefs", {{"save", true}, {"paste", true}}},
    };
    // All calls share one CoreApp, so the list order is also the order of execution and each
    // command meets the state the earlier ones left. No recording is started here, which means the
    // hud commands must also resolve without one.
    for (const auto &[name, args] : calls) {
        // Taken before the call and compared after it: an equal count shows that no worker was
        // started, so the answer came from the calling thread.
        int threads = core.fake().threads_started();
        bool handled = false;
        auto responder = core.fake().invoke(name, args, "hud", "dictella://localhost/", &handled);
        EXPECT_TRUE(handled) << name;
        EXPECT_TRUE(responder->resolved()) << name << ": " << responder->error();
        EXPECT_EQ(responder->settle_calls(), 1) << name;
        EXPECT_EQ(core.fake().threads_started(), threads) << name;
    }
}

TEST(Commands, AsynchronousCommandsRunOnAWorker) {
    CoreApp core;
    for (const char *name :
         {"desktop_download_update", "gigaam_download", "gigaam_transcribe", "ya_oauth_start"}) {
        int threads = core.fake().threads_started();
        bool handled = false;
        // Without their arguments each is refused, but by the worker.
        auto responder =
            core.fake().invoke(name, Json::object(), "main", "dictella://localhost/", &handled);
        EXPECT_TRUE(handled) << name;
        // Exactly one more thread, the dispatcher's own. gigaam_transcribe would start a second
        // piece of blocking work, but it returns on the missing "audio" before getting that far.
        EXPECT_EQ(core.fake().threads_started(), threads + 1) << name;
        // The refusal arrives from another thread, so the test must wait before looking at it; a
        // call that does not settle ends the test here.
        ASSERT_TRUE(responder->wait()) << name;
        EXPECT_TRUE(responder->rejected()) << name;
    }
}

struct Refusal {
    const char *command;
    Json args;
    const char *key;  // the key the text names
};

// The rows cover a missing key, a wrong type and an explicit null, which does not pass for a
// boolean. Where several keys are missing, the first one in the command's order is named: an empty
// set_hotkey reports "shortcut", and "mode" only once the shortcut is given.
TEST(Commands, ArgumentsAreRefusedByKeyAndTypeBeforeTheBodyRuns) {
    const Refusal refusals[] = {
        {"copy_text", Json::object(), "text"},
        {"copy_text", {{"text", 5}}, "text"},
        {"hud_finish", {{"paste", "true"}}, "paste"},
        {"hud_finish", Json::object(), "paste"},
        {"hud_finish", {{"paste", nullptr}}, "paste"},
        {"set_hotkey", Json::object(), "shortcut"},
        {"set_hotkey", {{"shortcut", "Alt+R"}}, "mode"},
        {"set_hud_prefs", {{"paste", true}}, "save"},
        {"set_hud_prefs", {{"save", true}, {"paste", 1}}, "paste"},
    };
    for (const Refusal &refusal : refusals) {
        // A fresh app for each row keeps a side effect of one refusal from showing up in, or being
        // hidden by, the next.
        CoreApp core;
        // A running recording makes a wrongly executed body visible: hud_finish, for one, would
        // move the phase from Recording to Idle.
        start_recording(core.app);
        // Drops whatever the start of the recording emitted, so that the empty list below speaks
        // for the refused call alone.
        core.fake().clear_events();
        auto responder = core.fake().invoke(refusal.command, refusal.args, "hud");
        ASSERT_TRUE(responder->rejected()) << refusal.command << " " << refusal.args.dump();
        // The key is searched for with its backticks, so the bare word elsewhere in the text does
        // not count.
        EXPECT_NE(responder->error().find(std::string("`") + refusal.key + "`"), std::string::npos)
            << responder->error();
        EXPECT_NE(responder->error().find(refusal.command), std::string::npos)
            << responder->error();
        // No body ran: no clipboard write, no event, no state change.
        EXPECT_TRUE(core.fake().fake_clipboard().writes().empty());
        EXPECT_TRUE(core.fake().events().empty());
        EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    }
}

TEST(Commands, WrongTypeTextDescribesTheValue) {
    CoreApp core;
    auto responder = core.fake().invoke("hud_finish", {{"paste", "true"}}, "hud");
    // The text gives both the type and the value in quotes, which tells the string "true" from the
    // boolean that was wanted.
    EXPECT_NE(responder->error().find("string \"true\""), std::string::npos) << responder->error();
    EXPECT_EQ(core.fake().fake_keyboard().events().size(), 0u);
}

TEST(Commands, CopyTextWritesTheClipboard) {
    CoreApp core;
    // The unknown key "extra" is ignored rather than refused, and success is answered with null.
    auto done = core.fake().invoke("copy_text", {{"text", "Привет, мир"}, {"extra", 1}});
    EXPECT_TRUE(done->value().is_null());
    EXPECT_EQ(core.fake().fake_clipboard().text(), std::optional<std::string>("Привет, мир"));

    // From here the fake clipboard fails its writes. The system's text must reach the page behind
    // the command's own prefix.
    core.fake().fake_clipboard().failure.set("no display");
    auto failed = core.fake().invoke("copy_text", {{"text", "x"}});
    EXPECT_EQ(failed->error(), "Буфер обмена: no display");
}

TEST(Commands, HudDragDragsTheCallingWindow) {
    CoreApp core;
    // The window label passed to invoke decides which window is dragged; the counts show that the
    // main window was left alone.
    EXPECT_TRUE(core.fake().invoke("hud_drag", Json::object(), "hud")->value().is_null());
    EXPECT_EQ(core.hud().count("start_dragging"), 1);
    EXPECT_EQ(core.main().count("start_dragging"), 0);

    // A failed drag is not swallowed: the window's error text becomes the refusal unchanged.
    core.hud().fail(WindowOp::Drag, "the pointer is not down");
    EXPECT_EQ(core.fake().invoke("hud_drag", Json::object(), "hud")->error(),
              "the pointer is not down");
}

TEST(Commands, HudNoteSavedCallsTheMainPageEvenWhenHidden) {
    CoreApp core;
    // Closing the main window only hides it, which the assertion confirms before the test relies
    // on it. The page is still there to run scripts.
    core.fake().request_close("main");
    ASSERT_FALSE(core.main().visible());
    EXPECT_TRUE(core.fake().invoke("hud_note_saved", Json::object(), "hud")->value().is_null());
    // The script tests for the hook before calling it, so a page that has not defined it does
    // nothing instead of raising an error.
    EXPECT_EQ(core.main().scripts().back(),
              "window.__dctHudNoteSaved && window.__dctHudNoteSaved()");

    // Telling the main page is best effort: a failing script call still resolves the command,
    // unlike the failing drag above.
    core.main().fail(WindowOp::Eval, "page gone");
    EXPECT_TRUE(core.fake().invoke("hud_note_saved", Json::object(), "hud")->resolved());
}

TEST(Commands, HudStateAnswersPhaseAndStart) {
    CoreApp core;
    EXPECT_EQ(core.fake().invoke("hud_state")->value(), (Json{{"phase", "idle"}, {"started", 0}}));
    // Compares the serialized text as well, which pins the key order and the bare number 0.
    EXPECT_EQ(core.fake().invoke("hud_state")->value().dump(), R"({"phase":"idle","started":0})");
    start_recording(core.app);
    // Read from the state because the start time differs from run to run. The same value must
    // survive the move to processing and fall back to 0 only after hud_done.
    uint64_t started = core.state().started_ms.get();
    EXPECT_EQ(core.fake().invoke("hud_state")->value(),
              (Json{{"phase", "recording"}, {"started", started}}));
    stop_recording(core.app);
    EXPECT_EQ(core.fake().invoke("hud_state")->value(),
              (Json{{"phase", "processing"}, {"started", started}}));
    core.fake().invoke("hud_done");
    EXPECT_EQ(core.fake().invoke("hud_state")->value(), (Json{{"phase", "idle"}, {"started", 0}}));
}

TEST(Commands, HudCancelEndsEverythingWithoutHudCancelEvent) {
    CoreApp core;
    core.state().hud_page_ready.set(true);
    start_recording(core.app);
    core.fake().clear_events();
    EXPECT_TRUE(core.fake().invoke("hud_cancel", Json::object(), "hud")->value().is_null());
    // Comparing the whole list proves two things at once: the idle state is announced, and no
    // other event goes out with it.
    EXPECT_EQ(core.event_texts(),
              std::vector<std::string>{R"(hud-state {"phase":"idle","started":0})"});
    EXPECT_FALSE(core.hud().visible());
    // Cancelling also gives up the Escape shortcut and the capture's stop handle. hud_finish
    // differs: its test expects Escape to stay registered.
    EXPECT_FALSE(core.fake().fake_shortcuts().is_registered("Escape"));
    EXPECT_EQ(core.state().capture_stop.get(), nullptr);
}

TEST(Commands, HudOpenMainBringsTheMainWindowBack) {
    CoreApp core;
    core.fake().request_close("main");
    // Hidden and minimized at once, so the command has to undo both and take the focus as well;
    // showing the window alone would fail two of the checks below.
    core.main().minimize();
    EXPECT_TRUE(core.fake().invoke("hud_open_main", Json::object(), "hud")->value().is_null());
    EXPECT_TRUE(core.main().visible());
    EXPECT_FALSE(core.main().minimized());
    EXPECT_TRUE(core.main().focused());
}

TEST(Commands, HudStopFromMainStopsARecording) {
    CoreApp core;
    start_recording(core.app);
    EXPECT_TRUE(core.fake().invoke("hud_stop_from_main")->value().is_null());
    EXPECT_EQ(core.state().phase.get(), HudPhase::Processing);
    // A second stop finds the phase already at Processing. It must be accepted and change nothing,
    // so a repeated click does no harm.
    EXPECT_TRUE(core.fake().invoke("hud_stop_from_main")->value().is_null());
    EXPECT_EQ(core.state().phase.get(), HudPhase::Processing);
}

TEST(Commands, HudFinishEndsTheDictationAndPastesWhenAsked) {
    CoreApp core;
    start_recording(core.app);
    // Counted after the recording has started, so the check for exactly one more line covers
    // hud_finish alone.
    size_t log_before = core.log_lines().size();
    EXPECT_TRUE(core.fake().invoke("hud_finish", {{"paste", false}}, "hud")->value().is_null());
    EXPECT_EQ(core.state().phase.get(), HudPhase::Idle);
    EXPECT_FALSE(core.hud().visible());
    EXPECT_TRUE(core.fake().fake_shortcuts().is_registered("Escape"));  // left as it was
    EXPECT_EQ(core.log_lines().back(),
              "finish paste=false target=0 front=0 ready=true native=true postok=true");
    EXPECT_EQ(core.log_lines().size(), log_before + 1);
    // A paste may run on a worker; counting before the threads are done could report 0 merely
    // because the paste was still to come.
    ASSERT_TRUE(core.fake().wait_for_threads());
    EXPECT_EQ(core.fake().fake_keyboard().pastes(), 0);

    // The dictation is already over and the phase is Idle, yet the command resolves and pastes.
    // The keyboard's count is cumulative, so 1 means this call alone pasted.
    EXPECT_TRUE(core.fake().invoke("hud_finish", {{"paste", true}}, "hud")->resolved());
    EXPECT_EQ(core.log_lines().back(),
              "finish paste=true target=0 front=0 ready=true native=true postok=true");
    ASSERT_TRUE(core.fake().wait_for_threads());
    EXPECT_EQ(core.fake().fake_keyboard().pastes(), 1);
}

TEST(Commands, PasteReadyAndPromptAnswerTrueWhateverTheyGet) {
    CoreApp core;
    for (const char *name : {"paste_ready", "paste_prompt"}) {
        EXPECT_EQ(core.fake().invoke(name)->value(), Json(true));
        // Neither command reads its arguments: even "paste" as a string, a type hud_finish
        // refuses, gets the same true.
        EXPECT_EQ(core.fake().invoke(name, {{"x", {1, 2}}, {"paste", "no"}})->value(), Json(true));
    }
    EXPECT_TRUE(core.fake().events().empty());
}

}  // namespace
}  // namespace dictella
