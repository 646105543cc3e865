/*
 * Keeps a QMenu and its status item in step with a menu bar controller. Any observed change runs
 * one full redraw, which reads the controller's current values, updates the icon, and draws the
 * lines of the current menu kind. Lines are rebuilt only when their sequence differs and are
 * otherwise updated in place. In the other direction, opening, closing and chosen commands are
 * passed to the controller, which is held weakly, so these calls do nothing once it is gone.
 */
#include <KorvanaAppQt/QtStatusMenu.h>

#include <QAction>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <cstdint>

namespace korvana::app {
namespace {

/// The property under which an action keeps the name of its line.
constexpr const char* lineProperty = "korvanaStatusLine";

/// The image the icon shows before the model names one.
constexpr const char* imageBeforeTheModel = "StatusBarOffline";

// Tells whether the actions already stand for these lines in this order, by identifier and by
// being a separator or not. Titles and states are left out because drawLine can change them in
// place.
bool sameLines(const QMenu& target, const StatusMenu& menu)
{
    const auto actions = target.actions();
    // std::equal takes its length from the menu's items alone, so unequal counts must be turned
    // away before it reads the actions.
    if (static_cast<std::size_t>(actions.size()) != menu.items.size()) {
        return false;
    }
    return std::equal(menu.items.begin(), menu.items.end(), actions.begin(), [](const StatusMenuItem& item, QAction* action) {
        return action->property(lineProperty).toString() == QString::fromStdString(item.identifier) &&
               action->isSeparator() == (item.kind == StatusMenuItem::Kind::separator);
    });
}

void drawLine(QAction& action, const StatusMenuItem& item)
{
    if (item.kind != StatusMenuItem::Kind::separator) {
        action.setText(QString::fromStdString(item.title));
    }
    action.setVisible(!item.isHidden);
    // Lines that are no command stay disabled whatever their isEnabled says.
    action.setEnabled(item.kind == StatusMenuItem::Kind::command && item.isEnabled);
}

} // namespace

void drawStatusMenu(QMenu& target, const StatusMenu& menu, const std::function<void(MenuCommand)>& perform)
{
    // Keeping the actions matters in the window as well: no action is added or removed, so its
    // buttons are not rebuilt for a new title.
    if (!sameLines(target, menu)) {
        target.clear();
        for (const StatusMenuItem& item : menu.items) {
            QAction* action = item.kind == StatusMenuItem::Kind::separator ? target.addSeparator() : target.addAction(QString());
            action->setProperty(lineProperty, QString::fromStdString(item.identifier));
            if (item.kind == StatusMenuItem::Kind::command) {
                // The command is bound when the line is built, and a later redraw in place keeps
                // this handler; an identifier must therefore go on standing for the same command.
                QObject::connect(action, &QAction::triggered, action, [perform, command = item.command] {
                    if (perform) {
                        perform(command);
                    }
                });
            }
        }
    }
    const auto actions = target.actions();
    for (std::size_t index = 0; index < menu.items.size(); ++index) {
        drawLine(*actions[static_cast<qsizetype>(index)], menu.items[index]);
    }
}

QtStatusMenu::QtStatusMenu(const std::shared_ptr<KvMenuBarExtrasController>& controller)
    : controller_(controller)
{
    item_.setImageName(imageBeforeTheModel);
    item_.setMenu(&menu_);
    QObject::connect(&menu_, &QMenu::aboutToShow, &menu_, [this] { menuOpened(); });
    QObject::connect(&menu_, &QMenu::aboutToHide, &menu_, [this] { menuClosed(); });
    // Without a tray the menu itself is not popped up, so showing and hiding the window count as
    // opening and closing it.
    if (QtStatusWindow* window = item_.statusWindow()) {
        window->didOpen = [this] { menuOpened(); };
        window->didClose = [this] { menuClosed(); };
    }
    const auto redrawOnChange = [this](const auto&) { redraw(); };
    observations_.push_back(controller->statusMenu.observe(redrawOnChange));
    observations_.push_back(controller->isButtonEnabled.observe(redrawOnChange));
    observations_.push_back(controller->statusImage.observe(redrawOnChange));
    observations_.push_back(controller->toolTip.observe(redrawOnChange));
    observations_.push_back(controller->menuRevision.observe(redrawOnChange));
    observations_.push_back(controller->showRequests.observe([this](const std::uint64_t&) {
        // Until a first menu has been drawn there is nothing to show, and the request is dropped.
        if (shown_) {
            item_.show();
        }
    }));
    redraw();
}

QtStatusMenu::~QtStatusMenu()
{
    // The window's last hiding tells no model that is going away.
    if (QtStatusWindow* window = item_.statusWindow()) {
        window->didOpen = nullptr;
        window->didClose = nullptr;
    }
}

void QtStatusMenu::menuOpened()
{
    if (const auto strong = controller_.lock(); strong && kind_) {
        strong->menuWillOpen(*kind_);
    }
}

void QtStatusMenu::menuClosed()
{
    if (const auto strong = controller_.lock(); strong && kind_) {
        strong->menuDidClose(*kind_);
    }
}

void QtStatusMenu::redraw()
{
    const auto controller = controller_.lock();
    if (!controller) {
        return;
    }
    kind_ = controller->statusMenu.get();
    if (!controller->statusImage.get().empty()) {
        item_.setImageName(controller->statusImage.get());
    }
    item_.setToolTip(controller->toolTip.get().value_or(std::string()));
    item_.setEnabled(controller->isButtonEnabled.get());
    // Without a kind the lines drawn last stay as they are, and an item not yet shown stays
    // unshown.
    if (!kind_) {
        return;
    }
    // The actions keep this callback, so a strong pointer in it would hold the controller alive
    // for as long as the menu has its lines.
    std::weak_ptr<KvMenuBarExtrasController> weak = controller_;
    drawStatusMenu(menu_, controller->menu(*kind_), [weak](MenuCommand command) {
        if (const auto strong = weak.lock()) {
            strong->perform(command);
        }
    });
    if (!shown_) {
        // Set before show(), since showing the window calls menuOpened, and a model change made
        // there could lead back into redraw.
        shown_ = true;
        item_.show();
    }
}

} // namespace korvana::app
