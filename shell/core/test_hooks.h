// Hooks that let an outside harness drive a dictation without a user, switched on by
// environment variables read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace dictella {

inline constexpr int32_t kRecordWaitLimitMs = 25000;
inline constexpr int32_t kRecordWaitPollMs = 250;
inline constexpr int64_t kRecordSpeechDelayMs = 900;
inline constexpr int64_t kRecordSpeechLengthMs = 6500;
inline constexpr int64_t kPasteHookDelayMs = 2600;
inline constexpr int64_t kPromptHookDelayMs = 2200;

// A whole decimal signed 32-bit integer: an optional sign, then digits only.
std::optional<int32_t> parse_process_id(std::string_view text);

void test_prompt_thread(const AppHandle &app);
void test_record_thread(const AppHandle &app, int32_t pid);
void test_paste_thread(const AppHandle &app, int32_t pid);

}  // namespace dictella
