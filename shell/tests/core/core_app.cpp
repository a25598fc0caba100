#include "core_app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "app/startup.h"
#include "core/paste.h"
#include "framework/page_api.h"

namespace dictella::testing {
namespace {

// Each fixture writes the shared paste log at clock times of its own (by process and by
// fixture within it), so that tests running side by side can tell their lines apart.
constexpr int64_t kLogWindowMs = 10'000'000;
constexpr int64_t kFixturesPerProcess = 10'000;

int64_t log_start_ms() {
    static std::atomic<int64_t> fixtures{0};
    int64_t slot =
        static_cast<int64_t>(getpid()) * kFixturesPerProcess + fixtures++ % kFixturesPerProcess;
    return 1'600'000'000'000 + slot * kLogWindowMs;
}

}  // namespace

std::shared_ptr<const AppContext> shared_context() {
    static std::shared_ptr<const AppContext> context = [] {
        auto built = build_app_context(builtin_assets(), framework::page_api_scripts());
        if (!built) {
            ADD_FAILURE() << built.error();
            std::abort();
        }
        return std::make_shared<const AppContext>(std::move(*built));
    }();
    return context;
}

bool eventually(const std::function<bool()> &condition, int64_t timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

CoreApp::CoreApp(std::map<std::string, std::string> env, bool run_setup)
    : root_("dictella-core"), log_start_ms_(log_start_ms()) {
    // Lines from before this fixture, even of an earlier process with the same id, are not its own.
    std::error_code no_log;
    auto size = std::filesystem::file_size(kPasteLogPath, no_log);
    if (!no_log) log_offset_ = static_cast<std::streamoff>(size);
    app = FakeApp::create(app_spec(), shared_context());
    app->fake_folders().use_root(root_.path());
    app->use_virtual_clock(log_start_ms_, 1'000'000);
    for (auto &[name, value] : env) app->set_env(name, value);
    if (run_setup) {
        Status done = setup();
        EXPECT_TRUE(done.is_ok()) << done.error();
    }
}

CoreApp::~CoreApp() {
    // Capture threads run until they are told to stop.
    if (app->state<HudState>()) stop_capture(app);
    EXPECT_TRUE(app->wait_for_threads(20000));
}

Status CoreApp::setup() {
    return app->setup();
}

FakeWindow &CoreApp::hud() {
    auto window = app->fake_window(kHudWindow);
    if (!window) std::abort();
    return *window;
}

FakeWindow &CoreApp::main() {
    auto window = app->fake_window(kMainWindow);
    if (!window) std::abort();
    return *window;
}

std::vector<std::string> CoreApp::log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(kPasteLogPath);
    in.seekg(log_offset_);
    std::string line;
    while (std::getline(in, line)) {
        auto blank = line.find(' ');
        if (blank == std::string::npos) continue;
        int64_t at = std::strtoll(line.substr(0, blank).c_str(), nullptr, 10);
        if (at >= log_start_ms_ && at < log_start_ms_ + kLogWindowMs)
            lines.push_back(line.substr(blank + 1));
    }
    return lines;
}

std::vector<std::string> CoreApp::event_texts() const {
    std::vector<std::string> texts;
    for (const EmittedEvent &event : app->events()) {
        texts.push_back((event.via.empty() ? "" : event.via + ":") + event.event + " " +
                        event.payload.dump());
    }
    return texts;
}

}  // namespace dictella::testing
