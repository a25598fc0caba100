// What every web view shares: where the service's pages keep their storage, and how pages
// are drawn.
#pragma once

#include <webkit2/webkit2.h>

namespace dictella::linux_platform {

// The sign-in cookies, local storage and HSTS list of the service's pages, kept across runs
// in folders of the user's alone (the application's own folders are made so on the way);
// ephemeral when the folders cannot be resolved. The caller owns the manager.
WebKitWebsiteDataManager *private_website_data_manager();

// Pages are drawn without the GPU compositor: under a software GL stack it keeps the web
// process busy on every animation frame (the splash's took about one and a half cores).
void draw_in_software(WebKitSettings *settings);

}  // namespace dictella::linux_platform
