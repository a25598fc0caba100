// A model image of arbitrary bytes through the log-mel, front end and encoder loaders: each
// refuses it with a message or accepts it, and an accepted model runs a full and a partial
// chunk through all three without reading outside any buffer. The loaders bound every size
// they allocate by, so no input is skipped.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ga_encoder_step.h"
#include "ga_frontend.h"
#include "ga_mel.h"
#include "ga_weights.h"

namespace {

constexpr int chunk = 8, left = 8;  // encoder frames; stacks with other downsampling are skipped

void run(const ga_mel &mel, const ga_frontend &fe, const ga_encoder &enc) {
    std::vector<float> samples(mel.n_fft, 0.25f), mels(size_t(4 * chunk) * mel.n_mels);
    std::vector<double> scratch(ga_mel_scratch(&mel));
    ga_mel_frame(&mel, samples.data(), mels.data(), scratch.data());
    for (int f = 1; f < 4 * chunk; f++)
        std::memcpy(mels.data() + size_t(f) * mel.n_mels, mels.data(), sizeof(float) * mel.n_mels);
    ga_frontend_state fs{};
    ga_encoder_state es{};
    ga_encoder_work work{};
    if (ga_frontend_state_init(&fe, &fs, 4 * chunk) == 0 &&
        ga_encoder_state_init(&enc, &es, chunk, left) == 0 &&
        ga_encoder_work_init(&enc, &work, chunk, left, 1) == 0) {
        std::vector<float> rows(size_t(chunk) * fe.out_dim);
        ga_encoder_state *states[1] = {&es};
        for (int valid : {4 * chunk, 5}) {
            const int32_t frames[1] = {
                ga_frontend_step(&fe, &fs, mels.data(), 4 * chunk, valid, rows.data(), nullptr)};
            ga_encoder_step(&enc, states, 1, &work, rows.data(), frames);
        }
    }
    ga_encoder_work_free(&work);
    ga_encoder_state_free(&enc, &es);
    ga_frontend_state_free(&fs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ga_weights w;
    std::memset(&w, 0, sizeof w);
    if (ga_weights_open_memory(&w, data, size) == 0) {
        ga_mel mel;
        ga_frontend fe;
        ga_encoder enc;
        if (ga_mel_init(&mel, &w) == 0 && ga_frontend_init(&fe, &w) == 0 &&
            ga_encoder_init(&enc, &w, fe.out_dim) == 0)
            run(mel, fe, enc);
    }
    ga_weights_close(&w);
    return 0;
}
