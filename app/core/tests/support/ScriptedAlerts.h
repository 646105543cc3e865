#pragma once

#include <KorvanaAppCore/Alerts.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace korvana::app::testing {

/// Alerts whose answers a test scripts: every alert is recorded with the way
/// it was shown; `duringAlert` runs while an alert is "on screen". An alert
/// nobody scripted fails the test and answers with the first button.
class ScriptedAlerts final : public Alerts {
public:
    struct Shown {
        Alert alert;
        bool asSheet = false;
    };

    ~ScriptedAlerts() override;

    int runModal(const Alert& alert) override;
    void beginSheet(const Alert& alert, const std::shared_ptr<AlertWindow>& window, Completion completion) override;
    void activateApplication() override { ++activations; }

    std::deque<int> answers;
    std::vector<Shown> shown;
    std::function<void()> duringAlert;
    int activations = 0;

private:
    int answer(const Alert& alert, bool asSheet);
};

} // namespace korvana::app::testing
