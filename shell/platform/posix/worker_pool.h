// A pool of detached worker threads started on demand up to a limit; tasks beyond it wait in
// order. Threads are never joined and never end: a task that blocks for minutes only holds its
// own worker, and the process ends while idle workers still wait for work.
#pragma once

#include <functional>
#include <memory>

namespace dictella::posix {

class WorkerPool {
  public:
    explicit WorkerPool(size_t max_threads);
    ~WorkerPool();  // queued and running tasks still finish; the workers then stay parked
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // False when no worker exists and none can be started; the task then did not run.
    bool submit(std::function<void()> task);

    struct State;  // shared with the workers, which may outlive the pool

  private:
    std::shared_ptr<State> state_;
};

}  // namespace dictella::posix
