// The fork-join pool: every part exactly once, part 0 on the caller, wake-ups after the
// workers fell asleep, shutdown while spinning or asleep, and a thread that cannot start.
#include "ga_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Thread creation goes through this wrapper (linked with --wrap=pthread_create), so that a
// test can make the n-th start fail and count the threads that ended.
namespace {
std::atomic<int> fail_at{0};  // 0: never fail; k: the k-th call from now fails
std::atomic<int> started{0}, finished{0};

struct trampoline {
    void *(*fn)(void *);
    void *arg;
};

void *run_counted(void *p) {
    const trampoline t = *static_cast<trampoline *>(p);
    delete static_cast<trampoline *>(p);
    void *result = t.fn(t.arg);
    finished.fetch_add(1);
    return result;
}
}  // namespace

extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *),
                                     void *);
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                     void *(*fn)(void *), void *arg) {
    if (fail_at.load() > 0 && fail_at.fetch_sub(1) == 1) return EAGAIN;
    started.fetch_add(1);
    return __real_pthread_create(thread, attr, run_counted, new trampoline{fn, arg});
}

namespace {

struct record {
    std::atomic<int> calls[16];
    std::atomic<int> parts_seen{0};
    std::thread::id part0_thread;
};

void count_parts(void *arg, int part, int parts) {
    record &r = *static_cast<record *>(arg);
    r.calls[part].fetch_add(1);
    r.parts_seen.store(parts);
    if (part == 0) r.part0_thread = std::this_thread::get_id();
}

TEST(Pool, NoPoolRunsOnePartOnTheCaller) {
    EXPECT_EQ(ga_pool_new(1), nullptr);
    EXPECT_EQ(ga_pool_new(0), nullptr);
    EXPECT_EQ(ga_pool_new(-3), nullptr);
    EXPECT_EQ(ga_pool_size(nullptr), 1);
    record r{};
    ga_pool_run(nullptr, count_parts, &r);
    EXPECT_EQ(r.calls[0].load(), 1);
    EXPECT_EQ(r.calls[1].load(), 0);
    EXPECT_EQ(r.parts_seen.load(), 1);
    EXPECT_EQ(r.part0_thread, std::this_thread::get_id());
    ga_pool_free(nullptr);
}

TEST(Pool, EveryPartExactlyOnceInManyBackToBackTasks) {
    for (int n : {2, 3, 4, 7}) {
        ga_pool *pool = ga_pool_new(n);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(ga_pool_size(pool), n);
        for (int task = 0; task < 300; ++task) {
            record r{};
            ga_pool_run(pool, count_parts, &r);
            for (int p = 0; p < 16; ++p)
                ASSERT_EQ(r.calls[p].load(), p < n ? 1 : 0) << n << " " << p;
            ASSERT_EQ(r.parts_seen.load(), n);
            ASSERT_EQ(r.part0_thread, std::this_thread::get_id());
        }
        ga_pool_free(pool);
    }
}

// Each part adds its own slice; the caller reads every slice after the run returns.
void fill_slices(void *arg, int part, int parts) {
    std::vector<int> &v = *static_cast<std::vector<int> *>(arg);
    const size_t n = v.size();
    for (size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) v[i] += part + 1;
}

TEST(Pool, TasksAfterTheWorkersFellAsleepComplete) {
    ga_pool *pool = ga_pool_new(4);
    ASSERT_NE(pool, nullptr);
    std::vector<int> v(1000, 0);
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the 2 ms spin
        ga_pool_run(pool, fill_slices, &v);
    }
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], 3 * int(i * 4 / v.size() + 1)) << i;
    ga_pool_free(pool);
}

TEST(Pool, FreeWhileAsleepAndWhileSpinning) {
    const int before = finished.load();
    ga_pool *asleep = ga_pool_new(5);
    ASSERT_NE(asleep, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ga_pool_free(asleep);
    EXPECT_EQ(finished.load(), before + 4);

    ga_pool *spinning = ga_pool_new(3);
    ASSERT_NE(spinning, nullptr);
    std::vector<int> v(30, 0);
    ga_pool_run(spinning, fill_slices, &v);
    ga_pool_free(spinning);
    EXPECT_EQ(finished.load(), before + 6);
    ga_pool_free(ga_pool_new(2));  // freed before its worker ever ran a task
    EXPECT_EQ(finished.load(), before + 7);
}

TEST(Pool, AThreadThatCannotStartStopsTheOthers) {
    const int started_before = started.load(), finished_before = finished.load();
    fail_at.store(3);  // workers 1 and 2 start, worker 3 does not
    EXPECT_EQ(ga_pool_new(6), nullptr);
    EXPECT_EQ(started.load(), started_before + 2);
    EXPECT_EQ(finished.load(), finished_before + 2);  // both joined before the return
    fail_at.store(0);
}

}  // namespace

TEST(Pool, TotalsCountRunsAndTheCallersWait) {
    // Part 1 starts its 50 ms only once part 0 is over, so the caller waits for it whatever the
    // scheduling; a task run without a pool is not a pool run and has no wait.
    ga_pool *pool = ga_pool_new(2);
    ASSERT_NE(pool, nullptr);
    static std::atomic<bool> part0_done;
    part0_done.store(false);
    const ga_pool_totals before = ga_pool_totals_now();
    ga_pool_run(
        pool,
        [](void *, int part, int) {
            if (part == 0) {
                part0_done.store(true);
                return;
            }
            while (!part0_done.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        },
        nullptr);
    ga_pool_run(
        nullptr, [](void *, int, int) {}, nullptr);
    const ga_pool_totals after = ga_pool_totals_now();
    EXPECT_EQ(after.runs - before.runs, 1u);
    EXPECT_GT(after.wait_ns, before.wait_ns);
    ga_pool_free(pool);
}
