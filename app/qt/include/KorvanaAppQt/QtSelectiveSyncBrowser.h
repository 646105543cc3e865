#pragma once

#include <KorvanaAppCore/Observable.h>

#include <QWidget>

#include <memory>

class QCheckBox;
class QColumnView;
class QLabel;
class QStackedWidget;

namespace korvana::app {

class Alerts;
class CheckboxBrowserDelegate;
class SelectiveSyncBrowserController;
class SelectiveSyncBrowserModel;

/// The selective-sync folder browser: the select-all checkbox above a column
/// view of the remote folders (each row a three-state checkbox, the folder
/// icon and the name), or the empty view when the root holds no folders.
/// Everything it shows and does goes through the browser controller; it
/// tells the controller when it appears and disappears. Main thread only.
class QtSelectiveSyncBrowser final : public QWidget {
public:
    /// `alerts` shows the no-connection alert of a refresh while offline.
    QtSelectiveSyncBrowser(std::shared_ptr<SelectiveSyncBrowserController> controller, std::shared_ptr<Alerts> alerts,
                           QWidget* parent = nullptr);
    ~QtSelectiveSyncBrowser() override;

    SelectiveSyncBrowserController& controller() const noexcept { return *controller_; }
    const std::shared_ptr<SelectiveSyncBrowserController>& sharedController() const noexcept { return controller_; }
    SelectiveSyncBrowserModel& model() const noexcept { return *model_; }
    QColumnView& columnView() const noexcept { return *columnView_; }
    CheckboxBrowserDelegate& delegate() const noexcept { return *delegate_; }
    QCheckBox& selectAllCheckbox() const noexcept { return *selectAllCheckbox_; }
    QLabel& emptyView() const noexcept { return *emptyView_; }
    /// Whether the empty view shows in place of the columns.
    bool showsEmptyView() const;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class View;

    void selectAllClicked();
    /// Reloads the columns and opens them again down to the folder that was
    /// current.
    void reloadKeepingCurrentFolder();

    std::shared_ptr<SelectiveSyncBrowserController> controller_;
    std::shared_ptr<Alerts> alerts_;
    std::shared_ptr<View> view_;
    SelectiveSyncBrowserModel* model_;
    CheckboxBrowserDelegate* delegate_;
    QColumnView* columnView_;
    QCheckBox* selectAllCheckbox_;
    QLabel* emptyView_;
    QStackedWidget* stack_;
    ObservationToken selectAllObservation_;
    ObservationToken emptyViewObservation_;
};

} // namespace korvana::app
