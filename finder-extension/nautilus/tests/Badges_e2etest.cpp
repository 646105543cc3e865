// The file-manager badges end to end: the application's badge and
// registration servers in this process over the sync folder of its settings,
// the badge extension program in a process of its own, and the Nautilus
// plugin loaded here as the file manager loads it. Everything runs in private
// runtime, settings and home folders; this process's main queue is driven by
// the GLib main loop the plugin lives on.

#include "BadgesSession.h"

#include <KorvanaAppCore/AppServer.h>
#include <KorvanaAppCore/CommServer.h>
#include <KorvanaAppCore/SyncFolderPaths.h>

#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using korvana::nautilus::testing::emblemOf;
using korvana::nautilus::testing::FileHandle;
using korvana::nautilus::testing::glibURL;
using korvana::nautilus::testing::runUntil;
using korvana::sync::KvItemSyncStatus;
namespace fs = std::filesystem;

const std::string badgesGroup = KORVANA_APP_GROUP_IDENTIFIER;

class BadgesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(syncFolder_ / "docs (1)");
        if (const char* saved = std::getenv("XDG_CONFIG_HOME")) {
            savedConfiguration_ = saved;
        }
        ::setenv("XDG_CONFIG_HOME", configuration_.c_str(), 1);
        const auto suite =
            korvana::platform::UserDefaults::atPath(configuration_ / "korvana" / (badgesGroup + ".json"));
        suite->set(korvana::settings::keys::syncRoot, korvana::platform::PropertyValue(syncRoot_.string()));
        suite->setBool(korvana::settings::keys::finderExtensionElected, true);
    }

    void TearDown() override
    {
        session_.reset();
        appServer_.reset();
        commServer_.reset();
        if (savedConfiguration_) {
            ::setenv("XDG_CONFIG_HOME", savedConfiguration_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }

    /// The application's servers, over the sync folder of its settings and
    /// the statuses the test sets.
    void startApplication()
    {
        const auto settings = std::make_shared<korvana::settings::KorvanaSettingsManager>(
            badgesGroup, true, korvana::platform::Keychain::inMemory());
        const auto syncFolder = korvana::app::SyncFolderPaths(settings).syncFolderPathProvider();
        ASSERT_EQ(syncFolder(), syncFolder_);
        auto servers = korvana::nautilus::testing::serveBadges(
            [this](const fs::path& item) -> std::optional<KvItemSyncStatus> {
                std::lock_guard lock(mutex_);
                ++asked_[item];
                const auto found = statuses_.find(item);
                return found != statuses_.end() ? found->second : KvItemSyncStatus::synced;
            },
            syncFolder);
        appServer_ = std::move(servers.appServer);
        commServer_ = std::move(servers.commServer);
    }

    void startExtension() { session_->startExtension(*commServer_); }
    void startPlugin() { session_->startPlugin(syncFolder_); }
    std::string update(FileHandle& file) { return session_->update(file); }

    void setStatus(const fs::path& item, KvItemSyncStatus status)
    {
        std::lock_guard lock(mutex_);
        statuses_[item] = status;
    }
    int timesAsked(const fs::path& item)
    {
        std::lock_guard lock(mutex_);
        return asked_[item];
    }

    korvana::platform::testing::TemporaryFolder scratch_;
    const fs::path configuration_ = scratch_.path() / "config";
    const fs::path syncRoot_ = scratch_.path() / "root";
    const fs::path syncFolder_ = syncRoot_ / "ORVEX Korvana";
    std::optional<korvana::nautilus::testing::BadgesSession> session_{std::in_place, configuration_};
    std::optional<std::string> savedConfiguration_;
    std::mutex mutex_;
    std::map<fs::path, KvItemSyncStatus> statuses_;
    std::map<fs::path, int> asked_;
    std::shared_ptr<korvana::app::AppServer> appServer_;
    std::shared_ptr<korvana::app::CommServer> commServer_;
};

TEST_F(BadgesEndToEnd, TheApplicationsStatusesReachThePluginAsEmblemsAndItsPushesAsInvalidations)
{
    // Names the file manager and the application spell differently.
    const fs::path item = syncFolder_ / "docs (1)" / "r&d caf\xc3\xa9 ~!.txt";
    const fs::path readOnly = syncFolder_ / "read only.txt";
    const fs::path ignored = syncFolder_ / "docs (1)" / "ignored.tmp";
    const fs::path outside = scratch_.path() / "elsewhere.txt";
    setStatus(item, KvItemSyncStatus::syncing);
    setStatus(readOnly, KvItemSyncStatus::readOnly);
    setStatus(ignored, KvItemSyncStatus::ignored);

    // The extension registers and learns the sync folder from the reply (the
    // plugin's emblems below show it watches that folder).
    startApplication();
    startExtension();
    startPlugin();

    FileHandle file(glibURL(item));
    EXPECT_EQ(session_->firstUpdate(file), emblemOf("syncing"));
    EXPECT_EQ(timesAsked(item), 1);
    // The plugin hears of the change its own query caused in the table.
    ASSERT_TRUE(runUntil([&] { return file.invalidations() > 0; }, 60s));
    EXPECT_EQ(update(file), emblemOf("syncing"));

    // The application's push: an invalidation, then the new emblem from the
    // extension's table (the application is not asked again).
    setStatus(item, KvItemSyncStatus::synced);
    const guint before = file.invalidations();
    commServer_->sendUpdatedItemStatusToExtensions(item, KvItemSyncStatus::synced);
    ASSERT_TRUE(runUntil([&] { return file.invalidations() > before; }, 60s)) << "the push did not reach the plugin";
    EXPECT_EQ(update(file), emblemOf("synced"));
    EXPECT_EQ(timesAsked(item), 1);

    FileHandle readOnlyFile(glibURL(readOnly));
    FileHandle ignoredFile(glibURL(ignored));
    EXPECT_EQ(session_->firstUpdate(readOnlyFile), emblemOf("readOnly"));
    EXPECT_EQ(session_->firstUpdate(ignoredFile), emblemOf("ignored"));

    // Outside the sync folder: no emblem, and the application is not asked.
    FileHandle outsideFile(glibURL(outside));
    EXPECT_EQ(update(outsideFile), "");
    EXPECT_EQ(timesAsked(outside), 0);
}

} // namespace
