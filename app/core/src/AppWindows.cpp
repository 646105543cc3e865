/*
 * Supplies the WindowFactory through which the application gets its windows. One variant answers
 * null to each request; the other builds the application's own controllers from an environment and
 * lets registered functions add the visible part. The environment has to be set before a
 * controller is requested, since its values go into the controller's dependencies at that moment.
 * Requests for windows other than the onboarding one are passed to the registered otherWindow
 * function.
 */
#include <KorvanaAppCore/AppWindows.h>

#include <KorvanaAppCore/MenuBarExtrasController.h>
#include <KorvanaAppCore/OnboardingWindowController.h>
#include <KorvanaBusiness/KorvanaFacade.h>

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

/// The application's own controllers with the faces the window layer
/// registered, and the window layer's other windows.
class RegisteredWindows final : public WindowFactory {
public:
    explicit RegisteredWindows(WindowRegistrations registrations) : registrations_(std::move(registrations)) {}

    // Affects only controllers made from now on; the dependencies of earlier ones are not
    // replaced.
    void setEnvironment(const AppWindowEnvironment& environment) override { environment_ = environment; }

    std::shared_ptr<MenuBarExtrasController> instantiateMenuBarExtrasController() override
    {
        const auto& facade = environment_.facade;
        KvMenuBarExtrasController::Dependencies dependencies;
        dependencies.alerts = environment_.alerts;
        dependencies.texts = environment_.texts;
        dependencies.quotaController = environment_.quotaController;
        // Without a facade the controller is still made, with null for both its connectivity and
        // its settings.
        dependencies.connectivity = facade ? facade->connectivity() : nullptr;
        dependencies.settings = facade ? facade->settings() : nullptr;
        dependencies.responder = environment_.responder;
        auto controller = KvMenuBarExtrasController::make(std::move(dependencies));
        // The status item is optional: when none is registered, the controller is returned without
        // a face.
        if (registrations_.statusItem) {
            registrations_.statusItem(controller);
        }
        return controller;
    }

    std::shared_ptr<WindowController> instantiateController(std::string_view storyboard,
                                                            std::string_view identifier) override
    {
        if (storyboard == mainStoryboard && identifier == "OnboardingWindowController") {
            // Tested before the controller is made, so that no onboarding controller exists
            // without a window; the caller gets null instead.
            if (!registrations_.onboardingWindow) {
                return nullptr;
            }
            auto controller = KvOnboardingWindowController::make({.facade = environment_.facade,
                                                                  .alerts = environment_.alerts,
                                                                  .texts = environment_.texts,
                                                                  .storeController = environment_.storeController,
                                                                  .volumeProbe = nullptr,
                                                                  .standardDefaults = environment_.standardDefaults});
            // The controller has to exist first, because the registered function receives it to
            // make the window. The window is then handed back to the controller.
            controller->setWindow(registrations_.onboardingWindow(controller));
            return controller;
        }
        // Null also stands for "nothing registered", so callers must be ready to get no window.
        return registrations_.otherWindow ? registrations_.otherWindow(storyboard, identifier) : nullptr;
    }

private:
    WindowRegistrations registrations_;
    AppWindowEnvironment environment_;
};

} // namespace

// These destructors are defined out of line, so the classes need only declare them.
BackupController::~BackupController() = default;
WindowController::~WindowController() = default;
MenuBarExtrasController::~MenuBarExtrasController() = default;
OnboardingWindowControllerDelegate::~OnboardingWindowControllerDelegate() = default;
WindowFactory::~WindowFactory() = default;

// Does nothing by default, so a factory that needs no environment, such as NoWindows, does not
// have to override it.
void WindowFactory::setEnvironment(const AppWindowEnvironment& /*environment*/) {}

std::shared_ptr<WindowFactory> WindowFactory::none() { return std::make_shared<NoWindows>(); }

std::shared_ptr<WindowFactory> WindowFactory::make(WindowRegistrations registrations)
{
    return std::make_shared<RegisteredWindows>(std::move(registrations));
}

} // namespace korvana::app
