/* gigaam: on-device streaming RNN-T speech recognition.
 *
 * Usage (error handling left out):
 *
 *   char err[256]; gigaam_model *model = gigaam_model_load("model.gigaam", err, sizeof err);
 *   gigaam_stream *stream = gigaam_stream_new(model, NULL);
 *   gigaam_stream_feed(stream, samples, count);   (as often as audio arrives)
 *   gigaam_stream_flush(stream);  puts(gigaam_stream_text(stream, 0));
 *   gigaam_stream_free(stream);   gigaam_model_free(model);
 *
 * Handles. A model is loaded once and then only read. A stream recognises one audio signal
 * (mono float samples at gigaam_model_sample_rate, nominally in [-1, 1]) chunk by chunk. A
 * batch runs one chunk of several streams of the same model and chunk size together.
 *
 * Ownership. The caller frees every handle it created: streams and batches first, then their
 * model. Texts and token arrays returned by a stream belong to the stream and stay valid until
 * the stream next decodes a chunk (feed, step, flush, batch step), is reset or is freed.
 * A model loaded from memory borrows the caller's image, which must stay valid and unchanged
 * until the model is freed.
 *
 * Threads. A loaded model is read-only: any number of threads may use it at once, each through
 * its own streams and batches, and the model queries need no lock. One stream, or one batch
 * with the streams of its current step, is driven by one thread at a time. A stream or batch
 * created with threads > 1 owns a worker pool of that many threads (the caller included).
 *
 * Statuses. Stream and batch operations return GIGAAM_OK (0) or a negative status:
 *   GIGAAM_EMISUSE   -1  misuse, or nothing ready (a step without a whole chunk)
 *   GIGAAM_ENOMEM    -2  out of memory, or a head whose text or token list could not grow
 *   GIGAAM_EFINISHED -3  the stream has been flushed; reset it to use it again
 * The library prints nothing; loading reports its first error through the caller's buffer.
 *
 * NULL. Every function takes NULL for any handle or pointer and answers with its error value:
 * loading fails ("cannot open " for a NULL path, "no model data" for a NULL image), creation
 * gives NULL, stream and batch operations give GIGAAM_EMISUSE (so do samples NULL with a count
 * above 0), ready, frames, sample_rate, frame_ms, context_count and head_count give 0,
 * context_ms and head give -1, texts, tokens and head names give NULL (tokens with a count of
 * 0), and free, reset and set_tap do nothing. Paths are UTF-8 on every platform.
 */
#ifndef GIGAAM_H
#define GIGAAM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { GIGAAM_OK = 0, GIGAAM_EMISUSE = -1, GIGAAM_ENOMEM = -2, GIGAAM_EFINISHED = -3 };

enum { GIGAAM_MAX_HEADS = 8 };

/* Tap kinds: the chunk's log-mel frames (width n_mels) and its encoder output (width D). */
enum { GIGAAM_TAP_MEL = 0, GIGAAM_TAP_ENCODER = 1 };

typedef struct gigaam_model gigaam_model;
typedef struct gigaam_stream gigaam_stream;
typedef struct gigaam_batch gigaam_batch;

typedef struct gigaam_stream_config {
    /* Chunk duration in ms: one of gigaam_model_context_ms; 0 takes the model's largest. */
    int32_t chunk_ms;
    /* Bit i enables head i; bits beyond the model's heads are ignored, and a mask that
     * enables none of them enables all. */
    uint32_t head_mask;
    /* Threads for this stream including the caller; 1 or less means no worker pool. */
    int32_t threads;
} gigaam_stream_config;

/* Observer called during every chunk. Kind GIGAAM_TAP_MEL: `frames` valid rows of `width`
 * floats. Kind GIGAAM_TAP_ENCODER: the chunk's encoder rows, of which the first `frames` are
 * valid. The data is valid only during the call and must not be changed. */
typedef void (*gigaam_tap_fn)(void *user, int32_t kind, const float *data, int32_t frames,
                              int32_t width);

/* ---- Models ---- */

/* Load a ".gigaam" file. NULL on failure, with the first error written into err (cut to
 * err_size - 1 characters and terminated; nothing is written when err is NULL or err_size 0).
 * The engine runs on AVX2, FMA and F16C only: on a processor without them loading fails with
 * "the processor lacks ..." naming what is missing, so no stream or batch is ever made. Sizes
 * that the file sets past their bounds (far above any real model's) fail with the value named. */
gigaam_model *gigaam_model_load(const char *path, char *err, size_t err_size);
/* The same from a memory image, which is borrowed (see Ownership). */
gigaam_model *gigaam_model_load_memory(const void *image, uint64_t size, char *err,
                                       size_t err_size);
void gigaam_model_free(gigaam_model *model); /* NULL is ignored */

int32_t gigaam_model_sample_rate(const gigaam_model *model);
/* Duration of one encoder frame in ms. */
int32_t gigaam_model_frame_ms(const gigaam_model *model);
/* Supported chunk sizes ("contexts") and their durations in ms; -1 for an index out of range. */
int32_t gigaam_model_context_count(const gigaam_model *model);
int32_t gigaam_model_context_ms(const gigaam_model *model, int32_t index);
/* Decoder heads: their number, the name of head `index` (NULL out of range), and the index of
 * the first head named exactly `name` (-1 when none is). */
int32_t gigaam_model_head_count(const gigaam_model *model);
const char *gigaam_model_head_name(const gigaam_model *model, int32_t index);
int32_t gigaam_model_head(const gigaam_model *model, const char *name);
/* Name of the compute kernels, "avx2". */
const char *gigaam_backend(void);

/* ---- Streams ---- */

/* NULL config: the largest chunk, every head, no worker pool. NULL when the chunk size is not
 * one of the model's, the model has no contexts, a thread cannot start or memory runs out. */
gigaam_stream *gigaam_stream_new(const gigaam_model *model, const gigaam_stream_config *config);
void gigaam_stream_free(gigaam_stream *stream); /* NULL is ignored */
/* Back to a new stream's state (open, no audio, empty texts); chunk, heads, pool and tap stay. */
void gigaam_stream_reset(gigaam_stream *stream);
void gigaam_stream_set_tap(gigaam_stream *stream, gigaam_tap_fn tap, void *user);

/* Append samples and run every chunk that becomes complete: 0, -2 or -3.
 * After -2 from memory, the audio already appended is kept: the next append or flush first
 * computes its waiting frames, so nothing is lost once memory is available again. */
int gigaam_stream_feed(gigaam_stream *stream, const float *samples, uint64_t count);
/* The same for 16-bit samples, each taken as x / 32768; a count of 0 always gives 0. */
int gigaam_stream_feed_i16(gigaam_stream *stream, const int16_t *samples, uint64_t count);
/* Append samples and compute their log-mel frames only; run the chunks with
 * gigaam_stream_step (for one stream) or gigaam_batch_step (for several). 0, -2 or -3. */
int gigaam_stream_push(gigaam_stream *stream, const float *samples, uint64_t count);
int gigaam_stream_push_i16(gigaam_stream *stream, const int16_t *samples, uint64_t count);
/* Number of whole chunks waiting (0 for a finished stream). */
int gigaam_stream_ready(const gigaam_stream *stream);
/* Run one waiting chunk: 0 or -2; -1 when none waits or the stream is finished. */
int gigaam_stream_step(gigaam_stream *stream);
/* Run everything still pending, the last chunk partial, and finish the stream: 0 or -2.
 * When several whole chunks wait (pushed and not stepped), they all run first, in order, so
 * no pending audio is dropped; the result is -2 when any of them failed to decode. A second
 * flush returns 0 and does nothing. If the waiting frames cannot even be computed for lack of
 * memory, flush returns -2 and leaves the stream open, so that it may be flushed again. */
int gigaam_stream_flush(gigaam_stream *stream);

/* Text of head `head` (UTF-8, terminated), or NULL for a head out of range or not enabled. */
const char *gigaam_stream_text(gigaam_stream *stream, int32_t head);
/* Text added since the previous take ("" when nothing is new), or NULL as for text. */
const char *gigaam_stream_take(gigaam_stream *stream, int32_t head);
/* Token ids emitted by the head, oldest first, with their count; NULL and 0 for a head out of
 * range or not enabled, and NULL until the head's first token. */
const int32_t *gigaam_stream_tokens(gigaam_stream *stream, int32_t head, uint64_t *count);
/* Encoder frames decoded since creation or reset. */
int32_t gigaam_stream_frames(const gigaam_stream *stream);

/* ---- Batches ---- */

/* A batch for up to `capacity` streams of `model` with chunk duration chunk_ms (0: largest),
 * with a worker pool when threads > 1. NULL as for gigaam_stream_new, or capacity <= 0. */
gigaam_batch *gigaam_batch_new(const gigaam_model *model, int32_t chunk_ms, int32_t capacity,
                               int32_t threads);
void gigaam_batch_free(gigaam_batch *batch); /* NULL is ignored */
/* Run one chunk of each of the n streams (pushed, each with at least one whole chunk waiting,
 * of the batch's model and chunk size). 0 or -2 (a stream's heads failed to decode; its chunk
 * is still consumed); -1 for n <= 0, n > capacity, or any unsuitable stream, and then nothing
 * has changed. The result equals stepping each stream on its own. */
int gigaam_batch_step(gigaam_batch *batch, gigaam_stream *const *streams, int32_t n);

#ifdef __cplusplus
}
#endif

#endif /* GIGAAM_H */
