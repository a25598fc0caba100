// A small program on the Linux platform, not the product: one window with the built-in index
// page, whose page asks the command "desktop_info" through the access check and shows the
// answer. With --check it ends by itself: exit code 0 once the page has shown the answer,
// 1 when that does not happen within 20 seconds. Closing the window ends it.
#include <cstdio>
#include <cstring>

#include "framework/page_api.h"
#include "manifest/app_context.h"
#include "platform/linux/linux_app.h"

using namespace dictella;

namespace {

// Runs in the page: ask, show, report.
constexpr const char *kPageScript = R"js(
addEventListener("DOMContentLoaded", function () {
  __dctApi.invoke("desktop_info", {}).then(function (info) {
    var p = document.createElement("p");
    p.id = "answer";
    p.textContent = "desktop_info: " + JSON.stringify(info);
    document.body.appendChild(p);
    return __dctApi.invoke("hud_done", {shown: document.getElementById("answer").textContent});
  }).catch(function (e) { __dctApi.invoke("hud_cancel", {error: String(e)}); });
});
)js";

}  // namespace

int main(int argc, char **argv) {
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    auto context = build_app_context(builtin_assets(), framework::page_api_scripts());
    if (!context) {
        std::fprintf(stderr, "context: %s\n", context.error().c_str());
        return 2;
    }
    AppSpec spec;
    spec.invoke_handler = [check](const AppHandle &app, Call call) {
        if (call.key == "desktop_info") {
            call.responder->resolve(
                {{"origin", call.origin}, {"os", "linux"}, {"window", call.window_label}});
        } else if (call.key == "hud_done") {
            std::printf("%s\n", call.args.value("shown", "").c_str());
            call.responder->resolve(nullptr);
            if (check) app->exit(0);
        } else if (call.key == "hud_cancel") {
            std::fprintf(stderr, "page: %s\n", call.args.dump().c_str());
            call.responder->resolve(nullptr);
            if (check) app->exit(1);
        } else {
            return false;
        }
        return true;
    };
    spec.setup = [check](const AppHandle &app) {
        WindowOptions main_window;
        main_window.label = "main";
        main_window.url = "index.html";
        main_window.own_page = true;
        main_window.init_script = kPageScript;
        main_window.title = "Dictella platform demo";
        main_window.centered = true;
        auto window = app->build_window(main_window);
        if (!window) return window.status();
        if (check) {
            Status watchdog = app->spawn_thread([app] {
                app->sleep_ms(20000);
                std::fprintf(stderr, "the page gave no answer in time\n");
                app->exit(1);
            });
            if (!watchdog) return watchdog;
        }
        return Status::ok();
    };
    // Nothing keeps the window open: closing it ends the program.
    spec.window_event_handlers.push_back([](Window &window, const WindowEvent &event) {
        if (event.kind == WindowEventKind::CloseRequested && window.label() == "main") std::exit(0);
    });
    auto app =
        build_linux_app(std::move(spec), std::make_shared<const AppContext>(std::move(*context)));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 2;
    }
    return (*app)->run();
}
