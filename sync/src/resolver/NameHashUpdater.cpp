/*
 * Fills in a missing name hash on a stored remote item, taking it from the server's record. The
 * longer perform stops early when a hash is already stored, then checks that the item, its local
 * counterpart and their names still agree before it looks for the server's record, first in the
 * stored listing and then by a request. Both sources end in writeNameHash, which checks the name
 * once more and writes. Early results reach the completion before perform returns; a requested one
 * arrives when the communicator answers.
 */
#include <KorvanaSync/resolver/NameHashUpdater.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicator.h>

namespace korvana::sync {

namespace {

using Completion = std::function<void(common::Result<void, SyncResolverError>)>;

// The raw comparison settles the usual case without normalizing. The second one accepts the same
// text in different Unicode forms: an é held as one code point equals an e followed by a combining
// accent, because both have the same NFC form.
bool sameName(const std::string& lhs, const std::string& rhs)
{
    return lhs == rhs || nfcNormalized(lhs) == nfcNormalized(rhs);
}

/// Writes the server's name and name hash unless the server's name is no
/// longer the stored one (outside the sync root).
void writeNameHash(PersistenceManager& persistenceManager, const RemoteItem& stored, bool isRoot,
                   const SyncAPIItemWithHash& answer, const Completion& completion)
{
    // Converting first gives the server's answer the same form as the stored item. An answer that
    // cannot be converted ends here, before anything is written.
    auto fresh = toRemotePersistableContainer(answer, PendingTransfer::none);
    if (!fresh) {
        completion(std::unexpected(std::move(fresh).error()));
        return;
    }
    const RemoteItem& item = (*fresh)->item();
    // The local name was checked against the stored one, so writing a changed server name here
    // would leave the record disagreeing with the disk.
    if (!isRoot && !sameName(item.name(), stored.name())) {
        const std::string text = "Cannot update nameHash, name change detected when fetching from API for " +
                                 stored.name() + " - new name " + item.name();
        SyncLog::sync()->debug("{}", text);
        completion(std::unexpected(SyncResolverError::unfulfilledRequirement(text)));
        return;
    }
    // The name goes along with the hash, so where two spellings differ only in Unicode form the
    // server's spelling is the one handed over.
    completion(persistenceManager.updateNameAndNameHash(item));
}

// An item of unknown type does not count here even with a hash; it goes on to the container read.
bool hasNameHash(const std::optional<RemoteItem>& item)
{
    return item && item->nameHash() && item->type() != ItemType::unknown;
}

} // namespace

NameHashUpdater::NameHashUpdater(std::shared_ptr<PersistenceManager> persistenceManager,
                                 std::weak_ptr<SyncAPICommunicator> syncAPICommunicator,
                                 std::filesystem::path rootDirectoryURL)
    : persistenceManager_(std::move(persistenceManager))
    , syncAPICommunicator_(std::move(syncAPICommunicator))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
{
}

// A failed read or an absent item is no error at this point, since the longer overload reads again
// and reports it.
void NameHashUpdater::perform(const ItemIdentifier& forRemoteIdentifier, Completion completion)
{
    // Most items asked about have their name hash stored already (a listing
    // brings it): the stored item alone tells, without reading its hashes.
    if (const auto item = persistenceManager_->fetchRemoteItem(forRemoteIdentifier); item && hasNameHash(*item)) {
        completion({});
        return;
    }
    perform(forRemoteIdentifier, std::nullopt, std::move(completion));
}

// knownStored has two layers: an empty outer optional means the caller has not read the item, an
// empty inner one means it looked and found none. The latter skips the read and fails as a non
// existing item.
void NameHashUpdater::perform(const ItemIdentifier& forRemoteIdentifier,
                              const std::optional<std::optional<RemoteItem>>& knownStored, Completion completion)
{
    if (knownStored && hasNameHash(*knownStored)) {
        completion({});
        return;
    }
    // Nothing was written since the caller read the item: a missing item
    // would be missing from the record read again too.
    auto container = knownStored && !*knownStored
                         ? common::Result<std::shared_ptr<RemotePersistableContainer>, SyncResolverError>(nullptr)
                         : persistenceManager_->fetchRemotePersistableContainer(forRemoteIdentifier);
    if (!container) {
        completion(std::unexpected(std::move(container).error()));
        return;
    }
    if (!*container) {
        const std::string text =
            "Cannot update nameHash for a non existing RemoteItem for identifier: " + forRemoteIdentifier.string();
        SyncLog::sync()->debug("{}", text);
        completion(std::unexpected(SyncResolverError::unfulfilledRequirement(text)));
        return;
    }
    // Held by value, because the request below may be answered after the container is gone.
    const RemoteItem stored = (*container)->item();
    if (stored.nameHash()) {
        completion({});
        return;
    }

    auto local = persistenceManager_->fetchLocalItem(stored);
    if (!local) {
        completion(std::unexpected(std::move(local).error()));
        return;
    }
    if (!*local) {
        completion(std::unexpected(SyncResolverError::unfulfilledRequirement(
            "Can't update nameHash: localItem doesn't exist for RemoteItem: " + stored.debugDescription())));
        return;
    }
    // For the sync root the folder's local name may differ from the server's, so isRoot switches
    // off this name check and the one in writeNameHash.
    const bool isRoot = normalizedPath((*local)->url(rootDirectoryURL_)) == normalizedPath(rootDirectoryURL_);
    if (!isRoot && !sameName((*local)->name(), stored.name())) {
        const std::string text = "Can't update nameHash: local name does not match remote";
        SyncLog::sync()->debug("{}", text);
        completion(std::unexpected(SyncResolverError::unfulfilledRequirement(text)));
        return;
    }

    // The server's record: the stored listing when there is one (a failing
    // read counts as none), else the server's answer.
    if (auto cached = persistenceManager_->fetchAPIItemWithHash(forRemoteIdentifier.string()); cached && *cached) {
        writeNameHash(*persistenceManager_, stored, isRoot, **cached, completion);
        return;
    }
    // An expired communicator is reported as canceled, not as a failed request.
    auto communicator = syncAPICommunicator_.lock();
    if (!communicator) {
        completion(std::unexpected(SyncResolverError::canceled()));
        return;
    }
    // The callback holds the persistence manager and its own copies of stored and isRoot instead
    // of this, so the updater may be destroyed before the answer arrives.
    communicator->itemMetadata(
        SyncAPIItemIdentifier::pid(forRemoteIdentifier.string()),
        [persistenceManager = persistenceManager_, stored, isRoot, completion = std::move(completion)](
            common::Result<std::shared_ptr<const SyncAPIItemWithHash>, SyncAPIError> answer) {
            if (!answer) {
                completion(std::unexpected(SyncResolverError::from(answer.error())));
                return;
            }
            writeNameHash(*persistenceManager, stored, isRoot, **answer, completion);
        });
}

} // namespace korvana::sync
