/*
 * Two adapters present the backup and the restore choices of one settings manager under the same
 * short names. They keep no copy of a value: each getter asks the manager anew and each setter
 * writes through at once, so several bridges on one manager agree with each other. The restore
 * bridge uses separate settings, so changing a backup choice through one does not write the
 * restore choice of the other.
 */
#include <KorvanaBusiness/BackupSettingsDelegateBridge.h>

#include <KorvanaSettings/SettingsManagerProtocol.h>

namespace korvana::business {

// Shares ownership of the manager, which must not be null because the methods use it without a
// test.
BackupSettingsDelegateBridge::BackupSettingsDelegateBridge(
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
    : settingsManager_(std::move(settingsManager))
{
}

bool BackupSettingsDelegateBridge::contacts() const { return settingsManager_->backupContacts(); }
void BackupSettingsDelegateBridge::setContacts(bool value) { settingsManager_->setBackupContacts(value); }
bool BackupSettingsDelegateBridge::videos() const { return settingsManager_->backupVideos(); }
void BackupSettingsDelegateBridge::setVideos(bool value) { settingsManager_->setBackupVideos(value); }
bool BackupSettingsDelegateBridge::images() const { return settingsManager_->backupImages(); }
void BackupSettingsDelegateBridge::setImages(bool value) { settingsManager_->setBackupImages(value); }
bool BackupSettingsDelegateBridge::calendars() const { return settingsManager_->backupCalendars(); }
void BackupSettingsDelegateBridge::setCalendars(bool value) { settingsManager_->setBackupCalendars(value); }
// An absent name is a valid answer and differs from an empty one.
std::optional<std::string> BackupSettingsDelegateBridge::backupName() const { return settingsManager_->backupName(); }
void BackupSettingsDelegateBridge::setBackupName(std::optional<std::string> value)
{
    // Passing no value hands the absence on to the manager; reset() clears the name in this way.
    settingsManager_->setBackupName(std::move(value));
}
bool BackupSettingsDelegateBridge::keepDeletedItems() const { return settingsManager_->backupKeepDeletedItems(); }
void BackupSettingsDelegateBridge::setKeepDeletedItems(bool value)
{
    settingsManager_->setBackupKeepDeletedItems(value);
}

// Returns the backup choices to their unset state, one after the other and not as one transaction.
// The restore settings are left alone.
void BackupSettingsDelegateBridge::reset()
{
    // The flags are removed and not set to false, so what their getters return afterwards is up to
    // the manager.
    settingsManager_->removebackupContacts();
    settingsManager_->removebackupCalendars();
    settingsManager_->removebackupVideos();
    settingsManager_->removebackupImages();
    settingsManager_->removebackupKeepDeletedItems();
    // The name is the exception among these settings: it is cleared by storing an absent value.
    settingsManager_->setBackupName(std::nullopt);
}

// May be given the same manager as the backup bridge; it is shared, and must not be null here
// either.
RestoreSettingsDelegateBridge::RestoreSettingsDelegateBridge(
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager)
    : settingsManager_(std::move(settingsManager))
{
}

bool RestoreSettingsDelegateBridge::contacts() const { return settingsManager_->restoreContacts(); }
void RestoreSettingsDelegateBridge::setContacts(bool value) { settingsManager_->setRestoreContacts(value); }
bool RestoreSettingsDelegateBridge::videos() const { return settingsManager_->restoreVideos(); }
void RestoreSettingsDelegateBridge::setVideos(bool value) { settingsManager_->setRestoreVideos(value); }
bool RestoreSettingsDelegateBridge::images() const { return settingsManager_->restoreImages(); }
void RestoreSettingsDelegateBridge::setImages(bool value) { settingsManager_->setRestoreImages(value); }
bool RestoreSettingsDelegateBridge::calendars() const { return settingsManager_->restoreCalendars(); }
void RestoreSettingsDelegateBridge::setCalendars(bool value) { settingsManager_->setRestoreCalendars(value); }

} // namespace korvana::business
