#include <KorvanaAppQt/QtApplication.h>

#include <KorvanaAppCore/AppShell.h>
#include <KorvanaAppCore/SingleInstance.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppQt/QtMainQueueDriver.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <QApplication>

#include <memory>

namespace korvana::app {

int runApplication(int& argc, char** argv, const std::filesystem::path& deploymentFile,
                   std::unique_ptr<SingleInstance> instance)
{
    QApplication application(argc, argv);
    // A tray application keeps running with no window open.
    QApplication::setQuitOnLastWindowClosed(false);
    // The main queue's blocks run on the Qt loop from here on.
    const QtMainQueue mainQueue;
    std::unique_ptr<AppShell> shell;
    platform::DispatchQueue::main()->async([&shell, deploymentFile] {
        shell = AppShell::start(AppShellEnvironment::program(deploymentFile, std::make_shared<QtAlerts>()));
    });
    const int status = QApplication::exec();
    shell.reset();
    instance.reset();
    return status;
}

} // namespace korvana::app
