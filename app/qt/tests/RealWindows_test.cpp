// The status item on a real X server with a tray host: its CTest entry runs
// the Qt tests under run-with-xvfb.sh (Xvfb and trayer) with
// KORVANA_TEST_REAL_DISPLAY=1; anywhere else these tests skip.

#include <KorvanaAppQt/QtStatusItem.h>

#include "QtTestSupport.h"
#include "XWindowTree.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include <chrono>

#include <unistd.h>

namespace korvana::app {
namespace {

using namespace std::chrono_literals;
using qttest::keepScreenPicture;
using qttest::pollUntil;
using qttest::runLoopUntil;

bool onRealDisplay()
{
    return qEnvironmentVariable("KORVANA_TEST_REAL_DISPLAY") == QStringLiteral("1") &&
           QGuiApplication::platformName() == QStringLiteral("xcb");
}

/// The window Qt embeds in an XEmbed tray for `icon`'s process.
QWidget* trayIconWindow()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QStringLiteral("QSystemTrayIconSys")) {
            return widget;
        }
    }
    return nullptr;
}

TEST(RealWindows, TheTrayShowsTheIconAndAClickOpensItsMenuAtTheIcon)
{
    if (!onRealDisplay()) {
        GTEST_SKIP() << "runs on a real X server with a tray host (its CTest entry)";
    }
    ASSERT_TRUE(pollUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30s)) << "no tray host came up";

    QMenu menu;
    menu.addAction(QStringLiteral("Up to date"))->setEnabled(false);
    menu.addSeparator();
    menu.addAction(QStringLiteral("Open Korvana Folder"));
    menu.addAction(QStringLiteral("Quit Korvana"));
    QtStatusItem item;
    ASSERT_TRUE(item.usesTray());
    ASSERT_EQ(item.statusWindow(), nullptr);
    item.setMenu(&menu);
    item.setImageName("StatusBarDefault");
    item.setToolTip("Up to date");
    item.show();

    // The tray host embeds the icon: the X server shows it inside the host.
    ASSERT_TRUE(pollUntil([&] { return qttest::embeddedWindowsOf(::getpid()) > 0; }, 30s))
        << "the icon was not embedded in the tray";
    // Qt learns where the host put the icon from the server's events.
    const auto shownAt = [] {
        const auto rect = qttest::embeddedWindowRect(::getpid());
        return rect ? QRect(rect->x, rect->y, rect->width, rect->height) : QRect();
    };
    ASSERT_TRUE(pollUntil([&] { return shownAt().isValid() && item.trayIcon()->geometry() == shownAt(); }, 30s))
        << "the X server shows the icon at " << shownAt().x() << "," << shownAt().y() << ", Qt says "
        << item.trayIcon()->geometry().x() << "," << item.trayIcon()->geometry().y();
    const QRect icon = item.trayIcon()->geometry();
    EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(icon));
    EXPECT_EQ(item.trayIcon()->toolTip(), QStringLiteral("Up to date"));

    // A click on the icon opens the menu right below it (the tray docks at
    // the screen's top).
    QWidget* window = trayIconWindow();
    ASSERT_NE(window, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, {}, window->rect().center());
    ASSERT_TRUE(runLoopUntil([&] { return menu.isVisible(); }, 10s));
    const QRect shown = menu.geometry();
    EXPECT_EQ(shown.top(), icon.bottom() + 1) << "the menu hangs from the icon's foot";
    EXPECT_LE(shown.left(), icon.right()) << "the menu starts at the icon (or is moved left to fit)";
    EXPECT_GE(shown.right(), icon.left());
    // The picture once the server shows the menu and the icon painted.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->repaint();
    menu.repaint();
    EXPECT_TRUE(keepScreenPicture(QStringLiteral("tray-menu"), QStringLiteral("real-windows")));
    menu.hide();

    // Disabled (while a session ends), a click opens nothing.
    item.setEnabled(false);
    QTest::mouseClick(window, Qt::LeftButton, {}, window->rect().center());
    QCoreApplication::processEvents();
    EXPECT_FALSE(menu.isVisible());
}

} // namespace
} // namespace korvana::app
