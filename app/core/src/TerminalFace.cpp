#include <KorvanaAppCore/TerminalFace.h>

#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/SyncController.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <cstdio>

namespace korvana::app {

TerminalLineWriter standardOutputLines()
{
    return [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
}

TerminalAlerts::TerminalAlerts(TerminalLineWriter writeLine) : writeLine_(std::move(writeLine)) {}

int TerminalAlerts::answerChangingNothing(const Alert& alert)
{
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
    platform::DispatchQueue::main()->async([completion = std::move(completion), answer] {
        if (completion) {
            completion(answer);
        }
    });
}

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

TerminalStatusItem::~TerminalStatusItem() = default;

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
        observations_->syncEnabled = syncController_->isSyncEnabled.observe([this](bool enabled) {
            if (enabled) {
                writeSyncFolder();
            }
        });
        if (!syncController_->syncStatusDescription.get().empty()) {
            writeLine_("Status: " + syncController_->syncStatusDescription.get());
        }
        if (syncController_->isSyncEnabled.get()) {
            writeSyncFolder();
        }
    }
}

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
    if (lastSignIn_ == line) {
        return;
    }
    lastSignIn_ = line;
    writeLine_(line);
}

void TerminalStatusItem::writeSyncFolder()
{
    if (const auto folder = syncFolder_ ? syncFolder_() : std::nullopt) {
        writeLine_("Sync folder: " + *folder);
    }
}

namespace {

class TerminalWindows final : public WindowFactory {
public:
    TerminalWindows(TerminalLineWriter writeLine, TerminalStatusItem::SyncFolderReader syncFolder,
                    std::function<std::shared_ptr<OnboardingWindowController>()> makeOnboarding)
        : writeLine_(std::move(writeLine))
        , syncFolder_(std::move(syncFolder))
        , makeOnboarding_(std::move(makeOnboarding))
    {
    }

    std::shared_ptr<MenuBarExtrasController> instantiateMenuBarExtrasController() override
    {
        return std::make_shared<TerminalStatusItem>(writeLine_, syncFolder_);
    }

    std::shared_ptr<WindowController> instantiateController(std::string_view storyboard,
                                                            std::string_view identifier) override
    {
        if (storyboard == mainStoryboard && identifier == "OnboardingWindowController" && makeOnboarding_) {
            return makeOnboarding_();
        }
        return nullptr;
    }

private:
    TerminalLineWriter writeLine_;
    TerminalStatusItem::SyncFolderReader syncFolder_;
    std::function<std::shared_ptr<OnboardingWindowController>()> makeOnboarding_;
};

} // namespace

std::shared_ptr<WindowFactory>
terminalWindows(TerminalLineWriter writeLine, TerminalStatusItem::SyncFolderReader syncFolder,
                std::function<std::shared_ptr<OnboardingWindowController>()> makeOnboarding)
{
    return std::make_shared<TerminalWindows>(std::move(writeLine), std::move(syncFolder), std::move(makeOnboarding));
}

} // namespace korvana::app
