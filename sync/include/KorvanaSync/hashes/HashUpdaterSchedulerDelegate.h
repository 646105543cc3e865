#pragma once

namespace korvana::sync {

/// Told by the hash updater scheduler each time its queue has run empty: the
/// sync task restarts its loop once every local file has a content hash.
class HashUpdaterSchedulerDelegate {
public:
    virtual ~HashUpdaterSchedulerDelegate() = default;

    /// Called on the thread on which the queue reported the change; the
    /// implementation moves its own work to the main queue.
    virtual void hashUpdaterDidFinishAllHashCalculation() = 0;

protected:
    HashUpdaterSchedulerDelegate() = default;
    HashUpdaterSchedulerDelegate(const HashUpdaterSchedulerDelegate&) = default;
    HashUpdaterSchedulerDelegate& operator=(const HashUpdaterSchedulerDelegate&) = default;
};

} // namespace korvana::sync
