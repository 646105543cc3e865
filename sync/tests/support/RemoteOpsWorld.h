#pragma once

// The engine-side communicator on a real sync root and a real sync database,
// with doubles for its other collaborators (subscriptions, hash schedule,
// name hashes, requests in flight, task and status delegates) and a host
// communicator of the test's choice.

#include "support/ListenerFakes.h"
#include "support/RemoteOpsFakes.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/SyncAPICommunicatorImplementation.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace korvana::sync::testing {

class RemoteOpsWorld {
public:
    explicit RemoteOpsWorld(std::shared_ptr<SyncAPICommunicator> host)
        : root(temp.path() / "Korvana")
        , host_(std::move(host))
    {
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(temp.path() / "db");
        persistence = *PersistenceManager::make(databasePath());
        engine = makeEngine();
    }
    RemoteOpsWorld(const RemoteOpsWorld&) = delete;
    RemoteOpsWorld& operator=(const RemoteOpsWorld&) = delete;

    ~RemoteOpsWorld()
    {
        drain();
        engine.reset();
        PersistenceManager::closeDatabase(databasePath());
    }

    /// The engine as the program's next start has it: a new communicator and
    /// registry of requests in flight over the database opened again.
    void restart()
    {
        drain();
        engine.reset();
        persistence.reset();
        PersistenceManager::closeDatabase(databasePath());
        persistence = *PersistenceManager::make(databasePath());
        registry = std::make_shared<RemoteOpsRequestRegistry>();
        engine = makeEngine();
    }

    ItemIdentifier id(const std::filesystem::path& path) { return *LocalItem::localIdentifier(path); }

    std::optional<LocalItem> stored(const std::filesystem::path& path)
    {
        return *persistence->fetchLocalItem(id(path));
    }

    std::optional<std::string> linkedRemote(const std::filesystem::path& path)
    {
        auto remote = *persistence->fetchRemoteIdentifier(id(path));
        return remote ? std::optional<std::string>(remote->string()) : std::nullopt;
    }

    std::shared_ptr<LocalPersistableContainer> storeLocal(const std::filesystem::path& path)
    {
        std::shared_ptr<LocalPersistableContainer> local;
        if (std::filesystem::is_directory(path)) {
            local = *LocalDirectoryContainer::make(path, {}, root);
        } else {
            local = *LocalFileContainer::make(path, {}, root, *persistence, false);
        }
        EXPECT_TRUE(persistence->persist(local.get(), nullptr, false));
        return local;
    }

    /// Stores the item at `path` linked to the server item `remote`; returns
    /// the stored remote item.
    RemoteItem storeLinked(const std::filesystem::path& path, const SyncAPIItemWithHash& remote)
    {
        auto stored = storeLinkedToServerItem(*persistence, root, path, remote);
        if (!stored) {
            throw std::runtime_error("cannot store " + path.string() + " linked to " + remote.remoteIdentifier());
        }
        return *stored;
    }

    std::shared_ptr<LocalDirectoryContainer> newDirectory(const std::filesystem::path& path)
    {
        std::filesystem::create_directories(path);
        return std::static_pointer_cast<LocalDirectoryContainer>(storeLocal(path));
    }

    /// The container of the item at `path` as the listener stores it after a
    /// local change: read again from the disk, keeping its remote link.
    std::shared_ptr<LocalPersistableContainer> refreshed(const std::filesystem::path& path,
                                                         const std::string& remoteIdentifier)
    {
        std::shared_ptr<LocalPersistableContainer> local;
        LocalContainerRemoteInfo info{ItemIdentifier(remoteIdentifier), std::nullopt};
        if (std::filesystem::is_directory(path)) {
            local = *LocalDirectoryContainer::make(path, info, root);
        } else {
            local = *LocalFileContainer::make(path, info, root, *persistence, false);
        }
        EXPECT_TRUE(persistence->persist(local.get(), nullptr, false));
        return local;
    }

private:
    std::filesystem::path databasePath() const { return temp.path() / "db" / "sync.sqlite"; }

    std::shared_ptr<SyncAPICommunicatorImplementation> makeEngine()
    {
        SyncAPICommunicatorImplementation::Collaborators collaborators;
        collaborators.apiCommunicator = host_;
        collaborators.persistenceManager = persistence;
        collaborators.selectiveSyncHandler = selective;
        collaborators.hashUpdaterScheduler = hashes;
        collaborators.ongoingRequestManager = registry;
        collaborators.nameHashUpdater = nameHashes;
        collaborators.syncTaskDelegate = task;
        collaborators.syncStatusDelegate = status;
        return SyncAPICommunicatorImplementation::create(root, collaborators);
    }

    /// Lets the communicator's queue and the main queue run out.
    static void drain()
    {
        auto drained = std::make_shared<std::atomic<bool>>(false);
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        pumpUntil([&] { return drained->load(); });
    }

public:
    TempFolder temp;
    std::filesystem::path root;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<RemoteOpsRequestRegistry> registry = std::make_shared<RemoteOpsRequestRegistry>();
    std::shared_ptr<RemoteOpsNameHashRecorder> nameHashes = std::make_shared<RemoteOpsNameHashRecorder>();
    std::shared_ptr<RecordingHashScheduling> hashes = std::make_shared<RecordingHashScheduling>();
    std::shared_ptr<FakeSelectiveSync> selective = std::make_shared<FakeSelectiveSync>();
    std::shared_ptr<FakeTaskDelegate> task = std::make_shared<FakeTaskDelegate>();
    std::shared_ptr<FakeStatusDelegate> status = std::make_shared<FakeStatusDelegate>();
    std::shared_ptr<SyncAPICommunicatorImplementation> engine;

private:
    std::shared_ptr<SyncAPICommunicator> host_;
};

/// Calls `call` with a completion and pumps the main loop until it ran.
template <class T, class E, class Call>
common::Result<T, E> awaitOutcome(Call call, E failure)
{
    struct Box {
        std::mutex mutex;
        std::optional<common::Result<T, E>> value;
    };
    auto box = std::make_shared<Box>();
    call([box](common::Result<T, E> result) {
        std::lock_guard lock(box->mutex);
        box->value = std::move(result);
    });
    EXPECT_TRUE(pumpUntil([&] {
        std::lock_guard lock(box->mutex);
        return box->value.has_value();
    }));
    std::lock_guard lock(box->mutex);
    return box->value ? *box->value : common::Result<T, E>(std::unexpected(std::move(failure)));
}

/// The one outcome of an engine operation, from whichever thread it arrives.
class RemoteOpsOutcome {
public:
    ResolverCompletion completion()
    {
        return [this](ResolverResult result) {
            std::lock_guard lock(mutex_);
            ++count_;
            result_ = std::move(result);
        };
    }
    /// Pumps the main loop until the outcome arrived.
    ResolverResult wait()
    {
        EXPECT_TRUE(pumpUntil([&] {
            std::lock_guard lock(mutex_);
            return count_ > 0;
        }));
        std::lock_guard lock(mutex_);
        EXPECT_EQ(count_, 1);
        return result_.value_or(std::unexpected(SyncResolverError::unknown()));
    }
    bool arrived() const
    {
        std::lock_guard lock(mutex_);
        return count_ > 0;
    }

private:
    mutable std::mutex mutex_;
    int count_ = 0;
    std::optional<ResolverResult> result_;
};

} // namespace korvana::sync::testing
