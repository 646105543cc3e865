#pragma once

#include <KorvanaBusiness/BackupFacade.h>
#include <KorvanaBusiness/BackupSettingsDelegateBridge.h>
#include <KorvanaBusiness/Features.h>

#include <KorvanaBackup/BackupManager.h>
#include <KorvanaBackup/KvBackupAPIRequestDelegate.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::platform {
class DispatchQueue;
}
namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

class InternalConnectivityManager;
class KvUploadManager;

/// The business layer's backup facade. Towards the application it hands each
/// operation to the backup manager (created from the factory the application
/// injected) off the caller's thread, converts the manager's errors and
/// completes on the main queue, and keeps the latest preview in
/// "preview.json". Towards the backup manager it is the host: the six remote
/// operations, through the API facade with the backup token.
///
/// Every remote path is normalised and must lie below the backup root (no
/// ".." segments, no NUL); a path that does not is refused before any request
/// is sent.
class KorvanaBackupFacade final : public BackupFacade,
                                  public backup::KvBackupAPIRequestDelegate,
                                  public std::enable_shared_from_this<KorvanaBackupFacade> {
    struct PrivateTag {};

public:
    /// How many members one listing request asks for.
    static constexpr std::int64_t directoryListingPageSize = 10000;

    struct Dependencies {
        /// The account's backup root in the cloud storage.
        std::string rootBackupDirectoryPath;
        backup::BackupManagerFactory backupManagerFactory;
        std::shared_ptr<settings::SettingsManagerProtocol> settingsManager;
        /// Where the backup manager's long operations start; "BusinessProcessing"
        /// when null. API answers arrive there too.
        std::shared_ptr<platform::DispatchQueue> processingQueue;
        /// The location of "preview.json".
        std::filesystem::path backupLastPreviewFile;
        std::shared_ptr<APIFacade> apiFacade;
        /// The facade's own upload manager ("Backup Upload"): archives are
        /// sent through it as upload packages. None: each archive goes as
        /// one request.
        std::shared_ptr<KvUploadManager> uploadManager;
        std::shared_ptr<InternalConnectivityManager> connectivityManager;
    };

    /// The facade when the account may back up: the backup feature is
    /// enabled, a backup manager factory was given and the feature carries a
    /// root path, tested in this order; null otherwise (also when the root
    /// path is not an absolute path free of ".." or the factory makes no
    /// manager).
    static std::shared_ptr<KorvanaBackupFacade> makeIfAvailable(const std::optional<Features::Backup>& backupFeature,
                                                                 Dependencies dependencies);

    KorvanaBackupFacade(PrivateTag, Dependencies dependencies, std::string normalisedRoot);

    /// `path` in its standard form ("/a/b": one leading "/", no empty or "."
    /// segments, no trailing "/") when it is absolute, has no ".." segment and
    /// no NUL, and equals `root` or lies below it; none otherwise.
    static std::optional<std::string> pathBelowRoot(std::string_view path, std::string_view root);

    const std::string& rootBackupDirectoryPath() const noexcept { return root_; }
    const std::shared_ptr<backup::BackupManager>& backupManager() const noexcept { return backupManager_; }
    const std::shared_ptr<KvUploadManager>& uploadManager() const noexcept { return uploadManager_; }
    const std::shared_ptr<BackupSettingsDelegateBridge>& backupSettings() const noexcept { return backupSettings_; }
    const std::shared_ptr<RestoreSettingsDelegateBridge>& restoreSettings() const noexcept { return restoreSettings_; }

    // BackupFacade
    std::shared_ptr<const BackupPreview> latestPreview() const override;
    void availableBackups(BusinessCompletion<BackupObjects> completion) override;
    void preview(std::shared_ptr<backup::BackupSettings> settings, backup::PlatformProgressHandler progress,
                 BusinessCompletion<std::shared_ptr<const BackupPreview>> completion) override;
    void start(const std::shared_ptr<const BackupPreview>& preview,
               backup::BackupManager::BackupProgressHandler progress,
               BusinessCompletion<ProcessReport> completion) override;
    void restore(std::shared_ptr<const backup::BackupObject> backupObject,
                 std::shared_ptr<backup::RestoreSettings> settings,
                 backup::BackupManager::BackupProgressHandler progress,
                 BusinessCompletion<ProcessReport> completion) override;
    void cancel(std::function<void()> completion = {}) override;
    std::shared_ptr<backup::BackupSettings> loadBackupSettings() override;
    std::shared_ptr<backup::RestoreSettings> loadRestoreSettings() override;
    std::shared_ptr<backup::BackupSettings> makeBackupSettings(std::string backupName,
                                                               backup::KvBackupAndRestoreOptions options,
                                                               bool keepDeletedItems) override;
    std::shared_ptr<backup::RestoreSettings> makeRestoreSettings(backup::KvBackupAndRestoreOptions options) override;
    void resetBackupAndRestoreSettings() override;

    // KvBackupAPIRequestDelegate: complete remote paths below the root.
    /// Uploads the file under its own name into the remote folder
    /// `remotePath`, replacing a file of that name. A cancelled upload
    /// completes with `unknown` carrying `BusinessError.cancelled`.
    std::shared_ptr<common::Cancelable> uploadFile(std::filesystem::path localPath, std::string remotePath,
                                                   backup::PlatformProgressHandler progress,
                                                   OptionalErrorCompletion completion) override;
    std::shared_ptr<common::Cancelable> downloadFile(std::string remotePath, std::filesystem::path inURL,
                                                     backup::PlatformProgressHandler progress,
                                                     DownloadCompletion completion) override;
    void createDirectory(std::string path, VoidCompletion completion) override;
    /// Deletes an item strictly below the root (never the root itself).
    void deleteFile(std::string path, VoidCompletion completion) override;
    /// The directory's JSON object with every member: pages through the
    /// listing until "nmembers" members are collected; a listing that ends
    /// early fails rather than passing on a partial directory.
    void directoryInfo(std::string path, DirectoryInfoCompletion completion) override;
    void inflateZip(std::string remotePath, std::string remoteDstPath, OptionalErrorCompletion completion) override;

private:
    class Listing;

    APIFacadeCommonParameter commonParameter(api::JSONObject parameters) const;
    /// Queues the archive as a package of the facade's upload manager
    /// ("Backup Upload", priority high, replacing by name); the handle that
    /// cancels it, or none when the manager refused it (the completion has
    /// run then).
    std::shared_ptr<common::Cancelable> uploadThroughManager(std::filesystem::path localPath,
                                                             const std::string& folder,
                                                             backup::PlatformProgressHandler progress,
                                                             OptionalErrorCompletion completion);
    /// Refuses a path: logs and completes asynchronously on the processing
    /// queue with `unknown` carrying `unfulfilledRequirement`.
    void refusePath(std::string_view operation, std::string_view path,
                    std::function<void(backup::BackupAPIDelegateError)> fail) const;
    void setLatestPreview(std::shared_ptr<const KorvanaBackupPreview> preview);

    std::string root_;
    std::shared_ptr<platform::DispatchQueue> processingQueue_;
    std::filesystem::path previewFile_;
    std::shared_ptr<APIFacade> apiFacade_;
    std::shared_ptr<KvUploadManager> uploadManager_;
    std::shared_ptr<InternalConnectivityManager> connectivityManager_;
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager_;
    std::shared_ptr<BackupSettingsDelegateBridge> backupSettings_;
    std::shared_ptr<RestoreSettingsDelegateBridge> restoreSettings_;
    std::shared_ptr<backup::BackupManager> backupManager_;

    mutable std::mutex previewMutex_;
    std::shared_ptr<const KorvanaBackupPreview> latestPreview_;
};

/// The host operations' error for a business error: `notFound` and
/// `conflict` for the REST client's not-found and conflict answers, `unknown`
/// carrying the business error for everything else.
backup::BackupAPIDelegateError toBackupAPIDelegateError(const BusinessError& error);

} // namespace korvana::business
