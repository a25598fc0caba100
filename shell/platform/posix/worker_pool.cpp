#include "platform/posix/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace dictella::posix {

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    size_t max_threads = 1;
    size_t threads = 0;
    size_t idle = 0;
    size_t waiting = 0;  // workers inside a WaitScope
};

namespace {

using State = WorkerPool::State;

// The pool whose worker this thread is (the worker's own reference, alive as long as the
// thread), and how deep in WaitScopes it is.
thread_local const std::shared_ptr<State> *current_pool = nullptr;
thread_local int wait_depth = 0;

[[noreturn]] void work(const std::shared_ptr<State> &state);

// With the lock held: whether an idle worker may take a task. The limit counts the workers
// that run one (or are about to).
bool below_limit(const State &state) {
    return state.threads - state.idle - state.waiting < state.max_threads;
}

// With the lock held: whether queued work needs a worker that does not exist yet, the idle
// ones and those not waiting being too few.
bool needs_worker(const State &state) {
    return state.idle < state.queue.size() && state.threads - state.waiting < state.max_threads;
}

// Starts one worker; its place is already counted. False when the system refused.
bool start_worker(const std::shared_ptr<State> &state) {
    try {
        std::thread([state] { work(state); }).detach();
        return true;
    } catch (const std::system_error &) {
        std::lock_guard lock(state->mutex);
        --state->threads;
        return false;
    }
}

// Workers never end: the pools live as long as the application, and a thread that ended
// while the process exits would race its teardown.
[[noreturn]] void work(const std::shared_ptr<State> &state) {
    current_pool = &state;
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        // Workers started while others waited may outnumber the limit once those are back.
        state->wake.wait(lock, [&] { return !state->queue.empty() && below_limit(*state); });
        --state->idle;
        auto task = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

}  // namespace

WorkerPool::WorkerPool(size_t max_threads) : state_(std::make_shared<State>()) {
    state_->max_threads = max_threads == 0 ? 1 : max_threads;
}

WorkerPool::~WorkerPool() = default;

bool WorkerPool::submit(std::function<void()> task) {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    if (!needs_worker(*state_)) {
        state_->wake.notify_one();
        return true;
    }
    ++state_->threads;
    lock.unlock();
    if (start_worker(state_)) return true;
    lock.lock();
    if (state_->threads == 0) {
        state_->queue.pop_back();
        return false;
    }
    state_->wake.notify_one();
    return true;
}

WaitScope::WaitScope() {
    if (!current_pool || wait_depth++ > 0) return;
    const std::shared_ptr<State> &state = *current_pool;
    std::unique_lock lock(state->mutex);
    ++state->waiting;
    if (state->queue.empty()) return;
    state->wake.notify_one();
    if (!needs_worker(*state)) return;
    ++state->threads;
    lock.unlock();
    // Without a new worker the queued work waits for one to come back.
    (void)start_worker(state);
}

WaitScope::~WaitScope() {
    if (!current_pool || --wait_depth > 0) return;
    std::lock_guard lock((*current_pool)->mutex);
    --(*current_pool)->waiting;
}

namespace {

size_t async_workers() {
    unsigned cores = std::thread::hardware_concurrency();
    return cores < 4 ? 4 : cores;
}

constexpr size_t kBlockingThreads = 64;

}  // namespace

AsyncRuntime::AsyncRuntime() : async(async_workers()), blocking(kBlockingThreads) {}

}  // namespace dictella::posix
