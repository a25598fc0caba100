// What the shell builds once the event loop is ready: managed state, the main window with the
// splash page, the hidden HUD at the top right of the primary monitor, the tray, the global
// hotkey and the test hooks that the environment asks for.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/platform.h"

namespace dictella {

inline constexpr const char *kHudQuery = "?hud=1&v=0.1.16";

Status setup_app(const AppHandle &app);

// The service address: DICTELLA_URL as it is, or the web origin's application.
std::string service_address(App &app);

// Defines the two globals that the splash page and the web application read.
std::string main_init_script(const std::string &service_address);

WindowOptions main_window_options(const std::string &service_address);
WindowOptions hud_window_options(const std::string &hud_address);

// Top-left corner of the HUD in physical pixels on a monitor `width` physical pixels wide.
std::pair<int32_t, int32_t> hud_position(int64_t width, double scale);

}  // namespace dictella
