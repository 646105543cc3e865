/*
 * Runs the application on the Qt event loop, from creating QApplication to returning the exit
 * status. The shell is built by a block on the main queue, so start-up happens inside the running
 * loop. SIGTERM and SIGINT travel through a pipe to that loop and end in the delegate's quit path.
 * Later launches arrive through the single instance's request handler. After the loop, the shell
 * is released before the instance, and both before the queue driver and QApplication.
 */
#include <KorvanaAppQt/QtApplication.h>

#include <KorvanaAppCore/AppDelegate.h>
#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/AppShell.h>
#include <KorvanaAppCore/SingleInstance.h>
#include <KorvanaAppCore/SyncFolderPaths.h>
#include <KorvanaAppCore/TerminalFace.h>
#include <KorvanaBusiness/KorvanaFacade.h>
#include <KorvanaAppQt/DBusFileManager.h>
#include <KorvanaAppQt/DBusNotificationCenter.h>
#include <KorvanaAppQt/QtAlerts.h>
#include <KorvanaAppQt/QtMainQueueDriver.h>
#include <KorvanaAppQt/QtWindows.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <QApplication>
#include <QSocketNotifier>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace korvana::app {
namespace {

/// The write end of the pipe a quitting signal is written to; the loop reads
/// the other end.
int quitSignalPipeWrite = -1;

// Runs inside a signal handler, where only async-signal-safe calls such as write are allowed. If
// the pipe is full the byte is lost, which does no harm, as the bytes already waiting wake the
// loop.
void writeQuitSignal(int signalNumber)
{
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    (void)::write(quitSignalPipeWrite, &byte, 1);
}

/// SIGTERM and SIGINT end the application by its own quit path, on the loop.
class QuitSignals {
public:
    explicit QuitSignals(std::function<void()> quit)
    {
        // Without a pipe no handlers are installed, and the empty notifier_ tells the destructor
        // that there is nothing to undo.
        if (::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        // Set before the handlers are installed, so that a signal arriving at once finds a valid
        // descriptor.
        quitSignalPipeWrite = fds_[1];
        notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, quit = std::move(quit)] {
            unsigned char byte = 0;
            // Empties the pipe, so signals that pile up lead to one quit call. The read end is
            // non-blocking; otherwise the last read would hang the loop.
            while (::read(fds_[0], &byte, 1) == 1) {
            }
            quit();
        });
        struct sigaction action {};
        action.sa_handler = writeQuitSignal;
        ::sigemptyset(&action.sa_mask);
        // Lets many system calls interrupted by the signal resume instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }

    // The order matters: the default actions return first, so the handler no longer writes to the
    // pipe, and the notifier goes before the descriptor it watches is closed.
    ~QuitSignals()
    {
        if (!notifier_) {
            return;
        }
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        notifier_.reset();
        quitSignalPipeWrite = -1;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

    // A copy would close the same descriptors twice.
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

private:
    std::array<int, 2> fds_{-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

/// The badge extension's program, beside this one.
std::filesystem::path extensionProgramBesideThisOne()
{
    std::error_code error;
    // A program at /opt/x/bin/app gives /opt/x/bin/korvana-finder-extension; if the link cannot be
    // read, /usr/bin is assumed.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (error ? std::filesystem::path("/usr/bin") : self.parent_path()) / "korvana-finder-extension";
}

} // namespace

int runApplication(int& argc, char** argv, const std::filesystem::path& deploymentFile,
                   std::unique_ptr<SingleInstance> instance, bool windowlessOffscreen)
{
    // QApplication keeps a reference to argc, which is why this function takes it by reference.
    QApplication application(argc, argv);
    // Both conditions are needed: with the offscreen platform alone, the normal Qt windows are
    // still created.
    const bool windowless = windowlessOffscreen && QGuiApplication::platformName() == QStringLiteral("offscreen");
    if (windowless && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))) {
        std::fputs("korvana: the display cannot be opened: running without windows\n", stderr);
    }
    // A tray application keeps running with no window open.
    QApplication::setQuitOnLastWindowClosed(false);
    // The main queue's blocks run on the Qt loop from here on.
    const QtMainQueue mainQueue;
    // Stays empty until the queued block has started the shell, so the callbacks that capture it
    // test it first.
    std::unique_ptr<AppShell> shell;
    const QuitSignals quitSignals([&shell] {
        AppLog::channel(AppLogChannel::applicationLifeCycle).info("The application is asked to quit");
        if (shell && shell->delegate()) {
            shell->delegate()->requestTermination();
        } else {
            // Before the shell exists there is no delegate to ask, so the loop is ended directly.
            QApplication::quit();
        }
    });
    // Queued rather than run here because QApplication::quit has no effect before exec. The locals
    // captured by reference outlive the loop, as exec runs within this same function.
    platform::DispatchQueue::main()->async([&shell, &instance, deploymentFile, windowless] {
        std::shared_ptr<Alerts> alerts = std::make_shared<QtAlerts>();
        std::shared_ptr<WindowFactory> windows;
        if (windowless) {
            alerts = std::make_shared<TerminalAlerts>(standardOutputLines());
            windows = terminalWindows(
                standardOutputLines(),
                [&shell]() -> std::optional<std::string> {
                    // The folder is looked up when asked for, not now, since the shell is assigned
                    // only after start returns.
                    if (!shell || !shell->facade()) {
                        return std::nullopt;
                    }
                    return SyncFolderPaths(shell->facade()->settings()).syncFolderPath();
                },
                [](int status) { QApplication::exit(status); });
        }
        auto environment = AppShellEnvironment::program(deploymentFile, alerts);
        environment.application = AppShellEnvironment::Application{
            .notificationCenter = std::make_shared<DBusNotificationCenter>(),
            .host = AppDelegateHost::program([] { QApplication::quit(); },
                                             [fileManager = DBusFileManager()](const std::vector<std::string>& urls) {
                                                 return fileManager.showItems(urls);
                                             }),
            .windows = windows ? windows : makeQtWindowFactory(),
            .extensionProgram = extensionProgramBesideThisOne(),
        };
        shell = AppShell::start(std::move(environment));
        if (!instance) {
            return;
        }
        // Held weakly so that the handler, which belongs to the instance, does not keep the
        // delegate alive after the shell is gone. Requests that find it gone or terminating are
        // dropped.
        std::weak_ptr<AppDelegate> delegate = shell->delegate();
        instance->setRequestHandler([delegate](const LaunchRequest& request) {
            const auto strong = delegate.lock();
            if (!strong || strong->isTerminating()) {
                return;
            }
            // A launch without a share request brings the application forward again through
            // reopen; one with a single item passes on its path.
            if (!request.share) {
                strong->reopen();
            } else if (request.share->item) {
                strong->shareItems({request.share->item->string()});
            } else {
                // Not exactly one usable item: the delegate answers as for several.
                strong->shareItems({});
            }
        });
    });
    const int status = QApplication::exec();
    shell.reset();
    instance.reset();
    return status;
}

} // namespace korvana::app
