#include <KorvanaAppCore/OnboardingWindowController.h>
#include <KorvanaAppCore/SyncRootSelection.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppQt/QtOnboardingPages.h>
#include <KorvanaAppQt/QtOnboardingWindow.h>
#include <KorvanaAppTexts/LocalizationController.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>

#include "QtTestSupport.h"
#include "support/ScriptedAlerts.h"
#include "support/SettingsOnFile.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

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
        controller->setWindow(window);
        controller->showWindow();
    }

    QtOnboardingWidget& widget() const { return window->widget(); }
    int shownPage() const { return widget().pages().currentIndex(); }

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
        EXPECT_TRUE(widget.isVisible());
        EXPECT_TRUE(keepPicture(widget, QString::fromUtf8(names[index - 2]), QStringLiteral("onboarding")));
    }
    auto* info = dynamic_cast<QtInfoPage*>(fixture.window->pageWidget(3));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->title().text().toStdString(), LocalizationController().obLabelTitle2());
    EXPECT_EQ(info->title().font().pointSize(), 19);
    EXPECT_EQ(info->subtitle().font().pointSize(), 17);
    EXPECT_FALSE(info->image().pixmap().isNull());
    EXPECT_FALSE(widget.close()) << "an information page keeps the window open";
    EXPECT_TRUE(widget.isVisible());

    // Back and forward go through the controller.
    fixture.controller->selectPage(3);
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
    fixture.settings->setSyncRoot(fixture.folder.path().string());
    fixture.controller->selectPage(5);
    ASSERT_NE(fixture.window->syncRootPage(), nullptr);
    auto& menu = fixture.window->syncRootPage()->locationMenu();
    EXPECT_EQ(menu.itemText(0).toStdString(), fixture.folder.path().string());

    // Stored elsewhere (the chooser, the move question): the page follows.
    const auto other = fixture.folder.path() / "Elsewhere";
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
        NextBox next([&](QMessageBox& box) {
            message = box.text().toStdString();
            sheetParent = box.parentWidget();
            EXPECT_TRUE(keepPicture(box, QStringLiteral("sign-in-again"), QStringLiteral("alerts")));
            for (QAbstractButton* button : box.buttons()) {
                if (button->text().toStdString() == texts.obAlertButtonSignInCancel()) {
                    button->click();
                }
            }
        });
        QTest::mouseClick(&fixture.widget().backButton(), Qt::LeftButton);
        ASSERT_TRUE(runLoopUntil([&] { return next.acted() == 1 && QApplication::activeModalWidget() == nullptr; }));
    }
    EXPECT_EQ(message, texts.obAlertSignInMessage());
    EXPECT_EQ(sheetParent, &fixture.widget()) << "a sheet on the onboarding window";
    EXPECT_EQ(fixture.shownPage(), 2);

    // The first button goes back to the sign-in.
    {
        NextBox next([&](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); });
        QTest::mouseClick(&fixture.widget().backButton(), Qt::LeftButton);
        ASSERT_TRUE(runLoopUntil([&] { return fixture.shownPage() == 1; }));
    }
}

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
        for (QAbstractButton* button : box.buttons()) {
            if (button->text().toStdString() == texts.obAlertButtonMoveSyncFolderCancel()) {
                button->click();
            }
        }
    });
    std::optional<std::pair<bool, bool>> answer;
    page->confirmMoveIfNeeded(folder.path() / "ORVEX Korvana", [&](bool proceed, bool move) { answer.emplace(proceed, move); });
    ASSERT_TRUE(runLoopUntil([&] { return answer.has_value(); }));
    EXPECT_EQ(answer, std::make_pair(false, false));
    EXPECT_EQ(buttons.size(), 2U);
}

} // namespace
} // namespace korvana::app
