/*
 * Shows a status menu through the system tray where the desktop has one, and through an ordinary
 * window otherwise. The choice is made once, in the item's constructor, and leaves exactly one of
 * trayIcon_ and statusWindow_ set; the later setters and show() branch on trayIcon_ alone. The
 * window mirrors a QMenu as a column of buttons and separator lines. An event filter on the menu
 * reports added and removed actions and so rebuilds the column, while changes within an action
 * reach its existing widget through signals.
 */
#include <KorvanaAppQt/QtStatusItem.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppQt/NamedImages.h>

#include <QAction>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QVBoxLayout>

#include <atomic>

namespace korvana::app {
namespace {

/// Tells the status window when its menu gains or loses items.
class MenuItemsWatcher final : public QObject {
public:
    MenuItemsWatcher(QObject* parent, std::function<void()> changed)
        : QObject(parent)
        , changed_(std::move(changed))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // An action that only changes its text or state needs no rebuild, since its button follows
        // it. Each added or removed action queues its own call.
        if (event->type() == QEvent::ActionAdded || event->type() == QEvent::ActionRemoved) {
            // After the menu has taken the change in.
            QMetaObject::invokeMethod(this, [this] { changed_(); }, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> changed_;
};

QFrame* separatorLine(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

QtStatusWindow::QtStatusWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , image_(new QLabel(this))
    , statusText_(new QLabel(this))
    , items_(new QWidget(this))
    , itemsLayout_(new QVBoxLayout(items_))
{
    setWindowTitle(QStringLiteral("Korvana"));
    setObjectName(QStringLiteral("KorvanaStatusWindow"));
    statusText_->setWordWrap(true);
    statusText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    itemsLayout_->setContentsMargins(0, 0, 0, 0);
    itemsLayout_->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->addWidget(image_, 0, Qt::AlignTop);
    header->addWidget(statusText_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(separatorLine(this));
    layout->addWidget(items_);
    layout->addStretch();
    setMinimumWidth(280);
}

// Moves the watcher from the old menu to the new one and redraws. Setting the same menu again
// returns early, so a menu does not gather a second watcher; null leaves the window without items.
void QtStatusWindow::setMenu(QMenu* menu)
{
    if (menu_ == menu) {
        return;
    }
    if (menu_) {
        for (QObject* child : menu_->children()) {
            if (auto* watcher = dynamic_cast<MenuItemsWatcher*>(child)) {
                menu_->removeEventFilter(watcher);
                // Deleting the watcher at once would change the child list this loop is walking.
                watcher->deleteLater();
            }
        }
    }
    menu_ = menu;
    if (menu_) {
        // The menu owns the watcher, which may therefore outlive this window; the guarded pointer
        // turns a late call into nothing.
        menu_->installEventFilter(new MenuItemsWatcher(menu_, [this, guarded = QPointer<QtStatusWindow>(this)] {
            if (guarded) {
                rebuild();
            }
        }));
    }
    rebuild();
}

void QtStatusWindow::setImage(const QPixmap& image)
{
    image_->setPixmap(image);
    setWindowIcon(QIcon(image));
}

void QtStatusWindow::setStatusText(const QString& text) { statusText_->setText(text); }

// Qt also sends show and hide events when the user restores or minimises a window, so didOpen and
// didClose can run many times in one window's life.
void QtStatusWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (didOpen) {
        didOpen();
    }
}

void QtStatusWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (didClose) {
        didClose();
    }
}

void QtStatusWindow::rebuild()
{
    // takeAt hands the layout item over to the caller and leaves its widget alone, so both are
    // deleted here. The connections made below end with their widgets.
    while (QLayoutItem* item = itemsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!menu_) {
        return;
    }
    for (QAction* action : menu_->actions()) {
        if (action->isSeparator()) {
            auto* line = separatorLine(items_);
            // A hidden separator stays hidden here too.
            line->setVisible(action->isVisible());
            QObject::connect(action, &QAction::changed, line, [line, action] { line->setVisible(action->isVisible()); });
            itemsLayout_->addWidget(line);
            continue;
        }
        auto* button = new QToolButton(items_);
        button->setDefaultAction(action);
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        if (action->menu() != nullptr) {
            button->setPopupMode(QToolButton::InstantPopup);
        }
        // The default action passes on its text and enabled state but not its visibility, which is
        // why that is copied now and again on each change.
        button->setVisible(action->isVisible());
        QObject::connect(action, &QAction::changed, button,
                         [button, action] { button->setVisible(action->isVisible()); });
        itemsLayout_->addWidget(button);
    }
}

QtStatusItem::QtStatusItem()
{
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        trayIcon_ = std::make_unique<QSystemTrayIcon>();
        QObject::connect(trayIcon_.get(), &QSystemTrayIcon::activated, trayIcon_.get(),
                         [this](QSystemTrayIcon::ActivationReason reason) {
                             // Only a plain activation is handled here; the context menu request
                             // is served by the menu given to setContextMenu.
                             if (reason == QSystemTrayIcon::Trigger) {
                                 popUpMenu();
                             }
                         });
        return;
    }
    static std::atomic<bool> logged{false};
    // exchange returns the earlier value, so the warning is written once per process however many
    // items are made.
    if (!logged.exchange(true)) {
        AppLog::channel(AppLogChannel::interface)
            .warning("The desktop has no system tray: the status menu shows in a window");
    }
    statusWindow_ = std::make_unique<QtStatusWindow>();
}

QtStatusItem::~QtStatusItem() = default;

void QtStatusItem::setMenu(QMenu* menu)
{
    menu_ = menu;
    if (trayIcon_) {
        // A disabled item keeps its menu in menu_ but takes it off the icon; setEnabled(true) puts
        // it back.
        trayIcon_->setContextMenu(enabled_ ? menu : nullptr);
    } else {
        statusWindow_->setMenu(menu);
    }
}

void QtStatusItem::setImageName(const std::string& name)
{
    const QPixmap image = namedImage(name);
    // A name without a picture leaves the former image and imageName_ in place.
    if (image.isNull()) {
        return;
    }
    imageName_ = name;
    if (trayIcon_) {
        trayIcon_->setIcon(QIcon(image));
    } else {
        statusWindow_->setImage(image);
    }
}

void QtStatusItem::setToolTip(const std::string& text)
{
    toolTip_ = text;
    if (trayIcon_) {
        trayIcon_->setToolTip(QString::fromStdString(text));
    } else {
        statusWindow_->setStatusText(QString::fromStdString(text));
    }
}

void QtStatusItem::setEnabled(bool enabled)
{
    enabled_ = enabled;
    if (trayIcon_) {
        trayIcon_->setContextMenu(enabled ? menu_.data() : nullptr);
    } else {
        statusWindow_->setEnabled(enabled);
    }
}

void QtStatusItem::show()
{
    if (trayIcon_) {
        trayIcon_->show();
    } else {
        statusWindow_->show();
        statusWindow_->raise();
        statusWindow_->activateWindow();
    }
}

// Places the menu just below the icon, or above it when it would run past the screen's usable
// area. With an icon at y 1040, 40 high, and a menu of 200, the first try is y 1080; 1080 + 200 is
// beyond the screen, so the menu goes to 1040 - 201 = 839.
void QtStatusItem::popUpMenu()
{
    if (!trayIcon_ || !enabled_ || !menu_) {
        return;
    }
    const QRect icon = trayIcon_->geometry();
    if (!icon.isValid()) {
        // A tray host that does not tell where the icon is.
        menu_->popup(QCursor::pos());
        return;
    }
    QPoint at = icon.bottomLeft() + QPoint(0, 1);
    const QScreen* screen = QGuiApplication::screenAt(icon.center());
    // Without a screen under the icon's centre there is no limit to test against, and the place
    // below stays.
    if (screen != nullptr && at.y() + menu_->sizeHint().height() > screen->availableGeometry().bottom()) {
        at = icon.topLeft() - QPoint(0, menu_->sizeHint().height() + 1);
    }
    menu_->popup(at);
}

} // namespace korvana::app
