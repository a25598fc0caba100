// Addresses as the web views' navigation and download rules read them.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/navigation_policy.h"

// Feeds one arbitrary text to the navigation, new-window, download and file-name rules and aborts
// when their answers contradict each other. The verdict of targets.allows is the yardstick: top
// navigation must say Go exactly when it does, with or without a click.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace dictella::framework;
    static const NavigationTargets targets({"https://dictella.app", "https://app.dictella.app"},
                                           {"http://127.0.0.1:8080/app/", "file:///tmp/p.html"});
    std::string url(reinterpret_cast<const char *>(data), size);
    bool allowed = targets.allows(url);
    for (bool clicked : {false, true}) {
        NavigationVerdict top = judge_top_navigation(targets, url, clicked);
        if ((top == NavigationVerdict::Go) != allowed) std::abort();
        if (top == NavigationVerdict::OpenInBrowser && !clicked) std::abort();
        if (judge_new_window(url, clicked) == NavigationVerdict::Go) std::abort();
    }
    // A download is never kept from where the top page may not go.
    std::string scheme = url.substr(0, 5);
    // Folded to lower case so that "BLOB:" also counts as the one exception; a shorter address
    // just gives a shorter prefix.
    for (char &c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (allows_download(targets, url) && !allowed && scheme != "blob:") std::abort();

    std::string name = visible_file_name(url);
    // The limit is in bytes, and it must hold even for an empty address.
    if (name.empty() || name.size() > 200 || name.find('/') != std::string::npos ||
        name[0] == '.' || name[0] == ' ')
        std::abort();
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) std::abort();
    }
    if (numbered_file_name(name, 3) == name) std::abort();
    return 0;
}
