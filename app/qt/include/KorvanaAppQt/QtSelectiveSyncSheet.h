#pragma once

#include <KorvanaAppCore/Observable.h>

#include <QDialog>

#include <memory>

class QLabel;
class QPushButton;

namespace korvana::app {

class Alerts;
class QtSelectiveSyncBrowser;
class SelectiveSyncBrowserController;
class SelectiveSyncViewController;

/// The sheet in which the signed-in user changes which folders are synced:
/// a description, the folder browser, Cancel and Save. Save is enabled while
/// the browser holds changes and loads nothing, and is then the default
/// button (else Cancel is). Save checks the free space first and stays open
/// with an alert when it is too small; Cancel, Escape and closing the window
/// drop the edits. Window-modal on its parent. Main thread only.
class QtSelectiveSyncSheet final : public QDialog {
public:
    /// Embeds `browser` in `sheet` (the stored selection is merged and the
    /// browser reloads); `alerts` shows the sheet's and the browser's alerts.
    QtSelectiveSyncSheet(std::shared_ptr<SelectiveSyncViewController> sheet,
                         std::shared_ptr<SelectiveSyncBrowserController> browser, std::shared_ptr<Alerts> alerts,
                         QWidget* parent = nullptr);
    ~QtSelectiveSyncSheet() override;

    SelectiveSyncViewController& controller() const noexcept { return *sheet_; }
    QtSelectiveSyncBrowser& browser() const noexcept { return *browser_; }
    QPushButton& saveButton() const noexcept { return *saveButton_; }
    QPushButton& cancelButton() const noexcept { return *cancelButton_; }

    void accept() override;
    void reject() override;

private:
    void updateButtons();

    std::shared_ptr<SelectiveSyncViewController> sheet_;
    QtSelectiveSyncBrowser* browser_;
    QLabel* description_;
    QPushButton* cancelButton_;
    QPushButton* saveButton_;
    ObservationToken hasChangesObservation_;
    ObservationToken didLoadDataObservation_;
};

} // namespace korvana::app
