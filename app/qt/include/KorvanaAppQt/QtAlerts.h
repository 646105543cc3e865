#pragma once

#include <KorvanaAppCore/Alerts.h>

#include <QPointer>

#include <memory>

class QMessageBox;
class QWidget;

namespace korvana::app {

/// A window of the application that alerts can be attached to as sheets.
class QtAlertWindow final : public AlertWindow {
public:
    explicit QtAlertWindow(QWidget* window);
    /// The window, or null once it is gone.
    QWidget* widget() const;

private:
    QPointer<QWidget> window_;
};

/// Alerts as Qt message boxes: the buttons in order, the first the default
/// one (Return), Escape on the button that carries it. A sheet is a
/// window-modal box on its window (application-modal when the window is
/// gone). Main thread only.
class QtAlerts final : public Alerts {
public:
    /// The answer of a box closed without a button (a box with no Escape
    /// button cannot be closed that way by the user).
    static constexpr int closedWithoutButton = 0;

    int runModal(const Alert& alert) override;
    void beginSheet(const Alert& alert, const std::shared_ptr<AlertWindow>& window, Completion completion) override;
    void activateApplication() override;

    /// A box showing `alert`, not shown yet; `parent` owns it when given.
    static QMessageBox* makeMessageBox(const Alert& alert, QWidget* parent);
    /// The answer of a closed box: 1000 for its first button, 1001 for the
    /// second, ...
    static int response(const QMessageBox& box);
};

} // namespace korvana::app
