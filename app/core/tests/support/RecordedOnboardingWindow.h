#pragma once

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/OnboardingWindowController.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace korvana::app::testing {

/// The onboarding's face in a test: shown or not, a window for sheets, every
/// image, and an open panel that answers `panelAnswer` (none: cancelled).
class RecordedOnboardingWindow final : public OnboardingWindow {
public:
    class Sheets final : public AlertWindow {};

    void showWindow() override { visible = true; }
    void closeWindow() override
    {
        visible = false;
        ++closes;
    }
    bool isWindowVisible() const override { return visible; }
    std::shared_ptr<AlertWindow> alertWindow() override { return sheets; }
    bool hasImage(std::string_view /*name*/) const override { return true; }
    void chooseFolder(const std::filesystem::path& /*start*/,
                      std::function<void(std::optional<std::filesystem::path>)> completion) override
    {
        completion(panelAnswer);
    }

    bool visible = false;
    int closes = 0;
    std::optional<std::filesystem::path> panelAnswer;
    std::shared_ptr<AlertWindow> sheets = std::make_shared<Sheets>();
};

} // namespace korvana::app::testing
