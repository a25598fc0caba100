// Where a web view's top page may go and which of its downloads are kept: the shell's own
// pages and the service's, nothing else. The platforms apply these rules to what their web
// engine reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manifest/access_table.h"

namespace dictella::framework {

// The places a window keeps to: the shell's own origin, the service's origins and the
// origins of the addresses the window was set up with (its first address, the service
// address it is for). An address without an origin of its own (a file) admits only itself.
class NavigationTargets {
  public:
    NavigationTargets(const std::vector<std::string_view> &service_origins,
                      const std::vector<std::string> &window_addresses);
    bool allows(const std::string &url) const;

  private:
    std::vector<UrlOrigin> origins_;
    std::vector<std::string> addresses_;  // without their fragments
};

enum class NavigationVerdict { Go, OpenInBrowser, Refuse };

// A navigation of the top page: it goes where the window keeps to; a user's click on an https
// address elsewhere opens that address in the browser instead; anything else is refused.
NavigationVerdict judge_top_navigation(const NavigationTargets &targets, const std::string &url,
                                       bool user_clicked);

// A page asking for a new window (window.open, target=_blank) never gets one; a user's click
// on an https address opens it in the browser.
NavigationVerdict judge_new_window(const std::string &url, bool user_clicked);

// A download is kept only when the address it comes from is one the window keeps to; a blob
// is judged by the origin that made it, and a data: address, which has none, is refused.
bool allows_download(const NavigationTargets &targets, const std::string &url);

// The name a download is saved under: the last part of the suggested name, without leading
// dots or blanks (so it is not hidden), control characters replaced, cut to a length every
// file system takes; "download" when nothing is left.
std::string visible_file_name(std::string_view suggested);

// The n-th alternative of a name that is taken: "notes.txt", "notes (1).txt", "notes (2).txt".
std::string numbered_file_name(const std::string &name, unsigned n);

}  // namespace dictella::framework
