/* The public header as a C program sees it: one load, one stream, one text. */
#include <string.h>

#include "gigaam.h"

size_t gigaam_text_length_from_c(const void *image, uint64_t size, const float *samples,
                                 uint64_t count) {
    char err[256];
    gigaam_model *model = gigaam_model_load_memory(image, size, err, sizeof err);
    if (!model) return (size_t)-1;
    gigaam_stream_config config = {0, 1u, 1};
    gigaam_stream *stream = gigaam_stream_new(model, &config);
    size_t length = (size_t)-1;
    if (stream && gigaam_stream_feed(stream, samples, count) == GIGAAM_OK &&
        gigaam_stream_flush(stream) == GIGAAM_OK)
        length = strlen(gigaam_stream_text(stream, 0));
    gigaam_stream_free(stream);
    gigaam_model_free(model);
    return length;
}
