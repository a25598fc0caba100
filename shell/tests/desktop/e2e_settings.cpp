// The addresses of the end-to-end program: the service is the local test server, whose
// certificate (made by the test) the web views accept for 127.0.0.1 alone. Linked in place
// of the product's settings object.
#include "manifest/settings.h"

namespace dictella::settings {

constinit const std::string_view web_origin = DICTELLA_E2E_ORIGIN;
constinit const std::string_view second_origin = "https://second.invalid";
constinit const std::string_view update_origin = "https://storage.invalid";
constinit const std::string_view oauth_authorize = "https://oauth.invalid/authorize";
constinit const std::string_view trusted_certificate = DICTELLA_E2E_CERTIFICATE;
constinit const std::string_view trusted_certificate_host = "127.0.0.1";

}  // namespace dictella::settings
