// WAV reader: RIFF/WAVE files of 16-bit PCM or 32-bit float samples, mixed down to mono.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the whole file at path. On success *samples is a heap array (free it with free())
// holding one float per frame, the channels averaged; a file with less than one whole frame
// gives a one-float array and *frames 0. *sample_rate is copied from the format chunk as soon
// as one is seen, so it may be set even when the call fails.
// Returns 0, or -1 with "path: reason" written into err (cut to err_size - 1 characters;
// nothing is written when err is NULL or err_size 0).
int ga_wav_read(const char *path, float **samples, uint64_t *frames, uint32_t *sample_rate,
                char *err, size_t err_size);

// The same on a file image already in memory; path only names it in the error text.
int ga_wav_parse(const char *path, const uint8_t *bytes, size_t size, float **samples,
                 uint64_t *frames, uint32_t *sample_rate, char *err, size_t err_size);
