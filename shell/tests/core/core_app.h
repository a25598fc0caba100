// A shell set up on the fake platform with its own folders and a virtual clock, as the core's
// tests use it: setup has run (unless the test asks otherwise), the windows, tray and hotkey
// exist, and the paste log lines written by this test can be read back.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <ios>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/hud_state.h"
#include "manifest/app_context.h"
#include "platform/fake/fake_app.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::testing {

std::shared_ptr<const AppContext> shared_context();

// Polls `condition` in real time; false when it does not hold within `timeout_ms`.
bool eventually(const std::function<bool()> &condition, int64_t timeout_ms = 5000);

class CoreApp {
  public:
    // The environment as setup will read it; set `run_setup` false to change the fake first.
    explicit CoreApp(std::map<std::string, std::string> env = {}, bool run_setup = true);
    ~CoreApp();
    CoreApp(const CoreApp &) = delete;
    CoreApp &operator=(const CoreApp &) = delete;

    Status setup();

    FakeApp &fake() { return *app; }
    AppHandle handle() const { return app; }
    HudState &state() { return hud_state(app); }
    FakeWindow &hud();
    FakeWindow &main();
    const std::filesystem::path &root() const { return root_.path(); }
    std::filesystem::path config_dir() const { return root_ / "config"; }

    // Paste log entries of this test, text only, in order.
    std::vector<std::string> log_lines() const;
    // Every event as "[via:]name payload", in order.
    std::vector<std::string> event_texts() const;

    std::shared_ptr<FakeApp> app;

  private:
    ScratchDir root_;
    int64_t log_start_ms_;
    std::streamoff log_offset_ = 0;  // where the shared log ended when the fixture began
};

}  // namespace dictella::testing
