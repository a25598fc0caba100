// One finished recording to text: the page's base64 PCM is wrapped as a WAV in the cache
// folder and handed to a fresh glossa_cli process together with the model.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace dictella::gigaam {

inline constexpr const char *kEngineFileName = "glossa_cli";
inline constexpr size_t kMinimumRecording = 320;

// Where glossa_cli may be, in the order tried: R/bin, R, R/resources/bin, R/resources, D,
// D/bin, P/Resources/bin, P/Resources, P/bin (R resource folder, D the executable's folder,
// P its parent); a folder that cannot be resolved drops its entries.
std::vector<std::filesystem::path> engine_candidates(App &app);

// The first candidate that is a regular file (links followed), or the error text.
Result<std::filesystem::path> find_engine_binary(App &app);

// A name no other call of this process uses: process id, wall-clock milliseconds and a
// counter for calls within one millisecond.
std::string temporary_wav_name(App &app);

// The longest text answered: far more than the text of hours of speech. Of the engine's
// outputs only the heads are kept, one byte past that limit to tell a text that was cut, and
// as much of a diagnostic as anyone reads; the rest is read and dropped.
inline constexpr size_t kEngineTextLimit = 4 << 20;
inline constexpr size_t kEngineTextKept = kEngineTextLimit + 1;
inline constexpr size_t kEngineDiagnosticKept = 64 << 10;

// How long an engine run may take: two minutes to start and load the model, plus twice the
// recording's length; an engine that works at all is many times faster than real time.
int64_t engine_time_limit_ms(size_t pcm_bytes);

// Runs `engine model wav` with both outputs captured (their heads) and deletes the WAV
// whatever happens; an engine still running after `time_limit_ms` is killed.
Result<ProcessOutput> run_engine_blocking(App &app, const std::filesystem::path &engine,
                                          const std::filesystem::path &model,
                                          const std::filesystem::path &wav, int64_t time_limit_ms);

// The page's answer for a finished engine run: the text without control characters (tab and
// line feed stay) and trimmed, or the error text; a text past the limit is refused whole.
Result<std::string> engine_answer(const ProcessOutput &output);

}  // namespace dictella::gigaam
