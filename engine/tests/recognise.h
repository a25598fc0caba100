// Drives the public interface for tests: models held as images, streams fed in a chosen
// way, and what each head produced.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gigaam.h"

namespace testing_model {

struct model_deleter {
    void operator()(gigaam_model *m) const { gigaam_model_free(m); }
};
struct stream_deleter {
    void operator()(gigaam_stream *s) const { gigaam_stream_free(s); }
};
struct batch_deleter {
    void operator()(gigaam_batch *b) const { gigaam_batch_free(b); }
};
using model_ptr = std::unique_ptr<gigaam_model, model_deleter>;
using stream_ptr = std::unique_ptr<gigaam_stream, stream_deleter>;
using batch_ptr = std::unique_ptr<gigaam_batch, batch_deleter>;

// A model over an image that it keeps alive.
struct loaded_model {
    std::vector<uint8_t> image;
    model_ptr model;
    std::string error;

    explicit loaded_model(std::vector<uint8_t> bytes) : image(std::move(bytes)) {
        char err[256] = {0};
        model.reset(gigaam_model_load_memory(image.data(), image.size(), err, sizeof err));
        error = err;
    }
    gigaam_model *get() const { return model.get(); }
};

// What every head of a stream produced.
struct outcome {
    std::vector<std::string> texts;  // "(null)" for a disabled head
    std::vector<std::vector<int32_t>> tokens;
    int32_t frames = 0;

    bool operator==(const outcome &) const = default;
};

inline outcome outcome_of(gigaam_stream *s, const gigaam_model *m) {
    outcome o;
    for (int32_t h = 0; h < gigaam_model_head_count(m); ++h) {
        const char *text = gigaam_stream_text(s, h);
        o.texts.push_back(text ? text : "(null)");
        uint64_t count = 0;
        const int32_t *tokens = gigaam_stream_tokens(s, h, &count);
        o.tokens.emplace_back(tokens, tokens + count);
    }
    o.frames = gigaam_stream_frames(s);
    return o;
}

inline void PrintTo(const outcome &o, std::ostream *os) {
    for (size_t h = 0; h < o.texts.size(); ++h)
        *os << "[head " << h << ": \"" << o.texts[h] << "\", " << o.tokens[h].size() << " tokens] ";
    *os << o.frames << " frames";
}

// Feeds the audio in pieces of the given sizes (cycled), then flushes.
inline outcome feed_in_pieces(const gigaam_model *m, const std::vector<float> &audio,
                              const std::vector<size_t> &pieces,
                              const gigaam_stream_config *config = nullptr) {
    stream_ptr s(gigaam_stream_new(m, config));
    EXPECT_TRUE(s);
    if (!s) return {};
    size_t at = 0;
    for (size_t i = 0; at < audio.size(); ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], audio.size() - at);
        EXPECT_EQ(gigaam_stream_feed(s.get(), audio.data() + at, n), GIGAAM_OK);
        at += n;
    }
    EXPECT_EQ(gigaam_stream_flush(s.get()), GIGAAM_OK);
    return outcome_of(s.get(), m);
}

inline outcome feed_whole(const gigaam_model *m, const std::vector<float> &audio,
                          const gigaam_stream_config *config = nullptr) {
    return feed_in_pieces(m, audio, {audio.size() + 1}, config);
}

}  // namespace testing_model
