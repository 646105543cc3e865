#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvana::platform {
class DatabasePool;
class DispatchQueue;
} // namespace korvana::platform

namespace korvana::sync {

class SyncTaskStatus;

/// Gives memory back once the engine has gone quiet. A first sync, a restart's
/// check or a loop pass over a large tree frees far more than the engine
/// keeps at rest, and the database connections keep the pages they read
/// cached; between bursts of work nothing needs either. When a quiet period
/// has lasted `delay`, its release frees the page caches of the database's
/// idle connections and hands the heap's free pages back to the system, on a
/// queue of its own. A period that ends before its delay runs no release;
/// each period runs at most one. Nothing the engine stores or decides
/// changes: the next reads load their pages from the file again.
class QuietMemoryRelease : public std::enable_shared_from_this<QuietMemoryRelease> {
    struct PrivateTag {};

public:
    static constexpr std::chrono::milliseconds defaultDelay{1000};

    /// Watches `status` (its quiet observer) from now on. Holds neither the
    /// status nor the pool alive.
    static std::shared_ptr<QuietMemoryRelease> make(const std::shared_ptr<SyncTaskStatus>& status,
                                                    std::weak_ptr<platform::DatabasePool> pool,
                                                    std::chrono::milliseconds delay = defaultDelay);
    QuietMemoryRelease(PrivateTag, std::weak_ptr<SyncTaskStatus> status, std::weak_ptr<platform::DatabasePool> pool,
                       std::chrono::milliseconds delay);

    /// No release starts after this returns (one already running ends).
    void stop();

    /// Releases run so far.
    std::uint64_t releaseCount() const noexcept { return releases_.load(); }
    /// The number of the quiet period the last release ran in (0 before any).
    std::uint64_t lastReleasedPeriod() const noexcept { return lastReleasedPeriod_.load(); }
    /// Called after each release with its period's number, on the release's
    /// queue (for tests and traces). Set before the engine starts work.
    void setReleasedHandler(std::function<void(std::uint64_t period)> handler);

private:
    void quietPeriodBegan(std::uint64_t period);
    void release(std::uint64_t period);

    const std::weak_ptr<SyncTaskStatus> status_;
    const std::weak_ptr<platform::DatabasePool> pool_;
    const std::chrono::milliseconds delay_;
    const std::shared_ptr<platform::DispatchQueue> queue_;
    std::atomic<bool> stopped_{false};
    std::atomic<std::uint64_t> releases_{0};
    std::atomic<std::uint64_t> lastReleasedPeriod_{0};
    std::function<void(std::uint64_t)> releasedHandler_;
};

} // namespace korvana::sync
