#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::app {

/// The answer of an alert: the first button answers 1000, the second 1001,
/// and so on in the order the buttons were added.
inline constexpr int alertFirstButtonReturn = 1000;
inline constexpr int alertSecondButtonReturn = 1001;

/// The key equivalents a button can carry: Return and Escape.
inline constexpr std::string_view returnKeyEquivalent = "\r";
inline constexpr std::string_view escapeKeyEquivalent = "\x1b";

struct AlertButton {
    std::string title;
    /// Empty, `returnKeyEquivalent` or `escapeKeyEquivalent`.
    std::string keyEquivalent;

    friend bool operator==(const AlertButton&, const AlertButton&) = default;
};

/// A standard alert panel: a message, an informative text and buttons in
/// order. The first button is the default one (Return chooses it). An alert
/// without buttons gets the platform's single default button.
struct Alert {
    std::string messageText;
    std::string informativeText;
    std::vector<AlertButton> buttons;

    friend bool operator==(const Alert&, const Alert&) = default;
};

/// A window an alert can be attached to as a sheet. The window layer wraps its
/// own windows in it; the logic only passes it on.
class AlertWindow {
public:
    virtual ~AlertWindow();

protected:
    AlertWindow() = default;
    AlertWindow(const AlertWindow&) = default;
    AlertWindow& operator=(const AlertWindow&) = default;
};

/// Shows alerts. The window layer implements it with its message boxes; tests
/// script the answers. Everything is called on the main thread.
class Alerts {
public:
    /// Receives the answer of a sheet (1000 for the first button, ...).
    using Completion = std::function<void(int response)>;

    virtual ~Alerts();

    /// Shows `alert` application-modal, in a nested loop of the main thread,
    /// and returns its answer.
    virtual int runModal(const Alert& alert) = 0;

    /// Shows `alert` as a sheet on `window` and returns at once; `completion`
    /// runs once with the answer when the sheet closes.
    virtual void beginSheet(const Alert& alert, const std::shared_ptr<AlertWindow>& window, Completion completion) = 0;

    /// Brings the application to the front, ignoring other applications.
    virtual void activateApplication() = 0;

    /// Whether someone is there to answer: without a display nobody is, and a
    /// question that can wait for a later start (the crash-report consent) is
    /// not asked.
    virtual bool canAskQuestions() const { return true; }

protected:
    Alerts() = default;
    Alerts(const Alerts&) = default;
    Alerts& operator=(const Alerts&) = default;
};

/// Shows `alert` as a sheet on `window` when one is given, else application-
/// modal; `onResponse` (when set) gets the answer either way.
void showSheetOrModal(Alerts& alerts, const Alert& alert, const std::shared_ptr<AlertWindow>& window,
                      Alerts::Completion onResponse);

} // namespace korvana::app
