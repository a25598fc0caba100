// What every web view shares: where the service's pages keep their storage, and how pages
// are drawn.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/platform.h"

namespace dictella::linux_platform {

// The sign-in cookies, local storage and HSTS list of the service's pages, kept across runs
// in folders of the user's alone (the application's own folders are made so on the way);
// ephemeral when the folders cannot be resolved. The caller owns the manager.
WebKitWebsiteDataManager *private_website_data_manager();

// Pages are drawn without the GPU compositor: under a software GL stack it keeps the web
// process busy on every animation frame (the splash's took about one and a half cores).
void draw_in_software(WebKitSettings *settings);

// A failed load of a window's top document: shows the window's own failure page at `uri` in
// place of WebKit's and makes the window's call. False, and nothing done, for a load that was
// cancelled or refused by policy, and for a window without either.
bool replace_error_page(WebKitWebView *view, const char *uri, const GError *error,
                        const WindowOptions &options);

}  // namespace dictella::linux_platform
