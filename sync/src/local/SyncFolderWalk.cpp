#include "SyncFolderWalk.h"

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/local/KvLocalChangesChecker.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <KorvanaPlatform/BlockOperation.h>
#include <KorvanaPlatform/FolderAccess.h>

#include <system_error>
#include <utility>

namespace korvana::sync {

namespace fs = std::filesystem;

std::optional<std::vector<std::string>> listSyncFolder(const fs::path& rootDirectoryURL, platform::LogChannel& log)
{
    std::error_code error;
    fs::directory_iterator first(rootDirectoryURL, error);
    if (error) {
        return std::nullopt;
    }
    const auto rootFileSystem = rootFileSystemOf(rootDirectoryURL);
    std::vector<std::string> urls;
    // One open directory per level: the walk goes down before it goes on.
    std::vector<fs::directory_iterator> levels{std::move(first)};
    while (!levels.empty()) {
        auto& level = levels.back();
        if (level == fs::directory_iterator()) {
            levels.pop_back();
            continue;
        }
        const fs::path url = level->path();
        // The kind the listing itself gives, where the file system tells it:
        // no look at the entry. Each entry kept is looked at once, when it is
        // checked; a directory is looked at here before the walk goes in.
        std::error_code statusError;
        const bool isLink = level->is_symlink(statusError);
        const bool isDirectory = !statusError && !isLink && level->is_directory(statusError);
        const bool isRegularFile = !statusError && !isLink && !isDirectory && level->is_regular_file(statusError);
        std::error_code nextError;
        level.increment(nextError);
        if (nextError) {
            log.info("Stopped listing {} early: {}", url.parent_path().string(), nextError.message());
            level = fs::directory_iterator();
        }
        if (statusError) {
            log.info("Skipping {}: {}", url.string(), statusError.message());
            continue;
        }
        if (!isValidUTF8(url.filename().native())) {
            // A name that cannot be stored or sent: the item and all it holds
            // stay local.
            log.warning("Skipping an item in {} whose name is not UTF-8", url.parent_path().string());
            continue;
        }
        if (isRegularFile && DownloadTemporary::isTemporaryName(url.filename().native())) {
            // A download's content under construction: never synced.
            continue;
        }
        if (isDirectory) {
            const SupportedItemKind kind = supportedItemKind(url, rootFileSystem);
            if (kind == SupportedItemKind::otherFileSystem) {
                log.info("Skipping {} and its content: another file system than the sync root's", url.string());
                continue;
            }
            urls.push_back(url.string());
            if (kind != SupportedItemKind::directory) {
                // Gone or replaced since it was listed: its check tells.
                continue;
            }
            std::error_code listError;
            fs::directory_iterator content;
            if (const int refused = platform::FolderAccess::listingError(url); refused != 0) {
                listError = std::error_code(refused, std::generic_category());
            } else {
                content = fs::directory_iterator(url, listError);
            }
            if (listError) {
                log.warning("Cannot list {}: {}; what it holds is kept as it was", url.string(), listError.message());
                continue;
            }
            levels.push_back(std::move(content));
            continue;
        }
        urls.push_back(url.string());
    }
    return urls;
}

void browseSlices(std::vector<std::string> urls, int chunkCount, platform::OperationQueue& queue,
                  const std::function<void(const std::vector<std::string>&)>& browse)
{
    std::vector<std::shared_ptr<platform::Operation>> operations;
    for (auto& slice : chunked(std::move(urls), chunkCount)) {
        operations.push_back(platform::BlockOperation::create([&browse, slice = std::move(slice)] { browse(slice); }));
    }
    queue.addOperations(operations, true);
}

SyncFolderWalkOperation::SyncFolderWalkOperation(fs::path rootDirectoryURL, int maxConcurrentOperationCount,
                                                 int chunkCount)
    : rootDirectoryURL_(std::move(rootDirectoryURL))
    , chunkCount_(chunkCount)
    , subOperationQueue_(platform::OperationQueue::create("parallelizeBrowsingOperationQueue"))
{
    subOperationQueue_->setQualityOfService(platform::QualityOfService::utility);
    subOperationQueue_->setMaxConcurrentOperationCount(maxConcurrentOperationCount);
}

void SyncFolderWalkOperation::cancel()
{
    platform::Operation::cancel();
    subOperationQueue_->cancelAllOperations();
}

void SyncFolderWalkOperation::walkSyncFolder(platform::LogChannel& log)
{
    log.debug("Starting to browse through the local file system...");
    auto urls = listSyncFolder(rootDirectoryURL_, log);
    if (!urls) {
        log.error("Failed to get an item enumerator for url {}. Aborting...", rootDirectoryURL_.string());
        return;
    }
    rootFileSystem_ = rootFileSystemOf(rootDirectoryURL_);
    browseSlices(std::move(*urls), chunkCount_, *subOperationQueue_,
                 [weakSelf = std::weak_ptr<Operation>(shared_from_this())](const std::vector<std::string>& slice) {
                     if (const auto self = std::static_pointer_cast<SyncFolderWalkOperation>(weakSelf.lock())) {
                         self->browseSlice(slice);
                     }
                 });
    log.debug("Finished to browse through the local file system...");
}

} // namespace korvana::sync
