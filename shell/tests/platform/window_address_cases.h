// Addresses that both platforms' windows must treat alike: opened at the same address, or
// refused with the same text.
#pragma once

#include <string>
#include <vector>

namespace dictella::testing {

struct WindowAddressCase {
    std::string url;
    std::string opened;  // empty when the window is refused
};

// `page` is an absolute address of a page that loads.
inline std::vector<WindowAddressCase> window_address_cases(const std::string &page) {
    return {
        {page, page},         {"  " + page, page},     {"\t" + page + " \n", page},
        {"https://a b/", ""}, {"?hud=1&v=0.1.16", ""}, {"", ""},
        {" \t ", ""},
    };
}

inline const char *kRefusedAddressPrefix = "the window address \"";

}  // namespace dictella::testing
