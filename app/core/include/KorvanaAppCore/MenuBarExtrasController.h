#pragma once

#include <KorvanaAppCore/AppWindows.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/ValueTransformers.h>

#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {
class ConnectivityManager;
}
namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

class AppError;
class ReachabilityController;
class SyncController;
class UserController;

/// The three menus of the status item.
enum class StatusMenuKind {
    /// From launch until the user's state is known.
    offline,
    /// A user is signed in and the application is set up.
    signedIn,
    /// Nobody is signed in.
    signedOut,
};

/// One line of a status menu as the window layer draws it.
struct StatusMenuItem {
    enum class Kind {
        /// Chosen, it sends `command`.
        command,
        /// A line of text that cannot be chosen.
        status,
        separator,
    };

    Kind kind = Kind::command;
    /// The line's stable name: the command's ("quit", "toggleSync", ...) or
    /// the status line's ("syncStatus", "signedOutMenuItem",
    /// "syncErrorInfo", "quota", "backupStatusFirst", "backupStatusSecond",
    /// "backupStatusRunning", "restoreStatus"); separators are named after
    /// what they separate.
    std::string identifier;
    /// Meaningful for `Kind::command` only.
    MenuCommand command = MenuCommand::quit;
    std::string title;
    bool isHidden = false;
    bool isEnabled = true;

    friend bool operator==(const StatusMenuItem&, const StatusMenuItem&) = default;
};

/// A menu as it is to be drawn now.
struct StatusMenu {
    StatusMenuKind kind = StatusMenuKind::offline;
    std::vector<StatusMenuItem> items;

    /// The line named `identifier`; null when the menu has none.
    const StatusMenuItem* item(std::string_view identifier) const;

    friend bool operator==(const StatusMenu&, const StatusMenu&) = default;
};

/// The status item's model: which of the three menus it shows, its image,
/// tooltip and enabled state, and the status lines of the menus. It keeps
/// them up to date by observing the user, backup and sync controllers and by
/// refreshing when the signed-in menu opens; it has no timers. The window
/// layer draws the model (a tray icon and its menu, or terminal lines) and
/// tells it when a menu opens and which command was chosen.
///
/// Threads: the model belongs to the main thread; a change observed on
/// another thread is posted there, never waited for. Observations and
/// completions hold the controller weakly.
class KvMenuBarExtrasController final : public MenuBarExtrasController,
                                        public std::enable_shared_from_this<KvMenuBarExtrasController> {
    struct PrivateTag {};

public:
    struct Dependencies {
        /// The unauthorised alert; none: no alert is shown.
        std::shared_ptr<Alerts> alerts;
        /// The texts; none: the built-in table.
        std::shared_ptr<const StringTable> texts;
        /// The account's quota; none: no quota is shown.
        std::shared_ptr<QuotaController> quotaController;
        /// The network state of the image rule; none: no rule applies.
        std::shared_ptr<business::ConnectivityManager> connectivity;
        /// The settings store (`isAlreadyLaunched`, `nextBackupDate`).
        std::shared_ptr<settings::SettingsManagerProtocol> settings;
        /// The value transformers the backup and quota lines use; empty:
        /// `ValueTransformerRegistry::registerValueTransformers` over the
        /// settings.
        std::shared_ptr<const ValueTransformerRegistry> transformers;
        /// Answers the menu's commands.
        std::weak_ptr<MenuActionResponder> responder;
        /// Asks for an update check (the check-for-updates command); none:
        /// the command goes to the responder.
        std::function<void()> checkForUpdates;
    };

    static std::shared_ptr<KvMenuBarExtrasController> make(Dependencies dependencies);
    KvMenuBarExtrasController(PrivateTag, Dependencies dependencies);
    ~KvMenuBarExtrasController() override;
    KvMenuBarExtrasController(const KvMenuBarExtrasController&) = delete;
    KvMenuBarExtrasController& operator=(const KvMenuBarExtrasController&) = delete;

    // MenuBarExtrasController (the application delegate sets the four
    // controllers before `loadView`).
    void setBackupController(std::shared_ptr<BackupController> controller) override;
    void setFeaturesController(std::shared_ptr<FeaturesController> controller) override;
    void setUserController(std::shared_ptr<UserController> controller) override;
    void setSyncController(std::shared_ptr<SyncController> controller) override;
    /// Shows the offline menu and binds the image (with a sync controller),
    /// then starts observing; nothing runs at registration.
    void loadView() override;
    /// The status item's button: `isButtonEnabled`.
    void setEnabled(bool enabled) override;
    /// Moves `showRequests`: the window layer shows its status item again.
    void showStatusItem() override;

    // The status item as the window layer draws it (main thread).

    /// The menu shown; none before `loadView` (or without a sync controller).
    Observable<std::optional<StatusMenuKind>> statusMenu;
    /// Whether the status item reacts to clicks.
    Observable<bool> isButtonEnabled{false};
    /// The image's name (`statusBarImage`): the sync controller's
    /// `syncStatusImage` once bound; empty before.
    Observable<std::string> statusImage;
    /// The tooltip; none: no tooltip.
    Observable<std::optional<std::string>> toolTip;
    /// Counts every change of what a menu would show (titles, flags, quota,
    /// sync state): a window layer redraws its menu when it moves.
    Observable<std::uint64_t> menuRevision{0};
    /// Counts the requests to show the status item again.
    Observable<std::uint64_t> showRequests{0};

    // The model's fields, for the lines of the menus.

    /// True while the sync-error list is not empty.
    Observable<bool> hasSyncErrors{false};
    Observable<bool> isMenuItemEnabled{false};
    Observable<bool> isDebugUIHidden{true};
    /// The account's quota, set by the quota refreshes.
    Observable<std::shared_ptr<const ObjCQuota>> quota;
    /// Titles of the status lines; empty until first set.
    Observable<std::string> signedOutMenuItemTitle;
    Observable<std::string> backupStatusFirstTitle;
    Observable<std::string> backupStatusSecondTitle;
    Observable<std::string> backupStatusRunningTitle;
    Observable<std::string> restoreStatusTitle;
    Observable<std::string> syncErrorInfoTitle;

    /// The menu of that kind as it is to be drawn now: the signed-in menu
    /// holds the sync status, error, quota and backup lines, open folder,
    /// website, pause or resume, check for updates, help, error report and
    /// quit; the signed-out one a sign-in state line, sign in and quit; the
    /// offline one a sign-in state line and quit. Lines whose title is still
    /// empty are hidden; windows the application does not build have no
    /// item.
    StatusMenu menu(StatusMenuKind kind) const;

    /// A menu is about to open: the signed-in menu refreshes the quota, the
    /// backup lines and the sync-error line.
    void menuWillOpen(StatusMenuKind kind);
    void menuDidClose(StatusMenuKind kind);
    /// The user chose a command.
    void perform(MenuCommand command);

    /// The network state changed: outside normal signed-in operation the
    /// image shows whether the network is there.
    void reachabilityDidChange(bool isConnected);

    /// Sets the tooltip from the sync status, on the main thread; called
    /// elsewhere it posts itself to the main queue and returns at once.
    void updateStatusToolTip();

    const std::shared_ptr<ReachabilityController>& reachability() const noexcept { return reachability_; }

private:
    class ReachabilityRelay;

    void showAvailable();
    void updateLoginState();
    void backupRunningChanged();
    void backupProgressChanged();
    void updateBackupStatusItems();
    void updateBackupRunningItem();
    void updateRestoreStatusItem();
    void updateSyncErrorItem();
    void handleQuotaUpdate(const common::Result<std::shared_ptr<const ObjCQuota>, AppError>& result);
    void requestQuota(bool fromMenu);
    void showMenu(StatusMenuKind kind);
    void bumpRevision();
    /// Observes `observable` weakly: `handler` runs on the main thread for
    /// every later change (posted there when the change is made elsewhere).
    template <typename T>
    ObservationToken observeWeakly(Observable<T>& observable, void (KvMenuBarExtrasController::*handler)());

    Dependencies dependencies_;
    std::shared_ptr<ReachabilityController> reachability_;
    std::shared_ptr<ReachabilityRelay> reachabilityRelay_;
    std::shared_ptr<BackupController> backupController_;
    std::shared_ptr<FeaturesController> featuresController_;
    std::shared_ptr<UserController> userController_;
    std::shared_ptr<SyncController> syncController_;
    std::vector<ObservationToken> observations_;
    bool viewLoaded_ = false;
};

} // namespace korvana::app
