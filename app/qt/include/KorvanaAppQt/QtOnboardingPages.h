#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>

class QComboBox;
class QFileDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvana::app {

/// The onboarding's first page: the welcome texts and the sign-in button,
/// which goes on to the next page.
class QtWelcomePage final : public QWidget {
public:
    explicit QtWelcomePage(std::function<void()> signIn, QWidget* parent = nullptr);

    QPushButton& signInButton() const noexcept { return *signInButton_; }

private:
    QPushButton* signInButton_;
};

/// The sign-in page: the sign-in goes on in the system browser, so the page
/// says so and can open the browser again; without a network it shows the
/// no-connection message instead (the browser opens once the network is
/// back).
class QtLoginPage final : public QWidget {
public:
    explicit QtLoginPage(std::function<void()> openAgain, QWidget* parent = nullptr);

    void setOnline(bool online);
    bool isOnline() const noexcept { return online_; }

    QLabel& title() const noexcept { return *title_; }
    QLabel& message() const noexcept { return *message_; }
    QPushButton& openAgainButton() const noexcept { return *openAgainButton_; }

private:
    QLabel* title_;
    QLabel* message_;
    QPushButton* openAgainButton_;
    bool online_ = true;
};

/// An information page: an image above a title (19 points) and a subtitle
/// (17 points, lines at most 20 points apart).
class QtInfoPage final : public QWidget {
public:
    QtInfoPage(const QPixmap& image, const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    QLabel& image() const noexcept { return *image_; }
    QLabel& title() const noexcept { return *title_; }
    QLabel& subtitle() const noexcept { return *subtitle_; }
    /// The body of the page, where a page built on this one adds its own
    /// controls (below the texts).
    QVBoxLayout& body() const noexcept { return *body_; }

private:
    QLabel* image_;
    QLabel* title_;
    QLabel* subtitle_;
    QVBoxLayout* body_;
};

/// The sync-folder page: the folder that will hold the sync folder in a
/// pop-up whose other item ("Other folder…") calls `otherFolder` (which opens
/// the folder chooser through the page's controller).
class QtSyncRootPage final : public QWidget {
public:
    QtSyncRootPage(const QPixmap& image, std::function<void()> otherFolder, QWidget* parent = nullptr);

    /// Shows `folder` as the pop-up's first item; none: no folder chosen.
    void setSyncRoot(const std::optional<std::filesystem::path>& folder);

    QComboBox& locationMenu() const noexcept { return *locationMenu_; }
    QtInfoPage& info() const noexcept { return *info_; }

    /// The index of the pop-up's other item.
    static constexpr int otherFolderIndex = 2;

private:
    QtInfoPage* info_;
    QLabel* locationLabel_;
    QComboBox* locationMenu_;
};

/// Opens the folder chooser of the sync-folder page as a sheet on `window`:
/// folders only, new folders allowed, starting in `start`. `completion` gets
/// the chosen folder, or none when it was cancelled, once the chooser has
/// gone. Returns the chooser (it deletes itself when done); without a window
/// none shows and `completion` gets none at once.
QFileDialog* openFolderPanel(QWidget* window, const std::filesystem::path& start,
                             std::function<void(std::optional<std::filesystem::path>)> completion);

/// The selective-sync page: its texts above the folder browser, which the
/// window puts into `container()` when the page is made.
class QtSelectiveSyncPage final : public QWidget {
public:
    QtSelectiveSyncPage(const QPixmap& image, const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    /// Puts `browser` into the page, filling the container.
    void embed(QWidget* browser);

    QWidget& container() const noexcept { return *container_; }
    QtInfoPage& info() const noexcept { return *info_; }

private:
    QtInfoPage* info_;
    QWidget* container_;
};

} // namespace korvana::app
