// The badge extension's process. The application starts it (detached) once it
// has set the shared flag "macOS.finderExtensionElected"; it keeps the badge
// table for the file managers' plugins on the port "<group>.fsglue", fed by
// the application over the extension's own ports. One instance runs at a
// time: it holds "finder-extension.lock" in the runtime folder, which the
// application tests to learn whether the extension runs. It ends (0) at once
// when the flag is off or another instance holds the lock, and later when the
// flag is cleared (its table cleared first) or on SIGTERM or SIGINT.

#include <KorvanaFinderExtension/FinderSync.h>
#include <KorvanaFinderExtension/FinderSyncServer.h>
#include <KorvanaFinderExtension/GlueServer.h>

#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaCommon/Version.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/InstanceLock.h>
#include <KorvanaPlatform/LogChannel.h>
#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/Timer.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace {

using namespace korvana;

constexpr std::string_view programName = "korvana-finder-extension";
/// How often the shared settings are read to see whether the flag was cleared
/// (the suite tells this process nothing when another one writes it).
constexpr std::chrono::seconds electionPollInterval{1};

/// Waits for SIGTERM or SIGINT (blocked in every thread, taken here) and
/// stops the main run loop.
class SignalWaiter {
public:
    SignalWaiter()
    {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGINT);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this] {
            int signal = 0;
            while (sigwait(&signals_, &signal) != 0) {
            }
            if (!finished_.load()) {
                platform::RunLoop::main().stop();
            }
        });
    }
    ~SignalWaiter()
    {
        finished_.store(true);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

private:
    sigset_t signals_{};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

bool isElected(const platform::UserDefaults& suite)
{
    return suite.boolValue(settings::keys::finderExtensionElected);
}

int run()
{
    // First of all, before any other thread exists: every thread inherits
    // the blocked signals, so only the waiter takes them.
    SignalWaiter signals;
    const std::string group = KORVANA_APP_GROUP_IDENTIFIER;
    auto& log = common::finderSyncLog();
    const auto suite = platform::UserDefaults::suite(group);
    if (!suite) {
        log.error("The settings suite \"" + group + "\" cannot be opened");
        return 1;
    }
    if (!isElected(*suite)) {
        log.info("The badge extension is not elected; it ends");
        return 0;
    }
    const auto lockFile = platform::InstanceLock::finderExtensionLockFile();
    if (!lockFile) {
        log.error("The runtime folder cannot be used; the badge extension ends");
        return 1;
    }
    auto lock = platform::InstanceLock::acquire(*lockFile);
    if (!lock) {
        if (lock.error() == EWOULDBLOCK) {
            log.info("Another badge extension runs; this one ends");
            return 0;
        }
        log.error("The badge extension's lock cannot be taken: " + std::string(std::strerror(lock.error())));
        return 1;
    }

    const auto glue = finder::GlueServer::create(finder::GlueServer::Options{.appGroupIdentifier = group});
    finder::FinderSync::Dependencies dependencies;
    dependencies.sink = glue;
    dependencies.badgeQuery = finder::FinderSync::portBadgeQuery(group);
    dependencies.appGroupIdentifier = group;
    if (const auto root = suite->object(settings::keys::syncRoot); root && root->asString()) {
        dependencies.syncRoot = *root->asString();
    }
    const auto finderSync = finder::FinderSync::create(std::move(dependencies));
    glue->setResolver([weak = std::weak_ptr(finderSync)](const std::string& url) {
        if (const auto strong = weak.lock()) {
            strong->requestBadgeIdentifier(url);
        }
    });
    if (!glue->start()) {
        return 1;
    }
    platform::DispatchQueue::main()->async([finderSync] { finderSync->connectToApplication(); });

    // The application clears the flag to end the extension.
    bool electionEnded = false;
    const auto poll =
        platform::Timer::scheduledTimer(electionPollInterval, true, [&suite, &electionEnded](platform::Timer&) {
            if (!isElected(*suite)) {
                electionEnded = true;
                platform::RunLoop::main().stop();
            }
        });
    log.info(fmt::format("The badge extension serves \"{}\"", glue->portName()));
    platform::RunLoop::main().run();
    poll->invalidate();
    if (electionEnded) {
        log.info("The badge extension is no longer elected; it clears its badges and ends");
    }
    glue->stop();
    finder::FinderSyncServer::shared()->removeSources();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-v")) {
        const auto version = korvana::common::version();
        std::printf("%s %.*s\n", programName.data(), static_cast<int>(version.size()), version.data());
        return 0;
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s [--version]\n", programName.data());
        return 2;
    }
    return run();
}
