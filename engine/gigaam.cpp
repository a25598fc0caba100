// The public interface's streams and batches: samples to mel frames to chunks through the
// front end, the encoder and the heads.
#include "gigaam.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ga_encoder_step.h"
#include "ga_model.h"
#include "ga_pool.h"

// Working memory for one step of up to capacity streams. Slot k of every array belongs to the k-th
// stream of the current step, and nothing in them identifies a stream between steps.
struct gigaam_batch {
    // Borrowed, like the stream's model pointer: neither free function releases it, and it must
    // stay alive as long as they do.
    const gigaam_model *model;
    int32_t context;
    int32_t context_frames;  // Tc
    int32_t mel_chunk;       // T
    int32_t capacity;
    ga_pool *pool;
    ga_encoder_work work;
    float *features;  // capacity x Tc x D
    int32_t *frames;
    // Real mel rows in each slot's chunk; below mel_chunk only for the last chunk of a flushed
    // stream.
    int32_t *mel_used;
    int32_t *status;
    // Pointers into the streams, filled in again by each step; freeing the batch frees only the
    // array.
    ga_encoder_state **states;
};

// One audio stream. Samples collect in samples, become rows in mel as soon as whole frames exist,
// and leave mel one chunk at a time through a batch, its own or a shared one. The front end,
// encoder and head states carry the context from chunk to chunk.
struct gigaam_stream {
    const gigaam_model *model;
    int32_t context;
    int32_t context_frames;  // Tc
    int32_t mel_chunk;       // T
    // Bit h set means head h is decoded; heads left out have no initialized state.
    uint32_t head_mask;
    uint32_t finished;
    int32_t frames;
    ga_frontend_state frontend_state;
    ga_encoder_state encoder_state;
    gigaam_batch *batch;  // capacity 1, with the stream's pool
    ga_head_state head_states[GIGAAM_MAX_HEADS];
    // Samples not yet consumed by frames; after an extraction fewer than n_fft remain.
    float *samples;
    uint64_t sample_count;
    uint64_t sample_capacity;
    float *mel;  // rows of n_mels
    int32_t mel_frames;
    int32_t mel_capacity;
    double *mel_scratch;  // one slice per pool thread
    gigaam_tap_fn tap;
    void *tap_user;
};

namespace {

// Below this many new frames the caller computes them alone instead of waking the pool.
constexpr int32_t kPoolFramesFrom = 8;
constexpr uint64_t kI16Block = 2048;

template <typename T>
T *alloc_zeroed(uint64_t count) {
    // A count of 0 still asks for one element, so NULL can only mean that memory ran out.
    return static_cast<T *>(std::calloc(count ? count : 1, sizeof(T)));
}

gigaam_batch *batch_new(const gigaam_model *m, int32_t context, int32_t capacity, int32_t threads) {
    // gigaam_batch_new passes on the result of ga_model_context unchecked, so a negative context
    // is turned away here.
    if (context < 0 || capacity <= 0) return nullptr;
    const int32_t T = ga_model_mel_chunk(m, context);
    if (T < 0) return nullptr;
    // Zeroed memory is what lets gigaam_batch_free clean up a batch that was only partly built.
    gigaam_batch *b = alloc_zeroed<gigaam_batch>(1);
    if (!b) return nullptr;
    b->model = m;
    b->context = context;
    b->context_frames = ga_i32_at(m->context_frames, context);
    b->mel_chunk = T;
    b->capacity = capacity;
    const uint64_t rows =
        static_cast<uint64_t>(capacity) * static_cast<uint64_t>(b->context_frames);
    b->features = alloc_zeroed<float>(rows * static_cast<uint64_t>(m->frontend.out_dim));
    b->frames = alloc_zeroed<int32_t>(capacity);
    b->mel_used = alloc_zeroed<int32_t>(capacity);
    b->status = alloc_zeroed<int32_t>(capacity);
    b->states = alloc_zeroed<ga_encoder_state *>(capacity);
    bool ok = b->features && b->frames && b->mel_used && b->status && b->states;
    if (ok && threads > 1) {
        // With one thread or fewer the pool stays NULL, which the pool functions accept as a pool
        // of one.
        b->pool = ga_pool_new(threads);
        ok = b->pool != nullptr;
    }
    ok = ok && ga_encoder_work_init(&m->encoder, &b->work, b->context_frames,
                                    ga_i32_at(m->left_context, context), capacity) == 0;
    if (!ok) {
        gigaam_batch_free(b);
        return nullptr;
    }
    // The encoder's work record only shares the pool; gigaam_batch_free releases it through
    // batch->pool.
    b->work.pool = b->pool;
    return b;
}

// Takes a NULL stream and any head number, so the public getters can pass their arguments straight
// in. The range is checked before the shift.
bool head_enabled(const gigaam_stream *s, int32_t head) {
    return s && head >= 0 && head < s->model->head_count && ((s->head_mask >> head) & 1u);
}

// First output row of slot k. The product is widened to 64 bits first, as large batches could
// exceed 32.
float *stream_rows(const gigaam_batch *b, int32_t k) {
    return b->features + static_cast<int64_t>(k) * b->context_frames * b->model->frontend.out_dim;
}

// ---- Pool tasks ----

struct ExtractJob {
    gigaam_stream *stream;
    int32_t count;  // new frames
};

// Computes new frames from to to - 1: frame i starts at sample i * hop_length and lands i rows
// after the rows already waiting. It leaves mel_frames alone, so several parts can write their
// separate rows at the same time.
void extract_frames(gigaam_stream *s, int32_t from, int32_t to, double *scratch) {
    const ga_mel *mel = &s->model->mel;
    if (from < to)
        ga_mel_frames(mel, s->samples + static_cast<int64_t>(from) * mel->hop_length, to - from,
                      s->mel + static_cast<int64_t>(s->mel_frames + from) * mel->n_mels, scratch);
}

void extract_part(void *arg, int part, int parts) {
    ExtractJob *job = static_cast<ExtractJob *>(arg);
    gigaam_stream *s = job->stream;
    const int64_t e = job->count;
    // Whole groups of frames to each part, which the log-mel computes side by side.
    const int64_t at_once = ga_mel_frames_at_once, groups = (e + at_once - 1) / at_once;
    // For example, 10 frames in groups of 4 make 3 groups; over 4 parts these give frames 0-3, 4-7
    // and 8-9. The last part gets from 12 and to 10, a reversed range that extract_frames skips.
    const int64_t from = ga_pool_share_start(groups, part, parts) * at_once,
                  to = std::min<int64_t>(e, ga_pool_share_start(groups, part + 1, parts) * at_once);
    extract_frames(s, static_cast<int32_t>(from), static_cast<int32_t>(to),
                   s->mel_scratch + static_cast<int64_t>(part) * ga_mel_scratch(&s->model->mel));
}

struct StepJob {
    gigaam_batch *batch;
    gigaam_stream *const *streams;
    int32_t n;
};

// Runs the front end for this part's share of the streams: 5 streams over 2 parts split into 0-2
// and 3-4. The step gets a NULL pool because a task must not start another on the pool it runs in.
void frontend_part(void *arg, int part, int parts) {
    StepJob *job = static_cast<StepJob *>(arg);
    gigaam_batch *b = job->batch;
    const int64_t n = job->n;
    for (int64_t k = ga_pool_share_start(n, part, parts);
         k < ga_pool_share_start(n, part + 1, parts); ++k) {
        gigaam_stream *s = job->streams[k];
        b->frames[k] =
            ga_frontend_step(&b->model->frontend, &s->frontend_state, s->mel, b->mel_chunk,
                             b->mel_used[k], stream_rows(b, static_cast<int32_t>(k)), nullptr);
    }
}

// The heads of stream k, their products shared out over pool (NULL inside a pool task).
void decode_stream(gigaam_batch *b, gigaam_stream *s, int32_t k, ga_pool *pool) {
    // Set afresh for each chunk, so a failure in an earlier step does not linger.
    b->status[k] = GIGAAM_OK;
    for (int32_t h = 0; h < s->model->head_count; ++h) {
        if (!head_enabled(s, h)) continue;
        // A head that runs out of memory does not stop the others; they still decode this chunk
        // and stay in step with the audio.
        if (ga_head_decode(&s->model->heads[h], &s->head_states[h], stream_rows(b, k), b->frames[k],
                           pool) != 0)
            b->status[k] = GIGAAM_ENOMEM;
    }
}

void decode_part(void *arg, int part, int parts) {
    StepJob *job = static_cast<StepJob *>(arg);
    const int64_t n = job->n;
    for (int64_t k = ga_pool_share_start(n, part, parts);
         k < ga_pool_share_start(n, part + 1, parts); ++k)
        decode_stream(job->batch, job->streams[k], static_cast<int32_t>(k), nullptr);
}

// ---- Streams ----

// Mel frames from every whole frame of buffered samples; false when the mel buffer could not
// grow, with buffer, frames and samples as they were.
bool stream_extract(gigaam_stream *s) {
    const ga_mel *mel = &s->model->mel;
    const uint64_t n_fft = static_cast<uint64_t>(mel->n_fft);
    const uint64_t hop = static_cast<uint64_t>(mel->hop_length);
    // Must come before the subtraction below, which is unsigned and would wrap round.
    if (s->sample_count < n_fft) return true;
    // With n_fft 400 and hop 160, 1000 samples give 600 / 160 + 1 = 4 frames. These use up 640
    // samples and leave 360, too few for another frame.
    const int64_t e = static_cast<int64_t>((s->sample_count - n_fft) / hop + 1);
    // Doubled in 64 bits so that the limit can be checked before narrowing; the starting capacity
    // is at least 1, so the loop ends.
    int64_t capacity = s->mel_capacity;
    while (s->mel_frames + e > capacity) capacity *= 2;
    // Returning before anything is changed keeps the samples in place for catch_up to try again.
    if (capacity > INT32_MAX) return false;
    if (capacity != s->mel_capacity) {
        float *grown = static_cast<float *>(std::realloc(
            s->mel,
            static_cast<size_t>(capacity) * static_cast<size_t>(mel->n_mels) * sizeof(float)));
        if (!grown) return false;
        s->mel = grown;
        s->mel_capacity = static_cast<int32_t>(capacity);
    }
    ExtractJob job = {s, static_cast<int32_t>(e)};
    if (e >= kPoolFramesFrom && s->batch->pool)
        ga_pool_run(s->batch->pool, extract_part, &job);
    else
        extract_frames(s, 0, job.count, s->mel_scratch);
    // Raised only after all parts have returned, since extract_frames places its rows relative to
    // it.
    s->mel_frames += job.count;
    // Each frame uses up one hop, not n_fft samples; the overlap that the next frame needs moves
    // to the front of the buffer.
    const uint64_t used = static_cast<uint64_t>(e) * hop;
    std::memmove(s->samples, s->samples + used, (s->sample_count - used) * sizeof(float));
    s->sample_count -= used;
    return true;
}

// Removes the oldest count rows, at most mel_frames, and moves the rest to the front, because a
// chunk is always read from the start of mel.
void drop_mel_frames(gigaam_stream *s, int32_t count) {
    const int64_t width = s->model->mel.n_mels;
    std::memmove(s->mel, s->mel + count * width,
                 static_cast<size_t>((s->mel_frames - count) * width) * sizeof(float));
    s->mel_frames -= count;
}

// The tap gets a pointer into working buffers that later steps overwrite, so it must copy what it
// wants to keep.
void call_taps(gigaam_stream *s, int32_t kind, const float *data, int32_t frames, int32_t width) {
    if (s->tap) s->tap(s->tap_user, kind, data, frames, width);
}

// One chunk of one stream, `valid` of its mel rows real, through its own batch.
int batch_run(gigaam_batch *b, gigaam_stream *s, int32_t valid) {
    if (b->model != s->model || b->context != s->context) return GIGAAM_EMISUSE;
    if (s->finished) return GIGAAM_EFINISHED;
    const gigaam_model *m = s->model;
    // Slot 0 is the only one used, so b->features is also the start of this stream's rows.
    b->states[0] = &s->encoder_state;
    b->mel_used[0] = valid;
    // The caller is outside any pool task here, so the front end may use the pool itself.
    b->frames[0] = ga_frontend_step(&m->frontend, &s->frontend_state, s->mel, b->mel_chunk, valid,
                                    b->features, b->pool);
    // Must run before drop_mel_frames shifts the rows it shows.
    call_taps(s, GIGAAM_TAP_MEL, s->mel, valid, m->mel.n_mels);
    ga_encoder_step(&m->encoder, b->states, 1, &b->work, b->features, b->frames);
    call_taps(s, GIGAAM_TAP_ENCODER, b->features, b->frames[0], m->frontend.out_dim);
    // One stream: its heads run on the caller, which shares out their larger products.
    decode_stream(b, s, 0, b->pool);
    // Counted, and the mel rows dropped, even when a head failed: the front end and encoder states
    // have already moved past this chunk, so it cannot be run again.
    s->frames += b->frames[0];
    drop_mel_frames(s, valid);
    return b->status[0];
}

// Frames left waiting in the sample buffer by a failed growth are computed before anything
// else, so the buffer has room for the next piece again.
bool catch_up(gigaam_stream *s) {
    return s->sample_count < static_cast<uint64_t>(s->model->mel.n_fft) || stream_extract(s);
}

// Each pass removes mel_chunk rows, so fewer than a chunk remain on success. After an error the
// remaining chunks stay queued.
int run_whole_chunks(gigaam_stream *s) {
    while (s->mel_frames >= s->mel_chunk) {
        const int status = batch_run(s->batch, s, s->mel_chunk);
        if (status != GIGAAM_OK) return status;
    }
    return GIGAAM_OK;
}

// Shared body of feed and push: copies the input in bounded pieces, extracts frames after each
// and, with run_chunks, steps every whole chunk at once. An error can come after part of the input
// was taken, so sending the same samples again would repeat audio.
int append(gigaam_stream *s, const float *samples, uint64_t count, bool run_chunks) {
    if (!s || (!samples && count > 0)) return GIGAAM_EMISUSE;
    if (s->finished) return GIGAAM_EFINISHED;
    if (!catch_up(s)) return GIGAAM_ENOMEM;
    // The largest piece sure to fit. With hop 160, chunks of 64 rows and n_fft 400 the buffer
    // holds 10640 samples; at most 399 wait, and a piece adds up to 10240.
    const uint64_t piece_max =
        static_cast<uint64_t>(s->model->mel.hop_length) * static_cast<uint64_t>(s->mel_chunk);
    for (uint64_t done = 0; done < count;) {
        const uint64_t piece = std::min(piece_max, count - done);
        std::memcpy(s->samples + s->sample_count, samples + done, piece * sizeof(float));
        s->sample_count += piece;
        done += piece;
        // The piece just copied stays buffered on failure, and the next call's catch_up turns it
        // into frames.
        if (!stream_extract(s)) return GIGAAM_ENOMEM;
        if (run_chunks) {
            const int status = run_whole_chunks(s);
            if (status != GIGAAM_OK) return status;
        }
    }
    return GIGAAM_OK;
}

int stream_push_i16(gigaam_stream *s, const int16_t *samples, uint64_t count, bool run_chunks) {
    if (!s || (!samples && count > 0)) return GIGAAM_EMISUSE;
    // A fixed stack block, so converting long input needs no heap memory.
    float block[kI16Block];
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(kI16Block, count - done);
        for (uint64_t i = 0; i < n; ++i)
            block[i] = static_cast<float>(samples[done + i]) * 0x1p-15f;
        // Blocks before a failing one have already been taken in.
        const int status = append(s, block, n, run_chunks);
        if (status != GIGAAM_OK) return status;
        done += n;
    }
    return GIGAAM_OK;
}

}  // namespace

// ---- Streams ----

gigaam_stream *gigaam_stream_new(const gigaam_model *model, const gigaam_stream_config *config) {
    // Without a config the stream uses chunk_ms 0, one thread and every head.
    const int32_t context = ga_model_context(model, config ? config->chunk_ms : 0);
    if (context < 0) return nullptr;
    const int32_t T = ga_model_mel_chunk(model, context);
    if (T < 0) return nullptr;
    gigaam_stream *s = alloc_zeroed<gigaam_stream>(1);
    if (!s) return nullptr;
    s->model = model;
    s->context = context;
    s->context_frames = ga_i32_at(model->context_frames, context);
    s->mel_chunk = T;

    // One bit per head: 3 heads give binary 111.
    s->head_mask = (1u << model->head_count) - 1u;
    // A mask that selects no existing head, 0 included, keeps them all. With 3 heads, binary 1010
    // leaves 010, while 1000 leaves 111.
    if (config && (config->head_mask & s->head_mask) != 0) s->head_mask &= config->head_mask;

    const ga_mel *mel = &model->mel;
    // Room for one full piece from append on top of the leftover samples, which are fewer than
    // n_fft.
    s->sample_capacity = static_cast<uint64_t>(mel->hop_length) * static_cast<uint64_t>(T) +
                         static_cast<uint64_t>(mel->n_fft);
    // Room for a chunk of waiting rows plus the frames of a full sample buffer: 64 + 10640 / 160 +
    // 1 = 131 in the numbers used in append. Pushing without stepping can exceed this, and
    // stream_extract then grows the buffer.
    const uint64_t mel_capacity =
        static_cast<uint64_t>(T) + s->sample_capacity / static_cast<uint64_t>(mel->hop_length) + 1;
    bool ok = mel_capacity <= INT32_MAX;
    if (ok) {
        s->mel_capacity = static_cast<int32_t>(mel_capacity);
        s->samples = alloc_zeroed<float>(s->sample_capacity);
        s->mel = alloc_zeroed<float>(mel_capacity * static_cast<uint64_t>(mel->n_mels));
        ok = s->samples && s->mel;
    }
    // From here on the first failure skips the remaining steps, and gigaam_stream_free then meets
    // zeroed members for whatever was not built.
    ok = ok && (s->batch = batch_new(model, context, 1, config ? config->threads : 1)) != nullptr;
    ok = ok && ga_frontend_state_init(&model->frontend, &s->frontend_state, T) == 0;
    ok = ok && ga_encoder_state_init(&model->encoder, &s->encoder_state, s->context_frames,
                                     ga_i32_at(model->left_context, context)) == 0;
    for (int32_t h = 0; ok && h < model->head_count; ++h)
        ok = !head_enabled(s, h) ||
             ga_head_state_init(&model->heads[h], &s->head_states[h], s->context_frames) == 0;
    if (ok) {
        // Sized from the pool that was actually made, so this has to follow batch_new;
        // extract_part picks its slice by part number.
        const uint64_t slices = static_cast<uint64_t>(ga_pool_size(s->batch->pool));
        s->mel_scratch = alloc_zeroed<double>(slices * static_cast<uint64_t>(ga_mel_scratch(mel)));
        ok = s->mel_scratch != nullptr;
    }
    if (!ok) {
        gigaam_stream_free(s);
        return nullptr;
    }
    gigaam_stream_reset(s);
    return s;
}

void gigaam_stream_free(gigaam_stream *stream) {
    if (!stream) return;
    const gigaam_model *m = stream->model;
    // Covers every slot, not just the enabled heads; unused ones are still zeroed from the
    // allocation.
    for (int32_t h = 0; h < GIGAAM_MAX_HEADS; ++h) ga_head_state_free(&stream->head_states[h]);
    ga_encoder_state_free(&m->encoder, &stream->encoder_state);
    ga_frontend_state_free(&stream->frontend_state);
    gigaam_batch_free(stream->batch);
    std::free(stream->samples);
    std::free(stream->mel);
    std::free(stream->mel_scratch);
    std::free(stream);
}

// Returns the stream to its start for new audio, also after a flush. Buffers, pool, head choice
// and tap are kept, and any waiting samples and mel rows are discarded.
void gigaam_stream_reset(gigaam_stream *stream) {
    if (!stream) return;
    const gigaam_model *m = stream->model;
    ga_frontend_state_reset(&m->frontend, &stream->frontend_state);
    ga_encoder_state_reset(&m->encoder, &stream->encoder_state);
    for (int32_t h = 0; h < m->head_count; ++h)
        if (head_enabled(stream, h)) ga_head_state_reset(&m->heads[h], &stream->head_states[h]);
    stream->sample_count = 0;
    stream->mel_frames = 0;
    stream->finished = 0;
    stream->frames = 0;
}

void gigaam_stream_set_tap(gigaam_stream *stream, gigaam_tap_fn tap, void *user) {
    if (!stream) return;
    stream->tap = tap;
    stream->tap_user = user;
}

int gigaam_stream_feed(gigaam_stream *stream, const float *samples, uint64_t count) {
    return append(stream, samples, count, true);
}

// Only turns samples into mel rows; the chunks wait for gigaam_stream_step, gigaam_batch_step or a
// flush. Until then the mel buffer grows with the input.
int gigaam_stream_push(gigaam_stream *stream, const float *samples, uint64_t count) {
    return append(stream, samples, count, false);
}

int gigaam_stream_feed_i16(gigaam_stream *stream, const int16_t *samples, uint64_t count) {
    return stream_push_i16(stream, samples, count, true);
}

int gigaam_stream_push_i16(gigaam_stream *stream, const int16_t *samples, uint64_t count) {
    return stream_push_i16(stream, samples, count, false);
}

int gigaam_stream_ready(const gigaam_stream *stream) {
    // Whole chunks waiting: 150 rows with chunks of 64 give 2.
    return !stream || stream->finished ? 0 : stream->mel_frames / stream->mel_chunk;
}

int gigaam_stream_step(gigaam_stream *stream) {
    if (!stream || stream->finished || stream->mel_frames < stream->mel_chunk)
        return GIGAAM_EMISUSE;
    return batch_run(stream->batch, stream, stream->mel_chunk);
}

// Runs everything that is waiting, the last chunk possibly short, and closes the stream to further
// input until a reset. Samples too few for a whole frame are not computed.
int gigaam_stream_flush(gigaam_stream *stream) {
    if (!stream) return GIGAAM_EMISUSE;
    if (stream->finished) return GIGAAM_OK;
    // Returns with the stream still open, so the flush can be tried again.
    if (!catch_up(stream)) return GIGAAM_ENOMEM;
    int result = GIGAAM_OK;
    // Whole chunks that were pushed and never stepped run first, so that none is dropped.
    while (stream->mel_frames > stream->mel_chunk) {
        // The loop stops at exactly one full chunk and leaves it to the final run below: 150 rows
        // run as 64, 64 and 22, and 128 rows as 64 and 64.
        const int status = batch_run(stream->batch, stream, stream->mel_chunk);
        // Remembered rather than returned, so that the audio after a failed chunk is still
        // decoded.
        if (status != GIGAAM_OK) result = status;
    }
    if (stream->mel_frames > 0) {
        const int status = batch_run(stream->batch, stream, stream->mel_frames);
        if (status != GIGAAM_OK) result = status;
    }
    stream->finished = 1;
    return result;
}

const char *gigaam_stream_text(gigaam_stream *stream, int32_t head) {
    return head_enabled(stream, head) ? stream->head_states[head].text : nullptr;
}

// Returns the text added since the previous take and moves the mark to the end: with 11 characters
// and a mark at 5, the piece starts at character 5 and the mark becomes 11. The pointer leads into
// the head's own text, not to a copy.
const char *gigaam_stream_take(gigaam_stream *stream, int32_t head) {
    if (!head_enabled(stream, head)) return nullptr;
    ga_head_state *state = &stream->head_states[head];
    const char *piece = state->text + state->take_pos;
    state->take_pos = state->text_len;
    return piece;
}

const int32_t *gigaam_stream_tokens(gigaam_stream *stream, int32_t head, uint64_t *count) {
    const bool enabled = head_enabled(stream, head);
    // The count is written for a disabled head too, so it is 0 whenever NULL is returned.
    if (count) *count = enabled ? stream->head_states[head].token_count : 0;
    return enabled ? stream->head_states[head].tokens : nullptr;
}

int32_t gigaam_stream_frames(const gigaam_stream *stream) {
    return stream ? stream->frames : 0;
}

// ---- Batches ----

gigaam_batch *gigaam_batch_new(const gigaam_model *model, int32_t chunk_ms, int32_t capacity,
                               int32_t threads) {
    return batch_new(model, ga_model_context(model, chunk_ms), capacity, threads);
}

void gigaam_batch_free(gigaam_batch *batch) {
    if (!batch) return;
    ga_encoder_work_free(&batch->work);
    ga_pool_free(batch->pool);
    std::free(batch->features);
    std::free(batch->frames);
    std::free(batch->mel_used);
    std::free(batch->status);
    std::free(batch->states);
    std::free(batch);
}

// Steps one full chunk of n streams together, with a single encoder call for all of them. Every
// stream is checked before any state changes, so GIGAAM_EMISUSE leaves them all as they were.
int gigaam_batch_step(gigaam_batch *batch, gigaam_stream *const *streams, int32_t n) {
    if (!batch || n <= 0 || !streams || n > batch->capacity) return GIGAAM_EMISUSE;
    for (int32_t k = 0; k < n; ++k) {
        const gigaam_stream *s = streams[k];
        if (!s || s->finished || s->mel_frames < batch->mel_chunk || s->model != batch->model ||
            s->context != batch->context)
            return GIGAAM_EMISUSE;
        // One stream twice would run its caches through two units of one step at once.
        for (int32_t j = 0; j < k; ++j)
            if (streams[j] == s) return GIGAAM_EMISUSE;
    }
    const gigaam_model *m = batch->model;
    for (int32_t k = 0; k < n; ++k) {
        // A step takes full chunks only; a short last chunk goes through gigaam_stream_flush and
        // the stream's own batch.
        batch->mel_used[k] = batch->mel_chunk;
        batch->states[k] = &streams[k]->encoder_state;
    }
    StepJob job = {batch, streams, n};
    // With fewer streams than threads, one stream per thread would leave threads idle, so the
    // streams go one by one and each spreads over the pool. With 4 threads, 2 streams take this
    // branch and 4 the other. A NULL pool has size 1 and takes the other branch.
    if (n < ga_pool_size(batch->pool)) {
        for (int32_t k = 0; k < n; ++k)
            batch->frames[k] = ga_frontend_step(&m->frontend, &streams[k]->frontend_state,
                                                streams[k]->mel, batch->mel_chunk, batch->mel_chunk,
                                                stream_rows(batch, k), batch->pool);
    } else {
        ga_pool_run(batch->pool, frontend_part, &job);
    }
    // Taps are called from the calling thread between pool tasks, one at a time and in stream
    // order.
    for (int32_t k = 0; k < n; ++k)
        call_taps(streams[k], GIGAAM_TAP_MEL, streams[k]->mel, batch->mel_chunk, m->mel.n_mels);
    ga_encoder_step(&m->encoder, batch->states, n, &batch->work, batch->features, batch->frames);
    for (int32_t k = 0; k < n; ++k)
        call_taps(streams[k], GIGAAM_TAP_ENCODER, stream_rows(batch, k), batch->frames[k],
                  m->frontend.out_dim);
    // The heads are shared out by stream, so each stream's heads run in order on one thread.
    ga_pool_run(batch->pool, decode_part, &job);
    int result = GIGAAM_OK;
    for (int32_t k = 0; k < n; ++k) {
        drop_mel_frames(streams[k], batch->mel_chunk);
        streams[k]->frames += batch->frames[k];
        // With several failures the last one is reported; every stream has still consumed its
        // chunk.
        if (batch->status[k] != GIGAAM_OK) result = batch->status[k];
    }
    return result;
}
