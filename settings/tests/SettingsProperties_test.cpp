// The typed settings: every property against its key written out here by hand
// (not taken from the settings table), its pattern and its registered default.

#include "SettingsTestSupport.h"

#include <KorvanaSettings/ApplicationDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::settings {
namespace {

using platform::PropertyValue;
using P = SettingsManagerProtocol;
using testing::bytes;
using testing::ScopedConfigurationHome;
using testing::uniqueSuiteName;

// Checks typed settings from tables whose keys are spelled out by hand, so a renamed key fails
// here instead of silently orphaning stored values. Suite settings are written through the manager
// and read back through a separate view of the same file, and the other way round. That view knows
// nothing of registered defaults, which is how stored values and defaults are told apart. Keychain
// settings run through a similar table against an in-memory keychain and are tied to the current
// account. The last tests cover the order of notifications and the dictionaries kept inside a
// single keychain item.
struct FlagCase {
    // The literal key in the suite file, without the suite name prefix that keychain services
    // carry.
    const char* key;
    bool (P::*get)() const;
    void (P::*set)(bool);
    void (P::*setDefault)(bool);
    void (P::*remove)();
    // The value that registerApplicationDefaults must register for this key. With nullopt the test
    // demands that no default is registered at all.
    std::optional<bool> applicationDefault;
};

// clang-format off
const std::vector<FlagCase> flagCases = {
    {"KvBShowFileExtensions", &P::showFileExtensions, &P::setShowFileExtensions, &P::setDefaultWithShowFileExtensions, &P::removeshowFileExtensions, std::nullopt},
    {"KvBShowPreviewImages", &P::showPreviewImages, &P::setShowPreviewImages, &P::setDefaultWithShowPreviewImages, &P::removeshowPreviewImages, std::nullopt},
    {"KvBCrashReportsEnabled", &P::crashReportsEnabled, &P::setCrashReportsEnabled, &P::setDefaultWithCrashReportsEnabled, &P::removecrashReportsEnabled, false},
    {"KvUserDataTrackingEnabled", &P::userDataTrackingEnabled, &P::setUserDataTrackingEnabled, &P::setDefaultWithUserDataTrackingEnabled, &P::removeuserDataTrackingEnabled, std::nullopt},
    {"KvCameraUploadEnabled", &P::cameraUploadEnabled, &P::setCameraUploadEnabled, &P::setDefaultWithCameraUploadEnabled, &P::removecameraUploadEnabled, std::nullopt},
    {"KvVideoUploadEnabled", &P::uploadVideosEnabled, &P::setUploadVideosEnabled, &P::setDefaultWithUploadVideosEnabled, &P::removeuploadVideosEnabled, std::nullopt},
    {"KvUseCellularDataEnabled", &P::useCellularDataEnabled, &P::setUseCellularDataEnabled, &P::setDefaultWithUseCellularDataEnabled, &P::removeuseCellularDataEnabled, std::nullopt},
    {"KvTouchIDEnabled", &P::touchIDEnabled, &P::setTouchIDEnabled, &P::setDefaultWithTouchIDEnabled, &P::removetouchIDEnabled, std::nullopt},
    {"KvShouldConvertHEIC", &P::shouldConvertHEIC, &P::setShouldConvertHEIC, &P::setDefaultWithShouldConvertHEIC, &P::removeshouldConvertHEIC, std::nullopt},
    {"KvouldConvertHEICWasSet", &P::shouldConvertHEICWasSet, &P::setShouldConvertHEICWasSet, &P::setDefaultWithShouldConvertHEICWasSet, &P::removeshouldConvertHEICWasSet, std::nullopt},
    {"Backup.Contacts", &P::backupContacts, &P::setBackupContacts, &P::setDefaultWithBackupContacts, &P::removebackupContacts, false},
    {"Backup.Videos", &P::backupVideos, &P::setBackupVideos, &P::setDefaultWithBackupVideos, &P::removebackupVideos, false},
    {"Backup.Images", &P::backupImages, &P::setBackupImages, &P::setDefaultWithBackupImages, &P::removebackupImages, false},
    {"Backup.Calendars", &P::backupCalendars, &P::setBackupCalendars, &P::setDefaultWithBackupCalendars, &P::removebackupCalendars, false},
    {"Backup.KeepDeletedItems", &P::backupKeepDeletedItems, &P::setBackupKeepDeletedItems, &P::setDefaultWithBackupKeepDeletedItems, &P::removebackupKeepDeletedItems, true},
    {"Restore.Contacts", &P::restoreContacts, &P::setRestoreContacts, &P::setDefaultWithRestoreContacts, &P::removerestoreContacts, std::nullopt},
    {"Restore.Videos", &P::restoreVideos, &P::setRestoreVideos, &P::setDefaultWithRestoreVideos, &P::removerestoreVideos, std::nullopt},
    {"Restore.Images", &P::restoreImages, &P::setRestoreImages, &P::setDefaultWithRestoreImages, &P::removerestoreImages, std::nullopt},
    {"Restore.Calendars", &P::restoreCalendars, &P::setRestoreCalendars, &P::setDefaultWithRestoreCalendars, &P::removerestoreCalendars, std::nullopt},
    {"macOS.isAlreadyLaunched", &P::isAlreadyLaunched, &P::setIsAlreadyLaunched, &P::setDefaultWithIsAlreadyLaunched, &P::removeisAlreadyLaunched, false},
    {"macOS.openAutomaticallyOnLogin", &P::openAutomaticallyOnLogin, &P::setOpenAutomaticallyOnLogin, &P::setDefaultWithOpenAutomaticallyOnLogin, &P::removeopenAutomaticallyOnLogin, true},
    {"KvDataPrivacyAccepted", &P::optInAccepted, &P::setOptInAccepted, &P::setDefaultWithOptInAccepted, &P::removeoptInAccepted, std::nullopt},
    {"macOS.showBadgesInFinder", &P::showBadgesInFinder, &P::setShowBadgesInFinder, &P::setDefaultWithShowBadgesInFinder, &P::removeshowBadgesInFinder, true},
    {"macOS.finderExtensionElected", &P::finderExtensionElected, &P::setFinderExtensionElected, &P::setDefaultWithFinderExtensionElected, &P::removefinderExtensionElected, false},
    {"Backup.backupAutomatically", &P::backupAutomatically, &P::setBackupAutomatically, &P::setDefaultWithBackupAutomatically, &P::removebackupAutomatically, false},
    {"Backup.backupImmediately", &P::backupImmediately, &P::setBackupImmediately, &P::setDefaultWithBackupImmediately, &P::removebackupImmediately, true},
    {"macOS.backup.showWarnings", &P::showWarnings, &P::setShowWarnings, &P::setDefaultWithShowWarnings, &P::removeshowWarnings, false},
    {"macOS.continuouslyUpdateDebugInterface", &P::continuouslyUpdateDebugInterface, &P::setContinuouslyUpdateDebugInterface, &P::setDefaultWithContinuouslyUpdateDebugInterface, &P::removecontinuouslyUpdateDebugInterface, false},
    {"KvBIsBackgroundTaskNotificationsEnabled", &P::isBackgroundTaskNotificationsEnabled, &P::setIsBackgroundTaskNotificationsEnabled, &P::setDefaultWithIsBackgroundTaskNotificationsEnabled, &P::removeisBackgroundTaskNotificationsEnabled, std::nullopt},
    {"macOS.shouldBackupResumeOnStart", &P::shouldBackupResumeOnStart, &P::setShouldBackupResumeOnStart, &P::setDefaultWithShouldBackupResumeOnStart, &P::removeshouldBackupResumeOnStart, false},
    {"macOS.hasPromptedToSendCrashReports", &P::hasPromptedToSendCrashReports, &P::setHasPromptedToSendCrashReports, &P::setDefaultWithHasPromptedToSendCrashReports, &P::removehasPromptedToSendCrashReports, false},
    {"KvScannerTextRecognitionHintShown", &P::scannerTextRecognitionHintShown, &P::setScannerTextRecognitionHintShown, &P::setDefaultWithScannerTextRecognitionHintShown, &P::removescannerTextRecognitionHintShown, std::nullopt},
};
// clang-format on

// A value setting seen through suite values, whatever its C++ type.
struct ValueCase {
    const char* key;
    // The accessors trade in suite values, so settings of different C++ types fit in one table and
    // run through one loop.
    std::function<std::optional<PropertyValue>(P&)> get;
    std::function<void(P&, std::optional<PropertyValue>)> set;
    std::function<void(P&, PropertyValue)> setDefault;
    PropertyValue sample;
    // A value of a kind that the typed getter must refuse. It is written to the file directly,
    // since the typed setter could not produce it.
    PropertyValue wrongKind;
    // The expected default after registerApplicationDefaults, or nullopt where none may appear.
    std::optional<PropertyValue> applicationDefault;
};

// Narrows a suite value to the C++ type of a setting and gives nullopt when the kind does not
// match. The last branch treats every other type as a Dictionary, so a setting of a new type needs
// a branch of its own.
template <class T>
std::optional<T> as(const PropertyValue& value)
{
    if constexpr (std::is_same_v<T, String>) {
        return value.asString() ? std::optional<T>(*value.asString()) : std::nullopt;
    } else if constexpr (std::is_same_v<T, Number>) {
        return Number::fromPropertyValue(value);
    } else if constexpr (std::is_same_v<T, Date>) {
        return value.asDate();
    } else {
        return value.asDictionary() ? std::optional<T>(*value.asDictionary()) : std::nullopt;
    }
}

// The way back from as. A Number supplies its suite value itself, while the other types construct
// a PropertyValue directly.
template <class T>
PropertyValue toValue(const T& value)
{
    if constexpr (std::is_same_v<T, Number>) {
        return value.propertyValue();
    } else {
        return PropertyValue(value);
    }
}

// Callers name T explicitly, which lets them pass a plain literal such as "Camera" for a String
// setting.
template <class T>
ValueCase valueCase(const char* key, std::optional<T> (P::*get)() const, void (P::*set)(std::optional<T>),
                    void (P::*setDefault)(T), T sample, std::optional<PropertyValue> applicationDefault = std::nullopt)
{
    // The closures capture member pointers and take the manager as an argument, so the table can
    // be built before any manager exists. The default setter dereferences the converted value
    // unchecked, so it may only be given a value of kind T, as the sample is. The wrong kind is
    // the integer 5 for text settings and the text "five" for all others.
    ValueCase result{key,
                     [get](P& manager) -> std::optional<PropertyValue> {
                         auto value = (manager.*get)();
                         return value ? std::optional<PropertyValue>(toValue(*value)) : std::nullopt;
                     },
                     [set](P& manager, std::optional<PropertyValue> value) {
                         (manager.*set)(value ? as<T>(*value) : std::nullopt);
                     },
                     [setDefault](P& manager, PropertyValue value) { (manager.*setDefault)(*as<T>(value)); },
                     toValue(sample),
                     std::is_same_v<T, String> ? PropertyValue(std::int64_t{5}) : PropertyValue("five"),
                     std::move(applicationDefault)};
    return result;
}

// The odd nanoseconds make any rounding on the way to the file or the keychain visible. These
// constants must stay above the table that copies them, because objects in one source file are
// initialised in order of definition.
const Date sampleDate = Date{std::chrono::seconds{1700000000} + std::chrono::nanoseconds{123456789}};
// Mixes a date and an integer, so that nested values also have to keep their kinds.
const Dictionary sampleDictionary = {{"device-1", PropertyValue(sampleDate)}, {"count", PropertyValue(3)}};
// Passed to registerApplicationDefaults together with the backup name below, and expected back as
// the defaults of macOS.syncRoot and Backup.Name.
const std::string homeFolder = "/home/tester";
const std::string defaultBackupName = "Tester's computer";

// clang-format off
const std::vector<ValueCase> valueCases = {
    valueCase<String>("AutoUploadFolderName", &P::autoUploadFolderName, &P::setAutoUploadFolderName, &P::setDefaultWithAutoUploadFolderName, "Camera"),
    valueCase<String>("KvBackupOption", &P::backupStartType, &P::setBackupStartType, &P::setDefaultWithBackupStartType, "weekly"),
    valueCase<String>("Backup.Name", &P::backupName, &P::setBackupName, &P::setDefaultWithBackupName, "My backup", PropertyValue(defaultBackupName)),
    valueCase<Date>("KvBackupReminder", &P::nextBackupDate, &P::setNextBackupDate, &P::setDefaultWithNextBackupDate, sampleDate, PropertyValue(Date{std::chrono::seconds{61200}})),
    valueCase<Number>("pincodeFailures", &P::pincodeFailures, &P::setPincodeFailures, &P::setDefaultWithPincodeFailures, Number(3)),
    valueCase<Number>("KvBackupRestoreTimer", &P::appStartsWithoutBackupScreen, &P::setAppStartsWithoutBackupScreen, &P::setDefaultWithAppStartsWithoutBackupScreen, Number(2)),
    valueCase<Number>("KorvanaFilesViewOption", &P::fileManagerViewOption, &P::setFileManagerViewOption, &P::setDefaultWithFileManagerViewOption, Number(1)),
    valueCase<Number>("sortOption", &P::sortOption, &P::setSortOption, &P::setDefaultWithSortOption, Number(4)),
    valueCase<Number>("currentAvailableSpace", &P::quotaAvailable, &P::setQuotaAvailable, &P::setDefaultWithQuotaAvailable, Number(std::int64_t{5'000'000'000})),
    valueCase<Number>("currentUsedSpace", &P::quotaUsed, &P::setQuotaUsed, &P::setDefaultWithQuotaUsed, Number(0.25)),
    valueCase<Dictionary>("lastImageFetchDate", &P::lastImageFetchDate, &P::setLastImageFetchDate, &P::setDefaultWithLastImageFetchDate, sampleDictionary),
    valueCase<Dictionary>("lastVideoFetchDate", &P::lastVideoFetchDate, &P::setLastVideoFetchDate, &P::setDefaultWithLastVideoFetchDate, sampleDictionary),
    valueCase<String>("latestUsedAppVersion", &P::latestUsedAppVersion, &P::setLatestUsedAppVersion, &P::setDefaultWithLatestUsedAppVersion, "2.4.1"),
    valueCase<String>("macOS.syncRoot", &P::syncRoot, &P::setSyncRoot, &P::setDefaultWithSyncRoot, "/home/tester/Korvana", PropertyValue(homeFolder)),
    valueCase<Dictionary>("autoImportDevices", &P::autoImportDevices, &P::setAutoImportDevices, &P::setDefaultWithAutoImportDevices, sampleDictionary),
    valueCase<String>("macOS.lastFileSystemRestoreEventAction", &P::lastFileSystemRestoreEventAction, &P::setLastFileSystemRestoreEventAction, &P::setDefaultWithLastFileSystemRestoreEventAction, "restore"),
    valueCase<Number>("autoUploadMigrationV1Attempts", &P::autoUploadMigrationV1Attempts, &P::setAutoUploadMigrationV1Attempts, &P::setDefaultWithAutoUploadMigrationV1Attempts, Number(2)),
    valueCase<String>("macOS.accountIdFromPreviouslyAuthenticatedUser", &P::accountIdFromPreviouslyAuthenticatedUser, &P::setAccountIdFromPreviouslyAuthenticatedUser, &P::setDefaultWithAccountIdFromPreviouslyAuthenticatedUser, "acc-7"),
    valueCase<Number>("iOS.reviewSessionCount", &P::reviewSessionCount, &P::setReviewSessionCount, &P::setDefaultWithReviewSessionCount, Number(12)),
    valueCase<String>("iOS.lastReviewRequestAppMarketingVersion", &P::lastReviewRequestAppMarketingVersion, &P::setLastReviewRequestAppMarketingVersion, &P::setDefaultWithLastReviewRequestAppMarketingVersion, "2.4"),
};
// clang-format on

class SettingsProperties : public ::testing::Test {
protected:
    // Members are built in the order written here: the configuration home comes before the manager
    // and the file view, and the suite name and keychain exist before the manager takes them.
    ScopedConfigurationHome home_;
    std::string suiteName_ = uniqueSuiteName();
    // Kept by the fixture as well, so tests can inspect or plant items without going through the
    // manager.
    std::shared_ptr<platform::Keychain> keychain_ = platform::Keychain::inMemory();
    KorvanaSettingsManager manager_{suiteName_, false, keychain_};
    // An independent view of the same file: no registered defaults, no manager.
    std::shared_ptr<platform::UserDefaults> file_ = platform::UserDefaults::atPath(testing::suiteFile(suiteName_));
};

TEST_F(SettingsProperties, FlagSettingsStoreUnderTheirKeys)
{
    for (const auto& flag : flagCases) {
        SCOPED_TRACE(flag.key);
        // With no stored value and no default a flag reads as false. This also catches two rows
        // with the same key, because the earlier round leaves a default of true registered in the
        // manager.
        EXPECT_FALSE((manager_.*flag.get)());

        (manager_.*flag.set)(true);
        EXPECT_EQ(file_->object(flag.key), std::optional<PropertyValue>(true));
        EXPECT_TRUE((manager_.*flag.get)());

        // False is stored as false, not removed.
        (manager_.*flag.set)(false);
        EXPECT_EQ(file_->object(flag.key), std::optional<PropertyValue>(false));

        // Written by someone else, read by the manager.
        file_->setBool(flag.key, true);
        // The change came through the other view of the file, so the manager may not answer from a
        // copy made when it last wrote the flag.
        EXPECT_TRUE((manager_.*flag.get)());

        // A registered default answers until a value is stored, and never hides one.
        (manager_.*flag.remove)();
        EXPECT_EQ(file_->object(flag.key), std::nullopt);
        (manager_.*flag.setDefault)(true);
        EXPECT_TRUE((manager_.*flag.get)());
        (manager_.*flag.set)(false);
        // The stored false must win over the registered true. An implementation that mistook false
        // for absent would return the default here.
        EXPECT_FALSE((manager_.*flag.get)());
        (manager_.*flag.remove)();
        // Removing the stored value uncovers the default again, so remove does not mean that the
        // flag turns false.
        EXPECT_TRUE((manager_.*flag.get)());
        EXPECT_EQ(file_->object(flag.key), std::nullopt) << "a registered default is never written";
    }
}

TEST_F(SettingsProperties, ValueSettingsStoreUnderTheirKeys)
{
    for (const auto& value : valueCases) {
        SCOPED_TRACE(value.key);
        // As with the flags, a key used by two rows would fail here, since the earlier row's
        // sample is still registered as its default.
        EXPECT_EQ(value.get(manager_), std::nullopt);

        value.set(manager_, value.sample);
        EXPECT_EQ(file_->object(value.key), std::optional<PropertyValue>(value.sample));
        EXPECT_EQ(value.get(manager_), std::optional<PropertyValue>(value.sample));

        // A value of another kind reads as absent.
        file_->set(value.key, value.wrongKind);
        // No default is registered for this key yet, so nullopt means that the stored value was
        // refused and not converted.
        EXPECT_EQ(value.get(manager_), std::nullopt);

        // Absent removes the key; a registered default never hides a stored value.
        value.set(manager_, std::nullopt);
        EXPECT_EQ(file_->object(value.key), std::nullopt);
        // Registered after the stored value was removed, so the next read can get the sample from
        // nowhere but the default.
        value.setDefault(manager_, value.sample);
        EXPECT_EQ(value.get(manager_), std::optional<PropertyValue>(value.sample));
        EXPECT_EQ(file_->object(value.key), std::nullopt);
    }
}

TEST_F(SettingsProperties, ApplicationDefaultsAreRegisteredForExactlyTheTabledKeys)
{
    registerApplicationDefaults(manager_, ApplicationDefaults{homeFolder, defaultBackupName});
    const auto& suite = manager_.userDefaults();
    for (const auto& flag : flagCases) {
        SCOPED_TRACE(flag.key);
        // This view sees registered defaults, unlike the plain file view. Comparing the rows
        // without a default too exposes a default registered for a key that should have none.
        EXPECT_EQ(suite->object(flag.key),
                  flag.applicationDefault ? std::optional<PropertyValue>(*flag.applicationDefault) : std::nullopt);
        // A flag getter cannot tell an absent value from false, which is why the suite is asked
        // directly as well.
        EXPECT_EQ((manager_.*flag.get)(), flag.applicationDefault.value_or(false));
    }
    for (const auto& value : valueCases) {
        SCOPED_TRACE(value.key);
        // Covers value and kind together. The backup reminder, for example, must be the date 61200
        // s after the epoch, which is 17:00 UTC on 1 January 1970, and not the number 61200.
        EXPECT_EQ(suite->object(value.key), value.applicationDefault);
        EXPECT_EQ(value.get(manager_), value.applicationDefault);
    }
    // Defaults stay in this process: the file holds none of them.
    EXPECT_TRUE(file_->dictionaryRepresentation().empty());
}

TEST_F(SettingsProperties, SyncRootFallsBackToTheDefaultOnlyWhereOneIsRegistered)
{
    manager_.setDefaultWithSyncRoot(homeFolder);
    manager_.setSyncRoot("/data/Korvana");
    // Registering again replaces the earlier default, but the stored path still wins until it is
    // removed. The read after the removal therefore gives /elsewhere and not the home folder.
    manager_.setDefaultWithSyncRoot("/elsewhere");
    EXPECT_EQ(manager_.syncRoot(), "/data/Korvana");
    manager_.setSyncRoot(std::nullopt);
    EXPECT_EQ(manager_.syncRoot(), "/elsewhere");

    // A second process (here: a second manager on its own view of the file)
    // registered nothing and reads absent.
    KorvanaSettingsManager extension(KvSettingsUserDefaultsProtocol::forUserDefaults(file_), suiteName_, false,
                                     keychain_);
    // The manager above did register a default for the same file and suite name, so defaults
    // belong to the suite object in use and are not shared through the file.
    EXPECT_EQ(extension.syncRoot(), std::nullopt);
}

struct KeychainCase {
    const char* key;
    // The closures hide the setting's type. That is why reading back is a yes or no question here
    // and not a returned value.
    std::function<void(P&)> set;
    std::function<void(P&)> clear;
    std::function<bool(P&)> readsBack;
    std::function<bool(P&)> readsAbsent;
    // The exact bytes expected in the keychain, compared without the manager's own decoding.
    std::string payload;
};

// Turns the typed accessors and a sample into closures. The sample is copied into them, so a case
// does not depend on the arguments it was built from.
template <class T>
KeychainCase keychainCase(const char* key, std::optional<T> (P::*get)() const, void (P::*set)(std::optional<T>),
                          T sample, std::string payload)
{
    return KeychainCase{key,
                        [set, sample](P& manager) { (manager.*set)(sample); },
                        [set](P& manager) { (manager.*set)(std::nullopt); },
                        [get, sample](P& manager) { return (manager.*get)() == std::optional<T>(sample); },
                        [get](P& manager) { return !(manager.*get)().has_value(); },
                        std::move(payload)};
}

TEST_F(SettingsProperties, KeychainSettingsAreItemsOfTheCurrentAccount)
{
    // clang-format off
    const std::vector<KeychainCase> cases = {
        keychainCase<Data>("KvBUserKey", &P::userKey, &P::setUserKey, bytes("protected-key"), "protected-key"),
        keychainCase<Data>("KvBUserPlainKey", &P::userPlainKey, &P::setUserPlainKey, bytes("plain-key"), "plain-key"),
        keychainCase<String>("KvBUserKeyPassword", &P::userKeyPassword, &P::setUserKeyPassword, "pässword", "pässword"),
        keychainCase<Date>("macOS.latestBackupDate", &P::latestBackupDate, &P::setLatestBackupDate, sampleDate, "2023-11-14T22:13:20.123456789Z"),
        keychainCase<Data>("macOS.selectiveSyncPaths", &P::selectiveSyncPaths, &P::setSelectiveSyncPaths, bytes(R"(["/a"])"), R"(["/a"])"),
        keychainCase<Data>("macOS.latestBackupStatus", &P::latestBackupStatus, &P::setLatestBackupStatus, bytes(R"({"ok":true})"), R"({"ok":true})"),
    };
    // clang-format on
    manager_.setAccountId("acc-1");
    // A round ends by deleting its item and leaves acc-1 current, which is the state the next
    // round starts from.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.key);
        const std::string service = suiteName_ + "." + item.key;
        item.set(manager_);
        // Asks the keychain directly under the account acc-1, so a setter that filled nothing but
        // the cache would fail here.
        auto stored = keychain_->fetch(service, "acc-1");
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(std::string(stored->begin(), stored->end()), item.payload);
        EXPECT_TRUE(item.readsBack(manager_));

        // Another account does not see it; switching back does.
        manager_.setAccountId("acc-2");
        // The value for acc-1 was read a moment ago and may be cached. A cache that ignored the
        // account would hand it to acc-2.
        EXPECT_TRUE(item.readsAbsent(manager_));
        manager_.setAccountId("acc-1");
        EXPECT_TRUE(item.readsBack(manager_));

        // Read from the keychain, not from the cache.
        manager_.clearCachedValues();
        // The cache is empty now, so this is the step that decodes the stored bytes, for instance
        // the date text back into a time point with its nanoseconds.
        EXPECT_TRUE(item.readsBack(manager_));

        item.clear(manager_);
        EXPECT_FALSE(keychain_->fetch(service, "acc-1").has_value());
        // A delete that left the cached value in place would pass the keychain check above and
        // fail here.
        EXPECT_TRUE(item.readsAbsent(manager_));
    }
}

TEST_F(SettingsProperties, SettersAnnounceChangesAroundTheWrite)
{
    std::vector<std::string> events;
    // The observer reads a setting from inside the callback, so notifying must allow calls back
    // into the manager. The token has to stay alive for as long as events are expected.
    auto token = manager_.addObserver([&](std::string_view property, ChangePhase phase) {
        // The write is not visible before it happens and is visible after.
        const bool written = manager_.showBadgesInFinder();
        // The digit reflects showBadgesInFinder whatever property is announced. It tells before
        // from after for the first pair alone and stays 1 later on.
        events.push_back(std::string(property) + (phase == ChangePhase::willChange ? " will " : " did ")
                         + (written ? "1" : "0"));
    });
    manager_.setShowBadgesInFinder(true);
    manager_.removeshowBadgesInFinder(); // no notification
    manager_.setDefaultWithShowBadgesInFinder(true); // no notification
    manager_.setSyncRoot("/x");
    manager_.setUserKey(bytes("k"));
    manager_.setExternalSharePassword("secret", "share"); // no notification
    manager_.setLastLoggedInAccountId("acc-9");
    // The flag was removed, but its default of true was then registered, so the later events still
    // carry 1. The last setter writes through persistedAccountId, whose pair is therefore nested
    // inside its own; swapping the notification and the write would break this order.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "showBadgesInFinder will 0", "showBadgesInFinder did 1", "syncRoot will 1",
                          "syncRoot did 1", "userKey will 1", "userKey did 1", "lastLoggedInAccountId will 1",
                          "persistedAccountId will 1", "persistedAccountId did 1", "lastLoggedInAccountId did 1"}));

    // Ends the subscription. Otherwise setting the sync root would add two events and make twelve.
    token.reset();
    manager_.setSyncRoot("/y");
    EXPECT_EQ(events.size(), 10u);
}

TEST_F(SettingsProperties, KeyedDictionariesKeepTheirOtherEntries)
{
    manager_.setAccountId("acc-1");
    manager_.setExternalSharePassword("one", "share-1");
    manager_.setExternalSharePassword("two", "share-2");
    manager_.setRememberableItem("remembered", "share-1");
    // Both dictionaries use the entry name share-1, so getting two different texts shows that they
    // are separate items.
    EXPECT_EQ(manager_.fetchExternalSharePassword("share-1"), "one");
    EXPECT_EQ(manager_.fetchRememberableItem("share-1"), "remembered");

    // The item is a JSON object of text values under the account.
    EXPECT_EQ(keychain_->fetch(suiteName_ + ".KvBExternalShares", "acc-1").value(),
              bytes(R"({"share-1":"one","share-2":"two"})"));

    // Setting nullopt removes one entry from the dictionary and writes the rest back, so share-2
    // must still be there afterwards.
    manager_.setExternalSharePassword(std::nullopt, "share-1");
    EXPECT_EQ(manager_.fetchExternalSharePassword("share-1"), std::nullopt);
    EXPECT_EQ(manager_.fetchExternalSharePassword("share-2"), "two");

    // Removing the last entry still writes an (empty) dictionary.
    manager_.setExternalSharePassword(std::nullopt, "share-2");
    EXPECT_EQ(keychain_->fetch(suiteName_ + ".KvBExternalShares", "acc-1").value(), bytes("{}"));

    manager_.setExternalSharePassword("three", "share-3");
    // Unlike clearing the last entry, this deletes the keychain item itself. The cached dictionary
    // has to go with it, or the read of share-3 below would still succeed.
    manager_.removeExternalSharePasswords();
    EXPECT_FALSE(keychain_->fetch(suiteName_ + ".KvBExternalShares", "acc-1").has_value());
    EXPECT_EQ(manager_.fetchExternalSharePassword("share-3"), std::nullopt);
    // The other dictionary lives under its own service and must not be affected by the removal.
    EXPECT_EQ(manager_.fetchRememberableItem("share-1"), "remembered");
    manager_.removeRememberableItems();
    EXPECT_EQ(manager_.fetchRememberableItem("share-1"), std::nullopt);

    // An item that is not a text dictionary answers nothing.
    for (const char* payload : {R"({"a":1})", "[]", "not json"}) {
        SCOPED_TRACE(payload);
        ASSERT_TRUE(keychain_->save(suiteName_ + ".KvBRememberableItems", "acc-1", bytes(payload)).has_value());
        // The payload was saved past the manager, so a dictionary cached in an earlier round must
        // be dropped before the read.
        manager_.clearCachedValues();
        // The first payload does contain an entry named a, but its value is a number. One value of
        // the wrong kind makes the whole item unreadable, so no text 1 comes back.
        EXPECT_EQ(manager_.fetchRememberableItem("a"), std::nullopt);
    }
}

} // namespace
} // namespace korvana::settings
