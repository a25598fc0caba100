// The two per-user settings files: the global hotkey with its mode (hotkey.json) and the two
// HUD switches (hud_prefs.json), with the page commands that read and change them.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace dictella {

inline constexpr const char *kDefaultShortcut = "CommandOrControl+Shift+Space";
inline constexpr const char *kToggleMode = "toggle";

struct HotkeyConfig {
    std::string shortcut = kDefaultShortcut;
    std::string mode = kToggleMode;
    bool operator==(const HotkeyConfig &) const = default;
};

struct HudPrefs {
    bool save = true;
    bool paste = true;
    bool operator==(const HudPrefs &) const = default;
};

// The configuration that lives in managed state from setup on.
struct ManagedHotkeyConfig {
    std::mutex mutex;
    HotkeyConfig config;
};

Json to_json(const HotkeyConfig &config);
Json to_json(const HudPrefs &prefs);

// The settings files as they are read: one JSON value (an object, or an array in field order)
// with only JSON white space around it. Empty when the bytes break the rules.
std::optional<HotkeyConfig> parse_hotkey_config(std::string_view bytes);
std::optional<HudPrefs> parse_hud_prefs(std::string_view bytes);

// The files as they are written.
std::string hotkey_config_file_text(const HotkeyConfig &config);  // four lines, two-blank indent
std::string hud_prefs_file_text(const HudPrefs &prefs);           // one compact line

// The configuration folder (created when missing) joined with the file name; falls back to a
// private folder under the temporary folder when the folder cannot be resolved, and is an
// error when not even that can be had (the files are then neither read nor written).
Result<std::filesystem::path> hotkey_config_path(const AppHandle &app);
Result<std::filesystem::path> hud_prefs_path(const AppHandle &app);

// The stored hotkey with a blank shortcut and an unknown mode corrected; the defaults when the
// file is missing or invalid.
HotkeyConfig load_hotkey_config(const AppHandle &app);

void get_hotkey_command(const AppHandle &app, Call call);
void set_hotkey_command(const AppHandle &app, Call call);
void get_hud_prefs_command(const AppHandle &app, Call call);
void set_hud_prefs_command(const AppHandle &app, Call call);

}  // namespace dictella
