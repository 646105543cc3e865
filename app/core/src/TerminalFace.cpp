/*
 * Shows the application on a terminal: alerts are printed and answered without asking, the status
 * item prints lines as observed values change, and the onboarding walks itself from the welcome
 * page to its end. terminalWindows creates one shared state that the window factory and its
 * onboarding windows hold together. The factory fills in the environment and the status item
 * later, and an onboarding window reaches the user controller through that item. Controllers have
 * to be set on the status item before loadView, which subscribes once. Follow-up work is posted to
 * the main queue, so callers are not re-entered from their own calls.
 */
#include <KorvanaAppCore/TerminalFace.h>

#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/OnboardingWindowController.h>
#include <KorvanaAppCore/SyncController.h>
#include <KorvanaAppCore/SyncRootSelection.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <cstdio>
#include <variant>

namespace korvana::app {

TerminalLineWriter standardOutputLines()
{
    // Written by length, since a string_view need not end in a null byte. The flush makes the line
    // appear at once when the output goes to a pipe or a file.
    return [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

TerminalAlerts::TerminalAlerts(TerminalLineWriter writeLine) : writeLine_(std::move(writeLine)) {}

// Takes the first button bound to escape, or the last button when none is. With three buttons and
// escape on the second the result is alertFirstButtonReturn + 1; without an escape button it is
// alertFirstButtonReturn + 2.
int TerminalAlerts::answerChangingNothing(const Alert& alert)
{
    // Without this case the fallback below would compute alertFirstButtonReturn - 1, which stands
    // for no button.
    if (alert.buttons.empty()) {
        return alertFirstButtonReturn;
    }
    for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
        if (alert.buttons[index].keyEquivalent == escapeKeyEquivalent) {
            return alertFirstButtonReturn + static_cast<int>(index);
        }
    }
    return alertFirstButtonReturn + static_cast<int>(alert.buttons.size()) - 1;
}

int TerminalAlerts::show(const Alert& alert) const
{
    const int answer = answerChangingNothing(alert);
    writeLine_("Alert: " + alert.messageText);
    if (!alert.informativeText.empty()) {
        writeLine_("  " + alert.informativeText);
    }
    // The answer for an alert without buttons points at no element, so the title may be looked up
    // only when there is one. Subtracting alertFirstButtonReturn turns the answer back into an
    // index.
    if (!alert.buttons.empty()) {
        writeLine_("  (answered \"" + alert.buttons[static_cast<std::size_t>(answer - alertFirstButtonReturn)].title +
                   "\")");
    }
    return answer;
}

int TerminalAlerts::runModal(const Alert& alert) { return show(alert); }

void TerminalAlerts::beginSheet(const Alert& alert, const std::shared_ptr<AlertWindow>& /*window*/,
                                Completion completion)
{
    const int answer = show(alert);
    // The alert is printed right away, but the completion is posted, so beginSheet returns to a
    // caller on the main queue before its completion runs.
    platform::DispatchQueue::main()->async([completion = std::move(completion), answer] {
        if (completion) {
            completion(answer);
        }
    });
}

// The subscriptions made by loadView. That this object exists also marks the view as loaded.
struct TerminalStatusItem::Observations {
    ObservationToken user;
    ObservationToken loggedIn;
    ObservationToken status;
    ObservationToken syncEnabled;
};

TerminalStatusItem::TerminalStatusItem(TerminalLineWriter writeLine, SyncFolderReader syncFolder)
    : writeLine_(std::move(writeLine)), syncFolder_(std::move(syncFolder))
{
}

// Defined after Observations, so that the type is complete where the item's pointer to it is
// destroyed.
TerminalStatusItem::~TerminalStatusItem() = default;

// Has to come before loadView, which subscribes to the controllers it finds and does nothing on a
// second call.
void TerminalStatusItem::setUserController(std::shared_ptr<UserController> controller)
{
    userController_ = std::move(controller);
}

void TerminalStatusItem::setSyncController(std::shared_ptr<SyncController> controller)
{
    syncController_ = std::move(controller);
}

void TerminalStatusItem::loadView()
{
    // A second round of subscriptions would replace the tokens and write the current values again.
    if (observations_) {
        return;
    }
    observations_ = std::make_unique<Observations>();
    // The observers capture the item; their tokens go with it.
    if (userController_) {
        observations_->user = userController_->user.observe([this](const auto&) { writeSignIn(); });
        observations_->loggedIn = userController_->isLoggedIn.observe([this](bool) { writeSignIn(); });
        writeSignIn();
    }
    if (syncController_) {
        observations_->status = syncController_->syncStatusDescription.observe([this](const std::string& text) {
            if (!text.empty()) {
                writeLine_("Status: " + text);
            }
        });
        // Switching sync off writes no line; switching it on names the folder.
        observations_->syncEnabled = syncController_->isSyncEnabled.observe([this](bool enabled) {
            if (enabled) {
                writeSyncFolder();
            }
        });
        // Values that were set before loading are written here. Unlike the sign-in line, the
        // status and folder lines have no check for repeats.
        if (!syncController_->syncStatusDescription.get().empty()) {
            writeLine_("Status: " + syncController_->syncStatusDescription.get());
        }
        if (syncController_->isSyncEnabled.get()) {
            writeSyncFolder();
        }
    }
}

// Called for changes of both the user and the login flag, so it reads both afresh and may run
// between the two. UserController::update sets the user first: on signing out the user is already
// gone while isLoggedIn is still true, which writes nothing, and the following change to false
// writes "Signed out".
void TerminalStatusItem::writeSignIn()
{
    const auto& user = userController_->user.get();
    std::string line = "Signed out";
    if (userController_->isLoggedIn.get()) {
        if (!user) {
            // Written once the user is known.
            return;
        }
        line = "Signed in as " + user->name();
    }
    // The two observers can lead to the same line for one change; it is written once.
    if (lastSignIn_ == line) {
        return;
    }
    lastSignIn_ = line;
    writeLine_(line);
}

void TerminalStatusItem::writeSyncFolder()
{
    // The reader is asked again at each call, so the line shows the folder of that moment. No
    // reader or no folder means no line.
    if (const auto folder = syncFolder_ ? syncFolder_() : std::nullopt) {
        writeLine_("Sync folder: " + *folder);
    }
}

namespace {

/// What the terminal's windows share: the application's collaborators and
/// the status item, whose user controller tells when the sign-in is done.
struct TerminalWindowsState {
    TerminalLineWriter writeLine;
    std::function<void(int)> exitProgram;
    // Empty until the factory's setEnvironment is called, so its users test the facade and the
    // alerts for null.
    AppWindowEnvironment environment;
    // Set when the factory makes the status item. Held weakly, so this state does not keep the
    // item alive.
    std::weak_ptr<TerminalStatusItem> statusItem;
};

/// The onboarding without a window: from the welcome page on to the sign-in
/// (the browser), and once the user is known the stored sync root is checked
/// and the onboarding closed.
class TerminalOnboardingWindow final : public OnboardingWindow,
                                       public std::enable_shared_from_this<TerminalOnboardingWindow> {
public:
    TerminalOnboardingWindow(std::weak_ptr<KvOnboardingWindowController> controller,
                             std::shared_ptr<TerminalWindowsState> state)
        : controller_(std::move(controller)), state_(std::move(state))
    {
    }

    // Subscribes to the page, the user and the login flag, and lets each change post a step.
    // Calling it while visible does nothing; after closeWindow it starts over, which is why
    // finished_ is reset.
    void showWindow() override
    {
        if (visible_) {
            return;
        }
        visible_ = true;
        finished_ = false;
        state_->writeLine("Onboarding without a window: sign in in the browser");
        const auto controller = controller_.lock();
        const auto statusItem = state_->statusItem.lock();
        const auto userController = statusItem ? statusItem->userController() : nullptr;
        std::weak_ptr<TerminalOnboardingWindow> weakSelf = weak_from_this();
        // One generic callback serves the observed values of different types, because a step reads
        // the current state itself and ignores what it was notified with.
        const auto later = [weakSelf](const auto&) {
            if (const auto self = weakSelf.lock()) {
                self->stepLater();
            }
        };
        if (controller) {
            pageObservation_ = controller->currentPageIndex.observe(later);
        }
        if (userController) {
            userObservation_ = userController->user.observe(later);
            loggedInObservation_ = userController->isLoggedIn.observe(later);
        }
        // The first page may already be current, in which case no change would come to start the
        // flow.
        stepLater();
    }

    // A step that is already queued may still run after this; it finds visible_ false and returns.
    void closeWindow() override
    {
        visible_ = false;
        pageObservation_.reset();
        userObservation_.reset();
        loggedInObservation_.reset();
    }

    bool isWindowVisible() const override { return visible_; }
    std::shared_ptr<AlertWindow> alertWindow() override { return nullptr; }
    bool hasImage(std::string_view /*name*/) const override { return true; }
    void chooseFolder(const std::filesystem::path& /*start*/,
                      std::function<void(std::optional<std::filesystem::path>)> completion) override
    {
        // Called before chooseFolder returns, with no folder, as if the choice had been cancelled.
        completion(std::nullopt);
    }

    /// Nobody can open the browser again from here: the line says how to.
    void signInDidFail(const AppError& error) override
    {
        const auto* businessError = error.businessError();
        // Stays empty for an error that is no business error. An empty optional equals neither
        // kind below, so the general line is used.
        const auto kind = businessError ? std::optional(businessError->kind()) : std::nullopt;
        std::string line = "The sign-in did not finish.";
        if (kind == business::BusinessError::Kind::timeout) {
            line = "The sign-in timed out: the browser did not come back in time.";
        } else if (kind == business::BusinessError::Kind::cancelled) {
            line = "The sign-in was declined in the browser.";
        }
        state_->writeLine(line + " Quit (Ctrl-C) and start korvana again to sign in.");
    }

private:
    /// The flow moves on from the main queue, never inside the controller's
    /// own notifications.
    void stepLater()
    {
        // The posted block holds the window weakly, so a window released in the meantime is
        // neither kept alive nor touched.
        std::weak_ptr<TerminalOnboardingWindow> weakSelf = weak_from_this();
        platform::DispatchQueue::main()->async([weakSelf] {
            if (const auto self = weakSelf.lock()) {
                self->step();
            }
        });
    }

    // Decides from the current page and user alone, so surplus steps do no harm. Welcome is
    // finished at once, login waits for the page to change, and on later pages the flow waits for
    // a known user, checks the stored root and closes.
    void step()
    {
        const auto controller = controller_.lock();
        if (!controller || !visible_ || finished_ || !controller->currentPage()) {
            return;
        }
        switch (controller->currentPage()->kind()) {
        case OnboardingPage::Kind::welcome:
            controller->finishWelcome();
            return;
        case OnboardingPage::Kind::login:
            // The browser signs in; the page moves on when it is done.
            return;
        default:
            break;
        }
        const auto statusItem = state_->statusItem.lock();
        const auto userController = statusItem ? statusItem->userController() : nullptr;
        // The login flag and the user change one after the other. When one is still missing, the
        // step gives up and the observer of the other posts the next one.
        if (!userController || !userController->isLoggedIn.get() || !userController->user.get()) {
            return;
        }
        // Set before the check, the alert and the closing, so that steps posted meanwhile cannot
        // run the ending twice.
        finished_ = true;
        const auto& facade = state_->environment.facade;
        const auto settings = facade ? facade->settings() : nullptr;
        const auto root = settings ? settings->syncRoot() : std::nullopt;
        const auto& page = controller->syncRootSelectionViewController();
        // Without a stored root or a selection page there is nothing to check, and the onboarding
        // closes directly.
        if (root && page) {
            const auto checked = page->validateRootDirectory(*root);
            if (!checked) {
                refuse(*root, checked.error());
                return;
            }
        }
        controller->close();
    }

    void refuse(const std::string& root, const RootDirectoryCheckError& error)
    {
        // The error holds either a refusal of the folder or a std::error_code from checking it.
        // The else branch relies on there being no third alternative, as std::get would throw for
        // one.
        if (const auto* refusal = std::get_if<RootDirectorySelectionError>(&error)) {
            if (state_->environment.alerts) {
                state_->environment.alerts->runModal(rootDirectorySelectionAlert(*refusal, state_->environment.texts));
            }
            state_->writeLine("The sync folder cannot be kept in " + root + ".");
        } else {
            state_->writeLine("The folder " + root + " cannot be checked: " + std::get<std::error_code>(error).message());
        }
        // Status 1 reports the failure to the caller's exit function. Without such a function the
        // onboarding stays open and, with finished_ set, takes no further step.
        if (state_->exitProgram) {
            state_->exitProgram(1);
        }
    }

    std::weak_ptr<KvOnboardingWindowController> controller_;
    std::shared_ptr<TerminalWindowsState> state_;
    bool visible_ = false;
    bool finished_ = false;
    ObservationToken pageObservation_;
    ObservationToken userObservation_;
    ObservationToken loggedInObservation_;
};

/// The application's windows with the terminal's faces: the status item is
/// the terminal's own, the onboarding the application's controller with the
/// windowless face.
class TerminalWindows final : public WindowFactory {
public:
    // The state is copied, not moved, into state_, because the closure that makes onboarding
    // windows captures the same pointer further down.
    explicit TerminalWindows(std::shared_ptr<TerminalWindowsState> state, TerminalStatusItem::SyncFolderReader syncFolder)
        : state_(state)
        , syncFolder_(std::move(syncFolder))
        , windows_(WindowFactory::make({.statusItem = {},
                                        .onboardingWindow =
                                            [state](const std::shared_ptr<KvOnboardingWindowController>& controller) {
                                                return std::make_shared<TerminalOnboardingWindow>(controller, state);
                                            },
                                        .otherWindow = {}}))
    {
    }

    // Stored in the shared state first, so onboarding windows that exist already see the new
    // environment too.
    void setEnvironment(const AppWindowEnvironment& environment) override
    {
        state_->environment = environment;
        windows_->setEnvironment(environment);
    }

    std::shared_ptr<MenuBarExtrasController> instantiateMenuBarExtrasController() override
    {
        auto item = std::make_shared<TerminalStatusItem>(state_->writeLine, syncFolder_);
        // The onboarding follows the item made last. The caller has to keep the returned item
        // alive, since the state holds it weakly.
        state_->statusItem = item;
        return item;
    }

    std::shared_ptr<WindowController> instantiateController(std::string_view storyboard,
                                                            std::string_view identifier) override
    {
        return windows_->instantiateController(storyboard, identifier);
    }

private:
    std::shared_ptr<TerminalWindowsState> state_;
    TerminalStatusItem::SyncFolderReader syncFolder_;
    std::shared_ptr<WindowFactory> windows_;
};

} // namespace

std::shared_ptr<WindowFactory> terminalWindows(TerminalLineWriter writeLine,
                                               TerminalStatusItem::SyncFolderReader syncFolder,
                                               std::function<void(int status)> exitProgram)
{
    auto state = std::make_shared<TerminalWindowsState>();
    state->writeLine = std::move(writeLine);
    state->exitProgram = std::move(exitProgram);
    return std::make_shared<TerminalWindows>(std::move(state), std::move(syncFolder));
}

} // namespace korvana::app
