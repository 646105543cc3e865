/*
 * Presents the folder selection as a window-modal dialog around a QtSelectiveSyncBrowser, with a
 * cancel and a save button. The buttons do not close the dialog directly: accept and reject pass
 * the request to the SelectiveSyncViewController, and the dialog ends when the callback runs. Two
 * observed properties of that controller trigger updateButtons, which sets the enabled and default
 * states.
 */
#include <KorvanaAppQt/QtSelectiveSyncSheet.h>

#include <KorvanaAppCore/SelectiveSyncBrowserController.h>
#include <KorvanaAppCore/SelectiveSyncViewController.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppQt/QtSelectiveSyncBrowser.h>
#include <KorvanaAppTexts/LocalizationController.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace korvana::app {

QtSelectiveSyncSheet::QtSelectiveSyncSheet(std::shared_ptr<SelectiveSyncViewController> sheet,
                                           std::shared_ptr<SelectiveSyncBrowserController> browser,
                                           std::shared_ptr<Alerts> alerts, QWidget* parent)
    : QDialog(parent)
    , sheet_(std::move(sheet))
    , browser_(new QtSelectiveSyncBrowser(browser, alerts, this))
    , description_(new QLabel(this))
    , cancelButton_(new QPushButton(this))
    , saveButton_(new QPushButton(this))
{
    const LocalizationController texts;
    setWindowModality(Qt::WindowModal);
    resize(640, 420);

    description_->setText(QString::fromStdString(texts.ssLabelFolderSelectionDescription()));
    description_->setWordWrap(true);
    cancelButton_->setText(QString::fromStdString(texts.ssButtonCancel()));
    saveButton_->setText(QString::fromStdString(texts.ssButtonOK()));
    // These calls land in the overrides below, as does the Escape key, which QDialog turns into
    // reject.
    QObject::connect(cancelButton_, &QPushButton::clicked, this, [this] { reject(); });
    QObject::connect(saveButton_, &QPushButton::clicked, this, [this] { accept(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(saveButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(description_);
    layout->addWidget(browser_, 1);
    layout->addLayout(buttons);

    // The browser's view is in place before the first reload.
    sheet_->setWindow(std::make_shared<QtAlertWindow>(this));
    // The pointer is moved away only here, after QtSelectiveSyncBrowser received its own copy in
    // the initialiser list.
    sheet_->embedBrowser(std::move(browser));
    hasChangesObservation_ = sheet_->hasChanges.observe([this](const bool&) { updateButtons(); });
    didLoadDataObservation_ = sheet_->didLoadData.observe([this](const bool&) { updateButtons(); });
    updateButtons();
}

QtSelectiveSyncSheet::~QtSelectiveSyncSheet() = default;

void QtSelectiveSyncSheet::accept()
{
    // The callback may run after the dialog has been destroyed; the QPointer is null then and
    // nothing is touched. Naming QDialog::accept bypasses this override, which would otherwise
    // start the save again.
    sheet_->save([guarded = QPointer<QtSelectiveSyncSheet>(this)] {
        if (guarded) {
            guarded->QDialog::accept();
        }
    });
}

void QtSelectiveSyncSheet::reject()
{
    sheet_->cancel([this] { QDialog::reject(); });
}

void QtSelectiveSyncSheet::updateButtons()
{
    const bool canSave = sheet_->hasChanges.get() && !sheet_->didLoadData.get();
    saveButton_->setEnabled(canSave);
    saveButton_->setDefault(canSave);
    cancelButton_->setDefault(!canSave);
}

} // namespace korvana::app
