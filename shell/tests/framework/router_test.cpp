// Every page call through the framework's door: the access check, the shell's dispatcher,
// and the core command groups this shell answers itself.
#include "framework/router.h"

#include <gtest/gtest.h>

#include "framework/page_api.h"
#include "manifest/app_context.h"
#include "manifest/settings.h"
#include "platform/fake/fake_app.h"

namespace dictella::framework {
namespace {

const std::string kLocal = "dictella://localhost/splash.html";
const std::string kWeb = std::string(settings::web_origin) + "/audionotes/";

// The static is built once, on the first call, and shared by the tests in this program that ask
// for it. It is const because a change made through one app would show up in the others. EXPECT is
// used inside the lambda because ASSERT returns void and would not compile where a value is
// returned.
std::shared_ptr<const AppContext> context() {
    static auto built = [] {
        auto result = build_app_context(builtin_assets(), page_api_scripts());
        EXPECT_TRUE(result.is_ok());
        return std::make_shared<const AppContext>(std::move(*result));
    }();
    return built;
}

// Records what reaches the shell's dispatcher; knows only the names it is given.
struct Dispatcher {
    // Names are noted before the lookup in known, so a call the dispatcher turns down still
    // appears here.
    std::vector<std::string> seen;
    std::vector<std::string> known = {"copy_text", "hud_state", "get_hud_prefs"};

    // The handler captures this, so the Dispatcher must stay in place and outlive every copy of
    // the handler. Returning false means the name is not known. The responder is then left
    // unanswered, and the router has to reject the call itself.
    InvokeHandler handler() {
        return [this](const AppHandle &, Call call) {
            seen.push_back(call.key);
            if (std::find(known.begin(), known.end(), call.key) == known.end()) return false;
            call.responder->resolve(Json{{"handled", call.key}});
            return true;
        };
    }
};

// Members are destroyed in reverse order, so app goes before the dispatcher its handler points to.
// Keep this declaration order. GoogleTest makes a new fixture for each test, so seen starts empty
// each time.
struct Router : ::testing::Test {
    Dispatcher dispatcher;
    std::shared_ptr<FakeApp> app;

    void SetUp() override {
        AppSpec spec;
        spec.invoke_handler = dispatcher.handler();
        app = FakeApp::create(std::move(spec), context());
    }
};

TEST_F(Router, AllowedOwnCommandsReachTheDispatcher) {
    // Each window is paired with a different kind of page, own and web, so both labels and both
    // kinds of address are seen to pass the access check.
    for (const auto &[window, page] : {std::pair{"main", kLocal}, std::pair{"hud", kWeb}}) {
        auto reply = app->page_call("copy_text", {{"text", "x"}}, window, page);
        ASSERT_TRUE(reply->resolved()) << reply->error();
        EXPECT_EQ(reply->value(), (Json{{"handled", "copy_text"}}));
    }
    // Two entries for two calls: each call reaches the dispatcher once and none is repeated.
    EXPECT_EQ(dispatcher.seen, (std::vector<std::string>{"copy_text", "copy_text"}));
}

// Each row breaks the access rule in one respect: the command is not granted, the window label is
// unknown, or the address differs from the granted origin in scheme, host or port.
TEST_F(Router, RefusedCallsNeverReachAHandler) {
    const std::string host = std::string(settings::web_origin).substr(8);  // after "https://"
    std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"get_hud_prefs", "main", kLocal},  // known to the dispatcher, granted to no page
        {"set_hud_prefs", "hud", kWeb},
        {"no_such_command", "main", kLocal},
        {"copy_text", "other", kLocal},
        {"copy_text", "main", "https://evil.example/"},
        {"copy_text", "main", "http://" + host + "/audionotes/"},
        {"copy_text", "hud", "https://sub." + host + "/"},
        {"copy_text", "hud", "https://" + host + ".evil.example/"},
        {"copy_text", "main", "https://" + host + ":8443/"},
        {"plugin:window|set_title", "main", kWeb},
        {"plugin:window|start_dragging", "hud", kWeb},
    };
    // The default sets of clipboard-manager and global-shortcut are empty, so no command of theirs
    // is granted, not even to the shell's own pages.
    for (const char *command : {"clear", "read_image", "read_text", "write_html", "write_image",
                                "write_secret", "write_text"}) {
        refused.emplace_back(std::string("plugin:clipboard-manager|") + command, "main", kWeb);
    }
    for (const char *command :
         {"is_registered", "register", "register_all", "unregister", "unregister_all"}) {
        refused.emplace_back(std::string("plugin:global-shortcut|") + command, "hud", kLocal);
    }
    for (const auto &[key, window, page] : refused) {
        auto reply = app->page_call(key, {{"text", "x"}}, window, page);
        ASSERT_TRUE(reply->rejected()) << key;
        // The text is the same whatever the cause, so a page cannot tell an unknown command from a
        // wrong window or address.
        EXPECT_EQ(reply->error(), "Command " + key + " not allowed by ACL");
    }
    // An empty list shows that the access check runs before the dispatcher. A refused call must
    // leave no trace there and emit no event.
    EXPECT_TRUE(dispatcher.seen.empty());
    EXPECT_TRUE(app->events().empty());
}

// desktop_info is granted in the access table but is missing from known. The call passes the
// check, the handler returns false, and the router answers with a text different from the access
// refusal. The name in seen proves that the dispatcher was asked.
TEST_F(Router, AnAllowedNameTheDispatcherLacksIsNotFound) {
    auto reply = app->page_call("desktop_info", Json::object(), "main", kLocal);
    ASSERT_TRUE(reply->rejected());
    EXPECT_EQ(reply->error(), "command desktop_info not found");
    EXPECT_EQ(dispatcher.seen, std::vector<std::string>{"desktop_info"});
}

TEST_F(Router, AppGroupAnswersIdentity) {
    EXPECT_EQ(app->page_call("plugin:app|name", {}, "main", kWeb)->value(), "Dictella");
    // The version is written out here, so this line has to change together with the version the
    // shell reports.
    EXPECT_EQ(app->page_call("plugin:app|version", {}, "hud", kWeb)->value(), "0.1.16");
    EXPECT_EQ(app->page_call("plugin:app|identifier", {}, "main", kLocal)->value(),
              "org.dictella.desktop");
    // These keys pass the access check, or the error would be the ACL text. The shell has no
    // answer for them and says so itself. Plugin keys are not offered to the dispatcher, which is
    // why seen stays empty.
    for (const char *key : {"plugin:app|bundle_type", "plugin:window|title", "plugin:path|join",
                            "plugin:menu|new", "plugin:tray|new"}) {
        auto reply = app->page_call(key, {}, "main", kWeb);
        ASSERT_TRUE(reply->rejected()) << key;
        EXPECT_EQ(reply->error(),
                  std::string("command ") + key + " is not supported by this shell");
    }
    EXPECT_TRUE(dispatcher.seen.empty());
}

TEST_F(Router, EventGroup) {
    // Two listeners for one event name must get different ids, because unlisten picks a listener
    // by its id. The id is an unsigned number, the type unlisten demands for eventId.
    auto first = app->page_call("plugin:event|listen", {{"event", "hud-state"}}, "main", kWeb);
    auto second = app->page_call("plugin:event|listen", {{"event", "hud-state"}}, "hud", kWeb);
    ASSERT_TRUE(first->resolved() && second->resolved());
    EXPECT_TRUE(first->value().is_number_unsigned());
    EXPECT_NE(first->value(), second->value());
    EXPECT_TRUE(app->page_call("plugin:event|unlisten",
                               {{"event", "hud-state"}, {"eventId", first->value()}}, "main", kWeb)
                    ->resolved());

    auto emitted = app->page_call("plugin:event|emit",
                                  {{"event", "note/saved"}, {"payload", {{"id", 3}}}}, "hud", kWeb);
    ASSERT_TRUE(emitted->resolved()) << emitted->error();
    ASSERT_EQ(app->events_named("note/saved").size(), 1u);
    EXPECT_EQ(app->events_named("note/saved")[0].payload, (Json{{"id", 3}}));
    // An emit without a payload is valid and delivers null. Using at(0) throws if nothing was
    // recorded, where plain indexing would be undefined.
    EXPECT_TRUE(app->page_call("plugin:event|emit", {{"event", "bare"}}, "hud", kWeb)->resolved());
    EXPECT_TRUE(app->events_named("bare").at(0).payload.is_null());

    // From here the fake app reports a failure for Emit. Its text must reach the page unchanged,
    // so a failed emit is a rejected reply and not a silent success.
    app->fail(AppOp::Emit, "no pages");
    auto failed = app->page_call("plugin:event|emit", {{"event", "x"}}, "hud", kWeb);
    ASSERT_TRUE(failed->rejected());
    EXPECT_EQ(failed->error(), "no pages");
}

// Both windows are built first so that each has its own list of scripts to compare. The caller is
// main and the target is hud, which shows that the sender gets no copy of its own event.
TEST_F(Router, EmitToReachesOnlyTheNamedWindow) {
    WindowOptions main, hud;
    main.label = "main";
    hud.label = "hud";
    ASSERT_TRUE(app->build_window(main).is_ok());
    ASSERT_TRUE(app->build_window(hud).is_ok());
    auto reply =
        app->page_call("plugin:event|emit_to",
                       {{"target", "hud"}, {"event", "ping"}, {"payload", 1}}, "main", kWeb);
    ASSERT_TRUE(reply->resolved()) << reply->error();
    EXPECT_EQ(app->fake_window("hud")->scripts(),
              std::vector<std::string>{event_dispatch_script("ping", 1)});
    EXPECT_TRUE(app->fake_window("main")->scripts().empty());
    // A label with no window behind it is no error: the call resolves and nothing is delivered.
    EXPECT_TRUE(app->page_call("plugin:event|emit_to", {{"target", "gone"}, {"event", "ping"}},
                               "main", kWeb)
                    ->resolved());
}

// The cases follow the stages of the check: key present, value a string, then characters allowed.
// An empty name is present and is a string, so it gets the character message and not the
// missing-key one.
TEST_F(Router, EventArgumentsAreChecked) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::object(),
         "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
         "missing required key event"},
        {{{"event", 5}},
         "invalid args `event` for command `plugin:event|listen`: invalid type: integer 5, "
         "expected a string"},
        {{{"event", "has space"}},
         "invalid args `event` for command `plugin:event|listen`: Event name must include only "
         "alphanumeric "
         "characters, `-`, `/`, `:` and `_`."},
        {{{"event", ""}},
         "invalid args `event` for command `plugin:event|listen`: Event name must include only "
         "alphanumeric "
         "characters, `-`, `/`, `:` and `_`."},
    };
    for (const auto &[args, text] : cases) {
        auto reply = app->page_call("plugin:event|listen", args, "main", kWeb);
        ASSERT_TRUE(reply->rejected()) << args.dump();
        EXPECT_EQ(reply->error(), text);
    }
    // The string "1" is not converted to the number 1. The id must come back as the number that
    // listen returned.
    auto unlisten =
        app->page_call("plugin:event|unlisten", {{"event", "a"}, {"eventId", "1"}}, "main", kWeb);
    EXPECT_EQ(unlisten->error(),
              "invalid args `eventId` for command `plugin:event|unlisten`: invalid type: string "
              "\"1\", expected u64");
    // The event is given and valid here, so the error names target alone.
    auto emit_to = app->page_call("plugin:event|emit_to", {{"event", "a"}}, "main", kWeb);
    EXPECT_EQ(emit_to->error(),
              "invalid args `target` for command `plugin:event|emit_to`: command "
              "plugin:event|emit_to missing "
              "required key target");
}

// The dispatcher's handler uses call.responder without a null check, and hud_state is a name it
// knows. So route_call has to supply a responder when the caller set none, or this test would
// crash.
TEST_F(Router, ACallWithoutAResponderIsStillRouted) {
    Call call;
    call.key = "hud_state";
    call.window_label = "main";
    // Despite its name, origin takes the page's full address, path included.
    call.origin = kLocal;
    route_call(app, std::move(call), dispatcher.handler());
    EXPECT_EQ(dispatcher.seen, std::vector<std::string>{"hud_state"});
}

}  // namespace
}  // namespace dictella::framework
