// glossa_cli model.gigaam audio.wav: prints the recording's text, alone, on standard output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ga_wav.h"
#include "gigaam.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr uint64_t kFeedPiece = 10240;
constexpr int32_t kChunkMs = 640;

}  // namespace

int main(int argc, char **argv) {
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

    for (uint64_t fed = 0; fed < count;) {
        const uint64_t piece = std::min(kFeedPiece, count - fed);
        const int status = gigaam_stream_feed(stream, samples + fed, piece);
        if (status < 0) {
            std::fprintf(stderr, "feed: %d\n", status);
            gigaam_stream_free(stream);
            std::free(samples);
            gigaam_model_free(model);
            return 6;
        }
        fed += piece;
    }
    if (gigaam_stream_flush(stream) < 0) std::fputs("flush failed\n", stderr);

    if (const char *text = gigaam_stream_text(stream, head)) {
#ifdef _WIN32
        // The text goes out byte for byte: no CR inserted before a line feed.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        std::fwrite(text, 1, std::strlen(text), stdout);
        std::fflush(stdout);
    }
    gigaam_stream_free(stream);
    std::free(samples);
    gigaam_model_free(model);
    return 0;
}
