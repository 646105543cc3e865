#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvana::business {

class User;
struct KvFacadeConfiguration;

/// The layout of the layer's container folder: the permanent and the lossy
/// cache, temporary data, the sync databases, the backup preview, the recent
/// search patterns, and one folder per account for its persisted queues.
///
/// Folders are created 0700. Account folders are named by the account
/// identifier the server sent, which is accepted only as one plain path
/// component (not empty, ".", "..", and without "/" or NUL).
class KorvanaFileManager {
public:
    /// Creates the layout below the configuration's container folder; fails
    /// with `unableToSave` when it cannot.
    static common::Result<std::shared_ptr<KorvanaFileManager>, BusinessError> make(
        const KvFacadeConfiguration& configuration);

    const std::filesystem::path& containerDirectory() const noexcept { return container_; }
    std::filesystem::path cachePermanentBaseDirectory() const;
    std::filesystem::path cacheLossybaseDirectory() const;
    std::filesystem::path temporaryDirectory() const;
    std::filesystem::path syncDatabaseDirectory() const;
    std::filesystem::path backupLastPreviewFile() const;
    std::filesystem::path recentSearchPatternFile() const;

    /// The user's upload folder (holds "upload.queue"), created on demand.
    common::Result<std::filesystem::path, BusinessError> fileUploadDirectoryURL(const User& user) const;
    common::Result<std::filesystem::path, BusinessError> fileDownloadQueueURL(const User& user) const;
    common::Result<std::filesystem::path, BusinessError> offlineManagerBatchesURL(const User& user) const;

    /// Removes the container's folders and creates the layout again.
    void reset();
    /// Empties the temporary folder.
    void clearTemporaryDirectory();
    /// Removes a file or folder (never following a symbolic link); false when
    /// that failed.
    bool removeItem(const std::filesystem::path& url);

private:
    explicit KorvanaFileManager(std::filesystem::path container);
    common::Result<void, BusinessError> createLayout() const;
    common::Result<std::filesystem::path, BusinessError> accountDirectory(const User& user) const;

    std::filesystem::path container_;
};

} // namespace korvana::business
