// Calls that wait for a browser, a lock or a child process, more of each kind than the
// blocking pool has workers, all pending at once on the real platform's pools: the other
// kinds of call still answer, and the waiting ones still finish once their wait is over.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/commands.h"
#include "base64_encode.h"
#include "manifest/settings.h"
#include "service_fixture.h"
#include "services/model.h"

namespace dictella {
namespace {

namespace fs = std::filesystem;
using gigaam::kModelSize;

// More than the blocking pool's 64 workers.
constexpr int kPending = 72;
// "Within seconds": far below any wait of the pending calls (300 s, 1800 s, two minutes).
constexpr int64_t kAnswerMs = 15000;

class WaitingTest : public ::testing::Test {
  protected:
    testing::ScratchDir root;
    testing::HttpsServer server;
    testing::EnvGuard proxy{"https_proxy", server.proxy()};
    testing::EnvGuard no_proxy{"no_proxy", ""};
    std::shared_ptr<FakeApp> app = [this] {
        AppSpec spec;
        spec.invoke_handler = invoke_handler;
        auto made = testing::make_app(root.path(), std::move(spec));
        made->use_async_runtime();
        return made;
    }();
    const fs::path release = root.path() / "release";
    const fs::path model = app->fake_folders().data.value() / gigaam::kModelFileName;
    const std::string authorize = std::string(settings::oauth_authorize) + "?client_id=abc";

    WaitingTest() {
        // A long recording hangs the engine, which closed its outputs first, until the test
        // releases it; a short one is transcribed at once.
        testing::write_script(app->fake_folders().resource.value() / "bin" / "glossa_cli",
                              "if [ $(wc -c < \"$2\") -gt 20000 ]; then exec >&- 2>&-; "
                              "while [ ! -e '" +
                                  release.string() +
                                  "' ]; do sleep 1; done; exit 1; fi; printf 'слово'");
    }

    std::shared_ptr<FakeResponder> call(const std::string &key, Json args = Json::object()) {
        return app->invoke(key, std::move(args));
    }
    std::shared_ptr<FakeResponder> transcribe(size_t bytes) {
        return call("gigaam_transcribe",
                    {{"audio", testing::encode_base64(std::string(bytes, '\x11'))}});
    }
    size_t spawned(const std::string &program_end) {
        size_t n = 0;
        for (const auto &spec : app->fake_processes().spawned()) {
            n += spec.program.size() >= program_end.size() &&
                 spec.program.compare(spec.program.size() - program_end.size(), program_end.size(),
                                      program_end) == 0;
        }
        return n;
    }
    template <class Ready>
    static bool eventually(Ready ready, int64_t ms = 60000) {
        for (int64_t waited = 0; waited < ms; waited += 20) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return ready();
    }
    static int settled(const std::vector<std::shared_ptr<FakeResponder>> &calls) {
        int n = 0;
        for (const auto &c : calls) n += c->settled();
        return n;
    }
};

TEST_F(WaitingTest, EveryKindOfPendingCallAtOnceStopsNoOther) {
    std::vector<std::shared_ptr<FakeResponder>> downloads, engines, sign_ins;
    // Each call is one async task that starts one blocking task once its checks are done.
    auto past_their_checks = [&](size_t calls) {
        return eventually([&] { return app->threads_started() == int(2 * calls); });
    };

    // The model is 1000 bytes short: the first download resumes it from a server that stalls
    // half way, the others wait on the model's lock.
    testing::make_sparse(gigaam::partial_model_path(model), kModelSize - 1000);
    const std::string model_url = server.url("/model?size=" + std::to_string(kModelSize) +
                                             "&stall_after=500&resume_when=" + release.string());
    for (int i = 0; i < kPending; ++i) {
        downloads.push_back(call("gigaam_download", {{"url", model_url}}));
    }
    ASSERT_TRUE(past_their_checks(kPending));
    EXPECT_TRUE(eventually([&] { return spawned("curl") == 1; })) << "no download started";

    // A complete model from here on, for the engines: the download in progress replaces it
    // in the end, those behind it find it complete.
    testing::make_sparse(model, kModelSize);
    for (int i = 0; i < kPending; ++i) engines.push_back(transcribe(32000));
    ASSERT_TRUE(past_their_checks(2 * kPending));
    EXPECT_TRUE(eventually([&] { return spawned("glossa_cli") == size_t(kPending); }))
        << spawned("glossa_cli") << " engines running";

    for (int i = 0; i < kPending; ++i) {
        sign_ins.push_back(call("ya_oauth_start", {{"url", authorize}}));
    }
    EXPECT_TRUE(eventually([&] { return app->opened().size() == size_t(kPending); }))
        << app->opened().size() << " sign-ins listening";

    auto status = call("gigaam_status");
    auto text = transcribe(640);
    auto update = call(
        "desktop_download_update",
        {{"url", std::string(settings::update_origin) + "/dictella/desktop/setup.exe?size=1000"}});
    for (const auto &probe : {status, text, update}) EXPECT_TRUE(probe->wait(kAnswerMs));
    EXPECT_TRUE(status->resolved());
    EXPECT_EQ(text->resolved() ? text->value() : Json(text->error()), "слово");
    EXPECT_EQ(update->error(), "установщик слишком маленький: 1000 байт");
    EXPECT_EQ(settled(engines) + settled(sign_ins) + settled(downloads), 0);

    // Their waits over, the pending calls answer as they would have alone.
    auto opened = app->opened();
    for (const auto &address : opened) {
        std::string state = address.substr(address.find("&state=") + 7);
        testing::Client browser(std::stoi(state.substr(state.rfind('_') + 1)));
        browser.send("GET /?state=" + state + "&token=0123456789a HTTP/1.1\r\n\r\n");
        EXPECT_EQ(browser.read_all().substr(0, 15), "HTTP/1.1 200 OK");
    }
    std::ofstream(release).close();
    EXPECT_TRUE(eventually(
        [&] { return settled(engines) + settled(sign_ins) + settled(downloads) == 3 * kPending; },
        120000));
    for (const auto &c : engines) EXPECT_EQ(c->error(), "GigaAM: ");
    for (const auto &c : sign_ins) {
        EXPECT_EQ(c->resolved() ? c->value().dump() : c->error(),
                  R"({"exp":"","token":"0123456789a"})");
    }
    for (const auto &c : downloads) {
        ASSERT_TRUE(c->resolved()) << c->error();
        EXPECT_EQ(c->value()["downloaded"], true);
    }
    EXPECT_EQ(spawned("curl"), 2u);  // the model once, the update once
    EXPECT_TRUE(app->wait_for_threads(60000));
}

}  // namespace
}  // namespace dictella
