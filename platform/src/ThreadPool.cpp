#include "KorvanaPlatform/ThreadPool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <thread>

namespace korvana::platform {
namespace {

thread_local bool tlsIsWorker = false;

std::size_t poolSize()
{
    const auto hardware = static_cast<std::size_t>(std::thread::hardware_concurrency());
    return std::max<std::size_t>(4, hardware);
}

boost::asio::thread_pool& pool()
{
    // Intentionally leaked: work may still be posted from static destructors of
    // other libraries while the process exits.
    static auto* instance = new boost::asio::thread_pool(poolSize());
    return *instance;
}

} // namespace

void ThreadPool::post(std::function<void()> work)
{
    boost::asio::post(pool(), [work = std::move(work)]() mutable {
        tlsIsWorker = true;
        work();
    });
}

std::size_t ThreadPool::size() { return poolSize(); }

bool ThreadPool::isWorkerThread() { return tlsIsWorker; }

} // namespace korvana::platform
