// Where a window's web view may go: its top page stays on the service's origins and the
// shell's own, a user's click elsewhere opens the browser, no page opens a window of its own,
// and downloads are kept only from the service, in the download folder, under a new name.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/platform.h"

namespace dictella::linux_platform {

class LinuxApp;

// GTK thread: once per view, before its first load at `first_address`.
void keep_to_service(WebKitWebView *view, std::weak_ptr<LinuxApp> app, const WindowOptions &options,
                     const std::string &first_address);

}  // namespace dictella::linux_platform
