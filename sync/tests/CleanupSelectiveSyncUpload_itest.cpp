// The deselected-folder clean-up wired as the engine wires it, against the
// service emulator: a file waiting to go up inside a folder that leaves the
// choice is sent through the real upload queue (which refuses work while sync
// is being prepared), the database's update forwarder tells the observer of
// the finished upload, and the folder is then removed locally.

#include "host/HostSyncAPICommunicator.h"
#include "support/CompletionRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"
#include "support/ServerItems.h"
#include "core/TestHooks.h"

#include <KorvanaSync/core/MaintenanceTasksContainer.h>
#include <KorvanaSync/core/SyncLocalItemAllowerDelegate.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceUpdateForwarder.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include <KorvanaSync/status/ItemSyncStatusObserver.h>
#include <KorvanaSync/status/KvItemSyncStatusService.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferManagers.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <gtest/gtest.h>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class AllowEverything final : public SyncLocalItemAllowerDelegate {
public:
    bool isItemAllowedOnLocalFileSystem(const fs::path&) override { return true; }
};

class CleanupSelectiveSyncUploadTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        resetChunkSizeCacheForTesting();
        world = std::make_unique<RemoteOpsWorld>(host);
        linkRootToServerHome(*world, *host);
    }
    void TearDown() override
    {
        if (world) {
            world->persistence->setDelegate({});
        }
        container.reset();
        managers = {};
        observer.reset();
        forwarder.reset();
        if (hashes) {
            hashes->cancel();
            hashes.reset();
        }
        world.reset();
        resetChunkSizeCacheForTesting();
        EmulatorFixture::TearDown();
    }

    std::shared_ptr<HostSyncAPICommunicator> host = std::make_shared<HostSyncAPICommunicator>();
    std::unique_ptr<RemoteOpsWorld> world;
    std::shared_ptr<SyncTaskStatus> taskStatus;
    std::shared_ptr<ItemSyncStatusObserver> observer;
    std::shared_ptr<PersistenceUpdateForwarder> forwarder;
    std::shared_ptr<KvHashUpdaterScheduler> hashes;
    std::shared_ptr<AllowEverything> allower = std::make_shared<AllowEverything>();
    TransferManagers managers;
    std::unique_ptr<MaintenanceTasksContainer> container;
};

TEST_F(CleanupSelectiveSyncUploadTest, AWaitingFileGoesUpForRealAndItsFolderLeavesAfterIt)
{
    // "Out" is on the server and on disk, linked; a.txt in it was made
    // locally, is known to the database and not uploaded yet.
    auto home = serverItem(*host, SyncAPIItemIdentifier::path(""));
    ASSERT_NE(home, nullptr);
    CompletionRecorder<common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError>> created;
    host->createDirectory("Out", home->remoteIdentifier(), home->modificationTime(), home->modificationTime(),
        SyncItemExistBehavior::error, created.completion());
    ASSERT_TRUE(created.wait());
    auto out = serverItem(*host, SyncAPIItemIdentifier::path("/Out"));
    ASSERT_NE(out, nullptr);
    // Both are recorded as the local listener leaves them once it has seen
    // the file arrive: the folder with its modification time after the
    // write, the file with its content hash.
    fs::create_directories(world->root / "Out");
    const std::string content = "written locally, never sent";
    writeFile(world->root / "Out" / "a.txt", content);
    world->storeLinked(world->root / "Out", *out);
    auto stored = LocalFileContainer::make(world->root / "Out" / "a.txt", {}, world->root, *world->persistence, true);
    ASSERT_TRUE(stored) << stored.error().description();
    ASSERT_TRUE(world->persistence->persist(stored->get(), nullptr, false));
    const auto outId = world->id(world->root / "Out");
    const auto fileId = world->id(world->root / "Out" / "a.txt");

    // The engine's wiring: the real task status as the queues' task
    // delegate, the selective-sync choice keeping only the root's own level,
    // the observer told of database updates through the forwarder.
    const std::vector<SubscribableItem> choice{SubscribableItem("/", false)};
    taskStatus = std::make_shared<SyncTaskStatus>(
        0, world->root, world->status, std::make_shared<SyncErrorGatherer>(world->persistence, world->root));
    taskStatus->setSetupStatus(SetupStatus::done);
    auto ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(world->status, world->root, world->persistence);
    auto selective = std::make_shared<SelectiveSyncHandler>(world->root, ignoreDecider);
    selective->refreshSubscriptions(choice);
    observer = ItemSyncStatusObserver::make(world->persistence, selective, world->root);
    forwarder = PersistenceUpdateForwarder::make(world->root, world->status);
    forwarder->setItemSyncStatusService(
        std::make_shared<KvItemSyncStatusService>(world->persistence, ignoreDecider, taskStatus));
    forwarder->setItemSyncStatusObserver(observer);
    world->persistence->setDelegate(forwarder);

    hashes = KvHashUpdaterScheduler::make(world->persistence, world->root, taskStatus);
    TransferManagersDependencies dependencies;
    dependencies.rootDirectoryURL = world->root;
    dependencies.databaseDirectoryURL = world->temp.path() / "db";
    dependencies.accountFolderName = "account";
    dependencies.chunkSizeURL = server.chunkSizeURL();
    dependencies.chunkSizeClient = std::make_shared<ChunkSizeManagerClient>(server.certificateFile());
    dependencies.syncAPICommunicator = world->engine;
    dependencies.persistenceManager = world->persistence;
    dependencies.hashUpdaterScheduler = hashes;
    dependencies.syncTaskDelegate = taskStatus;
    dependencies.syncStatusDelegate = world->status;
    auto made = makeTransferManagers(std::move(dependencies));
    ASSERT_TRUE(made.has_value()) << made.error().description();
    managers = std::move(*made);
    container = std::make_unique<MaintenanceTasksContainer>(world->root, world->persistence, taskStatus, ignoreDecider,
        CleanupSelectiveSyncDependencies{allower, observer, managers.downloadManager, managers.uploadManager});

    std::optional<bool> completed;
    container->cleanupSelectiveSync(choice, [&](bool result) { completed = result; });
    ASSERT_TRUE(pumpUntil([&] { return completed.has_value(); }));
    EXPECT_TRUE(*completed);

    // The queue took the file once preparing was over: it reaches the server,
    // and once the upload is recorded the file and then its folder leave
    // disk and database.
    const auto inDatabase = [&](const ItemIdentifier& identifier) {
        const auto item = world->persistence->fetchLocalItem(identifier);
        return !item || item->has_value();
    };
    EXPECT_TRUE(pumpUntil([&] {
        return !fs::exists(world->root / "Out") && !inDatabase(outId) && !inDatabase(fileId);
    })) << "the folder is still there after its waiting file went up";
    EXPECT_EQ(server.fileContent(userId, "/Out/a.txt"), content);
    EXPECT_EQ(taskStatus->preparingSyncStatus(), PreparingSyncStatus::stopped);
    EXPECT_TRUE(fs::exists(world->root));
}

} // namespace
} // namespace korvana::sync
