/*
 * Defines the shell's compiled-in addresses from macros the build must supply, and stops
 * compilation if one is missing.
 */
#include "manifest/settings.h"

#if !defined(DICTELLA_WEB_ORIGIN) || !defined(DICTELLA_SECOND_ORIGIN) || \
    !defined(DICTELLA_UPDATE_ORIGIN) || !defined(DICTELLA_OAUTH_AUTHORIZE)
#error "link the target dictella_settings, which defines the shell's compiled-in addresses"
#endif

namespace dictella::settings {

// The header's extern declarations give these const objects external linkage; constinit has them
// set before any dynamic initializer runs.
constinit const std::string_view web_origin = DICTELLA_WEB_ORIGIN;
constinit const std::string_view second_origin = DICTELLA_SECOND_ORIGIN;
constinit const std::string_view update_origin = DICTELLA_UPDATE_ORIGIN;
constinit const std::string_view oauth_authorize = DICTELLA_OAUTH_AUTHORIZE;
constinit const std::string_view trusted_certificate = "";
constinit const std::string_view trusted_certificate_host = "";

}  // namespace dictella::settings
