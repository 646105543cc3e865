#include "KorvanaPlatform/ThreadPool.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sched.h>

#include <algorithm>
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

} // namespace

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
