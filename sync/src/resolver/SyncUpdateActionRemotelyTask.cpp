/*
 * Runs a list of update actions for one item against the server, one at a time and in list order.
 * perform takes the first action off the list, applyRemotely hands it to the matching method, and
 * that method's callback leads back into perform with the rest. An action answers with an error,
 * which ends the chain, or with a bool telling whether the local and remote records must be
 * persisted before the next action. The two record containers are shared by the actions, so a
 * change made by one is seen by those after it. The callbacks hold a shared pointer to the task,
 * which keeps it alive until the last answer.
 */
#include <KorvanaSync/resolver/SyncUpdateActionRemotelyTask.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <KorvanaCommon/Date.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync {

namespace {

/// The local URL of a server path below the root: every component is a name
/// a local item may carry (no "", "." or "..", no "/" or NUL) and the result
/// lies strictly below the root; none otherwise.
std::optional<std::filesystem::path> localURLOfServerPath(const std::filesystem::path& root,
                                                          const std::string& serverPath)
{
    // With root "/home/u/Sync" and server path "/Docs/a.txt" (11 characters), the first turn finds
    // an empty component at end 0 and skips it. The next two give "Docs" (end 5) and "a.txt" (end
    // 11), start becomes 12 and the loop stops with "/home/u/Sync/Docs/a.txt".
    std::filesystem::path url = normalizedPath(root);
    std::size_t start = 0;
    // The comparison includes start == size, so a path ending in "/" gets one more turn with an
    // empty component, which is skipped below.
    while (start <= serverPath.size()) {
        // find gives npos after the last "/"; min turns that into the end of the string.
        const std::size_t end = std::min(serverPath.find('/', start), serverPath.size());
        const std::string_view component = std::string_view(serverPath).substr(start, end - start);
        start = end + 1;
        if (component.empty() && (end == 0 || end == serverPath.size())) {
            continue; // the leading "/" and a trailing one
        }
        // An empty component in the middle, as in "Docs//a", is not covered by the skip above and
        // is refused here together with "." and "..".
        if (!isAcceptableItemName(component)) {
            return std::nullopt;
        }
        // Appending an absolute path would replace the whole URL, so it matters that a component
        // cannot hold a "/".
        url /= std::string(component);
    }
    // An empty path or "/" adds no component and leaves the root itself, which is refused here: an
    // item's old location can never be the root.
    if (!isStrictlyBelow(url, root)) {
        return std::nullopt;
    }
    return url;
}

// Callers pass an empty error text on success, because error() may only be read from a result that
// failed.
std::string resultText(bool succeeded, const std::string& error)
{
    return succeeded ? std::string("success") : "failure(" + error + ")";
}

} // namespace

// The task must be owned by a shared_ptr, since perform and the server callbacks call
// shared_from_this().
std::shared_ptr<SyncUpdateActionRemotelyTask> SyncUpdateActionRemotelyTask::make(
    SyncUpdateActionContainer with, std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator,
    std::shared_ptr<Uploader> uploader, std::shared_ptr<PersistenceManager> persistenceManager)
{
    return std::make_shared<SyncUpdateActionRemotelyTask>(PrivateTag{}, std::move(with), std::move(syncAPICommunicator),
                                                          std::move(uploader), std::move(persistenceManager));
}

// The container is taken by value and split up: its root URL and both record containers move into
// the task.
SyncUpdateActionRemotelyTask::SyncUpdateActionRemotelyTask(
    PrivateTag, SyncUpdateActionContainer with, std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator,
    std::shared_ptr<Uploader> uploader, std::shared_ptr<PersistenceManager> persistenceManager)
    : rootDirectoryURL_(std::move(with.rootDirectoryURL))
    , localPersistableContainer_(std::move(with.localPersistableContainer))
    , remotePersistableContainer_(std::move(with.remotePersistableContainer))
    , syncAPICommunicator_(std::move(syncAPICommunicator))
    , uploader_(std::move(uploader))
    , persistenceManager_(std::move(persistenceManager))
{
}

// Only sets a flag that perform reads before each action. An action already sent to the server is
// not interrupted: its callback still persists what it changed, and the following perform then
// reports canceled.
void SyncUpdateActionRemotelyTask::cancel()
{
    isCanceled_.store(true);
}

void SyncUpdateActionRemotelyTask::perform(SyncUpdateActions syncActions, Completion completionHandler)
{
    // Tested before the empty list, so a cancel that arrives during the last action still ends in
    // canceled and not in success.
    if (isCanceled_.load()) {
        completionHandler(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    if (syncActions.empty()) {
        SyncLog::sync()->info("No more remote action to perform");
        completionHandler({});
        return;
    }
    // Copied out before the erase, because the shortened list is then moved into the callback.
    const SyncUpdateAction action = syncActions.front();
    syncActions.erase(syncActions.begin());
    applyRemotely(action, [self = shared_from_this(), rest = std::move(syncActions),
                           completionHandler = std::move(completionHandler)](
                              common::Result<bool, SyncResolverError> applied) mutable {
        // The first error ends the chain: the remaining actions are dropped with the callback and
        // the caller gets that error.
        if (!applied) {
            completionHandler(std::unexpected(std::move(applied).error()));
            return;
        }
        // True means that the action may have changed a record in memory. It is stored before the
        // next action starts, so a failure further on does not lose it.
        if (*applied) {
            if (auto stored = self->persistenceManager_->persist(self->localPersistableContainer_.get(),
                                                                 self->remotePersistableContainer_.get(), true);
                !stored) {
                completionHandler(std::unexpected(std::move(stored).error()));
                return;
            }
        }
        // Not a loop, because most answers arrive later through a callback. Each call carries a
        // list shorter by one, so the chain ends at the empty list.
        self->perform(std::move(rest), std::move(completionHandler));
    });
}

// Each branch takes over the completion and must call it once, or perform never goes on. There is
// no default branch: a new enumerator needs its own case here.
void SyncUpdateActionRemotelyTask::applyRemotely(SyncUpdateAction action, ActionCompletion completion)
{
    switch (action) {
    case SyncUpdateAction::updateData: updateData(std::move(completion)); return;
    case SyncUpdateAction::truncate: truncateFile(std::move(completion)); return;
    case SyncUpdateAction::modifiedTime: updateModifiedTime(std::move(completion)); return;
    case SyncUpdateAction::move: move(std::move(completion)); return;
    case SyncUpdateAction::rename: rename(std::move(completion)); return;
    }
}

// Hands the file to the uploader and completes at once, without waiting for the transfer. How the
// upload ends is therefore not part of this task's result.
void SyncUpdateActionRemotelyTask::updateData(ActionCompletion completion)
{
    auto file = std::dynamic_pointer_cast<LocalFileContainer>(localPersistableContainer_);
    if (file) {
        // The level is tested first so that the description is not built when debug logging is
        // off.
        if (const auto& log = SyncLog::syncLoopAction(); log->isEnabled(platform::LogLevel::debug)) {
            log->debug("Trigger upload for {}", file->item().debugDescription());
        }
        uploader_->uploadFile(file, UploadPriority::normal, nullptr);
    } else {
        SyncLog::syncLoopAction()->info("Got an .updateData for a directory {}. Skiping to next action...",
                                        localPersistableContainer_->item().rootRelativePath());
    }
    // Neither record was changed here, so there is nothing for perform to persist; a directory is
    // passed over in the same way.
    completion(false);
}

// Sends the local size and modification time to the server and takes the item it answers with into
// the remote record.
void SyncUpdateActionRemotelyTask::truncateFile(ActionCompletion completion)
{
    const LocalItem& local = localPersistableContainer_->item();
    // Tests whether a size is present, not its value: size 0 is a valid truncation.
    if (!local.size()) {
        const std::string text = "Cannot truncate, size not set for item with type: " +
                                 std::string(toStoredString(local.type())) + " and local path " +
                                 local.rootRelativePath();
        SyncLog::sync()->warning("{}", text);
        completion(std::unexpected(SyncResolverError::unexpectedSituation(text)));
        return;
    }
    const std::int64_t size = *local.size();
    syncAPICommunicator_->truncateFile(
        remotePersistableContainer_->item().identifier().string(), size, local.modificationTime(),
        [self = shared_from_this(), size, completion = std::move(completion)](
            common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError> answer) {
            // A refused truncation is retried by a later loop: the records
            // are stored either way.
            if (answer && *answer) {
                (void)self->remotePersistableContainer_->updateWith(**answer);
            }
            SyncLog::syncLoopAction()->debug(
                "Remote truncate was done to size {} for {}: {}", size,
                self->localPersistableContainer_->item().debugDescription(),
                resultText(answer.has_value(), answer ? std::string() : answer.error().description()));
            // True for a refused truncation too, so perform goes on to the next action and does
            // not end the chain.
            completion(true);
        });
}

void SyncUpdateActionRemotelyTask::updateModifiedTime(ActionCompletion completion)
{
    // Read once, so the date sent, the date stored in the remote record and the date logged are
    // the same even if the local item changes meanwhile.
    const common::Date date = localPersistableContainer_->item().modificationTime();
    syncAPICommunicator_->updateModifiedTime(
        date, SyncAPIItemIdentifier::pid(remotePersistableContainer_->item().identifier().string()),
        [self = shared_from_this(), date, completion = std::move(completion)](common::Result<void, SyncAPIError> answer) {
            // A refused update leaves the old date in the remote record, so the record does not
            // claim a date the server never took.
            if (answer) {
                self->remotePersistableContainer_->updateModificationTime(date);
            }
            SyncLog::syncLoopAction()->debug(
                "Remote modifiedTime update was done to date {} for {}: {}", common::secondsSince1970(date),
                self->localPersistableContainer_->item().debugDescription(),
                resultText(answer.has_value(), answer ? std::string() : answer.error().description()));
            completion(true);
        });
}

// Works in three steps: find the remote identifier of the local parent, ask the server where the
// item lies now, then move it. The first two can end the chain with an error; the outcome of the
// move itself is only logged.
void SyncUpdateActionRemotelyTask::move(ActionCompletion completion)
{
    const LocalItem& local = localPersistableContainer_->item();
    std::optional<ItemIdentifier> destination;
    if (local.parentIdentifier()) {
        // Two different outcomes: a failed lookup passes its own error on, while a lookup that
        // finds no remote identifier leaves destination empty and is reported below, just like an
        // item without a parent.
        auto found = persistenceManager_->fetchRemoteIdentifier(*local.parentIdentifier());
        if (!found) {
            completion(std::unexpected(std::move(found).error()));
            return;
        }
        destination = std::move(*found);
    }
    if (!destination) {
        const std::string text = "Cannot find remoteIdentifier for move destination: " + local.rootRelativePath();
        SyncLog::sync()->warning("{}", text);
        completion(std::unexpected(SyncResolverError::unfulfilledRequirement(text)));
        return;
    }
    // The metadata asked for is that of the item being moved, not of the destination: its server
    // path becomes the old URL given to moveItem.
    syncAPICommunicator_->itemMetadata(
        SyncAPIItemIdentifier::pid(remotePersistableContainer_->item().identifier().string()),
        [self = shared_from_this(), destination = *destination, completion = std::move(completion)](
            common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> answer) {
            const LocalItem& item = self->localPersistableContainer_->item();
            // A successful answer may still hold a null pointer; it is treated as an error of kind
            // unknown, since the path is read from it below.
            if (!answer || !*answer) {
                const SyncAPIError error = answer ? SyncAPIError(SyncAPIError::Kind::unknown) : answer.error();
                SyncLog::syncLoopAction()->info("Won't proceed with move, error while fetching destination {} for {}",
                                                error.description(), item.debugDescription());
                completion(std::unexpected(SyncResolverError::from(error)));
                return;
            }
            // The path comes from the server, so it is checked component by component before it is
            // used as a local URL.
            const auto oldURL = localURLOfServerPath(self->rootDirectoryURL_, (*answer)->path());
            if (!oldURL) {
                const std::string text = "Won't proceed with move: the server's path \"" + (*answer)->path() +
                                         "\" cannot be a local path, for " + item.rootRelativePath();
                SyncLog::syncLoopAction()->warning("{}", text);
                completion(std::unexpected(SyncResolverError::unexpectedSituation(text)));
                return;
            }
            // The completion is copied into the inner callback, because the enclosing lambda is
            // not mutable and its captures cannot be moved from.
            self->syncAPICommunicator_->moveItem(
                self->localPersistableContainer_, self->remotePersistableContainer_->item(), destination,
                SyncItemExistBehavior::rename, *oldURL,
                [self, destination, completion](common::Result<void, SyncResolverError> moved) {
                    SyncLog::syncLoopAction()->debug(
                        "Remote move was done to destination {} for {}: {}", destination.string(),
                        self->localPersistableContainer_->item().debugDescription(),
                        resultText(moved.has_value(), moved ? std::string() : moved.error().description()));
                    completion(false);
                });
        });
}

// Passes the local container with the remote item to renameItem. The outcome is logged and the
// completion gets false either way, so perform neither persists nor stops.
void SyncUpdateActionRemotelyTask::rename(ActionCompletion completion)
{
    const LocalItem& local = localPersistableContainer_->item();
    if (local.type() == ItemType::unknown) {
        const std::string text = "Got a rename action for an unknown type: " + local.rootRelativePath();
        SyncLog::sync()->warning("{}", text);
        completion(std::unexpected(SyncResolverError::unexpectedSituation(text)));
        return;
    }
    // Copied before the call, so the callback logs the former name even if the remote record has
    // been updated by then.
    const std::string oldName = remotePersistableContainer_->item().name();
    syncAPICommunicator_->renameItem(
        localPersistableContainer_, remotePersistableContainer_->item(), oldName, SyncItemExistBehavior::rename,
        [self = shared_from_this(), oldName, completion = std::move(completion)](
            common::Result<void, SyncResolverError> renamed) {
            SyncLog::syncLoopAction()->debug(
                "Remote rename was done to name {} for remote name {}: {}",
                self->localPersistableContainer_->item().name(), oldName,
                resultText(renamed.has_value(), renamed ? std::string() : renamed.error().description()));
            completion(false);
        });
}

} // namespace korvana::sync
