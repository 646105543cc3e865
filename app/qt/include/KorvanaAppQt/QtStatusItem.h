#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QMenu;
class QSystemTrayIcon;
class QVBoxLayout;

namespace korvana::app {

/// The small window that stands in for the tray on a desktop without a tray
/// host: the status image and tooltip text above the items of the status
/// menu, one button per item (a separator as a line, a sub-menu as a button
/// that opens it). The buttons are the menu's own actions, so titles, enabled
/// and hidden states follow the menu. Showing the window is opening the menu,
/// hiding or closing it closing the menu. Main thread only.
class QtStatusWindow final : public QWidget {
public:
    explicit QtStatusWindow(QWidget* parent = nullptr);

    /// Told when the window shows (the menu opens) and when it hides or is
    /// closed (the menu closes).
    std::function<void()> didOpen;
    std::function<void()> didClose;

    /// Shows the items of `menu` (which must outlive this window or be
    /// replaced first); null: none.
    void setMenu(QMenu* menu);
    void setImage(const QPixmap& image);
    void setStatusText(const QString& text);

    QLabel& statusText() const noexcept { return *statusText_; }
    QLabel& image() const noexcept { return *image_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    /// Lays the menu's items out again (items were added or removed).
    void rebuild();

    QLabel* image_;
    QLabel* statusText_;
    QWidget* items_;
    QVBoxLayout* itemsLayout_;
    QPointer<QMenu> menu_;
};

/// The application's status item: a tray icon with the status menu where the
/// desktop has a tray host (StatusNotifierItem, else XEmbed), else the status
/// window, which is then shown (logged once per process). A click on the
/// icon opens the menu at the icon. Main thread only.
class QtStatusItem {
public:
    /// Checks for a tray host once, here.
    QtStatusItem();
    ~QtStatusItem();
    QtStatusItem(const QtStatusItem&) = delete;
    QtStatusItem& operator=(const QtStatusItem&) = delete;

    /// The menu the icon (or the window) shows; not owned.
    void setMenu(QMenu* menu);
    /// The image of the given name (the named images); an unknown name keeps
    /// the image.
    void setImageName(const std::string& name);
    void setToolTip(const std::string& text);
    /// Whether the icon reacts (its menu opens).
    void setEnabled(bool enabled);
    /// Shows the icon, or the window without a tray host (brought to the
    /// front when it was closed or is behind other windows).
    void show();

    /// Whether the tray shows the icon (else the status window stands in).
    bool usesTray() const noexcept { return trayIcon_ != nullptr; }
    QSystemTrayIcon* trayIcon() const noexcept { return trayIcon_.get(); }
    QtStatusWindow* statusWindow() const noexcept { return statusWindow_.get(); }
    const std::string& imageName() const noexcept { return imageName_; }
    const std::string& toolTip() const noexcept { return toolTip_; }
    bool isEnabled() const noexcept { return enabled_; }

    /// Opens the menu at the icon (below it, or above at the screen's foot);
    /// nothing while disabled or without a tray.
    void popUpMenu();

private:
    std::unique_ptr<QSystemTrayIcon> trayIcon_;
    std::unique_ptr<QtStatusWindow> statusWindow_;
    QPointer<QMenu> menu_;
    std::string imageName_;
    std::string toolTip_;
    bool enabled_ = true;
};

} // namespace korvana::app
