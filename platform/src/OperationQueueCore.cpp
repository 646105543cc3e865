#include "OperationQueueCore.h"

#include "KorvanaPlatform/OperationQueue.h"
#include "KorvanaPlatform/ThreadPool.h"

#include "RuntimeLog.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>

namespace korvana::platform {

namespace {

/// The core whose operation this thread is starting.
thread_local const OperationQueueCore* startingQueueCore = nullptr;

} // namespace

OperationQueueCore::OperationQueueCore(std::string name)
    : name_(std::move(name))
{
}

std::string OperationQueueCore::name() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

void OperationQueueCore::setName(std::string name)
{
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

void OperationQueueCore::setOwner(const std::weak_ptr<OperationQueue>& owner)
{
    std::lock_guard lock(mutex_);
    owner_ = owner;
}

std::shared_ptr<OperationQueue> OperationQueueCore::owner() const
{
    std::lock_guard lock(mutex_);
    return owner_.lock();
}

const OperationQueueCore* OperationQueueCore::current() { return startingQueueCore; }

int OperationQueueCore::maxConcurrentOperationCount() const
{
    std::lock_guard lock(mutex_);
    return maxConcurrentOperationCount_;
}

void OperationQueueCore::setMaxConcurrentOperationCount(int count)
{
    if (count < -1) {
        throw std::invalid_argument("maxConcurrentOperationCount must be -1 or at least 0");
    }
    {
        std::lock_guard lock(mutex_);
        maxConcurrentOperationCount_ = count;
    }
    schedule();
}

QualityOfService OperationQueueCore::qualityOfService() const
{
    std::lock_guard lock(mutex_);
    return qualityOfService_;
}

void OperationQueueCore::setQualityOfService(QualityOfService qualityOfService)
{
    std::lock_guard lock(mutex_);
    qualityOfService_ = qualityOfService;
}

bool OperationQueueCore::isSuspended() const
{
    std::lock_guard lock(mutex_);
    return suspended_;
}

void OperationQueueCore::setSuspended(bool suspended)
{
    {
        std::lock_guard lock(mutex_);
        suspended_ = suspended;
    }
    if (!suspended) {
        schedule();
    }
}

void OperationQueueCore::add(const std::vector<std::shared_ptr<Operation>>& operations, bool barrier)
{
    if (operations.empty()) {
        return;
    }
    for (const auto& operation : operations) {
        if (!operation) {
            throw std::invalid_argument("a null operation cannot be enqueued");
        }
        if (operation->isExecuting()) {
            throw std::invalid_argument("operation is executing and cannot be enqueued");
        }
        if (operation->isFinished()) {
            throw std::invalid_argument("operation is finished and cannot be enqueued");
        }
    }

    // Claim each operation for this queue; the check and the claim happen under
    // the operation's lock so that two queues cannot both take it. A failure
    // (also the same operation twice in the list) gives back what was claimed.
    const auto self = shared_from_this();
    std::size_t claimed = 0;
    for (; claimed < operations.size(); ++claimed) {
        auto& operation = *operations[claimed];
        std::lock_guard lock(operation.mutex_);
        if (operation.queue_) {
            break;
        }
        operation.queue_ = self;
    }
    if (claimed < operations.size()) {
        for (std::size_t index = 0; index < claimed; ++index) {
            std::lock_guard lock(operations[index]->mutex_);
            operations[index]->queue_.reset();
        }
        throw std::invalid_argument("operation is already enqueued on a queue");
    }

    {
        std::unique_lock lock(mutex_);
        for (const auto& operation : operations) {
            entries_.push_back(Entry{operation, nextSequence_++, barrier});
        }
        pendingCounts_.push_back(entries_.size());
        deliverCountChanges(lock);
    }
    schedule();

    // An operation that finished on its own while being added (its change was
    // published before it belonged to us) would otherwise never leave.
    for (const auto& operation : operations) {
        if (operation->isFinished()) {
            operationChanged(operation);
        }
    }
}

std::vector<std::shared_ptr<Operation>> OperationQueueCore::operations() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Operation>> result;
    result.reserve(entries_.size());
    for (const auto& entry : entries_) {
        result.push_back(entry.operation);
    }
    return result;
}

std::size_t OperationQueueCore::operationCount() const
{
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void OperationQueueCore::waitUntilEmpty() const
{
    // Also wait until the observer has heard of the emptiness, so that the
    // caller may tear down what the observer uses.
    std::unique_lock lock(mutex_);
    emptyCondition_.wait(lock, [this] { return entries_.empty() && pendingCounts_.empty() && !observerCallInProgress_; });
}

void OperationQueueCore::setOperationCountObserver(std::function<void(std::size_t)> observer)
{
    std::unique_lock lock(mutex_);
    countObserver_ = std::move(observer);
    // A call of the previous observer may be under way on another thread: let
    // it end, so the previous observer is not called after this returns. The
    // delivering thread itself (an observer replacing itself) cannot wait.
    if (deliveringThread_ != std::this_thread::get_id()) {
        observerIdle_.wait(lock, [this] { return !observerCallInProgress_; });
    }
}

OperationQueueCore::Entry* OperationQueueCore::entryOf(const Operation& operation)
{
    const auto found = std::find_if(entries_.begin(), entries_.end(),
        [&operation](const Entry& entry) { return entry.operation.get() == &operation; });
    return found == entries_.end() ? nullptr : &*found;
}

void OperationQueueCore::forgetReadiness(const Operation& operation)
{
    if (Entry* entry = entryOf(operation)) {
        entry->knownNotReady = false;
        ++entry->readinessVersion;
    }
}

void OperationQueueCore::readinessMayHaveChanged(const Operation& operation, bool reschedule)
{
    {
        std::lock_guard lock(mutex_);
        forgetReadiness(operation);
    }
    if (reschedule) {
        schedule();
    }
}

void OperationQueueCore::operationChanged(const std::shared_ptr<Operation>& operation)
{
    if (operation->isFinished()) {
        std::unique_lock lock(mutex_);
        removeFinished(operation, lock);
    } else {
        {
            std::lock_guard lock(mutex_);
            forgetReadiness(*operation);
        }
        if (operation->isExecuting() && !operation->isCancelled()) {
            // It has begun to run: that frees no slot and makes no other
            // operation ready.
            return;
        }
    }
    // A finished operation frees a slot and may lift a barrier; a cancelled one
    // is ready now; any other change may concern readiness.
    schedule();
}

void OperationQueueCore::removeFinished(const std::shared_ptr<Operation>& operation, std::unique_lock<std::mutex>& lock)
{
    const auto found = std::find_if(entries_.begin(), entries_.end(),
        [&operation](const Entry& entry) { return entry.operation == operation; });
    if (found == entries_.end()) {
        return;
    }
    if (found->holdsSlot) {
        --slotsInUse_;
    }
    entries_.erase(found);
    {
        std::lock_guard operationLock(operation->mutex_);
        operation->queue_.reset();
    }
    pendingCounts_.push_back(entries_.size());
    deliverCountChanges(lock);
}

void OperationQueueCore::deliverCountChanges(std::unique_lock<std::mutex>& lock)
{
    // One thread delivers at a time, in order; a change made meanwhile (also by
    // the observer itself) is delivered by that thread after the current call.
    if (deliveringCounts_) {
        return;
    }
    deliveringCounts_ = true;
    deliveringThread_ = std::this_thread::get_id();
    while (!pendingCounts_.empty()) {
        const auto count = pendingCounts_.front();
        pendingCounts_.pop_front();
        auto observer = countObserver_;
        if (!observer) {
            continue;
        }
        observerCallInProgress_ = true;
        lock.unlock();
        try {
            observer(count);
        } catch (const std::exception& error) {
            runtimeLog().error("Operation count observer failed: {}", error.what());
        } catch (...) {
            runtimeLog().error("Operation count observer failed with an unknown exception");
        }
        observer = nullptr;
        lock.lock();
        observerCallInProgress_ = false;
        observerIdle_.notify_all();
    }
    deliveringCounts_ = false;
    deliveringThread_ = {};
    if (entries_.empty()) {
        emptyCondition_.notify_all();
    }
}

std::size_t OperationQueueCore::slotLimit() const
{
    return maxConcurrentOperationCount_ < 0 ? ThreadPool::size()
                                            : static_cast<std::size_t>(maxConcurrentOperationCount_);
}

void OperationQueueCore::schedule()
{
    struct Candidate {
        std::shared_ptr<Operation> operation;
        std::uint64_t sequence = 0;
        std::uint64_t readinessVersion = 0;
        Operation::QueuePriority priority = Operation::QueuePriority::normal;
        bool cancelled = false;
    };

    std::vector<Candidate> candidates;
    std::size_t freeSlots = 0;
    {
        std::lock_guard lock(mutex_);
        if (suspended_) {
            return;
        }
        const auto limit = slotLimit();
        freeSlots = limit > slotsInUse_ ? limit - slotsInUse_ : 0;
        bool seenAny = false;
        bool seenBarrier = false;
        for (const auto& entry : entries_) {
            const bool blocked = entry.barrier ? seenAny : seenBarrier;
            seenAny = true;
            seenBarrier = seenBarrier || entry.barrier;
            // With every slot taken only a cancelled operation can start (it
            // just finishes and takes no slot): a full queue is not asked for
            // the priority and readiness of every waiting operation on each
            // change of one of them. An operation cancelled after this look
            // tells the queue again.
            // An operation found not ready is skipped until it may have
            // become ready (a cancellation is such a change too).
            if (!entry.started && !blocked && !entry.knownNotReady
                && (freeSlots != 0 || entry.operation->isCancelled())) {
                candidates.push_back(Candidate{entry.operation, entry.sequence, entry.readinessVersion});
            }
        }
    }
    if (candidates.empty()) {
        return;
    }

    // Readiness and priority are the operations' own (possibly overridden)
    // answers, so they are asked without holding the queue's lock.
    for (auto& candidate : candidates) {
        candidate.priority = candidate.operation->queuePriority();
    }
    const auto higherPriority = [](const Candidate& left, const Candidate& right) {
        return static_cast<int>(left.priority) > static_cast<int>(right.priority);
    };
    // Usually all have the same priority and nothing moves.
    if (!std::is_sorted(candidates.begin(), candidates.end(), higherPriority)) {
        std::stable_sort(candidates.begin(), candidates.end(), higherPriority);
    }
    std::vector<Candidate> chosen;
    std::vector<Candidate> notReady;
    std::size_t readyFound = 0;
    for (auto& candidate : candidates) {
        candidate.cancelled = candidate.operation->isCancelled();
        if (!candidate.cancelled && readyFound >= freeSlots) {
            continue;
        }
        if (!candidate.operation->isReady()) {
            notReady.push_back(std::move(candidate));
            continue;
        }
        if (!candidate.cancelled) {
            ++readyFound;
        }
        chosen.push_back(std::move(candidate));
    }
    if (chosen.empty() && notReady.empty()) {
        return;
    }

    const auto entryWithSequence = [this](std::uint64_t sequence) -> Entry* {
        const auto found = std::lower_bound(entries_.begin(), entries_.end(), sequence,
            [](const Entry& entry, std::uint64_t value) { return entry.sequence < value; });
        return found == entries_.end() || found->sequence != sequence ? nullptr : &*found;
    };
    std::vector<std::shared_ptr<Operation>> toRun;
    {
        std::lock_guard lock(mutex_);
        for (const auto& candidate : notReady) {
            // Unless it published a change since it was asked.
            if (Entry* entry = entryWithSequence(candidate.sequence);
                entry != nullptr && entry->readinessVersion == candidate.readinessVersion) {
                entry->knownNotReady = true;
            }
        }
        if (suspended_) {
            return;
        }
        for (auto& candidate : chosen) {
            Entry* const found = entryWithSequence(candidate.sequence);
            if (found == nullptr || found->started) {
                continue;
            }
            if (candidate.cancelled) {
                // Only finishes; it takes no slot.
                found->started = true;
            } else if (slotsInUse_ < slotLimit()) {
                found->started = true;
                found->holdsSlot = true;
                ++slotsInUse_;
            } else {
                continue;
            }
            toRun.push_back(std::move(candidate.operation));
        }
    }
    for (auto& operation : toRun) {
        ThreadPool::post([self = shared_from_this(), operation = std::move(operation)] { self->run(operation); });
    }
}

void OperationQueueCore::run(const std::shared_ptr<Operation>& operation)
{
    const OperationQueueCore* const outer = std::exchange(startingQueueCore, this);
    try {
        if (!operation->isFinished()) {
            operation->start();
        }
    } catch (const std::exception& error) {
        runtimeLog().error("Operation \"{}\" could not be started: {}", operation->name(), error.what());
    } catch (...) {
        runtimeLog().error("Operation \"{}\" could not be started", operation->name());
    }
    startingQueueCore = outer;
    if (operation->isAsynchronous() && !operation->isFinished()) {
        releaseSlotOfWaiting(operation);
    }
}

void OperationQueueCore::releaseSlotOfWaiting(const std::shared_ptr<Operation>& operation)
{
    {
        std::lock_guard lock(mutex_);
        if (maxConcurrentOperationCount_ != OperationQueue::defaultMaxConcurrentOperationCount) {
            return;
        }
        Entry* const entry = entryOf(*operation);
        // Gone already when it finished meanwhile (its slot went with it).
        if (entry == nullptr || !entry->holdsSlot) {
            return;
        }
        entry->holdsSlot = false;
        --slotsInUse_;
    }
    schedule();
}

} // namespace korvana::platform
