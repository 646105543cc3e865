/*
 * Decides for one directory listed by the server how its stored records, its place on disk and the
 * listing are brought in line, and tells the caller whether to browse its children. make loads the
 * stored records; resolve then checks the local place, the selective-sync choice and requests in
 * flight before takeAction chooses a path by which records exist. The result is reported through
 * complete, either at once or from a callback that holds the resolver through shared_from_this.
 * Cancelling may overlap with the start of a task, so the flag and the current task are written
 * and read in a fixed order.
 */
#include <KorvanaSync/resolver/APIDirectoryResolver.h>

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncDifference.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/local/LocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/resolver/CachedRemoteNamesFetcher.h>
#include <KorvanaSync/resolver/SyncActionReverterTask.h>
#include <KorvanaSync/resolver/SyncUpdateActionDirection.h>
#include <KorvanaSync/resolver/SyncUpdateActionLocallyTask.h>
#include <KorvanaSync/resolver/SyncUpdateActionRemotelyTask.h>
#include <KorvanaSync/transfers/OnceCompletion.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <sys/stat.h>

#include <algorithm>

namespace korvana::sync {

namespace {

/// The listed item seen through its plain fields only, so that a record made
/// from it carries no content or meta hash.
class PlainAPIItem final : public SyncAPIItem {
public:
    // Keeps a reference, so the wrapped item must outlive the wrapper. In
    // remoteRecordWithoutHashes the wrapper is a temporary that ends with the statement.
    explicit PlainAPIItem(const SyncAPIItem& item)
        : item_(item)
    {
    }
    const std::string& remoteIdentifier() const override { return item_.remoteIdentifier(); }
    const std::optional<std::string>& parentRemoteIdentifier() const override { return item_.parentRemoteIdentifier(); }
    const std::string& name() const override { return item_.name(); }
    ItemType type() const override { return item_.type(); }
    const std::string& path() const override { return item_.path(); }
    std::optional<std::int64_t> size() const override { return item_.size(); }
    common::Date modificationTime() const override { return item_.modificationTime(); }
    bool writable() const override { return item_.writable(); }
    bool readable() const override { return item_.readable(); }
    bool teamfolder() const override { return item_.teamfolder(); }

private:
    const SyncAPIItem& item_;
};

// Used where no local record is yet tied to this server directory. linkAndComplete, by contrast,
// builds its record from the full listed item.
std::shared_ptr<RemoteDirectoryContainer> remoteRecordWithoutHashes(const SyncAPIItem& apiItem)
{
    return RemoteDirectoryContainer::make(PlainAPIItem(apiItem), PendingTransfer::none);
}

/// Whether the server lets the user write into the item's parent: never for
/// an item without parent; the stored parent's flag, or yes when the parent
/// is not stored.
common::Result<bool, SyncResolverError> isParentWritable(const SyncAPIItem& apiItem,
                                                         PersistenceManager& persistenceManager)
{
    // The answer false for an item without parent sends its local changes to the reverter in
    // chooseActionForApplyingRemotely.
    const auto& parent = apiItem.parentRemoteIdentifier();
    if (!parent) {
        return false;
    }
    return RemoteItem::isFolderWritable(ItemIdentifier(*parent), persistenceManager);
}

// An empty result is read by the callers as "nothing at this place"; why no identity could be had
// is not passed on.
std::optional<ItemIdentifier> identityOnDisk(const std::filesystem::path& url)
{
    auto identifier = LocalItem::localIdentifier(url);
    return identifier ? std::optional<ItemIdentifier>(std::move(*identifier)) : std::nullopt;
}

} // namespace

common::Result<std::shared_ptr<KvAPIDirectoryResolver>, SyncResolverError> KvAPIDirectoryResolver::make(
    const APIItemResolverDependencies& fromAPI, std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
    SyncDependencies syncDependencies, std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
    std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider)
{
    // Built in two steps because loading can fail and a constructor cannot return a Result. The
    // shared pointer is required as well: the callbacks later call shared_from_this.
    auto resolver = std::make_shared<KvAPIDirectoryResolver>(
        PrivateTag{}, fromAPI, std::move(syncStatusDelegate), std::move(syncDependencies),
        std::move(selectiveSyncHandler), std::move(localItemIgnoreDecider));
    if (auto loaded = resolver->loadStoredRecords(*fromAPI.syncRemoteItemWithHash); !loaded) {
        return std::unexpected(std::move(loaded).error());
    }
    return resolver;
}

KvAPIDirectoryResolver::KvAPIDirectoryResolver(PrivateTag, const APIItemResolverDependencies& fromAPI,
                                               std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                                               SyncDependencies syncDependencies,
                                               std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                               std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider)
    : localURL_(fromAPI.localURL)
    , rootDirectoryURL_(fromAPI.rootDirectoryURL)
    , syncStatusDelegate_(std::move(syncStatusDelegate))
    , syncDependencies_(std::move(syncDependencies))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
{
}

KvAPIDirectoryResolver::~KvAPIDirectoryResolver() = default;

common::Result<void, SyncResolverError> KvAPIDirectoryResolver::loadStoredRecords(const SyncAPIItem& apiItem)
{
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    // The remote record is looked up by the server identifier, then the local record linked to it.
    // Only when that gives no local record is the directory now at localURL_ looked up by its
    // identity. A local record found that way may be linked to another server directory, which
    // takeActionForLocalWithoutRemoteItem sorts out.
    auto remote = persistence.fetchRemoteDirectoryContainer(ItemIdentifier(apiItem.remoteIdentifier()));
    if (!remote) {
        return std::unexpected(std::move(remote).error());
    }
    remoteDirectory_ = std::move(*remote);
    if (remoteDirectory_) {
        auto linked = persistence.fetchLocalDirectoryContainer(remoteDirectory_->item());
        if (!linked) {
            return std::unexpected(std::move(linked).error());
        }
        // The link goes before the path, so a directory renamed on disk is still found by its
        // record although nothing is left at localURL_.
        if (*linked) {
            localDirectory_ = std::move(*linked);
            return {};
        }
    }
    const auto onDisk = identityOnDisk(localURL_);
    // Nothing on disk is no error. localDirectory_ stays empty, and takeAction later turns to
    // creating the directory.
    if (!onDisk) {
        return {};
    }
    auto local = persistence.fetchLocalDirectoryContainer(*onDisk);
    if (!local) {
        return std::unexpected(std::move(local).error());
    }
    localDirectory_ = std::move(*local);
    return {};
}

void KvAPIDirectoryResolver::cancel()
{
    // The flag is set before the task is read, while runTask stores the task before it reads the
    // flag. Whichever goes first, one of the two sees the other and the cancel is not lost.
    isCanceled_.store(true);
    std::shared_ptr<common::Cancelable> task;
    {
        std::lock_guard lock(currentTaskMutex_);
        // Only copied under the lock. The task is cancelled after the lock is released, so
        // whatever it calls in return does not run while the mutex is held.
        task = currentTask_;
    }
    if (task) {
        task->cancel();
    }
}

void KvAPIDirectoryResolver::complete(DirectoryResult result)
{
    // A result that comes before resolve has set the completion is dropped.
    if (completion_) {
        (*completion_)(std::move(result));
    }
}

bool KvAPIDirectoryResolver::shouldReadOnlyItemBeExcluded(const SyncAPIItem& apiItem) const
{
    // Excludes a directory only if it is read-only and lies outside the user's area. Once the
    // delegate is gone the area cannot be asked for, and nothing is excluded on this ground.
    const auto delegate = syncStatusDelegate_.lock();
    return delegate && !delegate->isRemotePathInUserArea(apiItem.name(), apiItem.path()) && !apiItem.writable();
}

// ---------------------------------------------------------------- admission

bool KvAPIDirectoryResolver::isAcceptedLocalPlace(const SyncAPIItemWithHash& apiItem)
{
    // The checks on names and paths come first, the walk on disk last. When this returns false,
    // the refusal has already been recorded, so the caller only has to stop.
    const URL root = normalizedPath(rootDirectoryURL_);
    const URL place = normalizedPath(localURL_);
    // The root must be accepted before the checks below, because it is not strictly below itself
    // and would be refused.
    if (place == root) {
        return true;
    }
    auto refuse = [&](const std::string& why) {
        item_resolver::recordRefusedItem(apiItem, SyncResolverError::unexpectedSituation(why),
                                         *syncDependencies_.persistenceManager);
        return false;
    };
    // The server's name and the last part of the local path are both checked, as the two can
    // differ. With root /sync, the place /sync/a/b lies below it, while /other/b and /sync itself
    // do not.
    if (!item_resolver::isUsableServerName(apiItem.name()) ||
        !item_resolver::isUsableServerName(place.filename().string()) || !isStrictlyBelow(place, root)) {
        return refuse("The directory " + apiItem.remoteIdentifier() + " cannot be a local directory at " +
                      localURL_.string());
    }
    // Walked from the root without following a link: a link on the way, or
    // at the place itself, would take every later step somewhere else.
    auto opened = PathBelowRoot::open(root, place);
    if (!opened) {
        if (opened.error().code == make_error_code(FileManagerErrorCode::outsideSyncRoot)) {
            return refuse(opened.error().description());
        }
        return true; // a missing parent is answered by the next step
    }
    // A status that cannot be read is no reason to refuse: the directory may not exist yet and be
    // created later.
    if (auto status = opened->status(); status && S_ISLNK(status->st_mode)) {
        return refuse("The local place of the directory " + apiItem.remoteIdentifier() + " is a symbolic link: " +
                      localURL_.string());
    }
    return true;
}

void KvAPIDirectoryResolver::resolve(std::shared_ptr<const SyncAPIItemWithHash> apiItem, Completion completion)
{
    // Set before the first check, because even a refused place is answered through complete. Each
    // early return below has to call complete first, or the caller never hears back.
    completion_ = std::make_shared<OnceCompletion<DirectoryResult>>(std::move(completion));
    const SyncAPIItemWithHash& item = *apiItem;

    if (!isAcceptedLocalPlace(item)) {
        complete(DirectoryBrowseAction::hardStop);
        return;
    }

    // 1. The parent must be on disk.
    if (!identityOnDisk(localURL_.parent_path())) {
        SyncLog::syncDecision()->info("Parent was not found on file system for {}. Skipping it for now, will try "
                                      "again next loop",
                                      localURL_.string());
        // Nothing is recorded for the directory, so the next loop judges it afresh.
        complete(DirectoryBrowseAction::overridableStop);
        return;
    }

    // 2. The selective-sync choice; a non-recursive subscription learns its
    // directory's remote identifier.
    SelectiveSyncHandlerInternal& selective = *selectiveSyncHandler_;
    const auto subscription =
        item_resolver::selectiveSyncSubscription(item, ItemType::directory, selective, rootDirectoryURL_);
    const bool isURLInSubscriptions = selective.isURLInSubscriptions(localURL_, ItemType::directory);
    // Runs before the readable check, so the subscription learns the identifier even if the
    // directory is then skipped. One that already has an identifier is left alone.
    if (subscription && !subscription->recursive() && !subscription->remoteIdentifier()) {
        selective.addRemoteIdentifier(item.remoteIdentifier(), *subscription);
    }
    // Either match is enough: the local path being covered, or a subscription found for the listed
    // item.
    const bool isIncludedInSelectiveSync = isURLInSubscriptions || subscription.has_value();

    // 3. The local identity.
    const std::optional<ItemIdentifier> localIdentity = identityOnDisk(localURL_);

    // 4. Not synchronised.
    if (!item.readable() || shouldReadOnlyItemBeExcluded(item) || !isIncludedInSelectiveSync) {
        // A record is written only if nothing is on disk. A directory that is still there is
        // neither recorded nor removed here; both cases stop in the same way.
        if (!localIdentity) {
            item_resolver::createAndPersistNonReadableItem(item, isIncludedInSelectiveSync, std::nullopt,
                                                           *syncDependencies_.persistenceManager);
        }
        complete(DirectoryBrowseAction::hardStop);
        return;
    }

    // 5. Busy: a request of the engine for this directory is in flight.
    SyncAPICommunicatorWithLocalItems& communicator = *syncDependencies_.syncAPICommunicator;
    // The directory has a local and a server identifier, so both are asked for. Without a local
    // one, "0" takes its place and the second test decides.
    if (communicator.hasOngoingRequest(localIdentity.value_or(ItemIdentifier("0"))) ||
        communicator.hasOngoingRequest(ItemIdentifier(item.remoteIdentifier()))) {
        SyncLog::syncDecision()->info("On going request for file {}. Skipping resolution for now...",
                                      localURL_.string());
        complete(DirectoryBrowseAction::hardStop);
        return;
    }

    // 6. The directory is listed readable again.
    (void)syncDependencies_.persistenceManager->deleteNonReadableItem(ItemIdentifier(item.remoteIdentifier()), true);

    takeAction(apiItem);
}

// For errors that come back as a Result. A method that has already called complete must return
// success instead, or the same resolution would be completed twice.
void KvAPIDirectoryResolver::failResolution(const SyncAPIItem& apiItem, const SyncResolverError& error)
{
    SyncLog::sync()->info("Error caught while resolving {} - {}", apiItem.path(), error.description());
    complete(std::unexpected(error));
}

// ------------------------------------------------- dispatch on the records

void KvAPIDirectoryResolver::takeAction(const std::shared_ptr<const SyncAPIItemWithHash>& apiItem)
{
    // Starts as success, and the first two branches leave it so because they report by themselves.
    // The other two return an error only if complete has not been called for it.
    common::Result<void, SyncResolverError> done;
    // Tested first, so that the two later branches with a local record can rely on a remote record
    // being there as well.
    if (localDirectory_ && !remoteDirectory_) {
        takeActionForLocalWithoutRemoteItem(apiItem);
    } else if (localDirectory_ && localDirectory_->item().isMarkedForDeletion()) {
        // The deletion mark goes before any comparison: changes in the listing are not looked at,
        // and the deletion is carried to the server.
        item_resolver::deleteRemoteItem(remoteDirectory_, localDirectory_, syncDependencies_.syncAPICommunicator,
                                        syncDependencies_.persistenceManager,
                                        [self = shared_from_this()](DirectoryResult result) {
                                            self->complete(std::move(result));
                                        });
    } else if (localDirectory_) {
        done = performActionsAndPersistExistingContainers(apiItem);
    } else {
        // With neither record stored, one is made from the listing, so that the new local record
        // has a remote record to be persisted with.
        if (!remoteDirectory_) {
            remoteDirectory_ = remoteRecordWithoutHashes(*apiItem);
        }
        done = takeActionForRemoteWithoutLocalItem(apiItem);
    }
    if (!done) {
        failResolution(*apiItem, done.error());
    }
}

// ------------------------------------------- local record, no remote record

void KvAPIDirectoryResolver::linkAndComplete(const SyncAPIItemWithHash& apiItem)
{
    // Built first, because the link on the next line takes its identifier. Both records then go
    // into one persist call, so that the link and the record it points to are stored together.
    remoteDirectory_ = RemoteDirectoryContainer::make(apiItem, PendingTransfer::none);
    localDirectory_->item().setRemoteIdentifier(remoteDirectory_->item().identifier());
    if (auto persisted =
            syncDependencies_.persistenceManager->persist(localDirectory_.get(), remoteDirectory_.get(), true);
        !persisted) {
        complete(std::unexpected(std::move(persisted).error()));
        return;
    }
    complete(DirectoryBrowseAction::browseChildren);
}

void KvAPIDirectoryResolver::takeActionForLocalWithoutRemoteItem(
    const std::shared_ptr<const SyncAPIItemWithHash>& apiItem)
{
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    // There are three cases. Without a link, the record is tied to the listed directory. Say the
    // link is "12" and the listed directory is "15": if a sibling of the same name has identifier
    // "12", the local directory is the sibling's and "15" needs one of its own. Otherwise the
    // record for "12" is outdated, is deleted, and the local record is linked to "15".
    const std::optional<ItemIdentifier> link = localDirectory_->item().remoteIdentifier();
    if (!link) {
        linkAndComplete(*apiItem);
        return;
    }
    auto siblings = item_resolver::siblingAPIItemsWithSameName(*apiItem, persistence);
    if (!siblings) {
        complete(std::unexpected(std::move(siblings).error()));
        return;
    }
    const bool linkedToSibling = std::ranges::any_of(
        *siblings, [&](const APIItemWithHash& sibling) { return sibling.remoteIdentifier() == link->string(); });
    if (linkedToSibling) {
        // The local directory belongs to another server directory whose name
        // clashes with this one.
        if (!item_resolver::selectiveSyncSubscription(*apiItem, ItemType::directory, *selectiveSyncHandler_,
                                                      rootDirectoryURL_)) {
            // Only a subscription found for this very item counts here, whereas resolve also
            // accepts a match by path. The local directory at that path belongs to the sibling.
            item_resolver::createAndPersistNonReadableItem(*apiItem, false, localDirectory_->item().identifier(),
                                                           persistence);
            complete(DirectoryBrowseAction::hardStop);
            return;
        }
        // Replaces only the remote record. localDirectory_ still holds the sibling's record until
        // the call below puts the new directory's record in its place.
        remoteDirectory_ = remoteRecordWithoutHashes(*apiItem);
        if (auto created = createLocalDirectoryAndComplete(*apiItem); !created) {
            complete(std::unexpected(std::move(created).error()));
        }
        return;
    }
    SyncLog::syncDecision()->info("Found localItem {} without remoteItem but with a stored remoteIdentifier. "
                                  "Updating its remoteItem to {}",
                                  localDirectory_->item().debugDescription(), apiItem->description());
    // Comes before the new link. Were the link changed first and this step then failed, the old
    // remote record would be left with no local directory pointing to it.
    if (auto deleted = persistence.deleteRemoteItem(*link, true, true); !deleted) {
        complete(std::unexpected(std::move(deleted).error()));
        return;
    }
    linkAndComplete(*apiItem);
}

// ------------------------------------------- remote record, no local record

common::Result<void, SyncResolverError> KvAPIDirectoryResolver::takeActionForRemoteWithoutLocalItem(
    const std::shared_ptr<const SyncAPIItemWithHash>& apiItem)
{
    // With nothing on disk the directory is simply created. An error from that is returned, and
    // takeAction reports it.
    if (!identityOnDisk(localURL_)) {
        return createLocalDirectoryAndComplete(*apiItem);
    }
    // Something is on disk without a local record. Its record is rebuilt only for the root itself
    // or for a place the ignore decider answers yes to.
    if (normalizedPath(localURL_) == normalizedPath(rootDirectoryURL_) ||
        localItemIgnoreDecider_->shouldIgnoreItem(localURL_, true, false)) {
        // Kept in a member, and the callback holds the resolver, so the queue lives until the
        // callback has run.
        processingQueue_ = platform::DispatchQueue::create("KvAPIDirectoryResolver",
                                                           platform::DispatchQueue::Attribute::serial,
                                                           KorvanaSync::Queue::syncLoopQueue());
        item_resolver::recreateLocalPesistableContainer(
            localURL_, rootDirectoryURL_, processingQueue_, remoteDirectory_, syncDependencies_.persistenceManager,
            [self = shared_from_this()](auto) { self->complete(DirectoryBrowseAction::browseChildren); });
        // Success here means only that the work was handed over; the callback completes the
        // resolution.
        return {};
    }
    // Other things found on disk are left as they are: nothing is created, overwritten or linked.
    SyncLog::syncDecision()->debug("Item still exists locally {}. Stopping recursion.", localURL_.string());
    complete(DirectoryBrowseAction::hardStop);
    return {};
}

// ------------------------------------------------------- both records

common::Result<void, SyncResolverError> KvAPIDirectoryResolver::performActionsAndPersistExistingContainers(
    const std::shared_ptr<const SyncAPIItemWithHash>& apiItem)
{
    PersistenceManager& persistence = *syncDependencies_.persistenceManager;
    const bool isRootDirectory = normalizedPath(localURL_) == normalizedPath(rootDirectoryURL_);
    // The stored remote record is the common base of both comparisons: the local record against
    // it, then the listing against it. If the stored and local names are "A" and the listing says
    // "B", only the listing differs, which marks a change made on the server. If only the local
    // name is "B", the change was made locally.
    auto local = differencesBetween(*localDirectory_, *remoteDirectory_, persistence, isRootDirectory);
    if (!local) {
        return std::unexpected(std::move(local).error());
    }
    auto api = differencesBetween(*apiItem, *remoteDirectory_, isRootDirectory);
    if (!api) {
        return std::unexpected(std::move(api).error());
    }
    // If the query itself fails, the directory counts as having no error.
    const bool hasSyncError = persistence.isTherePropagatedError(localDirectory_->item().identifier()).value_or(false);
    const SyncUpdateActionDirection direction(*api, local->differences, ItemType::directory, hasSyncError);

    switch (direction.kind()) {
    case SyncUpdateActionDirection::Kind::none:
        // No action for the directory itself can go together with a changed content hash. The
        // records of its unreadable entries are then dropped so that those entries are looked at
        // again.
        if (api->contains(SyncDifference::contentHash)) {
            // Judged again when the folder is listed. Entries no local item can
            // stand for stay recorded, so that each is reported once, not
            // whenever the folder changes: the listing drops those it no
            // longer holds.
            if (const auto records = persistence.fetchNonReadableItems(remoteDirectory_->item(), std::nullopt)) {
                for (const auto& record : *records) {
                    if (record.category() != NonReadableItemCategory::unsupportedItem) {
                        (void)persistence.deleteNonReadableItem(record.remoteIdentifier(), false);
                    }
                }
            }
        }
        item_resolver::cleanupOutdatedMetaHashForSyncedItem(*localDirectory_, *remoteDirectory_, persistence);
        complete(direction.browseAction());
        return {};
    case SyncUpdateActionDirection::Kind::locally:
        chooseActionForApplyingLocally(direction.actions(), direction.browseAction(), apiItem);
        return {};
    case SyncUpdateActionDirection::Kind::remotely:
        break;
    }

    // The first pass finds the flag unset and asks the server for the item; the pass started by
    // the answer finds it set and acts. Changes applied locally do not need this round trip.
    if (apiItemWasRefreshed_.load()) {
        return chooseActionForApplyingRemotely(direction.actions(),
                                               local->shouldForceBrowserSkip ? DirectoryBrowseAction::overridableStop
                                                                             : direction.browseAction(),
                                               apiItem);
    }
    // Local changes go to the server only after the item was read again from
    // it: the listing may be older than the change.
    item_resolver::refreshAPIItem(
        *apiItem, *syncDependencies_.syncAPICommunicator, syncDependencies_.persistenceManager,
        [self = shared_from_this()](common::Result<std::shared_ptr<const SyncAPIItemWithHash>, SyncResolverError> fresh) {
            // takeAction has returned by the time of a later answer, so errors have to be reported
            // from here.
            if (!fresh) {
                self->complete(std::unexpected(std::move(fresh).error()));
                return;
            }
            // Set before the comparison is run again; otherwise each pass would ask for another
            // refresh and never act.
            self->apiItemWasRefreshed_.store(true);
            // Repeats the whole comparison with the fresh item, so the outcome may now be no
            // action, or a change applied locally instead.
            if (auto done = self->performActionsAndPersistExistingContainers(*fresh); !done) {
                self->failResolution(**fresh, done.error());
            }
        });
    // Success means the refresh was requested; the result is reported from its callback.
    return {};
}

// --------------------------------------------------------- action tasks

template <class Task, class Perform>
void KvAPIDirectoryResolver::runTask(std::shared_ptr<Task> task, DirectoryBrowseAction browseAction, Perform perform)
{
    {
        // The task is stored before the flag is read, the reverse of the order in cancel. A cancel
        // that falls between the two steps may reach the task twice, but it cannot be missed.
        std::lock_guard lock(currentTaskMutex_);
        currentTask_ = task;
    }
    // A cancel that came before the task was known reaches it now; the
    // task then reports `canceled`.
    if (isCanceled_.load()) {
        task->cancel();
    }
    // perform is called before runTask returns, which is why the callers' lambdas may capture
    // syncActions by reference. It must not be kept for later. The completion, which can run
    // later, holds the resolver and a copy of the browse action.
    perform(*task, [self = shared_from_this(), browseAction](common::Result<void, SyncResolverError> result) {
        if (!result) {
            self->complete(std::unexpected(std::move(result).error()));
            return;
        }
        self->complete(browseAction);
    });
}

void KvAPIDirectoryResolver::chooseActionForApplyingLocally(const SyncUpdateActions& syncActions,
                                                            DirectoryBrowseAction directoryBrowseAction,
                                                            const std::shared_ptr<const SyncAPIItemWithHash>& apiItem)
{
    SyncLog::syncDecision()->info("Will apply changes locally for {} with actions: {}", apiItem->path(),
                                  description(syncActions));
    // The task receives both stored records and the listing, together with the services it works
    // with. The browse action is reported only if it succeeds.
    auto task = SyncUpdateActionLocallyTask::make(
        localDirectory_, remoteDirectory_, apiItem, localURL_, rootDirectoryURL_,
        {syncDependencies_.downloader, syncDependencies_.persistenceManager, selectiveSyncHandler_,
         syncDependencies_.syncAPICommunicator, syncStatusDelegate_});
    runTask(std::move(task), directoryBrowseAction,
            [&](SyncUpdateActionLocallyTask& running, SyncUpdateActionLocallyTask::Completion done) {
                running.perform(syncActions, std::move(done));
            });
}

common::Result<void, SyncResolverError> KvAPIDirectoryResolver::chooseActionForApplyingRemotely(
    const SyncUpdateActions& syncActions, DirectoryBrowseAction directoryBrowseAction,
    const std::shared_ptr<const SyncAPIItemWithHash>& apiItem)
{
    // The parent's right is asked first and the directory's own right second. With a read-only
    // parent, the local changes are reverted. With both writable, they are sent to the server.
    // With a writable parent but a read-only directory, they are neither sent nor reverted, and
    // the resolution ends with an error.
    auto writableParent = isParentWritable(*apiItem, *syncDependencies_.persistenceManager);
    if (!writableParent) {
        return std::unexpected(std::move(writableParent).error());
    }
    if (!*writableParent) {
        SyncLog::syncDecision()->info("Will revert local changes for {} with actions: {}", apiItem->path(),
                                      description(syncActions));
        auto task = std::make_shared<SyncActionReverterTask>(localDirectory_, apiItem, rootDirectoryURL_,
                                                             syncDependencies_.downloader,
                                                             syncDependencies_.persistenceManager,
                                                             selectiveSyncHandler_);
        // A successful revert reports the same browse action that applying the changes would have
        // reported.
        runTask(std::move(task), directoryBrowseAction,
                [&](SyncActionReverterTask& running, SyncActionReverterTask::Completion done) {
                    running.perform(syncActions, done);
                });
        return {};
    }
    if (apiItem->writable() && apiItem->parentRemoteIdentifier()) {
        SyncLog::syncDecision()->info("Will apply changes remotely for {} with actions: {}", apiItem->path(),
                                      description(syncActions));
        auto task = SyncUpdateActionRemotelyTask::make({rootDirectoryURL_, localDirectory_, remoteDirectory_},
                                                       syncDependencies_.syncAPICommunicator,
                                                       syncDependencies_.uploader,
                                                       syncDependencies_.persistenceManager);
        runTask(std::move(task), directoryBrowseAction,
                [&](SyncUpdateActionRemotelyTask& running, SyncUpdateActionRemotelyTask::Completion done) {
                    running.perform(syncActions, std::move(done));
                });
        return {};
    }
    SyncLog::syncDecision()->info("Won't apply changes remotely for {} with actions: {}. Directory is readonly",
                                  apiItem->path(), description(syncActions));
    // The error is reported here and success is returned, so that the caller does not report it a
    // second time.
    complete(std::unexpected(SyncResolverError::remoteItemIsReadOnly(localURL_)));
    return {};
}

// ------------------------------------------------ the directory on disk

common::Result<void, SyncResolverError> KvAPIDirectoryResolver::createLocalDirectoryAndComplete(
    const SyncAPIItemWithHash& apiItem)
{
    SyncLog::syncLoopAction()->debug("Creating directory locally for {}", apiItem.path());
    // Stays empty for an item without parent, and create then receives a null pointer. The fetcher
    // is owned here and is destroyed when this method returns, so the pointer is only lent.
    std::unique_ptr<CachedRemoteNamesFetcher> namesFetcher;
    if (const auto& parent = apiItem.parentRemoteIdentifier()) {
        namesFetcher =
            std::make_unique<CachedRemoteNamesFetcher>(ItemIdentifier(*parent), syncDependencies_.persistenceManager);
    }
    auto created = LocalDirectoryContainer::create(localURL_, apiItem, rootDirectoryURL_, namesFetcher.get());
    // This failure is returned without calling complete, unlike the failed persist below. Callers
    // therefore report a returned error and do nothing more on success.
    if (!created) {
        return std::unexpected(std::move(created).error());
    }
    localDirectory_ = std::move(*created);
    const LocalItem& item = localDirectory_->item();
    // Taken from the created item, not from localURL_, because the directory may have been given
    // another name than the one asked for.
    const URL createdURL = item.url(rootDirectoryURL_);
    // If "Docs" was asked for and the item carries another name, the delegate is told of the
    // rename. Without a delegate, or without an event, creation goes on silently.
    if (localURL_.filename().string() != item.name()) {
        auto event = SyncEvent::localItemRenamedDueToNameConflict(localURL_, rootDirectoryURL_, item.name());
        if (auto delegate = syncStatusDelegate_.lock(); event && delegate) {
            delegate->syncEventOccurred(*event);
        }
    }
    // Uses the URL that was really created, so that a renamed directory is entered under its
    // actual place.
    selectiveSyncHandler_->checkAndAddSubscriptionForCreateDirectory(createdURL, ItemIdentifier(apiItem.remoteIdentifier()),
                                                                     true, true);
    // Stores both records in one call. remoteDirectory_ is not set in this method, so callers must
    // have it in place before calling.
    if (auto persisted =
            syncDependencies_.persistenceManager->persist(localDirectory_.get(), remoteDirectory_.get(), true);
        !persisted) {
        // Already reported through complete, so success is returned to keep the caller from
        // completing again.
        complete(std::unexpected(std::move(persisted).error()));
        return {};
    }
    complete(DirectoryBrowseAction::browseChildren);
    return {};
}

} // namespace korvana::sync
