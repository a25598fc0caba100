// Real WebKitGTK windows: the own origin, the page API's round trip, events, and the refusal of
// a page on an origin the access table does not grant.
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../window_address_cases.h"
#include "gui_harness.h"
#include "manifest/access_table.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::gui_test {
namespace {

namespace fs = std::filesystem;

// Opens real windows and records in log_ the commands that get past the access check to the
// handler. A test makes its page report through a command and then pumps the loop until that
// command is in the log; where commands are refused, the page reports through its address.
class WebViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The handler captures this fixture, so TearDown has to take it out before the fixture is
        // destroyed.
        gui().on_call = [this](const AppHandle &, Call call) {
            // Logged before it is answered, so a page that has its reply can rely on the call
            // being in the log.
            log_.add(call);
            if (call.key == "desktop_info") {
                // Sending the arguments back lets one call check both directions, and the 42 shows
                // that the answer was made here.
                call.responder->resolve({{"echo", call.args}, {"answer", 42}});
            } else {
                call.responder->resolve(nullptr);
            }
            return true;
        };
    }
    void TearDown() override {
        gui().on_call = nullptr;
        // Closes the labels the tests use, whether or not this test opened them. A test with a new
        // label must add it here, or its window stays open for the tests that follow.
        for (const char *label : {"main", "hud", "other"}) close_window(label);
    }

    // A failed build is recorded without ending the test and gives null, so callers assert on the
    // result before they use it.
    std::shared_ptr<Window> open(const std::string &label, const std::string &url, bool own_page,
                                 const std::string &init_script = "") {
        WindowOptions options;
        options.label = label;
        options.url = url;
        options.own_page = own_page;
        options.init_script = init_script;
        options.title = "Dictella test " + label;
        options.width = 640;
        options.height = 400;
        auto window = gui().app->build_window(options);
        EXPECT_TRUE(window.is_ok()) << window.error();
        return window ? *window : nullptr;
    }

    // Pumps the loop until the address is exactly this one; false when the time runs out.
    static bool url_is(const std::shared_ptr<Window> &window, const std::string &url) {
        return pump_until([&] { return window->current_url() == url; });
    }

    // Waits until the document at `url` has loaded, and marks it so: its address then ends
    // in "#ready". A script evaluated earlier could run in the document being replaced.
    static bool ready(const std::shared_ptr<Window> &window, const std::string &url) {
        return pump_until([&] {
            if (window->current_url() == url + "#ready") return true;
            // A document that cannot take the script yet gets it again on the next turn.
            (void)window->eval(
                "if (document.readyState === 'complete' && window.__dctApi) location.hash = "
                "'ready';");
            // Gives the script time to run and the new address time to arrive before the next
            // check, instead of queueing a script on every turn.
            pump_for(50);
            return false;
        });
    }

    CallLog log_;
};

TEST_F(WebViewTest, SplashPageComesFromTheOwnOriginWithTheInitScript) {
    // The splash page goes on to the address the init script gives it: here, itself with a
    // fragment, which keeps the page in place for the screenshot.
    auto window = open("main", "splash.html", true,
                       "window.__dctDesktopApp = true; window.__dctUrl = "
                       "\"dictella://localhost/splash.html#ready\";");
    ASSERT_TRUE(window);
    // Waits for the address alone, without ready(), because here the splash itself adds the
    // fragment.
    ASSERT_TRUE(url_is(window, "dictella://localhost/splash.html#ready")) << window->current_url();

    EXPECT_TRUE(window->eval(
        "__dctApi.invoke('desktop_info', {title: document.title, desktop: window.__dctDesktopApp,"
        " hasSpinner: !!document.getElementById('s')})"));
    ASSERT_TRUE(pump_until([&] { return !log_.named("desktop_info").empty(); }));
    Call call = log_.named("desktop_info")[0];
    EXPECT_EQ(call.args["title"], "Dictella");
    EXPECT_EQ(call.args["desktop"], true);
    EXPECT_EQ(call.args["hasSpinner"], true);
    // The page did not send the label or the origin; they come with the call from the shell's
    // side. The origin is the full address, fragment included.
    EXPECT_EQ(call.window_label, "main");
    EXPECT_EQ(call.origin, "dictella://localhost/splash.html#ready");
    // The page holds no handler of its own: only the bridge's world does.
    EXPECT_TRUE(
        window->eval("__dctApi.invoke('hud_state', {handler: typeof (window.webkit && "
                     "window.webkit.messageHandlers && window.webkit.messageHandlers.dctIpc)})"));
    ASSERT_TRUE(pump_until([&] { return !log_.named("hud_state").empty(); }));
    // typeof gives the string "undefined", which survives the trip as JSON; a property whose value
    // is undefined would be dropped from the message.
    EXPECT_EQ(log_.named("hud_state")[0].args["handler"], "undefined");

    pump_for(500);  // let the page paint
    fs::create_directories(DICTELLA_ARTIFACTS_DIR);
    const std::string shot = std::string(DICTELLA_ARTIFACTS_DIR) + "/splash.png";
    // Takes the whole screen, not just this window.
    auto taken = run_tool("import", {"-window", "root", shot});
    EXPECT_TRUE(taken.ok) << taken.err;
    // A rough bound that tells a picture from an empty file; what it shows is not checked.
    EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(WebViewTest, UnknownPathsFallBackToTheIndexPage) {
    auto window = open("main", "no/such/page", true);
    ASSERT_TRUE(window);
    // The address stays the unknown path while the content is the index page, so the fallback is
    // no redirect.
    ASSERT_TRUE(ready(window, "dictella://localhost/no/such/page"));
    EXPECT_TRUE(window->eval(
        "__dctApi.invoke('desktop_info', {heading: document.querySelector('h1').textContent,"
        " charset: document.characterSet})"));
    ASSERT_TRUE(pump_until([&] { return !log_.named("desktop_info").empty(); }));
    EXPECT_EQ(log_.named("desktop_info")[0].args["heading"], "Dictella Desktop");
    // The page names no encoding itself; the own origin says UTF-8, so its Russian text reads.
    EXPECT_EQ(log_.named("desktop_info")[0].args["charset"], "UTF-8");
}

TEST_F(WebViewTest, CommandRoundTripAndEventsReachThePage) {
    auto window = open("main", "index.html", true);
    ASSERT_TRUE(window);
    ASSERT_TRUE(ready(window, "dictella://localhost/index.html"));
    // The answer travels back as JSON; the page reports it with a second command, then listens.
    EXPECT_TRUE(window->eval(R"js(
      __dctApi.invoke('desktop_info', {word: 'привет', n: [1, 2.5, null]})
        .then(function (r) { return __dctApi.invoke('hud_ready', {reply: r}); })
        .then(function () { return __dctApi.listen('gui-test', function (e) {
          __dctApi.invoke('hud_state', {event: e.event, payload: e.payload}); }); })
        .then(function () { return __dctApi.invoke('hud_done', {listening: true}); })
        .catch(function (e) { __dctApi.invoke('hud_cancel', {error: String(e)}); });
    )js"));
    // Waits for either end of the chain. If a step fails, the catch sends hud_cancel, and the next
    // line prints the error without waiting for the time limit. hud_done is sent only after listen
    // has resolved, so the event emitted below finds its listener in place.
    ASSERT_TRUE(pump_until(
        [&] { return !log_.named("hud_done").empty() || !log_.named("hud_cancel").empty(); }));
    ASSERT_TRUE(log_.named("hud_cancel").empty()) << log_.named("hud_cancel")[0].args.dump();
    ASSERT_EQ(log_.named("hud_ready").size(), 1u);
    Json reply = log_.named("hud_ready")[0].args["reply"];
    EXPECT_EQ(reply["answer"], 42);
    EXPECT_EQ(reply["echo"]["word"], "привет");
    // An integer, a fraction and a null in one array have to survive the way there and back.
    EXPECT_EQ(reply["echo"]["n"], Json::parse("[1, 2.5, null]"));

    // From another thread, as the audio callback emits.
    std::thread([] {
        // The join keeps this thread from running the loop, so emit has to return without waiting
        // for the page. The event reaches the page in the pump that follows.
        EXPECT_TRUE(gui().app->emit("gui-test", {{"level", 0.5}, {"text", "«ok»"}}));
    }).join();
    ASSERT_TRUE(pump_until([&] { return !log_.named("hud_state").empty(); }));
    Call event = log_.named("hud_state")[0];
    EXPECT_EQ(event.args["event"], "gui-test");
    EXPECT_EQ(event.args["payload"]["level"], 0.5);
    EXPECT_EQ(event.args["payload"]["text"], "«ok»");
}

TEST_F(WebViewTest, RejectionsReachThePageAsErrorTexts) {
    // Replaces the fixture's handler for this test; the log is still needed, and TearDown removes
    // this one just the same.
    gui().on_call = [this](const AppHandle &, Call call) {
        log_.add(call);
        if (call.key == "desktop_info")
            call.responder->reject("no desktop here");
        else
            call.responder->resolve(nullptr);
        return true;
    };
    auto window = open("main", "index.html", true);
    ASSERT_TRUE(window);
    ASSERT_TRUE(ready(window, "dictella://localhost/index.html"));
    // Each call passes two functions to then, so either outcome is reported, and a wrongly
    // resolved command shows up as the text "resolved" instead of a timeout.
    EXPECT_TRUE(window->eval(R"js(
      __dctApi.invoke('desktop_info', {}).then(
        function () { __dctApi.invoke('hud_ready', {outcome: 'resolved'}); },
        function (e) { __dctApi.invoke('hud_ready', {outcome: String(e)}); });
      __dctApi.invoke('no_such_command', {}).then(
        function () { __dctApi.invoke('hud_done', {outcome: 'resolved'}); },
        function (e) { __dctApi.invoke('hud_done', {outcome: String(e)}); });
    )js"));
    // The two calls are independent, so the test waits for both reports and relies on no order
    // between them.
    ASSERT_TRUE(pump_until(
        [&] { return !log_.named("hud_ready").empty() && !log_.named("hud_done").empty(); }));
    EXPECT_EQ(log_.named("hud_ready")[0].args["outcome"], "no desktop here");
    EXPECT_EQ(log_.named("hud_done")[0].args["outcome"], refusal_text("no_such_command"));
    // The handler would have logged the command, so an empty list shows that the refusal came
    // before the handler.
    EXPECT_TRUE(log_.named("no_such_command").empty());
}

TEST_F(WebViewTest, APageOnAnOriginWithoutGrantsIsRefused) {
    testing::ScratchDir scratch("dictella-gui");
    fs::path page = scratch / "elsewhere.html";
    std::ofstream(page) << "<!doctype html><title>elsewhere</title><p>not the shell's page</p>";
    const std::string url = "file://" + page.string();
    auto window = open("main", url, false);
    ASSERT_TRUE(window);
    // ready() also waits for __dctApi, so the page API is present on this page too, and the
    // refusal below is not just a missing function.
    ASSERT_TRUE(ready(window, url));
    // The page cannot report through a command, so it writes the outcome into its address.
    EXPECT_TRUE(window->eval(R"js(
      __dctApi.invoke('desktop_info', {}).then(
        function () { location.hash = 'resolved'; },
        function (e) { location.hash = encodeURIComponent(String(e)); });
    )js"));
    // Any address other than the marked one is an outcome, "resolved" included; the comparison
    // below tells them apart.
    ASSERT_TRUE(pump_until([&] { return window->current_url() != url + "#ready"; }))
        << window->current_url();
    // Skips the url and the "#": with "#no%20access" after the url, the part taken is
    // "no%20access" and the decoded text "no access".
    char *decoded =
        g_uri_unescape_string(window->current_url().substr(url.size() + 1).c_str(), nullptr);
    // GLib returns null for a malformed escape, and a std::string must not be built from null.
    std::string outcome = decoded ? decoded : "";
    g_free(decoded);
    EXPECT_EQ(outcome, refusal_text("desktop_info"));
    EXPECT_TRUE(log_.calls().empty());
}

TEST_F(WebViewTest, AWindowWithoutGrantsIsRefusedOnTheOwnOriginToo) {
    // The origin is the one that works for "main" above; only the label differs. A grant therefore
    // depends on the window as well as on the page's origin.
    auto window = open("other", "index.html", true);
    ASSERT_TRUE(window);
    ASSERT_TRUE(ready(window, "dictella://localhost/index.html"));
    EXPECT_TRUE(window->eval(R"js(
      __dctApi.invoke('desktop_info', {}).then(
        function () { location.hash = 'resolved'; },
        function (e) { location.hash = encodeURIComponent(String(e)); });
    )js"));
    ASSERT_TRUE(pump_until(
        [&] { return window->current_url() != "dictella://localhost/index.html#ready"; }));
    // Asks only that the command did not resolve; the exact text is compared in the test before
    // this one.
    EXPECT_NE(window->current_url(), "dictella://localhost/index.html#resolved");
    EXPECT_TRUE(log_.calls().empty());
}

// One address rule on both platforms: what the fake opens opens here, at the same address;
// what it refuses is refused here with the same text.
TEST_F(WebViewTest, WindowsOpenOrRefuseAddressesAsTheFakeOnesDo) {
    testing::ScratchDir scratch("dictella-gui-address");
    fs::path page = scratch / "address.html";
    std::ofstream(page) << "<!doctype html><title>address</title>";
    for (const auto &c : testing::window_address_cases("file://" + page.string())) {
        SCOPED_TRACE(c.url);
        WindowOptions options;
        options.label = "main";
        options.url = c.url;
        options.title = "Dictella test address";
        auto built = gui().app->build_window(options);
        // An empty "opened" marks an address that must be refused; otherwise it is the address the
        // window has to end up at.
        if (c.opened.empty()) {
            ASSERT_FALSE(built.is_ok());
            // rfind with position 0 tests for a prefix. The closing quote is part of it, so the
            // text must name the whole address and not a longer one that merely begins the same.
            EXPECT_EQ(built.error().rfind(testing::kRefusedAddressPrefix + c.url + "\"", 0), 0u)
                << built.error();
            // A refused build must leave no window behind under the label, which the next case
            // uses again.
            EXPECT_FALSE(gui().app->window("main"));
        } else {
            ASSERT_TRUE(built.is_ok()) << built.error();
            EXPECT_TRUE(url_is(*built, c.opened)) << (*built)->current_url();
            close_window("main");
        }
    }
}

// The three bodies fail in different ways: "a" is not JSON, "b" is JSON but a number, and "c" is
// an object that holds only args. A reply is a list of id, success flag and text. The listener
// skips replies whose id is not a string and reports once it has three outcomes.
TEST_F(WebViewTest, MalformedMessagesAreRejectedWithoutADispatch) {
    auto window = open("main", "index.html", true);
    ASSERT_TRUE(window);
    ASSERT_TRUE(ready(window, "dictella://localhost/index.html"));
    // Raw requests as a page can make them, without the page API: the texts reach the
    // shell's reader, which refuses them.
    EXPECT_TRUE(window->eval(R"js(
      var outcomes = {};
      document.addEventListener('dct-ipc-reply', function (e) {
        var r = JSON.parse(e.detail);
        if (typeof r[0] !== 'string') return;
        outcomes[r[0]] = (r[1] ? 'resolved:' : 'rejected:') + r[2];
        if (Object.keys(outcomes).length === 3) __dctApi.invoke('hud_ready', {outcomes: outcomes});
      });
      [['a', '{not json'], ['b', '17'], ['c', JSON.stringify({args: {}})]].forEach(function (r) {
        document.dispatchEvent(new CustomEvent('dct-ipc-request',
                                               {cancelable: true, detail: JSON.stringify(r)}));
      });
    )js"));
    ASSERT_TRUE(pump_until([&] { return !log_.named("hud_ready").empty(); }));
    Json outcomes = log_.named("hud_ready")[0].args["outcomes"];
    // Checked before the loop, which would pass without testing anything if the object were empty.
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto &[id, outcome] : outcomes.items()) {
        EXPECT_EQ(outcome.get<std::string>().rfind("rejected:invalid command message", 0), 0u)
            << id << ": " << outcome;
    }
    // The one call is the page's own hud_ready; none of the three bad messages got as far as the
    // handler.
    EXPECT_EQ(log_.calls().size(), 1u);
}

}  // namespace
}  // namespace dictella::gui_test

namespace dictella::gui_test {
namespace {

// The hosted pages record the dictation themselves: a page the access table knows gets the
// microphone; any other page is refused it.
TEST_F(WebViewTest, OnlyHostedPagesGetTheMicrophone) {
    // Writes the outcome into the address, so the same script serves a page that may not use
    // commands. The tracks are stopped at once, so the microphone is not held open after the
    // answer.
    const std::string ask = R"js(
      function report(what, outcome) { location.hash = what + '=' + encodeURIComponent(outcome); }
      navigator.mediaDevices.getUserMedia({audio: true}).then(
        function (s) { s.getTracks().forEach(function (t) { t.stop(); }); report('audio', 'granted'); },
        function (e) { report('audio', e.name); });
    )js";
    auto hosted = open("main", "index.html", true);
    ASSERT_TRUE(hosted);
    ASSERT_TRUE(ready(hosted, "dictella://localhost/index.html"));
    EXPECT_TRUE(hosted->eval(ask));
    // The address still ends in "#ready" here, so the test waits for the "#audio=" part, which
    // comes with either outcome, and only then compares the whole.
    ASSERT_TRUE(
        pump_until([&] { return hosted->current_url().find("#audio=") != std::string::npos; }));
    // Needs an audio input that the engine can find; without one, getUserMedia fails with
    // NotFoundError even where access is granted.
    EXPECT_EQ(hosted->current_url(), "dictella://localhost/index.html#audio=granted");

    testing::ScratchDir scratch("dictella-gui-mic");
    fs::path page = scratch / "elsewhere.html";
    std::ofstream(page) << "<!doctype html><title>elsewhere</title>";
    const std::string url = "file://" + page.string();
    // "main" is still open, so the second page needs a label of its own, and "hud" is one that
    // TearDown closes.
    auto other = open("hud", url, false);
    ASSERT_TRUE(other);
    ASSERT_TRUE(ready(other, url));
    EXPECT_TRUE(other->eval(ask));
    ASSERT_TRUE(
        pump_until([&] { return other->current_url().find("#audio=") != std::string::npos; }));
    // NotAllowedError is the name for a refused permission, so a missing device cannot pass for a
    // refusal.
    EXPECT_EQ(other->current_url(), url + "#audio=NotAllowedError");
}

}  // namespace
}  // namespace dictella::gui_test
