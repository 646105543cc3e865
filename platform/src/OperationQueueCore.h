#pragma once

#include <KorvanaPlatform/Operation.h>
#include <KorvanaPlatform/QualityOfService.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvana::platform {

class OperationQueue;

/// The shared state of an OperationQueue. Every operation in the queue holds
/// it, so it outlives the OperationQueue object until the last operation left.
///
/// Locking: the core's mutex may be taken before an operation's mutex, never
/// the other way round; no operation method that is virtual (user code) is
/// called while the core's mutex is held.
class OperationQueueCore : public std::enable_shared_from_this<OperationQueueCore> {
public:
    explicit OperationQueueCore(std::string name);

    std::string name() const;
    void setName(std::string name);
    /// The queue object this core serves; `OperationQueue::create` sets it.
    void setOwner(const std::weak_ptr<OperationQueue>& owner);
    std::shared_ptr<OperationQueue> owner() const;
    /// The core whose operation the calling thread is starting, if any.
    static const OperationQueueCore* current();
    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);
    QualityOfService qualityOfService() const;
    void setQualityOfService(QualityOfService qualityOfService);
    bool isSuspended() const;
    void setSuspended(bool suspended);

    /// Adds the operations (all or none); barrier operations wait for all
    /// operations added before them and hold back those added after them.
    void add(const std::vector<std::shared_ptr<Operation>>& operations, bool barrier);

    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;
    void waitUntilEmpty() const;
    void setOperationCountObserver(std::function<void(std::size_t)> observer);

    /// An operation of this queue published a change of its state.
    void operationChanged(const std::shared_ptr<Operation>& operation);
    /// What an operation of this queue waits for changed (a dependency
    /// finished, was added or removed): its readiness is asked again, and
    /// with `reschedule` the queue looks for work to start.
    void readinessMayHaveChanged(const Operation& operation, bool reschedule = true);

    /// Starts the ready operations that may start now.
    void schedule();

    /// An operation started while the one `run()` started on this thread
    /// ends, to be run by this thread once that `run()` returns.
    struct Handover {
        /// The operation `run()` started.
        const Operation* running = nullptr;
        std::shared_ptr<Operation> operation;
    };

    /// Marks, on the calling thread, that `operation`'s default `start()` is
    /// publishing its finish, the last thing it does.
    class StartEnding {
    public:
        explicit StartEnding(const Operation& operation);
        ~StartEnding();
        StartEnding(const StartEnding&) = delete;
        StartEnding& operator=(const StartEnding&) = delete;

    private:
        const Operation* const outer_;
    };

    /// How many entries `schedule()` has looked at so far: lets a test see that
    /// starting an operation does not cost more the longer the queue is.
    std::uint64_t entriesLookedAt() const;

private:
    struct Entry {
        std::shared_ptr<Operation> operation;
        std::uint64_t sequence = 0;
        /// Read once when the operation is added: a priority is set before.
        int priority = 0;
        bool barrier = false;
        bool started = false;
        bool holdsSlot = false;
        /// The queue has seen that the operation was cancelled.
        bool cancelled = false;
        /// Found not ready, and nothing it waits for has changed since: not
        /// asked again until it publishes a change or its readiness may have
        /// changed. An operation must publish each change of what `isReady()`
        /// answers (see Operation), so the answer holds until then.
        bool knownNotReady = false;
        /// Counts those publications, so that an answer given before one of
        /// them is not kept.
        std::uint64_t readinessVersion = 0;
    };

    /// The entry of the operation, if it is in this queue.
    Entry* entryOf(const Operation& operation);
    Entry* entryWithSequence(std::uint64_t sequence);
    /// Under the lock: the operation's readiness is to be asked again.
    void forgetReadiness(const Operation& operation);
    /// Under the lock: whether no barrier holds the entry back.
    bool mayStart(std::uint64_t sequence) const;
    /// Under the lock: keeps the index of the entries that may be started
    /// (not started, not known to be not ready) in step with the entry.
    void enterWaiting(const Entry& entry);
    void leaveWaiting(const Entry& entry);

    std::size_t slotLimit() const;
    /// With `handover`, the first operation started is put there instead of
    /// being posted to the pool.
    void schedule(Handover* handover);
    /// The calling thread's handover slot when it is running `operation` for
    /// this queue and `operation` is publishing its finish at the end of its
    /// `start()`; otherwise null.
    Handover* handoverFor(const Operation& operation) const;

    void removeFinished(const std::shared_ptr<Operation>& operation, std::unique_lock<std::mutex>& lock);
    void deliverCountChanges(std::unique_lock<std::mutex>& lock);
    void run(const std::shared_ptr<Operation>& operation);
    /// An asynchronous operation whose `start()` returned unfinished gives
    /// back its slot when the limit is the thread count.
    void releaseSlotOfWaiting(const std::shared_ptr<Operation>& operation);

    mutable std::mutex mutex_;
    mutable std::condition_variable emptyCondition_;
    std::string name_;
    std::weak_ptr<OperationQueue> owner_;
    int maxConcurrentOperationCount_ = -1;
    QualityOfService qualityOfService_ = QualityOfService::defaultQoS;
    bool suspended_ = false;
    /// In the order added (by sequence).
    std::map<std::uint64_t, Entry> entries_;
    std::unordered_map<const Operation*, std::uint64_t> sequenceOf_;
    /// The sequences of the barrier entries.
    std::set<std::uint64_t> barriers_;
    /// The entries that may be started, by priority (highest first), each
    /// level in the order added; the cancelled ones among them also on their own.
    std::map<int, std::set<std::uint64_t>, std::greater<>> waiting_;
    std::set<std::uint64_t> cancelledWaiting_;
    std::uint64_t nextSequence_ = 0;
    std::size_t slotsInUse_ = 0;
    std::uint64_t entriesLookedAt_ = 0;

    std::function<void(std::size_t)> countObserver_;
    std::deque<std::size_t> pendingCounts_;
    bool deliveringCounts_ = false;
    bool observerCallInProgress_ = false;
    std::thread::id deliveringThread_;
    std::condition_variable observerIdle_;
};

} // namespace korvana::platform
