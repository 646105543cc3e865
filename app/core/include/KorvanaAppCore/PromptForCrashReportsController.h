#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

class Alerts;

/// The two consent settings the crash-report prompt reads and writes.
class PromptForCrashReportsControllerProvider {
public:
    virtual ~PromptForCrashReportsControllerProvider();

    virtual bool hasPromptedToSendCrashReports() const = 0;
    virtual void setHasPromptedToSendCrashReports(bool value) = 0;
    virtual bool crashReportsEnabled() const = 0;
    virtual void setCrashReportsEnabled(bool value) = 0;

protected:
    PromptForCrashReportsControllerProvider() = default;
    PromptForCrashReportsControllerProvider(const PromptForCrashReportsControllerProvider&) = default;
    PromptForCrashReportsControllerProvider& operator=(const PromptForCrashReportsControllerProvider&) = default;
};

/// The provider over the settings store: the settings of the same names.
class KvPromptForCrashReportsControllerProvider final : public PromptForCrashReportsControllerProvider {
public:
    explicit KvPromptForCrashReportsControllerProvider(std::shared_ptr<settings::SettingsManagerProtocol> settings);

    bool hasPromptedToSendCrashReports() const override;
    void setHasPromptedToSendCrashReports(bool value) override;
    bool crashReportsEnabled() const override;
    void setCrashReportsEnabled(bool value) override;

private:
    std::shared_ptr<settings::SettingsManagerProtocol> settings_;
};

/// Asks once per installation whether crash reports may be sent. A user who
/// turned them on before being asked is never asked. Everything runs on the
/// main thread.
///
/// The question runs application-modal in a nested loop of the main thread.
/// Code that must not go on while it is open checks `isShowingPrompt()` and,
/// when it is true, appends its continuation with `appendPromptCompletion`;
/// those run right after the question is settled, in the order added, after
/// the completion of `promptIfNeeded`.
class PromptForCrashReportsController {
public:
    PromptForCrashReportsController(std::shared_ptr<PromptForCrashReportsControllerProvider> provider,
                                    std::shared_ptr<Alerts> alerts);

    bool isShowingPrompt() const noexcept { return isShowingPrompt_; }
    void appendPromptCompletion(std::function<void()> completion);

    /// Asks when the user was never asked and crash reports are off;
    /// `completion` runs exactly once, on the calling thread, when the
    /// question is settled (at once when none is due). Called again while
    /// the question is open, it only appends its completion.
    void promptIfNeeded(std::function<void()> completion);

    /// Shows the question; true when the user agreed (the first button).
    bool runPrompt();

private:
    std::shared_ptr<PromptForCrashReportsControllerProvider> provider_;
    std::shared_ptr<Alerts> alerts_;
    bool isShowingPrompt_ = false;
    std::vector<std::function<void()>> promptCompletions_;
};

} // namespace korvana::app
