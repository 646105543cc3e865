#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvana::sync {

class LocalFileContainer;
class PersistenceManager;
class SyncAPICommunicator;

/// Which tree a block comparison takes as the reference: the server's for a
/// download, the local file's for an upload.
enum class SyncDiffResolverType { upload, download };

/// Finds the blocks of one file that differ between the local content hash
/// tree and the server's, at one block level (`minLevel`). It walks down from
/// the top node, asking the server for one level of one subtree at a time, so
/// a subtree whose top node matches is never requested. One request is in
/// flight at a time; every step runs on the queue the server's answer arrives
/// on. Server answers are checked before use: nodes of another level, above
/// the deepest supported level or outside the asked range are refused as a
/// deserialization error.
///
/// A download may report more blocks than changed (a changed subtree below a
/// node paired with a local node of another block number counts as changed as
/// a whole); rewriting those blocks with equal bytes is harmless.
class SyncDiffResolverTask final : public common::Cancelable, public std::enable_shared_from_this<SyncDiffResolverTask> {
public:
    using BlockNumbers = std::vector<std::uint64_t>;
    using Result = common::Result<BlockNumbers, SyncResolverError>;
    using CompletionHandler = std::function<void(Result)>;

    static std::shared_ptr<SyncDiffResolverTask> make(std::shared_ptr<LocalFileContainer> localFileContainer,
                                                      std::uint64_t minBlockLevel,
                                                      std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                                                      SyncDiffResolverType syncType,
                                                      std::shared_ptr<PersistenceManager> persistenceManager);

    /// Starts the one run. The completion is called exactly once: on the queue
    /// of the server answer that ends the run, or synchronously when the run
    /// ends before any request. Success carries the numbers of the differing
    /// blocks of level `minLevel` (breadth first, not sorted).
    void perform(CompletionHandler completionHandler);

    /// Asks the run to stop: the next step ends it with `canceled`. An answer
    /// already on its way that settles the result by itself still completes
    /// the run normally.
    void cancel() override { isCanceled_ = true; }
    bool isCanceled() const noexcept { return isCanceled_; }

    struct DiffHash;

    SyncDiffResolverTask(std::shared_ptr<LocalFileContainer> localFileContainer, std::uint64_t minBlockLevel,
                         std::shared_ptr<SyncAPICommunicator> syncAPICommunicator, SyncDiffResolverType syncType,
                         std::shared_ptr<PersistenceManager> persistenceManager);

private:
    void diffBetweenLocalAndRemote(const std::string& remoteIdentifier, CompletionHandler completion);
    void fetchBlockNumbersForWholeFile(const std::string& remoteIdentifier, CompletionHandler completion);
    void diffBetweenRemoteAndLocal(std::string remoteIdentifier, std::vector<DiffHash> remoteHashesToDiveIn,
                                   std::vector<DiffHash> localHashesToDiveIn, BlockNumbers blocksToRequest,
                                   CompletionHandler completion);
    void diffBetweenLocalAndRemoteRecursive(std::string remoteIdentifier, std::vector<DiffHash> hashesToDiveIn,
                                            BlockNumbers blocksToRequest, CompletionHandler completion);
    std::vector<DiffHash> lowerLevelHashes(const DiffHash& record, std::uint64_t level) const;

    const std::shared_ptr<LocalFileContainer> localFileContainer_;
    const std::uint64_t minLevel_;
    const std::shared_ptr<SyncAPICommunicator> syncAPICommunicator_;
    const SyncDiffResolverType syncType_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    std::atomic<bool> isCanceled_{false};
};

} // namespace korvana::sync
