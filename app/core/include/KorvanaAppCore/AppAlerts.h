#pragma once

#include <KorvanaAppCore/Alerts.h>

#include <functional>
#include <memory>
#include <string>

namespace korvana::platform {
class BrowserLauncher;
}

namespace korvana::app {

class LocalizationController;
class StringTable;

/// The ready-made alerts that windows and the application raise. Each reads
/// its texts from a `LocalizationController` of its own; everything runs on
/// the main thread.
class AppAlerts {
public:
    /// `browser` opens the upgrade page of the quota alert; `table` is the
    /// text table to read (none: the built-in one).
    AppAlerts(std::shared_ptr<Alerts> alerts, std::shared_ptr<platform::BrowserLauncher> browser,
              std::shared_ptr<const StringTable> table = nullptr);

    /// No network connection. Built at once and shown by a task on the main
    /// queue (the caller returns first): as a sheet on `window` when one is
    /// given, else application-modal.
    void noConnection(const std::shared_ptr<AlertWindow>& window);

    /// The backup does not fit the quota. The second button opens the
    /// upgrade page when the table's upgrade address is a valid address.
    void backupQuotaViolation();

    /// Whether to skip the running backup: Return skips (`cancelBackup`
    /// runs), Escape cancels the alert and the backup goes on.
    void skipBackup(const std::shared_ptr<AlertWindow>& window, std::function<void()> cancelBackup);

    void notEnoughSpaceToBackup();
    void notEnoughSpaceToRestore();

    /// A restore still runs while the user signs out: the first button runs
    /// `signOut`, the second does nothing.
    void restoreStillRunningOnSignOut(const std::shared_ptr<AlertWindow>& window, std::function<void()> signOut);

    /// The alerts themselves, for the window layer's screenshots and tests.
    static Alert noConnectionAlert(const LocalizationController& texts);
    static Alert backupQuotaViolationAlert(const LocalizationController& texts);
    static Alert skipBackupAlert(const LocalizationController& texts);
    static Alert notEnoughSpaceToBackupAlert(const LocalizationController& texts);
    static Alert notEnoughSpaceToRestoreAlert(const LocalizationController& texts);
    static Alert restoreStillRunningOnSignOutAlert(const LocalizationController& texts);
    /// The application delegate's: quitting while a restore runs, the
    /// preferences or a system folder gone, the sync folder moved, a share
    /// of several items or of one outside the sync folder, and the question
    /// before an error report is made.
    static Alert restoreStillRunningOnQuitAlert(const LocalizationController& texts);
    static Alert preferencesGoneAlert(const LocalizationController& texts);
    static Alert systemFolderDeletedAlert(const LocalizationController& texts);
    static Alert rootFolderMovedAlert(const LocalizationController& texts);
    static Alert shareMultipleItemsAlert(const LocalizationController& texts);
    static Alert shareOutsideSyncRootAlert(const LocalizationController& texts);
    static Alert createErrorReportAlert(const LocalizationController& texts);

private:
    LocalizationController texts() const;

    std::shared_ptr<Alerts> alerts_;
    std::shared_ptr<platform::BrowserLauncher> browser_;
    std::shared_ptr<const StringTable> table_;
};

/// Whether `text` is an address the browser can be given: "http" or "https",
/// "://", a host, and no white space or control characters.
bool isOpenableWebAddress(const std::string& text);

} // namespace korvana::app
