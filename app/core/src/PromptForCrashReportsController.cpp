/*
 * Asks the user once whether crash reports may be sent and stores the answer through a
 * settings-backed provider. promptIfNeeded runs its completion at once if no question is needed or
 * possible; otherwise it queues the completion, runs a modal alert and then works through the
 * queue. Calls that arrive while the alert is open join that queue.
 */
#include <KorvanaAppCore/PromptForCrashReportsController.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <utility>

namespace korvana::app {

PromptForCrashReportsControllerProvider::~PromptForCrashReportsControllerProvider() = default;

KvPromptForCrashReportsControllerProvider::KvPromptForCrashReportsControllerProvider(
    std::shared_ptr<settings::SettingsManagerProtocol> settings)
    : settings_(std::move(settings))
{
}

bool KvPromptForCrashReportsControllerProvider::hasPromptedToSendCrashReports() const
{
    return settings_->hasPromptedToSendCrashReports();
}

void KvPromptForCrashReportsControllerProvider::setHasPromptedToSendCrashReports(bool value)
{
    settings_->setHasPromptedToSendCrashReports(value);
}

bool KvPromptForCrashReportsControllerProvider::crashReportsEnabled() const { return settings_->crashReportsEnabled(); }

void KvPromptForCrashReportsControllerProvider::setCrashReportsEnabled(bool value)
{
    settings_->setCrashReportsEnabled(value);
}

PromptForCrashReportsController::PromptForCrashReportsController(
    std::shared_ptr<PromptForCrashReportsControllerProvider> provider, std::shared_ptr<Alerts> alerts)
    : provider_(std::move(provider))
    , alerts_(std::move(alerts))
{
}

void PromptForCrashReportsController::appendPromptCompletion(std::function<void()> completion)
{
    promptCompletions_.push_back(std::move(completion));
}

void PromptForCrashReportsController::promptIfNeeded(std::function<void()> completion)
{
    if (isShowingPrompt_) {
        // Asked again from an event of the open question's loop: one question.
        appendPromptCompletion(std::move(completion));
        return;
    }
    if (provider_->hasPromptedToSendCrashReports()) {
        completion();
        return;
    }
    // Reports already switched on count as an answer: the question is marked as asked without
    // being shown.
    if (provider_->crashReportsEnabled()) {
        provider_->setHasPromptedToSendCrashReports(true);
        completion();
        return;
    }
    if (!alerts_->canAskQuestions()) {
        // Asked at a start with a display.
        completion();
        return;
    }
    appendPromptCompletion(std::move(completion));
    isShowingPrompt_ = true;
    const bool agreed = runPrompt();
    isShowingPrompt_ = false;
    if (agreed) {
        provider_->setCrashReportsEnabled(true);
    }
    // Stored before the completions run, so one that calls promptIfNeeded again is answered at
    // once and opens no second alert. A refusal is stored here too, which keeps the question from
    // coming back.
    provider_->setHasPromptedToSendCrashReports(true);
    // The queue is emptied into a local first, so a completion that leads to another append cannot
    // disturb this loop.
    auto completions = std::exchange(promptCompletions_, {});
    for (auto& waiting : completions) {
        if (waiting) {
            waiting();
        }
    }
}

bool PromptForCrashReportsController::runPrompt()
{
    const LocalizationController texts;
    // Yes must stay the first button: alertFirstButtonReturn is taken as consent below, so
    // swapping the two would turn a refusal into consent.
    const Alert alert{texts.appPromptSendCrashReportsTitle(),
                      texts.appPromptSendCrashReportsInformative(),
                      {{texts.appPromptSendCrashReportsYes(), {}}, {texts.appPromptSendCrashReportsNo(), {}}}};
    alerts_->activateApplication();
    return alerts_->runModal(alert) == alertFirstButtonReturn;
}

} // namespace korvana::app
