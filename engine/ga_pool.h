// Fork-join worker pool running one task at a time. The caller always runs part 0; workers
// spin for 2 ms after a task before sleeping, because the engine issues many small tasks back
// to back. A NULL pool is valid everywhere and runs the task once, as part 0 of 1.
#pragma once

struct ga_pool;

// Runs one part of a task; parts is the pool's size.
typedef void (*ga_task_fn)(void *arg, int part, int parts);

// A pool of n threads including the caller; NULL when n <= 1 or a thread cannot start.
ga_pool *ga_pool_new(int n);
void ga_pool_free(ga_pool *pool);       // NULL is ignored
int ga_pool_size(const ga_pool *pool);  // 1 for NULL
// Runs task on every part and returns when all are done. Called by the pool's owner only,
// never from inside one of its own tasks.
void ga_pool_run(ga_pool *pool, ga_task_fn task, void *arg);
// Where part `part` of `parts` of n items starts, the remainder going to the first parts: with
// fewer items than parts the caller (part 0) works rather than waits.
inline long long ga_pool_share_start(long long n, int part, int parts) {
    return (n * part + parts - 1) / parts;
}
// Totals over every pool of the process, for the benchmarks: tasks run on a pool, and the time
// their callers spent waiting for the workers after finishing part 0.
struct ga_pool_totals {
    unsigned long long runs, wait_ns;
};
ga_pool_totals ga_pool_totals_now(void);
