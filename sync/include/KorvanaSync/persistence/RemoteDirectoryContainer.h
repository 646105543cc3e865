#pragma once

#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>

#include <memory>

namespace korvana::sync {

/// A server directory with its directory content hash and meta hash.
class RemoteDirectoryContainer final : public RemotePersistableContainer {
public:
    RemoteDirectoryContainer(RemoteItem item, std::shared_ptr<DirectoryContentHash> contentHash,
                             std::shared_ptr<DirectoryMetaHash> metaHash);
    static std::shared_ptr<RemoteDirectoryContainer> make(const SyncAPIItem& fromAPI, PendingTransfer pendingTransfer);

    const std::shared_ptr<DirectoryContentHash>& topLevelContentHash() const noexcept { return contentHash_; }
    const std::shared_ptr<DirectoryMetaHash>& metaHash() const noexcept { return metaHash_; }

    /// Takes the item from the server item and drops the meta hash; hashes a
    /// server item carries are not taken (nothing asks a directory for them).
    common::Result<void, SyncResolverError> updateWith(const SyncAPIItem& syncAPIItem) override;
    common::Result<void, SyncResolverError> updateWith(const LocalPersistableContainer& localContainer,
                                                       const SyncAPIItemWithHash& apiItem) override;
    common::Result<void, SyncResolverError> updateContentHash(const RemotePersistableContainer& other) override;

    std::optional<std::string> topLevelContentHashValue() const override;
    std::optional<std::string> metaHashValue() const override;
    /// Marked: deletes the item row (its hashes go through the trigger).
    /// Otherwise: saves the content hash, then the item.
    void persist(platform::Database& db) override;

private:
    std::shared_ptr<DirectoryContentHash> contentHash_;
    std::shared_ptr<DirectoryMetaHash> metaHash_;
};

} // namespace korvana::sync
