#include "platform/posix/os_error.h"

#include <cstring>

namespace dictella::posix {

std::string os_error(int code) {
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char *text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace dictella::posix
