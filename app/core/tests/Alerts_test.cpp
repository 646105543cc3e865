/*
 * Checks the application's alerts, the crash report question and the presentation of errors
 * against scripted doubles, without a window system. A test queues button answers in
 * ScriptedAlerts, runs the code, then reads back what was shown and whether it was a sheet.
 * Doubles for the browser, the consent store and the log record the side effects. Most tests loop
 * over a table of cases and build fresh doubles for each, so no answer or record leaks into the
 * next case.
 */
#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/AppAlerts.h>
#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/ErrorPresentation.h>
#include <KorvanaAppCore/ErrorTexts.h>
#include <KorvanaAppCore/PromptForCrashReportsController.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>
#include <KorvanaPlatform/RunLoop.h>

#include "LogTestSupport.h"
#include "support/ConsentInMemory.h"
#include "support/ScriptedAlerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;

using testing::ScriptedAlerts;

// An empty window is enough here, because the tests look at whether a window was passed, not at
// what it does.
class SomeWindow final : public AlertWindow {};

/// A table without entries: every text shows its key.
std::shared_ptr<const StringTable> keysOnlyTable()
{
    // With keys shown in place of texts, the expectations name the exact entry an alert reads and
    // do not change when a wording does.
    return std::make_shared<const StringTable>(StringTable::Entries{});
}

// Buttons are compared as an ordered list of title and key equivalent, since the answer codes
// refer to positions. An empty list means that the alert names no button of its own, as in both
// not-enough-space alerts.
TEST(AppAlerts, EachAlertReadsItsTextsAndButtonsInOrder)
{
    const LocalizationController texts(keysOnlyTable());
    struct Case {
        Alert alert;
        std::string message;
        std::string informative;
        std::vector<AlertButton> buttons;
    };
    // Skipping a backup is the one alert in this table with explicit keys: return confirms and
    // escape cancels. The others leave the key equivalent empty.
    const std::string r = std::string(returnKeyEquivalent);
    const std::string e = std::string(escapeKeyEquivalent);
    const Case cases[] = {
        {AppAlerts::noConnectionAlert(texts), "Reachability.Alert.NoConnectionMessage",
         "Reachability.Alert.NoConnectionInformative", {{"Reachability.AlertButton.NoConnectionOK", ""}}},
        {AppAlerts::backupQuotaViolationAlert(texts), "Sync.Alert.BackupQuotaViolationMessage",
         "Sync.Alert.BackupQuotaViolationInformative", {{"Sync.AlertButton.OK", ""}, {"Sync.AlertButton.Upgrade", ""}}},
        {AppAlerts::skipBackupAlert(texts), "BackupRestore.Alert.SkipBackupMessage",
         "BackupRestore.Alert.SkipBackupInformative",
         {{"BackupRestore.AlertButton.SkipBackup", r}, {"BackupRestore.AlertButton.Cancel", e}}},
        {AppAlerts::notEnoughSpaceToBackupAlert(texts), "BackupRestore.Alert.NotEnoughSpaceToBackupMessage",
         "BackupRestore.Alert.NotEnoughSpaceToBackupInformative", {}},
        {AppAlerts::notEnoughSpaceToRestoreAlert(texts), "BackupRestore.Alert.NotEnoughSpaceToRestoreMessage",
         "BackupRestore.Alert.NotEnoughSpaceToRestoreInformative", {}},
        {AppAlerts::restoreStillRunningOnSignOutAlert(texts), "BackupRestore.Alert.RestoreStillRunningMessage",
         "BackupRestore.Alert.RestoreStillRunningFromSignOutInformative",
         {{"General.Button.SignOut", ""}, {"BackupRestore.Button.Cancel", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.alert.messageText, c.message);
        EXPECT_EQ(c.alert.informativeText, c.informative);
        EXPECT_EQ(c.alert.buttons, c.buttons);
    }
}

// Covers both confirming alerts in all four combinations of sheet or modal and first or second
// button. The callback is expected once for the first button and not at all for the second,
// whichever way the alert is shown.
TEST(AppAlerts, ConfirmingAlertsActOnTheFirstButtonOnlyAndUseTheWindowWhenGiven)
{
    struct Case {
        const char* name;
        bool withWindow;
        int answer;
        int actions;
    };
    const Case cases[] = {
        {"sheet, first", true, alertFirstButtonReturn, 1},
        {"sheet, second", true, alertSecondButtonReturn, 0},
        {"modal, first", false, alertFirstButtonReturn, 1},
        {"modal, second", false, alertSecondButtonReturn, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto alerts = std::make_shared<ScriptedAlerts>();
        AppAlerts appAlerts(alerts, std::make_shared<platform::RecordingBrowserLauncher>());
        const std::shared_ptr<AlertWindow> window = c.withWindow ? std::make_shared<SomeWindow>() : nullptr;
        int cancelled = 0;
        int signedOut = 0;
        // One answer for each of the two alerts raised below; both get the same one, so a single
        // expected count serves both callbacks.
        alerts->answers = {c.answer, c.answer};
        appAlerts.skipBackup(window, [&] { ++cancelled; });
        appAlerts.restoreStillRunningOnSignOut(window, [&] { ++signedOut; });
        EXPECT_EQ(cancelled, c.actions);
        EXPECT_EQ(signedOut, c.actions);
        // This has to be an ASSERT: the lines below index the entries and would read past the end
        // if an alert were missing.
        ASSERT_EQ(alerts->shown.size(), 2u);
        EXPECT_EQ(alerts->shown[0].asSheet, c.withWindow);
        EXPECT_EQ(alerts->shown[1].asSheet, c.withWindow);
    }
}

// noConnection has to return before its alert appears. Nothing runs the main loop between the call
// and the first check, so an alert already recorded there would have been shown inside the call.
TEST(AppAlerts, NoConnectionIsShownByALaterMainQueueTask)
{
    for (const bool withWindow : {false, true}) {
        auto alerts = std::make_shared<ScriptedAlerts>();
        alerts->answers = {alertFirstButtonReturn};
        AppAlerts appAlerts(alerts, std::make_shared<platform::RecordingBrowserLauncher>(), keysOnlyTable());
        appAlerts.noConnection(withWindow ? std::make_shared<SomeWindow>() : nullptr);
        EXPECT_TRUE(alerts->shown.empty()) << "the caller returns before the alert shows";
        // Running the main loop lets the queued task execute. The ten seconds are an upper limit
        // for a failing run; the wait ends as soon as the alert is recorded.
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !alerts->shown.empty(); }, 10s));
        EXPECT_EQ(alerts->shown.front().alert.messageText, "Reachability.Alert.NoConnectionMessage");
        EXPECT_EQ(alerts->shown.front().asSheet, withWindow);
    }
}

// The second button opens the upgrade page, provided the configured address passes the check. Each
// address refused here fails in its own way: empty, no address at all, a scheme other than https,
// a missing host, or a space in the path. The valid address with the first button shows that the
// answer matters too.
TEST(AppAlerts, UpgradeOpensOnlyAValidAddressAndOnlyOnTheSecondButton)
{
    struct Case {
        std::string address;
        int answer;
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {"https://korvana.example/upgrade?from=app", alertSecondButtonReturn, {"https://korvana.example/upgrade?from=app"}},
        {"https://korvana.example/upgrade", alertFirstButtonReturn, {}},
        {"", alertSecondButtonReturn, {}},
        {"not an address", alertSecondButtonReturn, {}},
        {"javascript:alert(1)", alertSecondButtonReturn, {}},
        {"https:///no-host", alertSecondButtonReturn, {}},
        {"https://korvana.example/a b", alertSecondButtonReturn, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto alerts = std::make_shared<ScriptedAlerts>();
        alerts->answers = {c.answer};
        auto browser = std::make_shared<platform::RecordingBrowserLauncher>();
        // Overriding one key of the built-in table changes the address and leaves the alert's
        // other texts as they are.
        auto table = std::make_shared<const StringTable>(
            StringTable::builtIn()->withOverrides({{"Sync.Alert.UpgradeURL", c.address}}));
        // The temporary AppAlerts is gone at the end of this statement, and the checks follow at
        // once, so both the alert and the browser call have to happen inside backupQuotaViolation.
        AppAlerts(alerts, browser, table).backupQuotaViolation();
        EXPECT_EQ(alerts->shown.size(), 1u);
        EXPECT_EQ(browser->openedURLs(), c.opened);
    }
}

// The question appears only if the user was not asked before and reports are off. In the remaining
// cases the stored choice stays as it is, yet the completion still runs, because the caller's
// start continues from it.
TEST(PromptForCrashReports, AsksOnlyAnUnaskedUserWithReportsOffAndRecordsTheAnswer)
{
    struct Case {
        const char* name;
        bool asked;
        bool enabled;
        std::optional<int> answer; // none: no question
        bool enabledAfter;
    };
    const Case cases[] = {
        {"agrees", false, false, alertFirstButtonReturn, true},
        {"declines", false, false, alertSecondButtonReturn, false},
        {"asked before and declined", true, false, std::nullopt, false},
        {"turned reports on before being asked", false, true, std::nullopt, true},
        {"asked and on", true, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto consent = std::make_shared<testing::ConsentInMemory>();
        consent->asked = c.asked;
        consent->enabled = c.enabled;
        auto alerts = std::make_shared<ScriptedAlerts>();
        // An answer is scripted only where a question is expected; the other cases must get by
        // without one.
        if (c.answer) {
            alerts->answers = {*c.answer};
        }
        PromptForCrashReportsController controller(consent, alerts);
        int completions = 0;
        controller.promptIfNeeded([&] { ++completions; });
        EXPECT_EQ(completions, 1);
        EXPECT_EQ(alerts->shown.size(), c.answer ? 1u : 0u);
        EXPECT_EQ(alerts->activations, c.answer ? 1 : 0);
        // The flag is set even when no question was shown. In the case of reports turned on
        // beforehand, asked goes from false to true, so turning reports off later does not bring
        // the question up.
        EXPECT_TRUE(consent->asked);
        EXPECT_EQ(consent->enabled, c.enabledAfter);
        EXPECT_FALSE(controller.isShowingPrompt());

        // Never asked again.
        controller.promptIfNeeded([&] { ++completions; });
        // The second call completes as well, raising the count from 1 to 2, while the number of
        // alerts stays the same.
        EXPECT_EQ(completions, 2);
        EXPECT_EQ(alerts->shown.size(), c.answer ? 1u : 0u);
    }
}

// Covers calls that arrive while the question is still open, as can happen when its modal loop
// runs other work. They must neither open a second question nor get lost.
TEST(PromptForCrashReports, ContinuationsQueuedWhileAskingRunOnceAfterTheCompletion)
{
    auto consent = std::make_shared<testing::ConsentInMemory>();
    auto alerts = std::make_shared<ScriptedAlerts>();
    alerts->answers = {alertSecondButtonReturn};
    PromptForCrashReportsController controller(consent, alerts);
    std::vector<std::string> order;
    // This hook runs while the alert is up, which is the one moment when isShowingPrompt can be
    // seen as true.
    alerts->duringAlert = [&] {
        EXPECT_TRUE(controller.isShowingPrompt());
        EXPECT_EQ(alerts->shown.back().alert.messageText, LocalizationController().appPromptSendCrashReportsTitle());
        controller.appendPromptCompletion([&] { order.push_back("continuation"); });
        // Asked again from the open question's loop: no second question.
        controller.promptIfNeeded([&] { order.push_back("second completion"); });
    };
    controller.promptIfNeeded([&] { order.push_back("completion"); });
    // The original completion comes first, then the queued calls in the order they were made.
    // Nothing is pushed while the alert is open; otherwise "continuation" would stand before
    // "completion".
    EXPECT_EQ(order, (std::vector<std::string>{"completion", "continuation", "second completion"}));
    EXPECT_EQ(alerts->shown.size(), 1u);
    EXPECT_FALSE(controller.isShowingPrompt());
}

// An error either becomes one alert with an empty log, or one error-level log line with no alert.
// Each case therefore checks both sides, so an error that is shown and also logged would fail.
TEST(ErrorPresentation, ShowsTheHandledStoreAndRestoreErrorsAndLogsTheOthers)
{
    using business::BusinessError;
    struct Case {
        AppError error;
        std::optional<std::string> shownMessage;
        std::string logLine;
    };
    const LocalizationController texts;
    // A case with a message expects an alert, and one without expects the log line. Business
    // errors occur on both sides: an unauthorized answer from the service is shown, while a
    // cancellation is just logged. The sync error has no wording of its own and ends in the
    // general "Caught unknown error" line.
    const Case cases[] = {
        {AppError::from(BusinessError::apiError(api::APIError::unauthorized())),
         errorTexts(BusinessError::apiError(api::APIError::unauthorized()), texts).errorDescription, ""},
        {AppError::from(StoreError::invalidRootNode), texts.erStoInvalidRootNodeDescription(), ""},
        {AppError::from(RestoreError::incompleteRestore), texts.syAlertRestoreIncompleteMessage(), ""},
        {AppError::from(BusinessError::cancelled()), std::nullopt,
         "Received business error that can\u2019t be handled by the user: cancelled"},
        {AppError::from(QuotaError::invalidUser), std::nullopt,
         "Received quota error that can\u2019t be handled by the user: invalidUser"},
        {AppError::from(BackupError::notEnoughQuota), std::nullopt, "Received backup error notEnoughQuota"},
        {AppError::from(sync::SyncError(sync::SyncError::Kind::setupFailure)), std::nullopt,
         "Caught unknown error: setupFailure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.description());
        ScriptedAlerts alerts;
        alerts.answers = {alertFirstButtonReturn};
        // The capture has to exist before presentError runs, and being local to the loop body it
        // holds the records of this case alone.
        platform::testing::LogCapture log("Framework");
        presentError(alerts, c.error);
        const auto records = log.records();
        if (c.shownMessage) {
            ASSERT_EQ(alerts.shown.size(), 1u);
            EXPECT_EQ(alerts.shown[0].alert.messageText, *c.shownMessage);
            EXPECT_FALSE(alerts.shown[0].alert.informativeText.empty());
            EXPECT_TRUE(alerts.shown[0].alert.buttons.empty()) << "the platform's single default button";
            EXPECT_FALSE(alerts.shown[0].asSheet);
            EXPECT_TRUE(records.empty());
        } else {
            EXPECT_TRUE(alerts.shown.empty());
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, c.logLine);
            EXPECT_EQ(records[0].level, platform::LogLevel::error);
            EXPECT_NE(records[0].file.find("Alerts_test.cpp"), std::string::npos) << "the place of the call";
        }
    }
}

} // namespace
} // namespace korvana::app
