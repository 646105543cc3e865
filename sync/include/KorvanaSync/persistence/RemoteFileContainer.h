#pragma once

#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>

#include <memory>

namespace korvana::sync {

class LocalFileContainer;

/// A server file with its top-level content hash and meta hash.
class RemoteFileContainer final : public RemotePersistableContainer {
public:
    RemoteFileContainer(RemoteItem item, std::shared_ptr<FileContentHash> contentHash,
                        std::shared_ptr<FileMetaHash> metaHash);
    /// Fails with `unexpectedSituation` ("A file should always have a size.
    /// API object: <path>") for a file without size.
    static common::Result<std::shared_ptr<RemoteFileContainer>, SyncResolverError> make(const SyncAPIItem& fromAPI,
                                                                                         PendingTransfer pendingTransfer);

    const std::shared_ptr<FileContentHash>& topLevelContentHash() const noexcept { return contentHash_; }
    const std::shared_ptr<FileMetaHash>& metaHash() const noexcept { return metaHash_; }

    common::Result<void, SyncResolverError> updateWith(const SyncAPIItem& syncAPIItem) override;
    common::Result<void, SyncResolverError> updateWith(const LocalPersistableContainer& localContainer,
                                                       const SyncAPIItemWithHash& apiItem) override;
    common::Result<void, SyncResolverError> updateContentHash(const RemotePersistableContainer& other) override;
    /// After a download: the local hash becomes the remote one when it equals
    /// the server's, else a download stays pending; links the local item.
    common::Result<void, SyncResolverError> updateAfterSuccessfulDownload(LocalFileContainer& localContainer,
                                                                          const SyncAPIItemWithHash& apiItem);
    /// Whether `updateAfterSuccessfulDownload` keeps the container's content
    /// hash: the local file has none, or one other than the server's.
    static bool keepsContentHashAfterDownload(const LocalFileContainer& localContainer,
                                              const SyncAPIItemWithHash& apiItem);
    /// What of the server's item becomes the stored one (`takeFromServer`).
    struct ServerFields {
        /// Name (with its hash) and parent.
        bool place = false;
        /// Top-level content hash, size and modification time; no transfer
        /// stays pending.
        bool content = false;
    };
    /// The chosen fields of `apiItem` become the stored ones; the others stay
    /// as stored, so that a change on the server in them is still seen.
    common::Result<void, SyncResolverError> takeFromServer(const SyncAPIItemWithHash& apiItem, ServerFields fields);

    std::optional<std::string> topLevelContentHashValue() const override;
    std::optional<std::string> metaHashValue() const override;
    /// Marked: deletes the item row, then the content and meta hash rows.
    /// Otherwise: replaces the item's remote top-level node, then saves the item.
    void persist(platform::Database& db) override;

private:
    std::shared_ptr<FileContentHash> contentHash_;
    std::shared_ptr<FileMetaHash> metaHash_;
};

} // namespace korvana::sync
