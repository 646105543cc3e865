/*
 * Shows alerts as Qt message boxes and turns the clicked button into a response number.
 * makeMessageBox marks each button with its index, and response reads that mark back after the box
 * has closed. runModal blocks until then, while beginSheet normally returns at once and answers
 * through its completion.
 */
#include <KorvanaAppQt/QtAlerts.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <cstddef>
#include <memory>
#include <utility>

namespace korvana::app {
namespace {

/// The property naming a button's place among the alert's buttons.
constexpr const char* alertButtonIndex = "korvanaAlertButtonIndex";

QString qtText(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

} // namespace

QtAlertWindow::QtAlertWindow(QWidget* window)
    : window_(window)
{
}

QWidget* QtAlertWindow::widget() const { return window_.data(); }

// With a null parent nothing but the caller frees the box.
QMessageBox* QtAlerts::makeMessageBox(const Alert& alert, QWidget* parent)
{
    auto* box = new QMessageBox(parent);
    // The texts are shown as they are, never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(qtText(alert.messageText));
    box->setInformativeText(qtText(alert.informativeText));
    // An alert without buttons gets one OK button with index 0, which also answers Escape, so it
    // reports like a first button.
    if (alert.buttons.empty()) {
        QPushButton* ok = box->addButton(QMessageBox::Ok);
        ok->setProperty(alertButtonIndex, 0);
        box->setDefaultButton(ok);
        box->setEscapeButton(ok);
        return box;
    }
    QPushButton* first = nullptr;
    QPushButton* returnButton = nullptr;
    for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
        const auto& button = alert.buttons[index];
        // One role for all keeps the buttons in the order they were added.
        QPushButton* added = box->addButton(qtText(button.title), QMessageBox::ActionRole);
        added->setProperty(alertButtonIndex, static_cast<int>(index));
        if (first == nullptr) {
            first = added;
        }
        // If several buttons carry the return key, the last one becomes the default; if none does,
        // the first button is.
        if (button.keyEquivalent == returnKeyEquivalent) {
            returnButton = added;
        } else if (button.keyEquivalent == escapeKeyEquivalent) {
            box->setEscapeButton(added);
        }
    }
    box->setDefaultButton(returnButton != nullptr ? returnButton : first);
    return box;
}

// The third button has index 2 and gives alertFirstButtonReturn + 2. No clicked button, or one
// without the mark, gives closedWithoutButton.
int QtAlerts::response(const QMessageBox& box)
{
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked == nullptr) {
        return closedWithoutButton;
    }
    bool ok = false;
    const int index = clicked->property(alertButtonIndex).toInt(&ok);
    return ok ? alertFirstButtonReturn + index : closedWithoutButton;
}

int QtAlerts::runModal(const Alert& alert)
{
    std::unique_ptr<QMessageBox> box(makeMessageBox(alert, nullptr));
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    return response(*box);
}

void QtAlerts::beginSheet(const Alert& alert, const std::shared_ptr<AlertWindow>& window, Completion completion)
{
    const auto* qtWindow = dynamic_cast<const QtAlertWindow*>(window.get());
    QWidget* parent = qtWindow != nullptr ? qtWindow->widget() : nullptr;
    // With no window to attach to, the alert blocks the application, and the completion runs
    // before this method returns.
    if (parent == nullptr) {
        const int answer = runModal(alert);
        if (completion) {
            completion(answer);
        }
        return;
    }
    QMessageBox* box = makeMessageBox(alert, parent->window());
    box->setWindowModality(Qt::WindowModal);
    // The box frees itself after closing. Qt defers that deletion, so the handler below can still
    // read the clicked button.
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QDialog::finished, box, [box, completion = std::move(completion)] {
        if (completion) {
            completion(response(*box));
        }
    });
    box->open();
}

void QtAlerts::activateApplication()
{
    // Hidden windows are left hidden.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            window->raise();
            window->activateWindow();
        }
    }
}

} // namespace korvana::app
