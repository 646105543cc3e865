#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvana::sync {

class Downloader;
class LocalFileContainer;
class PersistenceManager;
class SyncAPIItemWithHash;
class Uploader;

/// Keeps the local version of a file changed on both sides as a conflict
/// copy: the file takes a conflict name in its directory ("<base><suffix>"
/// then the last extension; a clash gives a numbered variant), is cut loose
/// from the remote file, stored as a new local-only file and queued for
/// upload as a new file, while the server's version is queued for download
/// to the file's first name. Neither transfer is waited for.
///
/// Runs synchronously on the caller's thread. When storing the copy fails the
/// file gets its first name back, so the disk and the database agree again,
/// and the error is passed on.
class ConflictCopyTask {
public:
    using URL = std::filesystem::path;

    ConflictCopyTask(std::string withConflictNameSuffix, URL rootDirectoryURL, std::shared_ptr<Uploader> uploadManager,
                     std::shared_ptr<Downloader> downloader, std::shared_ptr<PersistenceManager> persistenceManager);

    /// Fails with `notFoundOnFileSystem` (nothing changed) when the file is
    /// gone, or with the error of the rename or of the store.
    common::Result<void, SyncResolverError> perform(const std::shared_ptr<LocalFileContainer>& forLocalFile,
                                                    const std::shared_ptr<const SyncAPIItemWithHash>& apiItem);

private:
    const std::string conflictNameSuffix_;
    const URL rootDirectoryURL_;
    const std::shared_ptr<Uploader> uploader_;
    const std::shared_ptr<Downloader> downloader_;
    const std::shared_ptr<PersistenceManager> persistenceManager_;
};

} // namespace korvana::sync
