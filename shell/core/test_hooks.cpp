#include "core/test_hooks.h"

#include <string>

#include "core/hud_state.h"
#include "core/paste.h"

namespace dictella {

std::optional<int32_t> parse_process_id(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > int64_t{1} << 31) return std::nullopt;
    }
    int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

void test_prompt_thread(const AppHandle &app) {
    app->sleep_ms(kPromptHookDelayMs);
}

void test_record_thread(const AppHandle &app, int32_t pid) {
    HudState &state = hud_state(app);
    int32_t waited = 0;
    while (!state.hud_page_ready.get() && waited < kRecordWaitLimitMs) {
        app->sleep_ms(kRecordWaitPollMs);
        waited += kRecordWaitPollMs;
    }
    paste_log(*app, std::string("test-record ready=") +
                        (state.hud_page_ready.get() ? "true" : "false") +
                        " waited=" + std::to_string(waited));

    start_recording(app);
    state.paste_target.set(pid);
    paste_log(*app, "test-record target=" + std::to_string(pid));

    app->sleep_ms(kRecordSpeechDelayMs);
    ProcessSpec say{"say", {"-v", "Milena", "Проверка автоматической вставки текста"}};
    say.in = Stdio::inherit();
    // Not waited for: dropping the handle leaves the process running on its own.
    (void)app->processes().spawn(say);
    app->sleep_ms(kRecordSpeechLengthMs);

    stop_recording(app);
}

void test_paste_thread(const AppHandle &app, int32_t pid) {
    app->sleep_ms(kPasteHookDelayMs);
    HudState &state = hud_state(app);
    state.paste_target.set(pid);
    state.phase.set(HudPhase::Processing);
    finish_hud(app, true);
}

}  // namespace dictella
