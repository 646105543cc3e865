/*
 * Tests the onboarding window from the first page to its completion, with the controller and the
 * Qt window wired together. The first tests use a controller without a business facade and look at
 * pages, buttons and alert boxes. The later ones sign in to a service emulator in SetUp, so the
 * folder browser and the sign-in run against a server. Tests act by clicking widgets or calling
 * the controller, then read the widgets, the settings or a recording delegate. Results that come
 * through callbacks need the Qt loop, so they are awaited with runLoopUntil before being read.
 */
#include <KorvanaAppCore/OnboardingWindowController.h>
#include <KorvanaAppCore/SyncRootSelection.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppQt/QtOnboardingPages.h>
#include <KorvanaAppQt/QtOnboardingWindow.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include <KorvanaAppCore/Api.h>
#include <KorvanaAppCore/AppConfiguration.h>
#include <KorvanaAppCore/AppWindows.h>
#include <KorvanaAppCore/BusinessFacadeHolder.h>
#include <KorvanaAppCore/KvFileSystemMetadataController.h>
#include <KorvanaAppCore/StoreController.h>
#include <KorvanaAppCore/UserController.h>
#include <KorvanaAppQt/QtSelectiveSyncBrowser.h>
#include <KorvanaAppQt/QtWindows.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaBusiness/SelectiveSyncItem.h>
#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/HttpSessionConfiguration.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/RecordingBrowserLauncher.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaAPI/KvLoginWebViewController.h>

#include "BrowserTestSupport.h"
#include "QtTestSupport.h"
#include "support/EmulatorEngine.h"
#include "support/ScriptedAlerts.h"
#include "support/SettingsOnFile.h"
#include "support/TemporaryFolder.h"
#include <support/FacadeEnvironment.h>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QLabel>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::app {
namespace {

using qttest::keepPicture;
using qttest::NextBox;
using qttest::runLoopUntil;

/// The onboarding's controller (no business facade: nobody signs in) with
/// its Qt window, shown.
struct OnboardingWindowFixture {
    /// With `alerts`: scripted ones unless a test shows real boxes.
    explicit OnboardingWindowFixture(std::shared_ptr<Alerts> shownBy = std::make_shared<testing::ScriptedAlerts>())
        : alerts(std::move(shownBy))
    {
        // The window was given the controller when it was made; this is the other half of the
        // link, and it comes before showWindow so that the controller has a window to show.
        controller->setWindow(window);
        controller->showWindow();
    }

    QtOnboardingWidget& widget() const { return window->widget(); }
    int shownPage() const { return widget().pages().currentIndex(); }

    // Members are built in this order whatever the constructor's list says: settings needs the
    // folder's path, the controller needs alerts, and the window needs the controller, settings
    // and alerts. Moving a user above what it uses would read a member before it is built.
    platform::testing::TemporaryFolder folder;
    std::shared_ptr<settings::KorvanaSettingsManager> settings = testing::settingsOnFile(folder.path() / "suite.json");
    std::shared_ptr<Alerts> alerts;
    std::shared_ptr<KvOnboardingWindowController> controller =
        KvOnboardingWindowController::make({.facade = nullptr,
                                            .alerts = alerts,
                                            .texts = StringTable::builtIn(),
                                            .storeController = nullptr,
                                            .volumeProbe = nullptr,
                                            .standardDefaults = nullptr});
    std::shared_ptr<QtOnboardingWindow> window = std::make_shared<QtOnboardingWindow>(controller, settings, alerts);
};

// Page numbers are fixed here: 0 welcome, 1 login, 2 to 4 information, 5 sync folder, 6 selective
// sync. The checks follow each change without turning the loop, so selectPage and the controller's
// properties have to reach the widgets before they return.
TEST(QtOnboardingWindow, ShowsEveryPageWithTheButtonsAndCloseButtonThePageAsksFor)
{
    OnboardingWindowFixture fixture;
    auto& widget = fixture.widget();
    ASSERT_TRUE(widget.isVisible());
    ASSERT_EQ(widget.pages().count(), 7);
    ASSERT_EQ(fixture.shownPage(), 0);
    EXPECT_FALSE(widget.refreshButton().isVisible());
    EXPECT_FALSE(widget.backButton().isVisible());
    EXPECT_FALSE(widget.forwardButton().isVisible());
    EXPECT_FALSE(widget.progressIndicator().isVisible());
    EXPECT_TRUE(widget.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(keepPicture(widget, QStringLiteral("0-welcome"), QStringLiteral("onboarding")));

    // The welcome page's button goes on to the sign-in.
    auto* welcome = dynamic_cast<QtWelcomePage*>(fixture.window->pageWidget(0));
    ASSERT_NE(welcome, nullptr);
    QTest::mouseClick(&welcome->signInButton(), Qt::LeftButton);
    ASSERT_EQ(fixture.shownPage(), 1);
    ASSERT_NE(fixture.window->loginPage(), nullptr);
    EXPECT_EQ(fixture.window->pageWidget(1), fixture.window->loginPage());
    EXPECT_TRUE(widget.refreshButton().isVisible());
    EXPECT_FALSE(widget.forwardButton().isVisible());
    EXPECT_TRUE(fixture.window->loginPage()->isOnline());
    // The test plays the sign-in's part here by setting the controller's properties itself:
    // isProcessing drives the progress indicator, isConnected the login page's online state.
    fixture.controller->isProcessing.set(true);
    EXPECT_TRUE(widget.progressIndicator().isVisible());
    EXPECT_TRUE(keepPicture(widget, QStringLiteral("1-login-online"), QStringLiteral("onboarding")));
    fixture.controller->isProcessing.set(false);
    EXPECT_FALSE(widget.progressIndicator().isVisible());
    fixture.controller->isConnected.set(false);
    EXPECT_FALSE(fixture.window->loginPage()->isOnline());
    EXPECT_TRUE(keepPicture(widget, QStringLiteral("1-login-offline"), QStringLiteral("onboarding")));
    fixture.controller->isConnected.set(true);
    EXPECT_TRUE(fixture.window->loginPage()->isOnline());

    // The information pages: back and forward, no refresh, no close button,
    // and closing is refused.
    const char* names[] = {"2-info-status-menu", "3-info-sharing", "4-info-security", "5-sync-folder",
                           "6-selective-sync"};
    for (int index = 2; index <= 6; ++index) {
        SCOPED_TRACE(index);
        fixture.controller->selectPage(index);
        ASSERT_EQ(fixture.shownPage(), index);
        EXPECT_FALSE(widget.refreshButton().isVisible());
        EXPECT_TRUE(widget.backButton().isVisible());
        EXPECT_TRUE(widget.forwardButton().isVisible());
        EXPECT_FALSE(widget.windowFlags().testFlag(Qt::WindowCloseButtonHint));
        // Qt hides a window when setWindowFlags changes its flags, so losing the close button
        // could also lose the window; it has to be on screen again here.
        EXPECT_TRUE(widget.isVisible());
        // names starts at page 2, hence the offset: page 2 takes names[0] and page 6 takes
        // names[4].
        EXPECT_TRUE(keepPicture(widget, QString::fromUtf8(names[index - 2]), QStringLiteral("onboarding")));
    }
    auto* info = dynamic_cast<QtInfoPage*>(fixture.window->pageWidget(3));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->title().text().toStdString(), LocalizationController().obLabelTitle2());
    EXPECT_EQ(info->title().font().pointSize(), 19);
    EXPECT_EQ(info->subtitle().font().pointSize(), 17);
    EXPECT_FALSE(info->image().pixmap().isNull());
    // close gives false when the widget turns the close event down, which leaves it shown.
    EXPECT_FALSE(widget.close()) << "an information page keeps the window open";
    EXPECT_TRUE(widget.isVisible());

    // Back and forward go through the controller.
    fixture.controller->selectPage(3);
    // Started from page 3, since the loop above ends on 6 and going back from page 2 would bring
    // up a question first. Forward gives 4 and back gives 3 again.
    QTest::mouseClick(&widget.forwardButton(), Qt::LeftButton);
    EXPECT_EQ(fixture.shownPage(), 4);
    QTest::mouseClick(&widget.backButton(), Qt::LeftButton);
    EXPECT_EQ(fixture.shownPage(), 3);

    // Back on the welcome page the window may be closed by the user.
    fixture.controller->selectPage(0);
    EXPECT_TRUE(widget.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(widget.close());
    EXPECT_FALSE(fixture.window->isWindowVisible());
}

TEST(QtOnboardingWindow, TheSyncFolderPageFollowsTheStoredFolder)
{
    OnboardingWindowFixture fixture;
    // The path is in the settings before the page is chosen, so the first check needs no wait; the
    // later change does.
    fixture.settings->setSyncRoot(fixture.folder.path().string());
    fixture.controller->selectPage(5);
    ASSERT_NE(fixture.window->syncRootPage(), nullptr);
    auto& menu = fixture.window->syncRootPage()->locationMenu();
    EXPECT_EQ(menu.itemText(0).toStdString(), fixture.folder.path().string());

    // Stored elsewhere (the chooser, the move question): the page follows.
    const auto other = fixture.folder.path() / "Elsewhere";
    // This folder is not created: the page has to show the stored path even though nothing is
    // there on disk.
    fixture.settings->setSyncRoot(other.string());
    ASSERT_TRUE(runLoopUntil([&] { return menu.itemText(0).toStdString() == other.string(); }));
}

TEST(QtOnboardingWindow, GoingBackFromTheFirstInformationPageAsksOnASheet)
{
    const LocalizationController texts;
    OnboardingWindowFixture fixture(std::make_shared<QtAlerts>());
    fixture.controller->selectPage(2);

    // The second button keeps the page.
    std::string message;
    QWidget* sheetParent = nullptr;
    {
        // Set up before the click, as the click brings the box up. The inner scope ends this
        // helper before the second one is made.
        NextBox next([&](QMessageBox& box) {
            message = box.text().toStdString();
            sheetParent = box.parentWidget();
            EXPECT_TRUE(keepPicture(box, QStringLiteral("sign-in-again"), QStringLiteral("alerts")));
            // The button is found by its text, so the check does not depend on the order in which
            // the platform lays the buttons out.
            for (QAbstractButton* button : box.buttons()) {
                if (button->text().toStdString() == texts.obAlertButtonSignInCancel()) {
                    button->click();
                }
            }
        });
        QTest::mouseClick(&fixture.widget().backButton(), Qt::LeftButton);
        // Both conditions are needed: the handler has run once, and the box has left the screen.
        // Without the second, the next click on the window could still be blocked by the modal
        // box.
        ASSERT_TRUE(runLoopUntil([&] { return next.acted() == 1 && QApplication::activeModalWidget() == nullptr; }));
    }
    EXPECT_EQ(message, texts.obAlertSignInMessage());
    EXPECT_EQ(sheetParent, &fixture.widget()) << "a sheet on the onboarding window";
    EXPECT_EQ(fixture.shownPage(), 2);

    // The first button goes back to the sign-in.
    {
        // Return presses the box's default button, so this also shows that the default is the one
        // that goes back to the sign-in.
        NextBox next([&](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); });
        QTest::mouseClick(&fixture.widget().backButton(), Qt::LeftButton);
        ASSERT_TRUE(runLoopUntil([&] { return fixture.shownPage() == 1; }));
    }
}

// First turns fixed alerts into boxes directly, without the controller that would raise them, then
// has the sync-folder controller ask its move question for real.
TEST(QtOnboardingWindow, PicturesOfTheSyncFolderAndSignInAlerts)
{
    const LocalizationController texts;
    const auto table = StringTable::builtIn();
    struct Case {
        const char* name;
        Alert alert;
    };
    const Case cases[] = {
        {"sync-folder-incompatible-volume",
         rootDirectorySelectionAlert(RootDirectorySelectionError::incompatibleVolume, table)},
        {"sync-folder-not-local", rootDirectorySelectionAlert(RootDirectorySelectionError::volumeNotLocal, table)},
        {"sync-folder-another-account", rootDirectorySelectionAlert(RootDirectorySelectionError::anotherUserOwns, table)},
        {"sync-folder-inside-a-sync-folder",
         rootDirectorySelectionAlert(RootDirectorySelectionError::childOfAnotherRootFolder, table)},
        {"sync-folder-not-writable", rootDirectorySelectionAlert(RootDirectorySelectionError::notWritable, table)},
        {"selective-sync-not-enough-disk-space",
         {texts.ssAlertNotEnoughDiskSpaceMessage(), texts.ssAlertNotEnoughDiskSpaceInformativeText(), {}}},
        {"signed-in-elsewhere-unauthorised", {texts.syAlertUnauthorizedMessage(), texts.syAlertUnauthorizedInformative(), {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QMessageBox> box(QtAlerts::makeMessageBox(c.alert, nullptr));
        EXPECT_EQ(box->text().toStdString(), c.alert.messageText);
        EXPECT_EQ(box->buttons().size(), 1) << "the default button only";
        EXPECT_TRUE(keepPicture(*box, QString::fromUtf8(c.name), QStringLiteral("alerts")));
    }

    // The move question, as the sync-folder page asks it outside a window.
    platform::testing::TemporaryFolder folder;
    const auto settings = testing::settingsOnFile(folder.path() / "suite.json");
    const auto page = SyncRootSelectionViewController::make({.fileSystemMetadataController = nullptr,
                                                             .alerts = std::make_shared<QtAlerts>(),
                                                             .texts = table,
                                                             .settings = settings,
                                                             .volumeProbe = nullptr,
                                                             .window = {},
                                                             .openPanel = {}});
    std::vector<std::string> buttons;
    NextBox next([&](QMessageBox& box) {
        for (const QAbstractButton* button : box.buttons()) {
            buttons.push_back(button->text().toStdString());
        }
        EXPECT_TRUE(keepPicture(box, QStringLiteral("sync-folder-move-question"), QStringLiteral("alerts")));
        // A second pass, so that the texts are collected and the picture taken before the click
        // closes the box.
        for (QAbstractButton* button : box.buttons()) {
            if (button->text().toStdString() == texts.obAlertButtonMoveSyncFolderCancel()) {
                button->click();
            }
        }
    });
    std::optional<std::pair<bool, bool>> answer;
    page->confirmMoveIfNeeded(folder.path() / "ORVEX Korvana", [&](bool proceed, bool move) { answer.emplace(proceed, move); });
    ASSERT_TRUE(runLoopUntil([&] { return answer.has_value(); }));
    // Cancel means neither proceed nor move: the pair holds proceed first, then move.
    EXPECT_EQ(answer, std::make_pair(false, false));
    EXPECT_EQ(buttons.size(), 2U);
}

/// Records how the onboarding ends; the selection it completes with is the
/// store's, read as the application delegate reads it.
class OnboardingCompletionRecorder final : public OnboardingWindowControllerDelegate {
public:
    explicit OnboardingCompletionRecorder(std::shared_ptr<StoreController> store) : store_(std::move(store)) {}

    void onboardingDidFinishSignIn(bool didFinish, const std::optional<AppError>& error) override
    {
        signIns.emplace_back(didFinish, error);
    }
    void completeOnboardingSyncingEverything() override { calls.emplace_back("everything"); }
    void completeOnboardingWithSelectiveSync() override
    {
        // The call is noted at once, while items is filled when the store answers. A test that
        // waits on items therefore finds calls filled too.
        calls.emplace_back("selection");
        // The callback holds a plain pointer to this recorder, so the recorder has to live until
        // the store has answered.
        store_->selectiveSyncItems([this](const business::SelectiveSyncItems& chosen) { items = chosen; });
    }

    std::vector<std::string> calls;
    std::optional<business::SelectiveSyncItems> items;
    std::vector<std::pair<bool, std::optional<AppError>>> signIns;

private:
    std::shared_ptr<StoreController> store_;
};

/// The onboarding as the program's window factory makes it, over the
/// program's business facade signed in to the service emulator, whose
/// account holds a file and three folders.
class SignedInOnboarding : public ::testing::Test {
protected:
    // Builds from the outside in: server and account, environment, deployment and HTTP session,
    // facade, sign-in, then user and store controllers, and last the window. A failed ASSERT
    // leaves SetUp at once; gtest then skips the test body but still calls TearDown, which has to
    // cope with members that were not set yet.
    void SetUp() override
    {
        server.start({});
        userId = server.addUser("alice");
        // The file is there to be left out: the browser test expects the three folders alone. Both
        // calls give the number of items made, which is checked against the request.
        ASSERT_EQ(server.addFiles(userId, "/", {{"Readme.txt", "read me"}}, 1'700'000'000), 1U);
        ASSERT_EQ(server.addDirectories(userId, "/", "Folder", 3), 3U);
        environment.emplace(folder.path() / "config", reachability);
        testing::useEmulatorDeployment(server.baseURL(), server.certificateFile().string());
        platform::HttpSessionConfiguration sessions;
        // The session takes the emulator's own certificate file as its CA file, so that
        // connections to the emulator can be verified.
        sessions.caFile = server.certificateFile();
        api::KorvanaManager::shared().resetHttpSessionManager(std::move(sessions));
        // An in-memory keychain and a container inside the temporary folder keep the test's tokens
        // and data away from the user's own.
        const auto built = makeBusinessFacade(BusinessFacadeInputs{
            .appConfiguration = requireAppConfig(business::AppType::kestoVara, app::environment(Api::orvex)),
            .appGroupIdentifier = "group.qt-onboarding",
            .tokenKeychainAccount = "korvana-tokens",
            .appBundleIdentifier = std::string("org.korvana.test"),
            .keychain = platform::Keychain::inMemory(),
            .containerDirectory = folder.path() / "container",
        });
        ASSERT_TRUE(built) << built.error();
        facade = *built;

        // A finished sign-in, connected.
        const auto signIn = server.signIn(userId);
        facade->setAccessToken(signIn.accessToken);
        facade->setRefreshToken(signIn.refreshToken);
        facade->settings()->setPersistedAccountId(std::string("alice"));
        std::optional<business::BusinessResult<void>> connected;
        facade->connectAPI(business::ConnectAPIOptions::all(),
                           [&](business::BusinessResult<void> result) { connected = std::move(result); });
        ASSERT_TRUE(runLoopUntil([&] { return connected.has_value(); }));
        ASSERT_TRUE(*connected) << connected->error().description();
        users = std::make_shared<UserController>(UserController::Dependencies{facade, nullptr, standardDefaults, {}});
        users->update();
        // update finishes over the loop, and the store and the window below are set up for a user
        // already logged in.
        ASSERT_TRUE(runLoopUntil([&] { return users->isLoggedIn.get(); }));

        store = StoreController::open(folder.path() / "Model.sqlite");
        store->followSignedInUser(facade);
        recorder = std::make_shared<OnboardingCompletionRecorder>(store);
        // The factory's environment has to be complete before instantiateController, which makes
        // the controller from it.
        windows->setEnvironment({.facade = facade,
                                 .alerts = alerts,
                                 .texts = nullptr,
                                 .quotaController = nullptr,
                                 .storeController = store,
                                 .standardDefaults = standardDefaults,
                                 .responder = {}});
        onboarding = std::dynamic_pointer_cast<KvOnboardingWindowController>(
            windows->instantiateController(WindowFactory::mainStoryboard, "OnboardingWindowController"));
        ASSERT_TRUE(onboarding);
        // The factory also makes the window; it is fetched from the controller and cast to the Qt
        // type so the tests can reach its widgets.
        face = std::dynamic_pointer_cast<QtOnboardingWindow>(onboarding->window());
        ASSERT_TRUE(face);
        onboarding->setDelegate(recorder);
        onboarding->setUserController(users);
        onboarding->setFileSystemMetadataController(std::make_shared<KvFileSystemMetadataController>(users));
        const auto syncRoot = folder.path() / "home";
        std::filesystem::create_directories(syncRoot);
        facade->settings()->setSyncRoot(syncRoot.string());
    }

    void TearDown() override
    {
        // Takes down in the reverse sense of SetUp: the window and controllers first, then the
        // facade they use, then the environment, and the server last, once its clients are gone.
        // Each reset drops this fixture's reference and does nothing on a pointer that is already
        // empty.
        face.reset();
        onboarding.reset();
        windows.reset();
        users.reset();
        facade.reset();
        environment.reset();
        // The session manager and the deployment are shared by the whole process, so they are put
        // back for the tests that run next.
        api::KorvanaManager::shared().resetHttpSessionManager();
        setDeployment(api::KorvanaDeployment::builtIn());
        server.stop();
    }

    platform::testing::TemporaryFolder folder;
    emulator::EmulatorServer server;
    std::string userId;
    std::shared_ptr<business::testing::FakeReachability> reachability =
        std::make_shared<business::testing::FakeReachability>();
    // Optional so that SetUp can build it after the server has its account and TearDown can end it
    // before the server stops.
    std::optional<business::testing::FacadeEnvironment> environment;
    std::shared_ptr<business::BusinessFacade> facade;
    std::shared_ptr<platform::UserDefaults> standardDefaults =
        platform::UserDefaults::atPath(folder.path() / "standard.json");
    std::shared_ptr<UserController> users;
    std::shared_ptr<StoreController> store;
    std::shared_ptr<testing::ScriptedAlerts> alerts = std::make_shared<testing::ScriptedAlerts>();
    std::shared_ptr<OnboardingCompletionRecorder> recorder;
    std::shared_ptr<WindowFactory> windows = makeQtWindowFactory();
    std::shared_ptr<KvOnboardingWindowController> onboarding;
    std::shared_ptr<QtOnboardingWindow> face;
};

/// The rectangle of `widget` in the coordinates of `window`.
QRect rectInWindow(const QWidget& widget, const QWidget& window)
{
    // mapTo needs window to be an ancestor of widget. QRect counts bottom as the last row inside
    // it, so a top of 10 and a height of 20 give a bottom of 29.
    return QRect(widget.mapTo(&window, QPoint(0, 0)), widget.size());
}

// Follows one choice all the way: ticked in the browser's rows, applied by the forward button,
// saved in the store and read back by the recorder. Each wait ends in a state that the next step
// needs.
TEST_F(SignedInOnboarding, TheFolderPageShowsTheAccountsFoldersAndCompletesWithTheUntickedOneLeftOut)
{
    onboarding->showWindow();
    onboarding->selectPage(6);
    QtOnboardingWidget& widget = face->widget();
    ASSERT_EQ(widget.pages().currentIndex(), 6);
    ASSERT_NE(face->browser(), nullptr) << "the page embeds the browser";
    const QtSelectiveSyncBrowser& browser = *face->browser();
    SelectiveSyncBrowserModel& model = browser.model();
    ASSERT_TRUE(runLoopUntil([&] { return qttest::browserShowsFolders(model, {}, 3) && !onboarding->isProcessing.get(); }));
    std::vector<std::string> names;
    for (int row = 0; row < model.rowCount(); ++row) {
        names.push_back(model.index(row, 0).data().toString().toStdString());
    }
    EXPECT_TRUE(std::ranges::all_of(names, [](const std::string& name) { return name.starts_with("Folder"); }))
        << "folders only: " << ::testing::PrintToString(names);
    // SetUp does not set this flag, so it is the loaded page that turns it on in the settings.
    ASSERT_TRUE(runLoopUntil([&] { return facade->settings()->isAlreadyLaunched(); })) << "the folders loaded";

    // The layout: the browser fills the page's room between the texts and
    // the button bar, and its rows show inside its first column.
    const auto* page = face->selectiveSyncPage();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(browser.isVisible());
    EXPECT_TRUE(page->info().title().isVisible());
    const QRect browserRect = rectInWindow(browser, widget);
    EXPECT_TRUE(widget.rect().contains(browserRect));
    EXPECT_GE(browserRect.top(), rectInWindow(page->info().subtitle(), widget).bottom());
    EXPECT_LE(browserRect.bottom(), rectInWindow(widget.forwardButton(), widget).top());
    EXPECT_GE(browserRect.height(), 120);
    const QAbstractItemView* column = qttest::browserColumnShowing(browser);
    ASSERT_NE(column, nullptr);
    for (int row = 0; row < 3; ++row) {
        // visualRect is given in the viewport's coordinates, so it is compared with the viewport's
        // rectangle and not the column's.
        EXPECT_TRUE(column->viewport()->rect().contains(column->visualRect(model.index(row, 0)))) << row;
    }

    // Nothing is chosen on a first run. Every folder ticked with the
    // select-all box, then the second one unticked in its row.
    const auto shown = [&](int row) { return model.index(row, 0).data(Qt::CheckStateRole).value<Qt::CheckState>(); };
    ASSERT_EQ(shown(1), Qt::Unchecked);
    QCheckBox& all = face->browser()->selectAllCheckbox();
    // The box has to be enabled and plainly off before the click, or the click would be lost or
    // would not lead to everything ticked.
    ASSERT_TRUE(runLoopUntil([&] { return all.isEnabled() && all.checkState() == Qt::Unchecked; }))
        << "select-all shows " << all.checkState() << (all.isEnabled() ? "" : ", disabled");
    QTest::mouseClick(&all, Qt::LeftButton);
    ASSERT_EQ(shown(1), Qt::Checked);
    // A ticked box goes through mixed (the folder alone) to off.
    ASSERT_TRUE(qttest::clickBrowserRow(browser, model.index(1, 0), true));
    ASSERT_EQ(shown(1), Qt::PartiallyChecked);
    ASSERT_TRUE(qttest::clickBrowserRow(browser, model.index(1, 0), true));
    ASSERT_EQ(shown(1), Qt::Unchecked);
    EXPECT_EQ(shown(0), Qt::Checked);
    EXPECT_EQ(shown(2), Qt::Checked);
    // The select-all box follows once the browser has counted the top level.
    EXPECT_TRUE(runLoopUntil([&] { return all.checkState() == Qt::PartiallyChecked; }))
        << "select-all shows " << all.checkState();
    EXPECT_TRUE(keepPicture(widget, QStringLiteral("6-selective-sync-rows"), QStringLiteral("onboarding")));

    // Forward: the choice applied, the window closed, the onboarding
    // completed with the store's selection, which leaves that folder out.
    QTest::mouseClick(&widget.forwardButton(), Qt::LeftButton);
    ASSERT_TRUE(runLoopUntil([&] { return recorder->items.has_value(); }));
    EXPECT_EQ(recorder->calls, std::vector<std::string>{"selection"});
    EXPECT_FALSE(widget.isVisible());
    EXPECT_FALSE(users->isOnboarding.get());
    std::vector<std::string> paths;
    for (const auto& item : *recorder->items) {
        paths.push_back(item.path);
    }
    const std::string left = "/" + names[1];
    // Looks for the folder itself and for what lies below it. The added slash keeps longer names
    // apart: with left as "/Folder1", "/Folder1/a" counts and "/Folder10" does not.
    EXPECT_TRUE(std::ranges::none_of(paths, [&](const std::string& path) {
        return path == left || path.starts_with(left + "/");
    })) << ::testing::PrintToString(paths);
    for (const std::string& kept : {"/" + names[0], "/" + names[2]}) {
        // The path alone is not enough: isRecursive has to be set, as these two folders were left
        // fully ticked and not in the mixed state.
        EXPECT_TRUE(std::ranges::any_of(*recorder->items, [&](const business::SelectiveSyncItem& item) {
            return item.path == kept && item.isRecursive;
        })) << kept << " in " << ::testing::PrintToString(paths);
    }
    EXPECT_TRUE(alerts->shown.empty());
}

// A browser that never comes back: once the sign-in's time-out is over the
// listener is closed and the login page stays with its message, its button
// opening the browser again for a new sign-in.
TEST_F(SignedInOnboarding, TheLoginPageStaysWhenTheBrowserNeverComesBack)
{
    // Nothing in this test answers the opened address, so the sign-in can end only by its
    // time-out.
    const auto browser = std::make_shared<platform::RecordingBrowserLauncher>();
    api::KvLoginWebViewController::Environment signIn;
    signIn.browser = browser;
    signIn.timeout = std::chrono::milliseconds(500);
    // Set before page 1 is chosen, since choosing it starts the sign-in.
    api::KvLoginWebViewController::setDefaultEnvironment(signIn);
    struct DefaultRestored {
        // The default environment is shared by later tests, and a failed ASSERT returns early, so
        // a destructor puts it back on each way out.
        ~DefaultRestored() { api::KvLoginWebViewController::setDefaultEnvironment({}); }
    } restored;

    onboarding->showWindow();
    onboarding->selectPage(1);
    QtOnboardingWidget& widget = face->widget();
    ASSERT_TRUE(runLoopUntil([&] { return browser->openedURLs().size() == 1; }));
    // Kept in a local so that the port can be read while the sign-in runs and again after it has
    // ended; 0 stands for no listener.
    const auto login = onboarding->loginViewController();
    ASSERT_TRUE(login);
    EXPECT_NE(login->listeningPort(), 0);

    ASSERT_TRUE(runLoopUntil([&] { return !recorder->signIns.empty(); }));
    ASSERT_EQ(recorder->signIns.size(), 1U);
    EXPECT_FALSE(recorder->signIns[0].first);
    const auto& error = recorder->signIns[0].second;
    ASSERT_TRUE(error && error->businessError());
    EXPECT_EQ(error->businessError()->kind(), business::BusinessError::Kind::timeout);
    EXPECT_EQ(login->listeningPort(), 0) << "the listener is closed";

    // The page stays as it was: its message, the button to open the browser
    // again and the refresh button; no progress, nothing opened again.
    QtLoginPage* page = face->loginPage();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(widget.pages().currentIndex(), 1);
    EXPECT_TRUE(widget.isVisible());
    EXPECT_TRUE(page->isVisible());
    EXPECT_TRUE(page->isOnline());
    EXPECT_EQ(page->title().text().toStdString(), LocalizationController().obLabelLoginContinueInBrowser());
    EXPECT_TRUE(page->openAgainButton().isVisible());
    EXPECT_TRUE(page->openAgainButton().isEnabled());
    EXPECT_TRUE(widget.refreshButton().isVisible());
    EXPECT_FALSE(widget.progressIndicator().isVisible());
    EXPECT_EQ(browser->openedURLs().size(), 1U);
    EXPECT_TRUE(keepPicture(widget, QStringLiteral("1-login-timed-out"), QStringLiteral("onboarding")));

    // Its button starts a new sign-in in the browser.
    QTest::mouseClick(&page->openAgainButton(), Qt::LeftButton);
    // The list keeps the first address, so the second sign-in shows as a size of 2 and its address
    // can be compared with the first.
    ASSERT_TRUE(runLoopUntil([&] { return browser->openedURLs().size() == 2; }));
    EXPECT_NE(browser->openedURLs()[1], browser->openedURLs()[0]) << "a fresh state and challenge";
}

// The program quits while the folder page shows: the window goes with its
// browser on screen.
TEST_F(SignedInOnboarding, TheWindowMayGoWhileTheFolderPageShows)
{
    onboarding->showWindow();
    onboarding->selectPage(6);
    ASSERT_NE(face->browser(), nullptr);
    ASSERT_TRUE(runLoopUntil([&] { return qttest::browserShowsFolders(face->browser()->model(), {}, 3); }));
    // QPointer turns null when the widget is deleted, so it can be asked after its owners have
    // gone.
    const QPointer<QWidget> window = &face->widget();
    ASSERT_TRUE(window->isVisible());
    // The same order as in TearDown, whose own resets then find these pointers empty.
    face.reset();
    onboarding.reset();
    windows.reset();
    // Read without turning the loop, so the widget has to be deleted by the resets themselves; a
    // deletion left to the loop would still show here.
    EXPECT_TRUE(window.isNull());
}

} // namespace
} // namespace korvana::app
