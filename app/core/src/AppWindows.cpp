#include <KorvanaAppCore/AppWindows.h>

namespace korvana::app {
namespace {

/// The factory of a program whose windows are not built yet.
class NoWindows final : public WindowFactory {
public:
    std::shared_ptr<MenuBarExtrasController> instantiateMenuBarExtrasController() override { return nullptr; }
    std::shared_ptr<WindowController> instantiateController(std::string_view /*storyboard*/,
                                                            std::string_view /*identifier*/) override
    {
        return nullptr;
    }
};

} // namespace

BackupController::~BackupController() = default;
WindowController::~WindowController() = default;
MenuBarExtrasController::~MenuBarExtrasController() = default;
OnboardingWindowControllerDelegate::~OnboardingWindowControllerDelegate() = default;
WindowFactory::~WindowFactory() = default;

std::shared_ptr<WindowFactory> WindowFactory::none() { return std::make_shared<NoWindows>(); }

} // namespace korvana::app
