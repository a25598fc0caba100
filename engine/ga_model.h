// A loaded model: the image, its weights bound to every module, and the chunk sizes it
// supports. Streams and batches read it and never change it.
#pragma once

#include <cstdint>

#include "ga_decoder.h"
#include "ga_encoder.h"
#include "ga_frontend.h"
#include "ga_mel.h"
#include "ga_weights.h"
#include "gigaam.h"

struct gigaam_model {
    ga_weights weights;  // first: model and weights share one lifetime
    ga_mel mel;
    ga_frontend frontend;
    ga_encoder encoder;
    ga_head heads[GIGAAM_MAX_HEADS];
    int32_t head_count;
    int32_t subsampling;  // mel frames per encoder frame
    int32_t context_count;
    const int32_t *context_frames;  // Tc of each context, inside the image
    const int32_t *left_context;    // L of each context, inside the image
};

// The loading behind gigaam_model_load (path set) and gigaam_model_load_memory (path NULL),
// for a processor that has the instruction sets.
gigaam_model *ga_model_load(const char *path, const void *image, uint64_t size, char *err,
                            size_t err_size);

// The context for chunk_ms (0: the largest), or -1.
int32_t ga_model_context(const gigaam_model *m, int32_t chunk_ms);

// Mel rows per chunk, or -1 when the context is too large to address.
int32_t ga_model_mel_chunk(const gigaam_model *m, int32_t context);
