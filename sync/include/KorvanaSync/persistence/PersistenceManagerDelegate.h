#pragma once

#include <functional>
#include <span>

namespace korvana::sync {

class LocalItem;

/// Told about every local item a committed write may have given another badge
/// status; called on the writer's thread after the commit.
class PersistenceManagerDelegate {
public:
    virtual ~PersistenceManagerDelegate() = default;
    virtual void localItemWasUpdated(const LocalItem& localItem) = 0;
    /// The items one committed batch of writes changed, in the order they
    /// changed, each once; by default handed to `localItemWasUpdated` one
    /// after another.
    virtual void localItemsWereUpdated(std::span<const LocalItem> localItems);
    /// The items a batch of writes changed, told on the writer's thread inside
    /// the batch's transaction, just before its commit: what the delegate reads
    /// and writes there is committed with the batch (or dropped with it), so
    /// the batch needs no transaction of its own for it. Answers what to run
    /// once the batch has committed, instead of `localItemsWereUpdated`; it is
    /// not run when the commit fails. By default answers nothing, and the
    /// items are told after the commit as above.
    virtual std::function<void()> localItemsAreBeingCommitted(std::span<const LocalItem> localItems);

protected:
    PersistenceManagerDelegate() = default;
    PersistenceManagerDelegate(const PersistenceManagerDelegate&) = default;
    PersistenceManagerDelegate& operator=(const PersistenceManagerDelegate&) = default;
};

} // namespace korvana::sync
