/*
 * Puts one shared countdown in front of the allocation functions, which return null when it runs
 * out and otherwise pass the call to the C library's own entry points.
 */
#include "failing_allocation.h"

#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}

namespace {

// Tests arm it on one thread and start no others while armed.
long countdown = -1;
bool fired = false;

bool fail_now() {
    if (countdown < 0) return false;
    // With countdown 2, two calls pass and leave 0; the third fails and leaves -1, which disarms
    // the countdown.
    if (countdown-- > 0) return false;
    fired = true;
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {
void *malloc(size_t size) {
    return fail_now() ? nullptr : __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    return fail_now() ? nullptr : __libc_calloc(count, size);
}
void *realloc(void *p, size_t size) {
    // A failed realloc leaves the block at p allocated and unchanged, as the standard requires.
    return fail_now() ? nullptr : __libc_realloc(p, size);
}
void *aligned_alloc(size_t alignment, size_t size) {
    return fail_now() ? nullptr : __libc_memalign(alignment, size);
}
void free(void *p) {
    __libc_free(p);
}
}

namespace testing_model {

failing_allocation::failing_allocation(long n) {
    fired = false;
    countdown = n;
}

failing_allocation::~failing_allocation() {
    // Needed when fewer than n + 1 allocations came, or a later one would fail.
    countdown = -1;
}

bool failing_allocation::failed() const {
    return fired;
}

}  // namespace testing_model
