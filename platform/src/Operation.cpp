/*
 * Carries a unit of work from waiting to finished and tells those who depend on it. start() runs
 * main() on the calling thread, and starts, finishes and cancellations go through
 * notifyStateChanged(), which wakes waiters, posts the completion block and informs the queues. An
 * operation owns its dependencies but knows its dependents only weakly, so the two lists don't
 * keep each other alive. mutex_ guards the lists and most of the state; queues, other operations
 * and main() are called with it released.
 */
#include "KorvanaPlatform/Operation.h"

#include "KorvanaPlatform/ThreadPool.h"
#include "OperationQueueCore.h"

#include "RuntimeLog.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace korvana::platform {

Operation::Operation() = default;

Operation::~Operation() = default;

std::string Operation::name() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

void Operation::setName(std::string name)
{
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

Operation::QueuePriority Operation::queuePriority() const
{
    return queuePriority_.load();
}

void Operation::setQueuePriority(QueuePriority priority)
{
    queuePriority_.store(priority);
}

QualityOfService Operation::qualityOfService() const
{
    std::lock_guard lock(mutex_);
    return qualityOfService_;
}

void Operation::setQualityOfService(QualityOfService qualityOfService)
{
    std::lock_guard lock(mutex_);
    qualityOfService_ = qualityOfService;
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation)
{
    if (!operation || operation.get() == this) {
        throw std::invalid_argument("an operation cannot depend on nothing or on itself");
    }
    {
        std::lock_guard lock(mutex_);
        // A repeated dependency is ignored, which also keeps this operation from being registered
        // twice with the other one.
        if (std::find(dependencies_.begin(), dependencies_.end(), operation) != dependencies_.end()) {
            return;
        }
        dependencies_.push_back(operation);
    }
    // Register for the wake-up when the dependency finishes. If it already
    // finished, its wake-up may have gone out before we registered (a queue
    // may have looked at us in between), so look again ourselves.
    bool alreadyFinished = false;
    {
        // The other operation's lock is taken only after our own is released. Nesting them could
        // deadlock two operations that change each other's lists at the same moment.
        std::lock_guard lock(operation->mutex_);
        if (operation->finishObserved_) {
            alreadyFinished = true;
        } else {
            operation->dependents_.push_back(weak_from_this());
        }
    }
    if (alreadyFinished) {
        readinessChanged();
    }
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation)
{
    if (!operation) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find(dependencies_.begin(), dependencies_.end(), operation);
        if (found == dependencies_.end()) {
            return;
        }
        dependencies_.erase(found);
    }
    {
        std::lock_guard lock(operation->mutex_);
        // Dependents that no longer exist are cleared out along the way.
        std::erase_if(operation->dependents_, [this](const std::weak_ptr<Operation>& dependent) {
            const auto locked = dependent.lock();
            return !locked || locked.get() == this;
        });
    }
    // The removed dependency may have been the last unfinished one, so the queue has to look
    // again.
    readinessChanged();
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const
{
    std::lock_guard lock(mutex_);
    return dependencies_;
}

bool Operation::isReady() const
{
    std::vector<std::shared_ptr<Operation>> dependencies;
    {
        std::lock_guard lock(mutex_);
        // Cancellation overrides unfinished dependencies, so that a cancelled operation can be
        // started and finish instead of staying in its queue.
        if (cancelled_) {
            return true;
        }
        // The list is copied because each isFinished() call takes another operation's lock or runs
        // a subclass's code, neither of which should happen under ours.
        dependencies = dependencies_;
    }
    return std::all_of(dependencies.begin(), dependencies.end(),
        [](const std::shared_ptr<Operation>& dependency) { return dependency->isFinished(); });
}

bool Operation::isExecuting() const
{
    std::lock_guard lock(mutex_);
    return executing_;
}

bool Operation::isFinished() const
{
    std::lock_guard lock(mutex_);
    return finished_;
}

bool Operation::isAsynchronous() const { return false; }

bool Operation::isCancelled() const
{
    return cancelled_.load();
}

void Operation::cancel()
{
    {
        std::lock_guard lock(mutex_);
        // Only the first call goes on to notify. The flag changes under the same lock that start()
        // uses, so start() either sees it and skips main() or has already marked itself executing;
        // a running main() isn't interrupted.
        if (cancelled_.exchange(true)) {
            return;
        }
    }
    // A cancelled operation is ready: its queue may start it now.
    notifyStateChanged();
}

void Operation::setCompletionBlock(std::function<void()> block)
{
    std::lock_guard lock(mutex_);
    // A block set after the finish was published is dropped, since nothing would post it any more.
    if (!finishObserved_) {
        completionBlock_ = std::move(block);
    }
}

void Operation::waitUntilFinished() const
{
    const ThreadPool::BlockingWait blocking;
    std::unique_lock lock(mutex_);
    // Waits for the finish to be published, not for finished_ itself. A subclass that keeps its
    // own finished state must therefore call notifyStateChanged() to release its waiters.
    finishedCondition_.wait(lock, [this] { return finishObserved_; });
}

bool Operation::waitUntilFinished(std::chrono::nanoseconds timeout) const
{
    const ThreadPool::BlockingWait blocking;
    std::unique_lock lock(mutex_);
    return finishedCondition_.wait_for(lock, timeout, [this] { return finishObserved_; });
}

// Throws when the operation is executing or finished, so it runs at most once. One cancelled
// beforehand goes straight to finished without entering main(), yet still notifies, so waiters and
// dependents are released.
void Operation::start()
{
    bool runMain = false;
    {
        std::lock_guard lock(mutex_);
        if (executing_ || finished_) {
            throw std::logic_error("operation is already executing or finished");
        }
        if (cancelled_) {
            finished_ = true;
        } else {
            executing_ = true;
            runMain = true;
        }
    }
    if (runMain) {
        notifyStateChanged();
        try {
            main();
        } catch (const std::exception& error) {
            runtimeLog().error("Operation \"{}\" failed: {}", name(), error.what());
        } catch (...) {
            runtimeLog().error("Operation \"{}\" failed with an unknown exception", name());
        }
        std::lock_guard lock(mutex_);
        executing_ = false;
        finished_ = true;
    }
    // Nothing of this operation runs after this publication: the queue that
    // started it here may give the slot it frees to the next operation on
    // this same thread.
    const OperationQueueCore::StartEnding ending(*this);
    notifyStateChanged();
}

void Operation::main() {}

void Operation::notifyStateChanged()
{
    // Virtual, possibly the subclass's own storage: ask before taking our lock.
    const bool finished = isFinished();

    std::shared_ptr<OperationQueueCore> queue;
    std::vector<std::shared_ptr<Operation>> dependents;
    std::function<void()> completion;
    bool justFinished = false;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
        // finishObserved_ lets this part run once, however many notifications follow a finish: one
        // wake-up, one completion block, one round of dependents.
        if (finished && !finishObserved_) {
            finishObserved_ = true;
            justFinished = true;
            completion = std::exchange(completionBlock_, nullptr);
            for (const auto& weakDependent : dependents_) {
                // The strong pointers keep the dependents alive through both passes below, after
                // the lock is gone.
                if (auto dependent = weakDependent.lock()) {
                    dependents.push_back(std::move(dependent));
                }
            }
            dependents_.clear();
            finishedCondition_.notify_all();
        }
    }

    if (justFinished && completion) {
        // The waiters were woken above, so waitUntilFinished() may return before this block has
        // run.
        ThreadPool::post([completion = std::move(completion)] {
            try {
                completion();
            } catch (const std::exception& error) {
                runtimeLog().error("Completion block of an operation failed: {}", error.what());
            } catch (...) {
                runtimeLog().error("Completion block of an operation failed with an unknown exception");
            }
        });
    }
    // The dependents' queues forget that they were not ready before this
    // one's queue fills the slot it frees: a ready dependent of higher
    // priority must be able to take it.
    for (const auto& dependent : dependents) {
        std::shared_ptr<OperationQueueCore> dependentQueue;
        {
            std::lock_guard lock(dependent->mutex_);
            dependentQueue = dependent->queue_;
        }
        if (dependentQueue) {
            dependentQueue->readinessMayHaveChanged(*dependent, false);
        }
    }
    if (queue) {
        if (auto self = weak_from_this().lock()) {
            queue->operationChanged(self);
        }
    }
    // The second pass does the full notification, including the dependenciesChanged() hook, once
    // this operation's own queue has been told.
    for (const auto& dependent : dependents) {
        dependent->readinessChanged();
    }
}

void Operation::readinessChanged()
{
    std::shared_ptr<OperationQueueCore> queue;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the queue's core alive for the call, which is made without our
        // lock.
        queue = queue_;
    }
    if (queue) {
        queue->readinessMayHaveChanged(*this);
    }
    dependenciesChanged();
}

void Operation::dependenciesChanged() {}

} // namespace korvana::platform
