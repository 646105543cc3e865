// The second step of the sync loop wired as the engine wires it (the real
// database, selective-sync handler, hash schedulers, task status, engine
// communicator and transfer queues) against the service emulator: what
// exists only locally reaches the server, what the server deleted leaves
// the disk only when no local work goes with it, and a run completes
// exactly once, also when cancelled.

#include "host/HostSyncAPICommunicator.h"
#include "support/CompletionRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/ListenerFakes.h"
#include "support/LoopDoubles.h"
#include "support/ServerItems.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"
#include "core/TestHooks.h"

#include <KorvanaSync/core/KvSecondStepSyncTask.h>
#include <KorvanaSync/hashes/KvFileContentHashProviderScheduler.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/local/HashUpdaterScheduling.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/OngoingRequestManager.h>
#include <KorvanaSync/remote/SyncAPICommunicatorImplementation.h>
#include <KorvanaSync/resolver/NameHashUpdater.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferManagers.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using StepResult = SecondStepSyncTask::Result;

/// The host's status interface: no system directories, nothing ignored; it
/// can run a hook when the ignore rule is asked about a name (the walk asks
/// for every item it meets for the first time).
class HostStatus final : public SyncStatusDelegate {
public:
    void itemStatusChanged(const URL&, KvItemSyncStatus) override {}
    void syncStatusChanged(const SyncStatus&) override {}
    bool shouldIgnoreItem(const URL& atURL) override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            if (atURL.filename() == hookName_) {
                hook = hook_;
            }
        }
        if (hook) {
            hook();
        }
        return false;
    }
    bool isRegularRemoteDirectory(const std::string&, const std::string&) override { return true; }
    bool isRemotePathInUserArea(const std::string&, const std::string&) override { return true; }
    void syncEventOccurred(const SyncEvent&) override {}

    void onIgnoreQuestion(std::string name, std::function<void()> hook)
    {
        std::lock_guard lock(mutex_);
        hookName_ = std::move(name);
        hook_ = std::move(hook);
    }

private:
    std::mutex mutex_;
    std::string hookName_;
    std::function<void()> hook_;
};

/// The upload queue as the step sees it, noting the priority of each request
/// before handing it to the real queue.
class PriorityNotingUploader final : public Uploader {
public:
    explicit PriorityNotingUploader(std::shared_ptr<Uploader> queue)
        : queue_(std::move(queue))
    {
    }
    bool isUploading() const override { return queue_->isUploading(); }
    std::vector<ItemIdentifier> uploadingOrQueuedItems() const override { return queue_->uploadingOrQueuedItems(); }
    bool isCreating(const std::string&, const std::string&) const override { return false; }
    bool isUploading(const ItemIdentifier& forLocalIdentifier) const override
    {
        return queue_->isUploading(forLocalIdentifier);
    }
    void uploadFile(std::shared_ptr<LocalFileContainer> container, UploadPriority priority,
                    UploadCompletion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            priorities_[container->item().name()] = priority;
        }
        queue_->uploadFile(std::move(container), priority, std::move(completion));
    }
    void cancelUpload(const ItemIdentifier& localIdentifier) override { queue_->cancelUpload(localIdentifier); }
    void cancelAll() override { queue_->cancelAll(); }

    std::map<std::string, UploadPriority> priorities() const
    {
        std::lock_guard lock(mutex_);
        return priorities_;
    }

private:
    std::shared_ptr<Uploader> queue_;
    mutable std::mutex mutex_;
    std::map<std::string, UploadPriority> priorities_;
};

class SecondStepSyncTaskTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        resetChunkSizeCacheForTesting();
        root = temp.path() / "Korvana";
        fs::create_directories(root);
        fs::create_directories(temp.path() / "db");
        persistence = *PersistenceManager::make(temp.path() / "db" / "sync.sqlite");

        gatherer = std::make_shared<SyncErrorGatherer>(persistence, root);
        taskStatus = std::make_shared<SyncTaskStatus>(0, root, status, gatherer);
        taskStatus->setSetupStatus(SetupStatus::done);
        // The loop is running for the account's subscription, as the sync
        // task records it before its steps.
        taskStatus->updateInternalStatus(InternalSyncStatus::running(), WebSocketSubscription{1, "home", true});
        ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(status, root, persistence);
        selective = std::make_shared<SelectiveSyncHandler>(root, ignoreDecider);
        selective->refreshSubscriptions({SubscribableItem("/", true)});
        hashes = KvHashUpdaterScheduler::make(persistence, root, taskStatus);
        contentHashes = KvFileContentHashProviderScheduler::make(persistence, root, hashes, taskStatus);

        SyncAPICommunicatorImplementation::Collaborators collaborators;
        collaborators.apiCommunicator = host;
        collaborators.persistenceManager = persistence;
        collaborators.selectiveSyncHandler = selective;
        collaborators.hashUpdaterScheduler = hashes;
        collaborators.ongoingRequestManager = requests;
        collaborators.nameHashUpdater = std::make_shared<NameHashUpdater>(persistence, host, root);
        collaborators.syncTaskDelegate = taskStatus;
        collaborators.syncStatusDelegate = status;
        engine = SyncAPICommunicatorImplementation::create(root, collaborators);

        TransferManagersDependencies dependencies;
        dependencies.rootDirectoryURL = root;
        dependencies.databaseDirectoryURL = temp.path() / "db";
        dependencies.accountFolderName = "account";
        dependencies.chunkSizeURL = server.chunkSizeURL();
        dependencies.chunkSizeClient = std::make_shared<ChunkSizeManagerClient>(server.certificateFile());
        dependencies.syncAPICommunicator = engine;
        dependencies.persistenceManager = persistence;
        dependencies.hashUpdaterScheduler = hashes;
        dependencies.syncTaskDelegate = taskStatus;
        dependencies.syncStatusDelegate = status;
        auto made = makeTransferManagers(std::move(dependencies));
        ASSERT_TRUE(made.has_value()) << made.error().description();
        managers = std::move(*made);

        home = serverItem(*host, SyncAPIItemIdentifier::path(""));
        ASSERT_NE(home, nullptr);
        storeLinked(root, *home);
        task = makeTask(taskStatus, managers.uploadManager);
    }

    void TearDown() override
    {
        if (task) {
            task->cancel();
        }
        // Requests still on their way are let finish: the sessions go only
        // after their answers.
        pumpUntil([&] {
            return !managers.uploadManager ||
                   (managers.uploadManager->uploadingOrQueuedItems().empty() && !requests->areRequestsActive());
        });
        if (managers.uploadManager) {
            managers.uploadManager->cancelAll();
            managers.downloadManager->cancelAll();
        }
        contentHashes->tearDown();
        hashes->cancel();
        // Let the queues and the main queue run out before the folders and
        // the database go.
        pumpUntil([&] { return !task || task->status() == KvSecondStepSyncTask::Status::ready; });
        platform::DispatchQueue::drainMainQueue();
        task.reset();
        managers = {};
        engine.reset();
        contentHashes.reset();
        hashes.reset();
        PersistenceManager::closeDatabase(temp.path() / "db" / "sync.sqlite");
        resetChunkSizeCacheForTesting();
        EmulatorFixture::TearDown();
    }

    std::shared_ptr<KvSecondStepSyncTask> makeTask(std::weak_ptr<SyncTaskDelegate> taskDelegate,
                                                   std::shared_ptr<Uploader> uploader)
    {
        SyncDependencies dependencies{persistence, status, engine, managers.downloadManager, std::move(uploader)};
        return KvSecondStepSyncTask::make(root, dependencies, status, std::move(taskDelegate), selective, hashes,
                                          contentHashes, ignoreDecider);
    }

    /// Runs the step and waits for its single completion, which comes on the
    /// main queue.
    StepResult runStep(std::set<ItemIdentifier> skip = {}, KvSecondStepSyncTask* on = nullptr)
    {
        CompletionRecorder<StepResult> recorder;
        (on ? on : task.get())->perform(std::move(skip), recorder.completion());
        auto result = recorder.wait();
        EXPECT_TRUE(recorder.cameOnMain());
        EXPECT_EQ((on ? on : task.get())->status(), KvSecondStepSyncTask::Status::ready);
        return result;
    }

    SyncAPICommunicator::ItemWithHashPointer makeServerDirectory(const std::string& name,
                                                                 const SyncAPIItemWithHash& parent)
    {
        CompletionRecorder<common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError>> created;
        host->createDirectory(name, parent.remoteIdentifier(), parent.modificationTime(), parent.modificationTime(),
                              SyncItemExistBehavior::error, created.completion());
        EXPECT_TRUE(created.wait());
        return serverItem(*host, SyncAPIItemIdentifier::path(parent.path().empty() ? "/" + name
                                                                                   : "/" + parent.path() + "/" + name));
    }

    SyncAPICommunicator::ItemWithHashPointer makeServerFile(const std::string& name, const std::string& content)
    {
        EXPECT_TRUE(put(name, content).has_value());
        return serverItem(*host, SyncAPIItemIdentifier::path("/" + name));
    }

    void deleteOnServer(const SyncAPIItemWithHash& item)
    {
        CompletionRecorder<common::Result<void, SyncAPIError>> deleted;
        host->deleteItems({item.remoteIdentifier()}, deleted.completion());
        EXPECT_TRUE(deleted.wait());
    }

    ItemIdentifier id(const fs::path& path) { return *LocalItem::localIdentifier(path); }

    void storeLocal(const fs::path& path) { ASSERT_NE(storeLocalItem(*persistence, root, path), nullptr); }

    /// Stores the item at `path` linked to the server item, as the first step
    /// leaves a synced item: a file carries the server's date, as after its
    /// download.
    void storeLinked(const fs::path& path, const SyncAPIItemWithHash& remote,
                     PendingTransfer pendingTransfer = PendingTransfer::none)
    {
        if (fs::is_regular_file(fs::symlink_status(path))) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(remote.modificationTime().time_since_epoch()).count();
            const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
        ASSERT_TRUE(storeLinkedToServerItem(*persistence, root, path, remote, pendingTransfer));
    }

    /// The content of every file at or below `path`, by path.
    static std::map<std::string, std::string> filesBelow(const fs::path& path)
    {
        std::map<std::string, std::string> files;
        const auto read = [&](const fs::path& file) {
            std::ifstream in(file, std::ios::binary);
            files[file.string()] = std::string(std::istreambuf_iterator<char>(in), {});
        };
        if (!fs::is_directory(path)) {
            read(path);
            return files;
        }
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            if (entry.is_regular_file()) {
                read(entry.path());
            }
        }
        return files;
    }

    /// Moves the server item into `directory` under its name.
    bool moveOnServer(const SyncAPIItemWithHash& item, const SyncAPIItemWithHash& directory)
    {
        CompletionRecorder<common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError>> moved;
        host->moveFile(item.remoteIdentifier(), directory.remoteIdentifier(), item.name(), std::nullopt, std::nullopt,
                       SyncItemExistBehavior::error, moved.completion());
        return moved.wait().has_value();
    }

    /// A file of the server's `directory` (a folder at the top, synced) stored
    /// linked to its local copy, its folder's hashes brought up to date.
    SyncAPICommunicator::ItemWithHashPointer syncedFileIn(const SyncAPIItemWithHash& directory, const std::string& name,
                                                         PendingTransfer pendingTransfer = PendingTransfer::none)
    {
        const auto file = makeServerFile(name, "content");
        if (!file || !moveOnServer(*file, directory)) {
            return nullptr;
        }
        const auto url = root / directory.name() / name;
        writeFile(url, "content");
        auto linked = serverItem(*host, SyncAPIItemIdentifier::path("/" + directory.name() + "/" + name));
        if (!linked) {
            return nullptr;
        }
        storeLinked(url, *linked, pendingTransfer);
        // Linking an item updates its folder's hashes, as the engine's own
        // linking does; otherwise the folder could still hash as the empty
        // folder the server is about to have, and the walk would stop there.
        auto rehashed = std::make_shared<std::atomic<bool>>(false);
        if (!hashes->schedule(url, [rehashed] { *rehashed = true; }).has_value() ||
            !pumpUntil([&] { return rehashed->load(); })) {
            return nullptr;
        }
        return linked;
    }

    std::optional<LocalItem> stored(const fs::path& path) { return *persistence->fetchLocalItem(id(path)); }
    bool hasRemoteRow(const std::string& remoteIdentifier)
    {
        return persistence->fetchRemoteItem(ItemIdentifier(remoteIdentifier))->has_value();
    }
    bool onServer(const std::string& path) { return serverItem(*host, SyncAPIItemIdentifier::path(path)) != nullptr; }

    TempFolder temp;
    fs::path root;
    std::shared_ptr<HostSyncAPICommunicator> host = std::make_shared<HostSyncAPICommunicator>();
    std::shared_ptr<HostStatus> status = std::make_shared<HostStatus>();
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<SyncErrorGatherer> gatherer;
    std::shared_ptr<SyncTaskStatus> taskStatus;
    std::shared_ptr<KvLocalItemIgnoreDecider> ignoreDecider;
    std::shared_ptr<SelectiveSyncHandler> selective;
    std::shared_ptr<KvHashUpdaterScheduler> hashes;
    std::shared_ptr<KvFileContentHashProviderScheduler> contentHashes;
    std::shared_ptr<OngoingRequestManager> requests = std::make_shared<OngoingRequestManager>();
    std::shared_ptr<SyncAPICommunicatorImplementation> engine;
    TransferManagers managers;
    SyncAPICommunicator::ItemWithHashPointer home;
    std::shared_ptr<KvSecondStepSyncTask> task;
};

TEST_F(SecondStepSyncTaskTest, LocalOnlyItemsReachTheServerInOneRun)
{
    // A new folder with a file inside and a new file at the top: the folder
    // is created remotely and then visited in the same run.
    fs::create_directories(root / "Docs");
    writeFile(root / "Docs" / "inner.txt", "inside the new folder");
    writeFile(root / "top.txt", "at the top");

    const auto result = runStep();
    ASSERT_TRUE(result) << result.error().description();

    const auto docs = serverItem(*host, SyncAPIItemIdentifier::path("/Docs"));
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->type(), ItemType::directory);
    ASSERT_TRUE(stored(root / "Docs"));
    EXPECT_EQ(stored(root / "Docs")->remoteIdentifier(), ItemIdentifier(docs->remoteIdentifier()));
    EXPECT_TRUE(pumpUntil([&] {
        return server.fileContent(userId, "/top.txt") == std::optional<std::string>("at the top") &&
               server.fileContent(userId, "/Docs/inner.txt") == std::optional<std::string>("inside the new folder");
    }));
    EXPECT_TRUE(gatherer->allErrors().empty());
}

TEST_F(SecondStepSyncTaskTest, NewLocalFilesAreQueuedWithHighPriority)
{
    auto noting = std::make_shared<PriorityNotingUploader>(managers.uploadManager);
    task = makeTask(taskStatus, noting);
    writeFile(root / "a.txt", "a");
    fs::create_directories(root / "Sub");
    writeFile(root / "Sub" / "b.txt", "b");

    ASSERT_TRUE(runStep());
    const std::map<std::string, UploadPriority> expected{{"a.txt", UploadPriority::high},
                                                         {"b.txt", UploadPriority::high}};
    EXPECT_EQ(noting->priorities(), expected);
    EXPECT_TRUE(pumpUntil([&] { return server.fileContent(userId, "/Sub/b.txt").has_value(); }));
}

TEST_F(SecondStepSyncTaskTest, AnItemTheServerDeletedLeavesTheDiskOnlyWhenNothingLocalIsLost)
{
    struct Case {
        std::string name;
        bool directory;
        /// Sets up the local side after the synced item was stored.
        std::function<void(const fs::path&)> localWork;
        bool deletedLocally;
        /// What the server holds once the kept item has been created again.
        std::vector<std::string> recreated;
    };
    const std::vector<Case> cases{
        {"synced.txt", false, [](const fs::path&) {}, true, {}},
        {"Synced", true,
         [this](const fs::path& url) {
             // A child that is on the server as well.
             writeFile(url / "child.txt", "synced child");
             auto child = makeServerFile("child-source.txt", "synced child");
             storeLinked(url / "child.txt", *child);
         },
         true, {}},
        {"waiting.txt", false,
         [this](const fs::path& url) {
             // Changed locally, waiting for its upload.
             writeFile(url, "changed locally");
             (void)persistence->updatePendingTransfer(PendingTransfer::upload,
                                                           *stored(url)->remoteIdentifier());
         },
         false, {"/waiting.txt"}},
        {"Unknown", true,
         [](const fs::path& url) {
             // A file on disk the database has never seen.
             writeFile(url / "new.txt", "never seen");
         },
         false, {"/Unknown", "/Unknown/new.txt"}},
        {"edited.txt", false,
         [this](const fs::path& url) {
             // Edited on disk; the listener has not handled the edit yet.
             writeFile(url, "edited locally, longer");
         },
         false, {"/edited.txt"}},
        {"Edited", true,
         [this](const fs::path& url) {
             writeFile(url / "child.txt", "synced child");
             auto child = makeServerFile("edited-child-source.txt", "synced child");
             storeLinked(url / "child.txt", *child);
             writeFile(url / "child.txt", "edited child, not handled yet");
         },
         false, {"/Edited"}},
        {"Noticed", true,
         [this](const fs::path& url) {
             // The listener recorded the edit (the link stays) and has not
             // sent the upload yet.
             writeFile(url / "child.txt", "synced child");
             auto child = makeServerFile("noticed-child-source.txt", "synced child");
             storeLinked(url / "child.txt", *child);
             writeFile(url / "child.txt", "edited child, recorded");
             ASSERT_TRUE(storeLinkedToServerItem(*persistence, root, url / "child.txt", *child));
         },
         false, {"/Noticed"}},
        {"Unsent", true,
         [this](const fs::path& url) {
             // A stored file that never went up.
             writeFile(url / "unsent.txt", "never sent");
             storeLocal(url / "unsent.txt");
         },
         false, {"/Unsent", "/Unsent/unsent.txt"}},
    };

    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto url = root / testCase.name;
        SyncAPICommunicator::ItemWithHashPointer remote;
        if (testCase.directory) {
            remote = makeServerDirectory(testCase.name, *home);
            fs::create_directories(url);
        } else {
            remote = makeServerFile(testCase.name, "synced");
            writeFile(url, "synced");
        }
        ASSERT_NE(remote, nullptr);
        storeLinked(url, *remote);
        testCase.localWork(url);
        deleteOnServer(*remote);

        const auto localIdentifier = id(url);
        const auto before = filesBelow(url);
        ASSERT_TRUE(runStep());
        if (testCase.deletedLocally) {
            EXPECT_FALSE(fs::exists(url));
            EXPECT_FALSE(persistence->fetchLocalItem(localIdentifier)->has_value());
            EXPECT_FALSE(hasRemoteRow(remote->remoteIdentifier()));
            continue;
        }
        // Kept as it was, no longer linked to the vanished item.
        ASSERT_TRUE(fs::exists(url));
        EXPECT_EQ(filesBelow(url), before);
        ASSERT_TRUE(stored(url));
        EXPECT_FALSE(stored(url)->remoteIdentifier());
        EXPECT_FALSE(hasRemoteRow(remote->remoteIdentifier()));

        // The next run creates it on the server again, with what it holds.
        ASSERT_TRUE(runStep());
        EXPECT_TRUE(pumpUntil([&] {
            for (const auto& path : testCase.recreated) {
                if (!onServer(path)) {
                    return false;
                }
            }
            return true;
        }));
        EXPECT_TRUE(fs::exists(url));
    }
}

TEST_F(SecondStepSyncTaskTest, TheWalkRefreshesEachItemsRecordAsReadingItAloneDoes)
{
    // Folders at three levels, each with files: the walk goes through the
    // root's items, then each folder's, and what the items of one folder
    // share (their parent's identifier, path and level) must never be taken
    // from the folder the walk was in before.
    const auto top = makeServerDirectory("top", *home);
    ASSERT_NE(top, nullptr);
    const auto inner = makeServerDirectory("inner", *top);
    ASSERT_NE(inner, nullptr);
    const auto other = makeServerDirectory("other", *home);
    ASSERT_NE(other, nullptr);
    fs::create_directories(root / "top" / "inner");
    fs::create_directories(root / "other");
    const std::vector<std::pair<std::string, const SyncAPIItemWithHash*>> files{
        {"top.txt", home.get()},   {"a.txt", top.get()},   {"b.txt", top.get()},
        {"c.txt", inner.get()},    {"d.txt", other.get()}, {"e.txt", other.get()},
    };
    std::vector<fs::path> paths{root / "top", root / "top" / "inner", root / "other"};
    storeLinked(root / "top", *top);
    storeLinked(root / "top" / "inner", *inner);
    storeLinked(root / "other", *other);
    for (const auto& [name, directory] : files) {
        auto file = makeServerFile(name, "content of " + name);
        ASSERT_NE(file, nullptr);
        std::string serverPath = "/" + name;
        fs::path url = root / name;
        if (directory != home.get()) {
            ASSERT_TRUE(moveOnServer(*file, *directory));
            const std::string under = fs::path(directory->path()).relative_path().string();
            serverPath = "/" + under + "/" + name;
            url = root / under / name;
        }
        writeFile(url, "content of " + name);
        const auto linked = serverItem(*host, SyncAPIItemIdentifier::path(serverPath));
        ASSERT_NE(linked, nullptr) << serverPath;
        storeLinked(url, *linked);
        paths.push_back(url);
    }
    // Every item changes on disk after it was stored: the walk writes each
    // record anew (and a folder without its meta hash is browsed).
    const struct timespec times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path->c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << *path;
    }

    ASSERT_TRUE(runStep());
    for (const auto& path : paths) {
        const auto record = stored(path);
        ASSERT_TRUE(record) << path;
        const auto alone = LocalItem::make(path, root, record->remoteIdentifier());
        ASSERT_TRUE(alone) << path;
        EXPECT_EQ(record->modificationTime(), alone->modificationTime()) << path;
        EXPECT_EQ(record->parentIdentifier(), alone->parentIdentifier()) << path;
        EXPECT_EQ(record->parentDirectoryPath(), alone->parentDirectoryPath()) << path;
        EXPECT_EQ(record->treeLevel(), alone->treeLevel()) << path;
        EXPECT_EQ(record->name(), alone->name()) << path;
        EXPECT_EQ(record->identifier(), alone->identifier()) << path;
    }
    // The records were written by the walk, not left as stored.
    EXPECT_EQ(stored(root / "top" / "inner" / "c.txt")->modificationTime(),
              stored(root / "other")->modificationTime());
    EXPECT_EQ(stored(root / "top" / "inner" / "c.txt")->parentIdentifier(), id(root / "top" / "inner"));
    EXPECT_EQ(stored(root / "top" / "a.txt")->parentIdentifier(), id(root / "top"));
    EXPECT_EQ(stored(root / "other" / "d.txt")->parentIdentifier(), id(root / "other"));
}

TEST_F(SecondStepSyncTaskTest, AnItemFoundAtItsPathUnderANewIdentifierStays)
{
    // The server lost the identifier, but a file of the same path exists
    // (replaced on the web): it stands in, and the local file stays.
    auto original = makeServerFile("replaced.txt", "first");
    ASSERT_NE(original, nullptr);
    writeFile(root / "replaced.txt", "first");
    storeLinked(root / "replaced.txt", *original);
    deleteOnServer(*original);
    auto replacement = makeServerFile("replaced.txt", "second");
    ASSERT_NE(replacement, nullptr);
    ASSERT_NE(replacement->remoteIdentifier(), original->remoteIdentifier());

    ASSERT_TRUE(runStep());
    EXPECT_TRUE(fs::exists(root / "replaced.txt"));
    ASSERT_TRUE(stored(root / "replaced.txt"));
    // The server's current item was stored for the first step to resolve.
    EXPECT_TRUE(persistence->fetchAPIItemWithHash(replacement->remoteIdentifier())->has_value());
}

TEST_F(SecondStepSyncTaskTest, AFileMovedOnTheServerOutOfTheChoiceLeavesOnlyWhenNothingIsLost)
{
    // The choice keeps "Kept" and the files at the top; "Elsewhere" is not
    // chosen. A file of "Kept" moved on the web into "Elsewhere" leaves the
    // disk, unless it waits for an upload: then it goes up again.
    // What the step decided goes with a failure: the sync log of the run.
    SyncLogRecorder logs;
    const auto decisions = [&] {
        std::string text;
        for (const auto& line : logs.lines()) {
            text += line;
            text += '\n';
        }
        return text;
    };
    selective->refreshSubscriptions({SubscribableItem("/", false), SubscribableItem("/Kept", true)});
    auto noting = std::make_shared<PriorityNotingUploader>(managers.uploadManager);
    task = makeTask(taskStatus, noting);
    auto kept = makeServerDirectory("Kept", *home);
    auto elsewhere = makeServerDirectory("Elsewhere", *home);
    ASSERT_TRUE(kept && elsewhere);
    fs::create_directories(root / "Kept");
    storeLinked(root / "Kept", *kept);

    struct Case {
        std::string name;
        PendingTransfer pendingTransfer;
        bool deletedLocally;
    };
    for (const auto& testCase : {Case{"synced.txt", PendingTransfer::none, true},
                                 Case{"waiting.txt", PendingTransfer::upload, false}}) {
        SCOPED_TRACE(testCase.name);
        const auto file = syncedFileIn(*kept, testCase.name, testCase.pendingTransfer);
        ASSERT_NE(file, nullptr);
        const auto url = root / "Kept" / testCase.name;
        ASSERT_TRUE(moveOnServer(*file, *elsewhere));

        logs.clear();
        ASSERT_TRUE(runStep());
        EXPECT_EQ(fs::exists(url), !testCase.deletedLocally) << decisions();
        EXPECT_EQ(hasRemoteRow(file->remoteIdentifier()), !testCase.deletedLocally);
        if (!testCase.deletedLocally) {
            ASSERT_TRUE(noting->priorities().contains(testCase.name)) << decisions();
            EXPECT_EQ(noting->priorities().at(testCase.name), UploadPriority::normal);
        }
    }
    EXPECT_TRUE(pumpUntil([&] { return managers.uploadManager->uploadingOrQueuedItems().empty(); }));
}

TEST_F(SecondStepSyncTaskTest, FilesMovedOutOfTheChoiceAreJudgedAfterSiblingsWhoseServerFolderIsSynced)
{
    // The walk asks once per folder whether the server folder its items are
    // in is synced; a sibling moved on the web into a folder that is not
    // chosen is still judged, wherever it comes in the walk.
    selective->refreshSubscriptions({SubscribableItem("/", false), SubscribableItem("/Kept", true)});
    auto kept = makeServerDirectory("Kept", *home);
    auto elsewhere = makeServerDirectory("Elsewhere", *home);
    ASSERT_TRUE(kept && elsewhere);
    fs::create_directories(root / "Kept");
    storeLinked(root / "Kept", *kept);
    std::map<std::string, SyncAPICommunicator::ItemWithHashPointer> files;
    for (const std::string name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
        files[name] = syncedFileIn(*kept, name);
        ASSERT_NE(files[name], nullptr) << name;
    }
    // The walk takes a folder's items in the order the folder lists them:
    // the second and the last go, each after a sibling that stays.
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(root / "Kept")) {
        listed.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(listed.size(), files.size());
    const std::set<std::string> movedOut{listed[1], listed.back()};
    for (const auto& name : movedOut) {
        ASSERT_TRUE(moveOnServer(*files.at(name), *elsewhere)) << name;
    }

    ASSERT_TRUE(runStep());
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        const bool stays = !movedOut.contains(name);
        EXPECT_EQ(fs::exists(root / "Kept" / name), stays);
        EXPECT_EQ(hasRemoteRow(file->remoteIdentifier()), stays);
    }
    EXPECT_TRUE(fs::is_directory(root / "Kept"));
}

TEST_F(SecondStepSyncTaskTest, ALocalOnlyItemInAReadOnlyFolderIsReportedAndNotSent)
{
    auto readOnly = makeServerDirectory("Shared", *home);
    ASSERT_NE(readOnly, nullptr);
    server.setItemFlags(userId, "/Shared", emulator::ItemFlags{true, false, false});
    readOnly = serverItem(*host, SyncAPIItemIdentifier::path("/Shared"));
    ASSERT_FALSE(readOnly->writable());
    fs::create_directories(root / "Shared");
    storeLinked(root / "Shared", *readOnly);
    writeFile(root / "Shared" / "mine.txt", "cannot go up");

    ASSERT_TRUE(runStep());
    const auto mine = id(root / "Shared" / "mine.txt");
    bool reported = false;
    for (const auto& error : gatherer->allErrors()) {
        reported = reported || (error.syncError().kind() == SyncError::Kind::itemIsInReadonlyDirectory &&
                                error.localIdentifierString() == mine.string() &&
                                error.syncErrorCategory() == SyncErrorCategory::loop);
    }
    EXPECT_TRUE(reported);
    EXPECT_FALSE(managers.uploadManager->isUploading(mine));
    EXPECT_FALSE(server.fileContent(userId, "/Shared/mine.txt"));
    EXPECT_TRUE(fs::exists(root / "Shared" / "mine.txt"));
}

TEST_F(SecondStepSyncTaskTest, OrphanAndOutdatedRowsAreCleanedBeforeTheWalk)
{
    // Remote rows no local item references: one plain (goes at once), one
    // waiting for a download of an item the server no longer has (goes once
    // the server said so), one waiting for a download of an item the last
    // listing still showed (stays, the server is not asked).
    auto plain = makeServerFile("plain.txt", "p");
    auto gone = makeServerFile("gone.txt", "g");
    auto listed = makeServerFile("listed.txt", "l");
    ASSERT_TRUE(plain && gone && listed);
    const auto orphanRow = [&](const SyncAPIItemWithHash& item, PendingTransfer transfer) {
        // Linked through a stand-in local item that then goes.
        const auto holder = root / ("holder-" + item.name());
        writeFile(holder, "holder");
        storeLinked(holder, item, transfer);
        ASSERT_TRUE(persistence->deleteLocalItem(id(holder), false));
        fs::remove(holder);
    };
    orphanRow(*plain, PendingTransfer::none);
    orphanRow(*gone, PendingTransfer::download);
    orphanRow(*listed, PendingTransfer::download);
    ASSERT_TRUE(hasRemoteRow(plain->remoteIdentifier()));
    ASSERT_TRUE(persistence->persist(APIItemWithHash(*listed)));
    deleteOnServer(*gone);

    // Non-readable records: one under a folder known locally (stays), one
    // under a folder no longer known (goes).
    auto kept = *NonReadableItem::make(*plain, NonReadableItemCategory::unsupportedItem, std::nullopt);
    ASSERT_TRUE(persistence->persist(kept));
    NonReadableItem stale(ItemIdentifier("stale-id"), ItemIdentifier("unknown-parent"), "stale", ItemType::file,
                          NonReadableItemCategory::unsupportedItem, std::nullopt, DatabaseItemState::clean, "", "");
    ASSERT_TRUE(persistence->persist(stale));

    // The server's answer may take longer than a run waits for it: a later
    // run then deletes the row.
    ASSERT_TRUE(runStep());
    EXPECT_FALSE(hasRemoteRow(plain->remoteIdentifier()));
    EXPECT_TRUE(hasRemoteRow(listed->remoteIdentifier()));
    for (int run = 0; run < 20 && hasRemoteRow(gone->remoteIdentifier()); ++run) {
        ASSERT_TRUE(runStep());
    }
    EXPECT_FALSE(hasRemoteRow(gone->remoteIdentifier()));
    EXPECT_TRUE(hasRemoteRow(listed->remoteIdentifier()));
    EXPECT_TRUE(persistence->fetchNonReadableItem(ItemIdentifier(plain->remoteIdentifier()))->has_value());
    EXPECT_FALSE(persistence->fetchNonReadableItem(ItemIdentifier("stale-id"))->has_value());
}

/// Records each hand-over of hash work.
class HandOverRecorder final : public HashUpdaterScheduling {
public:
    void pauseTemporarily() override {}
    void schedule(const fs::path& forURL) override { scheduleAll(std::span(&forURL, 1)); }
    void schedule(const ItemIdentifier&) override {}
    void scheduleAll(std::span<const fs::path> forURLs) override
    {
        std::lock_guard lock(mutex_);
        handOvers_.emplace_back(forURLs.begin(), forURLs.end());
    }
    std::vector<std::vector<fs::path>> handOvers() const
    {
        std::lock_guard lock(mutex_);
        return handOvers_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<fs::path>> handOvers_;
};

// Items of one folder whose analysis asks for their hashes are handed over
// together, in the walk's order, before the run completes; a cancel in the
// middle of the folder hands over those analysed before it.
TEST_F(SecondStepSyncTaskTest, AFoldersHashWorkIsHandedOverTogetherAndACancelLosesNoneOfIt)
{
    // Stored here and on the server at the same path without a link: each
    // analysis stops with an error and asks for the item's hashes. One file
    // is not stored: the question whether to ignore it cancels the walk.
    std::vector<std::string> names;
    for (int index = 0; index < 7; ++index) {
        names.push_back("f" + std::to_string(index) + ".txt");
        writeFile(root / names.back(), "content " + std::to_string(index));
    }
    std::vector<fs::path> listed;
    for (const auto& entry : fs::directory_iterator(root)) {
        listed.push_back(entry.path());
    }
    ASSERT_EQ(listed.size(), names.size());
    const fs::path cancelAt = listed[4];
    for (const auto& path : listed) {
        if (path != cancelAt) {
            ASSERT_TRUE(makeServerFile(path.filename().string(), "content"));
            storeLocal(path);
        }
    }
    const auto recorder = std::make_shared<HandOverRecorder>();
    const auto recordingTask = KvSecondStepSyncTask::make(
        root, SyncDependencies{persistence, status, engine, managers.downloadManager, managers.uploadManager}, status,
        taskStatus, selective, recorder, contentHashes, ignoreDecider);

    status->onIgnoreQuestion(cancelAt.filename().string(), [&] { recordingTask->cancel(); });
    auto result = runStep({}, recordingTask.get());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_EQ(recorder->handOvers(), (std::vector<std::vector<fs::path>>{{listed[0], listed[1], listed[2], listed[3]}}));

    // The whole folder in one hand-over (the file the cancelled run sent up
    // may or may not be among them, as its upload went).
    status->onIgnoreQuestion("", {});
    ASSERT_TRUE(runStep({}, recordingTask.get()));
    std::vector<fs::path> all = listed;
    std::erase(all, cancelAt);
    auto handOvers = recorder->handOvers();
    ASSERT_EQ(handOvers.size(), 2U);
    std::erase(handOvers[1], cancelAt);
    EXPECT_EQ(handOvers[1], all);
}

// The walk's server answers are stored by the time the run completes, also
// when it is cancelled between two of them: a cancelled run keeps the
// answers of the items it looked at, and none of those it never reached.
TEST_F(SecondStepSyncTaskTest, EveryServerAnswerOfTheWalkIsStoredWhenTheRunCompletesAlsoWhenCancelled)
{
    for (int index = 0; index < 6; ++index) {
        writeFile(root / ("f" + std::to_string(index) + ".txt"), "content");
    }
    std::vector<fs::path> listed;
    for (const auto& entry : fs::directory_iterator(root)) {
        listed.push_back(entry.path());
    }
    // Every file but one is linked to its server item, which the walk asks
    // the server for; the question whether to ignore the one left cancels
    // the walk.
    const fs::path cancelAt = listed[3];
    std::map<fs::path, std::string> remoteIdentifiers;
    for (const auto& path : listed) {
        if (path != cancelAt) {
            const auto remote = makeServerFile(path.filename().string(), "content");
            ASSERT_NE(remote, nullptr);
            storeLinked(path, *remote);
            remoteIdentifiers[path] = remote->remoteIdentifier();
        }
    }
    const auto storedAnswers = [&] {
        std::vector<fs::path> paths;
        for (const auto& [path, identifier] : remoteIdentifiers) {
            if (persistence->fetchAPIItemWithHash(identifier)->has_value()) {
                paths.push_back(path);
            }
        }
        std::ranges::sort(paths);
        return paths;
    };
    ASSERT_EQ(storedAnswers(), std::vector<fs::path>{});

    status->onIgnoreQuestion(cancelAt.filename().string(), [&] { task->cancel(); });
    const auto result = runStep();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    std::vector<fs::path> expected(listed.begin(), listed.begin() + 3);
    std::ranges::sort(expected);
    EXPECT_EQ(storedAnswers(), expected);

    status->onIgnoreQuestion("", {});
    ASSERT_TRUE(runStep());
    expected.clear();
    for (const auto& [path, identifier] : remoteIdentifiers) {
        expected.push_back(path);
    }
    EXPECT_EQ(storedAnswers(), expected);
}

// Stored dot-named items are visited below a folder whose listing does not
// show them; below a file nothing is listed or visited, whatever rows name the
// file as their parent.
TEST_F(SecondStepSyncTaskTest, StoredResourceForksAreVisitedBelowAFolderAndNothingBelowAFile)
{
    // The folder is new to the server: its analysis asks for its children.
    // The file is on the server at its path without a link: its analysis
    // fails, and the walk asks for its children too.
    fs::create_directories(root / "d");
    writeFile(root / "f.txt", "content");
    ASSERT_TRUE(makeServerFile("f.txt", "content"));
    storeLocal(root / "d");
    storeLocal(root / "f.txt");
    ASSERT_TRUE(persistence->databasePool()->write([&](platform::Database& db) {
        const char* insert = "INSERT INTO local_item (id, parent_id, parent_path, name, type, mtime, tree_level) "
                             "VALUES (?, ?, ?, ?, 'file', 0, 2)";
        db.execute(insert, "fork-of-folder", id(root / "d").string(), "d", "._gone");
        db.execute(insert, "fork-of-file", id(root / "f.txt").string(), "f.txt", "._stale");
    }));
    const auto recorder = std::make_shared<HandOverRecorder>();
    const auto recordingTask = KvSecondStepSyncTask::make(
        root, SyncDependencies{persistence, status, engine, managers.downloadManager, managers.uploadManager}, status,
        taskStatus, selective, recorder, contentHashes, ignoreDecider);

    ASSERT_TRUE(runStep({}, recordingTask.get()));
    std::set<fs::path> visited;
    for (const auto& handOver : recorder->handOvers()) {
        visited.insert(handOver.begin(), handOver.end());
    }
    EXPECT_TRUE(visited.contains(root / "f.txt"));
    EXPECT_TRUE(visited.contains(root / "d" / "._gone"));
    EXPECT_FALSE(visited.contains(root / "f.txt" / "._stale"));
    EXPECT_TRUE(onServer("/d"));
}

TEST_F(SecondStepSyncTaskTest, ACancelledRunCompletesOnceWithCanceledAndStopsTheWalk)
{
    for (int index = 0; index < 6; ++index) {
        writeFile(root / ("f" + std::to_string(index) + ".txt"), "content");
    }
    // The walk is cancelled while it looks at its first item; a second
    // perform meanwhile is refused at once and leaves the walk alone.
    std::optional<StepResult> refused;
    std::string first = fs::directory_iterator(root)->path().filename().string();
    status->onIgnoreQuestion(first, [&] {
        task->cancel();
        task->perform({}, [&](StepResult result) { refused = std::move(result); });
    });

    const auto result = runStep();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error().kind(), SyncResolverError::Kind::alreadyRunning);
    // Only the item being looked at went on; the rest was never reached.
    for (int index = 0; index < 6; ++index) {
        const auto name = "f" + std::to_string(index) + ".txt";
        if (name != first) {
            EXPECT_FALSE(stored(root / name)) << name;
            EXPECT_FALSE(managers.uploadManager->isUploading(id(root / name))) << name;
        }
    }

    // Cancelling a task that is not running changes nothing: the next run
    // visits everything.
    status->onIgnoreQuestion("", {});
    task->cancel();
    ASSERT_TRUE(runStep());
    EXPECT_TRUE(pumpUntil([&] {
        for (int index = 0; index < 6; ++index) {
            if (!server.fileContent(userId, "/f" + std::to_string(index) + ".txt")) {
                return false;
            }
        }
        return true;
    }));
}

TEST_F(SecondStepSyncTaskTest, TheStepHoldsNoReaderWhileItWaitsForTheDownloadQueueOnTheMainQueue)
{
    // The other reader stays taken until the test lets it go (at the latest
    // after a bound, so that a fault fails instead of hanging). While the
    // step looks at a new file, a block on the main queue reads, and the
    // step then asks the download queue, which answers on the main queue:
    // with the step's reader still taken, that read, and the step behind it,
    // could only go on once the other reader came back.
    writeFile(root / "new.txt", "new");
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::promise<void> taken;
    std::thread holder([&] {
        EXPECT_TRUE(persistence->databasePool()->read([&](platform::Database&) {
            taken.set_value();
            released.wait_for(std::chrono::seconds(20));
        }));
    });
    taken.get_future().wait();
    std::atomic<bool> readWhileTheOtherWasTaken{false};
    std::atomic<int> mainReads{0};
    status->onIgnoreQuestion("new.txt", [&] {
        platform::DispatchQueue::main()->async([&] {
            EXPECT_TRUE(persistence->fetchLocalItemCount());
            readWhileTheOtherWasTaken = released.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
            ++mainReads;
        });
    });

    const auto result = runStep();
    release.set_value();
    holder.join();
    status->onIgnoreQuestion("", {});
    EXPECT_TRUE(result);
    EXPECT_EQ(mainReads, 1);
    EXPECT_TRUE(readWhileTheOtherWasTaken);
    EXPECT_TRUE(stored(root / "new.txt"));
}

TEST_F(SecondStepSyncTaskTest, ARunTheLoopMayNotMakeCompletesAtOnce)
{
    writeFile(root / "held.txt", "held");
    taskStatus->setUserInitiatedSyncStatus(UserInitiatedSyncStatus::paused);
    CompletionRecorder<StepResult> recorder;
    task->perform({}, recorder.completion());
    EXPECT_EQ(recorder.count(), 1);
    const auto result = recorder.wait();
    EXPECT_FALSE(result);
    EXPECT_FALSE(stored(root / "held.txt"));

    // Without a task delegate the step never runs either.
    auto orphanTask = makeTask({}, managers.uploadManager);
    CompletionRecorder<StepResult> withoutDelegate;
    orphanTask->perform({}, withoutDelegate.completion());
    EXPECT_EQ(withoutDelegate.count(), 1);
    EXPECT_FALSE(stored(root / "held.txt"));
}

TEST_F(SecondStepSyncTaskTest, BusyItemsAreLeftForALaterRunAndKeepTheAPIActive)
{
    // Items the loop handles itself (named in the skip set) or that have a
    // request in flight are neither sent nor deleted in this run.
    auto recording = std::make_shared<FakeTaskDelegate>();
    task = makeTask(recording, managers.uploadManager);
    writeFile(root / "skipped-local.txt", "new");
    writeFile(root / "in-flight.txt", "new");
    auto vanished = makeServerFile("skipped-remote.txt", "synced");
    ASSERT_NE(vanished, nullptr);
    writeFile(root / "skipped-remote.txt", "synced");
    storeLinked(root / "skipped-remote.txt", *vanished);
    deleteOnServer(*vanished);
    requests->registerOngoingRequest(id(root / "in-flight.txt"), std::nullopt);

    ASSERT_TRUE(runStep({id(root / "skipped-local.txt"), ItemIdentifier(vanished->remoteIdentifier())}));
    EXPECT_TRUE(managers.uploadManager->uploadingOrQueuedItems().empty());
    EXPECT_TRUE(fs::exists(root / "skipped-remote.txt"));
    EXPECT_TRUE(hasRemoteRow(vanished->remoteIdentifier()));
    EXPECT_EQ(recording->apiActivityMarks.load(), 3);

    // Once no longer busy they are dealt with.
    requests->removeOngoingRequest(id(root / "in-flight.txt"), std::nullopt);
    ASSERT_TRUE(runStep());
    EXPECT_FALSE(fs::exists(root / "skipped-remote.txt"));
    EXPECT_TRUE(pumpUntil([&] {
        return server.fileContent(userId, "/skipped-local.txt") && server.fileContent(userId, "/in-flight.txt");
    }));
}

TEST_F(SecondStepSyncTaskTest, TheWalkNeverFollowsASymbolicLink)
{
    // A link inside the sync folder pointing at a folder outside it: nothing
    // out there is read into the database or sent.
    const auto outside = temp.path() / "outside";
    fs::create_directories(outside / "deeper");
    writeFile(outside / "secret.txt", "not for the server");
    writeFile(outside / "deeper" / "more.txt", "nor this");
    fs::create_directory_symlink(outside, root / "link");

    ASSERT_TRUE(runStep());
    EXPECT_FALSE(onServer("/link"));
    EXPECT_FALSE(onServer("/link/secret.txt"));
    EXPECT_FALSE(persistence->fetchLocalItem(id(outside / "secret.txt"))->has_value());
    EXPECT_TRUE(managers.uploadManager->uploadingOrQueuedItems().empty());
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

} // namespace
} // namespace korvana::sync
