/*
 * Builds a tiny random model in memory and makes the audio that drives it. e2e_writer draws the
 * weights from one seeded generator, writes a draft through write_model and lets
 * encoder_statistics run that draft in the library itself over speech_like audio. The measured
 * means and deviations reshape the heads' joint projections, then the requested contexts and
 * weight form are applied and write_model runs again. Adding or moving a draw changes the weights
 * drawn after it.
 */
#include "e2e_model.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "float_model.h"
#include "gigaam.h"

namespace testing_model {

namespace {

constexpr int kNfft = 256, kHop = 160;
constexpr int kDim = 16;

// UTF-8 for U+2581. It is a string of its own because in a single literal the d and a of "da"
// would be read as more hex digits of the last escape.
const std::string kMark = "\xE2\x96\x81";

// V counts the blank, which is the last id, V - 1; E is the width of both the embedding and the
// LSTM, J that of the joint.
struct head_shape {
    int V, E, J, max_symbols;
    float blank_bias;  // keeps the blank likely enough that tokens come every few frames
};

// Pieces for ids 0 .. V - 2: words, word parts, a bare mark and multi-byte letters.
std::vector<std::string> pieces_for(int V) {
    // Fifteen pieces: a head with V = 16 uses each once, one with V = 8 the first seven. A larger
    // V would start over from the front and repeat texts.
    const std::vector<std::string> pool = {kMark + "da",
                                           "ne",
                                           kMark + "\xD0\xBC\xD0\xB8",
                                           "t" + kMark + "o",
                                           kMark,
                                           "r",
                                           kMark + "s",
                                           "ka",
                                           kMark + "vo",
                                           "l",
                                           kMark + "pe",
                                           "\xD1\x8B",
                                           kMark + "u",
                                           "zh",
                                           kMark + "ta"};
    std::vector<std::string> out;
    for (int i = 0; i + 1 < V; ++i) out.push_back(pool[size_t(i) % pool.size()]);
    return out;
}

// Matrices other than the embedding are scaled by one over the root of their column count, so that
// sums over a row keep about the same size whatever the width.
void add_head(float_model &m, const std::string &name, const head_shape &s) {
    const std::string p = "heads." + name + ".";
    const uint32_t V = uint32_t(s.V), E = uint32_t(s.E), J = uint32_t(s.J);
    m.random(p + "embed.weight", {V, E}, 1.0f);
    m.random(p + "lstm.W", {4 * E, E}, 1.0f / std::sqrt(float(E)));
    m.random(p + "lstm.R", {4 * E, E}, 1.0f / std::sqrt(float(E)));
    m.random(p + "lstm.B", {8 * E}, 0.2f);
    m.random(p + "joint.enc.weight", {J, kDim}, 1.5f / std::sqrt(float(kDim)));
    m.random(p + "joint.enc.bias", {J}, 0.2f);
    m.random(p + "joint.pred.weight", {J, E}, 1.5f / std::sqrt(float(E)));
    m.random(p + "joint.pred.bias", {J}, 0.2f);
    m.random(p + "joint.out.weight", {V, J}, 3.0f / std::sqrt(float(J)));
    m.random(p + "joint.out.bias", {V}, 0.2f);
    m.floats[p + "joint.out.bias"].data[V - 1] += s.blank_bias;
}

// Heads past the second reuse the second's shape, so the list of names may be longer than two.
const head_shape &shape_of(size_t head) {
    static const head_shape kShapes[] = {{16, 8, 12, 3, 1.5f}, {8, 6, 8, 2, 0.3f}};
    return kShapes[std::min<size_t>(head, 1)];
}

// The image's tensors: the float model's, the head names and each head's pieces.
model_writer write_model(const float_model &m, const std::string &names,
                         const std::vector<std::string> &heads) {
    model_writer w;
    for (const auto &[name, values] : m.ints) w.ints(name, values);
    for (const auto &[name, t] : m.floats) {
        if (m.int8s.count(name)) continue;
        if (t.half)
            w.f16(name, t.dims, t.data);
        else
            w.f32(name, t.dims, t.data);
    }
    for (const auto &[name, t] : m.int8s) w.i8(name, t.dims, t.data);
    w.string("config.head_names", names);
    // Pieces are stored back to back, each closed by a zero byte, so V = 8 gives seven
    // terminators. lengthen_piece relies on this layout.
    for (size_t h = 0; h < heads.size(); ++h) {
        std::string joined;
        for (const std::string &piece : pieces_for(shape_of(h).V)) {
            joined += piece;
            joined.push_back('\0');
        }
        w.string("tokenizer." + heads[h] + ".pieces", joined);
    }
    return w;
}

// Per-channel mean and deviation of the encoder's output over a calibration recording.
void encoder_statistics(const float_model &m, const std::string &names,
                        const std::vector<std::string> &heads, std::vector<double> &mean,
                        std::vector<double> &deviation) {
    model_writer w = write_model(m, names, heads);
    const std::vector<uint8_t> image = w.image();
    gigaam_model *model = gigaam_model_load_memory(image.data(), image.size(), nullptr, 0);
    gigaam_stream *s = model ? gigaam_stream_new(model, nullptr) : nullptr;
    struct sums {
        std::vector<double> sum = std::vector<double>(kDim), square = std::vector<double>(kDim);
        double rows = 0;
    } acc;
    auto tap = [](void *user, int32_t kind, const float *data, int32_t frames, int32_t width) {
        if (kind != GIGAAM_TAP_ENCODER) return;
        sums &a = *static_cast<sums *>(user);
        for (int32_t f = 0; f < frames; ++f, a.rows += 1)
            for (int32_t d = 0; d < width && d < kDim; ++d) {
                a.sum[d] += data[f * width + d];
                a.square[d] += double(data[f * width + d]) * data[f * width + d];
            }
    };
    // Neutral values, kept when the draft does not load or no encoder row arrives: the caller then
    // neither shifts nor rescales.
    mean.assign(kDim, 0.0);
    deviation.assign(kDim, 1.0);
    if (s) {
        gigaam_stream_set_tap(s, tap, &acc);
        const std::vector<float> audio = speech_like(32000, 99);
        gigaam_stream_feed(s, audio.data(), audio.size());
        gigaam_stream_flush(s);
        for (int d = 0; d < kDim && acc.rows > 0; ++d) {
            mean[d] = acc.sum[d] / acc.rows;
            // The floor of 1e-6 makes the deviation at least 0.001. It keeps a constant channel,
            // or a difference rounded below zero, from giving a NaN or a division by zero in
            // e2e_writer.
            deviation[d] = std::sqrt(std::max(acc.square[d] / acc.rows - mean[d] * mean[d], 1e-6));
        }
    }
    gigaam_stream_free(s);
    gigaam_model_free(model);
}

// Picks the weights that become int8: linear layers of the encoders, so the front end and the
// heads stay float.
bool is_linear_weight(const std::string &name) {
    static const char *const kLinear[] = {
        "feed_forward1.in_proj.weight", "feed_forward1.out_proj.weight",
        "feed_forward2.in_proj.weight", "feed_forward2.out_proj.weight",
        "self_attn.qk_in_proj.weight",  "self_attn.vg_in_proj.weight",
        "self_attn.out_proj.weight",    "conv_module.in_proj.weight",
        "conv_module.out_proj.weight"};
    if (!name.starts_with("encoders.")) return false;
    for (const char *suffix : kLinear)
        if (name.ends_with(suffix)) return true;
    return false;
}

}  // namespace

model_writer e2e_writer(const e2e_options &options) {
    float_model m;
    m.rng.seed(options.seed);
    m.add_mel(kNfft, kHop, options.n_mels);
    m.add_frontend(options.n_mels, 4, 4, 8, 16, kDim);
    m.add_encoder(kDim, {{1, 16, 2, 4, 4, {{32, 3}, {32, 0}}}, {2, 16, 2, 4, 4, {{32, 5}}}});
    m.ints["config.subsampling"] = {4};
    // Fixed contexts for the draft, whatever the options ask; the real ones replace them after
    // calibration, so the joint weights do not change with the chunk length. One encoder frame is
    // 4 * 160 samples, 40 ms, so 8 and 16 frames are 320 and 640 ms.
    m.ints["config.context_frames"] = {8, 16};
    m.ints["config.left_context"] = {16, 16};

    std::vector<int32_t> blanks, maxes;
    std::string names;
    for (size_t h = 0; h < options.heads.size(); ++h) {
        const head_shape &s = shape_of(h);
        add_head(m, options.heads[h], s);
        blanks.push_back(s.V - 1);
        maxes.push_back(s.max_symbols);
        names += options.heads[h];
        names.push_back('\0');
    }
    m.ints["config.blank"] = blanks;
    m.ints["config.max_symbols"] = maxes;

    // Random joints would see mostly the encoder's constant offsets and emit one token over
    // and over; centred and scaled inputs make every token depend on the audio.
    std::vector<double> mean, deviation;
    encoder_statistics(m, names, options.heads, mean, deviation);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (size_t h = 0; h < options.heads.size(); ++h) {
        const std::string p = "heads." + options.heads[h] + ".joint.enc.";
        std::vector<float> &w = m.floats[p + "weight"].data;
        std::vector<float> &b = m.floats[p + "bias"].data;
        // Output j becomes the sum over d of x * (input - mean), because the bias cancels the
        // mean's share. With a draw of 1, mean 5 and deviation 0.1, x is 1.2 / 4 / 0.1 = 3; the
        // input 5.1 gives 15.3, of which the bias removes 15, leaving 0.3.
        for (size_t j = 0; j < b.size(); ++j) {
            double offset = 0.0;
            for (int d = 0; d < kDim; ++d) {
                float &x = w[j * kDim + size_t(d)];
                x = float(1.2 * normal(m.rng) / std::sqrt(double(kDim)) / deviation[size_t(d)]);
                offset += double(x) * mean[size_t(d)];
            }
            b[j] = float(-offset);
        }
    }

    m.ints["config.context_frames"] = options.context_frames;
    m.ints["config.left_context"] = options.left_context;
    std::vector<std::string> linear;
    for (const auto &[name, t] : m.floats)
        if (is_linear_weight(name)) linear.push_back(name);
    // Conversion comes after calibration, so the three forms start from the same float weights.
    // quantise takes the name without its .weight ending.
    if (options.form == weight_form::int8)
        for (const std::string &name : linear)
            m.quantise(name.substr(0, name.size() - std::string(".weight").size()), 8);
    if (options.form == weight_form::f16)
        for (auto &[name, t] : m.floats) m.to_half(name);
    return write_model(m, names, options.heads);
}

bool drop_tensor(model_writer &w, const std::string &name) {
    auto &t = w.tensors();
    auto it = std::find_if(t.begin(), t.end(), [&](const tensor &x) { return x.name == name; });
    if (it == t.end()) return false;
    t.erase(it);
    return true;
}

// An unknown head leaves the writer as it was; a token without a piece, such as the blank, leaves
// the texts unchanged.
void lengthen_piece(model_writer &w, const std::string &head, int32_t token, size_t bytes) {
    const std::string name = "tokenizer." + head + ".pieces";
    const tensor *old = w.find(name);
    if (!old) return;
    std::vector<std::string> pieces(1);
    for (uint8_t byte : old->bytes) {
        if (byte == 0)
            pieces.emplace_back();
        else
            pieces.back().push_back(char(byte));
    }
    pieces.pop_back();  // what follows the last terminator
    if (token >= 0 && size_t(token) < pieces.size()) pieces[size_t(token)].assign(bytes, 'a');
    std::string joined;
    for (const std::string &piece : pieces) {
        joined += piece;
        joined.push_back('\0');
    }
    // joined is complete by now, so old is no longer needed; dropping first keeps the name from
    // appearing twice.
    drop_tensor(w, name);
    w.string(name, joined);
}

// Each sample takes one noise draw and depends on nothing later, so for one seed a shorter
// recording is the beginning of a longer one.
std::vector<float> speech_like(size_t samples, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(samples);
    const double rate = 16000.0;
    double phase = 0.0;
    for (size_t i = 0; i < samples; ++i) {
        const double t = double(i) / rate;
        // Pitch glides between 100 and 220 Hz; syllable-rate envelope around 4 Hz.
        const double f0 = 160.0 + 60.0 * std::sin(2.0 * M_PI * 0.7 * t);
        phase += 2.0 * M_PI * f0 / rate;
        const double envelope = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
        const double formant = 700.0 + 400.0 * std::sin(2.0 * M_PI * 1.3 * t);
        double voiced = 0.0;
        // The highest harmonic is 12 * 220 = 2640 Hz, well under the 8000 Hz limit of this rate.
        for (int h = 1; h <= 12; ++h) {
            const double f = h * f0;
            const double gain = std::exp(-std::pow((f - formant) / 300.0, 2.0)) + 0.3 / h;
            voiced += gain * std::sin(h * phase);
        }
        const bool burst = std::fmod(t, 0.9) > 0.75;
        const double v = 0.15 * envelope * voiced + (burst ? 0.1 : 0.003) * noise(rng);
        out[i] = float(std::clamp(v, -1.0, 1.0));
    }
    return out;
}

std::vector<int16_t> to_i16(const std::vector<float> &samples) {
    std::vector<int16_t> out(samples.size());
    // Full scale does not fit: 1.0 scales to 32768 and is held at 32767, where the cast would
    // otherwise wrap to the negative end; -1.0 gives exactly -32768.
    for (size_t i = 0; i < samples.size(); ++i)
        out[i] = int16_t(std::lrint(std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f)));
    return out;
}

}  // namespace testing_model
