/*
 * Connects a SyncTask to a RemoteOpsWorld, a task status, a hash updater scheduler and scripted
 * steps, so that a test can run the loop against the emulator. SetUp asks the server for its root
 * first, because that item links the local root and its identifier is the default parent for new
 * server directories. It then builds the status, brings it to the state of a started sync, and
 * hands it to the scheduler. Helpers that call the server pump the main loop until the completion
 * has run, so tests read as plain sequential code. TearDown cancels the scheduler and lets posted
 * blocks run before it releases these parts.
 */
#pragma once

// The sync loop on a real sync root, a real sync database, the engine's
// communicator over the service emulator, the real task status and hash
// updater scheduler, a manual clock for the debouncers and scripted steps.

#include "host/HostSyncAPICommunicator.h"
#include "support/EmulatorFixture.h"
#include "support/LoopDoubles.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/core/SyncTask.h>
#include <KorvanaSync/core/SyncTaskDependencyProvider.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/FreeSpace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace korvana::sync::testing {

/// Runs every main-queue block posted so far (and what they post meanwhile).
inline void settle()
{
    // The block shares ownership of the flag, so the flag still exists if the pump gives up and
    // the block runs after this function has returned.
    auto reached = std::make_shared<std::atomic<bool>>(false);
    platform::DispatchQueue::main()->async([reached] { *reached = true; });
    EXPECT_TRUE(pumpUntil([&] { return reached->load(); }));
}

// GoogleTest makes a new instance for each test, so the member initialisers give each test its own
// clock, host and doubles. Parts that need the server's root or the world are built in SetUp.
class LoopWorldFixture : public api::testing::EmulatorFixture {
protected:
    using ItemWithHash = SyncAPICommunicator::ItemWithHashPointer;

    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        auto home = metadata("");
        // A failed assertion leaves SetUp here with status and hashes still null. TearDown runs
        // all the same, which is why it tests hashes before cancelling.
        ASSERT_TRUE(home.has_value()) << home.error().description();
        rootIdentifier = (*home)->remoteIdentifier();
        // Links the sync root to the server root in the database. storeLinked throws when it
        // cannot store the pair, so the parts below are not built on an unlinked root.
        world->storeLinked(world->root, **home);

        gatherer = std::make_shared<SyncErrorGatherer>(world->persistence, world->root);
        status = std::make_shared<SyncTaskStatus>(0, world->root, statusDelegate, gatherer, freeSpace);
        // As after a start of sync: set up, preparation over (which marks
        // activity for the first pass), so the loop may run.
        status->setSetupStatus(SetupStatus::done);
        status->setPreparingSyncStatus(PreparingSyncStatus::stopped);
        settle();
        hashes = KvHashUpdaterScheduler::make(world->persistence, world->root, status, clock);
        // The braces fill the struct by position. The loop gets the engine's communicator, not the
        // host, so its remote operations pass through the engine first.
        dependencies = SyncDependencies{world->persistence, statusDelegate, world->engine, downloader, uploader};
    }

    void TearDown() override
    {
        if (hashes) {
            // Cancelling comes before settle(), so that blocks already posted run while the
            // scheduler, the status and the world still exist.
            hashes->cancel();
        }
        settle();
        hashes.reset();
        status.reset();
        // The world goes after the scheduler and the status, because its destructor closes the
        // database they were built on.
        world.reset();
        EmulatorFixture::TearDown();
    }

    /// The loop as the resolver builds it, on this world's parts.
    std::shared_ptr<SyncTask> makeTask()
    {
        // Each call makes a new task on the same status, scheduler, steps and clock, so what one
        // task leaves in them is there for the next.
        const KvSyncTaskDependencyProvider provider(status, world->root, dependencies, statusDelegate, first, second,
                                                    hashes, nullptr, activity, clock);
        return SyncTask::make(provider);
    }

    // An empty path asks for the server root. If no answer arrives, awaitOutcome records a test
    // failure and the "no answer" error is returned.
    common::Result<ItemWithHash, SyncAPIError> metadata(const std::string& path)
    {
        return awaitOutcome<ItemWithHash>(
            [&](auto done) { host->itemMetadata(SyncAPIItemIdentifier::path(path), std::move(done)); },
            SyncAPIError::unknown("no answer"));
    }

    /// Creates a directory on the server below `parent` (the root when empty).
    ItemWithHash serverDirectory(const std::string& name, const std::string& parentIdentifier = {})
    {
        auto created = awaitOutcome<SyncAPICommunicator::ItemPointer>(
            [&](auto done) {
                host->createDirectory(name, parentIdentifier.empty() ? rootIdentifier : parentIdentifier,
                                      common::Date(std::chrono::seconds(1'600'000'000)),
                                      common::Date(std::chrono::seconds(1'600'000'000)), SyncItemExistBehavior::error,
                                      std::move(done));
            },
            SyncAPIError::unknown("no answer"));
        EXPECT_TRUE(created.has_value()) << created.error().description();
        // Creation answers with a plain item, so a second request by path fetches it with its
        // hashes. If creation failed, no request is sent and the function returns null after the
        // failed expectations.
        auto item = created ? metadata("/" + (*created)->path()) : common::Result<ItemWithHash, SyncAPIError>(
                                                                  std::unexpected(SyncAPIError::unknown("none")));
        EXPECT_TRUE(item.has_value());
        return item ? *item : nullptr;
    }

    /// Stores the local folder `path` linked to the server directory with the
    /// given local and remote hashes.
    void storeDirectoryHashes(const std::filesystem::path& path, const SyncAPIItemWithHash& directory,
                              const std::optional<ItemHash>& local, const std::optional<ItemHash>& remote)
    {
        std::filesystem::create_directories(path);
        const ItemIdentifier remoteIdentifier(directory.remoteIdentifier());
        auto localContainer =
            *LocalDirectoryContainer::make(path, {remoteIdentifier, std::nullopt}, world->root);
        // Local hashes are stored under the local identifier and remote ones under the remote
        // identifier. Either side may be absent, which gives a folder that is hashed on one side
        // only.
        if (local) {
            const ItemIdentifier localIdentifier = localContainer->item().identifier();
            localContainer->setTopLevelContentHash(std::make_shared<DirectoryContentHash>(
                DirectoryContentHash::fromStored(localIdentifier, HashLocation::local, local->contentHash)));
            localContainer->setMetaHash(std::make_shared<DirectoryMetaHash>(
                DirectoryMetaHash::fromStored(localIdentifier, HashLocation::local, local->metaHash)));
        }
        // Made only for its item(). The container that is stored is built anew, so it carries the
        // caller's hashes and not those that came with the directory.
        const auto fromServer = RemoteDirectoryContainer::make(directory, PendingTransfer::none);
        auto remoteContainer = std::make_shared<RemoteDirectoryContainer>(
            fromServer->item(),
            remote ? std::make_shared<DirectoryContentHash>(
                         DirectoryContentHash::fromStored(remoteIdentifier, HashLocation::remote, remote->contentHash))
                   : nullptr,
            remote ? std::make_shared<DirectoryMetaHash>(
                         DirectoryMetaHash::fromStored(remoteIdentifier, HashLocation::remote, remote->metaHash))
                   : nullptr);
        // A failed ASSERT returns from this helper only; the calling test goes on unless it checks
        // for a fatal failure.
        ASSERT_TRUE(world->persistence->persist(localContainer.get(), remoteContainer.get(), false));
        // The containers save their content hashes; the meta hashes go on their own.
        if (local) {
            ASSERT_TRUE(world->persistence->persist(*localContainer->metaHash(), localContainer->item().identifier()));
        }
        if (remote) {
            ASSERT_TRUE(world->persistence->persist(*remoteContainer->metaHash(), remoteIdentifier));
        }
    }

    std::unique_ptr<RemoteOpsWorld> world;
    std::shared_ptr<HostSyncAPICommunicator> host = std::make_shared<HostSyncAPICommunicator>();
    std::string rootIdentifier;
    // The scheduler and the loop share this clock, so moving it once moves the time for both.
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    // The shift is done on a 64-bit value, because shifting a 32-bit int by 40 places is
    // undefined; the result is 1,099,511,627,776.
    std::shared_ptr<platform::ManualFreeSpace> freeSpace =
        std::make_shared<platform::ManualFreeSpace>(std::int64_t{1} << 40);
    // Given to the status and to the loop. The engine inside world reports to a different
    // delegate, world->status.
    std::shared_ptr<FakeStatusDelegate> statusDelegate = std::make_shared<FakeStatusDelegate>();
    std::shared_ptr<SyncErrorGatherer> gatherer;
    std::shared_ptr<SyncTaskStatus> status;
    std::shared_ptr<KvHashUpdaterScheduler> hashes;
    std::shared_ptr<ScriptedFirstStep> first = std::make_shared<ScriptedFirstStep>();
    std::shared_ptr<ScriptedSecondStep> second = std::make_shared<ScriptedSecondStep>();
    std::shared_ptr<RecordingLoopActivity> activity = std::make_shared<RecordingLoopActivity>();
    std::shared_ptr<FlaggedUploader> uploader = std::make_shared<FlaggedUploader>();
    std::shared_ptr<FlaggedDownloader> downloader = std::make_shared<FlaggedDownloader>();
    SyncDependencies dependencies;
};

} // namespace korvana::sync::testing
