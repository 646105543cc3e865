#include <KorvanaAppQt/NamedImages.h>
#include <KorvanaAppQt/QtOnboardingPages.h>
#include <KorvanaAppTexts/LocalizationController.h>

#include "QtTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <optional>
#include <vector>

namespace korvana::app {
namespace {

using qttest::keepPicture;
using qttest::runLoopUntil;

QString qText(const std::string& value) { return QString::fromStdString(value); }

TEST(QtOnboardingPages, TheLoginPageSaysToContinueInTheBrowserOrThatThereIsNoConnection)
{
    const LocalizationController texts;
    int openedAgain = 0;
    QtLoginPage page([&] { ++openedAgain; });
    page.resize(560, 380);
    page.show();

    EXPECT_TRUE(page.isOnline());
    EXPECT_EQ(page.title().text(), qText(texts.obLabelLoginContinueInBrowser()));
    ASSERT_TRUE(page.openAgainButton().isVisible());
    QTest::mouseClick(&page.openAgainButton(), Qt::LeftButton);
    EXPECT_EQ(openedAgain, 1);

    page.setOnline(false);
    EXPECT_EQ(page.title().text(), qText(texts.raAlertNoConnectionMessage()));
    EXPECT_EQ(page.message().text(), qText(texts.raAlertNoConnectionInformative()));
    EXPECT_FALSE(page.openAgainButton().isVisible());

    page.setOnline(true);
    EXPECT_EQ(page.title().text(), qText(texts.obLabelLoginContinueInBrowser()));
    EXPECT_TRUE(page.openAgainButton().isVisible());
}

TEST(QtOnboardingPages, OtherFolderOpensAFolderChooserAtHomeAndHandsOnTheChosenFolder)
{
    platform::testing::TemporaryFolder home;
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    std::filesystem::create_directory(home.path() / "Documents");

    std::vector<std::filesystem::path> chosen;
    QWidget window;
    window.resize(640, 480);
    auto* page = new QtSyncRootPage(namedImage("OnboardingGenericDevice"),
                                    [&](const std::filesystem::path& folder) { chosen.push_back(folder); }, &window);
    page->resize(window.size());
    page->setSyncRoot(home.path());
    window.show();

    EXPECT_EQ(page->locationMenu().itemText(0), QString::fromStdString(home.path().string()));
    EXPECT_EQ(page->locationMenu().itemText(QtSyncRootPage::otherFolderIndex),
              qText(LocalizationController().obMenuItemOtherFolder()));

    // Cancelled: nothing is chosen and the pop-up shows the folder again.
    page->locationMenu().setCurrentIndex(QtSyncRootPage::otherFolderIndex);
    page->showOpenPanel();
    ASSERT_NE(page->openPanel(), nullptr);
    QFileDialog& panel = *page->openPanel();
    EXPECT_EQ(panel.fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(panel.testOption(QFileDialog::ShowDirsOnly));
    EXPECT_FALSE(panel.testOption(QFileDialog::ReadOnly)) << "new folders can be made";
    EXPECT_EQ(panel.directory().absolutePath(), QString::fromStdString(home.path().string()));
    EXPECT_EQ(panel.windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel.parentWidget(), &window);
    EXPECT_EQ(page->locationMenu().currentIndex(), 0);
    EXPECT_TRUE(keepPicture(panel, QStringLiteral("sync-folder-chooser"), QStringLiteral("onboarding")));
    panel.reject();
    ASSERT_TRUE(runLoopUntil([&] { return page->openPanel() == nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(chosen.empty());

    // Chosen: the folder is handed on once the chooser has gone.
    page->showOpenPanel();
    ASSERT_NE(page->openPanel(), nullptr);
    page->openPanel()->selectFile(QString::fromStdString((home.path() / "Documents").string()));
    static_cast<QDialog*>(page->openPanel())->accept();
    ASSERT_TRUE(runLoopUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen, std::vector<std::filesystem::path>{home.path() / "Documents"});

    qputenv("HOME", previousHome);
}

TEST(QtOnboardingPages, WithoutAWindowOtherFolderShowsNoChooser)
{
    int chosen = 0;
    QtSyncRootPage page(QPixmap(), [&](const std::filesystem::path&) { ++chosen; });
    page.showOpenPanel();
    EXPECT_EQ(page.openPanel(), nullptr);
    EXPECT_EQ(chosen, 0);
}

} // namespace
} // namespace korvana::app
