/*
 * Checks that the Qt status menu follows the controller that models it. The tests set the
 * controller's values and read the menu lines, image, tooltip and enabled state that result;
 * commands go the other way, from a triggered action to the responder. The tests do not wait
 * between setting a value and checking it, so the updates have to arrive synchronously. Expected
 * titles come from a LocalizationController, while the model takes its own from the built-in
 * string table.
 */
#include <KorvanaAppCore/MenuBarExtrasController.h>
#include <KorvanaAppQt/QtStatusMenu.h>
#include <KorvanaAppTexts/LocalizationController.h>

#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>

#include <memory>
#include <string>
#include <vector>

namespace korvana::app {
namespace {

using qttest::keepPicture;

/// The application delegate's side: records the commands.
class RecordingResponder final : public MenuActionResponder {
public:
    void performMenuCommand(MenuCommand command) override { commands.push_back(command); }
    std::vector<MenuCommand> commands;
};

/// The visible lines of `menu`: titles, "-" for a separator.
std::vector<std::string> visibleLines(const QMenu& menu)
{
    std::vector<std::string> lines;
    for (const QAction* action : menu.actions()) {
        // Tests the action's own flag, so a leading separator is listed even though QMenu may
        // collapse it when it draws the menu.
        if (action->isVisible()) {
            lines.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        }
    }
    return lines;
}

// Returns the first match, hidden actions included, or null when no action has the title.
QAction* actionTitled(const QMenu& menu, const std::string& title)
{
    for (QAction* action : menu.actions()) {
        if (action->text().toStdString() == title) {
            return action;
        }
    }
    return nullptr;
}

TEST(QtStatusMenu, DrawsTheModelsMenuImageAndTooltipAndSendsTheChosenCommand)
{
    const LocalizationController texts;
    const auto responder = std::make_shared<RecordingResponder>();
    KvMenuBarExtrasController::Dependencies dependencies;
    dependencies.texts = StringTable::builtIn();
    dependencies.responder = responder;
    const auto controller = KvMenuBarExtrasController::make(std::move(dependencies));
    QtStatusMenu face(controller);
    // Offscreen there is no tray: the status window stands in.
    ASSERT_NE(face.statusItem().statusWindow(), nullptr);

    // Nothing shows before the model has a menu.
    EXPECT_EQ(face.shownKind(), std::nullopt);
    // The face is built before the model has chosen a menu, so it must cope with having no kind at
    // all and keep its window closed.
    EXPECT_TRUE(face.menu().actions().isEmpty());
    EXPECT_FALSE(face.statusItem().statusWindow()->isVisible());
    EXPECT_EQ(face.statusItem().imageName(), "StatusBarOffline");

    // Offline at launch: the quit item only (the state line has no title yet).
    controller->statusMenu.set(StatusMenuKind::offline);
    EXPECT_TRUE(face.statusItem().statusWindow()->isVisible());
    // The "-" at the front is the separator below the state line, which is itself hidden and
    // therefore left out by visibleLines.
    EXPECT_EQ(visibleLines(face.menu()), (std::vector<std::string>{"-", texts.mbMenuItemQuit()}));

    // Signed out: the state line, sign in, quit; the image and tooltip follow.
    controller->statusMenu.set(StatusMenuKind::signedOut);
    // Arrives after the menu kind, so the state line has to appear in a menu that is already
    // drawn.
    controller->signedOutMenuItemTitle.set(texts.mbMenuItemSignedOut());
    controller->toolTip.set(texts.mbMenuItemSignedOut());
    controller->statusImage.set("StatusBarOffline");
    controller->isButtonEnabled.set(true);
    EXPECT_EQ(visibleLines(face.menu()), (std::vector<std::string>{texts.mbMenuItemSignedOut(), "-",
                                                                    texts.mbMenuItemSignIn(), "-",
                                                                    texts.mbMenuItemQuit()}));
    EXPECT_FALSE(actionTitled(face.menu(), texts.mbMenuItemSignedOut())->isEnabled()) << "a status line";
    EXPECT_EQ(face.statusItem().toolTip(), texts.mbMenuItemSignedOut());
    EXPECT_TRUE(face.statusItem().isEnabled());
    // Runs the action without opening the menu. A disabled QAction ignores trigger(), so the
    // recorded command also shows that this line is enabled.
    actionTitled(face.menu(), texts.mbMenuItemSignIn())->trigger();
    EXPECT_EQ(responder->commands, std::vector<MenuCommand>{MenuCommand::signIn});
    EXPECT_TRUE(keepPicture(*face.statusItem().statusWindow(), QStringLiteral("status-window-signed-out"),
                            QStringLiteral("menus")));

    // A title changes: the same line is retitled in place.
    QAction* stateLine = actionTitled(face.menu(), texts.mbMenuItemSignedOut());
    controller->signedOutMenuItemTitle.set(texts.mbMenuItemSignedIn());
    // The pointer was taken before the title changed. If the menu were rebuilt instead, this
    // action would not carry the new text.
    EXPECT_EQ(stateLine->text().toStdString(), texts.mbMenuItemSignedIn());

    // Signed in: the sync and folder lines; the tooltip of three lines.
    controller->statusMenu.set(StatusMenuKind::signedIn);
    controller->statusImage.set("StatusBarSyncing");
    const std::string threeLines = texts.mbMenuItemSyncStatusSyncingGeneral() + "\nUploading 1 of 2\nDownloading 0 of 1";
    controller->toolTip.set(threeLines);
    EXPECT_EQ(face.statusItem().imageName(), "StatusBarSyncing");
    EXPECT_EQ(face.statusItem().toolTip(), threeLines);
    // Looked up after the switch to the signed-in menu, because actions found in the signed-out
    // menu need not belong to this one.
    QAction* quit = actionTitled(face.menu(), texts.mbMenuItemQuit());
    ASSERT_NE(quit, nullptr);
    ASSERT_NE(actionTitled(face.menu(), texts.mbMenuItemOpenFolder()), nullptr);
    actionTitled(face.menu(), texts.mbMenuItemOpenFolder())->trigger();
    quit->trigger();
    // The responder keeps all commands in order, so signIn from the signed-out step still stands
    // first.
    EXPECT_EQ(responder->commands,
              (std::vector<MenuCommand>{MenuCommand::signIn, MenuCommand::openFolder, MenuCommand::quit}));

    // Disabled while a session ends.
    controller->isButtonEnabled.set(false);
    EXPECT_FALSE(face.statusItem().isEnabled());
}

TEST(QtStatusMenu, TheStatusWindowOpensTheMenuForTheModelAndShowsAgainWhenAsked)
{
    // No responder is set, as this test triggers no command.
    KvMenuBarExtrasController::Dependencies dependencies;
    dependencies.texts = StringTable::builtIn();
    const auto controller = KvMenuBarExtrasController::make(std::move(dependencies));
    QtStatusMenu face(controller);
    QtStatusWindow* window = face.statusItem().statusWindow();
    ASSERT_NE(window, nullptr);

    // Shown with the signed-in menu: the model refreshed that menu's lines,
    // as when the tray's menu opens.
    controller->statusMenu.set(StatusMenuKind::signedIn);
    ASSERT_TRUE(window->isVisible());
    EXPECT_NE(controller->backupStatusFirstTitle.get(), "");

    // Closed by the user: nothing is asked; a later start asks for the
    // status item, and the window opens again, refreshed.
    controller->backupStatusFirstTitle.set("");
    EXPECT_TRUE(window->close());
    EXPECT_FALSE(window->isVisible());
    // The title was blanked before closing to serve as a marker: still empty here, closing
    // refreshed nothing; filled again below, reopening did.
    EXPECT_EQ(controller->backupStatusFirstTitle.get(), "");
    controller->showStatusItem();
    EXPECT_TRUE(window->isVisible());
    EXPECT_NE(controller->backupStatusFirstTitle.get(), "");
}

TEST(QtStatusMenu, PicturesOfTheThreeMenus)
{
    const LocalizationController texts;
    KvMenuBarExtrasController::Dependencies dependencies;
    dependencies.texts = StringTable::builtIn();
    const auto controller = KvMenuBarExtrasController::make(std::move(dependencies));
    // The values are set before the loop, because each menu is drawn once from what the controller
    // holds at that moment.
    controller->signedOutMenuItemTitle.set(texts.mbMenuItemSignedOut());
    controller->syncErrorInfoTitle.set("2 items could not be synced");
    controller->hasSyncErrors.set(true);
    const struct {
        StatusMenuKind kind;
        const char* name;
        // Expected number of visible lines, separators included; 0 means that the count is not
        // checked and two titles are looked up instead. Signed out gives 5: state line, "-", sign
        // in, "-", quit. Offline gives 3 and not the 2 of the first test, since the state line has
        // a title here.
        std::size_t lines;
    } menus[] = {
        {StatusMenuKind::offline, "menu-offline", 3},
        {StatusMenuKind::signedOut, "menu-signed-out", 5},
        {StatusMenuKind::signedIn, "menu-signed-in", 0},
    };
    for (const auto& m : menus) {
        SCOPED_TRACE(m.name);
        QMenu menu;
        // Draws straight into a menu of its own, without a QtStatusMenu or status item, so each
        // kind starts from an empty menu.
        drawStatusMenu(menu, controller->menu(m.kind), {});
        if (m.lines != 0) {
            EXPECT_EQ(visibleLines(menu).size(), m.lines);
        } else {
            EXPECT_NE(actionTitled(menu, "2 items could not be synced"), nullptr);
            EXPECT_NE(actionTitled(menu, texts.mbMenuItemCreateErrorReport()), nullptr);
        }
        // Whatever the kind, quitting has to be the last line.
        EXPECT_EQ(visibleLines(menu).back(), texts.mbMenuItemQuit());
        // Fits the menu to its lines by hand before the picture is taken, since the test does not
        // pop it up.
        menu.adjustSize();
        EXPECT_TRUE(keepPicture(menu, QString::fromUtf8(m.name), QStringLiteral("menus")));
    }
}

} // namespace
} // namespace korvana::app
