#pragma once

#include <KorvanaPlatform/BlockOperation.h>
#include <KorvanaPlatform/Operation.h>
#include <KorvanaPlatform/QualityOfService.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvana::platform {

class OperationQueueCore;

/// Runs operations on the process-wide thread pool, at most
/// `maxConcurrentOperationCount` at a time, each once it is ready. Among the
/// ready operations the highest `queuePriority` starts first, then the one
/// added first; with a count of 1 the queue is serial in that order.
///
/// With the default count the limit is one of threads: an asynchronous
/// operation whose `start()` has returned while it is still executing holds
/// no thread, so it gives its slot back and does not count until it
/// finishes. Operations waiting for other operations of the same queue (a
/// container waiting for its children) thus never starve them. With a count
/// set, every executing operation counts.
///
/// A cancelled operation is started as soon as the queue is not suspended,
/// without waiting for a free slot: it only finishes, it does no work.
///
/// An operation belongs to one queue at most and is added once: adding an
/// operation that is already in a queue, executing or finished throws
/// std::invalid_argument (nothing of that call is added).
///
/// Destroying the queue does not stop it: the operations already added keep
/// running to their end (unless it was suspended: then they never start), and
/// the count observer is no longer called (see setOperationCountObserver()).
class OperationQueue {
public:
    /// As many at a time as the pool has threads.
    static constexpr int defaultMaxConcurrentOperationCount = -1;

    static std::shared_ptr<OperationQueue> create(std::string name = {});

    /// The queue whose operation the calling thread is starting (inside the
    /// operation's `start()`/`main()`); null on any other thread, and when
    /// that queue object is gone.
    static std::shared_ptr<OperationQueue> current();

    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    std::string name() const;
    void setName(std::string name);

    int maxConcurrentOperationCount() const;
    /// -1 (the default) or a count >= 0 (0 starts nothing); anything else
    /// throws std::invalid_argument.
    void setMaxConcurrentOperationCount(int count);

    /// Informational only.
    QualityOfService qualityOfService() const;
    void setQualityOfService(QualityOfService qualityOfService);

    /// While suspended, running operations continue and none starts; resuming
    /// starts the ready ones.
    bool isSuspended() const;
    void setSuspended(bool suspended);

    void addOperation(const std::shared_ptr<Operation>& operation);
    /// Wraps `block` in a BlockOperation, adds it and returns it.
    std::shared_ptr<BlockOperation> addOperation(std::function<void()> block);
    /// Adds all of them (or none, see the class comment); with
    /// `waitUntilFinished` returns once each of them has finished.
    void addOperations(const std::vector<std::shared_ptr<Operation>>& operations, bool waitUntilFinished);
    /// Runs `block` after every operation added before it has finished;
    /// operations added after it start only after it has finished.
    void addBarrierBlock(std::function<void()> block);

    /// The operations not yet finished, in the order they were added.
    std::vector<std::shared_ptr<Operation>> operations() const;
    std::size_t operationCount() const;

    /// Cancels every operation in the queue (see Operation::cancel()).
    void cancelAllOperations();

    /// Blocks until the queue holds no operation and the count observer has
    /// been told so. Never call it from one of the queue's own operations or
    /// from the count observer.
    void waitUntilAllOperationsAreFinished() const;

    /// Called with the new operation count after each change (an add call or
    /// an operation leaving the queue when it finished), so exactly once each
    /// time the queue becomes empty. Calls come one at a time and in the order
    /// of the changes, on the thread that made the change (or on a thread that
    /// is already delivering an earlier change), never under a lock of the
    /// queue: the observer may add operations. Pass nullptr to stop. Once
    /// this returns the previous observer is neither running nor called again
    /// (it waits for a call under way on another thread; called from the
    /// observer itself, it cannot).
    void setOperationCountObserver(std::function<void(std::size_t)> observer);

private:
    explicit OperationQueue(std::string name);

    std::shared_ptr<OperationQueueCore> core_;
};

} // namespace korvana::platform
