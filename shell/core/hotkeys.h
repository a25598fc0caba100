// The global hotkey, the Escape binding and the tray: how outside input reaches the HUD state
// machine.
#pragma once

#include <string>

#include "platform/platform.h"

namespace dictella {

inline constexpr const char *kHoldMode = "hold";

// Releases every shortcut of the application, then binds `shortcut` to a handler that owns its
// own copy of `mode`. The error text is the one the pages and standard error show.
Status register_hotkey(const AppHandle &app, const std::string &shortcut, const std::string &mode);

void on_hotkey_event(const std::string &mode, const AppHandle &app, const std::string &shortcut,
                     ShortcutState state);
void on_escape_event(const AppHandle &app, const std::string &shortcut, ShortcutState state);
void on_tray_menu_event(const AppHandle &app, const std::string &item_id);
void on_tray_icon_click(const AppHandle &app, const TrayIconEvent &event);

}  // namespace dictella
