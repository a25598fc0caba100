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
};

namespace {

// Workers never end: the pools live as long as the application, and a thread that ended
// while the process exits would race its teardown.
[[noreturn]] void work(const std::shared_ptr<WorkerPool::State> &state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idle;
        state->wake.wait(lock, [&] { return !state->queue.empty(); });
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
    if (state_->idle >= state_->queue.size() || state_->threads >= state_->max_threads) {
        state_->wake.notify_one();
        return true;
    }
    ++state_->threads;
    lock.unlock();
    try {
        std::thread([state = state_] { work(state); }).detach();
    } catch (const std::system_error &) {
        lock.lock();
        --state_->threads;
        if (state_->threads == 0) {
            state_->queue.pop_back();
            return false;
        }
    }
    return true;
}

}  // namespace dictella::posix
