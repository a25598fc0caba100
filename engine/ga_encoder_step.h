// The encoder's step over a batch of streams.
#pragma once

#include <cstdint>

#include "ga_encoder.h"

// One chunk of n streams: rows holds n x chunk rows of dim floats, stream after stream, and
// is overwritten with the encoder's output; valid[i] (0 to chunk) counts stream i's real
// frames. Rows at and past a stream's valid count hold meaningless values afterwards.
void ga_encoder_step(const ga_encoder *encoder, ga_encoder_state *const *states, int32_t n,
                     ga_encoder_work *work, float *rows, const int32_t *valid);
