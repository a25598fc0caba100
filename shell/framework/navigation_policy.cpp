#include "framework/navigation_policy.h"

#include <glib.h>

#include <algorithm>

#include "framework/window_address.h"

namespace dictella::framework {
namespace {

std::string without_fragment(const std::string &url) {
    return url.substr(0, url.find('#'));
}

bool is_https(const std::string &url) {
    auto origin = parse_url_origin(url);
    return origin && origin->scheme == "https";
}

// Longest a saved name gets, in bytes: room below the usual 255 for a " (n)" suffix.
constexpr size_t kNameBytes = 200;

}  // namespace

NavigationTargets::NavigationTargets(const std::vector<std::string_view> &service_origins,
                                     const std::vector<std::string> &window_addresses) {
    for (std::string_view origin : service_origins) {
        if (auto parsed = parse_url_origin(std::string(origin) + "/")) origins_.push_back(*parsed);
    }
    for (const auto &given : window_addresses) {
        std::string address = without_surrounding_blanks(given);
        if (address.empty()) continue;
        if (auto parsed = parse_url_origin(address)) {
            origins_.push_back(*parsed);
        } else {
            addresses_.push_back(without_fragment(address));
        }
    }
}

bool NavigationTargets::allows(const std::string &url) const {
    if (is_local_page(url)) return true;
    if (auto origin = parse_url_origin(url)) {
        return std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
    }
    return !url.empty() && std::find(addresses_.begin(), addresses_.end(), without_fragment(url)) !=
                               addresses_.end();
}

NavigationVerdict judge_top_navigation(const NavigationTargets &targets, const std::string &url,
                                       bool user_clicked) {
    if (targets.allows(url)) return NavigationVerdict::Go;
    return judge_new_window(url, user_clicked);
}

NavigationVerdict judge_new_window(const std::string &url, bool user_clicked) {
    return user_clicked && is_https(url) ? NavigationVerdict::OpenInBrowser
                                         : NavigationVerdict::Refuse;
}

bool allows_download(const NavigationTargets &targets, const std::string &url) {
    constexpr std::string_view blob = "blob:";
    bool is_blob = url.size() >= blob.size() &&
                   std::equal(blob.begin(), blob.end(), url.begin(),
                              [](char a, char b) { return a == g_ascii_tolower(b); });
    std::string source = is_blob ? url.substr(blob.size()) : url;
    return parse_url_origin(source) && targets.allows(source);
}

std::string visible_file_name(std::string_view suggested) {
    auto slash = suggested.find_last_of('/');
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    for (unsigned char c : suggested) name += c < 0x20 || c == 0x7f ? '_' : char(c);
    auto first = name.find_first_not_of(". \t");
    name.erase(0, first == std::string::npos ? name.size() : first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name.size() > kNameBytes) {
        size_t cut = kNameBytes;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
        name.resize(cut);
    }
    return name.empty() ? "download" : name;
}

std::string numbered_file_name(const std::string &name, unsigned n) {
    if (n == 0) return name;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) dot = name.size();
    return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

}  // namespace dictella::framework
