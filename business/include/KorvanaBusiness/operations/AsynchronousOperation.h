#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/Operation.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::business {

/// Where an asynchronous operation is in its life.
enum class OperationStatus { ready, executing, finished };

/// "Ready", "Executing", "Finished".
const char* operationStatusRawValue(OperationStatus status) noexcept;

/// What every asynchronous operation of the layer shares, whatever its result
/// type: an explicit status, the failed flag and readiness that waits for
/// the dependencies and refuses to start after a failure among them (see
/// `AsynchronousOperation<T>`). Every change of the status is published to
/// the queue and the dependants after the state is stored, outside any lock.
class AsynchronousOperationBase : public platform::Operation {
public:
    AsynchronousOperationBase();
    ~AsynchronousOperationBase() override;

    bool isAsynchronous() const override;
    bool isExecuting() const override;
    /// The status is `finished` and every dependency has finished.
    bool isFinished() const override;
    /// `isAsynchronousOperationReady()`.
    bool isReady() const override;

    /// Cancelled: `finished` at once, without `main()`; otherwise `main()`.
    /// An operation that has left `ready` is not started again.
    void start() override;
    /// `finished` when cancelled by now, else `executing`. A subclass calls
    /// it first, then starts its work and sets its result when it is done.
    void main() override;

    OperationStatus operationStatus() const;
    /// The dependencies, in their order, that have not finished.
    std::vector<std::shared_ptr<platform::Operation>> unfinishedDependencies() const;
    /// The dependencies, in their order, that failed and were cancelled, as
    /// far as they have this operation's result type (see the subclass).
    virtual std::vector<std::shared_ptr<platform::Operation>> failedDependencies() const = 0;

    /// This operation failed itself, or a dependency of its result type did.
    bool isFailed() const;
    /// Stores the flag; when the operation counts as failed then, it is
    /// cancelled and finished.
    void setFailed(bool failed);

    /// The base rule: `ready`, no unfinished and no failed dependency, not
    /// failed itself. Subclasses may narrow it and fall back on it.
    virtual bool isAsynchronousOperationReady() const;

    /// Tells the queue to ask the readiness of an operation that has not
    /// started yet again (after something its narrowed readiness rule reads
    /// changed). An operation that has started is left as it is.
    void resetReadyState();

    /// The operation's name, or its kind when it has none; for log lines.
    virtual std::string description() const;

protected:
    /// Stores the status (leaving `finished` is refused), logs the change and
    /// publishes it; setting the same status again publishes again.
    void setOperationStatus(OperationStatus status);
    /// Own failure only, without the dependencies.
    bool ownFailure() const;
    /// The result for the log line written when the operation finishes.
    virtual std::string resultDescription() const = 0;

    /// The container's part (see `AsynchronousContainerOperation`): makes the
    /// children known, so that each change of one of them is published as a
    /// change of this operation, and adds them to the queue this operation
    /// is started by (none: nothing is added). An error of the queue (a child
    /// already queued elsewhere or finished) is returned.
    std::optional<BusinessError> adoptChildren(const std::vector<std::shared_ptr<platform::Operation>>& children);
    /// Whether the container's children decide when it finishes.
    bool hasChildren() const;
    void setHasChildren(bool hasChildren);
    /// A thrown error of a container's `createDependencies()`, converted.
    static BusinessError creationError(const std::exception_ptr& error);

    void dependenciesChanged() override;

private:
    /// Publishes a change of this operation to its queue, its dependants and
    /// the containers that adopted it.
    void publish();

    mutable std::mutex mutex_;
    bool isFailed_ = false;
    OperationStatus status_ = OperationStatus::ready;
    bool hasChildren_ = false;
    /// The containers that adopted this operation as a child.
    std::vector<std::weak_ptr<AsynchronousOperationBase>> containers_;
};

/// An operation of the layer whose work ends later than `main()` returns and
/// hands back a typed result. Setting the result finishes it; a failure also
/// marks it failed and cancels it, so that the dependants with the same
/// result type never become ready (a dependant of another result type only
/// sees it finished). Start a subclass on an operation queue, or call
/// `start()`.
template <class T>
class AsynchronousOperation : public AsynchronousOperationBase {
public:
    using ResultType = common::Result<T, BusinessError>;

    AsynchronousOperation()
        : result_(std::unexpected(BusinessError::unsupported("operation did not finish")))
    {
    }

    ResultType result() const
    {
        std::lock_guard lock(resultMutex_);
        return result_;
    }

    /// Stores the result, then: a failure is logged as a warning and marks
    /// the operation failed (cancelled, finished); a success finishes it.
    /// Every assignment does so, also on a finished operation.
    void setResult(ResultType result)
    {
        std::optional<BusinessError> failure;
        if (!result) {
            failure = result.error();
        }
        {
            std::lock_guard lock(resultMutex_);
            result_ = std::move(result);
        }
        if (failure) {
            logFailure(*failure);
            setFailed(true);
        } else {
            setOperationStatus(OperationStatus::finished);
        }
    }

    std::vector<std::shared_ptr<platform::Operation>> failedDependencies() const override
    {
        std::vector<std::shared_ptr<platform::Operation>> failed;
        for (auto& dependency : dependencies()) {
            const auto* typed = dynamic_cast<const AsynchronousOperation<T>*>(dependency.get());
            if (typed != nullptr && typed->isCancelled() &&
                (typed->ownFailure() || !typed->failedDependencies().empty())) {
                failed.push_back(std::move(dependency));
            }
        }
        return failed;
    }

protected:
    std::string resultDescription() const override
    {
        std::lock_guard lock(resultMutex_);
        return result_ ? std::string("success") : "failure(" + result_.error().description() + ")";
    }

private:
    void logFailure(const BusinessError& error) const;

    mutable std::mutex resultMutex_;
    ResultType result_;
};

/// Writes the warning of a failed operation.
void logOperationFailure(const AsynchronousOperationBase& operation, const BusinessError& error);

template <class T>
void AsynchronousOperation<T>::logFailure(const BusinessError& error) const
{
    logOperationFailure(*this, error);
}

/// An asynchronous operation made of child operations: when it runs it
/// creates them (`createDependencies()`), adds them to the queue it runs on
/// and counts as finished once all of them have finished and it has its
/// result. A subclass sets the result when its children report; an error thrown
/// while creating them becomes the result. Cancelled before it ran, it
/// finishes without creating them.
template <class T>
class AsynchronousContainerOperation : public AsynchronousOperation<T> {
public:
    /// When the status is `finished` (its result is set, or it was cancelled
    /// before it ran) and, once it has added its children, every child has
    /// finished. The result counts too: a subclass sets it from a child's
    /// completion block, which runs after that child finished, and whoever
    /// waits for the container reads the result.
    bool isFinished() const override
    {
        if (this->operationStatus() != OperationStatus::finished) {
            return false;
        }
        if (!this->hasChildren()) {
            return true;
        }
        for (const auto& child : allNonOptionalDependencies()) {
            if (!child->isFinished()) {
                return false;
            }
        }
        return true;
    }

    void main() override
    {
        AsynchronousOperation<T>::main();
        if (!this->isExecuting()) {
            this->setResult(std::unexpected(BusinessError::unsupported("operation did not start")));
            return;
        }
        // From here the children count, also while they are being made.
        this->setHasChildren(true);
        try {
            createDependencies();
        } catch (...) {
            // Children made before the error never run.
            this->setHasChildren(false);
            this->setResult(std::unexpected(AsynchronousOperationBase::creationError(std::current_exception())));
            return;
        }
        if (auto error = this->adoptChildren(allNonOptionalDependencies())) {
            this->setResult(std::unexpected(std::move(*error)));
        }
    }

protected:
    /// Creates the children and wires their dependencies among each other;
    /// may throw.
    virtual void createDependencies() = 0;
    /// The children, absent ones included.
    virtual std::vector<std::shared_ptr<platform::Operation>> allDependencies() const = 0;

    /// `allDependencies()` without the absent entries, in order.
    std::vector<std::shared_ptr<platform::Operation>> allNonOptionalDependencies() const
    {
        auto children = allDependencies();
        std::erase(children, nullptr);
        return children;
    }
};

} // namespace korvana::business
