#include <KorvanaAppQt/QtApplication.h>

#include <KorvanaAppQt/QtMainQueueDriver.h>

#include <QApplication>

namespace korvana::app {

int runApplication(int& argc, char** argv)
{
    QApplication application(argc, argv);
    // A tray application keeps running with no window open.
    QApplication::setQuitOnLastWindowClosed(false);
    // The main queue's blocks run on the Qt loop from here on.
    const QtMainQueue mainQueue;
    return QApplication::exec();
}

} // namespace korvana::app
