// Addresses compiled into the shell. Each is an https origin (or endpoint) without a trailing
// "/"; the build sets them (CMake cache variables of the same names), so that tests can build
// the shell against addresses of their own.
#pragma once

#include <string_view>

#if !defined(DICTELLA_WEB_ORIGIN) || !defined(DICTELLA_SECOND_ORIGIN) || \
    !defined(DICTELLA_UPDATE_ORIGIN) || !defined(DICTELLA_OAUTH_AUTHORIZE)
#error "link the target dictella_settings, which defines the shell's compiled-in addresses"
#endif

namespace dictella::settings {

// The service's web origin: the web application lives at web_origin + "/audionotes/".
inline constexpr std::string_view web_origin = DICTELLA_WEB_ORIGIN;
// The service's second origin, trusted by the access table beside the first.
inline constexpr std::string_view second_origin = DICTELLA_SECOND_ORIGIN;
// Where the installers are stored, under "/dictella/desktop/".
inline constexpr std::string_view update_origin = DICTELLA_UPDATE_ORIGIN;
// The Yandex OAuth authorize endpoint.
inline constexpr std::string_view oauth_authorize = DICTELLA_OAUTH_AUTHORIZE;

}  // namespace dictella::settings
