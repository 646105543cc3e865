/*
 * Stands between the sync engine and the host's API communicator: it sends remote calls, keeps the
 * registry of requests in flight, and brings disk and database in line with the server's answers.
 * A directory creation passes the parent checks, the admission and a look for an earlier
 * unanswered attempt before it is sent; its answer then goes through the local update on a serial
 * queue, the stored remote row and the hash steps on the main queue. A finishing step settles the
 * registry entry before the caller hears the result. The calls further down are handed to the host
 * unchanged.
 */
#include <KorvanaSync/remote/SyncAPICommunicatorImplementation.h>

#include "SyncAPICommunicatorActions.h"

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SelectiveSyncHandlerInternal.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/NameHashUpdating.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/OngoingRequestManagerProtocol.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <chrono>
#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvana::sync {

namespace {

using platform::DispatchQueue;

std::string describe(const std::optional<RemoteItem>& item)
{
    return item ? item->debugDescription() : std::string("nil");
}

std::string describe(const SyncAPIItem& item)
{
    return "SyncAPIItem(remoteIdentifier: " + item.remoteIdentifier() + ", name: " + item.name() +
           ", path: " + item.path() + ")";
}

/// Whether a request that failed so may have been done by the service all
/// the same: its answer was lost on the way (a gateway's 5xx, a time-out, a
/// dropped connection) or could not be read. A refusal of the service
/// itself changed nothing.
bool mayHaveBeenServed(const SyncAPIError& error)
{
    // Decides whether sendDirectoryCreation remembers a failed request. A kind not listed counts
    // as a plain refusal, so a new kind whose request may still have taken effect has to be added
    // here, or the next attempt would create the directory a second time without looking for the
    // first. A conflict never gets this far, as the caller handles it before.
    switch (error.kind()) {
    case SyncAPIError::Kind::unknown:
    case SyncAPIError::Kind::deserialization:
    case SyncAPIError::Kind::offline:
    case SyncAPIError::Kind::canceled:
    case SyncAPIError::Kind::unauthorized:
    case SyncAPIError::Kind::timeout:
    case SyncAPIError::Kind::server:
        return true;
    default:
        return false;
    }
}

} // namespace

std::shared_ptr<SyncAPICommunicatorImplementation> SyncAPICommunicatorImplementation::create(
    URL rootDirectoryURL, Collaborators collaborators)
{
    // The name hash updater and the weak delegates and observer are not checked because the code
    // copes without them; these five are used with no further test, so a null one has to be
    // refused here.
    if (!collaborators.apiCommunicator || !collaborators.persistenceManager || !collaborators.selectiveSyncHandler ||
        !collaborators.hashUpdaterScheduler || !collaborators.ongoingRequestManager) {
        throw std::invalid_argument("SyncAPICommunicatorImplementation needs the host's communicator, the sync "
                                    "database, the selective-sync handler, the hash updater scheduler and the "
                                    "registry of requests in flight");
    }
    // The object must be owned by a shared_ptr from the start, since its methods call
    // shared_from_this() and weak_from_this(). PrivateTag leaves the constructor open to
    // make_shared while this function stays the way to get an instance.
    return std::make_shared<SyncAPICommunicatorImplementation>(PrivateTag{}, std::move(rootDirectoryURL),
                                                               std::move(collaborators));
}

SyncAPICommunicatorImplementation::SyncAPICommunicatorImplementation(PrivateTag, URL rootDirectoryURL,
                                                                     Collaborators collaborators)
    : rootDirectoryURL_(normalizedPath(rootDirectoryURL))
    , apiCommunicator_(std::move(collaborators.apiCommunicator))
    , persistenceManager_(std::move(collaborators.persistenceManager))
    , selectiveSyncHandler_(std::move(collaborators.selectiveSyncHandler))
    , hashUpdaterScheduler_(std::move(collaborators.hashUpdaterScheduler))
    , nameHashUpdater_(std::move(collaborators.nameHashUpdater))
    , queue_(DispatchQueue::create("SyncAPICommunicatorImplementation", DispatchQueue::Attribute::serial,
                                   KorvanaSync::Queue::apiQueue(), platform::QualityOfService::utility))
    , ongoingRequestManager_(std::move(collaborators.ongoingRequestManager))
    , syncTaskDelegate_(std::move(collaborators.syncTaskDelegate))
    , syncStatusDelegate_(std::move(collaborators.syncStatusDelegate))
{
}

std::shared_ptr<SyncTaskDelegate> SyncAPICommunicatorImplementation::syncTaskDelegate() const
{
    // The weak pointer is turned into a shared one under the lock, because a setter may replace it
    // on another thread. The caller then holds the delegate alive while using it, or gets null if
    // it is gone.
    std::lock_guard lock(delegateMutex_);
    return syncTaskDelegate_.lock();
}

void SyncAPICommunicatorImplementation::setSyncTaskDelegate(std::weak_ptr<SyncTaskDelegate> delegate)
{
    std::lock_guard lock(delegateMutex_);
    syncTaskDelegate_ = std::move(delegate);
}

void SyncAPICommunicatorImplementation::setLocalRequestsObserver(std::weak_ptr<LocalRequestsObserver> observer)
{
    std::lock_guard lock(delegateMutex_);
    localRequestsObserver_ = std::move(observer);
}

std::shared_ptr<SyncStatusDelegate> SyncAPICommunicatorImplementation::syncStatusDelegate() const
{
    std::lock_guard lock(delegateMutex_);
    return syncStatusDelegate_.lock();
}

void SyncAPICommunicatorImplementation::setSyncStatusDelegate(std::weak_ptr<SyncStatusDelegate> delegate)
{
    std::lock_guard lock(delegateMutex_);
    syncStatusDelegate_ = std::move(delegate);
}

bool SyncAPICommunicatorImplementation::isUsableServerName(const std::string& name) noexcept
{
    // size() counts bytes, as NAME_MAX does, and not characters: where the limit is 255, a name of
    // 100 characters with three bytes each has 300 bytes and is refused.
    return isAcceptableItemName(name) && name.size() <= NAME_MAX;
}

// ------------------------------------------------------------ in-flight registry

std::set<ItemIdentifier> SyncAPICommunicatorImplementation::ongoingRequestIdentifiers() const
{
    // Kept in a local so that begin() and end() belong to the same container.
    const auto identifiers = ongoingRequestManager_->ongoingRequestIdentifiers();
    return {identifiers.begin(), identifiers.end()};
}

bool SyncAPICommunicatorImplementation::hasOngoingRequest(const ItemIdentifier& forIdentifier) const
{
    return ongoingRequestManager_->hasOngoingRequest(forIdentifier);
}

bool SyncAPICommunicatorImplementation::removeOngoingRequestWaitingForRemoteSilence()
{
    return ongoingRequestManager_->removeOngoingRequestWaitingForRemoteSilence();
}

// Lets a caller claim an item in the registry without sending a request from here. When it returns
// false the item was already claimed and nothing was registered, so releaseItem must be called
// only after a true, and with the same identifiers.
bool SyncAPICommunicatorImplementation::holdItem(const LocalItem& localItem,
                                                 const std::optional<ItemIdentifier>& remoteIdentifier)
{
    return admitRequest(localItem, remoteIdentifier);
}

void SyncAPICommunicatorImplementation::releaseItem(const ItemIdentifier& localIdentifier,
                                                    const std::optional<ItemIdentifier>& remoteIdentifier)
{
    // Removes the entry outright, without the choice handleOngoingRequests makes between removing
    // it and leaving it to wait for remote silence. The local requests observer is not told
    // either.
    ongoingRequestManager_->removeOngoingRequest(localIdentifier, remoteIdentifier);
    reportOngoingRequests();
}

bool SyncAPICommunicatorImplementation::admitRequest(const LocalItem& localItem,
                                                     const std::optional<ItemIdentifier>& remoteIdentifier)
{
    {
        // The test and the registration share one lock, otherwise two threads asking for the same
        // item could both find it free and both send a request. The lock covers callers of this
        // method only; takeCreatedDirectory and deleteItem register directly with the manager.
        std::lock_guard lock(admissionMutex_);
        if (ongoingRequestManager_->isThereOngoingRequest(localItem.identifier(), remoteIdentifier)) {
            SyncLog::syncAPICommunicatorImplementation()->info(
                "A request is already running for {}, the change will be handled by the sync loop.",
                localItem.debugDescription());
            return false;
        }
        ongoingRequestManager_->registerOngoingRequest(localItem.identifier(), remoteIdentifier);
    }
    // Reported after the admission lock is released, and only for a request that was let in.
    reportOngoingRequests();
    return true;
}

// Wraps a completion so that a request's registry entry is settled, whatever the result, before
// the caller is told. The identifiers are copied into the step because it runs long after the
// arguments are gone, and they must be the ones the entry was registered under.
SyncAPICommunicatorImplementation::Finishing SyncAPICommunicatorImplementation::finishingStep(
    const ItemIdentifier& localIdentifier, std::optional<ItemIdentifier> remoteIdentifier,
    ResolverCompletion completionHandler)
{
    return [self = shared_from_this(), localIdentifier, remoteIdentifier = std::move(remoteIdentifier),
            completionHandler = std::move(completionHandler)](Result result) {
        // The registry comes first: a completion that starts the next request for the same item
        // would otherwise be refused because of the entry of the request that just ended.
        self->handleOngoingRequests(result, localIdentifier, remoteIdentifier);
        completionHandler(std::move(result));
    };
}

// Differs from finishingStep in the success case: here only a failure settles the registry entry.
// After a success the entry stays, and a later step of the same operation has to settle it, or the
// item remains claimed.
SyncAPICommunicatorImplementation::Finishing SyncAPICommunicatorImplementation::stepFinishing(
    const ItemIdentifier& localIdentifier, std::optional<ItemIdentifier> remoteIdentifier,
    ResolverCompletion completionHandler)
{
    return [self = shared_from_this(), localIdentifier, remoteIdentifier = std::move(remoteIdentifier),
            completionHandler = std::move(completionHandler)](Result result) {
        if (!result) {
            self->handleOngoingRequests(result, localIdentifier, remoteIdentifier);
        }
        completionHandler(std::move(result));
    };
}

void SyncAPICommunicatorImplementation::reportOngoingRequests()
{
    // Hops to the main queue so that the delegate is called there, whichever thread changed the
    // registry. The pointer is weak, so a pending report does not prolong the communicator's life,
    // and the delegate is looked up only when the report runs.
    DispatchQueue::main()->async([weakSelf = weak_from_this()] {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (auto delegate = self->syncTaskDelegate()) {
            delegate->setAPIStatusIsActive();
            delegate->updateSyncingProgress();
        }
    });
}

// The single place where the end of a request is turned into a registry change, a status report
// and a word to the observer. It has to run before the completion of the request is called.
void SyncAPICommunicatorImplementation::handleOngoingRequests(const Result& result,
                                                              const ItemIdentifier& localIdentifier,
                                                              const std::optional<ItemIdentifier>& remoteIdentifier)
{
    // A success always removes the entry. A failure removes it only if the error says so;
    // otherwise the entry is marked as waiting for remote silence and still exists, until
    // removeOngoingRequestWaitingForRemoteSilence or another call clears it.
    const bool waitsForRemoteSilence = !result && !result.error().shouldCleanupOngoingRequest();
    if (waitsForRemoteSilence) {
        ongoingRequestManager_->updateOngoingRequestToWaitingForRemoteSilence(localIdentifier, remoteIdentifier);
    } else {
        ongoingRequestManager_->removeOngoingRequest(localIdentifier, remoteIdentifier);
    }
    reportOngoingRequests();
    std::shared_ptr<LocalRequestsObserver> observer;
    {
        // The lock covers only the read of the weak pointer. The observer is called without it, so
        // it may call back into the delegate getters and setters.
        std::lock_guard lock(delegateMutex_);
        observer = localRequestsObserver_.lock();
    }
    if (observer) {
        // areRequestsActive() is asked after the entry was changed above, so the answer already
        // takes the end of this request into account.
        observer->localRequestEnded(waitsForRemoteSilence, ongoingRequestManager_->areRequestsActive());
    }
}

// Returns an error if the name given by the server cannot be used on this disk, and nothing if the
// caller may go on. Callers have to ask before they start a local update, because a rename takes
// the server's name over as a path component.
std::optional<SyncResolverError> SyncAPICommunicatorImplementation::refuseUnusableName(const SyncAPIItem& answer,
                                                                                       const LocalItem& localItem)
{
    if (isUsableServerName(answer.name())) {
        return std::nullopt;
    }
    const std::string text = "The server named " + localItem.rootRelativePath() + " \"" + answer.name() +
                             "\", which cannot be a local name; nothing was changed on disk";
    SyncLog::syncAPICommunicatorImplementation()->error("{}", text);
    return SyncResolverError::unexpectedSituation(text);
}

// ------------------------------------------------------------ create directory

void SyncAPICommunicatorImplementation::createDirectory(std::shared_ptr<LocalDirectoryContainer> localDirectoryContainer,
                                                        SyncItemExistBehavior onExist,
                                                        ResolverCompletion completionHandler)
{
    // The entry point for a first attempt. Only handleDirectoryCreationFailure passes true for the
    // last argument, when it asks again with a free name.
    createDirectory(std::move(localDirectoryContainer), onExist, std::move(completionHandler), false);
}

void SyncAPICommunicatorImplementation::createDirectory(std::shared_ptr<LocalDirectoryContainer> container,
                                                        SyncItemExistBehavior onExist,
                                                        ResolverCompletion completionHandler, bool isRestart)
{
    const LocalItem& item = container->item();
    static const std::string noParent = "Parent directory does not have a remoteID";
    // The checks of the parent come before the admission, so the early returns here leave no
    // registry entry behind and can call the completion directly.
    if (!item.parentIdentifier()) {
        completionHandler(std::unexpected(SyncResolverError::unfulfilledRequirement(noParent)));
        return;
    }
    auto parent = persistenceManager_->fetchLocalItem(*item.parentIdentifier());
    if (!parent) {
        completionHandler(std::unexpected(std::move(parent).error()));
        return;
    }
    // The server needs the parent's identifier to place the new directory, so a parent that is not
    // stored, or stored but not linked yet, stops the creation. Parents must therefore be created
    // remotely before their children.
    if (!*parent || !(*parent)->remoteIdentifier()) {
        completionHandler(std::unexpected(SyncResolverError::unfulfilledRequirement(noParent)));
        return;
    }
    const std::string rootRelativePath = item.rootRelativePath();
    const ItemIdentifier localIdentifier = item.identifier();

    // A restart after a conflict with an unreadable directory runs under the
    // entry its first attempt registered; checking again would refuse it.
    if (!isRestart && !admitRequest(item, std::nullopt)) {
        completionHandler(std::unexpected(SyncResolverError::alreadyRunning()));
        return;
    }
    // The listener's request waits a moment before it is sent, and the sync
    // loop may create the same directory in between (or the other way round).
    // The container in hand can be older than the database: once the stored
    // item is linked, the directory exists on the server and a second creation
    // would only make a renamed copy there.
    if (!isRestart) {
        // Read after the admission, so that a request for the same item that ended just before has
        // already stored its link. A failed read is treated like an unlinked item and the creation
        // goes on.
        auto stored = persistenceManager_->fetchLocalItem(localIdentifier);
        if (stored && *stored && (*stored)->remoteIdentifier()) {
            SyncLog::syncAPICommunicatorImplementation()->info(
                "Directory at {} is already linked to a server directory; not creating it again", rootRelativePath);
            // A default Result is a success. The entry registered a few lines above has to be
            // settled on this path too, since no request follows that would do it.
            Result done;
            handleOngoingRequests(done, localIdentifier, std::nullopt);
            completionHandler(std::move(done));
            return;
        }
        // An earlier creation of this directory that got no answer is looked
        // for where it was asked for, below the parent it was sent to.
        if (auto unanswered = unansweredDirectoryCreation(localIdentifier)) {
            // Usually the parent is still the one the request was sent to. If the directory was
            // moved locally since, the old parent is looked up by its remote identifier, because
            // the search needs that parent's path.
            std::optional<LocalItem> rememberedParent = **parent;
            if (unanswered->parentRemoteIdentifier != *(*parent)->remoteIdentifier()) {
                auto linked = persistenceManager_->fetchLocalItemForRemoteIdentifier(unanswered->parentRemoteIdentifier);
                // A failed lookup gives no parent, just like a parent that is no longer linked
                // here.
                rememberedParent = linked ? *linked : std::optional<LocalItem>();
            }
            if (rememberedParent) {
                findUnansweredDirectory(std::move(container), std::move(*unanswered), *rememberedParent, **parent,
                                        onExist, std::move(completionHandler));
                return;
            }
            // Without the old parent no path to search can be built, so the record is dropped and
            // an ordinary creation follows.
            forgetUnansweredDirectoryCreation(localIdentifier);
        }
    }
    // The parent's remote identifier was checked above, so it can be dereferenced here.
    sendDirectoryCreation(std::move(container), *(*parent)->remoteIdentifier(), (*parent)->modificationTime(),
                          onExist, std::move(completionHandler), isRestart);
}

// Sends the creation and sorts its answer into three ways: a created directory, a conflict, or
// another error. It registers nothing itself, so the entry for the local item must already exist,
// from admitRequest or from the first attempt in case of a restart.
void SyncAPICommunicatorImplementation::sendDirectoryCreation(std::shared_ptr<LocalDirectoryContainer> container,
                                                              const ItemIdentifier& parentRemoteIdentifier,
                                                              common::Date parentModificationTime,
                                                              SyncItemExistBehavior onExist,
                                                              ResolverCompletion completionHandler, bool isRestart)
{
    const LocalItem& item = container->item();
    const URL url = item.url(rootDirectoryURL_);
    const std::string rootRelativePath = item.rootRelativePath();
    const ItemIdentifier localIdentifier = item.identifier();
    // The record is filled in before the request goes out and keeps the name and parent as they
    // were sent. If the local directory is renamed or moved while the request runs, the next
    // attempt can still search in the right place.
    UnansweredDirectoryCreation sent{localIdentifier, parentRemoteIdentifier, item.name(),
                                     std::chrono::system_clock::now()};
    apiCommunicator_->createDirectory(
        item.name(), parentRemoteIdentifier.string(), item.modificationTime(), parentModificationTime, onExist,
        [weakSelf = weak_from_this(), container, url, rootRelativePath, localIdentifier, isRestart,
         sent = std::move(sent),
         completionHandler = std::move(completionHandler)](common::Result<ItemPointer, SyncAPIError> answer) mutable {
            // An answer that arrives after the communicator is gone is dropped.
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            if (answer) {
                self->takeCreatedDirectory(url, std::move(container), std::move(*answer), true,
                                           std::move(completionHandler));
                return;
            }
            const SyncAPIError& error = answer.error();
            if (error.kind() == SyncAPIError::Kind::conflict) {
                // A conflict is not final yet: the directory on the server may be linked instead.
                // The completion is therefore packed into a finishing step, and the registry entry
                // stays until handleDirectoryCreationFailure has come to a result.
                auto finishing = self->finishingStep(localIdentifier, std::nullopt, std::move(completionHandler));
                self->handleDirectoryCreationFailure(std::move(container), SyncAPIItemIdentifier::path(rootRelativePath),
                                                     std::move(finishing), isRestart);
                return;
            }
            SyncLog::syncAPICommunicatorImplementation()->warning(
                "Error while creating Directory on backend for {} : {}", rootRelativePath, error.description());
            // Remembered before the entry is settled and the caller is told, so that an attempt
            // started by the completion already finds the record and looks for the directory
            // first.
            if (mayHaveBeenServed(error)) {
                self->rememberUnansweredDirectoryCreation(sent);
            }
            // The server's error is translated once, and the same result decides what happens to
            // the registry entry and goes to the caller.
            Result result = std::unexpected(SyncResolverError::from(error));
            self->handleOngoingRequests(result, localIdentifier, std::nullopt);
            completionHandler(std::move(result));
        });
}

// Common path for a directory the server has just made and for one found or placed after a lost
// answer. isAnswer is true only for the direct answer to a creation; it decides whether the server
// directory may be deleted again if the local one has vanished.
void SyncAPICommunicatorImplementation::takeCreatedDirectory(const URL& url,
                                                             std::shared_ptr<LocalDirectoryContainer> container,
                                                             ItemPointer created, bool isAnswer,
                                                             ResolverCompletion completionHandler)
{
    const ItemIdentifier localIdentifier = container->item().identifier();
    const ItemIdentifier remoteIdentifier(created->remoteIdentifier());
    // The entry so far knows only the local identifier, as the remote one did not exist when the
    // request was admitted. Registering again with both links the entry to the server item, and
    // the finishing step below settles it with the same pair.
    ongoingRequestManager_->registerOngoingRequest(localIdentifier, remoteIdentifier);
    reportOngoingRequests();
    SyncLog::syncAPICommunicatorImplementation()->debug("Directory created on API: {}", describe(*created));
    auto finishing = finishingStep(localIdentifier, remoteIdentifier, std::move(completionHandler));
    handleDirectoryCreated(url, std::move(container), std::move(created), std::move(finishing), isAnswer);
}

// A creation whose answer was lost may have made the directory: the next
// attempt looks for it where it was asked for before it sends another
// creation, which would give a second directory under a free name ("A (1)")
// and the local one that name.
void SyncAPICommunicatorImplementation::findUnansweredDirectory(std::shared_ptr<LocalDirectoryContainer> container,
                                                                UnansweredDirectoryCreation unanswered,
                                                                const LocalItem& rememberedParent,
                                                                const LocalItem& parent, SyncItemExistBehavior onExist,
                                                                ResolverCompletion completionHandler)
{
    const std::string parentPath = rememberedParent.rootRelativePath();
    // A parent at the root has the path "/", which would give "//A"; it is replaced by an empty
    // text to give "/A". Below "/docs" the same name gives "/docs/A".
    const std::string askedPath = (parentPath == "/" ? std::string() : parentPath) + "/" + unanswered.name;
    apiCommunicator_->directoryInfo(
        SyncAPIItemIdentifier::path(askedPath),
        [weakSelf = weak_from_this(), container = std::move(container), unanswered = std::move(unanswered),
         rememberedParent, parent, onExist, askedPath, completionHandler = std::move(completionHandler)](
            common::Result<ItemWithHashPointer, SyncAPIError> found) mutable {
            auto self = weakSelf.lock();
            if (!self) {
                return;
            }
            const LocalItem& item = container->item();
            const ItemIdentifier localIdentifier = item.identifier();
            // Only notFound proves that the directory is absent. Any other error leaves the
            // question open, and a creation sent now could make a second directory.
            if (!found && found.error().kind() != SyncAPIError::Kind::notFound) {
                // Not known yet whether the directory is there: it stays
                // remembered for the next attempt, and nothing is created meanwhile.
                SyncLog::syncAPICommunicatorImplementation()->warning(
                    "Error while looking for the directory {} whose creation got no answer: {}", askedPath,
                    found.error().description());
                Result result = std::unexpected(SyncResolverError::from(found.error()));
                self->handleOngoingRequests(result, localIdentifier, std::nullopt);
                completionHandler(std::move(result));
                return;
            }
            // Null stands for notFound; the branch above has already returned for every other
            // error.
            const ItemWithHashPointer directory = found ? *found : nullptr;
            // The directory is taken only if everything fits the lost request: a readable
            // directory with the name and the parent asked for, and not linked to another local
            // item. A loose match would tie the local directory to a foreign one. A failed test
            // leads to an ordinary creation below.
            if (directory && directory->type() == ItemType::directory && directory->readable() &&
                directory->name() == unanswered.name &&
                directory->parentRemoteIdentifier() == unanswered.parentRemoteIdentifier.string() &&
                !self->isThereOtherLocalItemLinked(ItemIdentifier(directory->remoteIdentifier()), localIdentifier)) {
                SyncLog::syncAPICommunicatorImplementation()->info(
                    "Directory {} was created on the server by a request whose answer was lost; linking it to {}",
                    askedPath, item.rootRelativePath());
                // The local directory may have been renamed or moved since the lost request. If
                // "A" was asked for and the item is now called "B", the server directory has to
                // follow before it is linked.
                if (item.name() != unanswered.name || parent.remoteIdentifier() != rememberedParent.remoteIdentifier()) {
                    self->placeUnansweredDirectory(std::move(container), directory, rememberedParent, parent, onExist,
                                                   std::move(completionHandler));
                    return;
                }
                const URL url = item.url(self->rootDirectoryURL_);
                // Passed as found, not as an answer: if the local directory is gone by now, the
                // server's one is left alone.
                self->takeCreatedDirectory(url, std::move(container), directory, false, std::move(completionHandler));
                return;
            }
            // The search is settled, so the record must go before the new request; if that one
            // also gets no answer, it leaves its own record. The registry entry of this attempt
            // still stands, which is why the creation is sent directly and not through
            // createDirectory, whose admission would refuse it.
            self->forgetUnansweredDirectoryCreation(localIdentifier);
            self->sendDirectoryCreation(std::move(container), *parent.remoteIdentifier(), parent.modificationTime(),
                                        onExist, std::move(completionHandler), false);
        });
}

// Brings a directory found on the server to the place and name the local item has now, then links
// it through the usual path. It runs under the registry entry of the current attempt, which is
// settled either here after an error or at the end of takeCreatedDirectory.
void SyncAPICommunicatorImplementation::placeUnansweredDirectory(std::shared_ptr<LocalDirectoryContainer> container,
                                                                 const ItemPointer& found,
                                                                 const LocalItem& rememberedParent,
                                                                 const LocalItem& parent, SyncItemExistBehavior onExist,
                                                                 ResolverCompletion completionHandler)
{
    const LocalItem& item = container->item();
    const std::string rootRelativePath = item.rootRelativePath();
    // One callback serves both the move and the rename below, since their answers have the same
    // form.
    auto placed = [weakSelf = weak_from_this(), container, rootRelativePath,
                   completionHandler = std::move(completionHandler)](
                      common::Result<ItemPointer, SyncAPIError> answer) mutable {
        auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        if (answer) {
            // The local URL is worked out when the answer arrives and not when the request is
            // sent.
            const URL url = container->item().url(self->rootDirectoryURL_);
            self->takeCreatedDirectory(url, std::move(container), std::move(*answer), false,
                                       std::move(completionHandler));
            return;
        }
        // The directory stays remembered where it was found.
        SyncLog::syncAPICommunicatorImplementation()->warning(
            "Error while moving the directory whose creation got no answer to {} : {}", rootRelativePath,
            answer.error().description());
        Result result = std::unexpected(SyncResolverError::from(answer.error()));
        self->handleOngoingRequests(result, container->item().identifier(), std::nullopt);
        completionHandler(std::move(result));
    };
    // A move carries the new name as well, so one call is enough even if both the parent and the
    // name changed. The rename is left for the case where the parent is the same.
    if (parent.remoteIdentifier() != rememberedParent.remoteIdentifier()) {
        apiCommunicator_->moveDirectory(found->remoteIdentifier(), parent.remoteIdentifier()->string(), item.name(),
                                        rememberedParent.modificationTime(), parent.modificationTime(), onExist,
                                        std::move(placed));
        return;
    }
    apiCommunicator_->renameDirectory(found->remoteIdentifier(), item.name(), parent.modificationTime(), onExist,
                                      std::move(placed));
}

void SyncAPICommunicatorImplementation::rememberUnansweredDirectoryCreation(const UnansweredDirectoryCreation& creation)
{
    // A failure to store the record is only logged: the caller must still get the error of the
    // creation itself. Without the record the next attempt sends a new creation without searching.
    if (auto stored = persistenceManager_->persist(creation); !stored) {
        SyncLog::syncAPICommunicatorImplementation()->warning(
            "Cannot remember the directory creation without answer for {}: {}", creation.name,
            stored.error().description());
    }
}

std::optional<UnansweredDirectoryCreation> SyncAPICommunicatorImplementation::unansweredDirectoryCreation(
    const ItemIdentifier& localIdentifier)
{
    auto stored = persistenceManager_->fetchUnansweredDirectoryCreation(localIdentifier);
    // A read error counts as no record, so it does not block the creation.
    return stored ? *stored : std::nullopt;
}

// The outcome is ignored because a record that stays does no more than start another search at the
// next attempt to create the directory.
void SyncAPICommunicatorImplementation::forgetUnansweredDirectoryCreation(const ItemIdentifier& localIdentifier)
{
    (void)persistenceManager_->deleteUnansweredDirectoryCreation(localIdentifier);
}

// Second half of a creation: the server directory is known, and now the local side must follow.
// The order is to make sure the local directory still exists, to refuse an unusable name, to
// update disk or subscription, and to store the remote row. Each way out ends in finishing, which
// settles the registry entry.
void SyncAPICommunicatorImplementation::handleDirectoryCreated(const URL& url,
                                                               std::shared_ptr<LocalDirectoryContainer> container,
                                                               ItemPointer item, Finishing finishing,
                                                               bool isAnswer)
{
    if (!LocalItem::localIdentifier(url)) {
        if (!isAnswer) {
            // A directory found under the name asked for may be another
            // device's, holding its items: it stays for the loop to judge.
            finishing(std::unexpected(SyncResolverError::ignoredItem(url)));
            return;
        }
        // The local directory went away while it was being created: take the
        // new server directory back.
        apiCommunicator_->deleteItems(
            {item->remoteIdentifier()},
            [url, finishing = std::move(finishing)](common::Result<void, SyncAPIError> deleted) {
                // When the directory could be taken back, the caller learns that the local item is
                // to be ignored. If the deletion failed, the server's error is reported instead,
                // because the directory may still be there.
                finishing(std::unexpected(deleted ? SyncResolverError::ignoredItem(url)
                                                  : SyncResolverError::from(deleted.error())));
            });
        return;
    }
    // Asked before updateLocalState, which would otherwise rename the local directory to the name
    // the server chose.
    if (auto refused = refuseUnusableName(*item, container->item())) {
        finishing(std::unexpected(std::move(*refused)));
        return;
    }
    const LocalItem& localItem = container->item();
    const ItemIdentifier localIdentifier = localItem.identifier();
    SyncAPICommunicatorActions action =
        localItem.name() != item->name()
            ? SyncAPICommunicatorActions::rename(localItem.name(), item->name(), container, item)
            : SyncAPICommunicatorActions::createDirectory(container, item);
    // The result of the local update is not looked at here: updateLocalState logs a failure, and
    // the link to the server directory is stored all the same, since the directory exists there.
    // The empty braces pass a success on as the result.
    updateLocalState(std::move(action), [self = shared_from_this(), item, localIdentifier,
                                         finishing = std::move(finishing)](Result) mutable {
        self->updateRemoteItemAndComplete(item, std::nullopt, localIdentifier, {}, std::move(finishing));
    });
}

// Resolves a conflict by looking at what occupies the path on the server. An unreadable item leads
// to one more creation under a free name, a directory linked to another local item leaves the
// conflict standing, and a readable, unlinked one is linked to the local directory. Even after
// linking, the caller receives the conflict error.
void SyncAPICommunicatorImplementation::handleDirectoryCreationFailure(
    std::shared_ptr<LocalDirectoryContainer> container, const SyncAPIItemIdentifier& identifier, Finishing finishing,
    bool isRestart)
{
    apiCommunicator_->directoryInfo(
        identifier, [weakSelf = weak_from_this(), container = std::move(container), finishing = std::move(finishing),
                     isRestart](
                        common::Result<ItemWithHashPointer, SyncAPIError> existing) mutable {
            if (!existing) {
                // The caller is told of the conflict and not of the failed lookup, because the
                // conflict is what stopped its creation.
                finishing(std::unexpected(conflictError()));
                return;
            }
            auto self = weakSelf.lock();
            ItemWithHashPointer directory = std::move(*existing);
            if (!directory->readable()) {
                // Limits the retries to one: the second attempt comes back here with isRestart set
                // and ends.
                if (isRestart) {
                    // Asked to choose a free name, the server still found a
                    // clash: once is enough.
                    finishing(std::unexpected(conflictError()));
                    return;
                }
                if (self) {
                    // Issued again under this attempt's entry; the restart
                    // settles it and ends in this attempt's finishing step.
                    self->createDirectory(std::move(container), SyncItemExistBehavior::rename, std::move(finishing),
                                          true);
                }
                return;
            }
            const LocalItem& localItem = container->item();
            const ItemIdentifier remoteIdentifier(directory->remoteIdentifier());
            // self is tested first, so the database is asked only while the communicator exists.
            // Linking a server directory that already belongs to another local item would give two
            // local directories the same remote identifier.
            if (!self || self->isThereOtherLocalItemLinked(remoteIdentifier, localItem.identifier())) {
                finishing(std::unexpected(conflictError()));
                return;
            }
            if (auto refused = self->refuseUnusableName(*directory, localItem)) {
                finishing(std::unexpected(std::move(*refused)));
                return;
            }
            // Called here because the action built below is a rename, and updateLocalState handles
            // the subscription only for its createDirectory kind.
            self->selectiveSyncHandler_->checkAndAddSubscriptionForCreateDirectory(
                localItem.url(self->rootDirectoryURL_), remoteIdentifier, true, true);
            const ItemIdentifier localIdentifier = localItem.identifier();
            ItemPointer answer = directory;
            self->updateLocalState(
                SyncAPICommunicatorActions::rename(localItem.name(), directory->name(), container, answer),
                [self, answer, localIdentifier, finishing = std::move(finishing)](Result) mutable {
                    // The link is stored; the caller still learns that the
                    // creation itself met a conflict.
                    self->updateRemoteItemAndComplete(answer, std::nullopt, localIdentifier,
                                                      std::unexpected(conflictError()), std::move(finishing));
                });
        });
}

bool SyncAPICommunicatorImplementation::isThereOtherLocalItemLinked(const ItemIdentifier& toRemoteIdentifier,
                                                                    const ItemIdentifier& localIdentifier)
{
    auto linked = persistenceManager_->fetchLocalItemForRemoteIdentifier(toRemoteIdentifier);
    // A failed lookup counts as not linked, and so does a link to the item itself. Callers that
    // need certainty cannot tell a database error from a free identifier by this answer.
    return linked && *linked && (*linked)->identifier() != localIdentifier;
}

// ------------------------------------------------------------ local state

void SyncAPICommunicatorImplementation::updateLocalState(SyncAPICommunicatorActions action,
                                                         ResolverCompletion completion)
{
    // The queue is serial, so two local updates never run at the same time and are carried out in
    // the order they were queued. The strong pointer keeps the communicator alive until the update
    // has run, which means the completion is always reached.
    queue_->async([self = shared_from_this(), action = std::move(action), completion = std::move(completion)] {
        LocalPersistableContainer& container = *action.localPersistableContainer;
        const ItemIdentifier remoteIdentifier(action.apiItem->remoteIdentifier());
        // Starts as a success, which the createDirectory case leaves untouched.
        common::Result<void, SyncResolverError> outcome;
        switch (action.kind) {
        case SyncAPICommunicatorActions::Kind::move:
            outcome = self->updateLocalStateForMoveOrRename(action.oldURL, action.apiItem->name(), container,
                                                            remoteIdentifier);
            break;
        case SyncAPICommunicatorActions::Kind::rename: {
            const LocalItem& item = container.item();
            // The old location is rebuilt from the item's directory and the old name: for an item
            // at "/r/a/B" and the old name "A" this gives "/r/a/A". This works for a rename
            // because the parent stays the same; a move brings its full old URL instead.
            const URL oldURL = item.url(self->rootDirectoryURL_).parent_path() / action.oldName;
            outcome = self->updateLocalStateForMoveOrRename(oldURL, action.newName, container, remoteIdentifier);
            break;
        }
        case SyncAPICommunicatorActions::Kind::createDirectory:
            self->selectiveSyncHandler_->checkAndAddSubscriptionForCreateDirectory(
                container.item().url(self->rootDirectoryURL_), remoteIdentifier, true, true);
            break;
        }
        if (!outcome) {
            SyncLog::syncAPICommunicatorImplementation()->warning("Error while renameIfNeededOnConflict for {} {}",
                                                                  action.description(), outcome.error().description());
        }
        // The completion runs on this serial queue, so long work in it delays the next local
        // update. A failure is both logged and passed on; each caller decides whether it matters.
        completion(std::move(outcome));
    });
}

// Stores the server's item as the remote row linked to the local identifier, then updates the name
// hash and schedules the hash update on the main queue. result is the outcome the caller wants
// reported: a failure in it does not prevent the row from being stored, but it skips the hash
// steps and is handed to the completion.
void SyncAPICommunicatorImplementation::updateRemoteItemAndComplete(ItemPointer apiItem,
                                                                    std::optional<RemoteItem> previousRemoteItem,
                                                                    const ItemIdentifier& identifier, Result result,
                                                                    ResolverCompletion completionHandler)
{
    const ItemIdentifier remoteIdentifier(apiItem->remoteIdentifier());
    // Gathers the database steps in one function so that the first failure leaves it at once and
    // is handled in a single place below.
    auto store = [&]() -> Result {
        auto fetched = persistenceManager_->fetchRemotePersistableContainer(remoteIdentifier);
        if (!fetched) {
            return std::unexpected(std::move(fetched).error());
        }
        std::shared_ptr<RemotePersistableContainer> container = std::move(*fetched);
        // A row already stored is updated in place and keeps what the server's item does not
        // cover; otherwise a new one is made, with no transfer pending.
        if (container) {
            if (auto updated = container->updateWith(*apiItem); !updated) {
                return updated;
            }
        } else {
            auto made = toRemotePersistableContainer(*apiItem, PendingTransfer::none);
            if (!made) {
                return std::unexpected(std::move(made).error());
            }
            container = std::move(*made);
        }
        if (previousRemoteItem) {
            // The previous item is the copy the request was made from: an
            // upload or a download may have set or cleared the pending
            // transfer since. The stored row's state at the write wins; the
            // copy's only stands when no row is stored.
            if (previousRemoteItem->pendingTransfer() != container->item().pendingTransfer()) {
                container->setPendingTransfer(previousRemoteItem->pendingTransfer());
            }
            if (previousRemoteItem->identifier() != remoteIdentifier) {
                // The server gave the item a new identifier: the new row takes
                // over the old file's content hash, and the old row goes.
                if (container->item().type() == ItemType::file) {
                    auto previousFile = persistenceManager_->fetchRemoteFileContainer(previousRemoteItem->identifier());
                    if (!previousFile) {
                        return std::unexpected(std::move(previousFile).error());
                    }
                    // A missing old file row is fine, there is simply no hash to take over. A
                    // failed read, in contrast, stops the whole step before anything has been
                    // written.
                    if (*previousFile) {
                        if (auto taken = container->updateContentHash(**previousFile); !taken) {
                            return taken;
                        }
                    }
                }
                // The new row is written before the old one is deleted, so a failure here leaves
                // the old row in place. Passing the old identifier names the row whose pending
                // transfer state is to be kept.
                if (auto persisted = persistenceManager_->persistKeepingPendingTransfer(
                        *container, identifier, previousRemoteItem->identifier());
                    !persisted) {
                    return persisted;
                }
                (void)persistenceManager_->deleteRemoteItem(previousRemoteItem->identifier(), true, false);
                return {};
            }
            return persistenceManager_->persistKeepingPendingTransfer(*container, identifier, remoteIdentifier);
        }
        return persistenceManager_->persist(*container, identifier);
    };
    if (auto stored = store(); !stored) {
        SyncLog::syncAPICommunicatorImplementation()->error("Caught error while updatingRemoteItem for {}: {}",
                                                            describe(previousRemoteItem),
                                                            stored.error().description());
        // Completes directly on the calling thread, while the other ways out go through the main
        // queue. The storage error replaces the result passed in, because without the row the item
        // is not linked.
        completionHandler(std::unexpected(std::move(stored).error()));
        return;
    }
    // The name hash updater is captured by itself, so the step does not depend on the communicator
    // still being alive. The weak pointer is enough for the scheduling, which is left out if the
    // communicator is gone.
    DispatchQueue::main()->async([weakSelf = weak_from_this(), nameHashUpdater = nameHashUpdater_, remoteIdentifier,
                                  identifier, result = std::move(result),
                                  completionHandler = std::move(completionHandler)]() mutable {
        // Reached after the row was stored: a conflict that ended in a link is reported here,
        // without the hash steps.
        if (!result) {
            completionHandler(std::move(result));
            return;
        }
        // Runs after the name hash update, whether that succeeded or not: it schedules the hash
        // update and then completes with the result of the name hash step.
        auto scheduleAndComplete = [weakSelf, identifier,
                                    completionHandler = std::move(completionHandler)](Result nameHashResult) {
            if (auto self = weakSelf.lock()) {
                // The scheduler works on local URLs: the stored item tells where
                // the local item lives now.
                if (auto item = self->persistenceManager_->fetchLocalItem(identifier); item && *item) {
                    self->hashUpdaterScheduler_->schedule((*item)->url(self->rootDirectoryURL_));
                }
            }
            completionHandler(std::move(nameHashResult));
        };
        if (nameHashUpdater) {
            nameHashUpdater->perform(remoteIdentifier, std::move(scheduleAndComplete));
        } else {
            // Without an updater the hash update is scheduled at once and the empty result counts
            // as a success.
            scheduleAndComplete({});
        }
    });
}

// ------------------------------------------------------------ upload, delete

SyncAPICommunicator::CancelablePointer SyncAPICommunicatorImplementation::uploadFile(
    const NewLocalItemUploadable& upload, std::shared_ptr<LocalPersistableContainer> localPersistableContainer,
    SyncItemExistBehavior onExist, ItemCompletion completionHandler)
{
    // The layers below copy the completion several times on its way: what it
    // holds goes shared, not copied (a path and a completion) each time.
    struct Waiting {
        std::shared_ptr<SyncAPICommunicatorImplementation> self;
        std::shared_ptr<LocalPersistableContainer> container;
        std::string rootRelativePath;
        ItemCompletion completionHandler;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{shared_from_this(), std::move(localPersistableContainer), {},
                                                     std::move(completionHandler)});
    // Read through waiting, since the container parameter was moved away in the line before. The
    // path is kept for the log text, so a failure names the item as it was when the upload
    // started.
    waiting->rootRelativePath = waiting->container->item().rootRelativePath();
    return apiCommunicator_->uploadFile(
        upload, onExist, [waiting = std::move(waiting)](common::Result<ItemPointer, SyncAPIError> answer) {
            // The names refer to members of the shared block and are not copies; reply is the same
            // function object as waiting->completionHandler.
            const auto& [self, container, rootRelativePath, reply] = *waiting;
            if (!answer) {
                SyncLog::syncAPICommunicatorImplementation()->warning("Error while uploadFile for {} {}",
                                                                      rootRelativePath, answer.error().description());
                reply(std::unexpected(SyncResolverError::from(answer.error())));
                return;
            }
            ItemPointer created = std::move(*answer);
            // The file is already on the server at this point. An unusable name therefore makes
            // the upload fail for the caller before anything is renamed on disk.
            if (auto refused = self->refuseUnusableName(*created, container->item())) {
                reply(std::unexpected(std::move(*refused)));
                return;
            }
            const std::string localName = container->item().name();
            self->updateLocalState(
                SyncAPICommunicatorActions::rename(localName, created->name(), container, created),
                [created, then = std::move(waiting->completionHandler)](Result) { then(created); });
        });
}

void SyncAPICommunicatorImplementation::deleteItem(const LocalItem& localItem, const ItemIdentifier& remoteIdentifier,
                                                   ResolverCompletion completion)
{
    const ItemIdentifier localIdentifier = localItem.identifier();
    // Registered directly and not through admitRequest, so a request already running for the item
    // does not hold up the deletion.
    ongoingRequestManager_->registerOngoingRequest(localIdentifier, remoteIdentifier);
    reportOngoingRequests();
    // The callback holds the communicator strongly, so the answer always settles the registry
    // entry and reaches the completion, even if the owner has let go meanwhile.
    apiCommunicator_->deleteItems(
        {remoteIdentifier.string()}, [self = shared_from_this(), localIdentifier, remoteIdentifier,
                                      completion = std::move(completion)](common::Result<void, SyncAPIError> answer) {
            // Starts as a success and is replaced only if the server reported an error.
            Result result;
            if (!answer) {
                result = std::unexpected(SyncResolverError::from(answer.error()));
            }
            self->handleOngoingRequests(result, localIdentifier, remoteIdentifier);
            completion(std::move(result));
        });
}

// ------------------------------------------------------------ pass-through

std::optional<std::string> SyncAPICommunicatorImplementation::bearerAccessToken() const
{
    // From here on the calls go to the host's communicator as they are: no registry entry is made,
    // no local state is updated, and errors stay SyncAPIError instead of being turned into
    // SyncResolverError.
    return apiCommunicator_->bearerAccessToken();
}

void SyncAPICommunicatorImplementation::refreshAuthentication(std::function<void(bool)> completion)
{
    apiCommunicator_->refreshAuthentication(std::move(completion));
}

// Shares its name with the creations that take a container but does only the remote part: no
// parent check, no admission and no search for an earlier unanswered attempt. A caller that works
// on a stored directory wants the other overload.
void SyncAPICommunicatorImplementation::createDirectory(const std::string& forName,
                                                        const std::string& withParentRemoteIdentifier,
                                                        common::Date modifiedTime, common::Date parentModifiedTime,
                                                        SyncItemExistBehavior onExist,
                                                        Completion<ItemPointer> completion)
{
    apiCommunicator_->createDirectory(forName, withParentRemoteIdentifier, modifiedTime, parentModifiedTime, onExist,
                                      std::move(completion));
}

// The plain counterpart of the upload that takes a container: the server's name is neither checked
// nor applied to the local file, so the caller has to deal with a name that differs from the one
// it sent.
SyncAPICommunicator::CancelablePointer SyncAPICommunicatorImplementation::uploadFile(
    const NewLocalItemUploadable& localItemToUpload, SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    return apiCommunicator_->uploadFile(localItemToUpload, onExist, std::move(completion));
}

// The answer carries no item, only success or an error, so nothing can be learned here about the
// state of the file on the server afterwards.
SyncAPICommunicator::CancelablePointer SyncAPICommunicatorImplementation::uploadPartOfFile(
    const ExistingLocalItemPartialInfo& localItemToUpdate, Completion<void> completion)
{
    return apiCommunicator_->uploadPartOfFile(localItemToUpdate, std::move(completion));
}

void SyncAPICommunicatorImplementation::truncateFile(const std::string& forRemoteIdentifier, std::int64_t toSize,
                                                     common::Date modifiedTime, Completion<ItemPointer> completion)
{
    apiCommunicator_->truncateFile(forRemoteIdentifier, toSize, modifiedTime, std::move(completion));
}

SyncAPICommunicator::CancelablePointer SyncAPICommunicatorImplementation::downloadFile(
    const std::string& forRemoteIdentifier, const URL& toLocalURL,
    std::function<void(const TransferProgress&)> progress, Completion<void> completion)
{
    return apiCommunicator_->downloadFile(forRemoteIdentifier, toLocalURL, std::move(progress), std::move(completion));
}

SyncAPICommunicator::CancelablePointer SyncAPICommunicatorImplementation::downloadFileStreamed(
    const std::string& forRemoteIdentifier, std::shared_ptr<DownloadBodySink> sink,
    std::function<void(const TransferProgress&)> progress, Completion<void> completion)
{
    return apiCommunicator_->downloadFileStreamed(forRemoteIdentifier, std::move(sink), std::move(progress),
                                                  std::move(completion));
}

SyncAPICommunicator::CancelablePointer SyncAPICommunicatorImplementation::downloadPartOfFile(
    const std::string& forRemoteIdentifier, const URL& toLocalURL, Range rangeToDownload,
    Completion<std::vector<std::uint8_t>> completion)
{
    return apiCommunicator_->downloadPartOfFile(forRemoteIdentifier, toLocalURL, rangeToDownload,
                                                std::move(completion));
}

void SyncAPICommunicatorImplementation::renameFile(const std::string& forRemoteIdentifier, const std::string& withName,
                                                   std::optional<common::Date> parentModifiedTime,
                                                   SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    apiCommunicator_->renameFile(forRemoteIdentifier, withName, parentModifiedTime, onExist, std::move(completion));
}

// placeUnansweredDirectory calls the host's version directly, so a change made only in this
// forwarder would not affect the recovery of a lost creation. The same holds for moveDirectory.
void SyncAPICommunicatorImplementation::renameDirectory(const std::string& forRemoteIdentifier,
                                                        const std::string& withName,
                                                        std::optional<common::Date> parentModifiedTime,
                                                        SyncItemExistBehavior onExist,
                                                        Completion<ItemPointer> completion)
{
    apiCommunicator_->renameDirectory(forRemoteIdentifier, withName, parentModifiedTime, onExist,
                                      std::move(completion));
}

void SyncAPICommunicatorImplementation::directoryInfo(const SyncAPIItemIdentifier& identifier,
                                                      Completion<ItemWithHashPointer> completion)
{
    apiCommunicator_->directoryInfo(identifier, std::move(completion));
}

void SyncAPICommunicatorImplementation::contentOfDirectory(const std::string& remoteIdentifier,
                                                           Completion<std::vector<ItemWithHashPointer>> completion)
{
    apiCommunicator_->contentOfDirectory(remoteIdentifier, std::move(completion));
}

void SyncAPICommunicatorImplementation::fileHash(
    const std::string& forRemoteIdentifier, std::uint64_t level, std::optional<Range> andRange,
    Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion)
{
    apiCommunicator_->fileHash(forRemoteIdentifier, level, andRange, std::move(completion));
}

// Wraps a completion so that it runs on the given queue instead of the thread that delivers the
// answer. The wrapper owns the queue, which therefore lives at least until the answer arrives; the
// queue must not be null.
SyncAPICommunicator::Completion<SyncAPICommunicator::ItemWithHashPointer> answeredOn(
    std::shared_ptr<platform::DispatchQueue> queue,
    SyncAPICommunicator::Completion<SyncAPICommunicator::ItemWithHashPointer> completion)
{
    return [queue = std::move(queue), completion = std::move(completion)](
               common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError> answer) mutable {
        // Both the completion and the answer are moved into the queued block, so the wrapper is
        // good for one answer; a second call would find an empty completion.
        queue->async([completion = std::move(completion), answer = std::move(answer)]() mutable {
            completion(std::move(answer));
        });
    };
}

// The version for communicators that do not override it: the request is sent as usual and only the
// answer changes thread.
void SyncAPICommunicator::itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue,
                                         const SyncAPIItemIdentifier& identifier,
                                         Completion<ItemWithHashPointer> completion)
{
    itemMetadata(identifier, answeredOn(queue, std::move(completion)));
}

void SyncAPICommunicatorImplementation::itemMetadata(const SyncAPIItemIdentifier& identifier,
                                                     Completion<ItemWithHashPointer> completion)
{
    apiCommunicator_->itemMetadata(identifier, std::move(completion));
}

void SyncAPICommunicatorImplementation::itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue,
                                                       const SyncAPIItemIdentifier& identifier,
                                                       Completion<ItemWithHashPointer> completion)
{
    // Forwarded to the host's own version instead of relying on the inherited one, so a host that
    // overrides it to deliver on the queue in its own way is respected.
    apiCommunicator_->itemMetadataOn(queue, identifier, std::move(completion));
}

// Takes several identifiers but gives back one result for the whole call. Unlike deleteItem it
// leaves the registry alone, so the sync loop does not see these items as busy.
void SyncAPICommunicatorImplementation::deleteItems(const std::vector<std::string>& withRemoteIdentifiers,
                                                    Completion<void> completion)
{
    apiCommunicator_->deleteItems(withRemoteIdentifiers, std::move(completion));
}

void SyncAPICommunicatorImplementation::copyItems(const std::vector<std::string>& withRemoteIdentifiers,
                                                  const std::string& toDestinationRemoteIdentifier,
                                                  SyncItemExistBehavior onExist,
                                                  Completion<std::vector<ItemPointer>> completion)
{
    apiCommunicator_->copyItems(withRemoteIdentifiers, toDestinationRemoteIdentifier, onExist, std::move(completion));
}

void SyncAPICommunicatorImplementation::updateModifiedTime(common::Date modifiedTime,
                                                           const SyncAPIItemIdentifier& forRemoteIdentifier,
                                                           Completion<void> completion)
{
    apiCommunicator_->updateModifiedTime(modifiedTime, forRemoteIdentifier, std::move(completion));
}

void SyncAPICommunicatorImplementation::moveFile(const std::string& withRemoteIdentifier,
                                                 const std::string& toDestinationIdentifier,
                                                 const std::string& withFileName,
                                                 std::optional<common::Date> sourceParentModifiedTime,
                                                 std::optional<common::Date> destinationParentModifiedTime,
                                                 SyncItemExistBehavior onExist, Completion<ItemPointer> completion)
{
    apiCommunicator_->moveFile(withRemoteIdentifier, toDestinationIdentifier, withFileName, sourceParentModifiedTime,
                               destinationParentModifiedTime, onExist, std::move(completion));
}

void SyncAPICommunicatorImplementation::moveDirectory(const std::string& withRemoteIdentifier,
                                                      const std::string& toDestinationIdentifier,
                                                      const std::string& withDirectoryName,
                                                      std::optional<common::Date> sourceParentModifiedTime,
                                                      std::optional<common::Date> destinationParentModifiedTime,
                                                      SyncItemExistBehavior onExist,
                                                      Completion<ItemPointer> completion)
{
    // Both parents' times are optional and passed on as given, including when they are unset.
    apiCommunicator_->moveDirectory(withRemoteIdentifier, toDestinationIdentifier, withDirectoryName,
                                    sourceParentModifiedTime, destinationParentModifiedTime, onExist,
                                    std::move(completion));
}

void SyncAPICommunicatorImplementation::isEnoughQuotaAvailableForUpload(std::uint64_t fileSize,
                                                                        std::uint64_t totalUploadingSize,
                                                                        Completion<void> completion)
{
    // The answer is a success or an error with no figure, so a lack of space reaches the caller as
    // an error.
    apiCommunicator_->isEnoughQuotaAvailableForUpload(fileSize, totalUploadingSize, std::move(completion));
}

} // namespace korvana::sync
