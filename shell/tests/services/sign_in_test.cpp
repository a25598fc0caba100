/*
 * Tests the browser sign-in from its parsing helpers up to the whole command. The first tests feed
 * fixed texts to the URL decoder, the request parser, the response builders and the state
 * generator. The fixture then runs the real command on a fake application, takes the state and the
 * listener's port from the address it "opened", and plays the browser over loopback TCP. The
 * command stays pending through wrong requests and ends on the right one, on a browser failure or
 * on the time-out. The last tests check that silent connections, even thousands of them, do not
 * hold up the browser.
 */
#include "services/sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "manifest/settings.h"
#include "platform/posix/private_files.h"
#include "platform/posix/processes.h"
#include "service_fixture.h"
#include "services/service_commands.h"

namespace dictella {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using update::parse_sign_in_request;
using update::url_decode;

// Malformed escapes stay as text: in "%%41" the first percent is kept and decoding resumes at
// "%41", giving "%A". A sign counts as part of the hex number, so "%+A" is 10, a newline, while
// "%+G" is no number and only its plus becomes a space. The byte FF alone is not valid UTF-8 and
// turns into the replacement character U+FFFD.
TEST(UrlDecode, DecodesEscapesAndPlus) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"a+b", "a b"},
        {"%2B", "+"},
        {"%41%62", "Ab"},
        {"%+A", "\n"},
        {"%+Ax", "\nx"},
        {"%+G", "% G"},
        {"%4", "%4"},
        {"x%4", "x%4"},
        {"%", "%"},
        {"%%41", "%A"},
        {"%zz", "%zz"},
        {"100%", "100%"},
        {"desk%5Fab%5f1", "desk_ab_1"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%D0%B2%D1%85", "вх"},
    };
    for (const auto &c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

// The rows fix the corner cases: the last of two equal keys wins, a value keeps its later equals
// signs, and a second question mark ends the query, so "token=lost" is not seen. Values are
// decoded but keys are not, which is why "%73tate" does not count as state. The method must be
// upper-case GET.
TEST(SignInRequest, ReadsGetQueries) {
    struct Case {
        std::string request, state, token, exp;
    } cases[] = {
        {"GET /cb?state=s1&token=t1&exp=3600 HTTP/1.1\r\n\r\n", "s1", "t1", "3600"},
        {"GET /cb?token=a=b=c HTTP/1.1\r\n", "", "a=b=c", ""},
        {"GET /cb?state=1&state=2 HTTP/1.1\r\n", "2", "", ""},
        {"GET /cb?state=s?token=lost HTTP/1.1\r\n", "s", "", ""},
        {"GET /cb?%73tate=x&token HTTP/1.1\r\n", "", "", ""},
        {"GET /cb HTTP/1.1\r\n", "", "", ""},
        {"GET", "", "", ""},
        {"  GET\t/?state=lead  HTTP/1.1", "lead", "", ""},
        {"GET /?state=a%20b+c&&x=y", "a b c", "", ""},
        {"get /?state=s HTTP/1.1\r\n", "", "", ""},
        {"PUT /?state=s HTTP/1.1\r\n", "", "", ""},
        {"\xFF\xFEGET /?state=s", "", "", ""},
    };
    for (const auto &c : cases) {
        auto r = parse_sign_in_request(c.request);
        EXPECT_FALSE(r.preflight);
        EXPECT_EQ(r.state, c.state) << c.request;
        EXPECT_EQ(r.token, c.token) << c.request;
        EXPECT_EQ(r.exp, c.exp) << c.request;
    }
}

TEST(SignInRequest, ReadsPostBodies) {
    // The header line matters: the body is looked for after a blank line that follows at least one
    // header.
    auto post = [](const std::string &body) {
        return parse_sign_in_request("POST /x HTTP/1.1\r\nContent-Type: text/plain\r\n\r\n" + body);
    };
    auto full = post(R"( {"state":"s","token":"tok","exp":3600} )");
    EXPECT_EQ(full.state, "s");
    EXPECT_EQ(full.token, "tok");
    EXPECT_EQ(full.exp, "3600");
    // A numeric expiry becomes its text and a string is passed through; other types give an empty
    // field, as does a state that is not a string.
    EXPECT_EQ(post(R"({"exp":"in an hour"})").exp, "in an hour");
    EXPECT_EQ(post(R"({"exp":1.5})").exp, "1.5");
    EXPECT_EQ(post(R"({"exp":true,"state":7,"token":null})").exp, "");
    EXPECT_EQ(post(R"({"exp":true,"state":7})").state, "");
    // The body ends at the next blank line, so the trailing text does not spoil the JSON. Broken
    // JSON, an array or a leading byte order mark leave the fields empty instead of failing.
    EXPECT_EQ(post("{\"state\":\"s\"}\r\n\r\ntrailing").state, "s");
    EXPECT_EQ(post(R"({"state":"s")").state, "");
    EXPECT_EQ(post(R"(["state","s"])").state, "");
    EXPECT_EQ(post("\xEF\xBB\xBF{\"state\":\"s\"}").state, "");
    // No header line: the blank line directly after the request line leaves no body.
    EXPECT_EQ(parse_sign_in_request("POST / HTTP/1.1\r\n\r\n{\"state\":\"s\"}").state, "");
    EXPECT_TRUE(parse_sign_in_request("OPTIONS * HTTP/1.1\r\n\r\n").preflight);
    EXPECT_FALSE(
        parse_sign_in_request("Post / HTTP/1.1\r\nA: b\r\n\r\n{\"state\":\"s\"}").preflight);
}

TEST(SignInResponses, AreExactBytes) {
    std::string origin(settings::web_origin);
    // The length of 32 is the byte count of the JSON body at the end, so changing that text means
    // changing both.
    EXPECT_EQ(update::http_json_response("400 Bad Request", R"({"ok":false,"error":"bad state"})"),
              "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 32\r\nAccess-Control-Allow-Origin: " +
                  origin +
                  "\r\n"
                  "Access-Control-Allow-Methods: GET, POST, "
                  "OPTIONS\r\nAccess-Control-Allow-Headers: content-type\r\n"
                  "Access-Control-Allow-Private-Network: true\r\nCache-Control: "
                  "no-store\r\nConnection: close\r\n\r\n"
                  R"({"ok":false,"error":"bad state"})");
    EXPECT_EQ(update::preflight_response(),
              "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + origin +
                  "\r\n"
                  "Access-Control-Allow-Methods: GET, POST, "
                  "OPTIONS\r\nAccess-Control-Allow-Headers: content-type\r\n"
                  "Access-Control-Allow-Private-Network: true\r\nContent-Length: 0\r\nConnection: "
                  "close\r\n\r\n");
}

TEST(SignInState, IsRandomHexWithThePort) {
    auto a = update::make_sign_in_state(54321), b = update::make_sign_in_state(7);
    ASSERT_TRUE(a && b);
    // "desk_" is 5 characters, then 20 hex digits, an underscore and the port: 31 in all for
    // 54321. The port part therefore starts at offset 25 with its underscore.
    ASSERT_EQ(a->size(), 5u + 20 + 1 + 5);
    EXPECT_EQ(a->substr(0, 5), "desk_");
    EXPECT_EQ(a->substr(25), "_54321");
    EXPECT_EQ(b->substr(25), "_7");
    EXPECT_EQ(a->substr(5, 20).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a->substr(5, 20), b->substr(5, 20));
}

// Members are destroyed in reverse order, and the future of std::async blocks in its destructor
// until the command is done. Keeping `running` below `app` and `root` means that a test which
// stops early still has both alive while the command finishes.
class SignInTest : public ::testing::Test {
  protected:
    testing::ScratchDir root;
    std::shared_ptr<FakeApp> app = testing::make_app(root.path());
    const std::string authorize =
        std::string(settings::oauth_authorize) + "?response_type=token&client_id=abc";
    std::future<std::shared_ptr<FakeResponder>> running;
    std::string state;
    int port = 0;

    // Starts the command and waits for the browser to be "opened".
    void start(const std::string &url) {
        // run_command returns only when the call is settled, so it needs a thread of its own while
        // the test acts as the browser. The url is captured by copy because the thread can outlive
        // this function's argument.
        running = std::async(std::launch::async, [this, url] {
            return testing::run_command(app, ya_oauth_start_command, {{"url", url}});
        });
        // Waits up to about 5 s (500 times 10 ms); if nothing was opened, the assertion below
        // reports it.
        for (int i = 0; i < 500 && app->opened().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(app->opened().size(), 1u);
        std::string opened = app->opened()[0];
        ASSERT_EQ(opened.rfind(url + "&state=", 0), 0u) << opened;
        // Skips the 7 characters of "&state=". The port is what follows the last underscore of the
        // state, so "desk_..._54321" gives 54321.
        state = opened.substr(url.size() + 7);
        port = std::stoi(state.substr(state.rfind('_') + 1));
    }
    // One connection carries one request. read_all returns only when the listener closes its end,
    // so an answer left open would hang here.
    std::string exchange(const std::string &request) {
        Client c(port);
        EXPECT_TRUE(c.connected());
        c.send(request);
        return c.read_all();
    }
};

// Whole responses, so each comparison covers the status line and the headers as well as the body.
const std::string kRefused =
    update::http_json_response("400 Bad Request", R"({"ok":false,"error":"bad state"})");
const std::string kAccepted = update::http_json_response("200 OK", R"({"ok":true})");

TEST_F(SignInTest, RefusesBadAuthorizeAddresses) {
    std::string endpoint(settings::oauth_authorize);
    // In turn: no query, another path, a state already present, a parameter whose name merely ends
    // in "state", and a foreign host. None may reach the browser, as the check after the loop
    // confirms.
    for (std::string url :
         {endpoint, endpoint + "/x?a=b", endpoint + "?client_id=1&state=2",
          endpoint + "?client_id=1&mystate=2", std::string("https://evil.example/authorize?x=1")}) {
        EXPECT_EQ(testing::run_command(app, ya_oauth_start_command, {{"url", url}})->error(),
                  "некорректная ссылка входа Яндекса")
            << url;
    }
    EXPECT_TRUE(app->opened().empty());
}

TEST_F(SignInTest, BrowserRefusalEndsTheCommand) {
    app->set_open_result(Status::fail("no browser"));
    // The command has to settle by itself here, since no browser will ever call back; the cause is
    // appended to the message.
    EXPECT_EQ(testing::run_command(app, ya_oauth_start_command, {{"url", authorize}})->error(),
              "не удалось открыть браузер: no browser");
}

TEST_F(SignInTest, WrongRequestsAreRefusedUntilTheRightOneArrives) {
    start(authorize);
    EXPECT_EQ(state.substr(0, 5), "desk_");
    EXPECT_EQ(exchange("OPTIONS /anything HTTP/1.1\r\nOrigin: x\r\n\r\n"),
              update::preflight_response());
    EXPECT_EQ(exchange("GET /cb HTTP/1.1\r\n\r\n"), kRefused);
    // A long enough token does not help a wrong state. The next request has the right state but a
    // token of 10 characters, one fewer than the 11 that are accepted at the end.
    EXPECT_EQ(exchange("GET /cb?state=desk_0_1&token=0123456789abc HTTP/1.1\r\n\r\n"), kRefused);
    EXPECT_EQ(exchange("GET /cb?state=" + state + "&token=0123456789 HTTP/1.1\r\n\r\n"), kRefused);
    // State and token are good in this one and the next; the lower-case method and the missing
    // header line are what get them refused.
    EXPECT_EQ(exchange("get /cb?state=" + state + "&token=0123456789a HTTP/1.1\r\n\r\n"), kRefused);
    EXPECT_EQ(
        exchange("POST / HTTP/1.1\r\n\r\n{\"state\":\"" + state + "\",\"token\":\"0123456789a\"}"),
        kRefused);
    // Cut to 16384 bytes, the JSON no longer parses.
    std::string big = "POST / HTTP/1.1\r\nX: y\r\n\r\n{\"state\":\"" + state +
                      "\",\"token\":\"0123456789a\",\"pad\":\"" + std::string(17000, 'p') + "\"}";
    EXPECT_EQ(exchange(big), kRefused);
    {
        Client silent(port);  // says nothing: dropped after the receive time-out
        EXPECT_EQ(silent.read_all(), "");
    }
    // A zero wait only asks whether the command has ended: none of the refused requests, nor the
    // silent client, may have settled it.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    std::string escaped = state;
    // Ends because the replacement holds no underscore. Acceptance then shows that the state is
    // decoded before it is compared, and that the order of the parameters does not matter.
    for (size_t at; (at = escaped.find('_')) != std::string::npos;) escaped.replace(at, 1, "%5F");
    EXPECT_EQ(exchange("GET /cb?token=0123456789a&state=" + escaped + " HTTP/1.1\r\n\r\n"),
              kAccepted);
    auto answer = running.get();
    ASSERT_TRUE(answer->resolved()) << answer->error();
    // The callback carried no expiry, so the answer has an empty string rather than lacking the
    // key.
    EXPECT_EQ(answer->value().dump(), R"({"exp":"","token":"0123456789a"})");
    // The listener must be gone once the command has its token.
    EXPECT_FALSE(Client(port).connected());
}

TEST_F(SignInTest, PostWithNumericExpirySucceeds) {
    start(authorize);
    // The expiry is the number 3600 in the request and the string "3600" in the command's answer.
    std::string body = R"({"state":")" + state + R"(","token":"y0_AgAAAAB-token","exp":3600})";
    EXPECT_EQ(exchange("POST /token HTTP/1.1\r\nContent-Type: application/json\r\n\r\n" + body),
              kAccepted);
    auto answer = running.get();
    EXPECT_EQ(answer->value().dump(), R"({"exp":"3600","token":"y0_AgAAAAB-token"})");
}

// The worker that runs the command is free again at once; the wait settles the call later.
TEST_F(SignInTest, PendingSignInHoldsNoWorker) {
    // The call is built by hand because run_command would wait for the answer, and this test is
    // about the time before it.
    auto responder = std::make_shared<FakeResponder>();
    Call call;
    call.args = {{"url", authorize}};
    call.window_label = call.webview_label = "main";
    call.responder = responder;
    auto returned =
        std::async(std::launch::async, [&] { ya_oauth_start_command(app, std::move(call)); });
    // No request has been sent yet, so returning within 5 s shows that the command does not wait
    // for the browser on its caller's thread.
    ASSERT_EQ(returned.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    for (int i = 0; i < 500 && app->opened().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(app->opened().size(), 1u);
    EXPECT_FALSE(responder->settled());
    std::string opened = app->opened()[0];
    state = opened.substr(opened.find("&state=") + 7);
    port = std::stoi(state.substr(state.rfind('_') + 1));
    EXPECT_EQ(exchange("GET /?state=" + state + "&token=0123456789a HTTP/1.1\r\n\r\n"), kAccepted);
    responder->wait(10000);
    EXPECT_EQ(responder->value().dump(), R"({"exp":"","token":"0123456789a"})");
    // The fixture's members are about to be destroyed, so the command's threads must have ended
    // first.
    app->wait_for_threads(10000);
}

// Idle connections from any local program are read beside the browser's, not before it:
// its answer comes before the first of them has had its 2 s.
TEST_F(SignInTest, SilentConnectionsDelayNoOther) {
    start(authorize);
    // Kept open to the end of the test; the pointers are there because a Client cannot be copied
    // or moved.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<Client>(port));
        ASSERT_TRUE(silent.back()->connected());
    }
    int64_t began = app->monotonic_ms();
    EXPECT_EQ(exchange("GET /?state=" + state + "&token=0123456789a HTTP/1.1\r\n\r\n"), kAccepted);
    // Served one after another, the 20 silent clients would cost 20 full receive time-outs before
    // the browser's turn; the bound is less than a single one.
    EXPECT_LT(app->monotonic_ms() - began, update::kReceiveTimeoutMs);
    EXPECT_TRUE(running.get()->resolved());
}

// Another local program opens thousands of connections that say nothing, more than this
// process has descriptors for. The listener holds what it can, lets the silent ones go
// quickly while others queue, waits while descriptors run out, and the browser's preflight
// and callback are answered within seconds.
TEST_F(SignInTest, FloodOfSilentConnectionsPastTheDescriptorLimit) {
    constexpr int kSilent = 3000;
    start(authorize);
    // What the test itself needs exists before descriptors run out: the browser's sockets
    // (connecting needs none) and the pipe on which the flood reports.
    testing::Client preflight, callback;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    posix::UniqueFd report_read(report[0]), report_write(report[1]);
    // Lowers only the soft limit, which leaves the flood process free to raise its own copy up to
    // the hard limit. The destructor restores the saved value even when an assertion ends the test
    // early.
    struct LowerDescriptorLimit {
        rlimit saved{};
        explicit LowerDescriptorLimit(rlim_t headroom) {
            ::getrlimit(RLIMIT_NOFILE, &saved);
            rlim_t open = 0;
            // The listing holds a descriptor itself and counts it, so the total is one above what
            // stays open. With 48 more allowed, the listener runs short long before 3000
            // connections.
            for ([[maybe_unused]] const auto &fd : fs::directory_iterator("/proc/self/fd")) ++open;
            rlimit lowered = saved;
            lowered.rlim_cur = open + headroom;
            ::setrlimit(RLIMIT_NOFILE, &lowered);
        }
        ~LowerDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } lowered(48);

    // The flood comes from a process of its own, with the limit raised again for itself; it
    // prints how many connections it holds.
    const std::string flood = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
try:
    while len(held) < count:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
except OSError as error:
    print("flood:", error, file=sys.stderr)
print(len(held), flush=True)
time.sleep(600)
)";
    posix::PosixProcesses processes;
    ProcessSpec spec{"python3",
                     {"-c", flood, std::to_string(port), std::to_string(kSilent)},
                     Stdio::null(),
                     Stdio::to_descriptor(report_write.get()),
                     Stdio::inherit()};
    // The script sleeps for 600 s after its report, and an assertion may leave this test before
    // the kill at its end.
    spec.end_with_parent = true;
    auto flooder = processes.spawn(spec);
    ASSERT_TRUE(flooder) << flooder.error();
    // With this copy closed, the child holds the write end. If it dies without a report, the poll
    // wakes on the hang-up and the read returns 0, so the test fails at once rather than after 60
    // s.
    report_write.reset();
    pollfd reported{report_read.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&reported, 1, 60000), 1) << "the flood did not report";
    char count[16] = {};
    // One byte less than the zeroed buffer is read, so atoi finds a terminator.
    ASSERT_GT(::read(report_read.get(), count, sizeof count - 1), 0);
    // Fewer connections mean that one failed or timed out; the message then tells whether the
    // sign-in itself had ended.
    ASSERT_EQ(std::atoi(count), kSilent)
        << (running.wait_for(std::chrono::seconds(5)) == std::future_status::ready
                ? "the sign-in ended: " + running.get()->error()
                : "the sign-in still waits");

    // The clock starts once all silent connections stand, and the 5 s cover the preflight and the
    // callback together.
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(preflight.connect(port));
    preflight.send("OPTIONS /cb HTTP/1.1\r\n\r\n");
    EXPECT_EQ(preflight.read_all(), update::preflight_response());
    ASSERT_TRUE(callback.connect(port));
    callback.send("GET /?state=" + state + "&token=0123456789a HTTP/1.1\r\n\r\n");
    EXPECT_EQ(callback.read_all(), kAccepted);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    auto answer = running.get();
    EXPECT_TRUE(answer->resolved()) << answer->error();
    (void)(*flooder)->kill();
    (void)(*flooder)->wait();
}

TEST_F(SignInTest, GivesUpAfterFiveMinutes) {
    // Set before the command starts, so that its whole wait runs on the virtual clock and the five
    // minutes need not pass in reality.
    app->use_virtual_clock();
    start(authorize + "?");
    auto answer = running.get();
    EXPECT_EQ(answer->error(), "вход не завершён — попробуй ещё раз");
    // The limit is 300 * 1000 ms, five minutes; an earlier end would mean that the command gave up
    // for another reason.
    EXPECT_GE(app->monotonic_ms(), 300 * 1000);
    EXPECT_FALSE(Client(port).connected());
}

}  // namespace
}  // namespace dictella
