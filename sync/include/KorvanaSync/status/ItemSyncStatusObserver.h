#pragma once

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>

namespace korvana::sync {

class PersistenceManager;
class SelectiveSyncHandlerInternal;

/// Holds the deferred removals of items that left the selective-sync choice:
/// each observation names an item and the status case to wait for. When the
/// database reports that case for an observed item, the item is deleted from
/// disk and database; once the last observed child of a directory is gone,
/// the directory follows (never anything higher).
///
/// Nothing local-only is lost on the way: a directory is deleted only when
/// every entry on disk below it is on the server (see
/// `findUnsyncedLocalWork`), and an item that is back in the choice is never
/// deleted (its observation is dropped). Deletions go through the local
/// container, which refuses to act on anything but the item's own inode and
/// follows no symbolic link.
///
/// The observations live on the serial queue "ItemSyncStatusObserver": the
/// query and change members wait on it (never call them from it), status
/// changes are handled on it asynchronously in the order they arrive.
class ItemSyncStatusObserver final : public ItemSyncStatusObserverable,
                                     public std::enable_shared_from_this<ItemSyncStatusObserver> {
    struct PrivateTag {};

public:
    using URL = std::filesystem::path;

    static std::shared_ptr<ItemSyncStatusObserver> make(std::shared_ptr<PersistenceManager> persistenceManager,
                                                        std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                                        URL rootDirectoryURL);
    ItemSyncStatusObserver(PrivateTag, std::shared_ptr<PersistenceManager> persistenceManager,
                           std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler, URL rootDirectoryURL);

    /// Replaces an earlier observation of the item; counts it on its parent.
    void addObservation(const ItemSyncStatusObservation& syncItemObservation) override;
    bool hasObservation(const std::string& localIdentifierString) override;
    /// Whether some observed item names this one as its parent.
    bool hasChildrenObserving(const std::string& localIdenfierString) override;
    void removeObservation(const std::string& localIdentifierString) override;
    void statusChanged(const ItemIdentifier& forLocalIdenfier, ItemSyncStatusCases itemSyncStatusCase) override;
    /// One hand-off to the queue for all of them, handled there in order.
    void statusesChanged(const std::vector<std::pair<ItemIdentifier, ItemSyncStatusCases>>& changes) override;

    const std::shared_ptr<platform::DispatchQueue>& queue() const noexcept { return observerQueue_; }

private:
    void reactToStatusChange(const ItemIdentifier& identifier, ItemSyncStatusCases statusCase);
    common::Result<void, SyncResolverError> deleteLocalItem(const ItemIdentifier& localIdentifier);
    /// On the queue: drops the observation and counts it off its parent
    /// (never below 0).
    void removeObservationAndCount(const std::string& localIdentifierString);
    bool hasChildrenObservingOnQueue(const std::string& localIdentifierString) const;

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<platform::DispatchQueue> observerQueue_;
    // Touched only on `observerQueue_`.
    std::unordered_map<std::string, ItemSyncStatusObservation> observations_;
    std::unordered_map<std::string, int> parentChildrenCount_;
};

} // namespace korvana::sync
