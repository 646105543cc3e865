// The file-manager badges end to end: the application's badge and
// registration servers in this process over the sync folder of its settings,
// the badge extension program in a process of its own, and the Nautilus
// plugin loaded here as the file manager loads it. Everything runs in private
// runtime, settings and home folders; this process's main queue is driven by
// the GLib main loop the plugin lives on.

#include "PluginDriver.h"

#include <KorvanaAppCore/AppServer.h>
#include <KorvanaAppCore/CommServer.h>
#include <KorvanaAppCore/SyncFolderPaths.h>

#include <KorvanaCommon/FinderSyncPorts.h>
#include <KorvanaFinderExtension/FinderSync.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/Keychain.h>
#include <KorvanaPlatform/MainQueueDriver.h>
#include <KorvanaPlatform/ProcessLauncher.h>
#include <KorvanaPlatform/UserDefaults.h>
#include <KorvanaSettings/KorvanaSettingsManager.h>
#include <KorvanaSettings/SettingsManagerProtocol.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace std::chrono_literals;
using korvana::nautilus::testing::FileHandle;
using korvana::nautilus::testing::pluginProviderType;
using korvana::nautilus::testing::runUntil;
using korvana::sync::KvItemSyncStatus;
namespace fs = std::filesystem;

const std::string badgesGroup = KORVANA_APP_GROUP_IDENTIFIER;

/// Drains the main queue from the GLib main loop, as a GUI's driver does.
class GLibMainQueueDriver final : public korvana::platform::MainQueueDriver {
public:
    void wakeUp() override
    {
        g_idle_add(
            [](gpointer) -> gboolean {
                korvana::platform::DispatchQueue::drainMainQueue();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
};

/// The emblem the plugin draws for a badge: our own icon (installed beside
/// the program, see `XDG_DATA_HOME`).
std::string emblemOf(std::string_view identifier)
{
    for (const auto& badge : korvana::finder::FinderSync::badges()) {
        if (badge.identifier == identifier) {
            return std::string(badge.iconName);
        }
    }
    ADD_FAILURE() << "no badge " << identifier;
    return {};
}

/// The GLib spelling of a path's URL, as the file manager hands it.
std::string glibURL(const fs::path& path)
{
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string result = uri != nullptr ? uri : "";
    g_free(uri);
    return result;
}

class BadgesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        korvana::platform::DispatchQueue::setMainQueueDriver(std::make_shared<GLibMainQueueDriver>());
        for (const auto& folder : {runtime_, configuration_, home_, syncFolder_ / "docs (1)"}) {
            fs::create_directories(folder);
        }
        ::chmod(runtime_.c_str(), 0700);
        for (const auto& [variable, value] : {std::pair{"XDG_RUNTIME_DIR", runtime_.string()},
                                             std::pair{"XDG_CONFIG_HOME", configuration_.string()}}) {
            const char* saved = std::getenv(variable);
            saved_[variable] = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
            ::setenv(variable, value.c_str(), 1);
        }
        const auto suite = korvana::platform::UserDefaults::atPath(configuration_ / "korvana" / (badgesGroup + ".json"));
        suite->set(korvana::settings::keys::syncRoot, korvana::platform::PropertyValue(syncRoot_.string()));
        suite->setBool(korvana::settings::keys::finderExtensionElected, true);
    }

    void TearDown() override
    {
        if (provider_ != nullptr) {
            g_object_unref(provider_);
        }
        if (extension_ > 0) {
            ::kill(extension_, SIGTERM);
            int status = 0;
            EXPECT_TRUE(runUntil([&] { return ::waitpid(extension_, &status, WNOHANG) == extension_; }, 60s))
                << "the extension did not end";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        appServer_.reset();
        commServer_.reset();
        for (const auto& [variable, value] : saved_) {
            if (value) {
                ::setenv(variable.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(variable.c_str());
            }
        }
        korvana::platform::DispatchQueue::setMainQueueDriver(nullptr);
    }

    /// The application's servers, over the sync folder of its settings and
    /// the statuses the test sets.
    void startApplication()
    {
        const auto settings = std::make_shared<korvana::settings::KorvanaSettingsManager>(
            badgesGroup, true, korvana::platform::Keychain::inMemory());
        const auto syncFolder = korvana::app::SyncFolderPaths(settings).syncFolderPathProvider();
        ASSERT_EQ(syncFolder(), syncFolder_);
        appServer_ = std::make_shared<korvana::app::AppServer>(
            [this](const fs::path& item) -> std::optional<KvItemSyncStatus> {
                std::lock_guard lock(mutex_);
                ++asked_[item];
                const auto found = statuses_.find(item);
                return found != statuses_.end() ? found->second : KvItemSyncStatus::synced;
            },
            syncFolder);
        commServer_ = std::make_shared<korvana::app::CommServer>(syncFolder);
        ASSERT_TRUE(appServer_->addSourceForNewLocalMessagePort(
            korvana::common::FinderSyncPorts::badgeQueryPortName(badgesGroup)));
        ASSERT_TRUE(commServer_->addSourceForNewLocalMessagePort(
            korvana::common::FinderSyncPorts::registrationPortName(badgesGroup)));
    }

    /// The extension program (beside this test's folder), once it registered.
    void startExtension()
    {
        const fs::path program = fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                 "korvana-finder-extension";
        const auto started = korvana::platform::process::spawn(
            {"/usr/bin/env", "XDG_RUNTIME_DIR=" + runtime_.string(), "XDG_CONFIG_HOME=" + configuration_.string(),
             "XDG_DATA_HOME=" + (program.parent_path() / "share").string(), "HOME=" + home_.string(),
             program.string()});
        ASSERT_TRUE(started.has_value());
        extension_ = *started;
        ASSERT_TRUE(runUntil([&] { return commServer_->registeredSyncExtensions().size() == 1; }, 60s))
            << "the extension did not register";
    }

    /// The plugin, once it is connected and knows the watched folder: a file
    /// asked about before then is invalidated when it is.
    void startPlugin()
    {
        ASSERT_NE(pluginProviderType(), 0U);
        provider_ = static_cast<GObject*>(g_object_new(pluginProviderType(), nullptr));
        FileHandle probe(glibURL(syncFolder_ / "probe"));
        HarnessCompletion completion{};
        gpointer handle = nullptr;
        ASSERT_EQ(harness_update(provider_, probe.object, &completion, &handle), HARNESS_COMPLETE);
        ASSERT_TRUE(runUntil([&] { return probe.invalidations() > 0; }, 60s)) << "the plugin did not connect";
    }

    /// The emblems after one update of the file (answered at once or later).
    std::string update(FileHandle& file)
    {
        harness_fake_file_forget_emblems(file.object);
        HarnessCompletion completion{};
        gpointer handle = nullptr;
        const int result = harness_update(provider_, file.object, &completion, &handle);
        if (result == HARNESS_IN_PROGRESS) {
            EXPECT_TRUE(runUntil([&] { return completion.calls > 0; }, 60s));
            EXPECT_EQ(completion.calls, 1U);
            EXPECT_EQ(completion.result, HARNESS_COMPLETE);
        } else {
            EXPECT_EQ(result, HARNESS_COMPLETE);
        }
        return file.emblems();
    }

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
    const fs::path runtime_ = scratch_.path() / "runtime";
    const fs::path configuration_ = scratch_.path() / "config";
    const fs::path home_ = scratch_.path() / "home";
    const fs::path syncRoot_ = scratch_.path() / "root";
    const fs::path syncFolder_ = syncRoot_ / "ORVEX Korvana";
    std::map<std::string, std::optional<std::string>> saved_;
    std::mutex mutex_;
    std::map<fs::path, KvItemSyncStatus> statuses_;
    std::map<fs::path, int> asked_;
    std::shared_ptr<korvana::app::AppServer> appServer_;
    std::shared_ptr<korvana::app::CommServer> commServer_;
    pid_t extension_ = -1;
    GObject* provider_ = nullptr;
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
    EXPECT_EQ(update(file), emblemOf("syncing"));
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
    EXPECT_EQ(update(readOnlyFile), emblemOf("readOnly"));
    EXPECT_EQ(update(ignoredFile), emblemOf("ignored"));

    // Outside the sync folder: no emblem, and the application is not asked.
    FileHandle outsideFile(glibURL(outside));
    EXPECT_EQ(update(outsideFile), "");
    EXPECT_EQ(timesAsked(outside), 0);
}

} // namespace
