// A pool of detached worker threads started on demand up to a limit; tasks beyond it wait in
// order. Threads are never joined and never end, and the process ends while idle workers
// still wait for work.
//
// The limit counts only the workers that run. A task that waits (for a lock, a socket, a
// child process) says so with a WaitScope: for as long as the scope lasts its worker is out
// of the count, and queued work gets another worker. So no number of waiting tasks of one
// kind keeps a task of another kind from running; a waiting task costs a parked thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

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

// Marks the calling thread as waiting while the scope lasts. On a pool's worker it takes the
// worker out of the pool's count; anywhere else it does nothing. Scopes may nest. When the
// wait ends the task goes on at once, even if the pool meanwhile runs as many as its limit.
class WaitScope {
  public:
    WaitScope();
    ~WaitScope();
    WaitScope(const WaitScope &) = delete;
    WaitScope &operator=(const WaitScope &) = delete;
};

// Takes `mutex` as a wait (see WaitScope).
template <class Mutex>
std::unique_lock<Mutex> lock_as_wait(Mutex &mutex) {
    WaitScope waiting;
    return std::unique_lock<Mutex>(mutex);
}

// The async runtime's two pools, sized alike wherever the shell runs: the command workers
// (one a core, at least four) and the blocking pool for downloads, engine runs and sign-ins.
struct AsyncRuntime {
    AsyncRuntime();
    WorkerPool async;
    WorkerPool blocking;
};

}  // namespace dictella::posix
