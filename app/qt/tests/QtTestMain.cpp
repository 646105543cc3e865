// The Qt tests' main: GoogleTest inside one QApplication whose Qt loop drives
// the main queue, as in the program. Offscreen unless a platform is chosen.
#include <KorvanaAppQt/QtMainQueueDriver.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    QApplication application(argc, argv);
    const korvana::app::QtMainQueue mainQueue;
    return RUN_ALL_TESTS();
}
