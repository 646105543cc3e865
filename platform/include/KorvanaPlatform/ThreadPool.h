#pragma once

#include <cstddef>
#include <functional>

namespace korvana::platform {

/// The process-wide pool of worker threads behind every queue of the runtime.
/// It is sized to the processors the process may run on when it first posts
/// (never fewer than four threads, so that a few blocked workers cannot starve
/// the rest) and lives until the process exits. A worker that waits for work
/// of the pool says so with a `BlockingWait`: when every worker waits, one more
/// thread joins, so that what they wait for can still run.
class ThreadPool {
public:
    /// Held by a worker while it waits for work that runs on the pool (an
    /// operation to finish, a queue to empty, a queue's turn for a sync
    /// block), or for a thread that may itself wait for such work (the
    /// holder of a database connection). Anywhere else it does nothing.
    class BlockingWait {
    public:
        BlockingWait();
        ~BlockingWait();
        BlockingWait(const BlockingWait&) = delete;
        BlockingWait& operator=(const BlockingWait&) = delete;

    private:
        const bool counted_;
    };

    /// Runs `work` on one of the pool's threads, as soon as one is free.
    static void post(std::function<void()> work);

    /// As `post`, for work a worker hands on as the last thing its job does:
    /// called on a worker, `work` waits until that job has returned and then
    /// queues behind the work already waiting, with no other worker woken for
    /// it, so the worker that frees itself takes it up when nothing else is
    /// waiting. The job must not wait for `work` (it would wait for itself).
    /// Called on any other thread, it is `post`.
    static void defer(std::function<void()> work);

    /// The number of worker threads the pool starts with.
    static std::size_t size();

    /// The number of worker threads now: more than `size()` once every worker
    /// has waited at the same time.
    static std::size_t threadCount();

    /// The processors the calling thread may run on (its affinity: taskset or
    /// a container's cpuset may allow fewer than the machine has), else the
    /// machine's count.
    static std::size_t usableProcessorCount();

    /// True when the calling thread is one of the pool's workers.
    static bool isWorkerThread();
};

} // namespace korvana::platform
