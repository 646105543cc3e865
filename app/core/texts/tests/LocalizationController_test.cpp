/*
 * Tests the table of localised texts and the filling of its format texts. Helpers derive an
 * accessor's name from its key, and the first test checks the listed entries against that rule or
 * the table of exceptions. The next tests read texts through controllers on the default, a marked,
 * an empty and an overridden table. The last two run formatText, on the texts themselves and on
 * small samples, and capture the "GUI" log to see which calls warn.
 */
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaAppTexts/TextFormat.h>

#include "LogTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

// Maps the first part of a key to the prefix of its accessors. A new key group needs an entry
// here, since accessorByRule looks it up with at(), which throws for an unknown group and fails
// the test. "Error" has no entry because its groups are abbreviated separately.
const std::map<std::string, std::string>& groupPrefixes()
{
    static const std::map<std::string, std::string> prefixes{
        {"App", "app"},         {"MenuBar", "mb"},        {"UserNotification", "un"}, {"Onboarding", "ob"},
        {"Preferences", "pr"},  {"General", "ge"},        {"Sync", "sy"},             {"SelectiveSync", "ss"},
        {"Reachability", "ra"}, {"BackupRestore", "br"},  {"Share", "sh"},            {"ShareItem", "shItem"},
        {"SharePassword", "shPassword"}, {"AutoUpload", "au"}, {"SoftwareUpdate", "su"}, {"Crypto", "cr"},
        {"ConnectionDoctor", "cd"}};
    return prefixes;
}

// Splits a key at its dots, so "MenuBar.MenuItem.Quit" gives three parts. The result holds at
// least one part, even for an empty key, so callers may read parts[0] without a check.
std::vector<std::string> keyParts(std::string_view key)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        parts.emplace_back(key.substr(start, dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

/// The accessor name the naming rule gives a key: the group's prefix and the
/// other parts run together; error keys "Error.<group>.<stem>.<part>" give
/// "er" + the group's abbreviation + stem + part.
std::string accessorByRule(std::string_view key)
{
    const auto parts = keyParts(key);
    std::string name;
    std::size_t rest = 1;
    if (parts[0] == "Error") {
        static const std::map<std::string, std::string> abbreviations{
            {"API", "API"}, {"Business", "Bus"}, {"Upload", "Upl"}, {"Store", "Sto"}, {"Sync", "Syn"}};
        // "Error.Business.UnableToSave.FailureReason" starts as "erBus" and, with the parts from
        // index 2 on, ends as "erBusUnableToSaveFailureReason". An error group missing from the
        // map above makes at() throw.
        name = "er" + abbreviations.at(parts[1]);
        rest = 2;
    } else {
        name = groupPrefixes().at(parts[0]);
    }
    // Parts are joined without separators or change of case: "Onboarding.Label.Title.1" becomes
    // "obLabelTitle1".
    for (std::size_t i = rest; i < parts.size(); ++i) {
        name += parts[i];
    }
    return name;
}

// The accessors whose names do not follow the rule, with the keys they read.
const std::map<std::string, std::string> accessorExceptions{
    {"unSyncEventSystemFolderMoveActionRevertTitle", "UserNotification.SyncEvent.SystemFolder.MoveActionRevertedTitle"},
    {"unSyncEventSystemFolderMoveActionRevertInformative",
     "UserNotification.SyncEvent.SystemFolder.MoveActionRevertedInformative"},
    {"unSyncEventRegularItemMoveActionRevertTitle", "UserNotification.SyncEvent.RegularItem.MoveActionRevertedTitle"},
    {"unSyncEventRegularItemMoveActionRevertInformative",
     "UserNotification.SyncEvent.RegularItem.MoveActionRevertedInformative"},
    {"brLabelBackupItems", "BackupRestore.Label.Items"},
    {"brLabelBackupPreviewProgress", "BackupRestore.Label.PreviewProgress"},
    {"brLabelBackupDate", "BackupRestore.Label.Date"},
    {"brButtonRestore", "BackupRestore.Button.RestoreRestore"},
    {"syAlertRestoreIncompleteMessage", "BackupRestore.Alert.RestoreIncompleteMessage"},
    {"syAlertRestoreIncompleteInformative", "BackupRestore.Alert.RestoreIncompleteInformative"},
    {"syAlertRestoreStillRunningMessage", "BackupRestore.Alert.RestoreStillRunningMessage"},
    {"syAlertRestoreStillRunningFromQuitInformative", "BackupRestore.Alert.RestoreStillRunningInformative"},
    {"syAlertRestoreStillRunningFromSignOutInformative", "BackupRestore.Alert.RestoreStillRunningFromSignOutInformative"},
    {"shItemAlertUnableToShareNonSyncItemInformative", "ShareItem.Alert.UnableToShareNonSyncedItemInformative"},
    {"syAlertNotEnoughDiskSpaceToSyncButtonPauseSync", "Sync.AlertButton.PauseSync"},
    {"auIncludesVideoAnd", "AutoUpload.Import.IncludesVideoAnd.Text"},
    {"auIncludesVideoOr", "AutoUpload.Import.IncludesVideoOr.Text"},
    {"suCheckBoxAutomaticallyCheckForUpdates", "SoftwareUpdate.CheckBox.CheckForUpdates"},
    {"suTestUpdateChannelEnableLabel", "SoftwareUpdate.Label.EnableTestUpdateChannel"},
    {"auPromptHeadlineText", "AutoUpload.Prompt.Headline"},
    {"auPromptNeverForThisDeviceButton", "AutoUpload.Button.NeverForThisDevice.Text"},
    {"auPromptStartImportButton", "AutoUpload.Button.StartImport.Text"},
    {"auMessageTitleImportComplete", "AutoUpload.Dialog.ImportCompleted.Title"},
    {"auMessageTitleNotEnoughStorage", "AutoUpload.Dialog.NotEnoughStorage.Title"},
    {"auMessageTitleLockedAppleDevice", "AutoUpload.Dialog.LockedDevice.Title"},
    {"auMessageTitleImportIncomplete", "AutoUpload.Dialog.ImportImcompleted.Title"},
    {"auMessageTitleFolderNotInSync", "AutoUpload.Dialog.folderNotInSync.Title"},
    {"auMessageTitleRootFolderFailure", "AutoUpload.Dialog.rootFolderFailure.Title"},
    {"auMessageTitleInsufficientBackupStorage", "BackupRestore.Dialog.insufficientStorage.Title"},
    {"auMessageTextImportComplete", "AutoUpload.Dialog.ImportCompleted.Text"},
    {"auMessageTextNotEnoughStorage", "AutoUpload.Dialog.NotEnoughStorage.Text"},
    {"auMessageTextLockedAppleDevice", "AutoUpload.Dialog.LockedDevice.Text"},
    {"auMessageTextImportIncomplete", "AutoUpload.Dialog.ImportImcompleted.Text"},
    {"auMessageTextFolderNotInSync", "AutoUpload.Dialog.folderNotInSync.Text"},
    {"auMessageTextRootFolderFailure", "AutoUpload.Dialog.rootFolderFailure.Text"},
    {"auMessageTextInsufficientBackupStorage", "BackupRestore.Dialog.insufficientStorage.Text"},
    {"auNotificationTitleNoMediaFound", "AutoUpload.Notification.NoMediaFound.Title"},
    {"auNotificationTitleNoNewMediaFound", "AutoUpload.Notification.NoNewMediaFound.Title"},
    {"auNotificationTitleImportComplete", "AutoUpload.Notification.ImportCompleted.Title"},
    {"auNotificationTitleNotEnoughStorage", "AutoUpload.Notification.NotEnoughStorage.Title"},
    {"auNotificationTitleLockedAppleDevice", "AutoUpload.Notification.LockedAppleDevice.Title"},
    {"auNotificationTextNoMediaFound", "AutoUpload.Notification.NoMediaFound.Text"},
    {"auNotificationTextNoNewMediaFound", "AutoUpload.Notification.NoNewMediaFound.Text"},
    {"auNotificationTextImportComplete", "AutoUpload.Notification.ImportCompleted.Text"},
    {"auNotificationTextNotEnoughStorage", "AutoUpload.Notification.NotEnoughStorage.Text"},
    {"auNotificationTextLockedAppleDevice", "AutoUpload.Notification.LockedAppleDevice.Text"},
    {"auImportProgressFormatText", "AutoUpload.Import.Progress.Text"},
    {"cdDebugMenuShowDatabaseButton", "ConnectionDoctor.DebugMenu.Button.ShowDatabase"},
    {"cdDebugMenuCrashButton", "ConnectionDoctor.DebugMenu.Button.TestCrash"},
};

// The checks use EXPECT, so the walk goes on after a mismatch and reports the others in the same
// run.
TEST(LocalizationControllerList, EveryAccessorReadsTheKeyItsNameGivesOrItsListedException)
{
    std::map<std::string, std::size_t> perGroup;
    std::set<std::string> keys;
    std::set<std::string> accessors;
    std::size_t exceptionsSeen = 0;
    for (const TextEntry& entry : LocalizationController::entries()) {
        const std::string accessor(entry.accessor);
        const std::string key(entry.key);
        EXPECT_TRUE(keys.insert(key).second) << "twice: " << key;
        EXPECT_TRUE(accessors.insert(accessor).second) << "twice: " << accessor;
        // The exception is looked up by accessor, and a listed one is checked only against its
        // listed key. For cdDebugMenuCrashButton the rule would give cdDebugMenuButtonTestCrash,
        // so without its exception the other branch would fail.
        if (const auto exception = accessorExceptions.find(accessor); exception != accessorExceptions.end()) {
            EXPECT_EQ(key, exception->second);
            ++exceptionsSeen;
        } else {
            EXPECT_EQ(accessor, accessorByRule(key)) << key;
        }
        const auto parts = keyParts(key);
        // Counts by the key's group, not by the accessor's prefix: syAlertRestoreIncompleteMessage
        // reads a BackupRestore key and counts there. Error keys are counted under their first two
        // parts, such as "Error.API".
        ++perGroup[parts[0] == "Error" ? "Error." + parts[1] : parts[0]];
    }
    // Catches a stale exception: one whose accessor is no longer among the entries is not met in
    // the loop and leaves the count short.
    EXPECT_EQ(exceptionsSeen, accessorExceptions.size());
    // Adding or removing a key means changing the number of its group here. The maps are compared
    // whole, so a new or vanished group fails as well as a wrong count.
    const std::map<std::string, std::size_t> expected{
        {"App", 4},           {"MenuBar", 47},      {"UserNotification", 25}, {"Onboarding", 33},
        {"Preferences", 6},   {"General", 16},      {"Sync", 30},             {"SelectiveSync", 11},
        {"Reachability", 3},  {"BackupRestore", 100}, {"Share", 10},          {"ShareItem", 48},
        {"SharePassword", 8}, {"AutoUpload", 45},   {"SoftwareUpdate", 12},   {"Crypto", 19},
        {"ConnectionDoctor", 15}, {"Error.API", 45}, {"Error.Business", 49},  {"Error.Upload", 15},
        {"Error.Store", 3},   {"Error.Sync", 22}};
    EXPECT_EQ(perGroup, expected);
}

TEST(LocalizationControllerList, AddressKeysAreEmptyAndEveryOtherKeyHasAnEnglishText)
{
    const LocalizationController texts;
    for (const TextEntry& entry : LocalizationController::entries()) {
        // The ending of the key alone decides which check applies, so a new key that ends in "URL"
        // is treated as an address and not asked for an English text.
        if (entry.key.ends_with("URL")) {
            EXPECT_EQ(texts.text(entry.key), "") << entry.key;
        } else {
            EXPECT_FALSE(entry.englishText.empty()) << entry.key;
            EXPECT_EQ(texts.text(entry.key), entry.englishText);
        }
    }
}

TEST(LocalizationController, AccessorsReadTheirKeysExactlyAsListedMisspellingsIncluded)
{
    // A table whose text is the key with a mark shows which key an accessor read.
    StringTable::Entries marked;
    // The brackets also tell a hit from the fallback: a missing key comes back bare, so an
    // accessor asking for a respelled "AutoUpload.Dialog.ImportIncompleted.Title" would return it
    // without brackets and fail.
    for (const TextEntry& entry : LocalizationController::entries()) {
        marked.emplace(entry.key, "<" + std::string(entry.key) + ">");
    }
    const LocalizationController texts(std::make_shared<const StringTable>(std::move(marked)));
    struct Case {
        std::string actual;
        std::string key;
    };
    // A sample, not the full list: plain names, a numbered part, listed exceptions and three of
    // the error groups.
    const Case cases[] = {
        {texts.mbMenuItemQuit(), "MenuBar.MenuItem.Quit"},
        {texts.obLabelTitle1(), "Onboarding.Label.Title.1"},
        {texts.shItemButtonCopy(), "ShareItem.Button.Copy"},
        {texts.auMessageTitleImportIncomplete(), "AutoUpload.Dialog.ImportImcompleted.Title"},
        {texts.brButtonRestore(), "BackupRestore.Button.RestoreRestore"},
        {texts.syAlertRestoreStillRunningFromQuitInformative(), "BackupRestore.Alert.RestoreStillRunningInformative"},
        {texts.ssAlertNotEnoughDiskSpaceInformativeText(), "SelectiveSync.Alert.NotEnoughDiskSpace.InformativeText"},
        {texts.erBusUnableToSaveFailureReason(), "Error.Business.UnableToSave.FailureReason"},
        {texts.erAPIGenericDescription(), "Error.API.Generic.Description"},
        {texts.erSynTooManyRepeatedUploadsDescription(), "Error.Sync.TooManyRepeatedUploads.Description"},
        {texts.auOKButton(), "AutoUpload.Button.OK"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, "<" + c.key + ">");
    }
    EXPECT_EQ(texts.obQzNoLongerAuthorizedURL(), "");
    EXPECT_EQ(texts.erAPIQzNotAuthorizedDescription(), "");
    EXPECT_EQ(texts.textForAccessor("cdDebugMenuCrashButton"), "<ConnectionDoctor.DebugMenu.Button.TestCrash>");
    // auOKButton is a second name for auButtonOK, the name the rule gives "AutoUpload.Button.OK";
    // both have to read that key.
    EXPECT_EQ(texts.textForAccessor("auOKButton"), texts.auButtonOK());
    EXPECT_EQ(texts.textForAccessor("noSuchAccessor"), std::nullopt);
}

TEST(LocalizationController, AMissingKeyYieldsTheKeyWhileAPresentEmptyTextStaysEmpty)
{
    const LocalizationController empty(std::make_shared<const StringTable>(StringTable::Entries{}));
    EXPECT_EQ(empty.mbMenuItemQuit(), "MenuBar.MenuItem.Quit");
    EXPECT_EQ(empty.syAlertRestoreStillRunningFromQuitInformative(), "BackupRestore.Alert.RestoreStillRunningInformative");
    EXPECT_EQ(empty.erUplNotFoundDescription(), "Error.Upload.NotFound.Description");
    EXPECT_EQ(empty.obQzNoLongerAuthorizedURL(), "");

    const LocalizationController builtIn;
    {
        // The capture has to exist before the first read, since only that read is logged: two
        // reads of the same missing key give back the key twice but leave one record.
        platform::testing::LogCapture log("GUI");
        EXPECT_EQ(builtIn.text("No.Such.Key.Once"), "No.Such.Key.Once");
        EXPECT_EQ(builtIn.text("No.Such.Key.Once"), "No.Such.Key.Once");
        // ASSERT ends the test here on a wrong count, as the next line would index an empty list
        // if nothing was logged.
        ASSERT_EQ(log.records().size(), 1U);
        EXPECT_NE(log.records()[0].message.find("No.Such.Key.Once"), std::string::npos);
    }
    EXPECT_EQ(builtIn.geLabelPrivacyPolicyURL(), "");
    // withOverrides gives a table in which the given text replaces the built-in one. The
    // controller below takes a shared copy of it, and the accessor has to return the override.
    const StringTable deployed = StringTable::builtIn()->withOverrides({{"General.Label.PrivacyPolicyURL", "https://k.test/p"}});
    EXPECT_EQ(LocalizationController(std::make_shared<const StringTable>(deployed)).geLabelPrivacyPolicyURL(),
              "https://k.test/p");
}

TEST(LocalizationController, FormatTextsCarryTheirPlaceholdersInOrder)
{
    // Filled with marked arguments, each format text must show them in the
    // order its users pass them.
    const LocalizationController texts;
    struct Case {
        std::string format;
        std::vector<FormatArgument> arguments;
        std::vector<std::string> inOrder;
    };
    // The angle marks keep an argument from being found in the fixed words of a text, and the two
    // counts share no digits, so neither can be found inside the other.
    const std::vector<Case> cases{
        {texts.geLabelUserName(), {"‹name›"}, {"‹name›"}},
        {texts.geLabelVersion(), {"‹version›"}, {"‹version›"}},
        {texts.geLabelStorageUsed(), {"‹used›", "‹overall›"}, {"‹used›", "‹overall›"}},
        {texts.brLabelRestoreProgress(), {"‹done›", "‹total›"}, {"‹done›", "‹total›"}},
        {texts.brLabelBackupProgress(), {"‹done›", "‹total›"}, {"‹done›", "‹total›"}},
        {texts.brLabelBackupPreviewProgress(), {"‹percent›"}, {"‹percent›"}},
        {texts.brLabelBackupDateFailed(), {"‹date›"}, {"‹date›"}},
        {texts.brLabelBackupDateSkipped(), {"‹date›"}, {"‹date›"}},
        {texts.mbMenuItemLatestBackup(), {"‹status›"}, {"‹status›"}},
        {texts.mbMenuItemUploadQueueCount(), {std::int64_t{9876}, std::int64_t{54321}}, {"9876", "54321"}},
        {texts.mbMenuItemDownloadQueueCount(), {std::int64_t{9876}, std::int64_t{54321}}, {"9876", "54321"}},
        {texts.mbMenuItemNextBackup(), {"‹date›"}, {"‹date›"}},
        {texts.shItemLabelShareViaEmail(), {"‹name›"}, {"‹name›"}},
    };
    // Starts after the texts are read, so the records checked at the end come from the formatText
    // calls alone.
    platform::testing::LogCapture log("GUI");
    for (const Case& c : cases) {
        const std::string filled = formatText(c.format, c.arguments);
        // Each search starts behind the previous hit, which is what checks the order: for "‹total›
        // of ‹done›" the first search finds "‹done›" and the second, starting after it, no longer
        // finds "‹total›".
        std::size_t from = 0;
        for (const std::string& expected : c.inOrder) {
            const std::size_t at = filled.find(expected, from);
            // Stops the test on a miss, because `from` would otherwise be computed from npos.
            ASSERT_NE(at, std::string::npos) << c.format << " → " << filled;
            from = at + expected.size();
        }
        // A percent sign left over means a placeholder formatText did not know. These texts may
        // not contain "%%" either, as it would come out as a percent sign.
        EXPECT_EQ(filled.find('%'), std::string::npos) << filled;
    }
    // Catches a text with more placeholders than its users pass arguments, which formatText fills
    // with nothing and logs.
    EXPECT_TRUE(log.records().empty());
}

TEST(TextFormat, FillsEachKindOfPlaceholderAndLogsOneLineForAFormatShortOfArguments)
{
    struct Case {
        std::string_view format;
        std::vector<FormatArgument> arguments;
        std::string_view expected;
        std::size_t logLines;
    };
    // The conversion does not have to match the argument's type: "%@" takes a number and "%lld" a
    // text, each written as it is. Extra arguments are ignored without a log line, and a position
    // can be used twice, as in "%1$lld/%1$lld".
    const Case cases[] = {
        {"Hello %@!", {"you"}, "Hello you!", 0},
        {"%lld of %lld", {std::int64_t{3}, std::int64_t{-7}}, "3 of -7", 0},
        {"%i items", {std::int64_t{12}}, "12 items", 0},
        {"%d and %ld", {std::int64_t{1}, std::int64_t{2}}, "1 and 2", 0},
        {"%2$@ before %1$@", {"one", "two"}, "two before one", 0},
        {"%1$lld/%1$lld", {std::int64_t{5}}, "5/5", 0},
        {"100%% sure, %@", {"yes"}, "100% sure, yes", 0},
        {"%@ is %@", {std::int64_t{42}, "a number"}, "42 is a number", 0},
        {"%lld", {"text"}, "text", 0},
        {"50% off %q", {}, "50% off %q", 0},
        {"trailing %", {}, "trailing %", 0},
        {"no placeholders", {"extra"}, "no placeholders", 0},
        {"%0$@|%99999999999999999999$@", {"a"}, "%0$@|%99999999999999999999$@", 0},
        // Short of arguments: the missing ones stay empty.
        {"%@ of %@", {"1"}, "1 of ", 1},
        {"%lld of %lld", {}, " of ", 1},
        {"%3$@!", {"a", "b"}, "!", 1},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case, so that log lines of earlier cases do not count towards
        // this one.
        platform::testing::LogCapture log("GUI");
        EXPECT_EQ(formatText(c.format, c.arguments), c.expected) << c.format;
        EXPECT_EQ(log.records().size(), c.logLines) << c.format;
    }
}

} // namespace
} // namespace korvana::app
