#pragma once

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistableContainer.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <optional>

namespace korvana::sync {

class RemoteNamesFetcher;
class RemotePersistableContainer;

/// What a new local container learns from the server side.
struct LocalContainerRemoteInfo {
    std::optional<ItemIdentifier> remoteIdentifier;
    /// A modification time to give the item on disk.
    std::optional<common::Date> modificationTime;
};

/// A local file or directory with its hashes. Operations that change the disk
/// act only on a path below the sync root whose object still carries the
/// item's inode; names from the server are checked before they become paths.
/// Used by one task at a time.
class LocalPersistableContainer : public PersistableContainer {
public:
    using URL = std::filesystem::path;

    const LocalItem& item() const noexcept { return item_; }
    LocalItem& item() noexcept { return item_; }
    bool isMarkedForDeletion() const noexcept { return isMarkedForDeletion_; }

    /// Reads the item again from `url` (keeping its remote link); drops the
    /// meta hash when name, size, modification time or parent changed. The
    /// content hash always stays. On failure nothing changes. Fails with
    /// `notFoundOnFileSystem` when the object at `url` is another item than
    /// the recorded one under the same inode number (see
    /// `LocalItem::isAnotherItemAt`).
    common::Result<void, SyncResolverError> updateLocalItem(const URL& url, const URL& rootDirectoryURL);
    /// The same from `status`, the look at `url` the caller took moments ago.
    common::Result<void, SyncResolverError> updateLocalItem(const URL& url, const URL& rootDirectoryURL,
                                                            const DiskStatus& status);
    /// The same for an item of `folder` (see `LocalItem::make`).
    common::Result<void, SyncResolverError> updateLocalItem(const URL& url, const URL& rootDirectoryURL,
                                                            const DiskStatus& status, const LocalItem::Folder& folder);

    /// Removes the item from disk (a directory with its content, without
    /// following symbolic links), keeps the parent's modification time and
    /// marks the container; `persist` then deletes its rows. The object at the
    /// stored path must still have the item's inode, kind and modification
    /// time (whole seconds); otherwise nothing is touched
    /// (`notFoundOnFileSystem`).
    common::Result<void, SyncResolverError> deleteItem(const URL& rootDirectoryURL);

    /// Renames on disk (see `LocalItem::rename`); drops the meta hash on success.
    common::Result<void, SyncResolverError> rename(const std::string& name, const URL& rootDirectoryURL,
                                                   RemoteNamesFetcher* remoteNamesFetcher);
    /// Moves on disk (see `LocalItem::move`); both hashes stay.
    common::Result<void, SyncResolverError> move(const URL& destination, const URL& rootDirectoryURL,
                                                 RemoteNamesFetcher* remoteNamesFetcher);
    /// Sets the modification time on disk and in the item; drops the meta hash.
    common::Result<void, SyncResolverError> updateModifiedTime(common::Date date, const URL& rootDirectoryURL);

    /// Links the item to the remote container's item, or unlinks it. Nothing
    /// is written.
    void linkToRemoteContainer(const RemotePersistableContainer* remoteContainer);

    /// True when name, size, modification time or parent identifier differ.
    static bool shouldResetMetaHash(const LocalItem& oldItem, const LocalItem& newItem);

protected:
    explicit LocalPersistableContainer(LocalItem item)
        : item_(std::move(item))
    {
    }
    virtual void dropMetaHash() = 0;
    void markForDeletion() { isMarkedForDeletion_ = true; }

private:
    /// The refusal of `updateLocalItem` when another object holds the item's number.
    common::Result<void, SyncResolverError> refuseAnotherItemAt(const URL& url, const URL& rootDirectoryURL) const;
    /// Takes the item read again from `url`, dropping the meta hash as `updateLocalItem` says.
    void takeFreshItem(const URL& url, LocalItem fresh);

    LocalItem item_;
    bool isMarkedForDeletion_ = false;
};

} // namespace korvana::sync
