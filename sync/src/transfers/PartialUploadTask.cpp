/*
 * Updates a file that already exists on the server by sending only the blocks that differ from the
 * local copy. The local file is opened first, then the server's metadata is fetched, a diff yields
 * block numbers, and these become byte ranges that a sub-task sends in order before it sets the
 * final length or time. The diff and later the sub-task sit in the same current-task slot, so one
 * cancel reaches whichever is running. Each step checks for a cancel before it goes on, and the
 * outcome reaches the delegate at most once, through a flag shared by both ways of reporting.
 */
#include <KorvanaSync/transfers/PartialUploadTask.h>

#include "hashes/HashRecordSupport.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/transfers/FileBlock.h>
#include <KorvanaSync/transfers/SyncDiffResolverTask.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::sync {

/// Sends the ranges of one partial upload strictly one after another, then
/// cuts the remote file to the recorded local size when the stored remote
/// size is larger. Completes once; a released sub-task stops silently.
class PartialUploadTask::SubTask final : public common::Cancelable, public std::enable_shared_from_this<SubTask> {
public:
    using Completion = std::function<void(UploadTaskDelegate::TaskResult)>;

    // The flag is shared with the owning task, which can therefore tell that content reached the
    // server even after this sub-task has failed or is gone.
    SubTask(std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator,
            std::shared_ptr<PersistenceManager> persistenceManager, std::shared_ptr<std::atomic<bool>> sentContent)
        : syncAPICommunicator_(std::move(syncAPICommunicator))
        , persistenceManager_(std::move(persistenceManager))
        , sentContent_(std::move(sentContent))
    {
    }

    /// Every range is read from `source`, which the sub-task keeps open
    /// until its last request was handed to the host. `serverUnfinished`:
    /// the server's file carries the unfinished mark already, so that its
    /// own time is given back even when no part is sent.
    void perform(std::shared_ptr<const UploadSourceFile> source, const std::vector<ByteRange>& ranges,
                 const std::shared_ptr<LocalFileContainer>& container, bool serverUnfinished, Completion completion)
    {
        const LocalItem& item = container->item();
        // Both values are needed before anything is sent: the identifier addresses each part, and
        // the size is the length the remote file is compared with at the end.
        if (!item.size() || !item.remoteIdentifier()) {
            completion(std::unexpected(SyncResolverError::unknown()));
            return;
        }
        source_ = std::move(source);
        std::vector<ExistingLocalItemPartialInfo> infos;
        infos.reserve(ranges.size());
        for (const auto& range : ranges) {
            // Each part carries the mark time in place of the file's own, so an upload that breaks
            // off between parts leaves a remote file that can be recognised as unfinished.
            infos.push_back({source_->openedFilePath(), item.remoteIdentifier()->string(), range,
                             unfinished_upload::markTime()});
        }
        // Identifier, size and time are copied before the first request, so the closing step works
        // with the values that held when the ranges were handed over.
        const std::string remoteIdentifier = item.remoteIdentifier()->string();
        const std::int64_t size = *item.size();
        const common::Date modificationTime = unfinished_upload::finishedTime(item.modificationTime());
        // With no ranges and no mark on the server there is no time to restore. One sent part is
        // enough to need it, because that part has set the mark time.
        const bool marks = serverUnfinished || !infos.empty();
        upload(std::move(infos), remoteIdentifier,
               [weak = weak_from_this(), remoteIdentifier, size, modificationTime, marks,
                completion = std::move(completion)](UploadTaskDelegate::TaskResult result) {
                   auto self = weak.lock();
                   // A failed or cancelled part skips the closing step. The file's own time is
                   // then not written, and the mark left by parts already sent stays in place.
                   if (!result || !self) {
                       completion(std::move(result));
                       return;
                   }
                   self->finish(remoteIdentifier, size, modificationTime, marks, completion);
               });
    }

    // The completion is not called from here. The owning task reports the cancel itself, and the
    // chain ends at the check made before the next part.
    void cancel() override { currentRequest_.cancel(); }

private:
    // Takes the first range off the list and passes the rest to the request's answer, which calls
    // this method again. Three ranges give calls with 3, 2, 1 and 0 entries; the call with 0
    // completes with the identifier, and that is what starts the closing step.
    void upload(std::vector<ExistingLocalItemPartialInfo> infos, std::string remoteIdentifier, Completion completion)
    {
        if (infos.empty()) {
            completion(ItemIdentifier(remoteIdentifier));
            return;
        }
        ExistingLocalItemPartialInfo info = std::move(infos.front());
        infos.erase(infos.begin());
        // A cancel can fall between two parts, when no request is running that could be stopped.
        // This check keeps the next one from starting.
        if (currentRequest_.isCancelled()) {
            completion(std::unexpected(SyncResolverError::canceled()));
            return;
        }
        // The current range has already left the list, hence the added one: the first of three
        // ranges is logged as 3 chunks remaining.
        if (const auto& log = SyncLog::upload(); log->isEnabled(platform::LogLevel::debug)) {
            log->debug("Uploading {} to {}: {} -> {}, {} chunks remaining", remoteIdentifier, source_->url().string(),
                       info.range.lowerBound, info.range.upperBound, infos.size() + 1);
        }
        // The answer holds the sub-task weakly but has its own copies of the URL, the flag and the
        // completion, so a failure is still logged and passed on when the sub-task is gone.
        auto request = syncAPICommunicator_->uploadPartOfFile(
            info, [weak = weak_from_this(), info, infos, remoteIdentifier, url = source_->url(),
                   sentContent = sentContent_, completion](common::Result<void, SyncAPIError> result) mutable {
                auto self = weak.lock();
                if (self) {
                    // The slot is emptied before the next part puts its own request there.
                    self->currentRequest_.clear();
                }
                // The first failure ends the chain. The ranges still in the list are not tried,
                // and the logged count includes the one that failed.
                if (!result) {
                    SyncLog::upload()->info("Upload failed: {} to {}: {} -> {}, {} chunks not uploaded: {}",
                                            remoteIdentifier, url.string(), info.range.lowerBound,
                                            info.range.upperBound, infos.size() + 1, result.error().description());
                    completion(std::unexpected(SyncResolverError::from(result.error())));
                    return;
                }
                // Set as soon as one part has succeeded and before the next begins, so a later
                // failure cannot hide that the remote content was changed.
                sentContent->store(true);
                if (self) {
                    self->upload(std::move(infos), std::move(remoteIdentifier), std::move(completion));
                }
            });
        currentRequest_.set(std::move(request));
    }

    /// The last request: cuts the remote file when the stored remote size is
    /// larger, else, when the file carries the unfinished mark, gives it its
    /// own time. Either way the file reads as finished afterwards.
    void finish(const std::string& remoteIdentifier, std::int64_t toSize, common::Date modificationTime,
                bool marked, Completion completion)
    {
        // The length compared is the one in the local database, not the one in the metadata
        // answer. A failed lookup, a missing record or a missing size all count as not longer.
        // With a local size of 600, a stored 1000 leads to a cut and a stored 600 does not.
        const auto stored = persistenceManager_->fetchRemoteItem(ItemIdentifier(remoteIdentifier));
        const bool longer = stored && *stored && (*stored)->size() && *(*stored)->size() > toSize;
        // The two requests below answer with different result types. Both are reduced to an
        // optional error, so success and failure are turned into the completion's result in one
        // place.
        auto answer = [remoteIdentifier, completion = std::move(completion)](const std::optional<SyncAPIError>& error) {
            if (error) {
                completion(std::unexpected(SyncResolverError::from(*error)));
                return;
            }
            completion(ItemIdentifier(remoteIdentifier));
        };
        if (longer) {
            // The cut carries the modification time too, so no separate request for the time
            // follows.
            syncAPICommunicator_->truncateFile(
                remoteIdentifier, toSize, modificationTime,
                [answer = std::move(answer)](common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError> result) {
                    answer(result ? std::nullopt : std::optional<SyncAPIError>(result.error()));
                });
            return;
        }
        // Neither the length nor the time needs a change, so the upload completes without another
        // request.
        if (!marked) {
            answer(std::nullopt);
            return;
        }
        syncAPICommunicator_->updateModifiedTime(
            modificationTime, SyncAPIItemIdentifier::pid(remoteIdentifier),
            [answer = std::move(answer)](common::Result<void, SyncAPIError> result) {
                answer(result ? std::nullopt : std::optional<SyncAPIError>(result.error()));
            });
    }

    const std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
    const std::shared_ptr<std::atomic<bool>> sentContent_;
    std::shared_ptr<const UploadSourceFile> source_;
    // Holds the request of the part in flight and remembers a cancel, which is looked up before
    // each part.
    RequestSlot currentRequest_;
};

PartialUploadTask::PartialUploadTask(std::shared_ptr<PersistenceManager> persistenceManager,
                                     std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator,
                                     std::shared_ptr<UploadItem> uploadItem, ChunkSizeBlockInfo blockInfo,
                                     std::weak_ptr<PartialUploadTaskDelegate> delegate,
                                     std::weak_ptr<SyncTaskDelegate> syncTaskDelegate, URL rootDirectoryURL)
    : UploadItemTask(std::move(uploadItem))
    , persistenceManager_(std::move(persistenceManager))
    , syncAPICommunicator_(std::move(syncAPICommunicator))
    , blockInfo_(blockInfo)
    , delegate_(std::move(delegate))
    , syncTaskDelegate_(std::move(syncTaskDelegate))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
{
}

// The exchange lets only the first outcome through. A cancel and the answer of the step it
// interrupted may both arrive here, in either order, and the later one is dropped.
void PartialUploadTask::report(UploadTaskDelegate::TaskResult result)
{
    if (reported_.exchange(true)) {
        return;
    }
    if (auto delegate = delegate_.lock()) {
        delegate->uploadTaskFinished(shared_from_this(), uploadItem_, std::move(result));
    }
}

// Shares the flag with the other report, so the delegate hears either a result or that the task
// cannot proceed, never both.
void PartialUploadTask::reportCannotProceed()
{
    if (reported_.exchange(true)) {
        return;
    }
    if (auto delegate = delegate_.lock()) {
        delegate->partialUploadTaskCannotProceed(shared_from_this(), uploadItem_);
    }
}

void PartialUploadTask::perform(const URL& forLocalFileURL)
{
    wasStarted_ = true;
    const auto& item = uploadItem_->localFileContainer()->item();
    // Opened once, here: what is sent is this file's bytes, whatever takes
    // its name (or its folder's) meanwhile.
    auto source = UploadSourceFile::open(rootDirectoryURL_, forLocalFileURL, item.identifier().string());
    // A file that cannot be opened ends the task before any request is made.
    if (!source) {
        SyncLog::upload()->warning("Not uploading {}: {}", forLocalFileURL.string(), source.error().description());
        report(std::unexpected(SyncResolverError::from(source.error())));
        return;
    }
    source_ = std::move(*source);
    const std::string path = item.rootRelativePath();
    // The answer holds the task strongly, so the task lives at least until the metadata arrives.
    // The later steps hold it weakly.
    syncAPICommunicator_->itemMetadata(
        SyncAPIItemIdentifier::path(path),
        [self = shared_from_this(), path](
            common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> result) {
            // No step is in the slot while this request runs, so a cancel made meanwhile only
            // shows here.
            if (self->currentTask_.isCancelled()) {
                self->report(std::unexpected(SyncResolverError::canceled()));
                return;
            }
            // A successful answer may still carry a null item, so both are tested. The mark is
            // noted before the version check because it is needed again after the diff and when
            // the sub-task starts.
            if (result && *result) {
                self->serverUnfinished_ = unfinished_upload::isMarked(**result);
            }
            if (result && *result && self->serverHoldsAnUnseenVersion(**result)) {
                // Writing over it would lose the other version: the loop
                // compares both and keeps each (a conflict copy).
                SyncLog::upload()->info("Not uploading {}: the server's version changed since it was last synced",
                                        path);
                self->report(std::unexpected(SyncResolverError::unexpectedSituation(
                    "The server's version of " + path + " changed since it was last synced")));
                return;
            }
            if (result) {
                // The server has answered for this item, so upload errors gathered earlier under
                // its identifier are removed before the new attempt.
                if (auto status = self->syncTaskDelegate_.lock()) {
                    if (auto gatherer = status->syncErrorGatherer()) {
                        gatherer->removeErrors(self->identifier(), SyncErrorCategory::upload);
                    }
                }
                self->computeDifferencesAndUpload(*result);
                return;
            }
            // A path unknown to the server is not yet a failure. The diff runs without a server
            // item and its result decides.
            if (result.error().kind() == SyncAPIError::Kind::notFound) {
                self->computeDifferencesAndUpload(nullptr);
                return;
            }
            self->report(std::unexpected(SyncResolverError::from(result.error())));
        });
}

bool PartialUploadTask::serverHoldsAnUnseenVersion(const SyncAPIItemWithHash& serverItem) const
{
    // Only a stored record of the same remote file tells what this device
    // last saw; without one the upload goes ahead as before.
    // An unfinished file is an upload cut short; this one finishes it.
    if (unfinished_upload::isMarked(serverItem)) {
        return false;
    }
    const auto stored = persistenceManager_->fetchRemoteFileContainer(ItemIdentifier(serverItem.remoteIdentifier()));
    // A failed lookup and a missing record are treated alike: neither proves that another version
    // exists.
    if (!stored || !*stored) {
        return false;
    }
    // Only the server's hash is lowercased, so the stored one must be lowercase already for equal
    // content to match. A stored "ab12" matches the server's "AB12", while "AB13" counts as
    // unseen. If either hash is missing the upload goes on.
    const auto seen = (*stored)->topLevelContentHashValue();
    return seen && !serverItem.topLevelContentHash().empty() &&
           *seen != detail::lowercased(serverItem.topLevelContentHash());
}

void PartialUploadTask::computeDifferencesAndUpload(std::shared_ptr<const SyncAPIItemWithHash> syncAPIItemWithHash)
{
    const auto container = uploadItem_->localFileContainer();
    auto diff = SyncDiffResolverTask::make(container, blockInfo_.blockLevel, syncAPICommunicator_,
                                           SyncDiffResolverType::upload, persistenceManager_);
    // The diff goes into the slot before it starts, so that a cancel can reach it. The slot
    // refuses it when the task was cancelled beforehand.
    if (!currentTask_.set(diff)) {
        report(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    diff->perform([weak = weak_from_this(), remote = std::move(syncAPIItemWithHash)](
                      SyncDiffResolverTask::Result result) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        // A diff may finish just as the cancel comes in; its block numbers are then not used.
        if (self->currentTask_.isCancelled()) {
            self->report(std::unexpected(SyncResolverError::canceled()));
            return;
        }
        const auto& item = self->uploadItem_->localFileContainer()->item();
        if (result && !result->empty()) {
            self->startUpload(std::move(*result));
            return;
        }
        if (result) {
            const std::optional<std::int64_t> remoteSize = remote ? remote->size() : std::nullopt;
            // An example with no differing blocks: local 100 and remote 160 bytes still need the
            // cut, while 100 and 100 need a request only if the server's file is marked
            // unfinished.
            if (item.size() != remoteSize || self->serverUnfinished_) {
                // Only the length differs: nothing to send, the remote file
                // is cut. Or an unfinished file holds the content already:
                // it gets its own time.
                self->startUpload({});
                return;
            }
            (void)self->persistenceManager_->deleteFileContentHashes(item.identifier(), HashLocation::local, false);
            // Blocks and length agree and no mark has to be lifted, so there is nothing to send.
            // The delegate is told so instead of getting a success or an error.
            self->reportCannotProceed();
            return;
        }
        const auto kind = result.error().kind();
        // When the diff finds no remote file there is nothing to patch, so this too is passed on
        // as unable to proceed, not as an error.
        if (kind == SyncResolverError::Kind::notFoundOnAPI) {
            self->reportCannotProceed();
            return;
        }
        if (kind == SyncResolverError::Kind::unfulfilledRequirement && item.size()) {
            // No content hash to compare with: every block is sent.
            const std::uint64_t count =
                std::max<std::uint64_t>(1, FileBlock::numberOfBlocks(self->blockInfo_.blockLevel, *item.size()));
            // The count is at least 1, so an empty file still yields block 0. A file of three
            // blocks yields 0, 1 and 2. Without a recorded size no count can be made, and the
            // error is reported instead.
            std::vector<std::uint64_t> all(count);
            for (std::uint64_t block = 0; block < count; ++block) {
                all[block] = block;
            }
            self->startUpload(std::move(all));
            return;
        }
        self->report(std::unexpected(result.error()));
    });
}

// Reached with the differing blocks, with every block, or with an empty list when only the length
// or the time has to change.
void PartialUploadTask::startUpload(std::vector<std::uint64_t> blockNumbers)
{
    const auto container = uploadItem_->localFileContainer();
    const auto ranges = FileBlock::ranges(blockInfo_.blockLevel, blockNumbers, blockInfo_.blockCount);
    SyncLog::upload()->debug("Will Upload {} block of {}: {} chunks", blockNumbers.size(),
                             container->item().rootRelativePath(), ranges.size());
    auto subTask = std::make_shared<SubTask>(syncAPICommunicator_, persistenceManager_, sentContent_);
    // Takes the slot over from the finished diff, again before the start, so there is no moment at
    // which a running sub-task is out of a cancel's reach.
    if (!currentTask_.set(subTask)) {
        report(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    // The task owns the sub-task through the slot, so the completion refers back to it weakly and
    // does not keep it alive.
    subTask->perform(source_, ranges, container, serverUnfinished_.load(), [weak = weak_from_this()](UploadTaskDelegate::TaskResult result) {
        if (auto self = weak.lock()) {
            self->report(std::move(result));
        }
    });
}

// Stops the step in the slot, then posts the report to the main queue, so the delegate is not
// called from within this method. If the stopped step also answers, the flag in the report lets
// just one of the two through.
void PartialUploadTask::cancel()
{
    if (!currentTask_.cancel()) {
        // Before `perform` or while the metadata request runs: its answer reports.
        return;
    }
    // Held strongly: the upload queue lets go of a cancelled task at once, and
    // the pending step's answer holds it only weakly, so this report is the
    // one the queue and the item's completion get.
    platform::DispatchQueue::main()->async(
        [self = shared_from_this()] { self->report(std::unexpected(SyncResolverError::canceled())); });
}

} // namespace korvana::sync
