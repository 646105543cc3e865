#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/local/LocalChangesChecker.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaPlatform/OperationQueue.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace korvana::sync {

class FileContentHashScheduling;
class HashUpdaterScheduling;
class LocalItemIgnoreDecider;
class PersistenceManager;

/// Cuts `items` into at most `chunkCount` slices in order: the first
/// (count % chunkCount) slices hold one element more. A count below 1 or no
/// items give no slice; no slice is empty. The items are moved into the
/// slices: a list handed over (`std::move`) is not copied.
template <class T>
std::vector<std::vector<T>> chunked(std::vector<T> items, int chunkCount)
{
    std::vector<std::vector<T>> slices;
    if (chunkCount < 1 || items.empty()) {
        return slices;
    }
    const std::size_t count = items.size();
    const std::size_t chunks = static_cast<std::size_t>(chunkCount);
    const std::size_t base = count / chunks;
    const std::size_t rest = count - base * chunks;
    std::size_t position = 0;
    for (std::size_t index = 0; index < chunks && position < count; ++index) {
        const std::size_t size = base + (index < rest ? 1 : 0);
        if (size == 0) {
            break;
        }
        slices.emplace_back(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(position)),
                            std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(position + size)));
        position += size;
    }
    return slices;
}

/// Walks the whole sync folder and stores every item that exists on disk but
/// not in the sync database (known means: a stored item with its identity, or
/// with its name and parent path). Asks for the content hash of each new file
/// and holds the hash updater back; queues no remote request. At most one pass
/// runs and one waits. Symbolic links, pipes, sockets and device nodes are
/// never stored and never opened.
class KvLocalChangesChecker final : public LocalChangesChecker,
                                    public std::enable_shared_from_this<KvLocalChangesChecker> {
public:
    KvLocalChangesChecker(std::filesystem::path rootDirectoryURL, std::shared_ptr<PersistenceManager> persistenceManager,
                          std::shared_ptr<FileContentHashScheduling> fileContentHashScheduler,
                          std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                          std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler,
                          const ParallelizationOption& parallelizationOption);
    ~KvLocalChangesChecker() override;

    void perform(Completion completion) override;
    /// Cancels the running pass and the waiting one; both still complete.
    void cancel() override;

    /// Called by a running pass for each item it stored.
    void newLocalItemWasFound(const ItemIdentifier& localIdentifier, const std::filesystem::path& url,
                              ItemType itemType);

    /// Blocks until no pass runs or waits (tests, tear-down).
    void waitUntilIdle() const;

private:
    class PassOperation;

    const std::filesystem::path rootDirectoryURL_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<FileContentHashScheduling> fileContentHashScheduler_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    const std::shared_ptr<HashUpdaterScheduling> hashUpdaterScheduler_;
    const int maxConcurrentOperationCount_;
    const int chunkCount_;
    const std::shared_ptr<platform::OperationQueue> operationQueue_;
    std::mutex performMutex_;
};

} // namespace korvana::sync
