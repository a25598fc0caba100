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
// Every stream keeps its chunk's mel rows and the front end's maps as rows of bands times
// channels; speech models use 64 to 128 bands.
constexpr int32_t max_n_mels = 256;

int32_t config_value(ga_weights *weights, const char *name) {
    int32_t count = 0;
    const int32_t *value = ga_weights_i32(weights, name, &count);
    int32_t first = 0;
    if (value && count == 1)
        std::memcpy(&first, value, sizeof first);  // the image may be unaligned
    return first;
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
    if (!ga_weights_within(weights, mel->n_fft, max_n_fft, "config.n_fft") ||
        !ga_weights_within(weights, mel->n_mels, max_n_mels, "config.n_mels"))
        return -1;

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

    const int n_mels = mel->n_mels;
    auto *bands = static_cast<double *>(
        ga_weights_alloc(weights, uint64_t(n_bins) * uint64_t(n_mels) * sizeof(double)));
    if (ga_weights_failed(weights)) return -1;
    for (int m = 0; m < n_mels; m++)
        for (int k = 0; k < n_bins; k++)
            bands[size_t(k) * n_mels + m] = double(mel->filterbank[size_t(m) * n_bins + k]);
    mel->filterbank_t = bands;
    return 0;
}

int ga_mel_scratch(const ga_mel *mel) {
    return (2 * mel->n_bins + mel->n_fft) * ga_mel_frames_at_once;
}

namespace {

inline float clamped_log(double e) {
    float energy = float(e);
    if (energy < 1e-9f) energy = 1e-9f;
    if (energy > 1e9f) energy = 1e9f;
    return std::log(energy);
}

// Log energies of one frame's power spectrum (in re). Four bands per vector, each band's sum
// taken bin by bin in order, so that the bands' chains of fused multiply-adds overlap
// instead of waiting on one another.
void log_mel(const ga_mel *mel, const double *re, float *out) {
    const int n_mels = mel->n_mels, n_bins = mel->n_bins;
    int m = 0;
    for (; m + 16 <= n_mels; m += 16) {
        __m256d e[4];
        for (__m256d &v : e) v = _mm256_setzero_pd();
        const double *w = mel->filterbank_t + m;
        for (int k = 0; k < n_bins; k++, w += n_mels) {
            const __m256d p = _mm256_broadcast_sd(re + k);
            for (int v = 0; v < 4; v++) e[v] = _mm256_fmadd_pd(_mm256_loadu_pd(w + 4 * v), p, e[v]);
        }
        alignas(32) double sums[16];
        for (int v = 0; v < 4; v++) _mm256_store_pd(sums + 4 * v, e[v]);
        for (int b = 0; b < 16; b++) out[m + b] = clamped_log(sums[b]);
    }
    for (; m < n_mels; m++) {
        double e = 0.0;
        for (int k = 0; k < n_bins; k++)
            e = std::fma(mel->filterbank_t[size_t(k) * n_mels + m], re[k], e);
        out[m] = clamped_log(e);
    }
}

// Bins [k0, k0 + 4V) of F frames: the sums stay in registers while the samples run through
// the tables in order, so each bin still takes its fused multiply-adds sample by sample. x
// holds the F frames' samples widened, n_fft apart; re and im are F rows, n_bins apart.
template <int F, int V>
inline void dft_strip(const ga_mel *mel, const double *x, int k0, double *re, double *im) {
    const int n_bins = mel->n_bins;
    __m256d acc_re[F][V], acc_im[F][V];
    for (int f = 0; f < F; f++)
        for (int v = 0; v < V; v++) acc_re[f][v] = acc_im[f][v] = _mm256_setzero_pd();
    const double *cos_at = mel->dft_cos + k0, *sin_at = mel->dft_sin + k0;
    for (int i = 0; i < mel->n_fft; i++, cos_at += n_bins, sin_at += n_bins) {
        __m256d c[V], s[V];
        for (int v = 0; v < V; v++) {
            c[v] = _mm256_loadu_pd(cos_at + 4 * v);
            s[v] = _mm256_loadu_pd(sin_at + 4 * v);
        }
        for (int f = 0; f < F; f++) {
            const __m256d xv = _mm256_broadcast_sd(x + size_t(f) * mel->n_fft + i);
            for (int v = 0; v < V; v++) {
                acc_re[f][v] = _mm256_fmadd_pd(xv, c[v], acc_re[f][v]);
                acc_im[f][v] = _mm256_fmadd_pd(xv, s[v], acc_im[f][v]);
            }
        }
    }
    for (int f = 0; f < F; f++)
        for (int v = 0; v < V; v++) {
            _mm256_storeu_pd(re + size_t(f) * n_bins + k0 + 4 * v, acc_re[f][v]);
            _mm256_storeu_pd(im + size_t(f) * n_bins + k0 + 4 * v, acc_im[f][v]);
        }
}

// Up to frames_at_once frames side by side, each table row serving all of them; every
// frame's sums run in the same order as alone. Eight vector sums are in flight in every
// strip, enough to cover the latency of the fused multiply-add.
template <int F>
void frames_together(const ga_mel *mel, const float *samples, int hop, float *out,
                     double *scratch) {
    constexpr int V = 4 / F;
    const int n_bins = mel->n_bins, n_fft = mel->n_fft;
    double *re = scratch, *im = scratch + size_t(F) * n_bins;
    double *x = scratch + size_t(2 * F) * n_bins;
    for (int f = 0; f < F; f++)
        for (int i = 0; i < n_fft; i++)
            x[size_t(f) * n_fft + i] = double(samples[size_t(f) * hop + i]);
    int k = 0;
    for (; k + 4 * V <= n_bins; k += 4 * V) dft_strip<F, V>(mel, x, k, re, im);
    for (; k + 4 <= n_bins; k += 4) dft_strip<F, 1>(mel, x, k, re, im);
    for (; k < n_bins; k++)
        for (int f = 0; f < F; f++) {
            double sum_re = 0.0, sum_im = 0.0;
            for (int i = 0; i < n_fft; i++) {
                const double xi = x[size_t(f) * n_fft + i];
                sum_re = std::fma(xi, mel->dft_cos[size_t(i) * n_bins + k], sum_re);
                sum_im = std::fma(xi, mel->dft_sin[size_t(i) * n_bins + k], sum_im);
            }
            re[size_t(f) * n_bins + k] = sum_re;
            im[size_t(f) * n_bins + k] = sum_im;
        }
    for (int f = 0; f < F; f++) {
        power_spectrum(re + size_t(f) * n_bins, im + size_t(f) * n_bins, n_bins);
        log_mel(mel, re + size_t(f) * n_bins, out + size_t(f) * mel->n_mels);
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
