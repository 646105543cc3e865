/*
 * Finds which blocks of a file, counted at the minimum level, differ between the local hash tree
 * and the server's. The run starts in perform, which checks the inputs, and goes on to a first
 * request that compares the top hashes. If these differ and the tree reaches above the minimum
 * level, a walk descends one level per request and follows only the nodes that differ. Downloads
 * walk the server's tree and uploads walk the local one. The queues and the collected block
 * numbers travel through parameters and callback captures, so each answer resumes the walk where
 * the previous step left it.
 */
#include <KorvanaSync/transfers/SyncDiffResolverTask.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/SyncFileContentHash.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>
#include <KorvanaSync/transfers/FileBlock.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

namespace korvana::sync {

/// One node of either tree. Local records may carry their children (absent:
/// not loaded, read from the sync database when needed); server records never do.
struct SyncDiffResolverTask::DiffHash {
    ItemIdentifier identifier;
    HashLocation location = HashLocation::local;
    std::uint64_t hashLevel = 0;
    // Counts blocks within one level, so it locates bytes only together with hashLevel, through
    // FileBlock::range.
    std::uint64_t blockNumber = 0;
    std::string string;
    std::optional<std::vector<DiffHash>> hashes;

    std::string description() const
    {
        return "Level " + std::to_string(hashLevel) + " blockNumber " + std::to_string(blockNumber);
    }
    // Level and block number count as well as the hash text, so equal content at another position
    // is still a difference.
    bool isSame(const SyncFileContentHash& server) const
    {
        return hashLevel == server.hashLevel && blockNumber == server.blockNumber && string == server.string;
    }
};

namespace {

using DiffHash = SyncDiffResolverTask::DiffHash;

// Copies a loaded hash tree recursively, so the walk can own and move its records without touching
// the shared nodes.
DiffHash localRecord(const MultiLevelHash& node)
{
    DiffHash record{node.itemIdentifier(), HashLocation::local, node.hashLevel(), node.blockNumber(),
                    std::string(node.string()), std::nullopt};
    // A node whose children are not loaded leaves hashes absent, and the walk then asks the
    // database. A loaded but empty list stays present and empty, a difference that the upload walk
    // relies on. Null children are dropped.
    if (auto children = node.lowerLevelHashes()) {
        std::vector<DiffHash> converted;
        converted.reserve(children->size());
        for (const auto& child : *children) {
            if (child) {
                converted.push_back(localRecord(*child));
            }
        }
        record.hashes = std::move(converted);
    }
    return record;
}

// The server's node is turned into a record under the identifier the request was made for, which
// the caller passes in.
DiffHash remoteRecord(const std::string& remoteIdentifier, const SyncFileContentHash& node)
{
    return DiffHash{ItemIdentifier(remoteIdentifier), HashLocation::remote, node.hashLevel, node.blockNumber,
                    node.string, std::nullopt};
}

nlohmann::json describe(const SyncFileContentHash& node)
{
    return {{"level", node.hashLevel}, {"block", node.blockNumber}, {"chash", node.string}};
}

// Wraps a rejected node as an API deserialization error that carries the node's level, block and
// hash, so the failure shows what the server sent.
SyncResolverError refused(const SyncFileContentHash& node, std::string reason)
{
    return SyncResolverError::apiError(SyncAPIError::deserialization(describe(node), std::move(reason)));
}

/// The server's answer is used only when its top node lies within the
/// supported levels as block 0, and every listed node has the requested level
/// and, for a ranged request, starts inside the requested byte range.
std::optional<SyncResolverError> checkAnswer(const SyncFileContentHashContainer& container, std::uint64_t level,
                                             std::optional<ByteRange> range)
{
    // This runs before the listed nodes are looked at, because the caller takes the level of this
    // node as the depth of the download walk.
    if (container.topLevelHash.hashLevel > FileBlock::maximumLevel || container.topLevelHash.blockNumber != 0) {
        return refused(container.topLevelHash, "Unsupported top level hash");
    }
    for (const auto& node : container.hashes) {
        // The second test matters when the requested level is itself above the maximum: a node
        // could then match the request and still be unsupported.
        if (node.hashLevel != level || node.hashLevel > FileBlock::maximumLevel) {
            return refused(node, "Hash of level " + std::to_string(node.hashLevel) + " where level " +
                                     std::to_string(level) + " was requested");
        }
        if (range) {
            // Only the start of the block is tested against the range, with the upper bound
            // excluded. For a range of 0 to 100, a block starting at 0 passes and one starting at
            // 100 is refused. A block that covers no bytes is refused too.
            const ByteRange block = FileBlock::range(node.hashLevel, node.blockNumber);
            if (block.lowerBound == block.upperBound || block.lowerBound < range->lowerBound ||
                block.lowerBound >= range->upperBound) {
                return refused(node, "Hash block outside the requested range");
            }
        }
    }
    return std::nullopt;
}

using HashAnswer = common::Result<std::shared_ptr<const SyncFileContentHashContainer>, SyncAPIError>;

/// The server's answer, or the error that ends the run: the request's error
/// converted, or the refusal of an answer that is missing or fails the checks.
common::Result<std::shared_ptr<const SyncFileContentHashContainer>, SyncResolverError>
checkedAnswer(HashAnswer result, std::uint64_t level, std::optional<ByteRange> range)
{
    // The order matters: the request's error comes first, then the null pointer, and only then is
    // the answer read. A successful result therefore holds a non-null container, which is why
    // callers dereference it twice without a check.
    if (!result) {
        return std::unexpected(SyncResolverError::from(result.error()));
    }
    if (!*result) {
        return std::unexpected(
            SyncResolverError::apiError(SyncAPIError::deserialization(nlohmann::json::object(), "Empty hash answer")));
    }
    if (auto refusal = checkAnswer(**result, level, range)) {
        return std::unexpected(*refusal);
    }
    return std::move(*result);
}

// Accepts null because perform builds its error message from the top hash even when that hash is
// what is missing.
std::string describe(const std::shared_ptr<PersistableMultiLevelHash>& node)
{
    if (!node) {
        return "nil";
    }
    return "Level " + std::to_string(node->hashLevel()) + " blockNumber " + std::to_string(node->blockNumber()) +
           " " + std::string(node->string());
}

} // namespace

// The callbacks hold the task through shared_from_this, which needs a shared_ptr owner. Creating
// the task here provides one, and a task built on the stack could not run its requests.
std::shared_ptr<SyncDiffResolverTask>
SyncDiffResolverTask::make(std::shared_ptr<LocalFileContainer> localFileContainer, std::uint64_t minBlockLevel,
                           std::shared_ptr<SyncAPICommunicator> syncAPICommunicator, SyncDiffResolverType syncType,
                           std::shared_ptr<PersistenceManager> persistenceManager)
{
    return std::make_shared<SyncDiffResolverTask>(std::move(localFileContainer), minBlockLevel,
                                                  std::move(syncAPICommunicator), syncType,
                                                  std::move(persistenceManager));
}

SyncDiffResolverTask::SyncDiffResolverTask(std::shared_ptr<LocalFileContainer> localFileContainer,
                                           std::uint64_t minBlockLevel,
                                           std::shared_ptr<SyncAPICommunicator> syncAPICommunicator,
                                           SyncDiffResolverType syncType,
                                           std::shared_ptr<PersistenceManager> persistenceManager)
    : localFileContainer_(std::move(localFileContainer))
    , minLevel_(minBlockLevel)
    , syncAPICommunicator_(std::move(syncAPICommunicator))
    , syncType_(syncType)
    , persistenceManager_(std::move(persistenceManager))
{
}

// Everything after this point dereferences the top hash and the remote identifier, so a file
// without either ends here with an error. The handler is then called before perform returns.
void SyncDiffResolverTask::perform(CompletionHandler completionHandler)
{
    const auto& top = localFileContainer_->topLevelContentHash();
    const auto& remoteIdentifier = localFileContainer_->item().remoteIdentifier();
    if (!top || !remoteIdentifier) {
        completionHandler(std::unexpected(SyncResolverError::unfulfilledRequirement(
            "No toplevelContentHash or remoteIdentifier for " + localFileContainer_->item().rootRelativePath() +
            ". chash: " + describe(top))));
        return;
    }
    diffBetweenLocalAndRemote(remoteIdentifier->string(), std::move(completionHandler));
}

// Makes the first request and chooses how the run goes on: no blocks, block 0 alone, every block,
// or a walk through the tree. The top hash must be non-null, as perform has checked.
void SyncDiffResolverTask::diffBetweenLocalAndRemote(const std::string& remoteIdentifier,
                                                     CompletionHandler completion)
{
    // Cancellation is looked at only when a step begins. A request already under way is not
    // stopped here, and the next step of a walk reports the cancellation.
    if (isCanceled_) {
        completion(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    const auto localSize = localFileContainer_->item().size();
    // With no local bytes there is nothing to compare, so a download needs all the server's blocks
    // and the hash requests can be skipped.
    if (syncType_ == SyncDiffResolverType::download && (!localSize || *localSize == 0)) {
        fetchBlockNumbersForWholeFile(remoteIdentifier, std::move(completion));
        return;
    }
    // This copy of the pointer goes into the callback, so the hash being compared stays alive
    // until the answer arrives.
    const auto top = localFileContainer_->topLevelContentHash();
    // The request never goes below the minimum level, since finer hashes would not map to the
    // blocks reported. With a local top at level 1 and a minimum of 2, level 2 is requested; with
    // a top at level 4, level 4 is.
    const std::uint64_t level = std::max(top->hashLevel(), minLevel_);
    syncAPICommunicator_->fileHash(
        remoteIdentifier, level, std::nullopt,
        [self = shared_from_this(), top, level, remoteIdentifier, completion = std::move(completion)](
            HashAnswer result) {
            auto answer = checkedAnswer(std::move(result), level, std::nullopt);
            if (!answer) {
                completion(std::unexpected(answer.error()));
                return;
            }
            const SyncFileContentHashContainer& container = **answer;
            const std::string path = self->localFileContainer_->item().rootRelativePath();
            const auto& serverTop = container.topLevelHash;
            // Equal tops end the run with an empty list, which tells the caller that no block has
            // to be transferred.
            if (top->isSameHash(serverTop.hashLevel, serverTop.blockNumber, serverTop.string)) {
                SyncLog::diffResolverTask()->debug("Top level content hash for {} is the same between local and API",
                                                   path);
                completion(BlockNumbers{});
                return;
            }
            // The depth comes from the tree that will be walked: the server's for a download, the
            // local one for an upload. The two can differ when the file has grown or shrunk.
            const std::uint64_t topLevel =
                self->syncType_ == SyncDiffResolverType::download ? serverTop.hashLevel : top->hashLevel();
            // A walk makes sense only if there is a level between the top and the result. With a
            // minimum of 2, a top at level 3 is walked, while a top at level 2 or lower goes on to
            // the single block case below.
            if (self->minLevel_ < topLevel) {
                DiffHash local = localRecord(*top);
                if (self->syncType_ == SyncDiffResolverType::download) {
                    self->diffBetweenRemoteAndLocal(remoteIdentifier, {remoteRecord(remoteIdentifier, serverTop)},
                                                    {std::move(local)}, {}, completion);
                } else {
                    self->diffBetweenLocalAndRemoteRecursive(remoteIdentifier, {std::move(local)}, {}, completion);
                }
                return;
            }
            // The local top may still match the first hash listed for the requested level although
            // it did not match the server's top, and then nothing has to be transferred either.
            if (!container.hashes.empty()) {
                const auto& first = container.hashes.front();
                if (top->isSameHash(first.hashLevel, first.blockNumber, first.string)) {
                    SyncLog::diffResolverTask()->debug("The same hash for first block of {} is equal for local and API",
                                                       path);
                    completion(BlockNumbers{});
                    return;
                }
            }
            // The tree does not rise above the minimum level here, so the whole file fits in one
            // block and block 0 stands for all of it.
            completion(BlockNumbers{0});
        });
}

// Lists every block of the server's file, taking the size from its metadata instead of comparing
// hashes.
void SyncDiffResolverTask::fetchBlockNumbersForWholeFile(const std::string& remoteIdentifier,
                                                         CompletionHandler completion)
{
    syncAPICommunicator_->itemMetadata(
        SyncAPIItemIdentifier::pid(remoteIdentifier),
        [self = shared_from_this(), completion = std::move(completion)](
            common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> result) {
            if (!result) {
                completion(std::unexpected(SyncResolverError::from(result.error())));
                return;
            }
            // A successful result may still hold a null item, which is treated like an item
            // without a size: the count cannot be worked out, so the run fails.
            const auto size = *result ? (*result)->size() : std::nullopt;
            if (!size) {
                completion(std::unexpected(
                    SyncResolverError::unexpectedSituation("File should always have a size on the API")));
                return;
            }
            // Blocks are counted at the minimum level, the same unit the walks report. A count of
            // 3 gives blocks 0, 1 and 2.
            const std::uint64_t count = FileBlock::numberOfBlocks(self->minLevel_, *size);
            BlockNumbers blocks;
            blocks.reserve(count);
            for (std::uint64_t block = 0; block < count; ++block) {
                blocks.push_back(block);
            }
            completion(std::move(blocks));
        });
}

// Returns a copy of the children the record carries, or reads them from the database. A failed
// read, an unsupported level and a node without stored children all give an empty list, so a
// caller that must tell these from a loaded empty list has to look at record.hashes.
std::vector<DiffHash> SyncDiffResolverTask::lowerLevelHashes(const DiffHash& record, std::uint64_t level) const
{
    if (record.hashes) {
        return *record.hashes;
    }
    // The database call takes signed numbers, and a block number above the signed maximum would
    // turn negative in the cast.
    if (record.blockNumber > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        level > FileBlock::maximumLevel) {
        return {};
    }
    auto stored = persistenceManager_->fetchChildFileContentHashes(record.identifier, record.location,
                                                                   static_cast<std::int64_t>(level),
                                                                   static_cast<std::int64_t>(record.blockNumber));
    if (!stored) {
        return {};
    }
    std::vector<DiffHash> children;
    children.reserve(stored->size());
    for (const auto& node : *stored) {
        if (node) {
            // Children read from the database carry no children of their own, so each further
            // level of the walk reads again.
            children.push_back(DiffHash{node->itemIdentifier(), HashLocation::local, node->hashLevel(),
                                        node->blockNumber(), std::string(node->string()), std::nullopt});
        }
    }
    return children;
}

// One step of the download walk: takes the first queued server node, requests the hashes one level
// below it, and calls itself from the answer with the updated queues. New nodes join the end, so a
// level is finished before the next one starts. The run completes with the collected blocks once
// the server queue is empty.
void SyncDiffResolverTask::diffBetweenRemoteAndLocal(std::string remoteIdentifier,
                                                     std::vector<DiffHash> remoteHashesToDiveIn,
                                                     std::vector<DiffHash> localHashesToDiveIn,
                                                     BlockNumbers blocksToRequest, CompletionHandler completion)
{
    if (isCanceled_) {
        completion(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    if (syncType_ == SyncDiffResolverType::upload) {
        completion(std::unexpected(
            SyncResolverError::unexpectedSituation("diffBetweenRemoteAndLocal should be used only for download !")));
        return;
    }
    if (remoteHashesToDiveIn.empty()) {
        completion(std::move(blocksToRequest));
        return;
    }
    DiffHash record = std::move(remoteHashesToDiveIn.front());
    remoteHashesToDiveIn.erase(remoteHashesToDiveIn.begin());
    // The level is unsigned, so subtracting from 0 would wrap to a huge number.
    const std::uint64_t childLevel = record.hashLevel == 0 ? 0 : record.hashLevel - 1;
    // The bytes this node covers limit the request to its own children, and the same range is used
    // again to check the answer.
    const ByteRange range = FileBlock::range(record.hashLevel, record.blockNumber);

    std::vector<DiffHash> localChildren;
    if (!localHashesToDiveIn.empty() && localHashesToDiveIn.front().hashLevel == record.hashLevel) {
        localChildren = lowerLevelHashes(localHashesToDiveIn.front(), childLevel);
        localHashesToDiveIn.erase(localHashesToDiveIn.begin());
    }
    syncAPICommunicator_->fileHash(
        remoteIdentifier, childLevel, SyncAPICommunicator::Range{range.lowerBound, range.upperBound},
        [self = shared_from_this(), remoteIdentifier, childLevel, range, localChildren = std::move(localChildren),
         remote = std::move(remoteHashesToDiveIn), local = std::move(localHashesToDiveIn),
         blocks = std::move(blocksToRequest), completion = std::move(completion)](
            HashAnswer result) mutable {
            auto answer = checkedAnswer(std::move(result), childLevel, range);
            if (!answer) {
                completion(std::unexpected(answer.error()));
                return;
            }
            const SyncFileContentHashContainer& container = **answer;
            const std::string path = self->localFileContainer_->item().rootRelativePath();
            const auto log = SyncLog::diffResolverTask();
            log->debug("Diffing local hashes {} against API hashes {} for {}", localChildren.size(),
                       container.hashes.size(), path);
            std::vector<DiffHash> differing;
            // The loop runs over the server's list because a download needs only blocks the server
            // has. With three server hashes and two local ones, the third counts as differing;
            // surplus local hashes are not looked at.
            for (std::size_t index = 0; index < container.hashes.size(); ++index) {
                DiffHash server = remoteRecord(remoteIdentifier, container.hashes[index]);
                if (index >= localChildren.size()) {
                    log->debug("No local hash to compare against API hash: {} for {}", server.description(), path);
                    differing.push_back(std::move(server));
                } else if (!localChildren[index].isSame(container.hashes[index])) {
                    log->debug("Found difference between local and API hash: {} for {}", server.description(),
                               path);
                    differing.push_back(std::move(server));
                }
            }
            if (differing.empty()) {
                log->debug("Found no differences between local and API hashes for {}", path);
            }
            // Above the minimum level a difference only says where to look further. At the minimum
            // level it is a result. With a top at level 3 and a minimum of 1, level 2 nodes are
            // queued and level 1 nodes give the block numbers.
            if (childLevel > self->minLevel_) {
                for (auto& server : differing) {
                    remote.push_back(std::move(server));
                }
                for (auto& child : localChildren) {
                    local.push_back(std::move(child));
                }
            } else {
                for (const auto& node : differing) {
                    blocks.push_back(node.blockNumber);
                }
            }
            // The walk goes on even when nothing differed, since other nodes may still be queued.
            // The captured state is moved out here, so this callback must run only once.
            self->diffBetweenRemoteAndLocal(std::move(remoteIdentifier), std::move(remote), std::move(local),
                                            std::move(blocks), std::move(completion));
        });
}

// The upload counterpart of diffBetweenRemoteAndLocal. It needs a single queue, because the local
// records are both what is walked and what is compared.
void SyncDiffResolverTask::diffBetweenLocalAndRemoteRecursive(std::string remoteIdentifier,
                                                              std::vector<DiffHash> hashesToDiveIn,
                                                              BlockNumbers blocksToRequest,
                                                              CompletionHandler completion)
{
    if (isCanceled_) {
        completion(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    // The two walks report different things, blocks the server has or blocks the local file has,
    // so a call for the wrong direction fails instead of returning a misleading list.
    if (syncType_ == SyncDiffResolverType::download) {
        completion(std::unexpected(SyncResolverError::unexpectedSituation(
            "diffBetweenLocalAndRemoteRecursive should be used only for upload !")));
        return;
    }
    if (hashesToDiveIn.empty()) {
        completion(std::move(blocksToRequest));
        return;
    }
    DiffHash record = std::move(hashesToDiveIn.front());
    hashesToDiveIn.erase(hashesToDiveIn.begin());
    // Only records above the minimum level are queued, so the level is at least 1.
    const std::uint64_t childLevel = record.hashLevel == 0 ? 0 : record.hashLevel - 1;
    const ByteRange range = FileBlock::range(record.hashLevel, record.blockNumber);
    std::vector<DiffHash> localChildren = lowerLevelHashes(record, childLevel);
    // Without stored children the differences below this node cannot be found. Going on would
    // silently leave its blocks out of the upload, so the run fails. A record that carries an
    // empty list passes.
    if (localChildren.empty() && !record.hashes) {
        completion(std::unexpected(SyncResolverError::unfulfilledRequirement(
            "Cannot find lowerLevelHashes for block " + std::to_string(record.blockNumber) + " level " +
            std::to_string(record.hashLevel))));
        return;
    }
    syncAPICommunicator_->fileHash(
        remoteIdentifier, childLevel, SyncAPICommunicator::Range{range.lowerBound, range.upperBound},
        [self = shared_from_this(), remoteIdentifier, childLevel, range, localChildren = std::move(localChildren),
         queue = std::move(hashesToDiveIn), blocks = std::move(blocksToRequest), completion = std::move(completion)](
            HashAnswer result) mutable {
            auto answer = checkedAnswer(std::move(result), childLevel, range);
            if (!answer) {
                completion(std::unexpected(answer.error()));
                return;
            }
            const SyncFileContentHashContainer& container = **answer;
            std::vector<DiffHash> differing;
            // The loop runs over the local list, since an upload sends only local blocks. Hashes
            // are paired by position, so both lists must be in the same order, and a local hash
            // past the end of the server's list counts as differing.
            for (std::size_t index = 0; index < localChildren.size(); ++index) {
                if (index >= container.hashes.size() || !localChildren[index].isSame(container.hashes[index])) {
                    differing.push_back(std::move(localChildren[index]));
                }
            }
            if (childLevel > self->minLevel_) {
                // A queued child keeps the children it was loaded with, which saves a database
                // read at the next level.
                for (auto& child : differing) {
                    queue.push_back(std::move(child));
                }
            } else {
                for (const auto& node : differing) {
                    blocks.push_back(node.blockNumber);
                }
            }
            self->diffBetweenLocalAndRemoteRecursive(std::move(remoteIdentifier), std::move(queue),
                                                     std::move(blocks), std::move(completion));
        });
}

} // namespace korvana::sync
