/*
 * Checks the engine's log-mel frames against models that are built in memory. A test takes a
 * float_model, edits it where it needs to, and opens it through loaded_mel, which first makes the
 * weights and then the ga_mel; the status has to be 0 before a frame is computed. Expected values
 * come from a scalar recomputation over the engine's own tables, from the closed formula for a
 * windowed tone, or from the limits of the logarithm. Many comparisons are exact, so a change in
 * the order or the rounding of the arithmetic makes them fail.
 */
#include "ga_mel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "float_model.h"
#include "ga_weights.h"

using testing_model::float_model;
using testing_model::opened_weights;

namespace {

// Energies at or below the 1e-9 floor come out as exactly this value, so tests compare with
// equality. The upper limit of 1e9 gives the same number with a plus sign.
constexpr float silence = -20.7232666015625f;  // ln(1e-9) in single precision

// Keeps the weights next to the mel state made from them, so both live as long as the test uses
// either. A failed load only sets status, which lets the failure tests go on to read the message;
// frame() needs a status of 0.
struct loaded_mel {
    opened_weights weights;
    ga_mel mel{};
    int status;
    explicit loaded_mel(const float_model &m) : weights(m) {
        status = ga_mel_init(&mel, &weights.w);
    }
    // A refused ga_mel_init leaves its message in the weights record; the text stays empty for
    // refusals that record none.
    std::string error() const { return weights.w.error; }
    // The samples must cover at least n_fft values, which is not checked here. Scratch is counted
    // in doubles and is new for each call, so no frame can lean on what an earlier one left
    // behind.
    std::vector<float> frame(const std::vector<float> &samples) {
        std::vector<double> scratch(ga_mel_scratch(&mel));
        std::vector<float> out(mel.n_mels);
        ga_mel_frame(&mel, samples.data(), out.data(), scratch.data());
        return out;
    }
};

// Tests that loop over 64 bands or build a 64-row filterbank rely on this default.
float_model mel_model(int n_fft, int n_mels = 64) {
    float_model m;
    m.add_mel(n_fft, 160, n_mels);
    return m;
}

// The frame as one scalar fused multiply-add after another, from the engine's own tables.
std::vector<float> scalar_frame(const ga_mel &mel, const std::vector<float> &x) {
    // The cosine and sine tables hold one row of bins per sample, with the window already
    // multiplied in, so the raw samples go straight into the sums.
    const int bins = mel.n_bins;
    std::vector<double> re(bins, 0.0), im(bins, 0.0);
    for (int i = 0; i < mel.n_fft; i++)
        for (int k = 0; k < bins; k++) {
            // A fused step rounds once. A separate multiply and add would round twice and could
            // differ from the engine in the last bit.
            re[k] = std::fma(double(x[i]), mel.dft_cos[i * bins + k], re[k]);
            im[k] = std::fma(double(x[i]), mel.dft_sin[i * bins + k], im[k]);
        }
    std::vector<float> out(mel.n_mels);
    for (int m = 0; m < mel.n_mels; m++) {
        double e = 0;
        // In the power, im * im is rounded on its own and re * re is fused onto it. Swapping the
        // two could change the last bit and break the exact comparison.
        for (int k = 0; k < bins; k++)
            e = std::fma(double(mel.filterbank[m * bins + k]),
                         std::fma(re[k], re[k], im[k] * im[k]), e);
        // The energy is narrowed to float before it is clamped, and the logarithm is the
        // single-precision one. Clamping after the logarithm would let a zero energy reach log as
        // 0.
        out[m] = std::log(std::fmin(std::fmax(float(e), 1e-9f), 1e9f));
    }
    return out;
}

std::vector<float> noise(int n, float scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> x(n);
    for (float &v : x) v = dist(rng);
    return x;
}

TEST(Mel, VectorisedFrameMatchesScalarOrderBitForBit) {
    // 201, 203 and 204 bins exercise the one-, three- (two + one) and no-remainder tails.
    for (int n_fft : {400, 401, 404, 406}) {
        loaded_mel l(mel_model(n_fft, 40));
        ASSERT_EQ(l.status, 0) << l.error();
        // The division drops the remainder: 401 / 2 + 1 is 201 bins, the same as for 400, but with
        // one more row of samples.
        EXPECT_EQ(l.mel.n_bins, n_fft / 2 + 1);
        for (unsigned seed = 0; seed < 3; seed++) {
            const std::vector<float> x = noise(n_fft, 0.5f, seed);
            // Both sides read the same tables, so this proves the arithmetic only. The table
            // entries themselves are checked in TableAnglesUseTheReducedProduct.
            const std::vector<float> got = l.frame(x), want = scalar_frame(l.mel, x);
            for (int m = 0; m < l.mel.n_mels; m++)
                ASSERT_EQ(got[m], want[m]) << "n_fft " << n_fft << " band " << m;
        }
    }
}

TEST(Mel, SpectrumOfAToneLandsInItsBand) {
    loaded_mel l(mel_model(400));
    ASSERT_EQ(l.status, 0);
    // Bin 50 of 400 samples at 16 kHz is 2 kHz; the band that peaks there must win.
    std::vector<float> x(400);
    // Exactly 50 cycles fit into the 400 samples, so the Hann window spreads the tone to bins 49
    // and 51 and no further.
    for (int i = 0; i < 400; i++) x[i] = float(0.1 * std::sin(2 * M_PI * 50 * i / 400));
    const std::vector<float> out = l.frame(x);
    int best = 0;
    for (int m = 1; m < 64; m++)
        if (out[m] > out[best]) best = m;
    int peak = 0;
    // 201 is the row length of the filterbank, 400 / 2 + 1, and 50 is the bin of the tone.
    for (int m = 1; m < 64; m++)
        if (l.mel.filterbank[m * 201 + 50] > l.mel.filterbank[peak * 201 + 50]) peak = m;
    EXPECT_EQ(best, peak);
    // Windowed power of a tone of amplitude a over n samples: (a n / 4)^2 at its bin.
    const double power = std::pow(0.1 * 400 / 4, 2);
    // The peak bin has power (0.1 * 400 / 4)^2 = 100. Its neighbours have half the amplitude, so
    // 25 each, and the band's energy is 100 * f[50] + 25 * (f[49] + f[51]).
    double expected = 0;
    for (int k = 49; k <= 51; k++)
        expected += l.mel.filterbank[best * 201 + k] * (k == 50 ? power : power / 4);
    EXPECT_NEAR(out[best], std::log(expected), 1e-3);
}

TEST(Mel, ClampsSilenceAndOverload) {
    loaded_mel l(mel_model(400));
    ASSERT_EQ(l.status, 0);
    for (float v : l.frame(std::vector<float>(400, 0.0f))) EXPECT_EQ(v, silence);
    std::vector<float> loud(400);
    // The power at bin 50 is (3e4 * 400 / 4)^2 = 9e12, so a band needs a weight of only about
    // 1.1e-4 there to pass the 1e9 ceiling.
    for (int i = 0; i < 400; i++) loud[i] = float(3e4 * std::sin(2 * M_PI * 50 * i / 400));
    const std::vector<float> out = l.frame(loud);
    int over = 0;
    // At least one band must sit exactly on the ceiling; otherwise the check below that none is
    // above it would prove nothing.
    for (float v : out) over += v == 20.7232666015625f;
    EXPECT_GT(over, 0);
    for (float v : out) EXPECT_LE(v, 20.7232666015625f);
}

TEST(Mel, ModelWindowAndFilterbankUsedAsStored) {
    // Loud noise through an all-zero window must still give silence, which fails if a window is
    // computed instead of being taken from the model.
    float_model zero_window = mel_model(400);
    for (float &v : zero_window.floats["mel.window"].data) v = 0.0f;
    loaded_mel a(zero_window);
    ASSERT_EQ(a.status, 0);
    for (float v : a.frame(noise(400, 1.0f, 7))) EXPECT_EQ(v, silence);

    float_model dead_band = mel_model(400);
    // Band 5 occupies the 201 weights from 5 * 201 = 1005. Its neighbour, band 6, keeps its
    // weights and must still respond.
    std::fill_n(dead_band.floats["mel.filterbank"].data.begin() + 5 * 201, 201, 0.0f);
    loaded_mel b(dead_band);
    ASSERT_EQ(b.status, 0);
    const std::vector<float> out = b.frame(noise(400, 1.0f, 8));
    EXPECT_EQ(out[5], silence);
    EXPECT_GT(out[6], silence);

    // An f16 window is widened exactly and folded into the tables like an f32 one.
    float_model half = mel_model(400);
    half.to_half("mel.window");
    // The copy is taken after to_half, so both models hold the same window data and differ only in
    // how it is stored.
    float_model twin = half;
    twin.floats["mel.window"].half = false;
    loaded_mel h(half), f(twin);
    ASSERT_EQ(h.status, 0);
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(h.frame(noise(400, 1.0f, 9)), f.frame(noise(400, 1.0f, 9)));
}

TEST(Mel, TableAnglesUseTheReducedProduct) {
    loaded_mel l(mel_model(400));
    ASSERT_EQ(l.status, 0);
    const float w399 = ga_weights_mat(&l.weights.w, 400, 0, "mel.window")[399];
    // p = 399 * 200 mod 400 = 200: angle pi.
    EXPECT_EQ(l.mel.dft_cos[399 * 201 + 200], -double(w399));
    // 399 * 200 = 79800 = 199 * 400 + 200. The sine of the rounded pi is tiny but not zero, and
    // the unreduced angle would leave a different residue, so equality here pins the reduction.
    EXPECT_EQ(l.mel.dft_sin[399 * 201 + 200],
              double(w399) * std::sin(200.0 * 6.283185307179586 / 400.0));
    EXPECT_EQ(l.mel.dft_cos[0], 0.0);  // the periodic Hann window starts at 0
    // Sample 200 is the middle of the periodic Hann window, where it is 1, and bin 0 has a cosine
    // of 1 for every sample.
    EXPECT_EQ(l.mel.dft_cos[200 * 201 + 0], 1.0);
}

// The bound is inclusive: 4096 loads and 4097 is refused in LoadFailures. Each table then has 4096
// * 2049 = 8392704 entries.
TEST(Mel, TheLargestFrameStillLoads) {
    loaded_mel l(mel_model(4096));
    ASSERT_EQ(l.status, 0) << l.error();
    EXPECT_EQ(l.mel.n_bins, 2049);
}

TEST(Mel, LoadFailures) {
    struct failure {
        const char *what;
        void (*edit)(float_model &);
        const char *message;  // "" when the loader's fallback text is meant
    };
    const failure cases[] = {
        {"two n_fft values",
         [](float_model &m) {
             m.ints["config.n_fft"] = {400, 400};
         },
         ""},
        {"zero hop", [](float_model &m) { m.ints["config.hop_length"] = {0}; }, ""},
        {"negative bands", [](float_model &m) { m.ints["config.n_mels"] = {-64}; }, ""},
        // The tables grow with n_fft squared: past the bound the value is named, before any
        // table or tensor is looked at.
        {"huge frame", [](float_model &m) { m.ints["config.n_fft"] = {65537 * 2}; },
         "config.n_fft 131074 above 4096"},
        {"frame one past the bound", [](float_model &m) { m.ints["config.n_fft"] = {4097}; },
         "config.n_fft 4097 above 4096"},
        {"no band count", [](float_model &m) { m.ints.erase("config.n_mels"); },
         "missing int tensor config.n_mels"},
        {"no window", [](float_model &m) { m.floats.erase("mel.window"); },
         "missing tensor mel.window"},
        {"filterbank over n_fft",
         [](float_model &m) {
             // The data fits its own shape, but 400 columns are not the 201 bins that n_fft = 400
             // calls for.
             m.floats["mel.filterbank"] = {{64, 400}, std::vector<float>(64 * 400)};
         },
         "mel.filterbank: expected shape [64,201]"},
        {"window first",
         [](float_model &m) {
             // With both tensors gone, the message shows which is looked up first, because only
             // the first error is kept.
             m.floats.erase("mel.window");
             m.floats.erase("mel.filterbank");
         },
         "missing tensor mel.window"},
    };
    for (const failure &c : cases) {
        float_model m = mel_model(400);
        // The edit has to come before loaded_mel, whose constructor already opens the weights and
        // initialises the mel state.
        c.edit(m);
        loaded_mel l(m);
        EXPECT_EQ(l.status, -1) << c.what;
        EXPECT_EQ(l.error(), c.message) << c.what;
    }
}

}  // namespace

TEST(Mel, FramesComputedTogetherMatchEachAlone) {
    // Counts below, at and past the frames shared per table read, and an odd n_fft whose bins
    // end on a single element.
    for (int n_fft : {400, 255}) {
        loaded_mel l(mel_model(n_fft, 24));
        ASSERT_EQ(l.status, 0) << l.error();
        const int hop = l.mel.hop_length;
        std::mt19937 rng(n_fft);
        std::normal_distribution<float> noise(0.0f, 0.3f);
        // Frame f starts at f * hop, so the largest count of 9 needs n_fft + 8 * hop samples; the
        // rest is spare.
        std::vector<float> samples(size_t(n_fft) + 10 * size_t(hop));
        for (float &x : samples) x = noise(rng);
        for (int count : {1, 3, 4, 5, 9}) {
            // The 7.0 filler makes a band that was never written stand out, since it would have to
            // equal the separately computed value.
            std::vector<float> together(size_t(count) * l.mel.n_mels, 7.0f);
            std::vector<double> scratch(ga_mel_scratch(&l.mel));
            ga_mel_frames(&l.mel, samples.data(), count, together.data(), scratch.data());
            for (int f = 0; f < count; f++) {
                // The copy runs on to the end of the samples, but a single frame uses only its
                // first n_fft values.
                const std::vector<float> alone(samples.begin() + size_t(f) * hop, samples.end());
                const std::vector<float> want = l.frame(alone);
                for (int m = 0; m < l.mel.n_mels; m++)
                    ASSERT_EQ(together[size_t(f) * l.mel.n_mels + m], want[m])
                        << "n_fft " << n_fft << ", " << count << " frames, frame " << f;
            }
        }
    }
}
