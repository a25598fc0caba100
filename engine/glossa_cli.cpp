// glossa_cli model.gigaam audio.wav: prints the recording's text, alone, on standard output.
// Built without the engine's instruction-set flags, so that a processor without them gets a
// message and exit code 7 rather than an illegal instruction.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ga_cpu.h"
#include "ga_wav.h"
#include "gigaam.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>
#include <vector>
#endif

namespace {

constexpr uint64_t kFeedPiece = 10240;
constexpr int32_t kChunkMs = 640;

// The whole text, or false: a transcript cut short by a full disk or a closed pipe must not
// look like the recording's text. Closing standard output reports what a flush can defer.
bool write_text(const char *text) {
#ifdef _WIN32
    // The text goes out byte for byte: no CR inserted before a line feed.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const size_t length = std::strlen(text);
    const bool written = std::fwrite(text, 1, length, stdout) == length;
    return std::fclose(stdout) == 0 && written;
}

int run(int argc, char **argv) {
    if (const char *missing = ga_cpu_missing()) {
        std::fprintf(stderr, "cpu: the processor lacks %s, which glossa_cli needs\n", missing);
        return 7;
    }
#ifdef SIGPIPE
    // A reader that went away is a failed write, reported and exit 6, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    if (argc < 3) {
        std::fputs("usage: glossa_cli model.gigaam audio.wav\n", stderr);
        return 2;
    }
    char err[256];
    std::memset(err, 0, sizeof err);
    gigaam_model *model = gigaam_model_load(argv[1], err, sizeof err);
    if (!model) {
        std::fprintf(stderr, "model: %s\n", err);
        return 3;
    }
    float *samples = nullptr;
    uint64_t count = 0;
    uint32_t sample_rate = 0;
    if (ga_wav_read(argv[2], &samples, &count, &sample_rate, err, sizeof err) != 0) {
        std::fprintf(stderr, "wav: %s\n", err);
        gigaam_model_free(model);
        return 4;
    }

    int32_t head = gigaam_model_head(model, "e2e");
    if (head < 0) head = 0;
    gigaam_stream_config config = {kChunkMs, 1u << head, 1};
    gigaam_stream *stream = gigaam_stream_new(model, &config);
    if (!stream) {
        std::fputs("stream: cannot create\n", stderr);
        std::free(samples);
        gigaam_model_free(model);
        return 5;
    }

    // 6 for a failed feed or flush as for a failed write: the recognition ran, and no whole
    // text reached the caller. A flush that fails has lost the last chunk, so what the stream
    // holds is not the recording's text, and nothing is printed.
    int exit_code = 0;
    for (uint64_t fed = 0; fed < count && exit_code == 0;) {
        const uint64_t piece = std::min(kFeedPiece, count - fed);
        const int status = gigaam_stream_feed(stream, samples + fed, piece);
        if (status < 0) {
            std::fprintf(stderr, "feed: %d\n", status);
            exit_code = 6;
        }
        fed += piece;
    }
    if (exit_code == 0 && gigaam_stream_flush(stream) < 0) {
        std::fputs("flush failed\n", stderr);
        exit_code = 6;
    }
    const char *text = exit_code == 0 ? gigaam_stream_text(stream, head) : nullptr;
    errno = 0;
    if (text && *text && !write_text(text)) {
        std::fprintf(stderr, "output: %s\n", errno ? std::strerror(errno) : "write failed");
        exit_code = 6;
    }
    gigaam_stream_free(stream);
    std::free(samples);
    gigaam_model_free(model);
    return exit_code;
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over in UTF-16; the engine takes UTF-8 paths everywhere, so
// that a model or recording under a Cyrillic user folder can be opened.
int wmain(int argc, wchar_t **wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(size > 0 ? static_cast<size_t>(size) : 1, '\0');
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, arg.data(), size, nullptr, nullptr);
        arg.resize(std::strlen(arg.c_str()));
        args.push_back(std::move(arg));
    }
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return run(argc, argv.data());
}
#else
int main(int argc, char **argv) {
    return run(argc, argv);
}
#endif
