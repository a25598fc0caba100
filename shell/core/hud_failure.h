// A HUD whose page cannot be loaded (the service is offline) never stays on screen: it shows
// a short message of the shell's own instead of the web engine's error page, and a few
// seconds later the recording ends as Escape ends it and the HUD is hidden, as the HUD page's
// own cancel would hide it.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace dictella {

// How long a HUD without its page stays on screen with the message.
inline constexpr int64_t kFailedHudShownMs = 3000;

// The message, a page of its own in the HUD's size, in the splash page's language.
extern const char *const kHudFailurePage;

// Gives the HUD's options the message and the call below.
void watch_hud_page(const AppHandle &app, WindowOptions &hud);

// The HUD page failed to load (event-loop thread): from now on every showing of the HUD is
// ended after kFailedHudShownMs, this one included.
void on_hud_page_failed(const AppHandle &app);

// The failed HUD was just put on screen: it is taken off again after kFailedHudShownMs, unless
// it is put on screen again meanwhile (then that showing's own time counts).
void hide_failed_hud_later(const AppHandle &app);

}  // namespace dictella
