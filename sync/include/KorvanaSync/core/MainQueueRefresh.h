#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace korvana::sync {

/// Runs a refresh (of a status display, say) on the main queue after the
/// requests for it, with one main-queue block for a whole burst of requests
/// instead of one each.
///
/// Each `request()` is followed by a run of the refresh that starts after
/// every main-queue block queued before the request: when no block of the
/// refresh is waiting, the request queues one; when one is waiting, that one
/// queues one more behind it as it runs, so that a later one sees what the
/// blocks queued in between did. A burst of requests between two runs thus
/// costs at most two blocks. Any thread; the refresh runs on the main queue.
class MainQueueRefresh : public std::enable_shared_from_this<MainQueueRefresh> {
    struct PrivateTag {};

public:
    static std::shared_ptr<MainQueueRefresh> create(std::function<void()> refresh);

    MainQueueRefresh(PrivateTag, std::function<void()> refresh);
    MainQueueRefresh(const MainQueueRefresh&) = delete;
    MainQueueRefresh& operator=(const MainQueueRefresh&) = delete;

    void request();

private:
    void run();

    const std::function<void()> refresh_;
    std::mutex mutex_;
    /// A block of the refresh is queued and has not started.
    bool queued_ = false;
    /// A request came while that block waited.
    bool requestedMeanwhile_ = false;
};

} // namespace korvana::sync
