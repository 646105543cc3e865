/*
 * Composes the application's alerts from localised texts and shows some of them, acting on the
 * button the user chose. The static functions only build an Alert; the showing methods fetch the
 * texts anew, pass the built alert to the Alerts object and compare the response with a button
 * position. The order of the buttons in a builder is thus a contract with the method that shows
 * it. An address from the texts is checked before the browser gets it.
 */
#include <KorvanaAppCore/AppAlerts.h>

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaPlatform/BrowserLauncher.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/Logger.h>

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace korvana::app {
namespace {

platform::LogChannel& appAlertsLog()
{
    static const auto channel = platform::Logger::channel("GUI", platform::LogVerbosity::warnings);
    return *channel;
}

// Buttons keep the order of the titles and start with an empty key equivalent, which a builder may
// fill in afterwards. An empty list gives an alert with no buttons of its own.
Alert makeAlert(std::string message, std::string informative, std::vector<std::string> titles)
{
    Alert alert{std::move(message), std::move(informative), {}};
    for (auto& title : titles) {
        alert.buttons.push_back({std::move(title), {}});
    }
    return alert;
}

} // namespace

AppAlerts::AppAlerts(std::shared_ptr<Alerts> alerts, std::shared_ptr<platform::BrowserLauncher> browser,
                     std::shared_ptr<const StringTable> table)
    : alerts_(std::move(alerts))
    , browser_(std::move(browser))
    , table_(std::move(table))
{
}

LocalizationController AppAlerts::texts() const
{
    // A null table is allowed and selects the texts of a default-constructed controller.
    return table_ ? LocalizationController(table_) : LocalizationController();
}

Alert AppAlerts::noConnectionAlert(const LocalizationController& texts)
{
    return makeAlert(texts.raAlertNoConnectionMessage(), texts.raAlertNoConnectionInformative(),
                     {texts.raAlertButtonNoConnectionOK()});
}

// The upgrade button has to stay second, because backupQuotaViolation opens the page on
// alertSecondButtonReturn.
Alert AppAlerts::backupQuotaViolationAlert(const LocalizationController& texts)
{
    return makeAlert(texts.syAlertBackupQuotaViolationMessage(), texts.syAlertBackupQuotaViolationInformative(),
                     {texts.syAlertButtonOK(), texts.syAlertButtonUpgrade()});
}

// The skip button has to stay first: skipBackup takes alertFirstButtonReturn as consent, and the
// key equivalents are set by position too.
Alert AppAlerts::skipBackupAlert(const LocalizationController& texts)
{
    auto alert = makeAlert(texts.brAlertSkipBackupMessage(), texts.brAlertSkipBackupInformative(),
                           {texts.brAlertButtonSkipBackup(), texts.brAlertButtonCancel()});
    // Return skips, Escape cancels.
    alert.buttons.front().keyEquivalent = returnKeyEquivalent;
    alert.buttons.back().keyEquivalent = escapeKeyEquivalent;
    return alert;
}

Alert AppAlerts::notEnoughSpaceToBackupAlert(const LocalizationController& texts)
{
    return makeAlert(texts.brAlertNotEnoughSpaceToBackupMessage(), texts.brAlertNotEnoughSpaceToBackupInformative(),
                     {});
}

Alert AppAlerts::notEnoughSpaceToRestoreAlert(const LocalizationController& texts)
{
    return makeAlert(texts.brAlertNotEnoughSpaceToRestoreMessage(),
                     texts.brAlertNotEnoughSpaceToRestoreInformative(), {});
}

// The sign-out button has to stay first, as restoreStillRunningOnSignOut acts on
// alertFirstButtonReturn.
Alert AppAlerts::restoreStillRunningOnSignOutAlert(const LocalizationController& texts)
{
    return makeAlert(texts.syAlertRestoreStillRunningMessage(), texts.syAlertRestoreStillRunningFromSignOutInformative(),
                     {texts.geButtonSignOut(), texts.brButtonCancel()});
}

// Shares its message with the sign-out alert; the informative text and the first button differ.
Alert AppAlerts::restoreStillRunningOnQuitAlert(const LocalizationController& texts)
{
    return makeAlert(texts.syAlertRestoreStillRunningMessage(), texts.syAlertRestoreStillRunningFromQuitInformative(),
                     {texts.syAlertButtonQuit(), texts.brButtonCancel()});
}

Alert AppAlerts::preferencesGoneAlert(const LocalizationController& texts)
{
    return makeAlert(texts.syAlertPreferencesGoneMessage(), texts.syAlertPreferencesGoneInformative(), {});
}

Alert AppAlerts::systemFolderDeletedAlert(const LocalizationController& texts)
{
    return makeAlert(texts.syAlertSystemFolderDeletedMessage(), texts.syAlertSystemFolderDeletedInformative(), {});
}

// Built directly rather than through makeAlert, so each title stands beside its key: Return quits,
// Escape continues the sync.
Alert AppAlerts::rootFolderMovedAlert(const LocalizationController& texts)
{
    return Alert{texts.syAlertRootFolderMovedMessage(),
                 texts.syAlertRootFolderMovedInformative(),
                 {{texts.syAlertButtonQuit(), std::string(returnKeyEquivalent)},
                  {texts.syAlertButtonContinueSync(), std::string(escapeKeyEquivalent)}}};
}

Alert AppAlerts::shareMultipleItemsAlert(const LocalizationController& texts)
{
    return makeAlert(texts.shItemAlertMultipleItemsMessage(), texts.shItemAlertMultipleItemsInformative(), {});
}

Alert AppAlerts::shareOutsideSyncRootAlert(const LocalizationController& texts)
{
    return makeAlert(texts.shItemAlertOutsideSyncRootMessage(), texts.shItemAlertOutsideSyncRootInformative(), {});
}

Alert AppAlerts::createErrorReportAlert(const LocalizationController& texts)
{
    return Alert{texts.mbMenuItemCreateErrorReportAlertTitle(),
                 texts.mbMenuItemCreateErrorReportAlertMessage(),
                 {{texts.mbMenuItemCreateErrorReportAlertCreateButton(), std::string(returnKeyEquivalent)},
                  {texts.mbMenuItemCreateErrorReportAlertCancelButton(), std::string(escapeKeyEquivalent)}}};
}

void AppAlerts::noConnection(const std::shared_ptr<AlertWindow>& window)
{
    // The texts are read here, on the calling thread; only the showing waits for the main queue.
    auto alert = noConnectionAlert(texts());
    // The closure holds its own copies of the shared pointers and not this object, so the alert
    // can still be shown after this object is gone. The captured window also stays alive until
    // then.
    platform::DispatchQueue::main()->async([alerts = alerts_, alert = std::move(alert), window] {
        showSheetOrModal(*alerts, alert, window, nullptr);
    });
}

void AppAlerts::backupQuotaViolation()
{
    const auto texts = this->texts();
    // Blocks until the user answers. Any response other than the second button ends the method
    // without opening anything.
    if (alerts_->runModal(backupQuotaViolationAlert(texts)) != alertSecondButtonReturn) {
        return;
    }
    const auto address = texts.syAlertUpgradeURL();
    // The address is a localised text, so a faulty translation could put anything here; it is
    // refused with a log line instead of reaching the browser.
    if (!isOpenableWebAddress(address)) {
        appAlertsLog().warning("The upgrade address is no web address; nothing is opened");
        return;
    }
    // A failure to open the page goes to the log only; the user sees no further alert.
    if (auto opened = browser_->open(address); !opened) {
        appAlertsLog().error(fmt::format("The upgrade page could not be opened: {}", opened.error()));
    }
}

// The first button, which skips the backup, is the one that runs cancelBackup; the alert's own
// cancel button leaves the backup alone. An empty cancelBackup is accepted and makes both choices
// do nothing.
void AppAlerts::skipBackup(const std::shared_ptr<AlertWindow>& window, std::function<void()> cancelBackup)
{
    showSheetOrModal(*alerts_, skipBackupAlert(texts()), window,
                     [cancelBackup = std::move(cancelBackup)](int response) {
                         if (response == alertFirstButtonReturn && cancelBackup) {
                             cancelBackup();
                         }
                     });
}

void AppAlerts::notEnoughSpaceToBackup() { alerts_->runModal(notEnoughSpaceToBackupAlert(texts())); }

void AppAlerts::notEnoughSpaceToRestore() { alerts_->runModal(notEnoughSpaceToRestoreAlert(texts())); }

// Only the first button runs signOut, and an empty signOut is accepted. Without a window, signOut
// has finished by the time this method returns; with one, it depends on the sheet's response.
void AppAlerts::restoreStillRunningOnSignOut(const std::shared_ptr<AlertWindow>& window, std::function<void()> signOut)
{
    showSheetOrModal(*alerts_, restoreStillRunningOnSignOutAlert(texts()), window,
                     [signOut = std::move(signOut)](int response) {
                         if (response == alertFirstButtonReturn && signOut) {
                             signOut();
                         }
                     });
}

bool isOpenableWebAddress(const std::string& text)
{
    std::string_view rest = text;
    if (rest.starts_with("https://")) {
        // 8 and 7 are the lengths of the two prefixes, so rest begins at the host.
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return false;
    }
    for (const char c : text) {
        // Where char is signed, a byte of 0x80 or above would be negative and pass as a control
        // character; the cast keeps non-ASCII UTF-8 text acceptable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) {
            return false;
        }
    }
    // The host ends at the first slash, question mark or hash: "h:80/a?b" gives "h:80". With none
    // of them the position is npos, and substr takes the whole rest.
    const auto hostEnd = rest.find_first_of("/?#");
    const auto host = rest.substr(0, hostEnd);
    // The empty test comes first because front() needs a character. "u@h" is refused for its user
    // part and ":80" for its missing name, while an "@" after the host, as in "h/@a", is allowed.
    return !host.empty() && host.find('@') == std::string_view::npos && host.front() != ':';
}

} // namespace korvana::app
