#pragma once

#include <QPointer>
#include <QWidgetAction>

#include <string>
#include <string_view>

class QToolBar;

namespace korvana::app {

class ToolbarItem;

/// An object that performs actions named by text: a window's controller, say.
/// The window layer finds the one that handles an action the way the
/// application routes it (`targetForAction`).
class ActionTarget {
public:
    virtual ~ActionTarget();
    virtual bool respondsToAction(std::string_view action) const = 0;

protected:
    ActionTarget() = default;
    ActionTarget(const ActionTarget&) = default;
    ActionTarget& operator=(const ActionTarget&) = default;
};

/// A target that decides for any kind of interface item whether its action
/// can run now.
class UserInterfaceValidations {
public:
    virtual ~UserInterfaceValidations();
    virtual bool validateUserInterfaceItem(const ToolbarItem& item) = 0;

protected:
    UserInterfaceValidations() = default;
    UserInterfaceValidations(const UserInterfaceValidations&) = default;
    UserInterfaceValidations& operator=(const UserInterfaceValidations&) = default;
};

/// A target that decides for toolbar items only.
class ToolbarItemValidation {
public:
    virtual ~ToolbarItemValidation();
    virtual bool validateToolbarItem(const ToolbarItem& item) = 0;

protected:
    ToolbarItemValidation() = default;
    ToolbarItemValidation(const ToolbarItemValidation&) = default;
    ToolbarItemValidation& operator=(const ToolbarItemValidation&) = default;
};

/// The object that handles `action` for `sender`: `target` itself when it is
/// given (and null when it does not respond to the action); without one, the
/// first that responds from the focused widget of the active window up
/// through its parents to the window. A target is a `QObject` that is also an
/// `ActionTarget`.
QObject* targetForAction(std::string_view action, QObject* target, const QObject* sender);

/// A toolbar item: an identifier, an optional view (shown in the toolbar in
/// place of a button), and the action it sends with its target (none: the
/// focused chain's). The toolbar's owner calls `validate` when the window's
/// state may have changed (`validateToolbar`).
class ToolbarItem : public QWidgetAction {
public:
    explicit ToolbarItem(std::string itemIdentifier, QObject* parent = nullptr);
    ~ToolbarItem() override;

    const std::string& itemIdentifier() const noexcept { return itemIdentifier_; }

    /// The item's view; the item owns it until a toolbar shows it.
    QWidget* view() const { return defaultWidget(); }
    void setView(QWidget* view) { setDefaultWidget(view); }

    const std::string& action() const noexcept { return action_; }
    void setAction(std::string action) { action_ = std::move(action); }
    /// Held weakly.
    QObject* target() const { return target_.data(); }
    void setTarget(QObject* target) { target_ = target; }

    /// Brings the item's enabled state up to date. A plain item follows its
    /// own enabled state, which its owner sets; nothing to do here.
    virtual void validate();

private:
    std::string itemIdentifier_;
    std::string action_;
    QPointer<QObject> target_;
};

/// A toolbar item whose view is a control that is enabled or disabled by the
/// validation of its action's target: the target is asked through
/// `UserInterfaceValidations` when it has it, else through
/// `ToolbarItemValidation`; a target with neither handles the action
/// unconditionally, so the control is enabled. Without a control view, an
/// action or a target, the plain item's validation runs.
class DisableableToolbarItem : public ToolbarItem {
public:
    using ToolbarItem::ToolbarItem;
    ~DisableableToolbarItem() override;

    void validate() override;
};

/// Validates every toolbar item of `toolbar`.
void validateToolbar(QToolBar& toolbar);

} // namespace korvana::app
