/*
 * Keeps the life cycle of an operation that may go on running after main() has returned: ready,
 * executing, finished. The status and the failure flag sit behind mutex_, while readiness and
 * completion are worked out on demand from them and from the dependencies. Each accepted status
 * change ends in publish(), which notifies observers and then the containers that adopted this
 * operation, so a child's progress travels upwards. Children must be adopted before they are
 * queued, otherwise an early finish could pass unnoticed by the container.
 */
#include <KorvanaBusiness/operations/AsynchronousOperation.h>

#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessLog.h>

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaPlatform/OperationQueue.h>

#include <algorithm>
#include <stdexcept>

namespace korvana::business {

namespace {

platform::LogChannel& operationsLog()
{
    return BusinessLog::channel(BusinessLogChannel::operations);
}

const char* operationStatusCaseName(OperationStatus status) noexcept
{
    switch (status) {
    case OperationStatus::ready:
        return "ready";
    case OperationStatus::executing:
        return "executing";
    case OperationStatus::finished:
        return "finished";
    }
    // Reached only by a value that is none of the three enumerators.
    return "ready";
}

} // namespace

// Capitalised, unlike the names used in the log lines, so the two tables are not interchangeable.
const char* operationStatusRawValue(OperationStatus status) noexcept
{
    switch (status) {
    case OperationStatus::ready:
        return "Ready";
    case OperationStatus::executing:
        return "Executing";
    case OperationStatus::finished:
        return "Finished";
    }
    return "Ready";
}

void logOperationFailure(const AsynchronousOperationBase& operation, const BusinessError& error)
{
    operationsLog().warning("{} failed due to error: {}", operation.description(), error.description());
}

AsynchronousOperationBase::AsynchronousOperationBase() = default;

AsynchronousOperationBase::~AsynchronousOperationBase() = default;

bool AsynchronousOperationBase::isAsynchronous() const { return true; }

bool AsynchronousOperationBase::isExecuting() const { return operationStatus() == OperationStatus::executing; }

// A finished status is not enough: with one dependency still running this stays false.
// dependenciesChanged() publishes again later so that observers re-read it.
bool AsynchronousOperationBase::isFinished() const
{
    return operationStatus() == OperationStatus::finished && unfinishedDependencies().empty();
}

bool AsynchronousOperationBase::isReady() const { return isAsynchronousOperationReady(); }

// A failed dependency blocks readiness just as an unfinished one does, so such an operation does
// not become ready by waiting; setFailed() is what finishes it.
bool AsynchronousOperationBase::isAsynchronousOperationReady() const
{
    return operationStatus() == OperationStatus::ready && unfinishedDependencies().empty() && !ownFailure() &&
           failedDependencies().empty();
}

// A cancelled operation goes straight to finished without running main(), so those waiting for it
// are still told. A second start() finds a status other than ready and does nothing.
void AsynchronousOperationBase::start()
{
    if (isCancelled()) {
        setOperationStatus(OperationStatus::finished);
        return;
    }
    if (operationStatus() != OperationStatus::ready) {
        return;
    }
    main();
}

// Only moves the status and returns. The operation then stays executing until something calls
// setOperationStatus() with finished. Cancellation is asked again because it may have arrived
// after the check in start().
void AsynchronousOperationBase::main()
{
    setOperationStatus(isCancelled() ? OperationStatus::finished : OperationStatus::executing);
}

OperationStatus AsynchronousOperationBase::operationStatus() const
{
    std::lock_guard lock(mutex_);
    return status_;
}

std::vector<std::shared_ptr<platform::Operation>> AsynchronousOperationBase::unfinishedDependencies() const
{
    // A local copy, so erasing the finished entries leaves the operation's real dependencies
    // untouched.
    auto dependencies = this->dependencies();
    std::erase_if(dependencies, [](const std::shared_ptr<platform::Operation>& dependency) {
        return dependency->isFinished();
    });
    return dependencies;
}

// Leaves the dependencies out, whereas isFailed() counts a failed dependency as a failure of this
// operation too.
bool AsynchronousOperationBase::ownFailure() const
{
    std::lock_guard lock(mutex_);
    return isFailed_;
}

bool AsynchronousOperationBase::isFailed() const { return ownFailure() || !failedDependencies().empty(); }

// Passing false can still end the operation: if a dependency has failed, it is cancelled and
// finished all the same. The flag is stored in a scope of its own because setOperationStatus()
// locks mutex_ again.
void AsynchronousOperationBase::setFailed(bool failed)
{
    {
        std::lock_guard lock(mutex_);
        isFailed_ = failed;
    }
    if (failed || !failedDependencies().empty()) {
        cancel();
        setOperationStatus(OperationStatus::finished);
    }
}

// Changes no state; it only makes observers ask again whether the operation is ready. Once it has
// started there is nothing left to re-evaluate.
void AsynchronousOperationBase::resetReadyState()
{
    if (operationStatus() == OperationStatus::ready) {
        publish();
    }
}

std::string AsynchronousOperationBase::description() const
{
    auto named = name();
    return named.empty() ? std::string("AsynchronousOperation") : named;
}

void AsynchronousOperationBase::setOperationStatus(OperationStatus status)
{
    // Held from before the status is stored: a container is seen finished
    // once its status is and its last child has told it, which can happen on
    // another thread before this one publishes; its waiter may then let it go.
    const auto self = weak_from_this().lock();
    OperationStatus old = status;
    {
        std::lock_guard lock(mutex_);
        old = status_;
        // Finished is final: the queue and the dependants have been told.
        if (old != OperationStatus::finished) {
            status_ = status;
        }
    }
    // Only leaving finished is refused. Finished to executing logs a warning and publishes
    // nothing, while finished to finished passes this test and notifies once more.
    if (old == OperationStatus::finished && status != OperationStatus::finished) {
        operationsLog().warning("state of {} stays 'finished' instead of '{}'", description(),
                                operationStatusCaseName(status));
        return;
    }
    operationsLog().info("state of {} changed to from '{}' to '{}'", description(), operationStatusCaseName(old),
                         operationStatusCaseName(status));
    // The level is tested first so that the result text is not built when nobody will log it.
    if (status == OperationStatus::finished && operationsLog().isEnabled(platform::LogLevel::debug)) {
        operationsLog().debug("result is: " + resultDescription());
    }
    publish();
}

// Registers this operation as container of each child of its own kind, then queues the children on
// the current queue. Without a current queue nothing is queued and no error is returned. An
// exception from the queue becomes the returned error, and publish() still runs.
std::optional<BusinessError> AsynchronousOperationBase::adoptChildren(
    const std::vector<std::shared_ptr<platform::Operation>>& children)
{
    const auto self = std::static_pointer_cast<AsynchronousOperationBase>(shared_from_this());
    for (const auto& child : children) {
        if (auto* adopted = dynamic_cast<AsynchronousOperationBase*>(child.get())) {
            // This locks the child's mutex, not this operation's, because containers_ belongs to
            // the child and its publish() may read the list on another thread.
            std::lock_guard lock(adopted->mutex_);
            adopted->containers_.push_back(self);
        }
    }
    std::optional<BusinessError> error;
    if (const auto queue = platform::OperationQueue::current(); queue && !children.empty()) {
        try {
            queue->addOperations(children, false);
        } catch (const std::exception& thrown) {
            error = BusinessError::unsupported(thrown.what());
        }
    }
    // Children that finished before they were known, or none at all.
    publish();
    return error;
}

bool AsynchronousOperationBase::hasChildren() const
{
    std::lock_guard lock(mutex_);
    return hasChildren_;
}

void AsynchronousOperationBase::setHasChildren(bool hasChildren)
{
    std::lock_guard lock(mutex_);
    hasChildren_ = hasChildren;
}

// Needs a non-null exception pointer, since rethrowing a null one is undefined. The handlers are
// tried in order: a BusinessError is converted as such, another std::exception keeps only its
// what() text, and anything else gets a fixed message.
BusinessError AsynchronousOperationBase::creationError(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BusinessError& thrown) {
        return BusinessError::from(AnyError(thrown), api::AccessTokenScope::userSpace());
    } catch (const std::exception& thrown) {
        return BusinessError::unsupported(thrown.what());
    } catch (...) {
        return BusinessError::unsupported("unknown error while creating operations");
    }
}

void AsynchronousOperationBase::dependenciesChanged()
{
    // Finished with the result before a dependency was: that may be over now.
    if (operationStatus() == OperationStatus::finished) {
        publish();
    }
}

void AsynchronousOperationBase::publish()
{
    // Whoever waits for this operation may let it go as soon as it is seen
    // finished, which happens inside the notification.
    const auto self = weak_from_this().lock();
    notifyStateChanged();
    std::vector<std::shared_ptr<AsynchronousOperationBase>> containers;
    {
        // Live containers are copied out under the lock and notified after it is released, so no
        // container runs its own publish() while this mutex is held. Containers that are already
        // gone are skipped.
        std::lock_guard lock(mutex_);
        for (const auto& weak : containers_) {
            if (auto container = weak.lock()) {
                containers.push_back(std::move(container));
            }
        }
    }
    for (const auto& container : containers) {
        // Climbs one level per call: a grandchild's change reaches its container, then that
        // container's container. Adoption must therefore not form a cycle, or this would not end.
        container->publish();
    }
}

} // namespace korvana::business
