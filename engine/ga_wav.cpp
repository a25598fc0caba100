/*
 * Turns a RIFF/WAVE image into one mono float per frame. ga_wav_read loads the file into a
 * temporary buffer and hands it to ga_wav_parse, which first walks the chunk list for the format
 * and the sample bytes and only then decodes. The decoded array is separate from the image, so the
 * reader frees the image whatever the result. Failures go through fail, which writes the message
 * and supplies the -1 that is returned.
 */
#include "ga_wav.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ga_file.h"

namespace {

constexpr uint16_t kTagPcm = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

int fail(const char *path, const char *reason, char *err, size_t err_size) {
    if (err && err_size > 0) std::snprintf(err, err_size, "%s: %s", path, reason);
    return -1;
}

// A failed allocation is told apart from a file that cannot be read, with what was asked for.
int fail_memory(const char *path, uint64_t bytes, char *err, size_t err_size) {
    char reason[64];
    std::snprintf(reason, sizeof reason, "out of memory (%llu bytes)",
                  static_cast<unsigned long long>(bytes));
    return fail(path, reason, err, err_size);
}

uint16_t u16_at(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t u32_at(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int ga_wav_parse(const char *path, const uint8_t *bytes, size_t size, float **samples,
                 uint64_t *frames, uint32_t *sample_rate, char *err, size_t err_size) {
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return fail(path, "not a RIFF/WAVE file", err, err_size);

    uint16_t tag = 0, channels = 0, bits = 0;
    const uint8_t *data = nullptr;
    uint64_t data_len = 0;
    bool have_data = false;
    uint64_t off = 12;
    while (off + 8 <= size) {
        const uint8_t *id = bytes + off;
        uint64_t len = u32_at(bytes + off + 4);
        const uint64_t body = off + 8;
        // A length that runs past the image is cut to what is there: in a 100-byte file, a body at
        // 44 that claims 1000 bytes gets 56.
        if (len > size - body) len = size - body;
        const uint8_t *chunk = bytes + body;
        if (std::memcmp(id, "fmt ", 4) == 0 && len >= 16) {
            tag = u16_at(chunk);
            channels = u16_at(chunk + 2);
            *sample_rate = u32_at(chunk + 4);
            bits = u16_at(chunk + 14);
            // The extensible form keeps its real format tag in the first two bytes of the
            // subformat field, at offset 24, hence the 26 bytes.
            if (tag == kTagExtensible && len >= 26) tag = u16_at(chunk + 24);
        } else if (std::memcmp(id, "data", 4) == 0) {
            // Only noted here, because the format chunk may still follow; a later data chunk
            // replaces an earlier one.
            data = chunk;
            data_len = len;
            have_data = true;
        }
        // Chunks are padded to an even length: a 5-byte body advances by 6.
        off = body + len + (len & 1);
    }

    const bool pcm16 = tag == kTagPcm && bits == 16;
    const bool float32 = tag == kTagFloat && bits == 32;
    // Zero channels must be refused here, since the frame size is a divisor below.
    if (!have_data || channels == 0 || !(pcm16 || float32))
        return fail(path, "need PCM16 or float32 audio", err, err_size);

    const uint64_t sample_bytes = bits / 8;
    const uint64_t frame_bytes = channels * sample_bytes;
    // Rounds down, so a partial last frame is dropped: 10 bytes of 16-bit stereo give 2 frames.
    const uint64_t count = data_len / frame_bytes;
    const uint64_t out_bytes = count > 0 ? count * sizeof(float) : sizeof(float);
    float *out = static_cast<float *>(std::malloc(out_bytes));
    if (!out) return fail_memory(path, out_bytes, err, err_size);
    if (count == 0) out[0] = 0.0f;

    const float channel_count = static_cast<float>(channels);
    for (uint64_t f = 0; f < count; ++f) {
        const uint8_t *p = data + f * frame_bytes;
        float sum = 0.0f;
        for (uint16_t c = 0; c < channels; ++c, p += sample_bytes) {
            if (pcm16) {
                // The cast to int16_t restores the sign; -32768 becomes -1.0 and 16384 becomes
                // 0.5.
                sum += static_cast<float>(static_cast<int16_t>(u16_at(p))) * 0x1p-15f;
            } else {
                float v;
                // Copied rather than read through a float pointer, because the data may start at
                // an unaligned address.
                std::memcpy(&v, p, sizeof v);
                sum += v;
            }
        }
        out[f] = sum / channel_count;
    }
    *samples = out;
    *frames = count;
    return 0;
}

int ga_wav_read(const char *path, float **samples, uint64_t *frames, uint32_t *sample_rate,
                char *err, size_t err_size) {
    // Cleared so that an ENOMEM left by an earlier call is not taken for this one's.
    errno = 0;
    std::FILE *file = ga_file_open_read(path);
    if (!file)
        return errno == ENOMEM ? fail(path, "out of memory", err, err_size)
                               : fail(path, "cannot read file", err, err_size);
    uint8_t *bytes = nullptr;
    int32_t length = 0;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    if (ok) {
        // The length is held in 32 bits: a larger file must not wrap round to a short one.
        const long end = std::ftell(file);
        // Zero stands for an empty file, a failed ftell and a file that is too long; all three end
        // as "cannot read file".
        length = end > 0 && end <= INT32_MAX ? static_cast<int32_t>(end) : 0;
        ok = length > 0 && std::fseek(file, 0, SEEK_SET) == 0;
    }
    bool no_memory = false;
    if (ok) {
        bytes = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(length)));
        no_memory = !bytes;
        ok = bytes &&
             std::fread(bytes, 1, static_cast<size_t>(length), file) == static_cast<size_t>(length);
    }
    std::fclose(file);
    int rc = ok          ? ga_wav_parse(path, bytes, static_cast<size_t>(length), samples, frames,
                                        sample_rate, err, err_size)
             : no_memory ? fail_memory(path, static_cast<uint64_t>(length), err, err_size)
                         : fail(path, "cannot read file", err, err_size);
    std::free(bytes);
    return rc;
}
