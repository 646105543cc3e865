#pragma once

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

protected:
    PersistenceManagerDelegate() = default;
    PersistenceManagerDelegate(const PersistenceManagerDelegate&) = default;
    PersistenceManagerDelegate& operator=(const PersistenceManagerDelegate&) = default;
};

} // namespace korvana::sync
