#pragma once

#include <KorvanaAppCore/MenuBarExtrasController.h>
#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppQt/QtStatusItem.h>

#include <QMenu>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvana::app {

/// Draws `menu` into `target`: one action per line (a status line disabled,
/// a separator as a separator), titles, hidden and enabled states as the
/// model says; choosing a command calls `perform` with it. When `target`
/// already holds the same lines (by name) they are updated in place, so an
/// open menu changes under the user's eyes instead of closing.
void drawStatusMenu(QMenu& target, const StatusMenu& menu, const std::function<void(MenuCommand)>& perform);

/// The face of the status item's model: the tray icon (or the status window)
/// with the menu the model shows, its image, tooltip and enabled state, all
/// redrawn when the model changes. Opening the menu, or showing the status
/// window, tells the model (the signed-in menu refreshes its lines), and a
/// chosen command goes to it. The icon shows once the model has a menu, and
/// again whenever the model asks. Holds the model weakly. Main thread.
class QtStatusMenu {
public:
    explicit QtStatusMenu(const std::shared_ptr<KvMenuBarExtrasController>& controller);
    ~QtStatusMenu();
    QtStatusMenu(const QtStatusMenu&) = delete;
    QtStatusMenu& operator=(const QtStatusMenu&) = delete;

    QtStatusItem& statusItem() noexcept { return item_; }
    QMenu& menu() noexcept { return menu_; }
    /// The menu drawn now; none before the model shows one.
    std::optional<StatusMenuKind> shownKind() const noexcept { return kind_; }

private:
    void redraw();
    /// The menu (or the status window showing it) opens or closes.
    void menuOpened();
    void menuClosed();

    std::weak_ptr<KvMenuBarExtrasController> controller_;
    QMenu menu_;
    QtStatusItem item_;
    std::optional<StatusMenuKind> kind_;
    bool shown_ = false;
    std::vector<ObservationToken> observations_;
};

} // namespace korvana::app
