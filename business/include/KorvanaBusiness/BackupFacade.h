#pragma once

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BackupPreview.h>

#include <KorvanaBackup/BackupManager.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

/// The application's one entry to device backup: list the backups, compute a
/// preview, run a backup, restore, cancel, and read and write the choices.
/// The long operations return at once and complete on the main queue.
class BackupFacade {
public:
    using BackupObjects = std::vector<std::shared_ptr<const backup::BackupObject>>;
    using ProcessReport = std::shared_ptr<const backup::BackupProcessReport>;

    virtual ~BackupFacade() = default;

    /// The latest preview: read from "preview.json" at creation, replaced by
    /// every successful preview. Any thread.
    virtual std::shared_ptr<const BackupPreview> latestPreview() const = 0;
    virtual void availableBackups(BusinessCompletion<BackupObjects> completion) = 0;
    /// `progress` (may be empty) is called on the backup manager's thread.
    virtual void preview(std::shared_ptr<backup::BackupSettings> settings, backup::PlatformProgressHandler progress,
                         BusinessCompletion<std::shared_ptr<const BackupPreview>> completion) = 0;
    /// Only a preview computed in this run can start a backup; `progress` is
    /// called on the backup manager's thread.
    virtual void start(const std::shared_ptr<const BackupPreview>& preview,
                       backup::BackupManager::BackupProgressHandler progress,
                       BusinessCompletion<ProcessReport> completion) = 0;
    /// `progress` is called on the main queue.
    virtual void restore(std::shared_ptr<const backup::BackupObject> backupObject,
                         std::shared_ptr<backup::RestoreSettings> settings,
                         backup::BackupManager::BackupProgressHandler progress,
                         BusinessCompletion<ProcessReport> completion) = 0;
    /// `completion` (may be empty) is called by the backup manager when the
    /// running operation has stopped.
    virtual void cancel(std::function<void()> completion = {}) = 0;
    virtual std::shared_ptr<backup::BackupSettings> loadBackupSettings() = 0;
    virtual std::shared_ptr<backup::RestoreSettings> loadRestoreSettings() = 0;
    virtual std::shared_ptr<backup::BackupSettings> makeBackupSettings(std::string backupName,
                                                                       backup::KvBackupAndRestoreOptions options,
                                                                       bool keepDeletedItems) = 0;
    virtual std::shared_ptr<backup::RestoreSettings> makeRestoreSettings(backup::KvBackupAndRestoreOptions options) = 0;
    /// Forgets the backup choices (name, content flags, keep-deleted-items)
    /// and the four restore flags.
    virtual void resetBackupAndRestoreSettings() = 0;

protected:
    BackupFacade() = default;
    BackupFacade(const BackupFacade&) = default;
    BackupFacade& operator=(const BackupFacade&) = default;
};

} // namespace korvana::business
