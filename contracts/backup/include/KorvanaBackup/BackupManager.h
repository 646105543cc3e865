#pragma once

#include <KorvanaBackup/BackupObject.h>
#include <KorvanaBackup/BackupProcessReport.h>
#include <KorvanaBackup/BackupProgress.h>
#include <KorvanaBackup/BackupSettings.h>
#include <KorvanaBackup/BackupSettingsDelegate.h>
#include <KorvanaBackup/KvBackupAPIRequestDelegate.h>
#include <KorvanaBackup/KvBackupAndRestoreOptions.h>
#include <KorvanaBackup/KvBackupError.h>
#include <KorvanaBackup/PlatformProgressHandler.h>
#include <KorvanaBackup/RestoreSettings.h>
#include <KorvanaBackup/RestoreSettingsDelegate.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvana::backup {

/// The entry point of device backup: lists the backups, previews, runs and
/// restores them, cancels the running operation, and makes and loads the
/// backup and restore choices. Implemented by the backup bridge; the business
/// layer creates it through a `BackupManagerFactory` and then sets the
/// `communicationDelegate`.
///
/// `availableBackups`, `preview`, `start`, `restore` and `cancel` return at
/// once; their progress closures and completions are called later, on threads
/// of the implementation, and each completion exactly once. The settings
/// operations run on the calling thread.
class BackupManager {
public:
    using AvailableBackupsCompletion =
        std::function<void(common::Result<std::vector<std::shared_ptr<const BackupObject>>, KvBackupError> result)>;
    using BackupObjectCompletion =
        std::function<void(common::Result<std::shared_ptr<const BackupObject>, KvBackupError> result)>;
    using BackupProgressHandler = std::function<void(const std::shared_ptr<const BackupProgress>& progress)>;
    using ProcessReportCompletion =
        std::function<void(common::Result<std::shared_ptr<const BackupProcessReport>, KvBackupError> result)>;

    virtual ~BackupManager() = default;

    /// The remote operations the implementation uses; set by the business
    /// layer after creation. Null when none is set or it is gone: the business
    /// facade that implements it owns the manager, so implementations keep it
    /// weakly.
    virtual std::shared_ptr<KvBackupAPIRequestDelegate> communicationDelegate() const = 0;
    virtual void setCommunicationDelegate(std::shared_ptr<KvBackupAPIRequestDelegate> delegate) = 0;

    /// The backups found under the root path.
    virtual void availableBackups(AvailableBackupsCompletion completion) = 0;

    /// The backup that a run with `settings` would produce, with its counts and
    /// sizes to back up filled in. `progress` (may be empty) receives the
    /// platform's progress object of the preview.
    virtual void preview(std::shared_ptr<BackupSettings> settings, PlatformProgressHandler progress,
                         BackupObjectCompletion completion) = 0;

    /// Backs up `backup` (as returned by `preview`).
    virtual void start(std::shared_ptr<const BackupObject> backup, BackupProgressHandler progress,
                       ProcessReportCompletion completion) = 0;

    /// Restores `backup` with `settings`.
    virtual void restore(std::shared_ptr<const BackupObject> backup, std::shared_ptr<RestoreSettings> settings,
                         BackupProgressHandler progress, ProcessReportCompletion completion) = 0;

    /// Cancels the running operation; `completion` (may be empty) is called
    /// when that is done.
    virtual void cancel(std::function<void()> completion = {}) = 0;

    /// New backup choices.
    virtual std::shared_ptr<BackupSettings> makeBackupSettings(std::string backupName,
                                                               KvBackupAndRestoreOptions options,
                                                               bool keepDeletedItems) = 0;

    /// New restore choices.
    virtual std::shared_ptr<RestoreSettings> makeRestoreSettings(KvBackupAndRestoreOptions options) = 0;

    /// The persisted backup choices; null when there is no delegate or no
    /// backup name is stored.
    virtual std::shared_ptr<BackupSettings> loadBackupSettings() = 0;

    /// The persisted restore choices; null when there is no delegate.
    virtual std::shared_ptr<RestoreSettings> loadRestoreSettings() = 0;

protected:
    BackupManager() = default;
    BackupManager(const BackupManager&) = default;
    BackupManager& operator=(const BackupManager&) = default;
};

/// Creates a backup manager of the implementation the application chose:
/// the delegates through which the choices are persisted (held weakly) and the
/// path in the cloud storage under which the backups lie.
using BackupManagerFactory = std::function<std::shared_ptr<BackupManager>(
    std::shared_ptr<RestoreSettingsDelegate> restoreSettingsDelegate,
    std::shared_ptr<BackupSettingsDelegate> backupSettingsDelegate, std::string rootBackupDirectoryPath)>;

} // namespace korvana::backup
