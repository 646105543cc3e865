/*
 * Keeps an observable features model in step with the current user. The constructor publishes a
 * first model, then every change of the user publishes a fresh one, or null when there is no user.
 */
#include <KorvanaAppCore/FeaturesController.h>

#include <KorvanaAppCore/InterfaceModels.h>
#include <KorvanaAppCore/UserController.h>

#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/UserManager.h>

namespace korvana::app {

FeaturesController::FeaturesController(std::shared_ptr<business::BusinessFacade> facade,
                                       std::shared_ptr<UserController> userController)
    : facade_(std::move(facade))
    , userController_(std::move(userController))
{
    features.set(currentFeatures());
    // The callback uses this directly, so it must not run after the controller is gone;
    // observation_ holds the subscription.
    observation_ = userController_->user.observe([this](const std::shared_ptr<const ObjCUser>& user) {
        features.set(user ? currentFeatures() : nullptr);
    });
}

// Does not return null: without a facade, manager, user or feature record it gives a default
// model.
std::shared_ptr<const ObjCFeatures> FeaturesController::currentFeatures() const
{
    const auto users = facade_ ? facade_->userManager() : nullptr;
    const auto user = users ? users->current() : nullptr;
    if (const auto record = user ? user->features() : std::nullopt) {
        return std::make_shared<const ObjCFeatures>(*record);
    }
    return std::make_shared<const ObjCFeatures>();
}

// False both for a null model and for a model without a backup entry.
bool FeaturesController::isBackupFeatureEnabled() const
{
    const auto& model = features.get();
    const auto backup = model ? model->backup.get() : nullptr;
    return backup && backup->isEnabled;
}

} // namespace korvana::app
