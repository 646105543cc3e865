#pragma once

// What an application gives the sync engine, in test form: the application's
// remote operations (the business layer's sync communicator over the REST
// client), a status delegate that records everything,
// a keeper of the subscription set, a local-item allower that allows all, a
// process activity that records its activities, and the engine's dependencies
// for one device. No test-framework calls: programs other than tests use it.

#include "host/HostSyncAPICommunicator.h"

#include <KorvanaSync/core/ProcessActivity.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/SyncFacadeDependencies.h>
#include <KorvanaSync/core/SyncLocalItemAllowerDelegate.h>
#include <KorvanaSync/core/SyncStatus.h>
#include <KorvanaSync/core/SyncStatusDelegate.h>
#include <KorvanaSync/core/SyncSubscriptionUpdaterDelegate.h>
#include <KorvanaSync/remote/SubscribableItem.h>

#include <KorvanaPlatform/FreeSpace.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvana::sync::testing {

/// Records every call of the engine. Answers true to the questions about
/// server directories (every one is regular and in the user's area) and
/// ignores nothing unless told to. Any thread.
class RecordingSyncStatusDelegate final : public SyncStatusDelegate {
public:
    void itemStatusChanged(const URL& atURL, KvItemSyncStatus itemSyncStatusCase) override;
    void syncStatusChanged(const SyncStatus& syncStatus) override;
    bool shouldIgnoreItem(const URL& atURL) override;
    bool isRegularRemoteDirectory(const std::string& name, const std::string& parentName) override;
    bool isRemotePathInUserArea(const std::string& name, const std::string& path) override;
    void syncEventOccurred(const SyncEvent& event) override;

    std::vector<SyncStatus> statuses() const;
    std::optional<SyncStatus> lastStatus() const;
    std::vector<SyncEvent> events() const;
    std::size_t eventCount(SyncEvent::Kind kind) const;
    std::optional<KvItemSyncStatus> itemStatus(const URL& url) const;
    /// Names (last path components) the host's rules ignore.
    void ignoreName(std::string name);
    /// Lets go of everything recorded so far (statuses, events, item
    /// statuses), so that a measurement of the process counts the engine and
    /// not the host's records of it.
    void forgetRecorded();

private:
    mutable std::mutex mutex_;
    std::vector<SyncStatus> statuses_;
    std::vector<SyncEvent> events_;
    std::map<URL, KvItemSyncStatus> itemStatuses_;
    std::set<std::string> ignoredNames_;
};

/// The host's stored selective-sync choice: what it hands the engine when
/// listening starts, replaced by every set the engine reports. Starts as the
/// whole sync folder. Any thread.
class SubscriptionKeeper final : public SyncSubscriptionUpdaterDelegate {
public:
    SubscriptionKeeper();

    void subscriptionsWereUpdated(const std::vector<SubscribableItem>& items) override;

    std::vector<SubscribableItem> items() const;
    void setItems(std::vector<SubscribableItem> items);
    /// How many times the engine reported a set.
    std::size_t updateCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<SubscribableItem> items_;
    std::size_t updateCount_ = 0;
};

/// Allows every local item.
class AllowAllAllower final : public SyncLocalItemAllowerDelegate {
public:
    bool isItemAllowedOnLocalFileSystem(const std::filesystem::path&) override { return true; }
};

/// Hands out tokens and records what began and ended. Any thread.
class RecordingProcessActivity final : public ProcessActivity {
public:
    Token begin(std::string_view reason) override;
    void end(Token token) override;

    /// Reasons of the activities begun so far, in order.
    std::vector<std::string> begun() const;
    /// Activities begun and not ended.
    std::size_t activeCount() const;
    /// Ends of tokens that were not active (ended twice, or never begun).
    std::size_t strayEnds() const;

private:
    mutable std::mutex mutex_;
    Token next_ = 0;
    std::vector<std::string> begun_;
    std::set<Token> active_;
    std::size_t strayEnds_ = 0;
};

/// Where a device's engine finds the service.
struct ServiceEndpoints {
    /// The WebSocket base URL ("https://127.0.0.1:PORT/2.1"; its path is replaced).
    std::string websocketBaseURL;
    std::string chunkSizeURL;
    /// The service's certificate, trusted besides the system's.
    std::optional<std::filesystem::path> caFile;
};

/// The host side of one device.
class TestSyncHost {
public:
    static constexpr std::int64_t defaultMinimumFreeDiskSpace = 0;
    static constexpr int concurrentTransfers = 8;

    /// `databaseDirectory` is made owner-only (0700).
    TestSyncHost(std::filesystem::path root, std::filesystem::path databaseDirectory, ServiceEndpoints endpoints);

    /// The engine's dependencies: the root, the service, the database folder,
    /// "-konflikt", the chunk-size URL, the minimum free space, 8 uploads and
    /// 8 downloads at a time and the service's certificate.
    SyncFacadeDependencies dependencies() const;

    std::filesystem::path root;
    std::filesystem::path databaseDirectory;
    ServiceEndpoints endpoints;
    std::int64_t minimumFreeDiskSpace = defaultMinimumFreeDiskSpace;
    /// The change channel's wait before a retry; the engine's own unless a
    /// test shortens it.
    std::chrono::milliseconds reconnectionDelay = SyncFacadeDependencies{}.reconnectionDelay;
    /// How long the engine holds a repeated loop run back; its own unless a
    /// test world shortens it.
    std::chrono::milliseconds syncLoopDelay = SyncFacadeDependencies{}.syncLoopDelay;

    std::shared_ptr<SyncAPICommunicator> communicator = std::make_shared<HostSyncAPICommunicator>();
    std::shared_ptr<RecordingSyncStatusDelegate> status = std::make_shared<RecordingSyncStatusDelegate>();
    std::shared_ptr<SubscriptionKeeper> subscriptions = std::make_shared<SubscriptionKeeper>();
    std::shared_ptr<AllowAllAllower> allower = std::make_shared<AllowAllAllower>();
    std::shared_ptr<RecordingProcessActivity> activity = std::make_shared<RecordingProcessActivity>();
    /// Where the engine reads the free space of the root's volume; null: the
    /// file system's own answer.
    std::shared_ptr<platform::FreeSpace> freeSpace;
};

} // namespace korvana::sync::testing
