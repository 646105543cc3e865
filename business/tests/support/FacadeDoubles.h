/*
 * Test doubles that log or count the calls made on them and answer with fixed, successful results.
 * The download and offline doubles each own a dispatch queue and hand it out, so some of their log
 * entries can say whether the call arrived on that queue; the upload double has no queue and logs
 * names only. The sync engine double keeps atomic counters instead of a log and answers its
 * queries with constants.
 */
#pragma once

// Stand-ins for the services other parts of the program will provide to the
// business facade (downloads, offline files, uploads, the sync bridge, the
// backup facade) and for the sync engine: each records what the facade asked
// of it and on which queue.

#include <KorvanaBusiness/FacadeServices.h>
#include <KorvanaBusiness/Identifier.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaSync/core/SyncFacade.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::business::testing {

/// Calls in order, each with whether it ran on the service's own queue.
class CallLog {
public:
    void add(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy, so the caller can walk through it while other threads go on adding.
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches the whole text of an entry: "persist" does not find "persist on queue". It takes no
    // lock itself because calls() does, and std::mutex must not be locked twice by one thread.
    bool contains(const std::string& call) const
    {
        const auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The queue is checked by removeAllFromQueue() and persistQueue() alone; cancelAll() and
// loadQueue() log the same text wherever they run.
class QueueDownloadManager final : public DownloadManager {
public:
    std::shared_ptr<platform::DispatchQueue> queueDispatchQueue() const override { return queue; }
    void cancelAll() override { log.add("cancelAll"); }
    void removeAllFromQueue() override { log.add(queue->isCurrent() ? "removeAll on queue" : "removeAll elsewhere"); }
    common::Result<void, BusinessError> persistQueue() override
    {
        log.add(queue->isCurrent() ? "persist on queue" : "persist elsewhere");
        return {};
    }
    common::Result<void, BusinessError> loadQueue(const std::optional<std::filesystem::path>& file) override
    {
        // Logs the file name without its folder, so /tmp/x/queue.json becomes "load queue.json"
        // and expectations do not depend on a test's temporary directory. No file at all becomes
        // "load none".
        log.add(file ? "load " + file->filename().string() : "load none");
        return {};
    }

    // The same queue that queueDispatchQueue() returns and that the isCurrent() checks ask, so
    // work submitted through the getter is logged as "on queue".
    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("KorvanaDownloadManager");
    CallLog log;
};

class QueueOfflineManager final : public OfflineManager {
public:
    std::shared_ptr<platform::DispatchQueue> batchesDispatchQueue() const override { return queue; }
    void emptyBatches() override
    {
        // Unlike persistBatches(), which notes where its caller runs, this goes to the queue by
        // itself, so the entry needs no queue suffix.
        queue->sync([&] { log.add("empty"); });
    }
    common::Result<void, BusinessError> persistBatches() override
    {
        log.add(queue->isCurrent() ? "persist on queue" : "persist elsewhere");
        return {};
    }
    common::Result<void, BusinessError> loadBatches(const std::optional<std::filesystem::path>& file) override
    {
        log.add(file ? "load " + file->filename().string() : "load none");
        return {};
    }

    std::shared_ptr<platform::DispatchQueue> queue = platform::DispatchQueue::create("OfflineBatchesManager");
    CallLog log;
};

class RecordingUploadManager final : public BusinessUploadManager {
public:
    // Keeps the configuration it was built with; configuration() returns a reference to that
    // member, valid as long as this object lives.
    explicit RecordingUploadManager(UploadManagerConfiguration configuration) : configuration_(std::move(configuration)) {}
    const UploadManagerConfiguration& configuration() const override { return configuration_; }
    void cancelAll() override { log.add("cancelAll"); }
    void removeAllFromQueue() override { log.add("removeAll"); }
    common::Result<void, BusinessError> persistQueue(const std::filesystem::path& file) override
    {
        log.add("persist " + file.filename().string());
        return {};
    }
    common::Result<void, BusinessError> loadQueue(const std::filesystem::path& file) override
    {
        log.add("load " + file.filename().string());
        return {};
    }

    CallLog log;

private:
    UploadManagerConfiguration configuration_;
};

/// A sync engine that only counts the host's calls.
class CountingEngine final : public sync::SyncFacade {
public:
    std::shared_ptr<sync::LocalChangesListener> localChangesListener() const override { return nullptr; }
    bool isDowloading() const override { return false; }
    bool isUploading() const override { return false; }
    sync::SyncStatus syncStatus() const override { return sync::SyncStatus::paused(); }
    std::vector<sync::SyncErrorContainer> allErrors() const override { return {}; }
    std::shared_ptr<sync::SyncSubscriptionUpdaterDelegate> syncSubscriptionUpdaterDelegate() const override
    {
        return nullptr;
    }
    // The delegate is dropped, so the getter above goes on returning null.
    void setSyncSubscriptionUpdaterDelegate(std::weak_ptr<sync::SyncSubscriptionUpdaterDelegate>) override {}
    std::shared_ptr<sync::RemoteActivityObservable> remoteActivityObserver() const override { return nullptr; }
    void setup() override { ++setups; }
    void tearDown() override { ++tearDowns; }
    void listenForRemoteChanges(const std::vector<sync::SubscribableItem>&) override {}
    void enableSync(bool) override {}
    common::Result<void, sync::SyncError> restartSync() override { return {}; }
    void rescanLocalFolder() override {}
    void cancelSync() override {}
    sync::KvItemSyncStatus itemStatus(const URL&) override { return sync::KvItemSyncStatus::synced; }
    // Succeeds with an empty optional, which means no identifier for the URL rather than a failed
    // lookup.
    common::Result<std::optional<std::string>, sync::SyncResolverError> remoteIdentifier(const URL&) override
    {
        return std::optional<std::string>();
    }
    void internetConnectionAvailabilityDidChange(bool) override { ++connectivityChanges; }
    void resetRemoteActivityStatus() override { ++activityResets; }

    // No method of this class reads or writes these three fields; they are public for the code
    // that creates the engine to fill.
    std::string accountID;
    std::filesystem::path databaseDirectory;
    std::shared_ptr<sync::SyncAPICommunicator> communicator;
    // Atomic, so one thread can raise a counter while the test reads it from another without a
    // lock.
    std::atomic<int> connectivityChanges{0};
    std::atomic<int> setups{0};
    std::atomic<int> tearDowns{0};
    std::atomic<int> activityResets{0};
};

} // namespace korvana::business::testing
