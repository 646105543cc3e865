/*
 * Shows a KvOnboardingWindowController in a Qt window: a stack with one widget per controller
 * page, and a button bar below. Clicks go to the controller, and observers of its properties
 * redraw the buttons or switch the page. The controller is held weakly, so callbacks lock it
 * before use. The pages are built on the first showCurrentPage, the folder browser when its page
 * becomes current. The stored sync root reaches its page through a settings observer that hops to
 * the main queue. A close is reported to the controller unless closeWindow started it.
 */
#include <KorvanaAppQt/QtOnboardingWindow.h>

#include <KorvanaAppCore/SelectiveSyncBrowserController.h>
#include <KorvanaAppQt/NamedImages.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppQt/QtOnboardingPages.h>
#include <KorvanaAppQt/QtSelectiveSyncBrowser.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace korvana::app {
namespace {

QString onboardingText(const std::string& value) { return QString::fromStdString(value); }

} // namespace

QtOnboardingWidget::QtOnboardingWidget(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , pages_(new QStackedWidget(this))
    , refreshButton_(new QToolButton(this))
    , backButton_(new QPushButton(this))
    , forwardButton_(new QPushButton(this))
    , progressIndicator_(new QProgressBar(this))
{
    const LocalizationController texts;
    setWindowTitle(onboardingText(texts.obWindowTitleWelcome()));
    setObjectName(QStringLiteral("KorvanaOnboardingWindow"));
    resize(680, 500);
    refreshButton_->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    refreshButton_->setAutoRaise(true);
    backButton_->setText(onboardingText(texts.obButtonGoBack()));
    forwardButton_->setText(onboardingText(texts.obButtonContinue()));
    forwardButton_->setDefault(true);
    // Busy: it runs without a known end.
    progressIndicator_->setRange(0, 0);
    progressIndicator_->setMaximumWidth(120);
    progressIndicator_->setTextVisible(false);
    progressIndicator_->setVisible(false);

    auto* bar = new QHBoxLayout;
    bar->addWidget(refreshButton_);
    bar->addWidget(progressIndicator_);
    bar->addStretch();
    bar->addWidget(backButton_);
    bar->addWidget(forwardButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(pages_, 1);
    layout->addLayout(bar);
}

// mayClose can veto the close before anything happens, and didClose runs only after the event is
// accepted. Either may be unset; without mayClose the window closes freely.
void QtOnboardingWidget::closeEvent(QCloseEvent* event)
{
    if (mayClose && !mayClose()) {
        event->ignore();
        return;
    }
    event->accept();
    if (didClose) {
        didClose();
    }
}

QtOnboardingWindow::QtOnboardingWindow(const std::shared_ptr<KvOnboardingWindowController>& controller,
                                       std::shared_ptr<settings::SettingsManagerProtocol> settings,
                                       std::shared_ptr<Alerts> alerts)
    : controller_(controller)
    , settings_(std::move(settings))
    , alerts_(alerts ? std::move(alerts) : std::make_shared<QtAlerts>())
    , widget_(std::make_unique<QtOnboardingWidget>())
{
    // Turns a controller method into a click handler. The locked pointer keeps the controller
    // alive until the action returns, even if the action makes its other owners let go.
    const auto act = [this](void (KvOnboardingWindowController::*action)()) {
        return [this, action] {
            if (const auto strong = controller_.lock()) {
                (strong.get()->*action)();
            }
        };
    };
    QObject::connect(&widget_->refreshButton(), &QToolButton::clicked, widget_.get(),
                     act(&KvOnboardingWindowController::refresh));
    QObject::connect(&widget_->backButton(), &QPushButton::clicked, widget_.get(),
                     act(&KvOnboardingWindowController::navigateBack));
    QObject::connect(&widget_->forwardButton(), &QPushButton::clicked, widget_.get(),
                     act(&KvOnboardingWindowController::navigateForward));
    // A close is refused only when the controller is alive, has disabled the close button and did
    // not start the close itself.
    widget_->mayClose = [this] {
        const auto strong = controller_.lock();
        return closingByController_ || !strong || !strong->isWindowCloseButtonDisabled.get();
    };
    // The controller hears of a close that the user made; one it began through closeWindow is not
    // sent back to it.
    widget_->didClose = [this] {
        if (closingByController_) {
            return;
        }
        if (const auto strong = controller_.lock()) {
            strong->windowWillClose();
        }
    };

    // The changed value is ignored: updateButtons reads all six properties again, so one handler
    // serves them all and the order of changes does not matter.
    const auto redrawButtons = [this](const bool&) { updateButtons(); };
    observations_.push_back(controller->isRefreshButtonHidden.observe(redrawButtons));
    observations_.push_back(controller->isBackButtonHidden.observe(redrawButtons));
    observations_.push_back(controller->isForwardButtonHidden.observe(redrawButtons));
    observations_.push_back(controller->isWindowCloseButtonDisabled.observe(redrawButtons));
    observations_.push_back(controller->isProcessing.observe(redrawButtons));
    observations_.push_back(controller->isConnected.observe(redrawButtons));
    observations_.push_back(controller->currentPageIndex.observe([this](const int&) { showCurrentPage(); }));

    if (settings_) {
        // The stored folder changes from the page's checks, the chooser and
        // the move question, on any thread.
        std::weak_ptr<int> alive = aliveToken_;
        // Since this may run off the main thread, it touches no widget and only posts the update.
        settingsObservation_ = settings_->addObserver([this, alive](std::string_view property, settings::ChangePhase phase) {
            if (property != "syncRoot" || phase != settings::ChangePhase::didChange) {
                return;
            }
            platform::DispatchQueue::main()->async([this, alive] {
                // The window may be destroyed while the update waits in the queue. The token no
                // longer locks then, and the dangling this is not used.
                if (alive.lock()) {
                    updateSyncRoot();
                }
            });
        });
    }
}

QtOnboardingWindow::~QtOnboardingWindow()
{
    // The token goes first, so updates already queued do nothing. The observers follow, before the
    // members they reach are destroyed.
    aliveToken_.reset();
    settingsObservation_.reset();
    observations_.clear();
    // Hidden while the window is whole (the program quits with it open): a
    // page that answers its hiding (the folder browser lays its first column
    // out afresh) would otherwise do so inside the window's destruction.
    closingByController_ = true;
    widget_->hide();
}

// Builds the pages once: a filled stack means it has been done, and without a controller nothing
// is built. Widgets are added in the order of controller->pages(), so that a stack index means the
// same page as currentPageIndex; showCurrentPage depends on that.
void QtOnboardingWindow::makePages()
{
    const auto controller = controller_.lock();
    if (!controller || widget_->pages().count() != 0) {
        return;
    }
    const LocalizationController texts;
    for (const auto& page : controller->pages()) {
        const QPixmap image = namedImage(page->image());
        const QString title = onboardingText(page->title.get().value_or(std::string()));
        const QString subtitle = onboardingText(page->subtitle.get().value_or(std::string()));
        // The pages are created without a parent, and addWidget below makes the stack their owner.
        // The pointers kept in members serve only to reach them later.
        QWidget* widget = nullptr;
        switch (page->kind()) {
        case OnboardingPage::Kind::welcome:
            widget = new QtWelcomePage([this] {
                if (const auto strong = controller_.lock()) {
                    strong->finishWelcome();
                }
            });
            break;
        case OnboardingPage::Kind::login:
            // Opening the browser again is the controller's refresh, the same action that the
            // refresh button triggers.
            loginPage_ = new QtLoginPage([this] {
                if (const auto strong = controller_.lock()) {
                    strong->refresh();
                }
            });
            widget = loginPage_;
            break;
        case OnboardingPage::Kind::info:
            widget = new QtInfoPage(image, title, subtitle);
            break;
        case OnboardingPage::Kind::syncRoot:
            syncRootPage_ = new QtSyncRootPage(image, [this] {
                const auto strong = controller_.lock();
                // The selection controller may be absent; choosing another folder then has no
                // effect.
                if (strong && strong->syncRootSelectionViewController()) {
                    strong->syncRootSelectionViewController()->showOpenPanel();
                }
            });
            widget = syncRootPage_;
            break;
        case OnboardingPage::Kind::selectiveSync:
            selectiveSyncPage_ = new QtSelectiveSyncPage(image, title, subtitle);
            widget = selectiveSyncPage_;
            break;
        }
        widget_->pages().addWidget(widget);
    }
    // Fills the new sync root page, because earlier changes of the setting found no page to
    // update.
    updateSyncRoot();
}

QWidget* QtOnboardingWindow::pageWidget(int index) const { return widget_->pages().widget(index); }
QtLoginPage* QtOnboardingWindow::loginPage() const { return loginPage_; }
QtSyncRootPage* QtOnboardingWindow::syncRootPage() const { return syncRootPage_; }
QtSelectiveSyncPage* QtOnboardingWindow::selectiveSyncPage() const { return selectiveSyncPage_; }
QtSelectiveSyncBrowser* QtOnboardingWindow::browser() const { return browser_; }

// Brings the stack in line with the controller, both from showWindow and when the page index
// changes. The pages have to exist before the index is set, so makePages comes first; after the
// first time it returns at once.
void QtOnboardingWindow::showCurrentPage()
{
    makePages();
    const auto controller = controller_.lock();
    if (!controller) {
        return;
    }
    const int index = controller->currentPageIndex.get();
    const auto page = controller->currentPage();
    // The browser is made once, when its page is current and its controller is available. If that
    // controller is still absent, the page stays without a browser and the next call tries again.
    if (page && page->kind() == OnboardingPage::Kind::selectiveSync && selectiveSyncPage_ && !browser_) {
        const auto& onboarding = controller->selectiveSyncOnboardingViewController();
        if (onboarding && onboarding->browserController()) {
            browser_ = new QtSelectiveSyncBrowser(onboarding->browserController(), alerts_);
            selectiveSyncPage_->embed(browser_);
        }
    }
    if (page && page->kind() == OnboardingPage::Kind::syncRoot) {
        updateSyncRoot();
    }
    widget_->pages().setCurrentIndex(index);
    updateButtons();
}

void QtOnboardingWindow::updateButtons()
{
    const auto controller = controller_.lock();
    if (!controller) {
        return;
    }
    widget_->refreshButton().setVisible(!controller->isRefreshButtonHidden.get());
    widget_->backButton().setVisible(!controller->isBackButtonHidden.get());
    widget_->forwardButton().setVisible(!controller->isForwardButtonHidden.get());
    widget_->progressIndicator().setVisible(controller->isProcessing.get());
    // Null until makePages has met a login page, while button updates can come earlier.
    if (loginPage_) {
        loginPage_->setOnline(controller->isConnected.get());
    }
    // The close button goes while the controller takes it away; changing the
    // flags of a shown window shows it again, so only a real change is made.
    const bool closable = !controller->isWindowCloseButtonDisabled.get();
    if (widget_->windowFlags().testFlag(Qt::WindowCloseButtonHint) != closable) {
        // Changing a window flag hides a visible window, so its state is noted first and restored
        // afterwards. A window that was hidden stays hidden.
        const bool visible = widget_->isVisible();
        widget_->setWindowFlag(Qt::WindowCloseButtonHint, closable);
        if (visible) {
            widget_->show();
        }
    }
}

void QtOnboardingWindow::updateSyncRoot()
{
    if (!syncRootPage_) {
        return;
    }
    // A missing settings object and a missing stored folder both come out as nullopt, which the
    // page shows as a dash.
    const auto stored = settings_ ? settings_->syncRoot() : std::nullopt;
    syncRootPage_->setSyncRoot(stored ? std::optional<std::filesystem::path>(*stored) : std::nullopt);
}

void QtOnboardingWindow::showWindow()
{
    // The page and buttons are settled before the window appears, so the first thing shown is not
    // an empty stack.
    showCurrentPage();
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
}

void QtOnboardingWindow::closeWindow()
{
    // While the flag is set, mayClose lets the close pass even with the close button disabled, and
    // didClose stays quiet. close() delivers its event before it returns, so the flag can be
    // cleared straight after.
    closingByController_ = true;
    widget_->close();
    closingByController_ = false;
}

bool QtOnboardingWindow::isWindowVisible() const { return widget_->isVisible(); }

// Null while the window is hidden, as it cannot carry an alert then; callers must be ready for
// that.
std::shared_ptr<AlertWindow> QtOnboardingWindow::alertWindow()
{
    return widget_->isVisible() ? std::make_shared<QtAlertWindow>(widget_.get()) : nullptr;
}

bool QtOnboardingWindow::hasImage(std::string_view name) const { return hasNamedImage(name); }

void QtOnboardingWindow::chooseFolder(const std::filesystem::path& start,
                                      std::function<void(std::optional<std::filesystem::path>)> completion)
{
    // The returned panel needs no keeping, as it deletes itself. With the window hidden,
    // completion has already run with nullopt when this returns.
    openFolderPanel(widget_.get(), start, std::move(completion));
}

} // namespace korvana::app
