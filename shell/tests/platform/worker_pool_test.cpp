#include "platform/posix/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace dictella::posix {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    void wait() {
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(WorkerPool, BlockedTasksHoldOnlyTheirOwnWorkers) {
    WorkerPool pool(3);
    Gate gate;
    std::atomic<int> passed{0};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool.submit([&] {
            gate.wait();
            ++passed;
        }));
    ASSERT_TRUE(gate.wait_for_waiting(2));
    // Two workers are stuck; the third still runs work.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran);
    gate.release();
    // The gate lives on this stack: wait until both tasks are through it.
    for (int i = 0; i < 1000 && passed < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(passed.load(), 2);
}

TEST(WorkerPool, TasksBeyondTheLimitWaitAndRunInOrder) {
    Gate gate;
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> done{0};
    {
        WorkerPool pool(1);
        ASSERT_TRUE(pool.submit([&] { gate.wait(); }));
        ASSERT_TRUE(gate.wait_for_waiting(1));
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(pool.submit([&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
                ++done;
            }));
        }
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(done.load(), 0);  // one worker, and it is busy
        gate.release();
        // The pool goes away; its queued work still runs.
    }
    for (int i = 0; i < 1000 && done < 20; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

// Tasks that wait inside a WaitScope, any number of them, leave the pool's workers to others;
// once their waits are over the limit holds again.
TEST(WorkerPool, WaitingTasksLeaveTheirWorkersToOthers) {
    WorkerPool pool(1);
    Gate waits, blocks;
    std::atomic<int> done{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            WaitScope waiting;
            { WaitScope nested; }  // an inner scope's end does not end the wait
            waits.wait();
            ++done;
        }));
    }
    ASSERT_TRUE(waits.wait_for_waiting(5));
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ran);
    waits.release();
    for (int i = 0; i < 1000 && done < 5; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(done.load(), 5);

    // A task that blocks without saying so keeps its worker: the next one waits for it.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            blocks.wait();
            ++done;
        }));
    }
    ASSERT_TRUE(blocks.wait_for_waiting(1));
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(blocks.mutex);
        EXPECT_EQ(blocks.waiting, 1);
    }
    blocks.release();
    for (int i = 0; i < 1000 && done < 7; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 7);
}

TEST(WorkerPool, ManySubmittersAtOnce) {
    std::atomic<int> done{0};
    {
        WorkerPool pool(4);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 8; ++t) {
            submitters.emplace_back([&] {
                for (int i = 0; i < 200; ++i) pool.submit([&] { ++done; });
            });
        }
        for (auto &s : submitters) s.join();
    }
    for (int i = 0; i < 1000 && done < 1600; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 1600);
}

}  // namespace
}  // namespace dictella::posix
