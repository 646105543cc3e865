#include "KorvanaPlatform/ThreadPool.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sched.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace korvana::platform {
namespace {

thread_local bool tlsIsWorker = false;

std::size_t poolSize()
{
    static const std::size_t size = std::max<std::size_t>(4, ThreadPool::usableProcessorCount());
    return size;
}

boost::asio::thread_pool& pool()
{
    // Intentionally leaked: work may still be posted from static destructors of
    // other libraries while the process exits.
    static auto* instance = new boost::asio::thread_pool(poolSize());
    return *instance;
}

/// The workers there are and those of them in a `BlockingWait`.
struct Occupancy {
    std::mutex mutex;
    std::size_t threads = poolSize();
    std::size_t waiting = 0;
};

Occupancy& occupancy()
{
    static auto* instance = new Occupancy;
    return *instance;
}

} // namespace

ThreadPool::BlockingWait::BlockingWait()
    : counted_(tlsIsWorker)
{
    if (!counted_) {
        return;
    }
    auto& state = occupancy();
    {
        std::lock_guard lock(state.mutex);
        if (++state.waiting < state.threads) {
            return;
        }
        ++state.threads;
    }
    // Every worker waits for work that only a worker can run: the pool takes
    // one more thread for good. It stays as long as the pool, which is never
    // joined; it grows again only when all of its workers wait at once.
    auto& workers = pool();
    std::thread([&workers] { workers.attach(); }).detach();
}

ThreadPool::BlockingWait::~BlockingWait()
{
    if (!counted_) {
        return;
    }
    auto& state = occupancy();
    std::lock_guard lock(state.mutex);
    --state.waiting;
}

std::size_t ThreadPool::threadCount()
{
    auto& state = occupancy();
    std::lock_guard lock(state.mutex);
    return state.threads;
}

std::size_t ThreadPool::usableProcessorCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    return static_cast<std::size_t>(std::thread::hardware_concurrency());
}

void ThreadPool::post(std::function<void()> work)
{
    boost::asio::post(pool(), [work = std::move(work)]() mutable {
        tlsIsWorker = true;
        work();
    });
}

void ThreadPool::defer(std::function<void()> work)
{
    // A continuation: asio keeps it in the calling worker's own queue until
    // the running handler returns, without waking another thread.
    boost::asio::defer(pool(), [work = std::move(work)]() mutable {
        tlsIsWorker = true;
        work();
    });
}

std::size_t ThreadPool::size() { return poolSize(); }

bool ThreadPool::isWorkerThread() { return tlsIsWorker; }

} // namespace korvana::platform
