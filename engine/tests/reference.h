// Plain, unoptimised formulations of the front end and the encoder in double precision,
// written from the model's tensors as stored in the file (no re-layouts), to check the
// engine's results within a tolerance.
#pragma once

#include <vector>

#include "float_model.h"

namespace testing_model {

// The front end over a whole signal of frames x n_mels values (frames a multiple of 4),
// preceded by silence: frames / 4 rows of the model width.
std::vector<double> reference_frontend(const float_model &m, const std::vector<float> &mel,
                                       int frames);

// The encoder for one stream, chunk after chunk, with its own caches.
class reference_encoder {
  public:
    reference_encoder(const float_model &m, int dim, int chunk, int left);
    // rows: chunk x dim values, of which the first valid frames are real; returns chunk x dim
    // values, meaningful for the valid rows only.
    std::vector<double> step(const std::vector<float> &rows, int valid);

  private:
    struct layer_cache {
        std::vector<std::vector<double>> keys, values, conv;  // past rows, oldest first
    };
    const float_model &m_;
    int dim_, chunk_, left_;
    std::vector<std::vector<layer_cache>> caches_;
};

}  // namespace testing_model
