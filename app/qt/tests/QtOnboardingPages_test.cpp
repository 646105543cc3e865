/*
 * Drives the login page, the sync-folder page and the folder chooser as real widgets and reads
 * back what they show. The two pages take a callback in their constructor, and the tests count its
 * calls to see that a click or a menu choice reaches the caller. The chooser gives its result
 * through a callback as well, as an optional path that is empty when nothing was chosen. Its
 * closing needs the Qt loop, so those checks wait with runLoopUntil.
 */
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
#include <QPointer>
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
    // Qt counts a child as visible only when its parents are shown too, so the button checks below
    // need a shown page.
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

TEST(QtOnboardingPages, TheSyncFolderPageShowsTheFolderAndItsOtherItemAsksForTheChooser)
{
    platform::testing::TemporaryFolder home;
    int otherFolder = 0;
    QtSyncRootPage page(namedImage("OnboardingGenericDevice"), [&] { ++otherFolder; });
    page.setSyncRoot(home.path());
    EXPECT_EQ(page.locationMenu().itemText(0), QString::fromStdString(home.path().string()));
    ASSERT_EQ(page.locationMenu().itemText(QtSyncRootPage::otherFolderIndex),
              qText(LocalizationController().obMenuItemOtherFolder()));
    EXPECT_EQ(qText(LocalizationController().obMenuItemOtherFolder()), QStringLiteral("Other folder…"));

    page.locationMenu().setCurrentIndex(QtSyncRootPage::otherFolderIndex);
    // setCurrentIndex doesn't send activated, which Qt keeps for a choice by the user, so the test
    // sends it by hand.
    emit page.locationMenu().activated(QtSyncRootPage::otherFolderIndex);
    EXPECT_EQ(otherFolder, 1);
    EXPECT_EQ(page.locationMenu().currentIndex(), 0) << "the pop-up goes on showing the folder";
    page.setSyncRoot(std::nullopt);
    // A missing tooltip and an empty one both read as a string equal to QString().
    EXPECT_EQ(page.locationMenu().itemData(0, Qt::ToolTipRole).toString(), QString());
}

TEST(QtOnboardingPages, TheFolderChooserIsASheetForFoldersThatGivesTheChoiceOrNothing)
{
    platform::testing::TemporaryFolder home;
    // The folder has to exist, or a dialog in Directory mode won't accept it.
    std::filesystem::create_directory(home.path() / "Documents");
    QWidget window;
    window.resize(640, 480);
    window.show();

    std::vector<std::optional<std::filesystem::path>> answers;
    const auto record = [&](std::optional<std::filesystem::path> folder) { answers.push_back(std::move(folder)); };

    // Cancelled: nothing.
    QPointer<QFileDialog> panel = openFolderPanel(&window, home.path(), record);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(panel->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_FALSE(panel->testOption(QFileDialog::ReadOnly)) << "new folders can be made";
    EXPECT_EQ(panel->directory().absolutePath(), QString::fromStdString(home.path().string()));
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->parentWidget(), &window);
    EXPECT_TRUE(keepPicture(*panel, QStringLiteral("sync-folder-chooser"), QStringLiteral("onboarding")));
    panel->reject();
    // QPointer turns null when the dialog is deleted, so this waits for both the deletion and the
    // answer.
    ASSERT_TRUE(runLoopUntil([&] { return !panel && answers.size() == 1; }));
    EXPECT_EQ(answers.back(), std::nullopt);

    // Chosen: the folder, once the chooser has gone.
    panel = openFolderPanel(&window, home.path(), record);
    ASSERT_TRUE(panel);
    panel->selectFile(QString::fromStdString((home.path() / "Documents").string()));
    // QFileDialog makes accept protected; called through QDialog, where it is public, the virtual
    // call still reaches the file dialog's own.
    static_cast<QDialog*>(panel.data())->accept();
    ASSERT_TRUE(runLoopUntil([&] { return answers.size() == 2; }));
    EXPECT_EQ(answers.back(), home.path() / "Documents");

    // Without a window: none shows, and the answer is nothing at once.
    EXPECT_EQ(openFolderPanel(nullptr, home.path(), record), nullptr);
    // No loop runs before this, so the third answer has to come inside the call.
    ASSERT_EQ(answers.size(), 3U);
    EXPECT_EQ(answers.back(), std::nullopt);
}

} // namespace
} // namespace korvana::app
