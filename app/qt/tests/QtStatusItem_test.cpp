/*
 * Checks the status item where no system tray exists and a window with one button for each menu
 * item stands in for it. The menu stays the source: the test changes its actions after setMenu and
 * looks for the effect in the buttons. Texts and visibility have to follow at once, while added
 * and removed actions are waited for on the event loop.
 */
#include <KorvanaAppQt/QtStatusItem.h>

#include "QtTestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QToolButton>

#include <algorithm>

namespace korvana::app {
namespace {

using qttest::keepPicture;
using qttest::runLoopUntil;

/// The status window's item buttons, top to bottom, visible or not.
QList<QToolButton*> itemButtons(QtStatusWindow& window)
{
    // findChildren returns hidden buttons too and promises no order on screen, hence the sort by
    // y. The order is only meaningful once the layout has placed the buttons.
    auto buttons = window.findChildren<QToolButton*>();
    std::sort(buttons.begin(), buttons.end(),
              [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
    return buttons;
}

TEST(QtStatusItem, WithoutATrayHostTheStatusWindowShowsTheMenusItemsAndFollowsThem)
{
    // Offscreen there is no tray host.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    // Declared before the item, so the menu still exists when the item is destroyed.
    QMenu menu;
    QAction* status = menu.addAction(QStringLiteral("Up to date"));
    status->setEnabled(false);
    QAction* separator = menu.addSeparator();
    int opened = 0;
    QAction* open = menu.addAction(QStringLiteral("Open Korvana Folder"));
    QObject::connect(open, &QAction::triggered, [&] { ++opened; });
    QAction* quit = menu.addAction(QStringLiteral("Quit Korvana"));

    QtStatusItem item;
    ASSERT_FALSE(item.usesTray());
    ASSERT_NE(item.statusWindow(), nullptr);
    QtStatusWindow& window = *item.statusWindow();
    item.setMenu(&menu);
    item.setImageName("StatusBarOffline");
    item.setToolTip("Not signed in");
    item.show();
    ASSERT_TRUE(window.isVisible());
    EXPECT_EQ(window.statusText().text(), QStringLiteral("Not signed in"));
    EXPECT_FALSE(window.image().pixmap().isNull());
    EXPECT_EQ(item.imageName(), "StatusBarOffline");
    item.setImageName("NoSuchImage");
    EXPECT_EQ(item.imageName(), "StatusBarOffline") << "an unknown image keeps the last one";

    auto buttons = itemButtons(window);
    // Four actions give three buttons, as the separator gets none.
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_EQ(buttons[0]->defaultAction(), status);
    EXPECT_FALSE(buttons[0]->isEnabled());
    EXPECT_EQ(buttons[1]->text(), QStringLiteral("Open Korvana Folder"));
    EXPECT_EQ(buttons[2]->defaultAction(), quit);
    QTest::mouseClick(buttons[1], Qt::LeftButton);
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(keepPicture(window, QStringLiteral("status-window"), QStringLiteral("menus")));

    // The menu changes: titles, states and items follow.
    status->setText(QStringLiteral("Syncing…"));
    open->setVisible(false);
    separator->setVisible(false);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Syncing…"));
    EXPECT_FALSE(buttons[1]->isVisibleTo(&window));
    menu.addAction(QStringLiteral("Help"));
    // Fetched afresh, since buttons come and go from here on. The hidden "Open Korvana Folder"
    // still counts, so adding "Help" makes 4 and removing "Quit Korvana" leaves 3.
    ASSERT_TRUE(runLoopUntil([&] { return itemButtons(window).size() == 4; }));
    menu.removeAction(quit);
    ASSERT_TRUE(runLoopUntil([&] { return itemButtons(window).size() == 3; }));
    EXPECT_EQ(itemButtons(window).back()->text(), QStringLiteral("Help"));

    // Disabled while a session ends.
    item.setEnabled(false);
    EXPECT_FALSE(window.isEnabled());
}

} // namespace
} // namespace korvana::app
