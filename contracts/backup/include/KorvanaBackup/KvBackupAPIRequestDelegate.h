#pragma once

#include <KorvanaBackup/BackupAPIDelegateError.h>
#include <KorvanaBackup/PlatformProgressHandler.h>

#include <KorvanaCommon/Cancelable.h>
#include <KorvanaCommon/Result.h>

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::backup {

/// The remote operations on the user's cloud storage that the backup
/// implementation needs; implemented by the business layer's backup facade.
/// Remote paths are paths in the cloud storage.
///
/// Every operation returns at once and calls its completion exactly once,
/// later, on a thread of the implementation.
class KvBackupAPIRequestDelegate {
public:
    /// None on success, else the failure.
    using OptionalErrorCompletion = std::function<void(std::optional<BackupAPIDelegateError> error)>;
    /// The local path of the downloaded file, or the failure.
    using DownloadCompletion =
        std::function<void(common::Result<std::filesystem::path, BackupAPIDelegateError> result)>;
    /// Success without a value, or the failure.
    using VoidCompletion = std::function<void(common::Result<void, BackupAPIDelegateError> result)>;
    /// The directory's information as the service returns it (a JSON object),
    /// or the failure.
    using DirectoryInfoCompletion = std::function<void(common::Result<nlohmann::json, BackupAPIDelegateError> result)>;

    virtual ~KvBackupAPIRequestDelegate() = default;

    /// Uploads the local file at `localPath` to `remotePath`. The returned
    /// handle stops the upload.
    virtual std::shared_ptr<common::Cancelable> uploadFile(std::filesystem::path localPath, std::string remotePath,
                                                           PlatformProgressHandler progress,
                                                           OptionalErrorCompletion completion) = 0;

    /// Downloads the remote file at `remotePath` to the local destination
    /// `inURL`. The returned handle stops the download.
    virtual std::shared_ptr<common::Cancelable> downloadFile(std::string remotePath, std::filesystem::path inURL,
                                                             PlatformProgressHandler progress,
                                                             DownloadCompletion completion) = 0;

    /// Creates the remote directory `path`.
    virtual void createDirectory(std::string path, VoidCompletion completion) = 0;

    /// Deletes the remote item at `path`.
    virtual void deleteFile(std::string path, VoidCompletion completion) = 0;

    /// Reads the information of the remote directory `path`.
    virtual void directoryInfo(std::string path, DirectoryInfoCompletion completion) = 0;

    /// Asks the service to unpack the remote ZIP archive at `remotePath` into
    /// the remote directory `remoteDstPath`.
    virtual void inflateZip(std::string remotePath, std::string remoteDstPath, OptionalErrorCompletion completion) = 0;

protected:
    KvBackupAPIRequestDelegate() = default;
    KvBackupAPIRequestDelegate(const KvBackupAPIRequestDelegate&) = default;
    KvBackupAPIRequestDelegate& operator=(const KvBackupAPIRequestDelegate&) = default;
};

} // namespace korvana::backup
