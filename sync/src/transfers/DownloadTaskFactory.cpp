/*
 * Decides how a queued download is fetched: block by block against a local file, or whole into a
 * new temporary. Both delegates must be alive before anything is built. A partial task is tried
 * first for large files and for files that already have local content. When none can be made,
 * control falls through to the full task, and only that path asks the sync task delegate about
 * free space. Expected problems come back as error values, while a bad configuration throws in the
 * constructor.
 */
#include <KorvanaSync/transfers/DownloadTaskFactory.h>

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncTaskDelegate.h>
#include <KorvanaSync/hashes/FileContentHashProvider.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorWithLocalItems.h>
#include <KorvanaSync/remote/SyncAPIItem.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/FileBlock.h>
#include <KorvanaSync/transfers/FullDownloadTask.h>
#include <KorvanaSync/transfers/PartialDownloadTask.h>

#include <sys/stat.h>

#include <stdexcept>

namespace korvana::sync {

DownloadTaskFactory::DownloadTaskFactory(Dependencies dependencies)
    : dependencies_(std::move(dependencies))
{
    // Checked once here, so a missing folder shows at start-up and not at the first download. An
    // injected `makeFullTask` builds its own tasks and is not handed the folder, so it is exempt.
    if (!dependencies_.makeFullTask && dependencies_.temporaryDownloadsDirectory.empty()) {
        throw std::invalid_argument("DownloadTaskFactory needs a folder for download temporaries");
    }
}

std::shared_ptr<DownloadTask>
DownloadTaskFactory::fullTask(const std::shared_ptr<DownloadQueueItem>& downloadQueueItem)
{
    // An injected maker replaces the standard task entirely and gets the same two delegates.
    if (dependencies_.makeFullTask) {
        return dependencies_.makeFullTask(downloadQueueItem, downloadTaskDelegate_, delegate_);
    }
    return FullDownloadTask::make(downloadQueueItem, downloadTaskDelegate_, delegate_,
                                  {dependencies_.rootDirectoryURL, dependencies_.temporaryDownloadsDirectory,
                                   dependencies_.syncAPICommunicator, dependencies_.persistenceManager,
                                   dependencies_.syncTaskDelegate});
}

bool DownloadTaskFactory::isLargeFile(std::optional<std::int64_t> size) noexcept
{
    // Level-2 blocks are 256 MiB, so two of them need at least 268,435,457 bytes; exactly
    // 268,435,456 is still one block and not large. An unknown size counts as not large.
    return size && FileBlock::numberOfBlocks(2, *size) >= 2;
}

std::shared_ptr<DownloadTask>
DownloadTaskFactory::partialTask(const std::shared_ptr<DownloadQueueItem>& downloadQueueItem,
                                 const std::shared_ptr<DownloadTaskFactoryDelegate>& factoryDelegate)
{
    // The container has to exist before the task is made; only success is looked at here. Failures
    // in this method are logged at debug level and become a null pointer, which `downloadTask`
    // takes as the sign to fetch the whole file.
    if (auto made = factoryDelegate->createLocalFileContainer(*downloadQueueItem); !made) {
        SyncLog::downloadQueue()->debug("No local file for a block-wise download of {}: {}",
                                        downloadQueueItem->remoteIdentifier().string(), made.error().description());
        return nullptr;
    }
    auto task = PartialDownloadTask::make(downloadQueueItem, ChunkSizeManager::currentBlockInfo(),
                                          downloadTaskDelegate_, dependencies_.rootDirectoryURL,
                                          dependencies_.syncAPICommunicator, dependencies_.persistenceManager,
                                          dependencies_.syncTaskDelegate,
                                          std::make_shared<FileContentHashProvider>(dependencies_.persistenceManager));
    if (!task) {
        SyncLog::downloadQueue()->debug("No block-wise download of {}: {}",
                                        downloadQueueItem->remoteIdentifier().string(), task.error().description());
        return nullptr;
    }
    return *task;
}

common::Result<std::shared_ptr<DownloadTask>, DownloadTaskFactory::DownloadTaskError>
DownloadTaskFactory::downloadTask(const std::shared_ptr<DownloadQueueItem>& downloadQueueItem)
{
    if (downloadTaskDelegate_.expired()) {
        return std::unexpected(DownloadTaskError::downloadTaskDelegateIsNil);
    }
    // Locked for the whole call, so the delegate cannot vanish between this check and its use in
    // `partialTask`.
    const auto factoryDelegate = delegate_.lock();
    if (!factoryDelegate) {
        return std::unexpected(DownloadTaskError::downloadTaskFactoryDelegateIsNil);
    }
    const auto size = downloadQueueItem->apiItem()->size();
    // Large files go block-wise even without local content. For example, 300 MiB makes two level-2
    // blocks and takes this branch, while 200 MiB depends on what is already on disk.
    if (isLargeFile(size)) {
        if (auto task = partialTask(downloadQueueItem, factoryDelegate)) {
            return task;
        }
    } else if (const auto container = downloadQueueItem->localFileContainer()) {
        struct stat status {};
        const auto& localSize = container->item().size();
        // Old blocks are of use only if the file is really there and its record holds at least one
        // byte. `lstat` looks at the entry itself and does not follow a link.
        if (::lstat(downloadQueueItem->localURL().c_str(), &status) == 0 && localSize && *localSize >= 1) {
            if (auto task = partialTask(downloadQueueItem, factoryDelegate)) {
                return task;
            }
        }
    }
    auto task = fullTask(downloadQueueItem);
    const auto status = dependencies_.syncTaskDelegate.lock();
    if (!status) {
        return std::unexpected(DownloadTaskError::syncTaskDelegateIsNil);
    }
    // The full size is asked for because the old file stays in place until the new one is
    // complete. An unknown size asks for 0 bytes.
    if (!task || !status->hasEnoughLocalSpaceToDownloadFile(size.value_or(0))) {
        return std::unexpected(DownloadTaskError::insufficientLocalStorage);
    }
    return task;
}

} // namespace korvana::sync
