// Error texts for failed system calls: the system's message, then " (os error N)".
#pragma once

#include <string>

namespace dictella::posix {

std::string os_error(int code);

}  // namespace dictella::posix
