/*
 * Assembles the desktop shell and runs it through the platform builder it is given. run_desktop
 * gathers the registrations, has the context built on a separate thread, then passes both to the
 * builder and returns the run loop's exit code. The context and failure text are locals that the
 * thread writes by reference; the join in run_on_context_thread completes those writes before they
 * are read.
 */
#include "app/startup.h"

#include <pthread.h>

#include <cstdio>
#include <exception>

#include "app/commands.h"
#include "core/setup.h"
#include "framework/page_api.h"

namespace dictella {
namespace {

// Adapts the pthread signature to a std::function. The body is borrowed, not owned, and stays
// valid because the creator joins the thread before returning.
void *run_body(void *body) {
    (*static_cast<const std::function<void()> *>(body))();
    return nullptr;
}

}  // namespace

AppSpec app_spec() {
    AppSpec spec;
    spec.global_shortcut_service = true;
    spec.clipboard_service = true;
    spec.invoke_handler = invoke_handler;
    spec.setup = [](const AppHandle &app) {
        Status status = setup_app(app);
        if (!status) std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
        return status;
    };
    spec.window_event_handlers.push_back(on_window_event);
    return spec;
}

void on_window_event(Window &window, const WindowEvent &event) {
    if (event.kind != WindowEventKind::CloseRequested) return;
    // The callback may be empty, and calling an empty std::function would throw; the window is
    // hidden either way.
    if (event.prevent_close) event.prevent_close();
    (void)window.hide();
}

Result<AppContext> generated_context_thread(AssetTable assets) {
    return build_app_context(std::move(assets), framework::page_api_scripts());
}

Status run_on_context_thread(const std::function<void()> &body) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return Status::fail("unable to create thread with 8MiB stack");
    pthread_t thread;
    bool created =
        pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
        pthread_create(&thread, &attr, run_body, const_cast<std::function<void()> *>(&body)) == 0;
    pthread_attr_destroy(&attr);
    if (!created) return Status::fail("unable to create thread with 8MiB stack");
    // The name has exactly 15 characters, the most Linux accepts for a thread.
    pthread_setname_np(thread, "gen-app-context");
    pthread_join(thread, nullptr);
    return Status::ok();
}

int run_desktop(const AppBuilder &build) {
    AppSpec spec = app_spec();
    AssetTable assets = builtin_assets();

    std::optional<AppContext> context;
    std::string failure;
    // Exceptions are caught inside the body because one escaping the thread function would
    // terminate the process instead of reaching the failure report.
    Status thread = run_on_context_thread([&] {
        try {
            Result<AppContext> built = generated_context_thread(std::move(assets));
            if (built)
                context.emplace(std::move(*built));
            else
                failure = built.error();
        } catch (const std::exception &error) {
            failure = error.what();
        } catch (...) {
            failure = "unknown error";
        }
    });
    if (!thread) {
        std::fprintf(stderr, "%s\n", thread.error().c_str());
        return 1;
    }
    // An empty context marks the failure, whatever the text says. It exits with 101, while a
    // thread that could not start exits with 1.
    if (!context) {
        std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                     failure.c_str());
        return kContextFailureExitCode;
    }

    Result<AppHandle> app =
        build(std::move(spec), std::make_shared<const AppContext>(std::move(*context)));
    if (!app) {
        std::fprintf(stderr, "error while building dictella desktop: %s\n", app.error().c_str());
        return 1;
    }
    return (*app)->run();
}

}  // namespace dictella
