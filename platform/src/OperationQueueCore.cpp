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

/// The operation whose default `start()` publishes its finish on this thread.
thread_local const Operation* endingStart = nullptr;

/// Where `run()` on this thread takes the operation its one hands over.
thread_local OperationQueueCore::Handover* tlsHandover = nullptr;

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

OperationQueueCore::StartEnding::StartEnding(const Operation& operation)
    : outer_(std::exchange(endingStart, &operation))
{
}

OperationQueueCore::StartEnding::~StartEnding() { endingStart = outer_; }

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
            Entry entry;
            entry.operation = operation;
            entry.sequence = nextSequence_++;
            // The priority is read once, here: operations get theirs before
            // they are added, and the index of waiting entries keeps it.
            entry.priority = static_cast<int>(operation->queuePriority());
            entry.barrier = barrier;
            entry.cancelled = operation->isCancelled();
            sequenceOf_.emplace(operation.get(), entry.sequence);
            if (barrier) {
                barriers_.insert(entry.sequence);
            }
            const auto sequence = entry.sequence;
            enterWaiting(entries_.emplace(sequence, std::move(entry)).first->second);
        }
        pendingCounts_.push_back(entries_.size());
        deliverCountChanges(lock);
    }
    schedule();

    // An operation that finished on its own while being added (its change was
    // published before it belonged to us) would otherwise never leave. One
    // the queue has started is left alone: it leaves by its own publication
    // on the worker that runs it, which hands the slot it frees to the next
    // operation there (run() also sees one that was finished before it ran).
    // Rescheduling from here could start that next one on another worker.
    for (const auto& operation : operations) {
        if (!operation->isFinished()) {
            continue;
        }
        bool unstarted = false;
        {
            std::lock_guard lock(mutex_);
            const Entry* const entry = entryOf(*operation);
            unstarted = entry != nullptr && !entry->started;
        }
        if (unstarted) {
            operationChanged(operation);
        }
    }
}

std::vector<std::shared_ptr<Operation>> OperationQueueCore::operations() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Operation>> result;
    result.reserve(entries_.size());
    for (const auto& [sequence, entry] : entries_) {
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
    const ThreadPool::BlockingWait blocking;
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
    const auto found = sequenceOf_.find(&operation);
    return found == sequenceOf_.end() ? nullptr : entryWithSequence(found->second);
}

OperationQueueCore::Entry* OperationQueueCore::entryWithSequence(std::uint64_t sequence)
{
    const auto found = entries_.find(sequence);
    return found == entries_.end() ? nullptr : &found->second;
}

void OperationQueueCore::forgetReadiness(const Operation& operation)
{
    if (Entry* entry = entryOf(operation)) {
        ++entry->readinessVersion;
        if (entry->knownNotReady) {
            entry->knownNotReady = false;
            if (!entry->started) {
                enterWaiting(*entry);
            }
        }
    }
}

bool OperationQueueCore::mayStart(std::uint64_t sequence) const
{
    // A barrier waits for every entry before it; the first barrier holds back
    // every entry after it.
    return barriers_.empty() || sequence < *barriers_.begin() || sequence == entries_.begin()->first;
}

void OperationQueueCore::enterWaiting(const Entry& entry)
{
    waiting_[entry.priority].insert(entry.sequence);
    if (entry.cancelled) {
        cancelledWaiting_.insert(entry.sequence);
    }
}

void OperationQueueCore::leaveWaiting(const Entry& entry)
{
    if (const auto level = waiting_.find(entry.priority); level != waiting_.end()) {
        level->second.erase(entry.sequence);
        if (level->second.empty()) {
            waiting_.erase(level);
        }
    }
    cancelledWaiting_.erase(entry.sequence);
}

std::uint64_t OperationQueueCore::entriesLookedAt() const
{
    std::lock_guard lock(mutex_);
    return entriesLookedAt_;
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
        const bool cancelled = operation->isCancelled();
        {
            std::lock_guard lock(mutex_);
            forgetReadiness(*operation);
            // A cancelled operation may start even while every slot is taken.
            if (Entry* entry = entryOf(*operation); entry != nullptr && cancelled && !entry->cancelled) {
                entry->cancelled = true;
                if (!entry->started && !entry->knownNotReady) {
                    enterWaiting(*entry);
                }
            }
        }
        if (operation->isExecuting() && !operation->isCancelled()) {
            // It has begun to run: that frees no slot and makes no other
            // operation ready.
            return;
        }
    }
    // A finished operation frees a slot and may lift a barrier; a cancelled one
    // is ready now; any other change may concern readiness.
    schedule(handoverFor(*operation));
}

void OperationQueueCore::removeFinished(const std::shared_ptr<Operation>& operation, std::unique_lock<std::mutex>& lock)
{
    const auto indexed = sequenceOf_.find(operation.get());
    if (indexed == sequenceOf_.end()) {
        return;
    }
    const auto found = entries_.find(indexed->second);
    if (found->second.holdsSlot) {
        --slotsInUse_;
    }
    leaveWaiting(found->second);
    barriers_.erase(found->first);
    sequenceOf_.erase(indexed);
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

OperationQueueCore::Handover* OperationQueueCore::handoverFor(const Operation& operation) const
{
    const bool ending = startingQueueCore == this && endingStart == &operation && tlsHandover != nullptr &&
                        tlsHandover->running == &operation;
    return ending ? tlsHandover : nullptr;
}

void OperationQueueCore::schedule() { schedule(nullptr); }

void OperationQueueCore::schedule(Handover* handover)
{
    // What became of a candidate once asked; kept in place, so a round needs
    // no further lists.
    enum class Outcome { passedOver, notReady, chosen, started };
    struct Candidate {
        std::shared_ptr<Operation> operation;
        std::uint64_t sequence = 0;
        std::uint64_t readinessVersion = 0;
        int priority = 0;
        bool cancelled = false;
        Outcome outcome = Outcome::passedOver;
    };

    // Each round asks only the operations that would start next. One found
    // not ready is set aside until it may have become ready (an operation must
    // publish each change of its readiness, see Operation), and the next round
    // asks those behind it.
    for (;;) {
        std::vector<Candidate> candidates;
        std::size_t freeSlots = 0;
        {
            std::lock_guard lock(mutex_);
            if (suspended_) {
                return;
            }
            const auto limit = slotLimit();
            freeSlots = limit > slotsInUse_ ? limit - slotsInUse_ : 0;
            candidates.reserve(std::min(freeSlots, entries_.size()) + cancelledWaiting_.size());
            const auto take = [&candidates](const Entry& entry) {
                candidates.push_back(Candidate{
                    entry.operation, entry.sequence, entry.readinessVersion, entry.priority, entry.cancelled});
            };
            // As many as there are free slots, highest priority first, then in
            // the order added. Within a level the entries a barrier holds back
            // come last.
            std::size_t taken = 0;
            for (auto level = waiting_.begin(); level != waiting_.end() && taken < freeSlots; ++level) {
                for (const auto sequence : level->second) {
                    if (taken == freeSlots || !mayStart(sequence)) {
                        break;
                    }
                    ++entriesLookedAt_;
                    const Entry& entry = entries_.find(sequence)->second;
                    // The cancelled ones are taken below.
                    if (!entry.cancelled) {
                        take(entry);
                        ++taken;
                    }
                }
            }
            // A cancelled operation just finishes and takes no slot: it starts
            // even when every slot is taken. A full queue without one is not
            // asked anything. An operation cancelled after this look tells the
            // queue again.
            for (const auto sequence : cancelledWaiting_) {
                if (!mayStart(sequence)) {
                    break;
                }
                ++entriesLookedAt_;
                take(entries_.find(sequence)->second);
            }
        }
        if (candidates.empty()) {
            return;
        }

        // Readiness and cancellation are the operations' own (possibly
        // overridden) answers, so they are asked without holding the lock.
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& left, const Candidate& right) {
            return left.priority != right.priority ? left.priority > right.priority : left.sequence < right.sequence;
        });
        std::size_t readyFound = 0;
        for (auto& candidate : candidates) {
            candidate.cancelled = candidate.cancelled || candidate.operation->isCancelled();
            if (!candidate.cancelled && readyFound >= freeSlots) {
                continue;
            }
            if (!candidate.operation->isReady()) {
                candidate.outcome = Outcome::notReady;
                continue;
            }
            if (!candidate.cancelled) {
                ++readyFound;
            }
            candidate.outcome = Outcome::chosen;
        }

        bool setAside = false;
        {
            std::lock_guard lock(mutex_);
            for (const auto& candidate : candidates) {
                if (candidate.outcome != Outcome::notReady) {
                    continue;
                }
                // Unless it published a change since it was asked.
                if (Entry* entry = entryWithSequence(candidate.sequence); entry != nullptr && !entry->started
                    && !entry->knownNotReady && entry->readinessVersion == candidate.readinessVersion) {
                    entry->knownNotReady = true;
                    leaveWaiting(*entry);
                    setAside = true;
                }
            }
            if (suspended_) {
                return;
            }
            for (auto& candidate : candidates) {
                if (candidate.outcome != Outcome::chosen) {
                    continue;
                }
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
                leaveWaiting(*found);
                candidate.outcome = Outcome::started;
            }
        }
        for (auto& candidate : candidates) {
            if (candidate.outcome != Outcome::started) {
                continue;
            }
            if (handover != nullptr && !handover->operation) {
                handover->operation = std::move(candidate.operation);
                continue;
            }
            ThreadPool::post([self = shared_from_this(), operation = std::move(candidate.operation)] {
                self->run(operation);
            });
        }
        if (!setAside) {
            return;
        }
    }
}

void OperationQueueCore::run(const std::shared_ptr<Operation>& operation)
{
    // The operation a synchronous one hands its slot to as it ends is run by
    // this same worker once this job returns: the pool wakes no other worker
    // for it while this one is about to be free.
    Handover handover{operation.get(), nullptr};
    Handover* const outerHandover = std::exchange(tlsHandover, &handover);
    const OperationQueueCore* const outer = std::exchange(startingQueueCore, this);
    bool finishedBefore = false;
    try {
        finishedBefore = operation->isFinished();
        if (!finishedBefore) {
            operation->start();
        }
    } catch (const std::exception& error) {
        runtimeLog().error("Operation \"{}\" could not be started: {}", operation->name(), error.what());
    } catch (...) {
        runtimeLog().error("Operation \"{}\" could not be started", operation->name());
    }
    startingQueueCore = outer;
    tlsHandover = outerHandover;
    if (finishedBefore) {
        // It finished on its own before it was run: nothing publishes that
        // again, so it leaves here.
        operationChanged(operation);
    }
    if (operation->isAsynchronous() && !operation->isFinished()) {
        releaseSlotOfWaiting(operation);
    }
    if (handover.operation) {
        ThreadPool::defer([self = shared_from_this(), next = std::move(handover.operation)] { self->run(next); });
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
