// The ".gigaam" model container: a 16-byte header, a table of fixed-size tensor entries and
// the tensors' raw bytes, opened from a file (read whole) or from a borrowed memory image.
// Lookups hand out pointers into the image wherever the stored type is the one asked for;
// the few converted buffers belong to the record. Errors go to a first-error latch.
#pragma once

#include <cstdint>

// Formats are checked as the C library's printf; MinGW's runtime takes the GNU forms (%zu).
#if defined(__MINGW32__)
#define GA_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define GA_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

enum {
    GA_DTYPE_F32 = 0,
    GA_DTYPE_F16 = 1,
    GA_DTYPE_I32 = 2,
    GA_DTYPE_U8 = 3,
    GA_DTYPE_I8 = 4,
};

enum { GA_WEIGHTS_BORROWED = 0, GA_WEIGHTS_OWNED = 2 };

constexpr uint64_t ga_weights_magic = 0x31424D4141474947ull;  // "GIGAAMB1"
constexpr uint32_t ga_weights_version = 1;
constexpr uint64_t ga_weights_header_size = 16;

// One table entry exactly as stored (136 bytes, little-endian). Packed, because a borrowed
// image may place the table at any address.
struct __attribute__((packed)) ga_tensor_entry {
    char name[96];  // NUL-terminated; byte 95 is 0
    uint32_t dtype;
    uint32_t ndim;     // 0 to 4; 0 is a scalar
    uint32_t dims[4];  // dims[0] outermost; only the first ndim count
    uint64_t offset;   // data start, from the start of the image
    uint64_t size;     // data length in bytes
};
static_assert(sizeof(ga_tensor_entry) == 136, "table entries are 136 bytes");

struct ga_weights {
    const uint8_t *data;
    uint64_t size;
    uint32_t storage;  // GA_WEIGHTS_OWNED or GA_WEIGHTS_BORROWED
    uint32_t count;    // table entries; 0 until the header and table size have passed
    const ga_tensor_entry *table;
    void **buffers;  // heap buffers the record owns
    uint64_t buffer_count;
    uint8_t *arena;  // the unused rest of the block that small derived tables are cut from
    uint64_t arena_left, arena_next;  // its bytes, and the size of the block after it
    char error[256];                  // empty while no error is recorded
};

// 0, or -1 with an error recorded. Both clear the record first.
int ga_weights_open(ga_weights *w, const char *path);
// The image is borrowed and must outlive the record.
int ga_weights_open_memory(ga_weights *w, const void *image, uint64_t size);
// Frees the owned buffers and an owned image; the error text stays. Safe after a failed open.
void ga_weights_close(ga_weights *w);

// Records the text only when no error is recorded yet.
void ga_weights_fail(ga_weights *w, const char *format, ...) GA_PRINTF(2, 3);
int ga_weights_failed(const ga_weights *w);
// 1 when value is at most `most`; otherwise 0, with "NAME VALUE above MOST" recorded. For the
// sizes a file sets that buffers or loops grow with: a file of a few kilobytes must not make
// loading or a stream ask for gigabytes or for minutes per frame. The name is a printf format.
int ga_weights_within(ga_weights *w, int64_t value, int64_t most, const char *format, ...)
    GA_PRINTF(4, 5);

// A zeroed buffer of bytes (1 byte for 0) owned by the record; NULL and "out of memory".
void *ga_weights_alloc(ga_weights *w, uint64_t bytes);

// The first entry of that name, or NULL; records nothing.
const ga_tensor_entry *ga_weights_find(const ga_weights *w, const char *name);

// Float data of a 1-D tensor [rows] (cols 0) or a 2-D tensor [rows, cols]: f32 in place,
// f16 widened into an owned buffer. The name is a printf format.
const float *ga_weights_mat(ga_weights *w, int32_t rows, int32_t cols, const char *format, ...)
    GA_PRINTF(4, 5);
// Probes: the raw data in place when shape and dtype fit; another dtype gives NULL and records
// nothing, a missing tensor or a wrong shape records as ga_weights_mat does.
const uint16_t *ga_weights_mat_f16(ga_weights *w, int32_t rows, int32_t cols, const char *format,
                                   ...) GA_PRINTF(4, 5);
const int8_t *ga_weights_mat_i8(ga_weights *w, int32_t rows, int32_t cols, const char *format, ...)
    GA_PRINTF(4, 5);
// Float data of a tensor of any rank holding exactly count elements.
const float *ga_weights_flat(ga_weights *w, uint64_t count, const char *format, ...)
    GA_PRINTF(3, 4);

// Integer and byte tensors by plain name; NULL and a count of 0 when missing or of another dtype.
const int32_t *ga_weights_i32(ga_weights *w, const char *name, int32_t *count);
const uint8_t *ga_weights_u8(ga_weights *w, const char *name, uint64_t *count);
