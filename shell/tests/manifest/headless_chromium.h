// Runs a page in headless Chromium (package chromium) and reads back the report the page
// leaves in the DOM: the test's scripts end by appending
//   '<pre id="report">' + encodeURIComponent(JSON.stringify(report)) + '</pre>'
// to the body.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "framework/own_origin.h"
#include "platform/platform.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::testing {

class HeadlessChromium : public ::testing::Test {
  protected:
    void SetUp() override {
        chromium_ = find();
        if (!chromium_) GTEST_SKIP() << "no Chromium (package chromium)";
        scratch_.emplace("dictella-chromium");
        dir_ = scratch_->path();
    }
    void TearDown() override { scratch_.reset(); }

    // The DOM after the page has run for `budget_ms` of the browser's virtual time.
    std::string dump_dom(const std::filesystem::path &page, int budget_ms,
                         const std::string &flags = "") {
        std::filesystem::path profile = dir_ / ("profile-" + std::to_string(runs_++));
        std::filesystem::create_directories(profile);
        // A home of its own too: beside the profile, Chromium puts its crash reports under
        // ~/.config and GLib's settings their cache under ~/.cache.
        std::string command =
            "HOME=" + profile.string() + " XDG_CONFIG_HOME=" + (profile / "config").string() +
            " XDG_CACHE_HOME=" + (profile / "cache").string() + " timeout 120 " + *chromium_ +
            " --headless --disable-gpu --no-first-run --disable-background-networking"
            " --disable-component-update --disable-sync --user-data-dir=" +
            profile.string() + (geteuid() == 0 ? " --no-sandbox" : "") + " " + flags +
            " --virtual-time-budget=" + std::to_string(budget_ms) + " --dump-dom file://" +
            page.string() + " 2>/dev/null";
        std::string out;
        if (FILE *pipe = popen(command.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
            pclose(pipe);
        }
        return out;
    }

    Json report(const std::string &dom) {
        const std::string open = "<pre id=\"report\">";
        auto start = dom.rfind(open);  // the scripts name the marker too
        auto end = dom.find("</pre>", start);
        if (start == std::string::npos || end == std::string::npos) {
            ADD_FAILURE() << "no report in the page:\n" << dom.substr(0, 2000);
            return Json::object();
        }
        start += open.size();
        Json parsed =
            Json::parse(framework::percent_decode(dom.substr(start, end - start)), nullptr, false);
        if (parsed.is_discarded())
            ADD_FAILURE() << "unreadable report: " << dom.substr(start, end - start);
        return parsed;
    }

    std::optional<ScratchDir> scratch_;
    std::filesystem::path dir_;

  private:
    static std::optional<std::string> find() {
        if (const char *given = std::getenv("CHROMIUM")) return std::string(given);
        for (const char *path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
            if (access(path, X_OK) == 0) return std::string(path);
        }
        return std::nullopt;
    }

    std::optional<std::string> chromium_;
    int runs_ = 0;
};

}  // namespace dictella::testing
