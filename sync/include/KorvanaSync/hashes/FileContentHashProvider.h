#pragma once

#include <KorvanaSync/hashes/FileContentHashProviding.h>
#include <KorvanaSync/hashes/HashError.h>

#include <KorvanaPlatform/OperationQueue.h>

#include <memory>

namespace korvana::sync {

class PersistenceManager;

/// Computes the content hash tree of one file on request, stores it and hands
/// back its top node, either asynchronously or blocking the caller. All
/// providers share one operation queue ("FileContentHashProviderQueue", at
/// most 2 computations at a time).
class FileContentHashProvider final : public FileContentHashProviding {
public:
    explicit FileContentHashProvider(std::shared_ptr<PersistenceManager> persistenceManager);

    /// The queue shared by all providers, created on first use.
    static const std::shared_ptr<platform::OperationQueue>& operationQueue();

    /// Drops the file's stored local content hashes (and its parents'
    /// directory content hashes), then computes the tree on the shared queue.
    /// `completionHandler` runs exactly once on `completionQueue`, with
    /// `canceled` when the returned handle was cancelled before the tree was
    /// stored.
    std::shared_ptr<common::Cancelable> topLevelContentHash(const ItemIdentifier& itemIdentifier,
                                                            const std::filesystem::path& url,
                                                            std::shared_ptr<platform::DispatchQueue> completionQueue,
                                                            CompletionHandler completionHandler) override;

    /// The same, blocking the calling thread until the tree is stored. Any
    /// failure is `unexpectedSituation` ("topLevelHash should never be nil
    /// here"); the cause is logged by the computation. Never call it from a
    /// thread of the shared queue.
    common::Result<std::shared_ptr<const MultiLevelHash>, HashError> topLevelContentHash(
        const ItemIdentifier& itemIdentifier, const std::filesystem::path& url);

private:
    std::shared_ptr<PersistenceManager> persistenceManager_;
};

} // namespace korvana::sync
