/*
 * Connects a selective-sync browser to the sheet that shows it. The environment supplies two
 * callbacks, one that reads the user's items and one that restarts listening for remote changes.
 * embedBrowser() mirrors the browser's observables into this object's own and merges the items
 * into the browser's store. save() and cancel() then end the sheet through the dismiss callback
 * they are given. Without an embedded browser save() does nothing, while cancel() still dismisses.
 */
#include <KorvanaAppCore/SelectiveSyncViewController.h>

#include <KorvanaAppCore/Alerts.h>
#include <KorvanaAppCore/SelectiveSyncBrowserController.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppTexts/LocalizationController.h>

#include <KorvanaBusiness/BusinessSyncFacade.h>
#include <KorvanaBusiness/KorvanaFacade.h>

#include <utility>

namespace korvana::app {

SelectiveSyncSheetEnvironment selectiveSyncSheetEnvironment(std::shared_ptr<business::BusinessFacade> facade)
{
    SelectiveSyncSheetEnvironment environment;
    // A null facade gives an environment with empty callbacks; embedBrowser() and save() test them
    // before calling.
    if (!facade) {
        return environment;
    }
    environment.selectiveSyncItemsForUser = [facade] { return facade->selectiveSyncItemsForUser(); };
    environment.listenForRemoteChanges = [facade] {
        // Asked for at the time of the call, not captured, so the restart uses the sync facade
        // that exists then and does nothing when there is none.
        if (const auto sync = facade->syncFacade()) {
            sync->listenForRemoteChanges();
        }
    };
    return environment;
}

std::shared_ptr<SelectiveSyncViewController>
SelectiveSyncViewController::make(SelectiveSyncSheetEnvironment environment, std::shared_ptr<Alerts> alerts)
{
    // save() relies on weak_from_this(), which needs the object to be owned by a shared_ptr, as it
    // is from here on.
    return std::make_shared<SelectiveSyncViewController>(PrivateTag{}, std::move(environment), std::move(alerts));
}

SelectiveSyncViewController::SelectiveSyncViewController(PrivateTag, SelectiveSyncSheetEnvironment environment,
                                                         std::shared_ptr<Alerts> alerts)
    : environment_(std::move(environment))
    , alerts_(std::move(alerts))
{
}

SelectiveSyncViewController::~SelectiveSyncViewController() = default;

void SelectiveSyncViewController::embedBrowser(std::shared_ptr<SelectiveSyncBrowserController> browser)
{
    browser_ = std::move(browser);
    // Passing null detaches the browser: both observations are dropped and later calls of save()
    // return at once.
    if (!browser_) {
        hasChangesObservation_.reset();
        didLoadDataObservation_.reset();
        return;
    }
    // Observed before the reload starts, so that no change of it is missed.
    // The tokens live in this object: the observers go with it.
    hasChangesObservation_ = browser_->hasChanges.observe([this](const bool& changed) { hasChanges.set(changed); });
    didLoadDataObservation_ = browser_->isUpdating.observe([this](const bool& updating) { didLoadData.set(updating); });
    // The reload closure is handed to the browser's own store, so a strong capture could make the
    // browser keep itself alive.
    const std::weak_ptr<SelectiveSyncBrowserController> weakBrowser = browser_;
    auto reload = [weakBrowser] {
        if (const auto strong = weakBrowser.lock()) {
            strong->reloadBrowser();
        }
    };
    const auto items = environment_.selectiveSyncItemsForUser ? environment_.selectiveSyncItemsForUser() : std::nullopt;
    browser_->store().merge(items, std::move(reload));
}

void SelectiveSyncViewController::save(std::function<void()> dismiss)
{
    if (!browser_) {
        return;
    }
    browser_->hasEnoughFreeDiskSpaceToApplyChanges(
        [weak = weak_from_this(), dismiss = std::move(dismiss)](std::optional<bool> enough) {
            // The answer may come after this controller is gone or its browser was detached; then
            // nothing is applied and dismiss is not called.
            const auto self = weak.lock();
            if (!self || !self->browser_) {
                return;
            }
            // An unknown amount of free space does not block: an empty optional compares unequal
            // to false, so the changes are applied.
            if (enough == false) {
                const LocalizationController texts;
                const Alert alert{texts.ssAlertNotEnoughDiskSpaceMessage(),
                                  texts.ssAlertNotEnoughDiskSpaceInformativeText(), {}};
                if (self->alerts_) {
                    showSheetOrModal(*self->alerts_, alert, self->window_, {});
                }
                // Leaving without calling dismiss keeps the sheet open, with the pending changes
                // neither applied nor discarded.
                return;
            }
            // The apply may outlive the sheet: the restart does not need it.
            self->browser_->applyChanges([listen = self->environment_.listenForRemoteChanges] {
                if (listen) {
                    listen();
                }
            });
            if (dismiss) {
                dismiss();
            }
        });
}

void SelectiveSyncViewController::cancel(const std::function<void()>& dismiss)
{
    if (browser_) {
        browser_->discardChanges();
    }
    if (dismiss) {
        dismiss();
    }
}

} // namespace korvana::app
