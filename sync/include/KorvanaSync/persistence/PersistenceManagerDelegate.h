#pragma once

namespace korvana::sync {

class LocalItem;

/// Told about every local item a committed write may have given another badge
/// status; called on the writer's thread after the commit.
class PersistenceManagerDelegate {
public:
    virtual ~PersistenceManagerDelegate() = default;
    virtual void localItemWasUpdated(const LocalItem& localItem) = 0;

protected:
    PersistenceManagerDelegate() = default;
    PersistenceManagerDelegate(const PersistenceManagerDelegate&) = default;
    PersistenceManagerDelegate& operator=(const PersistenceManagerDelegate&) = default;
};

} // namespace korvana::sync
