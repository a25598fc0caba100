// Which addresses the pages may have opened outside the shell (the service's own pages and
// the installer folder of the update storage), and the two small page commands on links and
// on the shell itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace dictella {

// Byte prefixes, exact and case-sensitive: web origin + "/", or update origin +
// "/dictella/desktop/"; and no "." or ".." segment in the path, which would lead a reader of
// the address out of the folder that the prefix names.
bool is_allowed_link(std::string_view address);

// {"os", "version"}.
Json desktop_info_payload(const AppContext &context);

}  // namespace dictella
