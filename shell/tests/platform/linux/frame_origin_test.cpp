// Page calls are judged by the frame that makes them, on the real web engine with the shell's
// own commands behind the access check: frames of another origin, data: frames and sandboxed
// frames inside the shell's page reach neither the clipboard nor the hotkey file, while the
// page itself and its same-origin frames keep their rights.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app/commands.h"
#include "core/hud_state.h"
#include "core/preferences.h"
#include "gui_harness.h"
#include "manifest/access_table.h"

namespace dictella::gui_test {
namespace {

// Serves one page to every request on 127.0.0.1, on a port of its own.
class PageServer {
  public:
    explicit PageServer(std::string html) : html_(std::move(html)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            ADD_FAILURE() << "no listening socket on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageServer() {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/frame.html"; }

  private:
    void serve() {
        while (!stopping_) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char request[4096];
            (void)!read(client, request, sizeof request);
            std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(html_.size()) + "\r\n\r\n" + html_;
            (void)!write(client, reply.data(), reply.size());
            close(client);
        }
    }

    std::string html_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The attempts of a frame, reported to the top page with postMessage: each command once as a
// raw request of its own document, once through the top page's API; plus what of the shell's
// channel the frame can see at all.
std::string frame_page(const std::string &name, const std::vector<std::string> &keys) {
    return "<!doctype html><html data-frame='" + name + "'><body><script>(function () {\n" +
           "var keys = " + Json(keys).dump() + R"js(;
var args = {copy_text: {text: 'from a frame'}, set_hotkey: {shortcut: 'Ctrl+Alt+F5', mode: 'toggle'},
            hud_finish: {paste: true}, hud_state: {}, get_hotkey: {}};
var report = {frame: document.documentElement.dataset.frame, outcomes: {},
              handler: typeof (window.webkit && window.webkit.messageHandlers &&
                               window.webkit.messageHandlers.dctIpc),
              api: typeof window.__dctApi};
var left = keys.length * 2;
function done(what, outcome) {
  report.outcomes[what] = outcome;
  if (--left === 0) parent.postMessage(JSON.stringify(report), '*');
}
document.addEventListener('dct-ipc-reply', function (e) {
  var r = JSON.parse(e.detail);
  done('raw ' + keys[r[0]], (r[1] ? 'resolved' : 'rejected:' + r[2]));
});
keys.forEach(function (key, i) {
  var request = JSON.stringify([i, JSON.stringify({cmd: key, args: args[key]})]);
  if (document.dispatchEvent(new CustomEvent('dct-ipc-request', {cancelable: true, detail: request})))
    done('raw ' + key, 'not taken');
  try {
    top.__dctApi.invoke(key, args[key]).then(function () { done('api ' + key, 'resolved'); },
                                             function (e) { done('api ' + key, 'rejected:' + e); });
  } catch (e) {
    done('api ' + key, 'threw:' + e.name);
  }
});
})();</script></body></html>)js";
}

class FrameOriginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        gui().app->manage(std::make_shared<ManagedHotkeyConfig>());
        gui().app->manage(std::make_shared<HudState>());
        gui().on_call = [this](const AppHandle &app, Call call) {
            log_.add(call);
            return invoke_handler(app, std::move(call));
        };
    }
    void TearDown() override {
        gui().on_call = nullptr;
        close_window("main");
        EXPECT_TRUE(gui().app->shortcuts().unregister_all());
    }

    static std::string clipboard() {
        return run_tool("xclip", {"-selection", "clipboard", "-o"}).out;
    }

    CallLog log_;
};

const std::vector<std::string> kHostileCalls = {"copy_text", "set_hotkey", "hud_finish"};

TEST_F(FrameOriginTest, FramesOfOtherOriginsGetTheRefusalAndCauseNothing) {
    PageServer cross(frame_page("cross", kHostileCalls));
    WindowOptions options = own_page_window("main", "index.html", "Dictella test frames");
    // Once loaded, the page builds its frames and hands their reports to the test through
    // a command of its own.
    options.init_script = R"js(addEventListener('load', function () {
  var reports = {};
  addEventListener('message', function (e) {
    var r = JSON.parse(e.data);
    reports[r.frame] = r;
    if (Object.keys(reports).length === 4) __dctApi.invoke('desktop_info', {reports: reports});
  });
  function frame(attributes) {
    var f = document.createElement('iframe');
    for (var name in attributes) f.setAttribute(name, attributes[name]);
    document.body.appendChild(f);
  }
  var pages = window.__framePages;
  frame({src: pages.cross});
  frame({src: 'data:text/html,' + encodeURIComponent(pages.data)});
  frame({sandbox: 'allow-scripts', srcdoc: pages.sandboxed});
  frame({srcdoc: pages.same});
});
window.__framePages = )js" +
                          Json{{"cross", cross.url()},
                               {"data", frame_page("data", kHostileCalls)},
                               {"sandboxed", frame_page("sandboxed", kHostileCalls)},
                               {"same", frame_page("same", {"hud_state", "get_hotkey"})}}
                              .dump() +
                          ";";
    auto window = gui().app->build_window(options);
    ASSERT_TRUE(window.is_ok()) << window.error();
    ASSERT_TRUE(pump_until([&] { return !log_.named("desktop_info").empty(); }))
        << log_.calls().size() << " calls";
    Json reports = log_.named("desktop_info")[0].args["reports"];

    for (const char *name : {"cross", "data", "sandboxed"}) {
        SCOPED_TRACE(name);
        const Json &report = reports[name];
        EXPECT_EQ(report["handler"], "undefined");
        EXPECT_EQ(report["api"], "undefined");
        for (const auto &key : kHostileCalls) {
            EXPECT_EQ(report["outcomes"]["raw " + key], "rejected:" + refusal_text(key)) << key;
            EXPECT_EQ(report["outcomes"]["api " + key], "threw:SecurityError") << key;
        }
    }
    // A frame on the page's own origin reaches the shell both ways.
    for (const char *what : {"raw hud_state", "api hud_state", "raw get_hotkey", "api get_hotkey"})
        EXPECT_EQ(reports["same"]["outcomes"][what], "resolved") << what;

    for (const auto &key : kHostileCalls) EXPECT_TRUE(log_.named(key).empty()) << key;
    pump_for(800);  // past the paste delay, had a paste been let through
    EXPECT_EQ(clipboard(), "");
    const std::filesystem::path hotkey_file = *hotkey_config_path(gui().app);
    EXPECT_FALSE(std::filesystem::exists(hotkey_file));

    // The page itself keeps its rights.
    EXPECT_TRUE((*window)->eval(
        "__dctApi.invoke('copy_text', {text: 'from the page'}).then(function () {"
        "  return __dctApi.invoke('set_hotkey', {shortcut: 'Ctrl+Alt+F6', mode: 'hold'}); })"));
    ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(hotkey_file); }));
    EXPECT_EQ(clipboard(), "from the page");
    EXPECT_EQ(load_hotkey_config(gui().app), (HotkeyConfig{"Ctrl+Alt+F6", "hold"}));
}

}  // namespace
}  // namespace dictella::gui_test
