// The address a window opens, by one rule on every platform: a built-in page on the shell's
// own origin, or a remote address read as web browsers read one.
#pragma once

#include <string>

#include "platform/platform.h"

namespace dictella::framework {

// The address without the control characters and blanks around it, which browsers drop
// before they read an address.
std::string without_surrounding_blanks(const std::string &url);

// Ok when `url` parses as an absolute URL once the blanks and control characters that
// browsers drop around an address are gone; otherwise the parser's error.
Status check_absolute_url(const std::string &url);

// The address to load for these options: the own origin's page, or the remote address without
// those surrounding blanks. Fails, naming the address, when it is no absolute URL.
Result<std::string> window_address(const WindowOptions &options);

}  // namespace dictella::framework
