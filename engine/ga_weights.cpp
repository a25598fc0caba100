#include "ga_weights.h"

#include <immintrin.h>
#ifdef __linux__
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ga_file.h"

namespace {

constexpr uint64_t width[5] = {4, 2, 4, 1, 1};
constexpr int name_buffer = 128;

uint32_t read_u32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint64_t read_u64(const uint8_t *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Element count of an entry whose dtype and ndim are in range; false when it overflows 64 bits.
bool element_count(const ga_tensor_entry *e, uint64_t *count) {
    uint64_t n = 1;
    for (uint32_t d = 0; d < e->ndim; ++d)
        if (__builtin_mul_overflow(n, uint64_t{e->dims[d]}, &n)) return false;
    *count = n;
    return true;
}

// An entry whose data lies inside the image and matches its shape. Lookups check again,
// because a failed validation leaves the table in place with its bad entries.
bool entry_ok(const ga_weights *w, const ga_tensor_entry *e) {
    if (e->dtype > 4 || e->ndim > 4 || e->name[95] != 0) return false;
    const uint64_t offset = e->offset, size = e->size;
    if (offset > w->size || size > w->size - offset) return false;
    uint64_t count, bytes;
    if (!element_count(e, &count) || __builtin_mul_overflow(count, width[e->dtype], &bytes))
        return false;
    return bytes == size;
}

int validate(ga_weights *w) {
    if (w->size < ga_weights_header_size || read_u64(w->data) != ga_weights_magic ||
        read_u32(w->data + 8) != ga_weights_version) {
        ga_weights_fail(w, "not a .gigaam v%u file", ga_weights_version);
        return -1;
    }
    const uint32_t count = read_u32(w->data + 12);
    if ((w->size - ga_weights_header_size) / sizeof(ga_tensor_entry) < count) {
        ga_weights_fail(w, "truncated tensor table");
        return -1;
    }
    w->count = count;
    w->table = reinterpret_cast<const ga_tensor_entry *>(w->data + ga_weights_header_size);
    for (uint32_t i = 0; i < count; ++i) {
        if (!entry_ok(w, &w->table[i])) {
            ga_weights_fail(w, "corrupt tensor entry %u", i);
            return -1;
        }
    }
    return 0;
}

void fail_memory(ga_weights *w, uint64_t bytes) {
    ga_weights_fail(w, "out of memory (%llu bytes)", static_cast<unsigned long long>(bytes));
}

// Appends an owned buffer; frees it and records the failure when the array cannot grow.
bool keep(ga_weights *w, void *buffer) {
    const uint64_t bytes = (w->buffer_count + 1) * sizeof(void *);
    void **grown = static_cast<void **>(std::realloc(w->buffers, bytes));
    if (!grown) {
        std::free(buffer);
        fail_memory(w, bytes);
        return false;
    }
    w->buffers = grown;
    w->buffers[w->buffer_count++] = buffer;
    return true;
}

const uint8_t *entry_data(const ga_weights *w, const ga_tensor_entry *e) {
    return w->data + e->offset;
}

// The first entry of that name, or NULL when there is none or it fails the bounds check.
const ga_tensor_entry *find_valid(const ga_weights *w, const char *name) {
    const ga_tensor_entry *e = ga_weights_find(w, name);
    return e && entry_ok(w, e) ? e : nullptr;
}

const ga_tensor_entry *find_shaped(ga_weights *w, int32_t rows, int32_t cols, const char *name) {
    const ga_tensor_entry *e = find_valid(w, name);
    if (!e) {
        ga_weights_fail(w, "missing tensor %s", name);
        return nullptr;
    }
    const bool fits = cols != 0 ? e->ndim == 2 && e->dims[0] == static_cast<uint32_t>(rows) &&
                                      e->dims[1] == static_cast<uint32_t>(cols)
                                : e->ndim == 1 && e->dims[0] == static_cast<uint32_t>(rows);
    if (!fits) {
        ga_weights_fail(w, "%s: expected shape [%d,%d]", name, rows, cols);
        return nullptr;
    }
    return e;
}

// Data may lie at any offset, but the engine reads tensors through typed pointers: a tensor
// that is not at its type's alignment is copied once into an owned buffer.
const void *aligned_data(ga_weights *w, const ga_tensor_entry *e, uint64_t bytes, size_t align) {
    const uint8_t *src = entry_data(w, e);
    if (reinterpret_cast<uintptr_t>(src) % align == 0) return src;
    void *copy = ga_weights_alloc(w, bytes);
    if (copy) std::memcpy(copy, src, bytes);
    return copy;
}

const float *as_floats(ga_weights *w, const ga_tensor_entry *e, uint64_t count) {
    if (e->dtype == GA_DTYPE_F32)
        return static_cast<const float *>(aligned_data(w, e, e->size, alignof(float)));
    if (e->dtype != GA_DTYPE_F16) {
        ga_weights_fail(w, "%s: not a float tensor", e->name);
        return nullptr;
    }
    float *out = static_cast<float *>(std::calloc(count ? count : 1, count ? sizeof(float) : 1));
    if (!out) {
        fail_memory(w, count * sizeof(float));
        return nullptr;
    }
    const uint8_t *src = entry_data(w, e);
    uint64_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(
            out + i,
            _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i))));
    for (; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        out[i] = _cvtsh_ss(h);
    }
    return keep(w, out) ? out : nullptr;
}

}  // namespace

#define GA_FORMAT_NAME(name, format)                     \
    char name[name_buffer];                              \
    do {                                                 \
        va_list args;                                    \
        va_start(args, format);                          \
        std::vsnprintf(name, sizeof name, format, args); \
        va_end(args);                                    \
    } while (0)

// Under AddressSanitizer every image and table is an allocation of its exact size, so that
// running past one is caught. Clang says so through __has_feature only.
#if defined(__SANITIZE_ADDRESS__)
#define GA_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GA_ADDRESS_SANITIZER 1
#endif
#endif

namespace {

// Memory for a model image, released with free. On Linux it is aligned to and rounded up to
// 2 MB pages, which the kernel is asked to use: reading a 300 MB model then takes a few
// hundred page faults instead of some seventy thousand, and the weights that every chunk
// streams sit in fewer TLB entries.
uint8_t *image_buffer(size_t length) {
#if defined(__linux__) && !defined(GA_ADDRESS_SANITIZER)
    constexpr size_t huge_page = size_t{2} << 20;
    if (length > SIZE_MAX - huge_page) return nullptr;
    const size_t rounded = (length + huge_page - 1) / huge_page * huge_page;
    void *p = std::aligned_alloc(huge_page, rounded);
    if (p) madvise(p, rounded, MADV_HUGEPAGE);
    return static_cast<uint8_t *>(p);
#else
    return static_cast<uint8_t *>(std::malloc(length));
#endif
}

// Reads length bytes of the file into image. On Linux a large file is read in up to four
// ranges at once: most of a read into fresh memory is the kernel clearing the new pages, and
// each reader clears its own. A reader that cannot start leaves its range to the caller.
bool read_image(std::FILE *file, uint8_t *image, size_t length) {
#ifdef __linux__
    constexpr size_t piece = size_t{2} << 20, parallel_from = size_t{16} << 20;
    constexpr int readers = 4;
    if (length >= parallel_from) {
        struct range {
            int fd;
            uint8_t *image;
            size_t begin, end;
            bool ok;
            static void *read(void *arg) {
                range *r = static_cast<range *>(arg);
                size_t at = r->begin;
                while (at < r->end) {
                    const ssize_t n = pread(r->fd, r->image + at, r->end - at, off_t(at));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    at += size_t(n);
                }
                r->ok = at == r->end;
                return nullptr;
            }
        };
        range ranges[readers];
        pthread_t threads[readers];
        bool started[readers] = {};
        for (int i = 0; i < readers; ++i) {
            ranges[i] = {fileno(file), image, length / readers * i / piece * piece,
                         i == readers - 1 ? length : length / readers * (i + 1) / piece * piece,
                         false};
            if (i > 0)
                started[i] = pthread_create(&threads[i], nullptr, range::read, &ranges[i]) == 0;
        }
        bool ok = true;
        for (int i = 0; i < readers; ++i)
            if (!started[i]) range::read(&ranges[i]);
        for (int i = 0; i < readers; ++i) {
            if (started[i]) pthread_join(threads[i], nullptr);
            ok = ok && ranges[i].ok;
        }
        return ok;
    }
#endif
    std::setvbuf(file, nullptr, _IONBF, 0);  // straight into the image, not through a buffer
    return std::fread(image, 1, length, file) == length;
}

}  // namespace

int ga_weights_open(ga_weights *w, const char *path) {
    std::memset(w, 0, sizeof *w);
    errno = 0;
    std::FILE *file = ga_file_open_read(path);
    if (!file) {
        if (errno == ENOMEM)
            ga_weights_fail(w, "out of memory opening %s", path);
        else
            ga_weights_fail(w, "cannot open %s", path);
        return -1;
    }
    if (std::fseek(file, 0, SEEK_END) != 0) {
        ga_weights_fail(w, "cannot seek %s", path);
        std::fclose(file);
        return -1;
    }
    const long end = std::ftell(file);
    std::rewind(file);
    // The length is held in 32 bits: files of 2 GiB or more cannot be opened.
    if (end <= 0 || end > INT32_MAX) {
        ga_weights_fail(w, "empty %s", path);
        std::fclose(file);
        return -1;
    }
    const size_t length = static_cast<size_t>(end);
    uint8_t *image = image_buffer(length);
    if (!image || !read_image(file, image, length)) {
        if (image)
            ga_weights_fail(w, "cannot read %s", path);
        else
            ga_weights_fail(w, "out of memory for %s (%zu bytes)", path, length);
        std::free(image);
        std::fclose(file);
        return -1;
    }
    std::fclose(file);
    w->data = image;
    w->size = length;
    w->storage = GA_WEIGHTS_OWNED;
    return validate(w);
}

int ga_weights_open_memory(ga_weights *w, const void *image, uint64_t size) {
    std::memset(w, 0, sizeof *w);
    if (!image) {
        ga_weights_fail(w, "no model data");
        return -1;
    }
    w->data = static_cast<const uint8_t *>(image);
    w->size = size;
    w->storage = GA_WEIGHTS_BORROWED;
    return validate(w);
}

void ga_weights_close(ga_weights *w) {
    for (uint64_t i = 0; i < w->buffer_count; ++i) std::free(w->buffers[i]);
    std::free(w->buffers);
    w->buffers = nullptr;
    w->buffer_count = 0;
    w->arena = nullptr;
    w->arena_left = 0;
    w->arena_next = 0;
    if (w->storage == GA_WEIGHTS_OWNED) std::free(const_cast<uint8_t *>(w->data));
    w->data = nullptr;
    w->size = 0;
    w->storage = GA_WEIGHTS_BORROWED;
    w->count = 0;
    w->table = nullptr;
}

void ga_weights_fail(ga_weights *w, const char *format, ...) {
    if (w->error[0] != 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(w->error, sizeof w->error, format, args);
    va_end(args);
}

int ga_weights_failed(const ga_weights *w) {
    return w->error[0] != 0 ? 1 : 0;
}

int ga_weights_within(ga_weights *w, int64_t value, int64_t most, const char *format, ...) {
    if (value <= most) return 1;
    GA_FORMAT_NAME(name, format);
    ga_weights_fail(w, "%s %lld above %lld", name, static_cast<long long>(value),
                    static_cast<long long>(most));
    return 0;
}

void *ga_weights_alloc(ga_weights *w, uint64_t bytes) {
    // Derived tables (transposed projections, interleaved scales, a hundred or more of them)
    // take huge pages too: large ones their own, small ones cut from blocks that double from
    // 1 MB up to 32 MB, so that a small model stays small.
#if defined(GA_ADDRESS_SANITIZER)
    constexpr uint64_t large = 0;
#else
    constexpr uint64_t large = uint64_t{4} << 20;
#endif
    constexpr uint64_t first_block = uint64_t{1} << 20, last_block = uint64_t{32} << 20;
    if (bytes < large) {
        const uint64_t need = bytes < 64 ? 64 : (bytes + 63) / 64 * 64;
        if (need > w->arena_left) {
            uint64_t block = w->arena_next ? w->arena_next : first_block;
            while (block < need) block *= 2;
            uint8_t *fresh = image_buffer(block);
            if (!fresh) {
                fail_memory(w, block);
                return nullptr;
            }
            if (!keep(w, fresh)) return nullptr;
            w->arena = fresh;
            w->arena_left = block;
            w->arena_next = block < last_block ? 2 * block : block;
        }
        void *piece = w->arena;
        w->arena += need;
        w->arena_left -= need;
        std::memset(piece, 0, bytes);
        return piece;
    }
    const bool huge = bytes >= (uint64_t{4} << 20);
    void *buffer = huge ? image_buffer(bytes) : std::calloc(1, bytes ? bytes : 1);
    if (!buffer) {
        fail_memory(w, bytes);
        return nullptr;
    }
    if (huge) std::memset(buffer, 0, bytes);
    return keep(w, buffer) ? buffer : nullptr;
}

const ga_tensor_entry *ga_weights_find(const ga_weights *w, const char *name) {
    for (uint32_t i = 0; i < w->count; ++i)
        if (std::strncmp(w->table[i].name, name, sizeof w->table[i].name) == 0) return &w->table[i];
    return nullptr;
}

const float *ga_weights_mat(ga_weights *w, int32_t rows, int32_t cols, const char *format, ...) {
    GA_FORMAT_NAME(name, format);
    const ga_tensor_entry *e = find_shaped(w, rows, cols, name);
    if (!e) return nullptr;
    uint64_t count = 0;
    element_count(e, &count);
    return as_floats(w, e, count);
}

const uint16_t *ga_weights_mat_f16(ga_weights *w, int32_t rows, int32_t cols, const char *format,
                                   ...) {
    GA_FORMAT_NAME(name, format);
    const ga_tensor_entry *e = find_shaped(w, rows, cols, name);
    if (!e || e->dtype != GA_DTYPE_F16) return nullptr;
    return static_cast<const uint16_t *>(aligned_data(w, e, e->size, alignof(uint16_t)));
}

const int8_t *ga_weights_mat_i8(ga_weights *w, int32_t rows, int32_t cols, const char *format,
                                ...) {
    GA_FORMAT_NAME(name, format);
    const ga_tensor_entry *e = find_shaped(w, rows, cols, name);
    if (!e || e->dtype != GA_DTYPE_I8) return nullptr;
    return reinterpret_cast<const int8_t *>(entry_data(w, e));
}

const float *ga_weights_flat(ga_weights *w, uint64_t count, const char *format, ...) {
    GA_FORMAT_NAME(name, format);
    const ga_tensor_entry *e = find_valid(w, name);
    if (!e) {
        ga_weights_fail(w, "missing tensor %s", name);
        return nullptr;
    }
    uint64_t stored = 0;
    element_count(e, &stored);
    if (stored != count) {
        ga_weights_fail(w, "%s: expected %zu elements", name, static_cast<size_t>(count));
        return nullptr;
    }
    return as_floats(w, e, count);
}

const int32_t *ga_weights_i32(ga_weights *w, const char *name, int32_t *count) {
    if (count) *count = 0;
    const ga_tensor_entry *e = find_valid(w, name);
    uint64_t n = 0;
    if (!e || e->dtype != GA_DTYPE_I32 || !element_count(e, &n) || n > INT32_MAX) {
        ga_weights_fail(w, "missing int tensor %s", name);
        return nullptr;
    }
    if (count) *count = static_cast<int32_t>(n);
    return reinterpret_cast<const int32_t *>(entry_data(w, e));
}

const uint8_t *ga_weights_u8(ga_weights *w, const char *name, uint64_t *count) {
    if (count) *count = 0;
    const ga_tensor_entry *e = find_valid(w, name);
    if (!e || e->dtype != GA_DTYPE_U8) {
        ga_weights_fail(w, "missing byte tensor %s", name);
        return nullptr;
    }
    uint64_t n = 0;
    element_count(e, &n);
    if (count) *count = n;
    return entry_data(w, e);
}
