/*
 * Runs the file manager's side of a badge test inside this process, with the extension as a child
 * process. The constructor redirects the runtime folder first, because the ports and the child
 * depend on it. `serveBadges` must run after that, then `startExtension`, which needs the
 * registration server, then `startPlugin`, whose provider the update calls use. Destruction goes
 * backwards: plugin, child, environment, queue driver.
 */
#include "BadgesSession.h"

#include <KorvanaAppCore/CommServer.h>
#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaFinderExtension/FinderSync.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainQueueDriver.h>
#include <KorvanaPlatform/ProcessLauncher.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <utility>

#include <sys/stat.h>
#include <sys/wait.h>

namespace korvana::nautilus::testing {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// Drains the main queue from the GLib main loop, as a GUI's driver does.
class GLibMainQueueDriver final : public platform::MainQueueDriver {
public:
    void wakeUp() override
    {
        // `g_idle_add` may be called from any thread, so the drain itself runs on the thread of
        // the default main loop. Each wake-up adds a source that runs once; keeping it would make
        // the idle loop spin.
        g_idle_add(
            [](gpointer) -> gboolean {
                platform::DispatchQueue::drainMainQueue();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
};

} // namespace

std::string emblemOf(std::string_view identifier)
{
    for (const auto& badge : finder::FinderSync::badges()) {
        if (badge.identifier == identifier) {
            return std::string(badge.iconName);
        }
    }
    // The failure has to be recorded here, since the empty result equals the answer for a file
    // without an emblem.
    ADD_FAILURE() << "no badge " << identifier;
    return {};
}

BadgeServers serveBadges(app::AppServer::ItemStatusProvider itemStatus, app::SyncFolderPathProvider syncFolder)
{
    BadgeServers servers{std::make_shared<app::AppServer>(std::move(itemStatus), syncFolder),
                         std::make_shared<app::CommServer>(syncFolder)};
    EXPECT_TRUE(servers.appServer->addSourceForNewLocalMessagePort(
        common::FinderSyncPorts::badgeQueryPortName(KORVANA_APP_GROUP_IDENTIFIER)));
    EXPECT_TRUE(servers.commServer->addSourceForNewLocalMessagePort(
        common::FinderSyncPorts::registrationPortName(KORVANA_APP_GROUP_IDENTIFIER)));
    return servers;
}

BadgesSession::BadgesSession(fs::path configurationHome)
    : runtime_(scratch_.path() / "runtime")
    , home_(scratch_.path() / "home")
    , configurationHome_(std::move(configurationHome))
{
    platform::DispatchQueue::setMainQueueDriver(std::make_shared<GLibMainQueueDriver>());
    fs::create_directories(runtime_);
    fs::create_directories(home_);
    ::chmod(runtime_.c_str(), 0700);
    // The value is copied before `setenv` can invalidate the pointer. If the variable was unset,
    // `savedRuntime_` stays empty and the destructor unsets it again.
    if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) {
        savedRuntime_ = saved;
    }
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
}

BadgesSession::~BadgesSession()
{
    if (provider_ != nullptr) {
        g_object_unref(provider_);
    }
    // Without a started child this is -1, and `kill(-1, ...)` would signal every process the user
    // may signal.
    if (extension_ > 0) {
        ::kill(extension_, SIGTERM);
        int status = 0;
        EXPECT_TRUE(runUntil([&] { return ::waitpid(extension_, &status, WNOHANG) == extension_; }, 60s))
            << "the extension did not end";
        // Death by the signal itself fails here: the extension must handle SIGTERM and exit with
        // 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    if (savedRuntime_) {
        ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
    platform::DispatchQueue::setMainQueueDriver(nullptr);
}

void BadgesSession::startExtension(const app::CommServer& commServer)
{
    // From `/b/tests/t` this yields `/b/korvana-finder-extension`, with its data in `/b/share`.
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                             "korvana-finder-extension";
    // `env` replaces itself with the program, so the process id is the extension's own.
    const auto started = platform::process::spawn(
        {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime_.string(), "XDG_CONFIG_HOME=" + configurationHome_.string(),
         "XDG_DATA_HOME=" + (program.parent_path() / "share").string(), "HOME=" + home_.string(), program.string()});
    ASSERT_TRUE(started.has_value());
    // Stored before the wait, so the destructor ends the child even if it never registers.
    extension_ = *started;
    ASSERT_TRUE(runUntil([&] { return commServer.registeredSyncExtensions().size() == 1; }, 60s))
        << "the extension did not register";
}

void BadgesSession::startPlugin(const fs::path& syncFolder)
{
    provider_ = connectedPlugin(syncFolder);
    ASSERT_NE(provider_, nullptr);
}

std::string BadgesSession::update(FileHandle& file)
{
    return updateEmblems(provider_, file);
}

bool BadgesSession::emblemBecomes(FileHandle& file, const std::vector<std::string>& emblems)
{
    return testing::emblemBecomes(provider_, file, emblems);
}

std::string BadgesSession::firstUpdate(FileHandle& file)
{
    // Read before the update, so an invalidation during it counts too: 0 before and 1 after ends
    // the wait at once.
    const guint seen = file.invalidations();
    std::string emblems = update(file);
    if (emblems.empty() && runUntil([&] { return file.invalidations() > seen; }, 60s)) {
        emblems = update(file);
    }
    return emblems;
}

} // namespace korvana::nautilus::testing
