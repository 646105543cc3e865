/*
 * Compares entries on disk with the local and remote records in the database and reports those the
 * server is not known to hold. One function walks a directory and hands each such entry to a
 * visitor; the other takes a single path and uses that walk to find the first hit. Doubt counts as
 * unsynced: a failed lookup or missing record marks the entry, and a walk that fails or is stopped
 * returns the directory itself.
 */
#include <KorvanaSync/status/UnsyncedLocalWork.h>

#include "hashes/HashRecordSupport.h"

#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteItem.h>

#include <chrono>
#include <system_error>

#include <sys/stat.h>

namespace korvana::sync {

namespace {

// Drops the fraction to match the precision of tv_sec: 100.2 s and 100.9 s both give 100.
std::int64_t wholeSecondsOf(common::Date date)
{
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

/// Whether the file's content, as it is on disk now, is the one the server
/// holds: the database has seen the file as it is (same size and whole-second
/// date), what it recorded of it matches the server item, and the content
/// hashes agree where both are known. An edit the listener has not handled
/// yet, or handled but not uploaded yet, is local work.
bool fileContentIsOnServer(PersistenceManager& persistenceManager, const struct stat& onDisk,
                           const LocalItem& localItem, const RemoteItem& remoteItem)
{
    if (!localItem.size() || *localItem.size() != onDisk.st_size ||
        wholeSecondsOf(localItem.modificationTime()) != onDisk.st_mtim.tv_sec) {
        return false;
    }
    if (!remoteItem.size() || *remoteItem.size() != *localItem.size() ||
        wholeSecondsOf(remoteItem.modificationTime()) != wholeSecondsOf(localItem.modificationTime())) {
        return false;
    }
    const auto localHash = persistenceManager.fetchTopLevelFileContentHash(localItem.identifier(), HashLocation::local);
    const auto remoteHash =
        persistenceManager.fetchTopLevelFileContentHash(remoteItem.identifier(), HashLocation::remote);
    // A failed read counts as unsynced, while a successful read that finds no hash passes on: size
    // and date then decide alone.
    if (!localHash || !remoteHash) {
        return false;
    }
    if (*localHash && *remoteHash &&
        detail::lowercased((*localHash)->string()) != detail::lowercased((*remoteHash)->string())) {
        return false;
    }
    return true;
}

/// Whether the entry's content is on the server as far as the database knows.
bool isOnServer(PersistenceManager& persistenceManager, const std::filesystem::path& url, ChangedFiles changedFiles)
{
    struct stat onDisk {};
    // lstat looks at a link itself, not at its target.
    if (::lstat(url.c_str(), &onDisk) != 0) {
        return false;
    }
    const auto identifier = LocalItem::identifierOf(url, onDisk);
    if (!identifier) {
        return false;
    }
    const auto localItem = persistenceManager.fetchLocalItem(*identifier);
    if (!localItem || !*localItem || !(*localItem)->remoteIdentifier()) {
        return false;
    }
    const auto remoteItem = persistenceManager.fetchRemoteItem(*(*localItem)->remoteIdentifier());
    if (!remoteItem || !*remoteItem || (*remoteItem)->pendingTransfer() == PendingTransfer::upload) {
        return false;
    }
    // Folders and links need only their records. With ChangedFiles::ignore that holds for regular
    // files too, so an edited file with a server item passes.
    if (changedFiles == ChangedFiles::count && S_ISREG(onDisk.st_mode)) {
        return fileContentIsOnServer(persistenceManager, onDisk, **localItem, **remoteItem);
    }
    return true;
}

} // namespace

std::optional<std::filesystem::path> visitUnsyncedLocalWork(
    PersistenceManager& persistenceManager, const std::filesystem::path& directory,
    const std::function<bool(const std::filesystem::path& entry)>& visit, const std::function<bool()>& shouldStop,
    ChangedFiles changedFiles)
{
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(directory, error);
    if (error) {
        return directory;
    }
    for (const std::filesystem::recursive_directory_iterator end; entries != end; entries.increment(error)) {
        if (error || (shouldStop && shouldStop())) {
            return directory;
        }
        // A visitor returning false ends the walk with the same empty result as a complete one, so
        // the caller has to note for itself that it stopped.
        if (!isOnServer(persistenceManager, entries->path(), changedFiles) && !visit(entries->path())) {
            return std::nullopt;
        }
    }
    // A failed increment makes the iterator equal to end, so the loop exits before its own error
    // check. Without this test a partly read tree would pass as complete.
    if (error) {
        return directory;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> findUnsyncedLocalWork(PersistenceManager& persistenceManager,
                                                           const std::filesystem::path& url,
                                                           const std::function<bool()>& shouldStop,
                                                           ChangedFiles changedFiles)
{
    std::error_code error;
    const auto status = std::filesystem::symlink_status(url, error);
    if (error) {
        return url;
    }
    if (!std::filesystem::is_directory(status)) {
        // With ChangedFiles::ignore a path that is not a directory is reported without asking the
        // database.
        if (changedFiles == ChangedFiles::ignore || !isOnServer(persistenceManager, url, changedFiles)) {
            return url;
        }
        return std::nullopt;
    }
    std::optional<std::filesystem::path> found;
    auto failed = visitUnsyncedLocalWork(
        persistenceManager, url,
        [&](const std::filesystem::path& entry) {
            found = entry;
            return false;
        },
        shouldStop, changedFiles);
    // The visitor stops at its first entry, so a hit comes with an empty failure.
    return found ? found : failed;
}

} // namespace korvana::sync
