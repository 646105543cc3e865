#pragma once

#include <KorvanaSync/hashes/FileContentHashProviding.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>
#include <KorvanaSync/hashes/PersistableMultiLevelHash.h>

#include <memory>
#include <string_view>

namespace korvana::sync {

class FileContentHashTree;
class PersistenceManager;

/// A local file with the top node of its content hash tree and its meta hash.
class LocalFileContainer final : public LocalPersistableContainer,
                                 public std::enable_shared_from_this<LocalFileContainer> {
public:
    LocalFileContainer(LocalItem item, std::shared_ptr<PersistableMultiLevelHash> contentHash,
                       std::shared_ptr<FileMetaHash> metaHash);

    /// The container of the file at `localURL`, after giving it the remote
    /// info's modification time. With `calculateContentHash` the file's content
    /// hash tree is computed synchronously and stored (`topLevelContentHash`);
    /// the container keeps its top node. A `writtenTree` (the tree of the
    /// bytes a download just wrote) is stored instead of reading the file
    /// again when it is of this file (its identifier) at its current size.
    /// A file without size fails with `unexpectedSituation` ("A file should
    /// always have a size. URL: <url>").
    static common::Result<std::shared_ptr<LocalFileContainer>, SyncResolverError> make(
        const URL& localURL, const LocalContainerRemoteInfo& remoteInfo, const URL& rootDirectoryURL,
        PersistenceManager& persistenceManager, bool calculateContentHash,
        const FileContentHashTree* writtenTree = nullptr);

    /// Computes the content hash tree of the file at `url` for `itemIdentifier`
    /// synchronously, the blocking way containers ask for it: first drops the
    /// file's stored local content hashes with its ancestors' directory content
    /// hashes (a failure there is ignored), then computes the tree (the file is
    /// read once) and stores all its nodes in one transaction. Returns the top
    /// node in its storable form. A failure to read the file is passed on
    /// (`badHash` or the file-system error); nothing of a failed tree is stored.
    static common::Result<std::shared_ptr<PersistableMultiLevelHash>, SyncResolverError> topLevelContentHash(
        PersistenceManager& persistenceManager, const ItemIdentifier& itemIdentifier, const URL& url);
    /// The same with a tree computed already: drops the stored local content
    /// hashes as above and stores `tree`'s nodes.
    static common::Result<std::shared_ptr<PersistableMultiLevelHash>, SyncResolverError> storeContentHashTree(
        PersistenceManager& persistenceManager, const ItemIdentifier& itemIdentifier, const FileContentHashTree& tree);

    const std::shared_ptr<PersistableMultiLevelHash>& topLevelContentHash() const noexcept { return contentHash_; }
    const std::shared_ptr<FileMetaHash>& metaHash() const noexcept { return metaHash_; }
    void setTopLevelContentHash(std::shared_ptr<PersistableMultiLevelHash> hash) { contentHash_ = std::move(hash); }
    void setMetaHash(std::shared_ptr<FileMetaHash> hash) { metaHash_ = std::move(hash); }

    /// Asks the provider for the top node of the file at `url` in the
    /// background. On `completionQueue`, before `completionHandler` runs with
    /// the unchanged result, the container's content hash becomes the node's
    /// storable form, or none on a failure. Nothing is written to the
    /// database. The request holds the container until the completion has
    /// run (which it always does, after a cancel too), so the caller may let
    /// go of it; the container must be owned by a `std::shared_ptr` and left
    /// untouched meanwhile. Returns the provider's cancel handle.
    std::shared_ptr<common::Cancelable> recalculateContentHash(
        const URL& url, FileContentHashProviding& provider, std::shared_ptr<platform::DispatchQueue> completionQueue,
        FileContentHashProviding::CompletionHandler completionHandler);

    /// The name of a conflict copy: "report.pdf", "-conflict", 0 gives
    /// "report-conflict.pdf"; attempt 1 gives "report-conflict(1).pdf".
    std::string conflictName(std::string_view suffix, std::int64_t failedAttempts) const;

    /// The node's text as stored (no case change).
    std::optional<std::string> topLevelContentHashValue() const override;
    std::optional<std::string> metaHashValue() const override;
    /// Marked: deletes the item row, then the content node and meta hash rows.
    /// Otherwise: saves the item only.
    void persist(platform::Database& db) override;

protected:
    void dropMetaHash() override { metaHash_.reset(); }

private:
    std::shared_ptr<PersistableMultiLevelHash> contentHash_;
    std::shared_ptr<FileMetaHash> metaHash_;
};

} // namespace korvana::sync
