#pragma once

#include <KorvanaPlatform/QualityOfService.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::platform {

class OperationQueueCore;

/// A unit of work with dependencies, a priority and cancellation, run by an
/// `OperationQueue` (or by calling `start()` directly). Always held by a
/// `std::shared_ptr`; subclasses override `main()` for synchronous work, or
/// `start()` and the state queries for work that ends after `start()` returns
/// (see `AsynchronousOperation`).
///
/// State changes are published through `notifyStateChanged()`: the queue that
/// holds the operation and the operations depending on it re-evaluate their
/// state when it is called. A subclass keeping its own state storage must call
/// it after each change of what `isReady()`, `isExecuting()`, `isFinished()`
/// answer, and must not hold its own locks while doing so.
///
/// Finishing is observed exactly once: the first `notifyStateChanged()` that
/// sees `isFinished()` true wakes `waitUntilFinished()`, schedules the
/// completion block on a pool thread, lets the holding queue drop the
/// operation and then wakes the dependent operations (in any queue).
class Operation : public std::enable_shared_from_this<Operation> {
public:
    enum class QueuePriority : int {
        veryLow = -8,
        low = -4,
        normal = 0,
        high = 4,
        veryHigh = 8,
    };

    Operation();
    virtual ~Operation();

    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    std::string name() const;
    void setName(std::string name);

    QueuePriority queuePriority() const;
    void setQueuePriority(QueuePriority priority);

    /// Informational only.
    QualityOfService qualityOfService() const;
    void setQualityOfService(QualityOfService qualityOfService);

    /// Makes this operation wait until `operation` has finished (cancelled or
    /// not). Allowed while this operation is already waiting in a queue. Adding
    /// the same dependency twice has no effect; a null operation or the
    /// operation itself throws std::invalid_argument. Cycles are not detected:
    /// operations in a cycle never become ready.
    void addDependency(const std::shared_ptr<Operation>& operation);
    void removeDependency(const std::shared_ptr<Operation>& operation);
    std::vector<std::shared_ptr<Operation>> dependencies() const;

    /// True when every dependency has finished, or when the operation was
    /// cancelled: a cancelled operation no longer waits for its dependencies.
    virtual bool isReady() const;
    virtual bool isExecuting() const;
    virtual bool isFinished() const;
    virtual bool isAsynchronous() const;
    bool isCancelled() const;

    /// Marks the operation cancelled. It still finishes: its `start()` skips
    /// `main()` and finishes at once, and the completion block runs. An
    /// operation that is already running must look at `isCancelled()` itself.
    virtual void cancel();

    /// Runs once on a pool thread after the operation finished, then is
    /// released. A block set after the operation finished never runs.
    void setCompletionBlock(std::function<void()> block);

    /// Blocks until the operation finished (its completion block may still be
    /// pending). Never call it from an operation of a queue that needs the
    /// calling thread to get there.
    void waitUntilFinished() const;
    /// The same with a limit; false when the time ran out first.
    bool waitUntilFinished(std::chrono::nanoseconds timeout) const;

    /// Default: when cancelled, becomes finished at once; otherwise becomes
    /// executing, runs `main()` on the calling thread, then becomes finished.
    /// An exception escaping `main()` is logged and the operation finishes.
    /// Publishing the finish is its last step: the queue running it may then
    /// start the next operation on the same thread, after this call returns,
    /// so an override calling this one must not wait for the queue's other
    /// operations once it returns.
    /// Starting an operation that is executing or finished throws
    /// std::logic_error. Dependencies are not checked here; a queue starts an
    /// operation only once it is ready.
    virtual void start();

    /// The work of a synchronous operation; the default does nothing.
    virtual void main();

protected:
    /// Publishes a change of the operation's state to its queue and its
    /// dependent operations (see the class comment).
    void notifyStateChanged();

    /// Called after one of the operations this one depends on finished, or
    /// after the dependencies changed, once the holding queue has been told
    /// to ask `isReady()` again; never under a lock of the platform. The
    /// default does nothing; a subclass whose `isFinished()` waits for its
    /// dependencies publishes its change here.
    virtual void dependenciesChanged();

private:
    friend class OperationQueueCore;

    /// Called when one of the operations this one depends on finished or the
    /// dependencies changed: lets the holding queue look at it again.
    void readinessChanged();

    mutable std::mutex mutex_;
    mutable std::condition_variable finishedCondition_;
    std::string name_;
    // Read without the lock: a queue asks every waiting operation for them
    // each time it looks for work to start. `cancelled_` changes under the
    // lock, so that `start()` sees it together with the other state.
    std::atomic<QueuePriority> queuePriority_{QueuePriority::normal};
    QualityOfService qualityOfService_ = QualityOfService::defaultQoS;
    std::vector<std::shared_ptr<Operation>> dependencies_;
    std::vector<std::weak_ptr<Operation>> dependents_;
    std::function<void()> completionBlock_;
    std::shared_ptr<OperationQueueCore> queue_;
    std::atomic<bool> cancelled_{false};
    bool executing_ = false;
    bool finished_ = false;
    bool finishObserved_ = false;
};

} // namespace korvana::platform
