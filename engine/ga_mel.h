// Log-mel features: a windowed DFT computed directly against precomputed double-precision
// tables, the power spectrum, the model's filterbank, a clamp and a natural logarithm.
#pragma once

#include <cstdint>

struct ga_weights;

struct ga_mel {
    int32_t sample_rate;      // kept for the model's queries
    int32_t n_fft;            // samples per frame
    int32_t hop_length;       // samples between frame starts
    int32_t n_mels;           // bands per frame
    int32_t n_bins;           // n_fft / 2 + 1
    const float *filterbank;  // n_mels rows of n_bins weights
    const double *dft_cos;    // n_fft rows of n_bins values, window folded in
    const double *dft_sin;
    const double *filterbank_t;  // the filterbank widened and transposed: n_bins rows of n_mels
};

// Reads the configuration, window and filterbank; 0, or -1 (the weights hold the message,
// except for a non-positive size, which the loader reports on its own).
int ga_mel_init(ga_mel *mel, ga_weights *weights);

// Frames that ga_mel_frames computes side by side, sharing each read of the tables.
constexpr int ga_mel_frames_at_once = 4;

// Doubles of scratch that one ga_mel_frame or ga_mel_frames call needs.
int ga_mel_scratch(const ga_mel *mel);

// One frame: reads n_fft samples, writes n_mels log energies. Safe to call concurrently
// with distinct scratch areas and outputs.
void ga_mel_frame(const ga_mel *mel, const float *samples, float *out, double *scratch);
// count frames hop_length samples apart, rows of n_mels; each the same bits as alone.
void ga_mel_frames(const ga_mel *mel, const float *samples, int count, float *out, double *scratch);
