// Memory read bandwidth of this machine, for setting the pipeline's speed beside the floor
// that streaming the model's weights once per chunk puts under it.
#pragma once

// Bytes per second that `threads` threads reading a buffer far larger than the caches reach
// together: the best of a few passes, each thread on a slice of its own.
double read_bandwidth(int threads);
