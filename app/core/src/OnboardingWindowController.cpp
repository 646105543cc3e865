/*
 * Drives the onboarding wizard: it builds the page list, moves between pages by index and does the
 * work that arriving at or leaving a page calls for. Page changes go through goToPage, which
 * prepares or tears down the pages' helpers, publishes the new index and button flags, and then
 * starts the arrival work. The login page logs out and signs in again, and a successful sign-in
 * moves on by itself. The sync root and selective sync pages have their choice checked and applied
 * before navigateForward moves past them. Closing settles the stored sync root and tells the
 * delegate how syncing begins.
 */
#include <KorvanaAppCore/OnboardingWindowController.h>

#include <KorvanaAppCore/AppError.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/KvFileSystemMetadataController.h>
#include <KorvanaAppCore/ReachabilityController.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppCore/UserController.h>
#include "TableTexts.h"

#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <array>
#include <utility>

namespace korvana::app {
namespace {

platform::LogChannel& onboardingSetupLog() { return AppLog::channel(AppLogChannel::setup); }
platform::LogChannel& onboardingInterfaceLog() { return AppLog::channel(AppLogChannel::interface); }

/// The onboarding's images, in the order they are looked for.
constexpr std::array<std::string_view, 5> onboardingImages = {
    "OnboardingGenericBlank", "OnboardingGenericDevice", "OnboardingMenuBarExtras", "OnboardingSecurity",
    "OnboardingSharing"};

} // namespace

/// The reachability controller's delegate, held by the onboarding: passes
/// changes on while the onboarding exists.
class KvOnboardingWindowController::ReachabilityRelay final : public ReachabilityControllerDelegate {
public:
    // The onboarding holds this relay, so a strong pointer back to it would be a cycle that keeps
    // both alive.
    explicit ReachabilityRelay(std::weak_ptr<KvOnboardingWindowController> owner) : owner_(std::move(owner)) {}

    void reachabilityController(ReachabilityController& controller, bool /*didChangeConnectivity*/) override
    {
        if (const auto owner = owner_.lock()) {
            owner->reachabilityDidChange(controller.isConnected.get());
        }
    }

private:
    std::weak_ptr<KvOnboardingWindowController> owner_;
};

OnboardingWindow::~OnboardingWindow() = default;

void OnboardingWindow::signInDidFail(const AppError& /*error*/) {}

OnboardingPage::OnboardingPage(Kind kind) : kind_(kind), scrollingBehavior_(std::make_shared<ScrollingBehavior>()) {}

// A null behavior is replaced by a default one, so navigateBack can read the page's behavior
// without a null check.
OnboardingPage::OnboardingPage(Kind kind, std::string image, std::optional<std::string> pageTitle,
                               std::optional<std::string> pageSubtitle,
                               std::shared_ptr<ScrollingBehavior> scrollingBehavior)
    : title(std::move(pageTitle))
    , subtitle(std::move(pageSubtitle))
    , kind_(kind)
    , image_(std::move(image))
    , scrollingBehavior_(scrollingBehavior ? std::move(scrollingBehavior) : std::make_shared<ScrollingBehavior>())
{
}

std::string_view OnboardingPage::viewControllerIdentifier() const noexcept
{
    switch (kind_) {
    case Kind::welcome:
        return "WelcomeViewController";
    case Kind::login:
        return "LoginViewController";
    case Kind::syncRoot:
        return "SyncRootSelectionViewController";
    case Kind::selectiveSync:
        return "SelectiveSyncOnboardingViewController";
    // Info pages leave the switch and share the identifier below, which also covers a kind outside
    // the enumeration.
    case Kind::info:
        break;
    }
    return "InfoViewController";
}

// Returns two or seven pages. Welcome and login are there in either case; the other five are added
// only when hasImage confirms all the images, and an empty hasImage counts as finding none. The
// order of the list is the order of the wizard, as navigation only adds or subtracts one from the
// index.
OnboardingPages makeOnboardingPages(const std::function<bool(std::string_view image)>& hasImage,
                                    std::shared_ptr<const StringTable> texts)
{
    using Kind = OnboardingPage::Kind;
    const auto l10n = textsOfTable(std::move(texts));
    OnboardingPages pages{std::make_shared<OnboardingPage>(Kind::welcome),
                          std::make_shared<OnboardingPage>(Kind::login)};
    for (const auto image : onboardingImages) {
        if (!hasImage || !hasImage(image)) {
            return pages;
        }
    }
    // The order of the buttons matters: navigateBack goes back only on the first button's
    // response, which here is the one for signing in again.
    const Alert signInAlert{l10n.obAlertSignInMessage(),
                            l10n.obAlertSignInInformative(),
                            {{l10n.obAlertButtonSignInAgain(), ""}, {l10n.obAlertButtonSignInCancel(), ""}}};
    auto page = [](Kind kind, std::string_view image, std::optional<std::string> title,
                   std::optional<std::string> subtitle, ScrollingBehavior behavior) {
        return std::make_shared<OnboardingPage>(kind, std::string(image), std::move(title), std::move(subtitle),
                                                std::make_shared<ScrollingBehavior>(std::move(behavior)));
    };
    // Going back from this page leads to the login page, which ends the session on arrival. It
    // therefore carries the alert that navigateBack shows first.
    pages.push_back(page(Kind::info, "OnboardingMenuBarExtras", l10n.obLabelTitle1(), l10n.obLabelSubtitle1(),
                         ScrollingBehavior(true, false, signInAlert)));
    pages.push_back(
        page(Kind::info, "OnboardingSharing", l10n.obLabelTitle2(), l10n.obLabelSubtitle2(), ScrollingBehavior()));
    pages.push_back(
        page(Kind::info, "OnboardingSecurity", l10n.obLabelTitle3(), l10n.obLabelSubtitle3(), ScrollingBehavior()));
    pages.push_back(page(Kind::syncRoot, "OnboardingGenericDevice", std::nullopt, std::nullopt, ScrollingBehavior()));
    pages.push_back(page(Kind::selectiveSync, "OnboardingGenericBlank", l10n.obLabelSelectiveSyncTitle(),
                         l10n.obLabelSelectiveSyncSubtitle(), ScrollingBehavior(false, false)));
    return pages;
}

std::shared_ptr<KvOnboardingWindowController> KvOnboardingWindowController::make(Dependencies dependencies)
{
    // The relay needs weak_from_this, which is empty until a shared_ptr owns the controller. The
    // wiring is therefore done here and not in the constructor.
    auto controller = std::make_shared<KvOnboardingWindowController>(PrivateTag{}, std::move(dependencies));
    const auto& facade = controller->dependencies_.facade;
    if (facade && facade->connectivity()) {
        controller->reachability_ = ReachabilityController::make(facade->connectivity());
        controller->reachabilityRelay_ = std::make_shared<ReachabilityRelay>(controller->weak_from_this());
        controller->reachability_->setDelegate(controller->reachabilityRelay_);
        // The delegate hears of changes, so the present value is copied once to give observers a
        // correct start.
        controller->isConnected.set(controller->reachability_->isConnected.get());
    }
    return controller;
}

KvOnboardingWindowController::KvOnboardingWindowController(PrivateTag, Dependencies dependencies)
    : dependencies_(std::move(dependencies))
{
}

KvOnboardingWindowController::~KvOnboardingWindowController()
{
    // A sign-in still open when the controller goes away is dismissed, so that its listener does
    // not outlive the onboarding.
    if (loginViewController_) {
        loginViewController_->dismissAfterCompletedLogin();
    }
}

void KvOnboardingWindowController::setWindow(std::shared_ptr<OnboardingWindow> window) { window_ = std::move(window); }

void KvOnboardingWindowController::setDelegate(std::weak_ptr<OnboardingWindowControllerDelegate> delegate)
{
    delegate_ = std::move(delegate);
}

void KvOnboardingWindowController::setUserController(std::shared_ptr<UserController> controller)
{
    userController_ = std::move(controller);
}

void KvOnboardingWindowController::setFileSystemMetadataController(
    std::shared_ptr<KvFileSystemMetadataController> controller)
{
    fileSystemMetadataController_ = std::move(controller);
    // A sync root page built earlier still holds the previous metadata controller, so it is made
    // anew. Before the pages are loaded there is nothing to replace; loadPages will pick up the
    // new controller.
    if (!pages_.empty()) {
        syncRootPage_ = makeSyncRootPage(true);
    }
}

std::shared_ptr<OnboardingPage> KvOnboardingWindowController::currentPage() const
{
    const auto index = currentPageIndex.get();
    // With no pages loaded, any index is out of range and the result is null, which is why the
    // callers test for it.
    if (index < 0 || static_cast<std::size_t>(index) >= pages_.size()) {
        return nullptr;
    }
    return pages_[static_cast<std::size_t>(index)];
}

// Builds a sync root page from the current dependencies. With inWindow false the window and folder
// panel callbacks stay empty, which suits a page used only for its checks, as in
// forwardFromSyncRoot.
std::shared_ptr<SyncRootSelectionViewController> KvOnboardingWindowController::makeSyncRootPage(bool inWindow)
{
    SyncRootSelectionViewController::Dependencies page;
    page.fileSystemMetadataController = fileSystemMetadataController_;
    page.alerts = dependencies_.alerts;
    page.texts = dependencies_.texts;
    page.settings = dependencies_.facade ? dependencies_.facade->settings() : nullptr;
    page.volumeProbe = dependencies_.volumeProbe;
    if (inWindow) {
        // The controller owns the page and the page holds these callbacks, so capturing the
        // controller strongly would form a cycle.
        std::weak_ptr<KvOnboardingWindowController> weakSelf = weak_from_this();
        page.window = [weakSelf]() -> std::shared_ptr<AlertWindow> {
            const auto self = weakSelf.lock();
            return self && self->window_ ? self->window_->alertWindow() : nullptr;
        };
        page.openPanel = [weakSelf](const std::filesystem::path& start,
                                    std::function<void(std::optional<std::filesystem::path>)> completion) {
            const auto self = weakSelf.lock();
            if (!self || !self->window_) {
                // The completion runs even without a window, with no folder, so that the page is
                // not left waiting for an answer.
                completion(std::nullopt);
                return;
            }
            self->window_->chooseFolder(start, std::move(completion));
        };
    }
    return SyncRootSelectionViewController::make(std::move(page));
}

void KvOnboardingWindowController::loadPages()
{
    const auto window = window_;
    // A missing window counts as having the images, so the full list is built without one.
    pages_ = makeOnboardingPages([window](std::string_view image) { return !window || window->hasImage(image); },
                                 dependencies_.texts);
    syncRootPage_ = makeSyncRootPage(true);
    std::weak_ptr<KvOnboardingWindowController> weakSelf = weak_from_this();
    // The page gets a factory instead of a finished browser, so the store and facade are looked up
    // when it is called. It returns null if the controller is gone or either of them is missing;
    // the users of browserController() test for that.
    selectiveSyncPage_ = SelectiveSyncOnboardingViewController::make([weakSelf]() -> std::shared_ptr<SelectiveSyncBrowserController> {
        const auto self = weakSelf.lock();
        if (!self || !self->dependencies_.storeController || !self->dependencies_.facade) {
            return nullptr;
        }
        const auto& facade = self->dependencies_.facade;
        return SelectiveSyncBrowserController::make(
            self->dependencies_.storeController,
            selectiveSyncBrowserEnvironment(facade, facade->settings(), self->reachability_, [](const AppError& error) {
                onboardingInterfaceLog().error("The folder list could not be loaded: {}", error.description());
            }));
    });
    selectiveSyncPage_->setDelegate(std::weak_ptr<SelectiveSyncOnboardingViewControllerDelegate>(shared_from_this()));
    // This comes last because goToPage uses the page list and the selective sync page set up
    // above.
    goToPage(0);
}

void KvOnboardingWindowController::showWindow()
{
    // The pages are loaded only once, so showing the window again keeps the current page and its
    // state.
    if (pages_.empty()) {
        loadPages();
    }
    if (window_) {
        window_->showWindow();
    }
}

void KvOnboardingWindowController::close()
{
    if (window_) {
        window_->closeWindow();
    }
    // The closing work runs here whether or not a window is set.
    windowWillClose();
}

bool KvOnboardingWindowController::isWindowVisible() const { return window_ && window_->isWindowVisible(); }

void KvOnboardingWindowController::selectPage(int index)
{
    // goToPage indexes the list without a check of its own, so an index out of range is dropped
    // here.
    if (index >= 0 && static_cast<std::size_t>(index) < pages_.size()) {
        goToPage(index);
    }
}

// Has an effect only on the login page while a sign-in exists; on other pages the request is
// ignored.
void KvOnboardingWindowController::reloadCurrentPage()
{
    const auto page = currentPage();
    if (page && page->kind() == OnboardingPage::Kind::login && loginViewController_) {
        loginViewController_->reloadViewController();
    }
}

// Requires a valid index. The page being left is closed and the new one prepared while
// currentPageIndex still names the old page; only then is the index published and the arrival work
// started. In the full list, going back from 6 to 5 calls viewWillDisappear on the selective sync
// page, sets the index to 5 and then checks the stored sync root.
void KvOnboardingWindowController::goToPage(int index)
{
    const int previous = currentPageIndex.get();
    const auto leaving = currentPage();
    // Going to the page already shown does not count as leaving it, although its loading and
    // appearing steps below run again.
    if (leaving && previous != index && leaving->kind() == OnboardingPage::Kind::selectiveSync && selectiveSyncPage_) {
        selectiveSyncPage_->viewWillDisappear();
    }
    const auto& arriving = pages_[static_cast<std::size_t>(index)];
    if (arriving->kind() == OnboardingPage::Kind::selectiveSync && selectiveSyncPage_) {
        selectiveSyncPage_->loadView();
        selectiveSyncPage_->viewWillAppear();
    }
    if (arriving->kind() != OnboardingPage::Kind::login && loginViewController_) {
        // The sign-in's listener closes with its page.
        std::exchange(loginViewController_, nullptr)->dismissAfterCompletedLogin();
        // Cleared here, so that the flag does not depend on the dismissed sign-in reporting that
        // it has stopped.
        isProcessing.set(false);
    }
    // The index must be set before the two calls below, as both find their page through
    // currentPage().
    currentPageIndex.set(index);
    pageDidTransition();
    pageDidEndTransition(previous);
}

void KvOnboardingWindowController::pageDidTransition()
{
    const auto page = currentPage();
    if (!page) {
        return;
    }
    isRefreshButtonHidden.set(page->isRefreshButtonHidden());
    isBackButtonHidden.set(page->isBackButtonHidden());
    isForwardButtonHidden.set(page->isForwardButtonHidden());
    isWindowCloseButtonDisabled.set(page->isWindowCloseButtonDisabled());
}

// Starts the work that belongs to the page now current. Part of it finishes later in callbacks, so
// the user may have moved on by then.
void KvOnboardingWindowController::pageDidEndTransition(int /*previousIndex*/)
{
    const auto page = currentPage();
    if (!page) {
        return;
    }
    switch (page->kind()) {
    case OnboardingPage::Kind::welcome:
    case OnboardingPage::Kind::info:
        return;
    case OnboardingPage::Kind::login: {
        if (!userController_) {
            return;
        }
        // The previous session ends first; the browser opens for the new
        // one only then, so that the logout cannot drop the new tokens.
        std::weak_ptr<KvOnboardingWindowController> weakSelf = weak_from_this();
        std::weak_ptr<UserController> weakUser = userController_;
        // The outcome of the logout is ignored, so a failed one also leads on to the sign-in. By
        // the time it ends the user may have left the page or arrived twice; the sign-in starts
        // only if login is still current and none is open yet.
        userController_->logOut([weakSelf, weakUser](bool /*succeeded*/) {
            if (const auto user = weakUser.lock()) {
                user->isOnboarding.set(true);
            }
            const auto self = weakSelf.lock();
            const auto current = self ? self->currentPage() : nullptr;
            if (current && current->kind() == OnboardingPage::Kind::login && !self->loginViewController_) {
                self->startSignIn();
            }
        });
        return;
    }
    case OnboardingPage::Kind::syncRoot:
        checkStoredRootOnArrival();
        return;
    case OnboardingPage::Kind::selectiveSync: {
        const auto browser = selectiveSyncPage_ ? selectiveSyncPage_->browserController() : nullptr;
        if (!browser || !dependencies_.facade) {
            return;
        }
        std::weak_ptr<SelectiveSyncBrowserController> weakBrowser = browser;
        // The user's stored items are merged into the browser's store first. The reload waits for
        // the merge to finish, as the rows would otherwise show the selection from before it.
        browser->store().merge(dependencies_.facade->selectiveSyncItemsForUser(), [weakBrowser] {
            if (const auto strong = weakBrowser.lock()) {
                strong->reloadBrowser();
            }
        });
        return;
    }
    }
}

void KvOnboardingWindowController::startSignIn()
{
    if (!dependencies_.facade) {
        return;
    }
    std::weak_ptr<KvOnboardingWindowController> weakSelf = weak_from_this();
    // The weak pointer is locked inside the main-thread block, so the property changes there and a
    // controller that has gone in the meantime is skipped.
    auto processing = [weakSelf](bool running) {
        platform::runOnMain([weakSelf, running] {
            if (const auto self = weakSelf.lock()) {
                self->isProcessing.set(running);
            }
        });
    };
    auto completion = [weakSelf](business::BusinessResult<void> result) {
        // The result is turned into an optional error before the switch to the main thread, so the
        // block carries its own copy. An empty optional stands for success.
        std::optional<AppError> error;
        if (!result) {
            error = AppError::from(result.error());
        }
        platform::runOnMain([weakSelf, error] {
            if (const auto self = weakSelf.lock()) {
                self->signInFinished(!error.has_value(), error);
            }
        });
    };
    // The member is set before viewDidLoad starts the page, so that signInFinished finds the
    // sign-in it has to dismiss.
    loginViewController_ =
        dependencies_.facade->loginViewController(std::move(processing), false, false, std::move(completion));
    if (loginViewController_) {
        loginViewController_->viewDidLoad();
    }
}

void KvOnboardingWindowController::signInFinished(bool success, const std::optional<AppError>& error)
{
    // The delegate may end the onboarding's window: keep this alive.
    const auto self = shared_from_this();
    if (const auto delegate = delegate_.lock()) {
        delegate->onboardingDidFinishSignIn(success, error);
    }
    // After a failure the page and its sign-in object both stay, which lets reloadCurrentPage try
    // again.
    if (!success) {
        if (error && window_) {
            window_->signInDidFail(*error);
        }
        return;
    }
    // The browser has done its part: its listener closes rather than opening
    // a new authorize request in the browser.
    if (loginViewController_) {
        std::exchange(loginViewController_, nullptr)->dismissAfterCompletedLogin();
    }
    // In the full list login has index 1, so this opens page 2. In the short list 2 equals the
    // number of pages, and the login page stays until the user goes forward, which closes the
    // window.
    const auto next = currentPageIndex.get() + 1;
    if (static_cast<std::size_t>(next) < pages_.size()) {
        goToPage(next);
    }
}

// Checks the stored folder when its page appears, without moving or applying anything. That
// happens in forwardFromSyncRoot.
void KvOnboardingWindowController::checkStoredRootOnArrival()
{
    const auto settings = dependencies_.facade ? dependencies_.facade->settings() : nullptr;
    if (!syncRootPage_ || !settings) {
        return;
    }
    const auto stored = settings->syncRoot();
    if (!stored) {
        return;
    }
    // A stored folder that fails validation is replaced by the home folder in the settings, so the
    // page does not go on with a root that was refused.
    if (!syncRootPage_->validateRootDirectory(*stored)) {
        settings->setSyncRoot(UserController::homeFolder().string());
        onboardingSetupLog().error("Cannot perform root directory checks.");
        return;
    }
    // The answer is dropped on purpose of the empty callback: here the question only informs, and
    // it is asked again when the user goes forward.
    syncRootPage_->confirmMoveIfNeeded(*stored, [](bool, bool) {});
}

void KvOnboardingWindowController::finishWelcome()
{
    const auto next = currentPageIndex.get() + 1;
    if (static_cast<std::size_t>(next) < pages_.size()) {
        goToPage(next);
    }
}

void KvOnboardingWindowController::navigateForward()
{
    const auto page = currentPage();
    if (!page) {
        return;
    }
    std::weak_ptr<KvOnboardingWindowController> weakSelf = weak_from_this();
    // The steps after the folder choice was applied.
    auto goOn = [weakSelf] {
        const auto self = weakSelf.lock();
        if (!self) {
            return;
        }
        const auto index = self->currentPageIndex.get();
        // On the last page, index 6 of seven, going forward ends the onboarding. The check comes
        // first so that no step below can ask for a page past the end.
        if (static_cast<std::size_t>(index) + 1 == self->pages_.size()) {
            self->close();
            return;
        }
        const auto current = self->currentPage();
        // This page moves on only after its folder has been validated and applied, so the plain
        // step to the next index is skipped.
        if (current && current->kind() == OnboardingPage::Kind::syncRoot) {
            self->forwardFromSyncRoot();
            return;
        }
        self->goToPage(index + 1);
    };
    // Only the selective sync page has changes to apply before moving on; the others go on at
    // once.
    if (page->kind() != OnboardingPage::Kind::selectiveSync) {
        goOn();
        return;
    }
    const auto browser = selectiveSyncPage_ ? selectiveSyncPage_->browserController() : nullptr;
    if (!browser) {
        return;
    }
    std::weak_ptr<SelectiveSyncBrowserController> weakBrowser = browser;
    browser->hasEnoughFreeDiskSpaceToApplyChanges([weakSelf, weakBrowser, goOn](std::optional<bool> enough) {
        const auto self = weakSelf.lock();
        const auto strongBrowser = weakBrowser.lock();
        if (!self || !strongBrowser) {
            return;
        }
        // Only a definite "no" stops here. An empty value, meaning the space is not known,
        // compares unequal to false and goes on to apply the changes. After the alert the page
        // stays, so the user can choose fewer folders and try again.
        if (enough == false) {
            if (self->dependencies_.alerts) {
                const auto texts = textsOfTable(self->dependencies_.texts);
                showSheetOrModal(*self->dependencies_.alerts,
                                 {texts.ssAlertNotEnoughDiskSpaceMessage(),
                                  texts.ssAlertNotEnoughDiskSpaceInformativeText(), {}},
                                 self->window_ ? self->window_->alertWindow() : nullptr, {});
            }
            return;
        }
        // Moving on waits for the changes to be applied. As this is the last page of the full
        // list, goOn then closes the window.
        strongBrowser->applyChanges([goOn] {
            AppLog::channel(AppLogChannel::selectiveSyncBrowser)
                .info("Selective Sync Onboarding controller applied user changes.");
            goOn();
        });
    });
}

// Validates the stored folder, asks about moving if needed, applies the answer and only then opens
// the next page. A failure at any step leaves the user on the sync root page.
void KvOnboardingWindowController::forwardFromSyncRoot()
{
    const auto settings = dependencies_.facade ? dependencies_.facade->settings() : nullptr;
    const auto stored = settings ? settings->syncRoot() : std::nullopt;
    if (!stored) {
        return;
    }
    // A page outside any window: its alerts run application-modal.
    const auto check = makeSyncRootPage(false);
    const std::filesystem::path folder(*stored);
    const auto checked = check->validateRootDirectory(folder);
    if (!checked) {
        // A refusal of the chosen folder is shown to the user, while other errors go only to the
        // log.
        if (const auto* refusal = std::get_if<RootDirectorySelectionError>(&checked.error())) {
            check->presentSelectionError(*refusal, nullptr);
        } else {
            onboardingSetupLog().error("Cannot perform root directory checks.");
        }
        return;
    }
    std::weak_ptr<KvOnboardingWindowController> weakSelf = weak_from_this();
    // The callback holds the page strongly because nothing else owns it. It has to live until the
    // answer arrives and applyRootDirectory can be called.
    check->confirmMoveIfNeeded(folder, [weakSelf, check, folder](bool proceed, bool move) {
        check->applyRootDirectory(proceed, move, folder, [weakSelf](bool succeeded) {
            const auto self = weakSelf.lock();
            if (!self || !succeeded) {
                return;
            }
            // The index is read now and not before the questions, since the callbacks may run much
            // later.
            const auto next = self->currentPageIndex.get() + 1;
            if (static_cast<std::size_t>(next) < self->pages_.size()) {
                self->goToPage(next);
            }
        });
    });
}

void KvOnboardingWindowController::navigateBack()
{
    const auto page = currentPage();
    const int index = currentPageIndex.get();
    if (!page || index == 0) {
        return;
    }
    const auto& behavior = page->scrollingBehavior();
    const auto alertWindow = window_ ? window_->alertWindow() : nullptr;
    // The question is asked only when the page scrolls forwards but not backwards and an alert, a
    // window and a presenter are all there. If one of them is missing, the step back happens
    // without asking.
    if (behavior.isScrollable && !behavior.isBackwardsScrollable && behavior.navigateBackAlert && alertWindow &&
        dependencies_.alerts) {
        std::weak_ptr<KvOnboardingWindowController> weakSelf = weak_from_this();
        dependencies_.alerts->beginSheet(*behavior.navigateBackAlert, alertWindow, [weakSelf, index](int response) {
            const auto self = weakSelf.lock();
            // The answer counts only while the page that asked is still current. If page 2 asked
            // and page 3 is showing when the answer arrives, nothing happens; otherwise index - 1
            // would lead back from the wrong place.
            if (self && response == alertFirstButtonReturn && self->currentPageIndex.get() == index) {
                self->goToPage(index - 1);
            }
        });
        return;
    }
    goToPage(index - 1);
}

void KvOnboardingWindowController::refresh() { reloadCurrentPage(); }

// Finishes the onboarding. The order matters: the final sync root is stored before the delegate is
// told to begin, and the same value is recorded for the account at the end. Without a user
// controller nothing is done.
void KvOnboardingWindowController::windowWillClose()
{
    if (!userController_) {
        return;
    }
    // The delegate called below may let go of the onboarding, so this reference keeps the members
    // valid until the end.
    const auto self = shared_from_this();
    const auto settings = dependencies_.facade ? dependencies_.facade->settings() : nullptr;
    const auto user = userController_->user.get();
    const bool signedIn = userController_->isLoggedIn.get() && user;
    if (signedIn && settings && fileSystemMetadataController_) {
        if (const auto root = settings->syncRoot()) {
            // The stored root gives way to the suggested folder. If no suggestion can be made, the
            // stored one stays as it is and the failure is logged.
            const auto suggested = fileSystemMetadataController_->suggestedSyncFolderURL(*root);
            if (suggested) {
                settings->setSyncRoot(suggested->string());
            } else {
                onboardingSetupLog().error("Cannot determine the location for a conflictless root directory.");
            }
        }
    }
    if (signedIn && settings) {
        const auto delegate = delegate_.lock();
        // The flag decides between the two endings. It is still unset if the user closes before
        // reaching the folder list, and everything is then synced. Once the list has loaded or its
        // page was left, markAlreadyLaunched has set it and the selective ending is used.
        if (!settings->isAlreadyLaunched()) {
            settings->setIsAlreadyLaunched(true);
            if (delegate) {
                delegate->completeOnboardingSyncingEverything();
            }
        } else if (delegate) {
            delegate->completeOnboardingWithSelectiveSync();
        }
    }
    // This is cleared for a signed-out user as well, so that closing the window early also ends
    // the onboarding state.
    userController_->isOnboarding.set(false);
    if (signedIn && dependencies_.standardDefaults) {
        // The root is read again because it may have been changed above. With no root the
        // account's entry is removed, so an older path cannot linger under its identifier.
        const auto root = settings ? settings->syncRoot() : std::nullopt;
        if (root) {
            dependencies_.standardDefaults->set(user->accountId(), platform::PropertyValue(*root));
        } else {
            dependencies_.standardDefaults->removeObject(user->accountId());
        }
    }
}

void KvOnboardingWindowController::reachabilityDidChange(bool connected)
{
    // The property follows the network on all pages; only the login page has anything to reload.
    isConnected.set(connected);
    const auto page = currentPage();
    // A sign-in that follows the network itself reloads on its own.
    if (connected && page && page->kind() == OnboardingPage::Kind::login && loginViewController_ &&
        !loginViewController_->connectivityManager()) {
        loginViewController_->reloadViewController();
    }
}

void KvOnboardingWindowController::selectiveSyncOnboardingViewWillAppear() {}

void KvOnboardingWindowController::selectiveSyncOnboardingViewWillDisappear() { markAlreadyLaunched(); }

void KvOnboardingWindowController::selectiveSyncOnboardingDidLoadRootNode() { markAlreadyLaunched(); }

// Called when the folder list has loaded and when its page disappears. From then on
// windowWillClose finishes with the selective sync ending, so the user's choice of folders is not
// passed over in favor of syncing everything.
void KvOnboardingWindowController::markAlreadyLaunched()
{
    if (dependencies_.facade && dependencies_.facade->settings()) {
        dependencies_.facade->settings()->setIsAlreadyLaunched(true);
    }
}

} // namespace korvana::app
