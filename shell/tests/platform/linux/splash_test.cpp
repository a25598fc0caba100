// The splash page on the real web engine while the service cannot be reached: it stays in
// place, shows its error block 12 s after it loaded, and its retry tries the same address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "gui_harness.h"
#include "platform/linux/linux_internal.h"

namespace dictella::gui_test {
namespace {

// A listening socket on 127.0.0.1 whose connections are met in one way; it counts them.
class LocalServer {
  public:
    // Hang keeps the connection open and sends nothing. Garbage sends plain text where a TLS
    // client expects a handshake. Page answers with a small HTML page over plain HTTP.
    enum class Manner { Hang, Garbage, Page };

    // Port 0 lets the system pick a free port; a given port lets a test put a server on an address
    // that refused connections before. If bind or listen fails, the failure is recorded and the
    // constructor returns with no thread started and port_ still 0.
    explicit LocalServer(Manner manner, uint16_t port = 0) : manner_(manner) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(fd_, 8) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port;
            return;
        }
        // Reads back the port really bound, which differs from the argument when that was 0.
        socklen_t size = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. On Linux, shutdown wakes the accept that blocks the serving thread, so
    // serve returns and the join can end. Only after the join is held_ read here, which is why it
    // needs no lock.
    ~LocalServer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
        for (int client : held_) close(client);
    }

    uint16_t port() const { return port_; }
    int connections() const { return connections_.load(); }

  private:
    void serve() {
        for (;;) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            // Counted before anything is read or answered, so a connection that hangs counts as
            // well.
            ++connections_;
            if (manner_ == Manner::Hang) {
                held_.push_back(client);  // accepted, never answered
                continue;
            }
            // One read takes in the request, whose content does not matter. Closing a socket with
            // unread data can reset the connection and lose the answer.
            char request[4096];
            (void)!read(client, request, sizeof request);
            std::string answer =
                manner_ == Manner::Garbage
                    ? std::string("this is not TLS\r\n\r\n")
                    : std::string(
                          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: "
                          "close\r\nContent-Length: 44\r\n\r\n<!doctype html><title>back "
                          "online</title>");
            (void)!write(client, answer.data(), answer.size());
            close(client);
        }
    }

    Manner manner_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Raised by the serving thread while the test's thread polls it, hence atomic.
    std::atomic<int> connections_{0};
    std::vector<int> held_;  // the serving thread's only
    std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens: taken from the system, then let go.

// What the window shows: the splash's own elements, or whatever replaced them.
Json splash_state(const std::string &label) {
    // "error" is the class the page sets, "visible" what the computed style makes of it. Both are
    // false when there is no element "err", so a page that has replaced the splash also reads as
    // hidden.
    return page_value(web_view_of(label), R"js(({
        href: location.href, title: document.title,
        retry: !!document.getElementById('retry'),
        error: !!document.getElementById('err') &&
               document.getElementById('err').classList.contains('on'),
        visible: !!document.getElementById('err') &&
                 getComputedStyle(document.getElementById('err')).display !== 'none'}))js");
}

// The addresses a window's page asks the web engine for, in order.
struct Requests {
    // Repeats are kept, so the number of equal entries is the number of tries.
    std::vector<std::string> uris;
    static void on_request(WebKitWebView *, WebKitWebResource *, WebKitURIRequest *request,
                           gpointer data) {
        const char *uri = webkit_uri_request_get_uri(request);
        if (uri) static_cast<Requests *>(data)->uris.push_back(uri);
    }
    size_t to(const std::string &uri) const { return std::count(uris.begin(), uris.end(), uri); }
};

// One splash window: its label, the address it tries, and the requests seen so far.
struct Case {
    std::string label, target;
    Requests loads;
};

class SplashOfflineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Answers any command with null, so that no call from the splash stays pending.
        gui().on_call = [](const AppHandle &, Call call) {
            call.responder->resolve(nullptr);
            return true;
        };
    }
    void TearDown() override {
        gui().on_call = nullptr;
        // The windows go while cases_ still exists, because the signal handler of each view holds
        // a raw pointer into its Case.
        for (const auto &c : cases_) close_window(c->label);
    }

    // The tests pass x in steps of 470 for windows 460 wide, so they stand side by side with 10
    // pixels between them and none covers another's button. press_retry needs that, as it clicks
    // on the screen.
    Case &open_splash(const std::string &label, const std::string &target, int x) {
        // Each Case has its own allocation. The vector may move its pointers as it grows, but the
        // returned reference and the address of loads stay valid.
        auto &c = *cases_.emplace_back(std::make_unique<Case>(Case{label, target, {}}));
        WindowOptions options;
        options.label = label;
        options.url = "splash.html";
        options.own_page = true;
        // Dumping the address as JSON gives a quoted and escaped string, which is also a valid
        // JavaScript literal.
        options.init_script =
            "window.__dctDesktopApp = true; window.__dctUrl = " + Json(target).dump() + ";";
        options.service_address = target;  // as the shell's main window has it
        options.title = "Dictella splash " + label;
        options.width = 460;
        options.height = 400;
        auto window = gui().app->build_window(options);
        EXPECT_TRUE(window.is_ok()) << window.error();
        // Without a window the Case stays without requests, and the caller's wait for its first
        // load fails.
        if (!window) return c;
        (void)(*window)->set_position(x, 40);
        g_signal_connect(web_view_of(label), "resource-load-started",
                         G_CALLBACK(Requests::on_request), &c.loads);
        return c;
    }

    // A press of the mouse on the button, as the user makes it.
    static void press_retry(const Case &c) {
        // Takes the middle of the button in page coordinates: left 180 and width 100 give x = 230.
        // Rounding is needed because the click takes whole numbers.
        Json box = page_value(web_view_of(c.label), R"js((function () {
            var r = document.getElementById('retry').getBoundingClientRect();
            return {x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)};
        })())js");
        ASSERT_TRUE(box.is_object()) << box;
        // The X window is found by its title, so this text must stay equal to the title set in
        // open_splash.
        click_at(find_x_window("Dictella splash " + c.label), box["x"].get<int>(),
                 box["y"].get<int>());
        // A fatal failure inside click_at only leaves click_at, so it has to be asked for here.
        if (HasFatalFailure()) return;
        EXPECT_TRUE(pump_until([&] { return splash_state(c.label)["visible"] == false; }, 2000))
            << c.label << ": the press hides the error block at once";
    }

    std::vector<std::unique_ptr<Case>> cases_;
};

TEST_F(SplashOfflineTest, FailedLoadsKeepTheSplashAndItsRetry) {
    // Nothing listens here at first, so the connection is refused. The same number is used again
    // below, when a server takes the port.
    const uint16_t refused_port = closed_port();
    LocalServer garbage(LocalServer::Manner::Garbage), hanging(LocalServer::Manner::Hang);
    Case &refused = open_splash(
        "refused", "http://127.0.0.1:" + std::to_string(refused_port) + "/audionotes/", 0);
    // The top-level name "invalid" is reserved and never resolves, so this load fails at the name
    // lookup.
    Case &unresolved = open_splash("unresolved", "https://dictella-splash-test.invalid/", 470);
    Case &tls =
        open_splash("tls", "https://127.0.0.1:" + std::to_string(garbage.port()) + "/", 940);
    Case &hang =
        open_splash("hanging", "http://127.0.0.1:" + std::to_string(hanging.port()) + "/", 1410);
    std::vector<Case *> all = {&refused, &unresolved, &tls, &hang};

    // Each window tries its address once; none of them gets a page in the splash's place.
    ASSERT_TRUE(pump_until([&] {
        return std::all_of(all.begin(), all.end(),
                           [](Case *c) { return c->loads.to(c->target) == 1; });
    }));
    // A request seen in the engine does not prove a connection; the servers' own counts do.
    ASSERT_TRUE(
        pump_until([&] { return garbage.connections() == 1 && hanging.connections() == 1; }));
    // Time for a failed load to put an error page in the splash's place, yet well short of the 12
    // s after which the error block may show.
    pump_for(3000);
    for (Case *c : all) {
        Json state = splash_state(c->label);
        EXPECT_EQ(state["href"], "dictella://localhost/splash.html") << c->label;
        EXPECT_EQ(state["title"], "Dictella") << c->label;
        EXPECT_EQ(state["error"], false) << c->label << ": the error block waits for 12 s";
    }

    // 12 s after the splash loaded, each shows its error block and its button.
    ASSERT_TRUE(pump_until(
        [&] {
            // About 9 of the 12 s are left after the pause above, so the limit of 15 s leaves some
            // 6 s to spare.
            return std::all_of(all.begin(), all.end(),
                               [](Case *c) { return splash_state(c->label)["visible"] == true; });
        },
        15000));
    for (Case *c : all) {
        EXPECT_EQ(splash_state(c->label)["retry"], true) << c->label;
        EXPECT_EQ(c->loads.to(c->target), 1u) << c->label << ": no retry without a press";
    }

    // The network comes back for the refused address only; one press of each button.
    LocalServer back(LocalServer::Manner::Page, refused_port);
    for (Case *c : all) press_retry(*c);
    ASSERT_TRUE(pump_until([&] {
        return std::all_of(all.begin(), all.end(),
                           [](Case *c) { return c->loads.to(c->target) == 2; });
    })) <<
        [&] {
            // Runs only when the assertion fails: the connection counts, then the state and the
            // requests of each window.
            std::string s = std::to_string(garbage.connections()) + " " +
                            std::to_string(hanging.connections()) + "\n";
            for (Case *c : all) {
                s += c->label + " " + splash_state(c->label).dump() + "\n";
                for (auto &u : c->loads.uris) s += "   " + u + "\n";
            }
            return s;
        }();
    // A lower bound, as only the arrival of the load matters here, not how many connections the
    // engine opens.
    EXPECT_TRUE(pump_until([&] { return back.connections() >= 1; }));
    EXPECT_TRUE(
        pump_until([&] { return garbage.connections() == 2 && hanging.connections() == 2; }));

    ASSERT_TRUE(pump_until([&] {
        return gui().app->window("refused")->current_url() == refused.target;
    })) << gui().app->window("refused")->current_url();
    EXPECT_EQ(splash_state("refused")["title"], "back online");
    pump_for(1500);
    // These three targets still give no page: the name does not resolve, the TLS handshake fails,
    // and the second connection hangs like the first. The splash therefore has to be in place
    // after the press too.
    for (Case *c : {&unresolved, &tls, &hang}) {
        Json state = splash_state(c->label);
        EXPECT_EQ(state["href"], "dictella://localhost/splash.html") << c->label;
        EXPECT_EQ(state["retry"], true) << c->label;
        EXPECT_EQ(state["visible"], false)
            << c->label << ": the press keeps the error block hidden";
    }
}

}  // namespace
}  // namespace dictella::gui_test
