// Any bytes as a model image: open it, then ask every lookup about every entry (valid or not)
// with its own shape and with wrong ones, reading the first and last byte of every result.
#include <cstdint>
#include <cstring>

#include "ga_weights.h"

namespace {

volatile uint8_t sink;

void touch(const void *data, uint64_t bytes) {
    if (!data || bytes == 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    sink = p[0];
    sink = p[bytes - 1];
}

uint64_t elements(const ga_tensor_entry *e) {
    uint64_t count = 1;
    for (uint32_t d = 0; d < e->ndim && d < 4; ++d) count *= e->dims[d];
    return count;
}

// Asks with the shape of entry e; a duplicate name is answered from its first entry, whose
// size is what a returned pointer may be read over.
void ask(ga_weights *w, const ga_tensor_entry *e) {
    char name[97];
    std::memcpy(name, e->name, 96);
    name[96] = 0;
    const int32_t rows = e->ndim > 0 ? static_cast<int32_t>(e->dims[0]) : 1;
    const int32_t cols = e->ndim > 1 ? static_cast<int32_t>(e->dims[1]) : 0;
    const ga_tensor_entry *first = ga_weights_find(w, name);
    if (!first) return;
    const uint64_t count = elements(first);

    touch(ga_weights_mat(w, rows, cols, "%s", name), count * 4);
    touch(ga_weights_mat(w, static_cast<int32_t>(uint32_t(rows) + 1), cols, "%s", name), 1);
    touch(ga_weights_mat_f16(w, rows, cols, "%s", name), count * 2);
    touch(ga_weights_mat_i8(w, rows, cols, "%s", name), count);
    touch(ga_weights_flat(w, elements(e), "%s", name), count * 4);
    int32_t ints = 0;
    touch(ga_weights_i32(w, name, &ints), uint64_t(ints) * 4);
    uint64_t bytes = 0;
    touch(ga_weights_u8(w, name, &bytes), bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ga_weights w;
    ga_weights_open_memory(&w, data, size);
    // Lookups scan the table, so a bounded number of entries keeps each run quick.
    for (uint32_t i = 0; i < w.count && i < 32; ++i) ask(&w, &w.table[i]);
    int32_t n = 0;
    touch(ga_weights_i32(&w, "config.n_mels", &n), uint64_t(n) * 4);
    touch(ga_weights_alloc(&w, 16), 16);
    ga_weights_close(&w);
    return 0;
}
