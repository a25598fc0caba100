// The fake's own promises that the shell's tests lean on: settling once, handlers that may
// re-enter, streams that stop on release, the virtual clock, threads that can be waited for.
#include "platform/fake/fake_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "window_address_cases.h"

namespace dictella {
namespace {

TEST(FakeResponder, SettlesOnceAndWakesAWaiter) {
    auto responder = std::make_shared<FakeResponder>();
    // Nothing has settled the responder yet, so the bounded wait gives up and returns false.
    EXPECT_FALSE(responder->wait(10));
    std::thread settle([responder] {
        responder->reject("first");
        responder->resolve(Json(1));
    });
    EXPECT_TRUE(responder->wait());
    // wait() may return as soon as the reject has settled the responder, with the resolve still to
    // come. Joining first makes sure both calls are counted before settle_calls() is read.
    settle.join();
    EXPECT_TRUE(responder->rejected());
    EXPECT_EQ(responder->error(), "first");
    // The late resolve is counted but changes nothing: the value stays null and the error stays
    // "first".
    EXPECT_TRUE(responder->value().is_null());
    EXPECT_EQ(responder->settle_calls(), 2);
}

TEST(FakeShortcuts, AnySpellingFindsTheBindingAndHandlersMayReenter) {
    auto app = FakeApp::create();
    auto &shortcuts = app->fake_shortcuts();
    std::vector<std::pair<std::string, ShortcutState>> seen;
    ASSERT_TRUE(shortcuts
                    .register_shortcut("CommandOrControl+Shift+Space",
                                       [&](const std::string &s, ShortcutState state) {
                                           seen.emplace_back(s, state);
                                           // As the recording start does: bind Escape from
                                           // inside the handler.
                                           if (state == ShortcutState::Pressed) {
                                               // Binding on the press alone matters: by the release
                                               // Escape is already taken and a second binding would
                                               // be refused. A fake that called handlers while
                                               // holding a plain lock would hang here.
                                               EXPECT_TRUE(
                                                   shortcuts.register_shortcut("Escape", {}));
                                           }
                                       })
                    .is_ok());
    // The same combination as above in another spelling, so it is refused as a duplicate.
    EXPECT_FALSE(shortcuts.register_shortcut("ctrl+shift+space", {}).is_ok());
    EXPECT_TRUE(shortcuts.press("Ctrl+Shift+Space"));
    EXPECT_TRUE(shortcuts.release("Control+Shift+Space"));
    EXPECT_TRUE(shortcuts.is_registered("Esc"));
    ASSERT_EQ(seen.size(), 2u);
    // The handler is given the spelling used at registration, not the one passed to press().
    EXPECT_EQ(seen[0].first, "CommandOrControl+Shift+Space");
    EXPECT_EQ(seen[0].second, ShortcutState::Pressed);
    EXPECT_EQ(seen[1].second, ShortcutState::Released);

    EXPECT_FALSE(shortcuts.register_shortcut("Ctrl+Nothing", {}).is_ok());
    shortcuts.refuse("Alt+F1", "held by another program");
    // A refusal is matched by combination too: one set for "Alt+F1" stops "alt+f1", and its text
    // comes back unchanged as the error.
    auto refused = shortcuts.register_shortcut("alt+f1", {});
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error(), "held by another program");

    EXPECT_TRUE(shortcuts.unregister_all().is_ok());
    EXPECT_FALSE(shortcuts.press("Ctrl+Shift+Space"));
    // Escape was bound from inside the handler, and unregister_all() took it away as well.
    // Removing a binding that is not there is an error.
    EXPECT_FALSE(shortcuts.unregister("Escape").is_ok());
}

TEST(FakeAudio, ReleasingTheStreamStopsItsCallbacks) {
    FakeAudio audio;
    audio.set_config({SampleFormat::I16, 2, 44100});
    auto device = audio.default_input_device();
    ASSERT_TRUE(device);
    auto config = device->default_input_config();
    ASSERT_TRUE(config.is_ok());
    EXPECT_EQ(config->format, SampleFormat::I16);
    size_t received = 0;
    // Naming the std::function type fixes the callback's samples as int16_t, which has to agree
    // with the I16 format in the config.
    auto stream = device->build_input_stream(*config,
                                             std::function<void(const int16_t *, size_t)>(
                                                 [&](const int16_t *, size_t n) { received += n; }),
                                             [](const std::string &) {});
    ASSERT_TRUE(stream.is_ok());
    EXPECT_FALSE(audio.stream_playing());
    ASSERT_TRUE((*stream)->play().is_ok());
    EXPECT_TRUE(audio.stream_playing());
    EXPECT_TRUE(audio.feed(std::vector<int16_t>(480, 7)));
    EXPECT_FALSE(audio.feed(std::vector<float>(480, 0.5f)));  // not this stream's type
    // The result wraps the pointer, so stream->reset() drops the stream itself, whereas
    // (*stream)->play() is a call on the stream.
    stream->reset();
    EXPECT_FALSE(audio.stream_open());
    EXPECT_FALSE(audio.feed(std::vector<int16_t>(480, 7)));
    // The count is of single values, not of two-channel frames: 480 values are 240 frames. The
    // float feed and the one after the release added nothing.
    EXPECT_EQ(received, 480u);
    EXPECT_EQ(audio.streams_built(), 1);

    audio.set_device_present(false);
    EXPECT_FALSE(audio.default_input_device());
}

TEST(FakeApp, VirtualClockRunsLongWaitsFast) {
    auto app = FakeApp::create();
    // The wall clock starts at 1000 and the monotonic clock at 0, so the two can be told apart
    // below.
    app->use_virtual_clock(1000, 0);
    auto started = std::chrono::steady_clock::now();
    // A 30-minute limit polled every 500 ms.
    int polls = 0;
    while (app->monotonic_ms() < 1800 * 1000) {
        app->sleep_ms(500);
        ++polls;
    }
    // 1,800,000 ms in steps of 500 ms is 3600 polls, with the clock moving by exactly the time
    // slept.
    EXPECT_EQ(polls, 3600);
    EXPECT_EQ(app->now_ms(), 1000 + 1800 * 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(FakeApp, PostedTasksRunOnDrainAndRunEndsOnExit) {
    auto app = FakeApp::create();
    std::vector<int> order;
    app->post([&] {
        order.push_back(1);
        // Posted while drain() is running, this task goes behind the one already queued. The order
        // is therefore 1, 2, 3, and drain() counts three tasks although two were pending at its
        // start.
        app->post([&] { order.push_back(3); });
    });
    app->post([&] { order.push_back(2); });
    EXPECT_EQ(app->pending_posts(), 2u);
    EXPECT_EQ(app->drain(), 3);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    std::thread poster([app] { app->post([app] { app->exit(7); }); });
    // The post may come before or after run() starts waiting; either way run() must pick it up and
    // return the exit code 7.
    EXPECT_EQ(app->run(), 7);
    poster.join();
}

TEST(FakeApp, ThreadsAreRealAndCanBeWaitedFor) {
    auto app = FakeApp::create();
    std::atomic<int> ran{0};
    ASSERT_TRUE(app->spawn_thread([&] { ++ran; }).is_ok());
    app->spawn_async([&] { ++ran; });
    app->spawn_blocking([&] { ++ran; });
    // The tasks write to a local counter by reference, so they have to be finished before it is
    // read or goes out of scope.
    EXPECT_TRUE(app->wait_for_threads());
    EXPECT_EQ(ran.load(), 3);
    app->fail(AppOp::SpawnThread, "no more threads");
    auto refused = app->spawn_thread([&] { ++ran; });
    ASSERT_FALSE(refused.is_ok());
    EXPECT_EQ(refused.error(), "no more threads");
    // All three ways of starting work are counted, while the refused attempt is not.
    EXPECT_EQ(app->threads_started(), 3);
}

TEST(FakeApp, WindowsRecordRequestsAndEventsFromAnyThread) {
    auto app = FakeApp::create();
    WindowOptions options;
    options.label = "hud";
    options.visible = false;
    options.focus = false;
    ASSERT_TRUE(app->build_window(options).is_ok());
    EXPECT_FALSE(app->build_window(options).is_ok());  // labels are unique
    auto hud = app->fake_window("hud");
    ASSERT_TRUE(hud);
    EXPECT_TRUE(hud->show().is_ok());
    EXPECT_TRUE(hud->visible());
    EXPECT_FALSE(hud->focused());  // shown without taking the focus
    hud->fail(WindowOp::Move, "cannot move");
    // A failing request is still written to the call log, but the window's state does not change:
    // no position is recorded.
    EXPECT_FALSE(hud->set_position(1, 2).is_ok());
    EXPECT_EQ(hud->position(), std::nullopt);
    EXPECT_EQ(hud->calls(), (std::vector<std::string>{"show", "set_position 1 2"}));

    // Two threads emit at once, through the window and through the application. Events are then
    // looked up by name, so it does not matter how the two series interleave.
    std::thread audio([hud] {
        for (int i = 0; i < 100; ++i) EXPECT_TRUE(hud->emit("hud-level", Json(i)));
    });
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(app->emit("hud-state", Json::object()));
    audio.join();
    EXPECT_EQ(app->events_named("hud-level").size(), 100u);
    // An event sent through a window carries that window's label in "via".
    EXPECT_EQ(app->events_named("hud-level")[5].via, "hud");
    EXPECT_EQ(app->events_named("hud-state").size(), 100u);
}

// The same address rule as the real windows': see the platform's own test of these cases.
TEST(FakeApp, WindowsOpenOrRefuseAddressesAsTheRealOnesDo) {
    for (const auto &c : testing::window_address_cases("file:///tmp/page.html")) {
        // A new application for each case, because the label "main" can be used once in each.
        auto app = FakeApp::create();
        WindowOptions options;
        options.label = "main";
        options.url = c.url;
        auto built = app->build_window(options);
        // An empty "opened" marks an address that must be refused; otherwise it is the address the
        // window must end up showing.
        if (c.opened.empty()) {
            ASSERT_FALSE(built.is_ok()) << c.url;
            // rfind() with position 0 tests how the message begins: the prefix, the address, then
            // the closing quote. Whatever follows is left free.
            EXPECT_EQ(built.error().rfind(testing::kRefusedAddressPrefix + c.url + "\"", 0), 0u)
                << built.error();
            EXPECT_TRUE(app->built_windows().empty());
        } else {
            ASSERT_TRUE(built.is_ok()) << c.url << ": " << built.error();
            EXPECT_EQ((*built)->current_url(), c.opened) << c.url;
        }
    }
}

TEST(FakeApp, CloseRequestsReachEveryHandler) {
    AppSpec spec;
    // The handler is called for both windows and must look at the label itself. It holds back the
    // close of "main" and hides it instead.
    spec.window_event_handlers.push_back([](Window &window, const WindowEvent &event) {
        if (event.kind == WindowEventKind::CloseRequested && window.label() == "main") {
            event.prevent_close();
            EXPECT_TRUE(window.hide());
        }
    });
    auto app = FakeApp::create(spec);
    for (const char *label : {"main", "other"}) {
        WindowOptions options;
        options.label = label;
        ASSERT_TRUE(app->build_window(options).is_ok());
    }
    // True means that a handler prevented the close, so the window still exists, hidden. Nobody
    // objects for "other", so the call returns false and the window is gone.
    EXPECT_TRUE(app->request_close("main"));
    EXPECT_FALSE(app->fake_window("main")->visible());
    EXPECT_FALSE(app->request_close("other"));
    EXPECT_EQ(app->window("other"), nullptr);
}

}  // namespace
}  // namespace dictella
