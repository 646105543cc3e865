/*
 * Enables or disables toolbar controls according to the object that would handle their action.
 * validateToolbar asks each ToolbarItem on a toolbar to validate itself. A disableable item finds
 * its target through targetForAction, lets that object judge the item, and passes the answer on to
 * its widget.
 */
#include <KorvanaAppQt/DisableableToolbarItem.h>

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QToolBar>
#include <QWidget>

#include <utility>

namespace korvana::app {
namespace {

bool respondsTo(const QObject* candidate, std::string_view action)
{
    const auto* target = dynamic_cast<const ActionTarget*>(candidate);
    return target != nullptr && target->respondsToAction(action);
}

/// Whether `view` is a control: a widget the user acts on, which can be
/// enabled and disabled on its own (not a container of controls).
bool isControl(const QWidget* view)
{
    return dynamic_cast<const QAbstractButton*>(view) != nullptr ||
           dynamic_cast<const QComboBox*>(view) != nullptr ||
           dynamic_cast<const QAbstractSlider*>(view) != nullptr ||
           dynamic_cast<const QAbstractSpinBox*>(view) != nullptr ||
           dynamic_cast<const QLineEdit*>(view) != nullptr;
}

} // namespace

ActionTarget::~ActionTarget() = default;
UserInterfaceValidations::~UserInterfaceValidations() = default;
ToolbarItemValidation::~ToolbarItemValidation() = default;

// An explicit target is the sole candidate: if it does not respond, the result is null and the
// focus chain is not tried. Without one, the search climbs from the focus widget, or the active
// window when nothing has focus, and the nearest responder wins.
QObject* targetForAction(std::string_view action, QObject* target, const QObject* /*sender*/)
{
    if (target != nullptr) {
        return respondsTo(target, action) ? target : nullptr;
    }
    QWidget* start = QApplication::focusWidget();
    if (start == nullptr) {
        start = QApplication::activeWindow();
    }
    for (QWidget* widget = start; widget != nullptr; widget = widget->parentWidget()) {
        if (respondsTo(widget, action)) {
            return widget;
        }
    }
    return nullptr;
}

ToolbarItem::ToolbarItem(std::string itemIdentifier, QObject* parent)
    : QWidgetAction(parent)
    , itemIdentifier_(std::move(itemIdentifier))
{
}

ToolbarItem::~ToolbarItem() = default;

void ToolbarItem::validate() {}

DisableableToolbarItem::~DisableableToolbarItem() = default;

void DisableableToolbarItem::validate()
{
    QWidget* control = view();
    // A missing widget, a container of controls or an empty action leaves the enabled state as it
    // was.
    if (control == nullptr || !isControl(control) || action().empty()) {
        ToolbarItem::validate();
        return;
    }
    QObject* found = targetForAction(action(), target(), this);
    if (found == nullptr) {
        ToolbarItem::validate();
        return;
    }
    // A target that responds but implements neither interface leaves the control enabled. One that
    // implements both is asked through UserInterfaceValidations only.
    bool enabled = true;
    if (auto* validations = dynamic_cast<UserInterfaceValidations*>(found)) {
        enabled = validations->validateUserInterfaceItem(*this);
    } else if (auto* toolbarValidation = dynamic_cast<ToolbarItemValidation*>(found)) {
        enabled = toolbarValidation->validateToolbarItem(*this);
    }
    control->setEnabled(enabled);
}

void validateToolbar(QToolBar& toolbar)
{
    for (QAction* action : toolbar.actions()) {
        if (auto* item = dynamic_cast<ToolbarItem*>(action)) {
            item->validate();
        }
    }
}

} // namespace korvana::app
