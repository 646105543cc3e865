#pragma once

#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>

#include <memory>

namespace korvana::sync {

class SyncAPIItem;

/// A local directory with its directory content hash and meta hash.
class LocalDirectoryContainer final : public LocalPersistableContainer {
public:
    LocalDirectoryContainer(LocalItem item, std::shared_ptr<DirectoryContentHash> contentHash,
                            std::shared_ptr<DirectoryMetaHash> metaHash);

    /// The container of the directory at `localURL`, after giving it the
    /// remote info's modification time (on disk and in the item).
    static common::Result<std::shared_ptr<LocalDirectoryContainer>, SyncResolverError> make(
        const URL& localURL, const LocalContainerRemoteInfo& remoteInfo, const URL& rootDirectoryURL);

    /// Creates the directory for a server directory at `url` (owner-only
    /// permissions, the server's modification time, the parent's time kept).
    /// A name taken on disk, or among the server names the fetcher gives once
    /// the first clash happened, moves on to the next conflict name
    /// ("Photos(1)", "Photos(2)", ...). A name that cannot be a path component
    /// or a target outside the sync root fails with `unexpectedSituation`
    /// before anything is created.
    static common::Result<std::shared_ptr<LocalDirectoryContainer>, SyncResolverError> create(
        const URL& url, const SyncAPIItem& fromAPI, const URL& rootDirectoryURL, RemoteNamesFetcher* remoteNamesFetcher);

    const std::shared_ptr<DirectoryContentHash>& topLevelContentHash() const noexcept { return contentHash_; }
    const std::shared_ptr<DirectoryMetaHash>& metaHash() const noexcept { return metaHash_; }
    void setTopLevelContentHash(std::shared_ptr<DirectoryContentHash> hash) { contentHash_ = std::move(hash); }
    void setMetaHash(std::shared_ptr<DirectoryMetaHash> hash) { metaHash_ = std::move(hash); }

    /// Forty "0" for an empty hash text, else the text in lower case.
    std::optional<std::string> topLevelContentHashValue() const override;
    std::optional<std::string> metaHashValue() const override;
    /// Marked: deletes the item row, then the content and meta hash rows.
    /// Otherwise: saves the content hash, then the item.
    void persist(platform::Database& db) override;

protected:
    void dropMetaHash() override { metaHash_.reset(); }

private:
    std::shared_ptr<DirectoryContentHash> contentHash_;
    std::shared_ptr<DirectoryMetaHash> metaHash_;
};

} // namespace korvana::sync
