/*
 * Answers whether a local item is being uploaded or downloaded by asking the registered uploader
 * or downloader. Both are held weakly, so this object does not keep them alive, and they must be
 * set before a query can succeed.
 */
#include <KorvanaSync/transfers/TransferSafeguard.h>

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/transfers/Downloader.h>
#include <KorvanaSync/transfers/Uploader.h>

namespace korvana::sync {

void KvTransferSafeguard::setUploader(std::weak_ptr<Uploader> uploader)
{
    std::lock_guard lock(mutex_);
    uploader_ = std::move(uploader);
}

void KvTransferSafeguard::setDownloader(std::weak_ptr<Downloader> downloader)
{
    std::lock_guard lock(mutex_);
    downloader_ = std::move(downloader);
}

common::Result<bool, SyncResolverError> KvTransferSafeguard::isUploading(const URL& forLocalURL) const
{
    std::shared_ptr<Uploader> uploader;
    {
        // The lock covers only the promotion to a shared pointer. The uploader is called after it
        // is released, so its own locking cannot deadlock with this mutex.
        std::lock_guard lock(mutex_);
        uploader = uploader_.lock();
    }
    // An uploader never set or already destroyed gives an error, since answering false would claim
    // that nothing is uploading.
    if (!uploader) {
        return std::unexpected(SyncResolverError::unfulfilledRequirement(
            "Cannot determine if item at " + forLocalURL.string() + " is uploading because uploader is nil"));
    }
    // Uploads are looked up by identifier, so an item without one is reported as not uploading.
    const auto identifier = LocalItem::identifierIfPresent(forLocalURL);
    if (!identifier) {
        return false;
    }
    return uploader->isUploading(*identifier);
}

common::Result<bool, SyncResolverError> KvTransferSafeguard::isDownloading(const URL& atLocalURL) const
{
    std::shared_ptr<Downloader> downloader;
    {
        std::lock_guard lock(mutex_);
        downloader = downloader_.lock();
    }
    if (!downloader) {
        return std::unexpected(SyncResolverError::unfulfilledRequirement(
            "Cannot determine if item is downloading at " + atLocalURL.string() + " because downloader is nil"));
    }
    // Downloads are looked up by location, so no identifier is needed here.
    return downloader->isItemDownloading(atLocalURL);
}

} // namespace korvana::sync
