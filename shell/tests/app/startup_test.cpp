// Start-up: the registrations, the window-event listener, the context thread and what the
// process does when building or setting up fails.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "../core/core_app.h"

namespace dictella {
namespace {

using testing::CoreApp;

TEST(Startup, RegistersBothServicesTheHandlerTheSetupAndOneListener) {
    AppSpec spec = app_spec();
    EXPECT_TRUE(spec.global_shortcut_service);
    EXPECT_TRUE(spec.clipboard_service);
    EXPECT_TRUE(spec.invoke_handler);
    EXPECT_TRUE(spec.setup);
    EXPECT_EQ(spec.window_event_handlers.size(), 1u);
}

TEST(Startup, ClosingAWindowOnlyHidesIt) {
    CoreApp core;
    start_recording(core.app);
    ASSERT_TRUE(core.hud().visible());
    EXPECT_TRUE(core.fake().request_close("hud"));
    EXPECT_FALSE(core.hud().visible());
    // The recording goes on.
    EXPECT_EQ(core.state().phase.get(), HudPhase::Recording);
    EXPECT_TRUE(core.fake().fake_shortcuts().is_registered("Escape"));

    EXPECT_TRUE(core.fake().request_close("main"));
    EXPECT_FALSE(core.main().visible());
    ASSERT_TRUE(core.fake().tray().choose("open"));
    EXPECT_TRUE(core.main().visible());

    core.main().fail(WindowOp::Hide, "refused");
    EXPECT_TRUE(core.fake().request_close("main"));  // still vetoed
    EXPECT_TRUE(core.main().visible());
}

TEST(Startup, OtherWindowEventsAreIgnored) {
    CoreApp core;
    bool vetoed = false;
    on_window_event(core.main(), WindowEvent{WindowEventKind::Other, [&] { vetoed = true; }});
    EXPECT_FALSE(vetoed);
    EXPECT_TRUE(core.main().visible());
}

TEST(Startup, ContextThreadHasAnEightMebibyteStack) {
    size_t stack = 0;
    Status ran = run_on_context_thread([&] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(ran.is_ok());
    EXPECT_GE(stack, kContextThreadStack);
}

TEST(Startup, ContextIsBuiltWithBothPages) {
    Result<AppContext> context = generated_context_thread(builtin_assets());
    ASSERT_TRUE(context.is_ok()) << context.error();
    EXPECT_NE(context->assets.find("/index.html"), nullptr);
    EXPECT_NE(context->assets.find("/splash.html"), nullptr);
}

TEST(Startup, RunsTheLoopUntilQuitAndEndsWithItsCode) {
    std::shared_ptr<FakeApp> app;
    CoreApp folders({}, false);
    int code = run_desktop(
        [&](AppSpec spec, std::shared_ptr<const AppContext> context) -> Result<AppHandle> {
            app = FakeApp::create(std::move(spec), std::move(context));
            app->fake_folders().use_root(folders.root());
            app->use_virtual_clock();
            // The user quits from the tray once the loop runs.
            app->post([raw = app.get()] { raw->tray().choose("quit"); });
            return AppHandle(app);
        });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->built_windows().size(), 2u);
}

TEST(Startup, BuildAndSetupFailuresEndStartUp) {
    ::testing::internal::CaptureStderr();
    int code = run_desktop([](AppSpec, std::shared_ptr<const AppContext>) -> Result<AppHandle> {
        return Result<AppHandle>::fail("no display");
    });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error while building dictella desktop: no display\n");
    EXPECT_NE(code, 0);

    CoreApp folders({}, false);
    std::shared_ptr<FakeApp> app;
    ::testing::internal::CaptureStderr();
    code = run_desktop(
        [&](AppSpec spec, std::shared_ptr<const AppContext> context) -> Result<AppHandle> {
            app = FakeApp::create(std::move(spec), std::move(context));
            app->fake_folders().use_root(folders.root());
            app->set_env("DICTELLA_URL", "");
            return AppHandle(app);
        });
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to setup app: hud url: ", 0), 0u) << err;
    EXPECT_NE(code, 0);
    EXPECT_FALSE(app->tray().built());
}

}  // namespace
}  // namespace dictella
