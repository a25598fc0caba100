// The end of a dictation: back to idle, then Ctrl+V into whatever window has the focus once
// the HUD is gone; and the shell's one diagnostic log.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace dictella {

inline constexpr const char *kPasteLogPath = "/tmp/dictella-paste.log";
inline constexpr int64_t kPasteDelayFirstMs = 450;
inline constexpr int64_t kPasteDelaySecondMs = 180;

void finish_hud(const AppHandle &app, bool paste);

// Body of the paste thread: waits 630 ms, then Control down, V down, V up, Control up.
void paste_keystrokes(const AppHandle &app);

// Appends "<wall-clock ms> <text>\n" to the paste log; failures are silent.
void paste_log(App &app, std::string_view text);

// The same append to any file. The file is opened append-only and never through a symbolic
// link, created readable by its owner alone: in the shared /tmp another user could otherwise
// plant a link that redirects the writes.
void append_log_line(const char *path, uint64_t time_ms, std::string_view text);

}  // namespace dictella
