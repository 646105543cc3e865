#pragma once

#include <KorvanaAppCore/Observable.h>

#include <memory>

namespace korvana::business {
class BusinessFacade;
}

namespace korvana::app {

class ObjCFeatures;
class UserController;

/// The signed-in account's features as one bindable model for menus and
/// windows: rebuilt whenever the user controller's user changes, none while
/// nobody is signed in. Main thread.
class FeaturesController {
public:
    FeaturesController(std::shared_ptr<business::BusinessFacade> facade, std::shared_ptr<UserController> userController);

    Observable<std::shared_ptr<const ObjCFeatures>> features;

    /// Whether the account's backup feature is on; false while anything on
    /// the way is absent.
    bool isBackupFeatureEnabled() const;

private:
    std::shared_ptr<const ObjCFeatures> currentFeatures() const;

    const std::shared_ptr<business::BusinessFacade> facade_;
    const std::shared_ptr<UserController> userController_;
    ObservationToken observation_;
};

} // namespace korvana::app
