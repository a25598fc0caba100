#include "ga_mel.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>

#include "ga_weights.h"

namespace {

// The two DFT tables hold n_fft x (n_fft / 2 + 1) doubles each, 134 MB at this bound; speech
// models use a few hundred (400 at 16 kHz), and a small file must not make loading fill
// gigabytes. The bound also keeps the table angles' product i * k inside 32 bits.
constexpr int32_t max_n_fft = 4096;

int32_t config_value(ga_weights *weights, const char *name) {
    int32_t count = 0;
    const int32_t *value = ga_weights_i32(weights, name, &count);
    int32_t first = 0;
    if (value && count == 1)
        std::memcpy(&first, value, sizeof first);  // the image may be unaligned
    return first;
}

// acc[k] = fma(x, row[k], acc[k]) for every bin, four at a time, then two, then one: the
// same rounding as the scalar order.
inline void fma_row(double x, const double *row, double *acc, int n) {
    const __m256d xv = _mm256_set1_pd(x);
    int k = 0;
    for (; k + 4 <= n; k += 4)
        _mm256_storeu_pd(acc + k,
                         _mm256_fmadd_pd(xv, _mm256_loadu_pd(row + k), _mm256_loadu_pd(acc + k)));
    if (k + 2 <= n) {
        _mm_storeu_pd(acc + k, _mm_fmadd_pd(_mm256_castpd256_pd128(xv), _mm_loadu_pd(row + k),
                                            _mm_loadu_pd(acc + k)));
        k += 2;
    }
    if (k < n) acc[k] = std::fma(x, row[k], acc[k]);
}

// re[k] = re[k]^2 + im[k]^2, the square of re fused onto the rounded square of im.
inline void power_spectrum(double *re, const double *im, int n) {
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d r = _mm256_loadu_pd(re + k);
        const __m256d i = _mm256_loadu_pd(im + k);
        _mm256_storeu_pd(re + k, _mm256_fmadd_pd(r, r, _mm256_mul_pd(i, i)));
    }
    if (k + 2 <= n) {
        const __m128d r = _mm_loadu_pd(re + k);
        const __m128d i = _mm_loadu_pd(im + k);
        _mm_storeu_pd(re + k, _mm_fmadd_pd(r, r, _mm_mul_pd(i, i)));
        k += 2;
    }
    if (k < n) re[k] = std::fma(re[k], re[k], im[k] * im[k]);
}

}  // namespace

int ga_mel_init(ga_mel *mel, ga_weights *weights) {
    std::memset(mel, 0, sizeof *mel);
    mel->sample_rate = config_value(weights, "config.sample_rate");
    mel->n_fft = config_value(weights, "config.n_fft");
    mel->hop_length = config_value(weights, "config.hop_length");
    mel->n_mels = config_value(weights, "config.n_mels");
    mel->n_bins = mel->n_fft / 2 + 1;
    if (ga_weights_failed(weights)) return -1;
    if (mel->n_fft <= 0 || mel->hop_length <= 0 || mel->n_mels <= 0) return -1;
    if (mel->n_fft > max_n_fft) {
        ga_weights_fail(weights, "config.n_fft %d above %d", mel->n_fft, max_n_fft);
        return -1;
    }

    const int n_fft = mel->n_fft;
    const int n_bins = mel->n_bins;
    const float *window = ga_weights_mat(weights, n_fft, 0, "mel.window");
    mel->filterbank = ga_weights_mat(weights, mel->n_mels, n_bins, "mel.filterbank");
    const uint64_t table_bytes = uint64_t(n_fft) * uint64_t(n_bins) * sizeof(double);
    auto *cos_table = static_cast<double *>(ga_weights_alloc(weights, table_bytes));
    auto *sin_table = static_cast<double *>(ga_weights_alloc(weights, table_bytes));
    if (ga_weights_failed(weights)) return -1;

    // The reduced product (i * k) mod n_fft takes only n_fft values: their cosines and sines
    // once, instead of two for every entry of the tables.
    auto *angles =
        static_cast<double *>(ga_weights_alloc(weights, 2 * sizeof(double) * size_t(n_fft)));
    if (ga_weights_failed(weights)) return -1;
    for (int p = 0; p < n_fft; p++) {
        const double angle = double(p) * 6.283185307179586 / double(n_fft);
        angles[2 * p] = std::cos(angle);
        angles[2 * p + 1] = std::sin(angle);
    }
    for (int i = 0; i < n_fft; i++) {
        const double w = double(window[i]);
        for (int k = 0; k < n_bins; k++) {
            const int32_t p = (i * k) % n_fft;
            cos_table[size_t(i) * n_bins + k] = w * angles[2 * p];
            sin_table[size_t(i) * n_bins + k] = w * angles[2 * p + 1];
        }
    }
    mel->dft_cos = cos_table;
    mel->dft_sin = sin_table;
    return 0;
}

int ga_mel_scratch(const ga_mel *mel) {
    return 2 * mel->n_bins * ga_mel_frames_at_once;
}

namespace {

// Log energies of one frame's power spectrum (in re).
void log_mel(const ga_mel *mel, const double *re, float *out) {
    for (int m = 0; m < mel->n_mels; m++) {
        const float *weights = mel->filterbank + size_t(m) * mel->n_bins;
        double e = 0.0;
        for (int k = 0; k < mel->n_bins; k++) e = std::fma(double(weights[k]), re[k], e);
        float energy = float(e);
        if (energy < 1e-9f) energy = 1e-9f;
        if (energy > 1e9f) energy = 1e9f;
        out[m] = std::log(energy);
    }
}

// Up to frames_at_once frames side by side, so that each table row, read from memory once,
// serves all of them; every frame's sums run in the same order as alone.
template <int F>
void frames_together(const ga_mel *mel, const float *samples, int hop, float *out,
                     double *scratch) {
    const int n_bins = mel->n_bins;
    std::memset(scratch, 0, sizeof(double) * 2 * size_t(n_bins) * F);
    for (int i = 0; i < mel->n_fft; i++) {
        const double *cos_row = mel->dft_cos + size_t(i) * n_bins;
        const double *sin_row = mel->dft_sin + size_t(i) * n_bins;
        for (int f = 0; f < F; f++) {
            const double x = double(samples[size_t(f) * hop + i]);
            double *re = scratch + size_t(2 * f) * n_bins;
            fma_row(x, cos_row, re, n_bins);
            fma_row(x, sin_row, re + n_bins, n_bins);
        }
    }
    for (int f = 0; f < F; f++) {
        double *re = scratch + size_t(2 * f) * n_bins;
        power_spectrum(re, re + n_bins, n_bins);
        log_mel(mel, re, out + size_t(f) * mel->n_mels);
    }
}

}  // namespace

void ga_mel_frames(const ga_mel *mel, const float *samples, int count, float *out,
                   double *scratch) {
    const int hop = mel->hop_length;
    int f = 0;
    for (; f + ga_mel_frames_at_once <= count; f += ga_mel_frames_at_once)
        frames_together<ga_mel_frames_at_once>(mel, samples + size_t(f) * hop, hop,
                                               out + size_t(f) * mel->n_mels, scratch);
    for (; f < count; f++)
        frames_together<1>(mel, samples + size_t(f) * hop, hop, out + size_t(f) * mel->n_mels,
                           scratch);
}

void ga_mel_frame(const ga_mel *mel, const float *samples, float *out, double *scratch) {
    frames_together<1>(mel, samples, mel->hop_length, out, scratch);
}
