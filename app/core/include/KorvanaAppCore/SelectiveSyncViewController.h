#pragma once

#include <KorvanaAppCore/Observable.h>

#include <KorvanaBusiness/SelectiveSyncItem.h>

#include <functional>
#include <memory>
#include <optional>

namespace korvana::business {
class BusinessFacade;
}

namespace korvana::app {

class AlertWindow;
class Alerts;
class SelectiveSyncBrowserController;

/// What the selective-sync sheet reads from the rest of the application.
/// Every function may be left empty; an empty one answers as the comment
/// says.
struct SelectiveSyncSheetEnvironment {
    /// The signed-in user's selective-sync items in the business facade
    /// (empty: none).
    std::function<std::optional<business::SelectiveSyncItems>()> selectiveSyncItemsForUser;
    /// Tells the business facade's sync facade, when there is one, to listen
    /// for remote changes, so that the engine subscribes with the applied
    /// selection (empty: no sync controller was handed over; nothing).
    std::function<void()> listenForRemoteChanges;
};

/// The program's environment: the items of `facade`'s signed-in user, and
/// the restart of remote listening on `facade`'s sync facade when it has one
/// then.
SelectiveSyncSheetEnvironment selectiveSyncSheetEnvironment(std::shared_ptr<business::BusinessFacade> facade);

/// The logic of the sheet in which the signed-in user changes which folders
/// are synced: it embeds a browser, mirrors the browser's state for the
/// sheet's buttons, and on Save checks the free disk space before it applies
/// the selection; Cancel drops the edits.
///
/// Threads: everything runs on the main thread. The sheet's own window is
/// closed through the `dismiss` function of `save` and `cancel`.
class SelectiveSyncViewController final : public std::enable_shared_from_this<SelectiveSyncViewController> {
    struct PrivateTag {};

public:
    /// `alerts` shows the not-enough-space alert.
    static std::shared_ptr<SelectiveSyncViewController> make(SelectiveSyncSheetEnvironment environment,
                                                             std::shared_ptr<Alerts> alerts);
    SelectiveSyncViewController(PrivateTag, SelectiveSyncSheetEnvironment environment, std::shared_ptr<Alerts> alerts);
    ~SelectiveSyncViewController();
    SelectiveSyncViewController(const SelectiveSyncViewController&) = delete;
    SelectiveSyncViewController& operator=(const SelectiveSyncViewController&) = delete;

    /// Follows the browser's `hasChanges`.
    Observable<bool> hasChanges{false};
    /// Follows the browser's `isUpdating`: true while the browser loads.
    Observable<bool> didLoadData{false};

    /// The window alerts attach to as sheets (none: they are application-
    /// modal).
    void setWindow(std::shared_ptr<AlertWindow> window) { window_ = std::move(window); }

    /// Embeds `browser`: from now on `hasChanges` and `didLoadData` follow
    /// it (changes after this call only); the user's selection in the
    /// business layer is merged into the browser's store, then the browser
    /// reloads (at once without a selection).
    void embedBrowser(std::shared_ptr<SelectiveSyncBrowserController> browser);
    const std::shared_ptr<SelectiveSyncBrowserController>& browserController() const noexcept { return browser_; }

    /// Save: without a browser nothing happens. When the free space is known
    /// to be too small the not-enough-space alert shows and the sheet stays
    /// open with its edits; otherwise (enough, or not determined) the browser
    /// applies the selection and `dismiss` closes the sheet; once the apply
    /// completes the sync facade listens for remote changes. A Save while an
    /// earlier one still waits for the browser's cache does nothing.
    void save(std::function<void()> dismiss);
    /// Cancel: the browser drops the edits, then `dismiss` closes the sheet.
    void cancel(const std::function<void()>& dismiss);

private:
    SelectiveSyncSheetEnvironment environment_;
    std::shared_ptr<Alerts> alerts_;
    std::shared_ptr<AlertWindow> window_;
    std::shared_ptr<SelectiveSyncBrowserController> browser_;
    ObservationToken hasChangesObservation_;
    ObservationToken didLoadDataObservation_;
};

} // namespace korvana::app
