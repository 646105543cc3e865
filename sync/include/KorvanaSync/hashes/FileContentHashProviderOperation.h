#pragma once

#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/hashes/FileContentHashProviding.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaPlatform/Operation.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace korvana::sync {

class PersistenceManager;

/// Computes the content hash tree of one local file and stores it.
///
/// The file is streamed once with a large read buffer (`FileContentHashTree`)
/// and the tree is stored in one transaction, replacing the file's earlier
/// local nodes. The computation succeeds as a whole or not at all: a file
/// that cannot be read, or that changes length while it is read, stores no
/// node, so it keeps no top-level content hash and the batch of files without
/// content hash picks it up again.
///
/// An operation made with `TreeStorage::byCaller` computes the tree and
/// keeps it for its caller, who takes it (`takeComputedTree()`), stores it
/// together with the trees of other files in one transaction and then hands
/// back the outcome (`finishStoring`).
///
/// `result()` is `canceled` until the computation has an outcome, and
/// `canceled` when the operation was cancelled before the tree was stored.
/// `identifier()` is "fileContentHash-" followed by the file's identifier.
class FileContentHashProviderOperation final : public platform::Operation,
                                               public Identifiable,
                                               public common::Cancelable {
public:
    enum class TreeStorage { byOperation, byCaller };

    FileContentHashProviderOperation(std::shared_ptr<PersistenceManager> persistenceManager,
                                     ItemIdentifier itemIdentifier, std::filesystem::path url,
                                     TreeStorage storage = TreeStorage::byOperation);

    const ItemIdentifier& itemIdentifier() const noexcept { return itemIdentifier_; }
    const std::filesystem::path& url() const noexcept { return url_; }
    const ItemIdentifier& identifier() const override { return identifier_; }

    FileContentHashProviding::TopLevelResult result() const;

    /// The tree computed for a caller that stores it, once; nothing when the
    /// computation failed or did not run, or when it was taken already.
    std::optional<FileContentHashTree> takeComputedTree();
    /// The outcome of storing the tree taken: the result becomes the tree's
    /// top node, or the failure (logged like a failed computation), or
    /// `canceled` when the operation has been cancelled meanwhile.
    void finishStoring(const FileContentHash& topLevelHash, const common::Result<void, SyncResolverError>& stored);

    void main() override;
    void cancel() override;

private:
    /// Logs a failure and keeps the outcome (`canceled` once cancelled).
    void finish(FileContentHashProviding::TopLevelResult outcome);

    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const ItemIdentifier itemIdentifier_;
    const std::filesystem::path url_;
    const ItemIdentifier identifier_;
    const TreeStorage storage_;
    mutable std::mutex resultMutex_;
    FileContentHashProviding::TopLevelResult result_;
    std::optional<FileContentHashTree> computedTree_;
};

} // namespace korvana::sync
