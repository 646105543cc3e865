#include "SyncFolderWalk.h"

#include "../core/DirectoryStream.h"

#include <KorvanaSync/core/PathSafety.h>
#include <KorvanaSync/local/KvLocalChangesChecker.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <KorvanaPlatform/BlockOperation.h>
#include <KorvanaPlatform/FolderAccess.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace korvana::sync {

namespace fs = std::filesystem;

namespace {

/// The kind of a listed entry the walk tells apart.
enum class ListedKind { link, directory, regularFile, other };

/// The kind of `entry` of the open directory `directory` as the listing
/// gives it; where the file system does not tell, one look at the entry
/// (not following a link). `error` says why that look failed.
ListedKind listedKind(DIR* directory, const dirent& entry, std::error_code& error)
{
    switch (entryType(directory, entry)) {
    case DT_LNK:
        return ListedKind::link;
    case DT_DIR:
        return ListedKind::directory;
    case DT_REG:
        return ListedKind::regularFile;
    case DT_UNKNOWN:
        error = std::error_code(errno, std::generic_category());
        return ListedKind::other;
    default:
        return ListedKind::other;
    }
}

/// `folder` / `name` spelled as a path object joins them: a separator only
/// after a folder that has a name at its end.
std::string joined(const std::string& folder, std::string_view name)
{
    std::string url;
    url.reserve(folder.size() + 1 + name.size());
    url = folder;
    if (!url.empty() && url.back() != '/') {
        url += '/';
    }
    url += name;
    return url;
}

/// One open directory of the walk.
struct Level {
    std::string folder;
    DirectoryStream listing;
};

/// Opens `folder` for the walk; none, with `error` set, when it cannot be.
std::optional<Level> openLevel(std::string folder, std::error_code& error)
{
    DirectoryStream listing(::opendir(folder.c_str()));
    if (!listing) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    return Level{std::move(folder), std::move(listing)};
}

} // namespace

std::optional<std::vector<std::string>> listSyncFolder(const fs::path& rootDirectoryURL, platform::LogChannel& log)
{
    // The directory streams are read as they are: a path object for each
    // entry splits it into its components, several times what the rest of
    // the walk costs an entry.
    std::error_code error;
    auto first = openLevel(rootDirectoryURL.native(), error);
    if (!first) {
        return std::nullopt;
    }
    const auto rootFileSystem = rootFileSystemOf(rootDirectoryURL);
    std::vector<std::string> urls;
    // One open directory per level: the walk goes down before it goes on.
    std::vector<Level> levels;
    levels.push_back(std::move(*first));
    while (!levels.empty()) {
        auto& level = levels.back();
        errno = 0;
        const dirent* entry = ::readdir(level.listing.get());
        if (entry == nullptr) {
            if (errno != 0) {
                log.info("Stopped listing {} early: {}", level.folder,
                         std::error_code(errno, std::generic_category()).message());
            }
            levels.pop_back();
            continue;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        std::string url = joined(level.folder, name);
        // The kind the listing itself gives, where the file system tells it:
        // no look at the entry. Each entry kept is looked at once, when it is
        // checked; a directory is looked at here before the walk goes in.
        std::error_code statusError;
        const ListedKind kind = listedKind(level.listing.get(), *entry, statusError);
        if (statusError) {
            log.info("Skipping {}: {}", url, statusError.message());
            continue;
        }
        if (!isValidUTF8(name)) {
            // A name that cannot be stored or sent: the item and all it holds
            // stay local.
            log.warning("Skipping an item in {} whose name is not UTF-8", level.folder);
            continue;
        }
        if (kind == ListedKind::regularFile && DownloadTemporary::isTemporaryName(name)) {
            // A download's content under construction: never synced.
            continue;
        }
        if (kind == ListedKind::directory) {
            const SupportedItemKind supported = supportedItemKind(fs::path(url), rootFileSystem);
            if (supported == SupportedItemKind::otherFileSystem) {
                log.info("Skipping {} and its content: another file system than the sync root's", url);
                continue;
            }
            urls.push_back(url);
            if (supported != SupportedItemKind::directory) {
                // Gone or replaced since it was listed: its check tells.
                continue;
            }
            std::error_code listError;
            std::optional<Level> content;
            if (const int refused = platform::FolderAccess::listingError(url); refused != 0) {
                listError = std::error_code(refused, std::generic_category());
            } else {
                content = openLevel(url, listError);
            }
            if (listError) {
                log.warning("Cannot list {}: {}; what it holds is kept as it was", url, listError.message());
                continue;
            }
            // `level` refers into `levels`: nothing of it is used after this.
            levels.push_back(std::move(*content));
            continue;
        }
        urls.push_back(std::move(url));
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
