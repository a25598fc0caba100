// Browser sign-in: a one-shot HTTP listener on 127.0.0.1 that waits for the service's page in
// the user's browser to hand back the token together with the state the shell put into the
// authorize address. The token goes only into the command's answer: it is never logged,
// stored or sent as an event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace dictella::update {

inline constexpr int64_t kSignInWaitMs = 300 * 1000;
inline constexpr int64_t kAcceptPauseMs = 80;
inline constexpr int64_t kReceiveTimeoutMs = 2000;
// Connections read side by side; more wait in the system's queue. While some wait there for
// want of room (or of descriptors), a held connection has only a short grace to speak: a
// browser sends its request with the connection, a flood of silent ones must not keep it.
inline constexpr size_t kMaxHeldConnections = 64;
inline constexpr int64_t kCrowdedGraceMs = 20;
inline constexpr size_t kRequestLimit = 16384;
inline constexpr size_t kMinimumTokenLength = 11;

// One query value: "%XX" (and "%+X") escapes, "+" as a space, invalid UTF-8 as U+FFFD.
std::string url_decode(std::string_view value);

// What one request to the listener carries.
struct SignInRequest {
    bool preflight = false;  // OPTIONS
    std::string state, token, exp;
};

// Reads the bytes of one request (at most one read of kRequestLimit bytes): a GET query or a
// POST JSON body; anything else leaves the fields empty.
SignInRequest parse_sign_in_request(std::string_view bytes);

// The complete response with the JSON body, readable by pages of the service's web origin.
std::string http_json_response(std::string_view status, std::string_view body);
std::string preflight_response();

// "desk_" + 20 lower-case hexadecimal digits from the system's random source + "_" + port.
// The random part is what keeps another local program from completing the exchange.
Result<std::string> make_sign_in_state(uint16_t port);

// The command's answer: the expiry exactly as received (possibly empty) and the token.
struct OAuthResult {
    std::string exp;
    std::string token;
    Json to_json() const { return Json{{"exp", exp}, {"token", token}}; }
};

// The whole sign-in for the authorize address `url`, or the error text.
Result<OAuthResult> sign_in_through_browser(App &app, const std::string &url);

}  // namespace dictella::update
