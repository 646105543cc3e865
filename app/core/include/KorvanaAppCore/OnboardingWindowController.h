#pragma once

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/AppWindows.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/SelectiveSyncOnboarding.h>
#include <KorvanaAppCore/SyncRootSelection.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::api {
class KvLoginWebViewController;
}
namespace korvana::business {
class BusinessFacade;
}
namespace korvana::platform {
class UserDefaults;
}

namespace korvana::app {

class ReachabilityController;

/// How a page may be left: on to the next page, back to the previous one,
/// and the question asked before going back.
class ScrollingBehavior {
public:
    ScrollingBehavior() = default;
    ScrollingBehavior(bool scrollable, bool backwardsScrollable, std::optional<Alert> backAlert = std::nullopt)
        : isScrollable(scrollable)
        , isBackwardsScrollable(backwardsScrollable)
        , navigateBackAlert(std::move(backAlert))
    {
    }

    bool isScrollable = true;
    bool isBackwardsScrollable = true;
    std::optional<Alert> navigateBackAlert;
};

/// One page of the onboarding and what it tells the window: which buttons
/// show, whether the window may be closed, how the page may be left.
class OnboardingPage {
public:
    enum class Kind {
        /// The welcome page: no buttons, the window may close.
        welcome,
        /// The sign-in page: the refresh button, the window may close.
        login,
        /// An information page: back and forward, the window may not close.
        info,
        /// The sync-folder page (an information page).
        syncRoot,
        /// The folder-choice page (an information page).
        selectiveSync,
    };

    /// A welcome or login page (no image, no texts, default behaviour).
    explicit OnboardingPage(Kind kind);
    /// An information page (`info`, `syncRoot` or `selectiveSync`).
    OnboardingPage(Kind kind, std::string image, std::optional<std::string> title,
                   std::optional<std::string> subtitle, std::shared_ptr<ScrollingBehavior> scrollingBehavior);

    Kind kind() const noexcept { return kind_; }
    /// The name of the page's image resource; empty on welcome and login.
    const std::string& image() const noexcept { return image_; }
    /// "WelcomeViewController", "LoginViewController", "InfoViewController",
    /// "SyncRootSelectionViewController" or
    /// "SelectiveSyncOnboardingViewController".
    std::string_view viewControllerIdentifier() const noexcept;

    bool isRefreshButtonHidden() const noexcept { return kind_ != Kind::login; }
    bool isBackButtonHidden() const noexcept { return !isInfoPage(); }
    bool isForwardButtonHidden() const noexcept { return !isInfoPage(); }
    bool isWindowCloseButtonDisabled() const noexcept { return isInfoPage(); }
    const ScrollingBehavior& scrollingBehavior() const noexcept { return *scrollingBehavior_; }

    Observable<std::optional<std::string>> title;
    Observable<std::optional<std::string>> subtitle;

private:
    bool isInfoPage() const noexcept { return kind_ != Kind::welcome && kind_ != Kind::login; }

    Kind kind_;
    std::string image_;
    std::shared_ptr<ScrollingBehavior> scrollingBehavior_;
};

using OnboardingPages = std::vector<std::shared_ptr<OnboardingPage>>;

/// The onboarding's pages in order: welcome, login, three information pages
/// (the first asks before going back to the sign-in), the sync folder and the
/// folder choice. When any of the five images ("OnboardingGenericBlank",
/// "OnboardingGenericDevice", "OnboardingMenuBarExtras",
/// "OnboardingSecurity", "OnboardingSharing", asked in this order) is
/// missing, only welcome and login.
OnboardingPages makeOnboardingPages(const std::function<bool(std::string_view image)>& hasImage,
                                    std::shared_ptr<const StringTable> texts = {});

/// The onboarding window's face, made by the window layer for its controller
/// (a window of widgets, or the terminal). Main thread.
class OnboardingWindow {
public:
    virtual ~OnboardingWindow();

    /// Shows the window and brings the application to the front.
    virtual void showWindow() = 0;
    /// Hides the window. The controller runs its closing steps itself; a
    /// window the user closes (its close button) calls
    /// `KvOnboardingWindowController::windowWillClose` instead.
    virtual void closeWindow() = 0;
    virtual bool isWindowVisible() const = 0;
    /// The window for sheets; none: alerts run application-modal.
    virtual std::shared_ptr<AlertWindow> alertWindow() = 0;
    /// Whether the image resource exists.
    virtual bool hasImage(std::string_view name) const = 0;
    /// The open panel of the sync-folder page: folders only, may create,
    /// starting in `start`; completes with the folder, or none when
    /// cancelled. A face without panels completes with none.
    virtual void chooseFolder(const std::filesystem::path& start,
                              std::function<void(std::optional<std::filesystem::path>)> completion) = 0;
    /// The login page's sign-in ended without a user (the application
    /// delegate has shown why); the page stays. A window shows the page as
    /// it was: nothing to do by default.
    virtual void signInDidFail(const AppError& error);

protected:
    OnboardingWindow() = default;
    OnboardingWindow(const OnboardingWindow&) = default;
    OnboardingWindow& operator=(const OnboardingWindow&) = default;
};

/// The first-run flow: welcome, the browser sign-in, three information pages,
/// the sync folder's location and the folders to sync; closing the window on
/// the last page ends the onboarding and hands sync over to the application
/// delegate (`completeOnboardingSyncingEverything` or
/// `completeOnboardingWithSelectiveSync`).
///
/// The controller holds the pages and the navigation; its face
/// (`OnboardingWindow`) draws the current page and the buttons from the
/// observable fields and calls the actions. Main thread; completions hold the
/// controller weakly.
class KvOnboardingWindowController final : public OnboardingWindowController,
                                           public SelectiveSyncOnboardingViewControllerDelegate,
                                           public std::enable_shared_from_this<KvOnboardingWindowController> {
    struct PrivateTag {};

public:
    struct Dependencies {
        /// The business facade: sign-in, logout, the stored folder choice.
        std::shared_ptr<business::BusinessFacade> facade;
        std::shared_ptr<Alerts> alerts;
        /// The texts; none: the built-in table.
        std::shared_ptr<const StringTable> texts;
        /// The folder page's store; none: that page has no browser.
        std::shared_ptr<StoreController> storeController;
        /// The sync-folder checks' probe; none: the system's.
        std::shared_ptr<VolumeProbe> volumeProbe;
        /// The process's standard defaults (the account's sync root, written
        /// at the end); none: not written.
        std::shared_ptr<platform::UserDefaults> standardDefaults;
    };

    static std::shared_ptr<KvOnboardingWindowController> make(Dependencies dependencies);
    KvOnboardingWindowController(PrivateTag, Dependencies dependencies);
    ~KvOnboardingWindowController() override;
    KvOnboardingWindowController(const KvOnboardingWindowController&) = delete;
    KvOnboardingWindowController& operator=(const KvOnboardingWindowController&) = delete;

    /// The face; set once by the window factory before the window is shown.
    void setWindow(std::shared_ptr<OnboardingWindow> window);
    const std::shared_ptr<OnboardingWindow>& window() const noexcept { return window_; }

    // OnboardingWindowController
    /// Loads the pages on first use (page 0), then shows the face.
    void showWindow() override;
    /// Hides the face and runs the closing steps (`windowWillClose`).
    void close() override;
    bool isWindowVisible() const override;
    void setDelegate(std::weak_ptr<OnboardingWindowControllerDelegate> delegate) override;
    void setUserController(std::shared_ptr<UserController> controller) override;
    void setFileSystemMetadataController(std::shared_ptr<KvFileSystemMetadataController> controller) override;
    void selectPage(int index) override;
    void reloadCurrentPage() override;

    // What the face shows.

    /// The pages; empty until the window is first shown.
    const OnboardingPages& pages() const noexcept { return pages_; }
    /// The page shown.
    Observable<int> currentPageIndex{0};
    Observable<bool> isRefreshButtonHidden{true};
    Observable<bool> isBackButtonHidden{true};
    Observable<bool> isForwardButtonHidden{true};
    /// The window's close button is taken away (information pages).
    Observable<bool> isWindowCloseButtonDisabled{false};
    /// The progress indicator runs (the sign-in's code exchange).
    Observable<bool> isProcessing{false};
    /// The network is there (the login page shows its offline message
    /// otherwise).
    Observable<bool> isConnected{true};

    /// The current page's model; null before the pages are loaded.
    std::shared_ptr<OnboardingPage> currentPage() const;
    /// The sign-in of the login page while it is shown: it has opened the
    /// browser; `refresh` opens it again. None on other pages.
    const std::shared_ptr<api::KvLoginWebViewController>& loginViewController() const noexcept
    {
        return loginViewController_;
    }
    /// The sync-folder page (made with the pages).
    const std::shared_ptr<SyncRootSelectionViewController>& syncRootSelectionViewController() const noexcept
    {
        return syncRootPage_;
    }
    /// The folder-choice page (made with the pages; its browser is made the
    /// first time the page is shown).
    const std::shared_ptr<SelectiveSyncOnboardingViewController>& selectiveSyncOnboardingViewController() const noexcept
    {
        return selectiveSyncPage_;
    }

    // Actions of the face.

    /// The welcome page's sign-in button: the next page, no checks.
    void finishWelcome();
    /// The forward button: on the folder-choice page the disk-space check and
    /// the choice applied; on the last page the window closes; on the
    /// sync-folder page the stored folder checked (a refusal shows
    /// application-modal and the page stays) and the move question; then the
    /// next page.
    void navigateForward();
    /// The back button: from a page that asks before going back, only after
    /// the first button of its question; else at once.
    void navigateBack();
    /// The refresh button: the current page reloads (the login page opens
    /// the browser again).
    void refresh();
    /// The window closes: the stored sync root made conflict-free, the
    /// onboarding completed for a signed-in user (everything, or the stored
    /// selection once the folder page was reached), `isOnboarding` cleared,
    /// the account's sync root written to the standard defaults.
    void windowWillClose();
    /// The network state changed; back online reloads the login page.
    void reachabilityDidChange(bool isConnected);

    // SelectiveSyncOnboardingViewControllerDelegate
    void selectiveSyncOnboardingViewWillAppear() override;
    void selectiveSyncOnboardingViewWillDisappear() override;
    void selectiveSyncOnboardingDidLoadRootNode() override;

private:
    class ReachabilityRelay;

    void loadPages();
    /// Shows the page at `index` and runs its arrival.
    void goToPage(int index);
    void pageDidTransition();
    void pageDidEndTransition(int previousIndex);
    void startSignIn();
    void signInFinished(bool success, const std::optional<AppError>& error);
    void checkStoredRootOnArrival();
    void forwardFromSyncRoot();
    void markAlreadyLaunched();
    std::shared_ptr<SyncRootSelectionViewController> makeSyncRootPage(bool inWindow);

    Dependencies dependencies_;
    std::shared_ptr<OnboardingWindow> window_;
    std::weak_ptr<OnboardingWindowControllerDelegate> delegate_;
    std::shared_ptr<UserController> userController_;
    std::shared_ptr<KvFileSystemMetadataController> fileSystemMetadataController_;
    std::shared_ptr<ReachabilityController> reachability_;
    std::shared_ptr<ReachabilityRelay> reachabilityRelay_;
    OnboardingPages pages_;
    std::shared_ptr<api::KvLoginWebViewController> loginViewController_;
    std::shared_ptr<SyncRootSelectionViewController> syncRootPage_;
    std::shared_ptr<SelectiveSyncOnboardingViewController> selectiveSyncPage_;
    ObservationToken connectivityObservation_;
};

} // namespace korvana::app
