/*
 * Settles a conflict by keeping both versions: the local file is renamed and uploaded as a new
 * item, and the server's version is downloaded to the path that became free. The rename and the
 * database record have to agree before either transfer starts.
 */
#include <KorvanaSync/resolver/ConflictCopyTask.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/Uploader.h>

#include <sys/stat.h>

namespace korvana::sync {

ConflictCopyTask::ConflictCopyTask(std::string withConflictNameSuffix, URL rootDirectoryURL,
                                   std::shared_ptr<Uploader> uploadManager, std::shared_ptr<Downloader> downloader,
                                   std::shared_ptr<PersistenceManager> persistenceManager)
    : conflictNameSuffix_(std::move(withConflictNameSuffix))
    , rootDirectoryURL_(std::move(rootDirectoryURL))
    , uploader_(std::move(uploadManager))
    , downloader_(std::move(downloader))
    , persistenceManager_(std::move(persistenceManager))
{
}

common::Result<void, SyncResolverError> ConflictCopyTask::perform(
    const std::shared_ptr<LocalFileContainer>& forLocalFile, const std::shared_ptr<const SyncAPIItemWithHash>& apiItem)
{
    LocalItem& item = forLocalFile->item();
    // Taken before the rename, because the download at the end needs the original path and the
    // item's own URL changes with its name.
    const URL fileURL = item.url(rootDirectoryURL_);
    struct stat status {};
    // lstat does not follow symbolic links, so a link whose target is missing still counts as
    // present.
    if (::lstat(fileURL.c_str(), &status) != 0) {
        return std::unexpected(SyncResolverError::notFoundOnFileSystem(fileURL));
    }

    // A name taken on disk makes the rename pick a numbered variant itself.
    const std::string originalName = item.name();
    // The name, hash and remote identifier are saved before they change so that a failed store can
    // put them back.
    const auto metaHash = forLocalFile->metaHash();
    if (auto renamed = forLocalFile->rename(forLocalFile->conflictName(conflictNameSuffix_, 0), rootDirectoryURL_,
                                            nullptr);
        !renamed) {
        return renamed;
    }

    // The renamed file must lose its link and hash: the remote identifier belongs to the server's
    // version, which takes over the first name.
    const auto remoteIdentifier = item.remoteIdentifier();
    forLocalFile->setMetaHash(nullptr);
    item.setRemoteIdentifier(std::nullopt);
    if (auto stored = persistenceManager_->persist(forLocalFile.get(), nullptr, true); !stored) {
        // The database still holds the first name and the link: the file
        // takes its first name back so that both agree again.
        SyncLog::conflictCopy()->warning("Cannot store the conflict copy {}: {}", item.rootRelativePath(),
                                         stored.error().description());
        item.setRemoteIdentifier(remoteIdentifier);
        if (auto back = forLocalFile->rename(originalName, rootDirectoryURL_, nullptr); !back) {
            SyncLog::conflictCopy()->error("Cannot give {} its first name back: {}", item.rootRelativePath(),
                                           back.error().description());
        }
        forLocalFile->setMetaHash(metaHash);
        return stored;
    }

    // Success means that both transfers were handed over, not that they have finished.
    uploader_->uploadFile(forLocalFile, UploadPriority::normal, nullptr);
    downloader_->downloadFile(apiItem, fileURL, nullptr);
    return {};
}

} // namespace korvana::sync
