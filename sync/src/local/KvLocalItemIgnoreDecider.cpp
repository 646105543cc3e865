/*
 * Decides whether a local item is left out of the sync. Names of download temporaries are ignored
 * at once; for anything else the status delegate is asked about the item and, if wanted, about
 * each folder above it up to the sync root. A folder that already has a record ends the climb with
 * "not ignored". A second entry point serves items known to have no record and spares repeated
 * folder lookups.
 */
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <utility>

namespace korvana::sync {

KvLocalItemIgnoreDecider::KvLocalItemIgnoreDecider(std::weak_ptr<SyncStatusDelegate> syncStatusDelegate,
                                                   std::filesystem::path rootDirectoryURL,
                                                   std::shared_ptr<PersistenceManager> persistenceManager)
    : rootDirectoryURL_(normalizedPath(rootDirectoryURL))
    , persistenceManager_(std::move(persistenceManager))
    , syncStatusDelegate_(std::move(syncStatusDelegate))
{
}

bool KvLocalItemIgnoreDecider::shouldIgnoreItem(const std::filesystem::path& forURL, bool checkParents,
                                                bool checkLocalItem)
{
    std::filesystem::path url = normalizedPath(forURL);
    // The download queue's temporaries are never synced, whether or not
    // they are still on disk.
    if (DownloadTemporary::isTemporaryName(url.filename().native())) {
        return true;
    }
    return isIgnoredFrom(std::move(url), checkParents, checkLocalItem);
}

// folderIsStored is both input and output. A caller going through several items of one folder can
// pass the same variable again: once the folder's record has been found, later items skip that
// lookup.
bool KvLocalItemIgnoreDecider::shouldIgnoreUnstoredItem(const std::filesystem::path& forURL,
                                                        const ItemIdentifier& folderIdentifier, bool& folderIsStored)
{
    // The first step of the walk, with the item's identifier and its record
    // (there is none) known to the caller, and its folder's identifier.
    const std::filesystem::path url = normalizedPath(forURL);
    if (DownloadTemporary::isTemporaryName(url.filename().native())) {
        return true;
    }
    // This has to come before the folderIsStored shortcut, since an item can itself be ignored
    // inside a recorded folder.
    if (auto delegate = syncStatusDelegate_.lock(); delegate && delegate->shouldIgnoreItem(url)) {
        return true;
    }
    if (!isStrictlyBelow(url, rootDirectoryURL_)) {
        return false;
    }
    if (folderIsStored) {
        return false;
    }
    if (auto stored = persistenceManager_->fetchLocalItem(folderIdentifier); stored && *stored) {
        folderIsStored = true;
        return false;
    }
    // The folder has no record or could not be looked up, so the normal walk takes over from
    // there, with parents and records both checked.
    return isIgnoredFrom(url.parent_path(), true, true);
}

bool KvLocalItemIgnoreDecider::isIgnoredFrom(std::filesystem::path url, bool checkParents, bool checkLocalItem)
{
    while (true) {
        // An item that cannot be identified counts as not ignored, and the climb ends there.
        auto identifier = LocalItem::localIdentifier(url);
        if (!identifier) {
            return false;
        }
        // The record is checked before the delegate, so a recorded item is never ignored at this
        // step. For root/a/b/c with only b recorded, the delegate is asked about c, then b ends
        // the walk and a is never looked at. A failed lookup counts as no record.
        if (checkLocalItem) {
            auto stored = persistenceManager_->fetchLocalItem(*identifier);
            if (stored && *stored) {
                return false;
            }
        }
        if (auto delegate = syncStatusDelegate_.lock(); delegate && delegate->shouldIgnoreItem(url)) {
            return true;
        }
        // The walk goes up to the root itself and no higher.
        if (!checkParents || !isStrictlyBelow(url, rootDirectoryURL_)) {
            return false;
        }
        url = url.parent_path();
    }
}

} // namespace korvana::sync
