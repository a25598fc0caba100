/*
 * Signs the user in through the system browser by listening on a loopback port for the page's
 * answer. The listener is ready before the browser opens, and the address handed over carries a
 * random state that also names the port. A single loop then accepts connections, drops those
 * silent for too long, reads the ones that are ready and parses each request as a preflight, a
 * query or a JSON body. The first request with the same state and a long enough token ends the
 * wait; others get a refusal and the loop goes on until the deadline.
 */
#include "services/sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "framework/args.h"
#include "framework/utf8.h"
#include "manifest/settings.h"
#include "platform/posix/os_error.h"
#include "platform/posix/private_files.h"
#include "platform/posix/worker_pool.h"
#include "services/service_commands.h"

namespace dictella::update {
namespace {

constexpr std::string_view kAccepted = R"({"ok":true})";
constexpr std::string_view kRefused = R"({"ok":false,"error":"bad state"})";

// The -1 for a character that is no hex digit lets url_decode tell a malformed escape from a valid
// zero.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One complete write; a broken connection is only that connection's loss.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole process. A short write is continued from the first unsent
        // byte.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void write_http_response(int fd, std::string_view status, std::string_view body) {
    send_all(fd, http_json_response(status, body));
}

void fill_from_query(std::string_view target, SignInRequest &request) {
    size_t question = target.find('?');
    if (question == std::string_view::npos) return;
    std::string_view query = target.substr(question + 1);
    // A second question mark ends the query: "/x?state=a&token=b?c" gives the token "b".
    query = query.substr(0, query.find('?'));
    for (;;) {
        size_t amp = query.find('&');
        // When no "&" is left, amp is npos and substr takes the remainder, so the last pair is
        // handled before the loop ends. Keys are compared undecoded, a key without "=" gets an
        // empty value, and a repeated key keeps its last value.
        std::string_view piece = query.substr(0, amp);
        size_t eq = piece.find('=');
        std::string_view key = piece.substr(0, eq);
        std::string value =
            eq == std::string_view::npos ? std::string() : url_decode(piece.substr(eq + 1));
        if (key == "state") {
            request.state = std::move(value);
        } else if (key == "token") {
            request.token = std::move(value);
        } else if (key == "exp") {
            request.exp = std::move(value);
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
}

void fill_from_json(std::string_view rest, SignInRequest &request) {
    size_t start = rest.find("\r\n\r\n");
    if (start == std::string_view::npos) return;
    std::string_view body = rest.substr(start + 4);
    body = body.substr(0, body.find("\r\n\r\n"));
    // The parser would skip a leading byte order mark, which is no JSON.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") return;
    // The false argument turns off exceptions: malformed text gives a discarded value, which is
    // not an object, and the request stays empty.
    Json value = Json::parse(body, nullptr, false);
    if (!value.is_object()) return;
    if (auto it = value.find("state"); it != value.end() && it->is_string()) request.state = *it;
    if (auto it = value.find("token"); it != value.end() && it->is_string()) request.token = *it;
    // The expiry may come as text or as a number; 3600 and "3600" both end up as the text 3600.
    // Other types leave the field empty, which does not prevent sign-in, since exp is not checked.
    if (auto it = value.find("exp"); it != value.end()) {
        if (it->is_string()) {
            request.exp = *it;
        } else if (it->is_number()) {
            request.exp = it->dump();
        }
    }
}

}  // namespace

// Escapes are first collected as bytes and decoded as UTF-8 at the end, because one character may
// span several escapes: "%D0%94" is a single letter. "%41+b" becomes "A b", while an incomplete or
// malformed escape such as "%4" or "%zz" stays as written.
std::string url_decode(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '%' && i + 2 < value.size()) {
            int low = hex_value(value[i + 2]);
            // A plus sign in the high position counts as zero, so "%+5" yields the byte 5; in the
            // low position it makes the escape malformed.
            int high = value[i + 1] == '+' ? 0 : hex_value(value[i + 1]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(c == '+' ? ' ' : c);
    }
    return utf8::decode_lossy(bytes);
}

SignInRequest parse_sign_in_request(std::string_view bytes) {
    SignInRequest request;
    // The views below point into this local text, so what is kept must be copied into the
    // request's strings before returning.
    std::string text = utf8::decode_lossy(bytes);
    std::string_view all = text;
    size_t crlf = all.find("\r\n");
    std::string_view line = all.substr(0, crlf);
    std::string_view rest =
        crlf == std::string_view::npos ? std::string_view() : all.substr(crlf + 2);
    auto pieces = utf8::split_white_space(line, 2);
    std::string_view method = pieces.size() > 0 ? pieces[0] : std::string_view();
    std::string_view target = pieces.size() > 1 ? pieces[1] : std::string_view();
    // Another method, or a request without usable fields, returns empty strings. The caller's
    // state check refuses those, so parsing needs no error result of its own.
    if (method == "OPTIONS") {
        request.preflight = true;
    } else if (method == "POST") {
        fill_from_json(rest, request);
    } else if (method == "GET") {
        fill_from_query(target, request);
    }
    return request;
}

std::string http_json_response(std::string_view status, std::string_view body) {
    std::string out;
    out.append("HTTP/1.1 ").append(status).append("\r\n");
    out.append("Content-Type: application/json; charset=utf-8\r\n");
    // The length counts bytes of the body, not characters.
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    // Allowing the web origin lets the service's page read this answer although it comes from a
    // loopback address. preflight_response must grant the same origin, methods and headers, or the
    // browser would withhold the real request.
    out.append("Access-Control-Allow-Origin: ").append(settings::web_origin).append("\r\n");
    out.append("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n");
    out.append("Access-Control-Allow-Headers: content-type\r\n");
    out.append("Access-Control-Allow-Private-Network: true\r\n");
    out.append("Cache-Control: no-store\r\n");
    out.append("Connection: close\r\n\r\n");
    out.append(body);
    return out;
}

std::string preflight_response() {
    std::string out = "HTTP/1.1 204 No Content\r\n";
    out.append("Access-Control-Allow-Origin: ").append(settings::web_origin).append("\r\n");
    out.append("Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n");
    out.append("Access-Control-Allow-Headers: content-type\r\n");
    out.append("Access-Control-Allow-Private-Network: true\r\n");
    out.append("Content-Length: 0\r\n");
    out.append("Connection: close\r\n\r\n");
    return out;
}

Result<std::string> make_sign_in_state(uint16_t port) {
    unsigned char random[10];
    size_t got = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues at the
    // first unfilled byte.
    while (got < sizeof random) {
        ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Result<std::string>::fail("состояние входа: " + posix::os_error(errno));
        }
        got += static_cast<size_t>(n);
    }
    // Ten random bytes become twenty hex digits, the byte 0xa7 giving "a7". The system picks the
    // port at run time, so it is appended for the receiver of the state to know where to answer,
    // as in "desk_", the digits, then "_49152".
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string state = "desk_";
    for (unsigned char b : random) {
        state.push_back(kDigits[b >> 4]);
        state.push_back(kDigits[b & 15]);
    }
    return state + "_" + std::to_string(port);
}

Result<OAuthResult> sign_in_through_browser(App &app, const std::string &url) {
    using R = Result<OAuthResult>;
    std::string endpoint = std::string(settings::oauth_authorize) + "?";
    // Requiring the question mark here is what makes appending "&state=" below valid. An address
    // that already contains "state=" anywhere, even inside a longer name, is refused, so the
    // appended state is the only one.
    if (url.compare(0, endpoint.size(), endpoint) != 0 || url.find("state=") != std::string::npos) {
        return R::fail("некорректная ссылка входа Яндекса");
    }

    posix::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return R::fail("порт входа: " + posix::os_error(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding to loopback keeps other machines from connecting, and port 0 lets the system choose
    // a free one, which getsockname then reports.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        return R::fail("порт входа: " + posix::os_error(errno));
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return R::fail("адрес входа: " + posix::os_error(errno));
    }
    auto state = make_sign_in_state(ntohs(address.sin_port));
    if (!state) return state.status();

    // The socket is already listening, so a browser that answers at once waits in the system's
    // queue until the loop accepts it.
    if (auto opened = app.open_in_default_handler(url + "&state=" + *state); !opened) {
        return R::fail("не удалось открыть браузер: " + opened.error());
    }
    // Without O_NONBLOCK the accept loop below would stop at an empty queue, and neither the
    // deadline nor the held connections would be looked at.
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return R::fail("слушатель входа: " + posix::os_error(errno));
    }

    const int64_t deadline = app.monotonic_ms() + kSignInWaitMs;
    // The whole wait is for the browser: it holds no worker that another call needs.
    posix::WaitScope waiting;
    std::vector<char> buffer(kRequestLimit);
    // Connections are read side by side, so that a silent one costs only itself its time.
    struct Held {
        posix::UniqueFd socket;
        int64_t since;
    };
    std::deque<Held> held;  // oldest first
    bool crowded = false;   // the last round left connections waiting in the system's queue
    for (;;) {
        int64_t now = app.monotonic_ms();
        if (now > deadline) return R::fail("вход не завершён — попробуй ещё раз");
        // The oldest connection is in front, so removal can stop at the first one still within its
        // time. The limit follows what the previous round found out about the queue.
        const int64_t keep_ms = crowded ? kCrowdedGraceMs : kReceiveTimeoutMs;
        while (!held.empty() && now - held.front().since >= keep_ms) held.pop_front();

        crowded = false;
        while (!crowded) {
            if (held.size() >= kMaxHeldConnections) {
                // With no room left, a poll of zero timeout asks whether more connections are
                // queued without accepting one. If so, the next round applies kCrowdedGraceMs to
                // those held.
                pollfd queue{listener.get(), POLLIN, 0};
                crowded = ::poll(&queue, 1, 0) > 0;
                break;
            }
            int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                held.push_back({posix::UniqueFd(accepted), now});
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            // Out of descriptors: the connections stay queued until held ones make room.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                crowded = true;
                break;
            }
            return R::fail("приём входа: " + posix::os_error(errno));
        }

        std::vector<pollfd> ready;
        ready.reserve(held.size());
        // Entry i of ready must describe entry i of held, so nothing may change held until the
        // loop below has used both. The zeroed revents also cover an interrupted poll: everything
        // then counts as not ready and is kept.
        for (const auto &h : held) ready.push_back({h.socket.get(), POLLIN, 0});
        if (!ready.empty() && ::poll(ready.data(), ready.size(), 0) < 0 && errno != EINTR) {
            return R::fail("приём входа: " + posix::os_error(errno));
        }
        bool progressed = false;
        std::deque<Held> still_waiting;
        for (size_t i = 0; i < held.size(); ++i) {
            // A closed or broken connection also sets revents; recv then returns zero or an error,
            // and the connection is dropped without an answer.
            if (ready[i].revents == 0) {
                still_waiting.push_back(std::move(held[i]));
                continue;
            }
            progressed = true;
            // Ownership moves to this iteration, so the connection is closed on whichever path
            // leaves it.
            posix::UniqueFd connection = std::move(held[i].socket);
            std::fill(buffer.begin(), buffer.end(), 0);
            ssize_t n;
            do {
                // Accepted sockets do not inherit O_NONBLOCK on Linux, so MSG_DONTWAIT is needed
                // to keep one connection from stalling the others.
                n = ::recv(connection.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) continue;

            auto request =
                parse_sign_in_request(std::string_view(buffer.data(), static_cast<size_t>(n)));
            if (request.preflight) {
                posix::UniqueFd writer(::dup(connection.get()));
                if (writer.get() < 0 && errno != EMFILE && errno != ENFILE) {
                    return R::fail("ответ входа: " + posix::os_error(errno));
                }
                // Without a descriptor to spare the answer goes through the connection itself.
                send_all(writer.get() >= 0 ? writer.get() : connection.get(), preflight_response());
                continue;
            }
            // Both conditions must hold. A request with another state or a short token gets a 400
            // and the wait continues, so a stray local request cannot end the sign-in.
            if (request.state == *state && request.token.size() >= kMinimumTokenLength) {
                // The answer goes out before the return, which closes the connection along with
                // the listener and whatever is still held.
                write_http_response(connection.get(), "200 OK", kAccepted);
                return OAuthResult{std::move(request.exp), std::move(request.token)};
            }
            write_http_response(connection.get(), "400 Bad Request", kRefused);
        }
        held = std::move(still_waiting);
        // After handling a request the loop starts over without sleeping, since further
        // connections may have arrived meanwhile.
        if (progressed) continue;
        // Nothing to read: pause, but no longer than the first held connection's time.
        int64_t pause = kAcceptPauseMs;
        if (!held.empty()) {
            const int64_t grace = crowded ? kCrowdedGraceMs : kReceiveTimeoutMs;
            // A connection held since 1000 with a grace of 300 has 20 ms left at 1280, so the
            // pause is at most 20. The difference can fall to zero or below when crowded changed
            // in this round, after the expiry check used the other limit; the lower bound of 1
            // keeps the sleep positive.
            pause = std::clamp<int64_t>(held.front().since + grace - now, 1, kAcceptPauseMs);
        }
        app.sleep_ms(pause);
    }
}

}  // namespace dictella::update

namespace dictella {

void ya_oauth_start_command(const AppHandle &app, Call call) {
    auto url = framework::arg_string(call, "url");
    if (!url) return call.responder->reject(url.error());
    // The wait of up to five minutes goes to the blocking pool, like the downloads: on an
    // async worker it would hold back every other async command.
    app->spawn_blocking([app, url = *url, responder = call.responder] {
        // The address from the page is checked inside sign_in_through_browser, before a socket is
        // opened or the browser started, so a bad one is rejected through the same error path as a
        // failed wait.
        auto result = update::sign_in_through_browser(*app, url);
        if (!result) return responder->reject(result.error());
        responder->resolve(result->to_json());
    });
}

}  // namespace dictella
