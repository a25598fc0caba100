// The platform on GTK 3, WebKitGTK 4.1, X11 (with XTest), PortAudio, GIO and
// libayatana-appindicator3. Needs an X11 display; Wayland sessions run it through XWayland.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace dictella {

// Initialises GTK on the calling thread, which must then call run(). Fails when no X11
// display can be opened.
Result<AppHandle> build_linux_app(AppSpec spec, std::shared_ptr<const AppContext> context);

}  // namespace dictella
