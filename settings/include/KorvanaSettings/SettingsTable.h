/*
 * Lists the typed settings as three X-macros: flags and values kept in the suite, and settings
 * kept in the keychain. A user of a list passes the name of its own macro, which the list calls
 * once for each row; `registerApplicationDefaults` turns rows into `setDefaultWith...` calls this
 * way. The columns are bare tokens, so a type such as `String` or an expression such as
 * `defaults.backupName` is looked up where the list is expanded, and a user that ignores a column
 * needs nothing it names. The macro passed in has to accept all the columns of its list.
 */
#pragma once

// The one table of the typed settings. Every accessor of
// `SettingsManagerProtocol`, its implementation in `KorvanaSettingsManager`,
// the key constants and the registration of the application's defaults are
// expanded from these lists, so a key is written exactly once.
//
// Flag settings (suite, Bool):
//   X(property, Property, "suite key", registered default)
// Value settings (suite, optional value):
//   X(property, Property, "suite key", value type, registered default)
// Keychain settings (keychain item of the current account):
//   X(property, Property, "keychain key", value type)
//
// A registered default is `KORVANA_SETTINGS_NO_DEFAULT` when the application
// registers none, else an expression; `defaults` names the
// `ApplicationDefaults` passed to `registerApplicationDefaults`.
// The order of each list is the order of the members in the protocol.

#define KORVANA_SETTINGS_NO_DEFAULT std::nullopt

// The quoted key names the stored value, so changing it leaves values saved under the old key
// unread; property and key may differ, as with `uploadVideosEnabled` and "KvVideoUploadEnabled". A
// flag with nothing stored reads as false. A `false` in the last column is still registered:
// `crashReportsEnabled` leads to a call with false, while `KORVANA_SETTINGS_NO_DEFAULT` leads to
// no call. Suite keys carry no account, so a flag holds for all accounts. Every line of the list
// but the last must end in a backslash, and a // comment inside would swallow the rows after it.
#define KORVANA_SETTINGS_FLAG_SETTINGS(X)                                                                             \
    X(showFileExtensions, ShowFileExtensions, "KvBShowFileExtensions", KORVANA_SETTINGS_NO_DEFAULT)                    \
    X(showPreviewImages, ShowPreviewImages, "KvBShowPreviewImages", KORVANA_SETTINGS_NO_DEFAULT)                       \
    X(crashReportsEnabled, CrashReportsEnabled, "KvBCrashReportsEnabled", false)                                       \
    X(userDataTrackingEnabled, UserDataTrackingEnabled, "KvUserDataTrackingEnabled", KORVANA_SETTINGS_NO_DEFAULT)      \
    X(cameraUploadEnabled, CameraUploadEnabled, "KvCameraUploadEnabled", KORVANA_SETTINGS_NO_DEFAULT)                  \
    X(uploadVideosEnabled, UploadVideosEnabled, "KvVideoUploadEnabled", KORVANA_SETTINGS_NO_DEFAULT)                   \
    X(useCellularDataEnabled, UseCellularDataEnabled, "KvUseCellularDataEnabled", KORVANA_SETTINGS_NO_DEFAULT)         \
    X(touchIDEnabled, TouchIDEnabled, "KvTouchIDEnabled", KORVANA_SETTINGS_NO_DEFAULT)                                 \
    X(shouldConvertHEIC, ShouldConvertHEIC, "KvShouldConvertHEIC", KORVANA_SETTINGS_NO_DEFAULT)                        \
    X(shouldConvertHEICWasSet, ShouldConvertHEICWasSet, "KvouldConvertHEICWasSet", KORVANA_SETTINGS_NO_DEFAULT)        \
    X(backupContacts, BackupContacts, "Backup.Contacts", false)                                                        \
    X(backupVideos, BackupVideos, "Backup.Videos", false)                                                              \
    X(backupImages, BackupImages, "Backup.Images", false)                                                              \
    X(backupCalendars, BackupCalendars, "Backup.Calendars", false)                                                     \
    X(backupKeepDeletedItems, BackupKeepDeletedItems, "Backup.KeepDeletedItems", true)                                 \
    X(restoreContacts, RestoreContacts, "Restore.Contacts", KORVANA_SETTINGS_NO_DEFAULT)                               \
    X(restoreVideos, RestoreVideos, "Restore.Videos", KORVANA_SETTINGS_NO_DEFAULT)                                     \
    X(restoreImages, RestoreImages, "Restore.Images", KORVANA_SETTINGS_NO_DEFAULT)                                     \
    X(restoreCalendars, RestoreCalendars, "Restore.Calendars", KORVANA_SETTINGS_NO_DEFAULT)                            \
    X(isAlreadyLaunched, IsAlreadyLaunched, "macOS.isAlreadyLaunched", false)                                          \
    X(openAutomaticallyOnLogin, OpenAutomaticallyOnLogin, "macOS.openAutomaticallyOnLogin", true)                      \
    X(optInAccepted, OptInAccepted, "KvDataPrivacyAccepted", KORVANA_SETTINGS_NO_DEFAULT)                              \
    X(showBadgesInFinder, ShowBadgesInFinder, "macOS.showBadgesInFinder", true)                                        \
    X(finderExtensionElected, FinderExtensionElected, "macOS.finderExtensionElected", false)                           \
    X(backupAutomatically, BackupAutomatically, "Backup.backupAutomatically", false)                                   \
    X(backupImmediately, BackupImmediately, "Backup.backupImmediately", true)                                          \
    X(showWarnings, ShowWarnings, "macOS.backup.showWarnings", false)                                                  \
    X(continuouslyUpdateDebugInterface, ContinuouslyUpdateDebugInterface, "macOS.continuouslyUpdateDebugInterface",    \
      false)                                                                                                           \
    X(isBackgroundTaskNotificationsEnabled, IsBackgroundTaskNotificationsEnabled,                                      \
      "KvBIsBackgroundTaskNotificationsEnabled", KORVANA_SETTINGS_NO_DEFAULT)                                          \
    X(shouldBackupResumeOnStart, ShouldBackupResumeOnStart, "macOS.shouldBackupResumeOnStart", false)                  \
    X(hasPromptedToSendCrashReports, HasPromptedToSendCrashReports, "macOS.hasPromptedToSendCrashReports", false)      \
    X(scannerTextRecognitionHintShown, ScannerTextRecognitionHintShown, "KvScannerTextRecognitionHintShown",           \
      KORVANA_SETTINGS_NO_DEFAULT)

// Unlike a flag, a value can be absent: `readValue` answers none when nothing is stored, and
// writing none removes the entry. The type column decides which stored kind is accepted:
// `lastImageFetchDate` holds a Dictionary, not a Date. The settings manager instantiates its suite
// accessors for String, Number, Date and Dictionary, so a row of another type needs an
// instantiation there. The default of `nextBackupDate` is 61200 seconds, or 17 * 3600, after the
// epoch: 1970-01-01 17:00 UTC. A default with a comma outside parentheses would split into two
// macro arguments, since braces do not protect it.
#define KORVANA_SETTINGS_VALUE_SETTINGS(X)                                                                            \
    X(autoUploadFolderName, AutoUploadFolderName, "AutoUploadFolderName", String, KORVANA_SETTINGS_NO_DEFAULT)         \
    X(backupStartType, BackupStartType, "KvBackupOption", String, KORVANA_SETTINGS_NO_DEFAULT)                         \
    X(backupName, BackupName, "Backup.Name", String, defaults.backupName)                                              \
    X(nextBackupDate, NextBackupDate, "KvBackupReminder", Date, Date{std::chrono::seconds{61200}})                     \
    X(pincodeFailures, PincodeFailures, "pincodeFailures", Number, KORVANA_SETTINGS_NO_DEFAULT)                        \
    X(appStartsWithoutBackupScreen, AppStartsWithoutBackupScreen, "KvBackupRestoreTimer", Number,                      \
      KORVANA_SETTINGS_NO_DEFAULT)                                                                                     \
    X(fileManagerViewOption, FileManagerViewOption, "KorvanaFilesViewOption", Number, KORVANA_SETTINGS_NO_DEFAULT)     \
    X(sortOption, SortOption, "sortOption", Number, KORVANA_SETTINGS_NO_DEFAULT)                                       \
    X(quotaAvailable, QuotaAvailable, "currentAvailableSpace", Number, KORVANA_SETTINGS_NO_DEFAULT)                    \
    X(quotaUsed, QuotaUsed, "currentUsedSpace", Number, KORVANA_SETTINGS_NO_DEFAULT)                                   \
    X(lastImageFetchDate, LastImageFetchDate, "lastImageFetchDate", Dictionary, KORVANA_SETTINGS_NO_DEFAULT)           \
    X(lastVideoFetchDate, LastVideoFetchDate, "lastVideoFetchDate", Dictionary, KORVANA_SETTINGS_NO_DEFAULT)           \
    X(latestUsedAppVersion, LatestUsedAppVersion, "latestUsedAppVersion", String, KORVANA_SETTINGS_NO_DEFAULT)         \
    X(syncRoot, SyncRoot, "macOS.syncRoot", String, defaults.homeFolderPath)                                           \
    X(autoImportDevices, AutoImportDevices, "autoImportDevices", Dictionary, KORVANA_SETTINGS_NO_DEFAULT)              \
    X(lastFileSystemRestoreEventAction, LastFileSystemRestoreEventAction, "macOS.lastFileSystemRestoreEventAction",    \
      String, KORVANA_SETTINGS_NO_DEFAULT)                                                                             \
    X(autoUploadMigrationV1Attempts, AutoUploadMigrationV1Attempts, "autoUploadMigrationV1Attempts", Number,           \
      KORVANA_SETTINGS_NO_DEFAULT)                                                                                     \
    X(accountIdFromPreviouslyAuthenticatedUser, AccountIdFromPreviouslyAuthenticatedUser,                              \
      "macOS.accountIdFromPreviouslyAuthenticatedUser", String, KORVANA_SETTINGS_NO_DEFAULT)                           \
    X(reviewSessionCount, ReviewSessionCount, "iOS.reviewSessionCount", Number, KORVANA_SETTINGS_NO_DEFAULT)           \
    X(lastReviewRequestAppMarketingVersion, LastReviewRequestAppMarketingVersion,                                      \
      "iOS.lastReviewRequestAppMarketingVersion", String, KORVANA_SETTINGS_NO_DEFAULT)

// These rows have no default column: a missing item reads as none, because `hasSuiteDefault` lets
// no key of this list answer from the suite. The key, after an optional prefix, becomes the item's
// service name, and the account its account name, so accounts keep separate values: with prefix
// "group" and account "42", `userKey` is the item "group.KvBUserKey" / "42". The type must have an
// `encode` and a `decode`, which String, Number, Data and Date have. `clearCachedUserKeyValue` and
// `clearCachedUserPlainKeyValue` name `userKey` and `userPlainKey` by hand, so renaming either row
// means changing them too.
#define KORVANA_SETTINGS_KEYCHAIN_SETTINGS(X)                                                                         \
    X(userKey, UserKey, "KvBUserKey", Data)                                                                            \
    X(userPlainKey, UserPlainKey, "KvBUserPlainKey", Data)                                                             \
    X(userKeyPassword, UserKeyPassword, "KvBUserKeyPassword", String)                                                  \
    X(latestBackupDate, LatestBackupDate, "macOS.latestBackupDate", Date)                                              \
    X(selectiveSyncPaths, SelectiveSyncPaths, "macOS.selectiveSyncPaths", Data)                                        \
    X(latestBackupStatus, LatestBackupStatus, "macOS.latestBackupStatus", Data)
