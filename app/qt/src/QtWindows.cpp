/*
 * Builds a window factory that wraps the application's own and supplies it with the Qt status menu
 * and onboarding window. The wrapper records the environment and forwards each call to the inner
 * factory, whose registered callbacks create the Qt objects. Both sides meet in one shared
 * QtFaces, so the environment has to be set before an onboarding window is asked for.
 */
#include <KorvanaAppQt/QtWindows.h>

#include <KorvanaAppCore/AppWindows.h>
#include <KorvanaAppCore/MenuBarExtrasController.h>
#include <KorvanaAppCore/OnboardingWindowController.h>
#include <KorvanaAppQt/QtOnboardingWindow.h>
#include <KorvanaAppQt/QtStatusMenu.h>
#include <KorvanaBusiness/KorvanaFacade.h>

#include <utility>
#include <vector>

namespace korvana::app {
namespace {

/// What the faces need of the application, handed over with the factory's
/// environment, and the status item's faces, kept for the program's life.
struct QtFaces {
    AppWindowEnvironment environment;
    // Held by pointer so that a growing vector does not move a menu, whose callbacks capture its
    // address.
    std::vector<std::unique_ptr<QtStatusMenu>> statusMenus;
};

/// The application's factory with the Qt faces registered; it keeps the
/// environment for the faces before handing it on.
class QtWindowFactory final : public WindowFactory {
public:
    QtWindowFactory()
        : faces_(std::make_shared<QtFaces>())
    {
        // The callbacks live in the inner factory and hold the faces weakly: once the faces are
        // gone, no status menu is made and the onboarding callback returns null.
        std::weak_ptr<QtFaces> weakFaces = faces_;
        WindowRegistrations registrations;
        registrations.statusItem = [weakFaces](const std::shared_ptr<KvMenuBarExtrasController>& controller) {
            if (const auto faces = weakFaces.lock()) {
                faces->statusMenus.push_back(std::make_unique<QtStatusMenu>(controller));
            }
        };
        registrations.onboardingWindow =
            [weakFaces](const std::shared_ptr<KvOnboardingWindowController>& controller) -> std::shared_ptr<OnboardingWindow> {
            const auto faces = weakFaces.lock();
            if (!faces) {
                return nullptr;
            }
            // Read when the window is made, not at registration, so the latest environment counts.
            // A missing facade gives the window null settings.
            const auto& facade = faces->environment.facade;
            return std::make_shared<QtOnboardingWindow>(controller, facade ? facade->settings() : nullptr,
                                                        faces->environment.alerts);
        };
        inner_ = WindowFactory::make(std::move(registrations));
    }

    void setEnvironment(const AppWindowEnvironment& environment) override
    {
        // Stored first, so that a callback run by the inner factory during its own call already
        // finds the new environment.
        faces_->environment = environment;
        inner_->setEnvironment(environment);
    }

    std::shared_ptr<MenuBarExtrasController> instantiateMenuBarExtrasController() override
    {
        return inner_->instantiateMenuBarExtrasController();
    }

    std::shared_ptr<WindowController> instantiateController(std::string_view storyboard,
                                                            std::string_view identifier) override
    {
        return inner_->instantiateController(storyboard, identifier);
    }

private:
    std::shared_ptr<QtFaces> faces_;
    std::shared_ptr<WindowFactory> inner_;
};

} // namespace

std::shared_ptr<WindowFactory> makeQtWindowFactory() { return std::make_shared<QtWindowFactory>(); }

} // namespace korvana::app
