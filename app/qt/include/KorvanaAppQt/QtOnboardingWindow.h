#pragma once

#include <KorvanaAppCore/Observable.h>
#include <KorvanaAppCore/OnboardingWindowController.h>

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::app {

class Alerts;
class QtLoginPage;
class QtSelectiveSyncBrowser;
class QtSelectiveSyncPage;
class QtSyncRootPage;

/// The onboarding window's widgets: the current page above a bar with the
/// refresh button and the progress indicator on the left, back and forward
/// on the right. Closing it with the close button is refused while the
/// controller takes the close button away.
class QtOnboardingWidget final : public QWidget {
public:
    explicit QtOnboardingWidget(QWidget* parent = nullptr);

    QStackedWidget& pages() const noexcept { return *pages_; }
    QToolButton& refreshButton() const noexcept { return *refreshButton_; }
    QPushButton& backButton() const noexcept { return *backButton_; }
    QPushButton& forwardButton() const noexcept { return *forwardButton_; }
    QProgressBar& progressIndicator() const noexcept { return *progressIndicator_; }

    /// Asked when the user closes the window: whether it may close. None:
    /// it may.
    std::function<bool()> mayClose;
    /// Told when the user has closed the window.
    std::function<void()> didClose;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QStackedWidget* pages_;
    QToolButton* refreshButton_;
    QPushButton* backButton_;
    QPushButton* forwardButton_;
    QProgressBar* progressIndicator_;
};

/// The onboarding window's face for its controller: a page widget per page
/// model, the buttons, the progress indicator and the close button drawn
/// from the controller's fields; the buttons call its actions. The login page
/// shows the offline message while the network is away; the sync-folder page
/// shows the stored sync root as it changes; the folder page embeds the
/// selective-sync browser once the controller has made it. Holds the
/// controller weakly. Main thread.
class QtOnboardingWindow final : public OnboardingWindow, public std::enable_shared_from_this<QtOnboardingWindow> {
public:
    /// `settings` is where the sync root is read (none: the page shows none);
    /// `alerts` shows the browser's alerts.
    QtOnboardingWindow(const std::shared_ptr<KvOnboardingWindowController>& controller,
                       std::shared_ptr<settings::SettingsManagerProtocol> settings, std::shared_ptr<Alerts> alerts);
    ~QtOnboardingWindow() override;
    QtOnboardingWindow(const QtOnboardingWindow&) = delete;
    QtOnboardingWindow& operator=(const QtOnboardingWindow&) = delete;

    // OnboardingWindow
    void showWindow() override;
    void closeWindow() override;
    bool isWindowVisible() const override;
    std::shared_ptr<AlertWindow> alertWindow() override;
    bool hasImage(std::string_view name) const override;
    void chooseFolder(const std::filesystem::path& start,
                      std::function<void(std::optional<std::filesystem::path>)> completion) override;

    QtOnboardingWidget& widget() const noexcept { return *widget_; }
    /// The page widget of page `index`; null before the pages are made.
    QWidget* pageWidget(int index) const;
    QtLoginPage* loginPage() const;
    QtSyncRootPage* syncRootPage() const;
    QtSelectiveSyncPage* selectiveSyncPage() const;
    /// The embedded browser; null until the folder page was shown with one.
    QtSelectiveSyncBrowser* browser() const;

private:
    void makePages();
    void showCurrentPage();
    void updateButtons();
    void updateSyncRoot();

    std::weak_ptr<KvOnboardingWindowController> controller_;
    std::shared_ptr<settings::SettingsManagerProtocol> settings_;
    std::shared_ptr<Alerts> alerts_;
    std::unique_ptr<QtOnboardingWidget> widget_;
    QPointer<QtLoginPage> loginPage_;
    QPointer<QtSyncRootPage> syncRootPage_;
    QPointer<QtSelectiveSyncPage> selectiveSyncPage_;
    QPointer<QtSelectiveSyncBrowser> browser_;
    bool closingByController_ = false;
    /// Alive as long as this window: what is posted to the main queue checks it.
    std::shared_ptr<int> aliveToken_ = std::make_shared<int>(0);
    std::vector<ObservationToken> observations_;
    std::shared_ptr<void> settingsObservation_;
};

} // namespace korvana::app
