/*
 * Runs a task in numbered parts, part 0 on the calling thread and the others on threads that live
 * as long as the pool. A run stores the task, its argument and the count of outstanding workers,
 * then raises a generation counter, which releases the workers; the caller does its own part and
 * spins until the count is zero. Since these fields hold a single run, calls on one pool must not
 * overlap, and the pool may be freed only between runs.
 */
#include "ga_pool.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Spinning for up to 2 ms lets closely spaced runs start without a trip through the condition
// variable.
constexpr int64_t spin_ns = 2000000;
constexpr unsigned rounds_per_check = 256;

struct worker {
    ga_pool *pool;
    pthread_t thread;
    int part;
};

std::atomic<unsigned long long> total_runs{0}, total_wait_ns{0};

int64_t now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

}  // namespace

struct ga_pool {
    int size;
    // Indexed by part; entry 0 stays unused because the caller takes that part.
    worker *workers;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    std::atomic<int> generation;
    std::atomic<int> pending;
    std::atomic<int> sleepers;
    std::atomic<int> stop;
    ga_task_fn task;
    void *arg;
};

namespace {

void *worker_main(void *self) {
    worker *me = static_cast<worker *>(self);
    ga_pool *pool = me->pool;
    // Matches the initial generation, so a thread that first gets scheduled after a run has begun
    // still sees a difference and does its part.
    int seen = 0;
    for (;;) {
        const int64_t deadline = now_ns() + spin_ns;
        bool sleep = false;
        for (unsigned round = 1; pool->generation.load() == seen; ++round) {
            _mm_pause();
            if (round % rounds_per_check == 0) {
                if (now_ns() > deadline) {
                    sleep = true;
                    break;
                }
                sched_yield();
            }
        }
        if (sleep) {
            pthread_mutex_lock(&pool->lock);
            pool->sleepers.fetch_add(1);
            while (pool->generation.load() == seen) pthread_cond_wait(&pool->wake, &pool->lock);
            pool->sleepers.fetch_sub(1);
            pthread_mutex_unlock(&pool->lock);
        }
        const int current = pool->generation.load();
        if (pool->stop.load()) return nullptr;
        pool->task(pool->arg, me->part, pool->size);
        // Comes after the task: once the count reaches zero the caller may return and arg may go
        // away.
        pool->pending.fetch_sub(1);
        seen = current;
    }
}

void wake_sleepers(ga_pool *pool) {
    if (pool->sleepers.load() == 0) return;
    // A worker holds the lock from its generation test until it waits, so the broadcast cannot
    // fall between the two.
    pthread_mutex_lock(&pool->lock);
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->lock);
}

}  // namespace

ga_pool *ga_pool_new(int n) {
    if (n <= 1) return nullptr;
    ga_pool *pool = static_cast<ga_pool *>(std::calloc(1, sizeof(ga_pool)));
    if (!pool) return nullptr;
    new (&pool->generation) std::atomic<int>(0);
    new (&pool->pending) std::atomic<int>(0);
    new (&pool->sleepers) std::atomic<int>(0);
    new (&pool->stop) std::atomic<int>(0);
    pthread_mutex_init(&pool->lock, nullptr);
    pthread_cond_init(&pool->wake, nullptr);
    // Grows with each started thread, so that a failed start joins just those that exist: with n =
    // 4 and the third creation failing, size is 3 and threads 1 and 2 are joined.
    pool->size = 1;
    pool->workers = static_cast<worker *>(std::calloc(static_cast<size_t>(n), sizeof(worker)));
    if (!pool->workers) {
        ga_pool_free(pool);
        return nullptr;
    }
    for (int i = 1; i < n; ++i) {
        worker *w = &pool->workers[i];
        w->pool = pool;
        w->part = i;
        if (pthread_create(&w->thread, nullptr, worker_main, w) != 0) {
            ga_pool_free(pool);
            return nullptr;
        }
        pool->size = i + 1;
    }
    return pool;
}

void ga_pool_free(ga_pool *pool) {
    if (!pool) return;
    // Set before the generation changes, so a released worker finds it and exits instead of
    // calling the task.
    pool->stop.exchange(1);
    pool->generation.fetch_add(1);
    wake_sleepers(pool);
    for (int i = 1; i < pool->size; ++i) pthread_join(pool->workers[i].thread, nullptr);
    pthread_cond_destroy(&pool->wake);
    pthread_mutex_destroy(&pool->lock);
    std::free(pool->workers);
    std::free(pool);
}

int ga_pool_size(const ga_pool *pool) {
    return pool ? pool->size : 1;
}

void ga_pool_run(ga_pool *pool, ga_task_fn task, void *arg) {
    if (!pool) {
        task(arg, 0, 1);
        return;
    }
    pool->task = task;
    pool->arg = arg;
    // Must precede the new generation: a worker finishing early would otherwise have its decrement
    // overwritten, and the caller would spin forever.
    pool->pending.store(pool->size - 1, std::memory_order_relaxed);
    // Raise the generation before reading sleepers: a worker going to sleep raises sleepers
    // and then tests the generation under the lock, so one of the two always sees the other
    // and no wake-up is lost.
    pool->generation.fetch_add(1);
    wake_sleepers(pool);
    task(arg, 0, pool->size);
    total_runs.fetch_add(1, std::memory_order_relaxed);
    if (pool->pending.load() <= 0) return;
    const int64_t waiting = now_ns();
    for (unsigned round = 1; pool->pending.load() > 0; ++round) {
        _mm_pause();
        if (round % rounds_per_check == 0) sched_yield();
    }
    total_wait_ns.fetch_add(static_cast<unsigned long long>(now_ns() - waiting),
                            std::memory_order_relaxed);
}

// Totals cover all pools; the two loads are separate, so a concurrent run may show in one and not
// the other.
ga_pool_totals ga_pool_totals_now(void) {
    return {total_runs.load(std::memory_order_relaxed),
            total_wait_ns.load(std::memory_order_relaxed)};
}
