// Where the web views may go, on the real web engine: a hostile frame served from 127.0.0.1
// inside the service's page cannot take the window's top page elsewhere, opens no window, and
// saves no file; a user's click on an https address elsewhere reaches the browser; the
// service's own downloads go to the download folder under a new name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/setup.h"
#include "gui_harness.h"
#include "platform/linux/linux_internal.h"
#include "tests/testing/scratch_dir.h"

namespace dictella::gui_test {
namespace {

namespace fs = std::filesystem;

// Removed when the test program ends.
const testing::ScratchDir kScratch("dictella-navigation");

// Private home, download folder and browser, set before GLib first reads them: the browser is
// a script that writes down each address it is given.
const fs::path kRoot = [] {
    const fs::path &root = kScratch.path();
    fs::create_directories(root / "home");
    fs::create_directories(root / "downloads");
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    std::ofstream(root / "browser.sh")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
        << (root / "opened").string() << "'\n";
    fs::permissions(root / "browser.sh", fs::perms::owner_all);
    std::ofstream(root / "data" / "applications" / "dictella-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Dictella test browser\nNoDisplay=true\n"
        << "Exec=" << (root / "browser.sh").string() << " %u\n"
        << "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=dictella-test-browser.desktop\n"
        << "x-scheme-handler/http=dictella-test-browser.desktop\n";
    std::ofstream(root / "config" / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << (root / "downloads").string() << "\"\n";
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    return root;
}();

std::string read_file(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string opened_in_browser() {
    return read_file(kRoot / "opened");
}

// Every file under the folder, by its path relative to it, with its contents.
std::map<std::string, std::string> files_in(const fs::path &folder) {
    std::map<std::string, std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder).string()] = read_file(entry.path());
    }
    return files;
}

// Serves fixed answers by path on 127.0.0.1, one connection at a time; counts the requests.
class Site {
  public:
    struct Answer {
        std::string body;
        std::string headers = "Content-Type: text/html; charset=utf-8\r\n";
    };

    Site() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            ADD_FAILURE() << "no listening socket on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~Site() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable()) thread_.join();
    }

    // Answers are set before serve().
    void at(const std::string &path, Answer answer) { answers_[path] = std::move(answer); }
    void serve() {
        thread_ = std::thread([this] { run(); });
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string &path) const { return origin() + path; }
    int requests(const std::string &path) const {
        std::lock_guard lock(mutex_);
        auto it = requested_.find(path);
        return it == requested_.end() ? 0 : it->second;
    }

  private:
    void run() {
        for (;;) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, size_t(got));
            }
            std::string path;
            std::istringstream(request) >> path >> path;  // the method, then the target
            {
                std::lock_guard lock(mutex_);
                ++requested_[path];
            }
            auto it = answers_.find(path);
            std::string reply =
                it == answers_.end()
                    ? std::string(
                          "HTTP/1.1 404 Not Found\r\nConnection: close\r\n"
                          "Content-Length: 0\r\n\r\n")
                    : "HTTP/1.1 200 OK\r\n" + it->second.headers + "Connection: close\r\n" +
                          "Content-Length: " + std::to_string(it->second.body.size()) + "\r\n\r\n" +
                          it->second.body;
            (void)!write(client, reply.data(), reply.size());
            close(client);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::map<std::string, Answer> answers_;
    mutable std::mutex mutex_;
    std::map<std::string, int> requested_;
    std::thread thread_;
};

// The service's page: one frame of the other site, pinned to the top-left corner.
std::string service_page(const std::string &frame_url, const std::string &frame_attributes = "") {
    return "<!doctype html><title>service</title><body style='margin:0'>"
           "<iframe src='" +
           frame_url + "' " + frame_attributes +
           " style='position:fixed;left:0;top:0;width:400px;height:400px;border:0'></iframe>"
           "<p style='margin-top:420px'>the service</p></body>";
}

// A frame page of blocks 100 px high each, from the top: one per element given.
std::string frame_page(const std::string &blocks, const std::string &script = "") {
    return "<!doctype html><style>body{margin:0} a,button{display:block;height:100px;width:400px;"
           "margin:0;padding:0;border:0}</style><body>" +
           blocks + "<script>" + script + "</script></body>";
}

Json page_value(const std::shared_ptr<Window> &window, const std::string &script) {
    return gui_test::page_value(web_view_of(window->label()), script);
}

int toplevel_windows() {
    GList *all = gtk_window_list_toplevels();
    int count = int(g_list_length(all));
    g_list_free(all);
    return count;
}

class NavigationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove(kRoot / "opened");
        for (const auto &entry : fs::directory_iterator(kRoot / "downloads")) fs::remove(entry);
        gui().on_call = [](const AppHandle &, Call call) {
            call.responder->resolve(nullptr);
            return true;
        };
    }
    void TearDown() override {
        gui().on_call = nullptr;
        for (const char *label : {"main", "hud"}) close_window(label);
    }

    // The main window as the shell builds it for this service address: the splash page first,
    // which goes on to the address.
    // Serves the hostile pages, then the service's page with the hostile frame in it, and
    // opens the main window there.
    std::shared_ptr<Window> open_service_framing_hostile() {
        hostile_.serve();
        service_.at("/app/", {service_page(hostile_.url("/frame.html"))});
        service_.serve();
        return open_main(service_.url("/app/"));
    }

    std::shared_ptr<Window> open_main(const std::string &address) {
        WindowOptions options = main_window_options(address);
        options.title = "Dictella navigation test";
        options.width = 800;
        options.height = 600;
        auto window = gui().app->build_window(options);
        EXPECT_TRUE(window.is_ok()) << window.error();
        if (!window) return nullptr;
        EXPECT_TRUE(pump_until([&] { return (*window)->current_url() == address; }))
            << "the configured service address is reachable; the window shows "
            << (*window)->current_url();
        EXPECT_TRUE(
            pump_until([&] { return page_value(*window, "document.readyState") == "complete"; }));
        return *window;
    }

    // A press of the left button at a point of the window's page, as the user makes it.
    static void click(const std::string &title, int x, int y) {
        click_at(find_x_window(title), x, y);
    }

    Site service_, hostile_;
};

TEST_F(NavigationTest, AFrameCannotTakeTheTopPageAway) {
    // The hostile frame is of the same site (127.0.0.1), so the engine lets it move the top
    // page without any click.
    hostile_.at("/frame.html",
                {frame_page("<p>a frame</p>", "setTimeout(function () { top.location = '" +
                                                  hostile_.url("/away.html") + "'; }, 200);")});
    hostile_.at("/away.html", {"<!doctype html><title>away</title><p>a look-alike sign-in</p>"});
    hostile_.serve();
    service_.at("/app/", {service_page(hostile_.url("/frame.html"))});
    service_.at("/app/?hud=1&v=0.1.16", {service_page(hostile_.url("/frame.html"))});
    service_.serve();

    auto main = open_main(service_.url("/app/"));
    ASSERT_TRUE(main);
    auto hud = gui().app->build_window(hud_window_options(service_.url("/app/") + kHudQuery));
    ASSERT_TRUE(hud.is_ok()) << hud.error();
    // Each window's frame tried; neither top page went.
    ASSERT_TRUE(pump_until([&] { return hostile_.requests("/frame.html") == 2; }));
    pump_for(1500);
    EXPECT_EQ(main->current_url(), service_.url("/app/"));
    EXPECT_EQ(page_value(main, "document.title"), "service");
    EXPECT_EQ((*hud)->current_url(), service_.url("/app/") + kHudQuery);
    EXPECT_EQ(page_value(*hud, "document.title"), "service");
    EXPECT_EQ(opened_in_browser(), "") << "nobody clicked";
}

TEST_F(NavigationTest, AClickedHttpsLinkElsewhereOpensInTheBrowserAndNothingElseLeaves) {
    const std::string away = "https://dictella-away.invalid/page?a=1&b=two%20words";
    hostile_.at("/frame.html",
                {frame_page("<a id=https target=_top href='" + away +
                            "'>https</a>"
                            "<a id=http target=_top href='" +
                            hostile_.url("/away.html") +
                            "'>http</a>"
                            "<button onclick=\"top.location = 'https://dictella-script.invalid/'\">"
                            "script</button>")});
    hostile_.at("/away.html", {"<!doctype html><title>away</title>"});
    auto main = open_service_framing_hostile();
    ASSERT_TRUE(main);

    click("Dictella navigation test", 200, 50);
    ASSERT_TRUE(pump_until([] { return !opened_in_browser().empty(); }))
        << "the browser was not asked; the window shows " << main->current_url();
    EXPECT_EQ(opened_in_browser(), away + "\n");

    // A click on a plain http address elsewhere: refused, not opened.
    click("Dictella navigation test", 200, 150);
    // A script of the frame that a click ran counts as the click.
    click("Dictella navigation test", 200, 250);
    ASSERT_TRUE(pump_until([] {
        return opened_in_browser() ==
               "https://dictella-away.invalid/page?a=1&b=two%20words\n"
               "https://dictella-script.invalid/\n";
    })) << opened_in_browser();
    pump_for(1000);
    EXPECT_EQ(main->current_url(), service_.url("/app/"));
    EXPECT_EQ(page_value(main, "document.title"), "service");
}

TEST_F(NavigationTest, PopupsOpenNoWindowAndAClickedHttpsOneGoesToTheBrowser) {
    hostile_.at(
        "/frame.html",
        {frame_page("<a target=_blank href='https://dictella-popup.invalid/blank'>blank</a>"
                    "<button onclick=\"window.open('https://dictella-popup.invalid/open')\">"
                    "open</button>"
                    "<button onclick=\"window.open('" +
                        hostile_.url("/away.html") + "')\">http</button>",
                    // Without a click the engine's popup blocker stops it already.
                    "open('https://dictella-popup.invalid/unasked');")});
    hostile_.at("/away.html", {"<!doctype html><title>away</title>"});
    auto main = open_service_framing_hostile();
    ASSERT_TRUE(main);
    const int windows = toplevel_windows();

    click("Dictella navigation test", 200, 50);
    click("Dictella navigation test", 200, 150);
    click("Dictella navigation test", 200, 250);
    ASSERT_TRUE(pump_until([] {
        return opened_in_browser() ==
               "https://dictella-popup.invalid/blank\nhttps://dictella-popup.invalid/open\n";
    })) << opened_in_browser();
    pump_for(1000);
    EXPECT_EQ(toplevel_windows(), windows);
    EXPECT_EQ(hostile_.requests("/away.html"), 0);
    EXPECT_EQ(opened_in_browser(),
              "https://dictella-popup.invalid/blank\nhttps://dictella-popup.invalid/open\n");
    EXPECT_EQ(main->current_url(), service_.url("/app/"));
}

const std::string kAttachment =
    "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
    "filename=\"attached.txt\"\r\n";

TEST_F(NavigationTest, AFramesDownloadsAreCancelled) {
    hostile_.at("/frame.html", {frame_page("<p>a frame</p>", R"js(
                  var a = document.createElement('a');
                  a.href = '/file.txt'; a.download = 'stolen.txt';
                  document.body.appendChild(a); a.click();
                  var b = document.createElement('a');
                  b.href = URL.createObjectURL(new Blob(['made here'])); b.download = 'blob.txt';
                  document.body.appendChild(b); b.click();
                  var f = document.createElement('iframe'); f.src = '/attachment';
                  document.body.appendChild(f);
                )js")});
    hostile_.at("/file.txt", {"from the frame", "Content-Type: text/plain\r\n"});
    hostile_.at("/attachment", {"attached by the frame", kAttachment});
    auto main = open_service_framing_hostile();
    ASSERT_TRUE(main);

    ASSERT_TRUE(pump_until([&] { return hostile_.requests("/attachment") > 0; }));
    pump_for(2000);
    EXPECT_EQ(files_in(kRoot / "downloads"), (std::map<std::string, std::string>{}));
    EXPECT_EQ(files_in(kRoot / "home"), (std::map<std::string, std::string>{}));
}

TEST_F(NavigationTest, TheServicesDownloadsGetNewVisibleNamesInTheDownloadFolder) {
    std::ofstream(kRoot / "downloads" / "notes.txt") << "the user's own";
    std::ofstream(kRoot / "downloads" / "notes (1).txt") << "the user's second";
    std::ofstream(kRoot / "downloads" / "attached.txt") << "the user's too";
    hostile_.serve();
    service_.at("/app/", {"<!doctype html><title>service</title>"});
    service_.at("/notes.txt", {"the service's notes", "Content-Type: text/plain\r\n"});
    service_.at("/attachment", {"attached by the service", kAttachment});
    service_.at("/profile", {"dotted",
                             "Content-Type: application/octet-stream\r\nContent-Disposition: "
                             "attachment; filename=\".profile\"\r\n"});
    service_.serve();
    auto main = open_main(service_.url("/app/"));
    ASSERT_TRUE(main);

    EXPECT_TRUE(main->eval(R"js(
      function download(href, name) {
        var a = document.createElement('a');
        a.href = href; a.download = name;
        document.body.appendChild(a); a.click();
      }
      download('/notes.txt', 'notes.txt');
      setTimeout(function () {
        var f = document.createElement('iframe'); f.src = '/attachment';
        document.body.appendChild(f);
        var g = document.createElement('iframe'); g.src = '/profile';
        document.body.appendChild(g);
      }, 300);
    )js"));
    const std::map<std::string, std::string> expected = {
        {"notes.txt", "the user's own"},
        {"notes (1).txt", "the user's second"},
        {"notes (2).txt", "the service's notes"},
        {"attached.txt", "the user's too"},
        {"attached (1).txt", "attached by the service"},
        {"profile", "dotted"}};
    ASSERT_TRUE(pump_until([&] { return files_in(kRoot / "downloads") == expected; })) << [&] {
        std::string s;
        for (const auto &[name, text] : files_in(kRoot / "downloads"))
            s += name + ": " + text + "\n";
        return s;
    }();
    EXPECT_EQ(files_in(kRoot / "home"), (std::map<std::string, std::string>{}));
}

// WebKitGTK names no requesting frame on a microphone request, so the top page's address
// decides: a frame the page does not delegate the microphone to is refused by the engine
// itself, one it delegates to shares the page's grant.
TEST_F(NavigationTest, TheMicrophoneFollowsTheTopPageAndItsDelegation) {
    const std::string ask = R"js(
      navigator.mediaDevices.getUserMedia({audio: true}).then(
        function (s) { s.getTracks().forEach(function (t) { t.stop(); }); report('granted'); },
        function (e) { report(e.name); });
      function report(outcome) { parent.postMessage(name + '=' + outcome, '*'); }
    )js";
    hostile_.at("/mic.html", {frame_page("", ask)});
    hostile_.serve();
    WindowOptions options = own_page_window("main", "index.html", "Dictella navigation test");
    options.init_script =
        "addEventListener('load', function () {"
        "  window.outcomes = {};"
        "  addEventListener('message', function (e) {"
        "    var kv = e.data.split('='); outcomes[kv[0]] = kv[1]; });"
        "  [['undelegated', ''], ['delegated', 'microphone']].forEach("
        "    function (f) {"
        "      var i = document.createElement('iframe');"
        "      i.name = f[0]; i.allow = f[1]; i.src = " +
        Json(hostile_.url("/mic.html")).dump() +
        ";"
        "      document.body.appendChild(i); });"
        "});";
    auto window = gui().app->build_window(options);
    ASSERT_TRUE(window.is_ok()) << window.error();
    Json outcomes;
    ASSERT_TRUE(pump_until([&] {
        outcomes = page_value(*window, "window.outcomes");
        return outcomes.is_object() && outcomes.size() == 2;
    })) << outcomes;
    EXPECT_EQ(outcomes["undelegated"], "NotAllowedError");
    EXPECT_EQ(outcomes["delegated"], "granted");
}

}  // namespace
}  // namespace dictella::gui_test
