#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvana::business {

class User;
struct KvFacadeConfiguration;

/// The one owner of the business layer's folders and files: every manager
/// asks it for a location instead of building paths itself.
///
/// Three roots, fixed at construction: the data root (permanent data, the
/// item cache's database, the per-account queues), the cache root (data that
/// can be fetched again) and the shared container (status folders other
/// processes of the group read). The layout below them:
///
/// - data root / "OfflineData", "bfwFileDownload" / account / "download.queue",
///   "bfwFileUpload" / account /, "bfwAutoUpload", "bfwSearch" /
///   "recentPatterns.txt", "SyncData", "bfwBackup" / "preview.json",
///   "bfwOfflineManagerBatches" / account / "batches.json"
/// - cache root / "bfwFileDownload", "bfwChunks"
/// - shared container / "bfwSharedUploadStatus", "bfwSharedDownloadStatus"
///
/// Folders it makes, intermediate ones too, are 0700. Account folders are
/// named by the account identifier the server sent, which is accepted only
/// as one plain path component (not empty, ".", "..", and without "/" or
/// NUL). Removals never follow a symbolic link: a link is removed itself.
class KorvanaFileManager {
public:
    /// Where an older layout kept the layer's data: the documents folder (its
    /// "OfflineData", "bfwSearch", "bfwFileUpload" and "kvcaching.db") and
    /// the caches folder (its "fileCache"). The program has no older layout
    /// on this system and gives none; without both nothing is moved.
    struct LegacyRoots {
        std::filesystem::path documentsDirectory;
        std::filesystem::path cachesDirectory;
    };

    /// The roots of a configuration: the user's data and cache folders, each
    /// followed by the application's bundle identifier (or, without one, the
    /// name of its app type, e.g. "korvana"), and the group's container
    /// folder. A missing root fails with `unfulfilledRequirement` (logged).
    static common::Result<std::shared_ptr<KorvanaFileManager>, BusinessError> make(
        const KvFacadeConfiguration& configuration);

    /// Computes every location, moves what the older layout holds (a pair
    /// that cannot be moved is logged and left for the next start, the
    /// others still move), then creates the layout; fails when that fails.
    static common::Result<std::shared_ptr<KorvanaFileManager>, BusinessError> make(
        std::filesystem::path documentsDirectory, std::filesystem::path cachesDirectory,
        std::filesystem::path sharedContainerDirectory, LegacyRoots legacyRoots = {});

    const std::filesystem::path& offlineFileCacheDirectory() const noexcept { return offlineFileCacheDirectory_; }
    const std::filesystem::path& permanentFileDownloadDirectory() const noexcept
    {
        return permanentFileDownloadDirectory_;
    }
    const std::filesystem::path& recentSearchPatternFile() const noexcept { return recentSearchPatternFile_; }
    const std::filesystem::path& syncDatabaseDirectory() const noexcept { return syncDatabaseDirectory_; }
    const std::filesystem::path& backupLastPreviewFile() const noexcept { return backupLastPreviewFile_; }
    /// The data root itself.
    const std::filesystem::path& cachePermanentBaseDirectory() const noexcept { return cachePermanentBaseDirectory_; }
    /// The cache root itself.
    const std::filesystem::path& cacheLossybaseDirectory() const noexcept { return cacheLossybaseDirectory_; }
    const std::filesystem::path& sharedUploadStatusDirectory() const noexcept { return sharedUploadStatusDirectory_; }
    const std::filesystem::path& sharedDownloadStatusDirectory() const noexcept
    {
        return sharedDownloadStatusDirectory_;
    }
    /// Plain downloads and the chunk files of downloads: created when nothing
    /// is at the path (a failure is ignored).
    std::filesystem::path temporaryFileDownloadDirectory() const;
    std::filesystem::path chunkDownloadTemporaryDirectory() const;

    /// The account's upload folder (holds its upload queue and the copies
    /// waiting for upload), created on demand.
    common::Result<std::filesystem::path, BusinessError> fileUploadDirectoryURL(const User& user) const;
    /// The account's "download.queue"; its folder is created, the file not.
    common::Result<std::filesystem::path, BusinessError> fileDownloadQueueURL(const User& user) const;
    /// The account's "batches.json"; its folder is created, the file not.
    common::Result<std::filesystem::path, BusinessError> offlineManagerBatchesURL(const User& user) const;

    /// Removes the offline data, the temporary downloads, the recent search
    /// patterns and the backup preview, then creates the layout again; every
    /// failure is ignored. Upload folders and the sync database stay.
    void reset();
    /// Removes the temporary download folder and creates it again; failures
    /// are ignored.
    void clearTemporaryDirectory();
    /// Removes what is at `url`; nothing at all is no failure.
    common::Result<void, BusinessError> removeItem(const std::filesystem::path& url);

private:
    KorvanaFileManager(std::filesystem::path documentsDirectory, std::filesystem::path cachesDirectory,
                       const std::filesystem::path& sharedContainerDirectory);
    common::Result<void, BusinessError> migrateUserDocumentsBasedLocations(const LegacyRoots& legacyRoots) const;
    common::Result<void, BusinessError> createDirectories() const;
    common::Result<std::filesystem::path, BusinessError> accountFolder(const std::filesystem::path& base,
                                                                      const User& user) const;

    std::filesystem::path offlineFileCacheDirectory_;
    std::filesystem::path permanentFileDownloadDirectory_;
    std::filesystem::path recentSearchPatternFile_;
    std::filesystem::path syncDatabaseDirectory_;
    std::filesystem::path backupLastPreviewFile_;
    std::filesystem::path cachePermanentBaseDirectory_;
    std::filesystem::path cacheLossybaseDirectory_;
    std::filesystem::path sharedUploadStatusDirectory_;
    std::filesystem::path sharedDownloadStatusDirectory_;
    std::filesystem::path fileUploadDirectory_;
    std::filesystem::path autoUploadDirectory_;
    std::filesystem::path offlineManagerBatchesDirectory_;
    std::filesystem::path temporaryFileDownloadDirectory_;
    std::filesystem::path chunkDownloadTemporaryDirectory_;
};

} // namespace korvana::business
