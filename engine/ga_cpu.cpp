// Built without the engine's instruction-set flags (see CMakeLists.txt), so that a processor
// without them is told so instead of stopping at the first instruction it lacks. The public
// loaders live here for the same reason: every model, and so every stream, passes through
// them, and nothing built with those flags runs before they have checked.
#include "ga_cpu.h"

#include <cpuid.h>

#include <cstdint>
#include <cstdio>

#include "ga_model.h"

namespace {

// XCR0: which register states the system saves on a context switch.
uint32_t saved_register_states() {
    uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

constexpr uint32_t kSseAndAvxState = 0x6;

const char *missing_now() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    bool avx2 = false, fma = false, f16c = false;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        // All three use the 256-bit registers, which are only usable when the system saves them.
        const bool wide = (c & bit_OSXSAVE) && (c & bit_AVX) &&
                          (saved_register_states() & kSseAndAvxState) == kSseAndAvxState;
        fma = wide && (c & bit_FMA);
        f16c = wide && (c & bit_F16C);
        if (wide && __get_cpuid_count(7, 0, &a, &b, &c, &d)) avx2 = (b & bit_AVX2) != 0;
    }
    static const char *const names[8] = {
        nullptr, "AVX2",          "FMA",          "AVX2 and FMA",
        "F16C",  "AVX2 and F16C", "FMA and F16C", "AVX2, FMA and F16C",
    };
    return names[(avx2 ? 0 : 1) | (fma ? 0 : 2) | (f16c ? 0 : 4)];
}

gigaam_model *refuse(const char *missing, char *err, size_t err_size) {
    if (err && err_size > 0)
        std::snprintf(err, err_size, "the processor lacks %s, which the engine needs", missing);
    return nullptr;
}

}  // namespace

const char *ga_cpu_missing(void) {
    static const char *const missing = missing_now();
    return missing;
}

gigaam_model *gigaam_model_load(const char *path, char *err, size_t err_size) {
    if (const char *missing = ga_cpu_missing()) return refuse(missing, err, err_size);
    return ga_model_load(path ? path : "", nullptr, 0, err, err_size);
}

gigaam_model *gigaam_model_load_memory(const void *image, uint64_t size, char *err,
                                       size_t err_size) {
    if (const char *missing = ga_cpu_missing()) return refuse(missing, err, err_size);
    return ga_model_load(nullptr, image, size, err, err_size);
}
