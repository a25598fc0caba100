// Addresses compiled into the shell. Each is an https origin (or endpoint) without a trailing
// "/". The product's values come from the build (CMake cache variables of the same names) and
// live in one object file (settings.cpp), so that a test program can link values of its own
// in its place without building the shell again.
#pragma once

#include <string_view>

namespace dictella::settings {

// The service's web origin: the web application lives at web_origin + "/audionotes/".
extern const std::string_view web_origin;
// The service's second origin, trusted by the access table beside the first.
extern const std::string_view second_origin;
// Where the installers are stored, under "/dictella/desktop/".
extern const std::string_view update_origin;
// The Yandex OAuth authorize endpoint.
extern const std::string_view oauth_authorize;
// A PEM certificate file that the web views accept for `trusted_certificate_host` besides the
// system's authorities. Empty in the product, which keeps the normal TLS checks; only the
// end-to-end test program, whose service runs on 127.0.0.1, sets it.
extern const std::string_view trusted_certificate;
extern const std::string_view trusted_certificate_host;

}  // namespace dictella::settings
