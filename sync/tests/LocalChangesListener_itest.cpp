// The local-changes listener on real folders and a real sync database, with
// its real request queue on the main loop and a manual clock; the engine-side
// communicator, the upload manager and the hash schedulers are recording
// doubles.

#include "support/ListenerFakes.h"
#include "support/ScopedMount.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/UrlHelpers.h>
#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalChangesListenerAPICommunicator.h>
#include <KorvanaSync/local/LocalChangesListenerImplementation.h>
#include <KorvanaSync/local/LocalChangesListenerRequestQueue.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

class ListenerTest : public ::testing::Test {
protected:
    ListenerTest()
        : root(temp.path() / "Korvana")
    {
        fs::create_directories(root);
        fs::create_directories(temp.path() / "db");
        persistence = *PersistenceManager::make(temp.path() / "db" / "sync.sqlite");
        SyncDependencies dependencies;
        dependencies.persistenceManager = persistence;
        dependencies.syncStatusDelegate = status;
        dependencies.syncAPICommunicator = engine;
        dependencies.uploader = uploader;
        dependencies.downloader = std::make_shared<FakeDownloader>();
        LocalChangesListenerImplementation::Collaborators collaborators;
        collaborators.selectiveSyncHandler = selective;
        collaborators.syncDependencies = dependencies;
        collaborators.syncTaskDelegate = task;
        collaborators.hashUpdaterScheduler = hashes;
        collaborators.localChangesChecker = checker;
        collaborators.localItemIgnoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(status, root, persistence);
        collaborators.fileContentHashProviderScheduler = hashes;
        collaborators.clock = clock;
        listener = LocalChangesListenerImplementation::create(100ms, 2s, root, collaborators);
    }

    ~ListenerTest() override { PersistenceManager::closeDatabase(temp.path() / "db" / "sync.sqlite"); }

    /// Waits until the listener has worked through every event so far and the
    /// request queue flushed.
    void settle()
    {
        bool idle = false;
        listener->notifyWhenIdle([&] { idle = true; });
        ASSERT_TRUE(pumpUntil([&] { return idle; }));
        clock->advance(100ms);
        bool turned = false;
        platform::DispatchQueue::main()->async(
            [&] { platform::DispatchQueue::main()->async([&] { turned = true; }); });
        ASSERT_TRUE(pumpUntil([&] { return turned; }));
    }

    /// Lets queued requests go out until the engine has seen `count` calls.
    bool waitForCalls(std::size_t count)
    {
        return pumpUntil([&] {
            clock->advance(100ms);
            return engine->callCount() == count;
        });
    }

    std::string id(const fs::path& path) { return LocalItem::localIdentifier(path)->string(); }

    std::optional<LocalItem> stored(const fs::path& path)
    {
        auto identifier = LocalItem::localIdentifier(path);
        if (!identifier) {
            return std::nullopt;
        }
        return *persistence->fetchLocalItem(*identifier);
    }

    /// Stores the item at `path` and links it to a server item `remoteIdentifier`.
    void storeLinked(const fs::path& path, const std::string& remoteIdentifier, bool writable = true)
    {
        const bool isDirectory = fs::is_directory(path);
        auto remote = listenerServerItem(remoteIdentifier, path.filename().string(),
                                 isDirectory ? ItemType::directory : ItemType::file, writable);
        std::shared_ptr<LocalPersistableContainer> local;
        if (isDirectory) {
            local = *LocalDirectoryContainer::make(path, {}, root);
        } else {
            local = *LocalFileContainer::make(path, {}, root, *persistence, false);
        }
        const auto storedLocal = persistence->persist(local.get(), nullptr, false);
        ASSERT_TRUE(storedLocal) << storedLocal.error().description();
        std::shared_ptr<RemotePersistableContainer> remoteContainer;
        if (isDirectory) {
            remoteContainer = RemoteDirectoryContainer::make(*remote, PendingTransfer::none);
        } else {
            remoteContainer = *RemoteFileContainer::make(*remote, PendingTransfer::none);
        }
        const auto linked = persistence->persist(*remoteContainer, local->item().identifier());
        ASSERT_TRUE(linked) << linked.error().description();
    }

    TempFolder temp;
    fs::path root;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<FakeEngineCommunicator> engine = std::make_shared<FakeEngineCommunicator>();
    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
    std::shared_ptr<RecordingHashScheduling> hashes = std::make_shared<RecordingHashScheduling>();
    std::shared_ptr<FakeTaskDelegate> task = std::make_shared<FakeTaskDelegate>();
    std::shared_ptr<FakeStatusDelegate> status = std::make_shared<FakeStatusDelegate>();
    std::shared_ptr<FakeSelectiveSync> selective = std::make_shared<FakeSelectiveSync>();
    std::shared_ptr<CountingChecker> checker = std::make_shared<CountingChecker>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<LocalChangesListenerImplementation> listener;
};

TEST_F(ListenerTest, AddedFileIsStoredHashedAndUploadedOnceUntilItsTimeChanges)
{
    writeFile(root / "a.txt", "hello");
    listener->fileAddedOrUpdated(root / "a.txt");
    settle();
    ASSERT_EQ(uploader->uploadCount(), 1U);
    EXPECT_EQ(uploader->uploads()[0].priority, UploadPriority::high);
    ASSERT_TRUE(stored(root / "a.txt"));
    EXPECT_EQ(stored(root / "a.txt")->size(), 5);
    EXPECT_EQ(hashes->count("content:" + id(root / "a.txt")), 1U);
    EXPECT_EQ(hashes->count("pause"), 1U);
    EXPECT_EQ(checker->performs.load(), 1);

    // The same modification time: nothing is uploaded, hashed or paused again.
    listener->fileAddedOrUpdated(root / "a.txt");
    settle();
    EXPECT_EQ(uploader->uploadCount(), 1U);
    EXPECT_EQ(hashes->countPrefix("content:"), 1U);
    EXPECT_EQ(hashes->count("pause"), 1U);
    EXPECT_EQ(task->apiActivityMarks.load(), 1);

    // A new modification time: uploaded again.
    writeFile(root / "a.txt", "hello again");
    url_helpers::setContentModificationDate(root / "a.txt", common::Date(std::chrono::seconds(1'700'000'000)));
    listener->fileAddedOrUpdated(root / "a.txt");
    settle();
    EXPECT_EQ(uploader->uploadCount(), 2U);
    EXPECT_EQ(stored(root / "a.txt")->size(), 11);
}

TEST_F(ListenerTest, ASecondSaveWithinTheSameSecondIsNoticedAndUploaded)
{
    using namespace std::chrono;
    const common::Date second(seconds(1'700'000'000));
    writeFile(root / "a.txt", "first!");
    ASSERT_TRUE(url_helpers::setContentModificationDate(root / "a.txt", second + milliseconds(100)));
    listener->fileAddedOrUpdated(root / "a.txt");
    settle();
    ASSERT_EQ(uploader->uploadCount(), 1U);

    // Saved again 0.6 s later, with the same size: the whole-second time that
    // the record shares with the hashes and the server has not moved.
    writeFile(root / "a.txt", "second");
    ASSERT_TRUE(url_helpers::setContentModificationDate(root / "a.txt", second + milliseconds(700)));
    listener->fileAddedOrUpdated(root / "a.txt");
    settle();
    ASSERT_EQ(uploader->uploadCount(), 2U);
    EXPECT_EQ(hashes->count("content:" + id(root / "a.txt")), 2U);
    EXPECT_EQ(hashes->count("pause"), 2U);
    const auto recorded = stored(root / "a.txt");
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->modificationTime(), second);
    EXPECT_EQ(recorded->localModificationTime(), second + milliseconds(700));

    // Another event without a new save: nothing more.
    listener->fileAddedOrUpdated(root / "a.txt");
    settle();
    EXPECT_EQ(uploader->uploadCount(), 2U);
}

/// Reads one file's stored record each time the database reports it changed:
/// what a sync run on another thread could read at that moment.
class ListenerRecordWatch final : public PersistenceManagerDelegate {
public:
    struct Seen {
        std::optional<std::int64_t> size;
        std::optional<std::string> contentHash;
    };

    ListenerRecordWatch(std::shared_ptr<PersistenceManager> persistence, ItemIdentifier identifier)
        : persistence_(std::move(persistence)), identifier_(std::move(identifier))
    {
    }

    void localItemWasUpdated(const LocalItem& localItem) override
    {
        if (localItem.identifier() != identifier_) {
            return;
        }
        auto stored = persistence_->fetchLocalFileContainer(identifier_);
        std::lock_guard lock(mutex_);
        if (stored && *stored) {
            seen_.push_back({(*stored)->item().size(), (*stored)->topLevelContentHashValue()});
        }
    }

    std::vector<Seen> seen() const
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    const std::shared_ptr<PersistenceManager> persistence_;
    const ItemIdentifier identifier_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// A run that compared the new time and size with the old content hash would
// take the edit for no content change, and apply the server's version over it.
TEST_F(ListenerTest, AChangedFileIsNeverStoredWithItsNewSizeAndItsOldContentHash)
{
    writeFile(root / "a.txt", "the first words");
    storeLinked(root / "a.txt", "r-a");
    const auto identifier = *LocalItem::localIdentifier(root / "a.txt");
    ASSERT_TRUE(LocalFileContainer::topLevelContentHash(*persistence, identifier, root / "a.txt"));
    const auto oldHash = (*persistence->fetchLocalFileContainer(identifier))->topLevelContentHashValue();
    ASSERT_TRUE(oldHash);
    auto watch = std::make_shared<ListenerRecordWatch>(persistence, identifier);
    persistence->setDelegate(watch);

    writeFile(root / "a.txt", "the second words, longer");
    listener->fileAddedOrUpdated(root / "a.txt");
    settle();
    persistence->setDelegate({});
    const auto seen = watch->seen();
    ASSERT_FALSE(seen.empty());
    for (const auto& record : seen) {
        EXPECT_FALSE(record.size == 24 && record.contentHash == oldHash) << "the new size beside the old hash";
    }
    EXPECT_EQ(seen.back().size, 24);
    EXPECT_EQ(hashes->count("content:" + identifier.string()), 1U) << "hashed again";
}

/// Runs `action` once, on the thread that wrote, the first time the database
/// reports the item `identifier` changed: another thread's write landing at
/// that moment.
class ListenerWriteOnNotice final : public PersistenceManagerDelegate {
public:
    ListenerWriteOnNotice(ItemIdentifier identifier, std::function<void()> action)
        : identifier_(std::move(identifier)), action_(std::move(action))
    {
    }

    void localItemWasUpdated(const LocalItem& localItem) override
    {
        if (localItem.identifier() == identifier_ && !done_.exchange(true)) {
            action_();
        }
    }

    bool done() const { return done_.load(); }

private:
    const ItemIdentifier identifier_;
    const std::function<void()> action_;
    std::atomic<bool> done_{false};
};

// The sync loop met the new file first and recorded it; the answer of the
// upload it started links that record while the listener takes in an edit of
// the file. Written over unlinked, the record would have the edit create the
// file on the server a second time.
TEST_F(ListenerTest, AnEditTakenInWhileTheLoopsUploadLinksTheFileKeepsTheLink)
{
    fs::create_directories(root / "Docs");
    storeLinked(root / "Docs", "r-docs");
    const auto folder = *LocalItem::localIdentifier(root / "Docs");
    // The edit drops the folder's content hash, and the database reports the
    // folder changed: the answer lands there, between the listener's read of
    // the record and its write.
    ASSERT_TRUE(persistence->persist(DirectoryContentHash::fromStored(folder, HashLocation::local, "aa"), folder));
    const fs::path file = root / "Docs" / "a.txt";
    writeFile(file, "the first words");
    auto recorded = *LocalFileContainer::make(file, {}, root, *persistence, false);
    ASSERT_TRUE(persistence->persist(recorded.get(), nullptr, false));
    auto answer = std::make_shared<ListenerWriteOnNotice>(folder, [&] {
        auto remote = RemoteFileContainer::make(*listenerServerItem("r-a", "a.txt", ItemType::file),
                                                PendingTransfer::none);
        ASSERT_TRUE(remote.has_value());
        ASSERT_TRUE(persistence->persist(**remote, recorded->item()));
    });
    persistence->setDelegate(answer);

    writeFile(file, "the second words, longer");
    listener->fileAddedOrUpdated(file);
    settle();
    persistence->setDelegate({});
    ASSERT_TRUE(answer->done()) << "the answer did not land while the edit was taken in";
    const auto stored = this->stored(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->remoteIdentifier(), ItemIdentifier("r-a")) << "the server link was written over";
    EXPECT_EQ(stored->size(), 24);
    // The edit goes up as a new version of the server file.
    ASSERT_EQ(uploader->uploadCount(), 1U);
    EXPECT_EQ(uploader->uploads()[0].container->item().remoteIdentifier(), ItemIdentifier("r-a"));
}

TEST_F(ListenerTest, FileBelowAnUnstoredDirectoryIsStoredButNotUploaded)
{
    fs::create_directories(root / "dir");
    writeFile(root / "dir" / "b.txt", "b");
    listener->fileAddedOrUpdated(root / "dir" / "b.txt");
    settle();
    EXPECT_TRUE(stored(root / "dir" / "b.txt"));
    EXPECT_EQ(uploader->uploadCount(), 0U);
}

TEST_F(ListenerTest, ReadOnlyRemoteParentRecordsAnErrorInsteadOfUploadingOrMoving)
{
    fs::create_directories(root / "ro");
    storeLinked(root / "ro", "r-ro", false);
    writeFile(root / "ro" / "c.txt", "c");
    listener->fileAddedOrUpdated(root / "ro" / "c.txt");
    settle();
    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(task->gatherer->has(SyncError::Kind::itemIsInReadonlyDirectory, id(root / "ro" / "c.txt")));

    // A synced file moved into it is moved back on disk, and the user is told.
    writeFile(root / "d.txt", "d");
    storeLinked(root / "d.txt", "r-d");
    fs::rename(root / "d.txt", root / "ro" / "d.txt");
    listener->fileMovedOrRenamed(root / "d.txt", root / "ro" / "d.txt");
    settle();
    ASSERT_TRUE(pumpUntil([&] { return !status->events().empty(); }));
    EXPECT_TRUE(fs::exists(root / "d.txt"));
    EXPECT_FALSE(fs::exists(root / "ro" / "d.txt"));
    EXPECT_EQ(status->events()[0].kind(), SyncEvent::Kind::moveActionReverted);
    EXPECT_EQ(status->events()[0].reason(), MoveActionRevertReason::destinationReadOnly);
    EXPECT_EQ(engine->callCount(), 0U);
}

TEST_F(ListenerTest, RenameMoveAndRenamePlusMoveQueueTheMatchingServerOperations)
{
    fs::create_directories(root / "dst");
    storeLinked(root / "dst", "r-dst");
    writeFile(root / "a.txt", "a");
    storeLinked(root / "a.txt", "r-a");

    fs::rename(root / "a.txt", root / "b.txt");
    listener->fileMovedOrRenamed(root / "a.txt", root / "b.txt");
    settle();
    ASSERT_EQ(engine->operations(), std::vector<std::string>{"renameItem"});
    EXPECT_EQ(engine->calls()[0].detail, "a.txt");
    EXPECT_EQ(stored(root / "b.txt")->name(), "b.txt");

    // Same name (the server still says a.txt, so rename it back first on disk).
    fs::rename(root / "b.txt", root / "a.txt");
    listener->fileMovedOrRenamed(root / "b.txt", root / "a.txt");
    settle();
    fs::rename(root / "a.txt", root / "dst" / "a.txt");
    listener->fileMovedOrRenamed(root / "a.txt", root / "dst" / "a.txt");
    settle();
    ASSERT_EQ(engine->callCount(), 3U);
    EXPECT_EQ(engine->calls()[2].operation, "moveItem");
    EXPECT_NE(engine->calls()[2].detail.find("r-dst"), std::string::npos);

    // Rename and move at once: the rename first, the move only after it succeeded.
    fs::create_directories(root / "other");
    storeLinked(root / "other", "r-other");
    fs::rename(root / "dst" / "a.txt", root / "other" / "c.txt");
    listener->fileMovedOrRenamed(root / "dst" / "a.txt", root / "other" / "c.txt");
    settle();
    ASSERT_EQ(engine->callCount(), 4U);
    EXPECT_EQ(engine->calls()[3].operation, "renameItem");
    engine->complete(3, {});
    ASSERT_TRUE(pumpUntil([&] {
        clock->advance(100ms);
        return engine->callCount() == 5;
    })) << ::testing::PrintToString(engine->operations());
    EXPECT_EQ(engine->calls()[4].operation, "moveItem");

    // A forbidden answer records the read-only error for the item.
    engine->complete(4, std::unexpected(SyncResolverError::apiError(SyncAPIError::Kind::forbidden)));
    ASSERT_TRUE(pumpUntil([&] {
        return task->gatherer->has(SyncError::Kind::itemIsReadonlyOnRemote, id(root / "other" / "c.txt"));
    }));
}

TEST_F(ListenerTest, DeletedFileIsMarkedAndSentAndADeletedUnsubscribedItemOnlyLosesItsRows)
{
    writeFile(root / "gone.txt", "g");
    storeLinked(root / "gone.txt", "r-gone");
    const std::string goneId = id(root / "gone.txt");
    fs::remove(root / "gone.txt");
    listener->itemDeleted(root / "gone.txt");
    settle();
    ASSERT_EQ(engine->operations(), std::vector<std::string>{"deleteItem"});
    EXPECT_EQ(engine->calls()[0].detail, "r-gone");
    auto marked = *persistence->fetchLocalItem(ItemIdentifier(goneId));
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->isMarkedForDeletion());
    engine->complete(0, {});
    ASSERT_TRUE(pumpUntil([&] { return !*persistence->fetchLocalItem(ItemIdentifier(goneId)); }));
    EXPECT_FALSE(*persistence->fetchRemoteItem(ItemIdentifier("r-gone")));

    writeFile(root / "outside.txt", "o");
    storeLinked(root / "outside.txt", "r-out");
    const std::string outsideId = id(root / "outside.txt");
    selective->putOutside("outside.txt");
    fs::remove(root / "outside.txt");
    listener->itemDeleted(root / "outside.txt");
    settle();
    EXPECT_EQ(engine->callCount(), 1U);
    EXPECT_FALSE(*persistence->fetchLocalItem(ItemIdentifier(outsideId)));
}

TEST_F(ListenerTest, DirectoryCreationWaitsTwoSecondsAndIsNotQueuedTwice)
{
    fs::create_directories(root / "new");
    listener->directoryAdded(root / "new");
    settle();
    listener->directoryAdded(root / "new");
    settle();
    EXPECT_EQ(engine->callCount(), 0U);
    EXPECT_TRUE(stored(root / "new"));
    clock->advance(1700ms);
    bool turned = false;
    platform::DispatchQueue::main()->async([&] { turned = true; });
    ASSERT_TRUE(pumpUntil([&] { return turned; }));
    EXPECT_EQ(engine->callCount(), 0U);
    clock->advance(100ms);
    ASSERT_TRUE(pumpUntil([&] { return engine->callCount() == 1; }));
    EXPECT_EQ(engine->calls()[0].operation, "createDirectory");
    EXPECT_EQ(hashes->count("pause"), 2U);
}

TEST_F(ListenerTest, ReplaceDeletesOnlyTheReplacedServerItemThenRenames)
{
    writeFile(root / "a.txt", "a");
    writeFile(root / "b.txt", "b");
    storeLinked(root / "a.txt", "r-a");
    storeLinked(root / "b.txt", "r-b");
    const std::string movedId = id(root / "a.txt");
    const std::string replacedId = id(root / "b.txt");
    engine->setMetadata(listenerServerItem("r-b", "b.txt", ItemType::file));
    fs::rename(root / "a.txt", root / "b.txt");
    listener->fileReplaced(root / "a.txt", root / "b.txt");
    settle();
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(engine->calls()[0].operation, "itemMetadata");
    EXPECT_EQ(engine->calls()[0].detail, "/b.txt");
    EXPECT_EQ(engine->calls()[1].operation, "deleteItem");
    EXPECT_EQ(engine->calls()[1].localIdentifier, replacedId);
    EXPECT_EQ(engine->calls()[1].detail, "r-b");
    engine->complete(1, {});
    ASSERT_TRUE(waitForCalls(3));
    EXPECT_EQ(engine->calls()[2].operation, "renameItem");
    EXPECT_EQ(engine->calls()[2].localIdentifier, movedId);
    // The moved item keeps its rows and its link.
    auto moved = *persistence->fetchLocalItem(ItemIdentifier(movedId));
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->isMarkedForDeletion());
    EXPECT_EQ(moved->remoteIdentifier(), ItemIdentifier("r-a"));
    EXPECT_TRUE(*persistence->fetchRemoteItem(ItemIdentifier("r-a")));
}

TEST_F(ListenerTest, ReplaceNeverDeletesTheMovedItemNorAnUnknownServerItem)
{
    struct Case {
        std::string serverIdentifier;
    };
    // Each case has files and server items of its own: rows left by an
    // earlier case never stand at its paths, whether or not the file system
    // hands the old inode numbers out again.
    int index = 0;
    for (const Case& c : {Case{"r-a-0"}, Case{"r-unknown"}}) {
        SCOPED_TRACE(c.serverIdentifier);
        const std::string suffix = "-" + std::to_string(index++);
        const auto before = engine->callCount();
        const auto moved = root / ("a" + suffix + ".txt");
        const auto replaced = root / ("b" + suffix + ".txt");
        writeFile(moved, "a");
        writeFile(replaced, "b");
        storeLinked(moved, "r-a" + suffix);
        storeLinked(replaced, "r-b" + suffix);
        engine->setMetadata(listenerServerItem(c.serverIdentifier, replaced.filename().string(), ItemType::file));
        fs::rename(moved, replaced);
        listener->fileReplaced(moved, replaced);
        settle();
        ASSERT_TRUE(waitForCalls(before + 2));
        const auto calls = engine->calls();
        EXPECT_EQ(calls[before].operation, "itemMetadata");
        EXPECT_EQ(calls[before + 1].operation, "renameItem");
    }
}

TEST_F(ListenerTest, AMoveOntoAStoredItemOfItsKindIsHandledAsTheReplaceItIs)
{
    // A rename onto an existing item arrives as a plain move on this
    // platform: the stored item at the destination makes it a replace, for
    // files and for (empty) folders alike.
    //
    // Each case has names and server items of its own, and nothing whose
    // record stays is removed behind the listener's back: the file system
    // hands the numbers of removed items out again, and a new item (the sync
    // root itself, were it made anew) must never meet a record of an earlier
    // case under its own number.
    struct Case {
        std::string name;
        bool directories;
    };
    for (const Case& c : {Case{"files", false}, Case{"folders", true}}) {
        SCOPED_TRACE(c.name);
        const auto before = engine->callCount();
        const fs::path moved = root / ("a-" + c.name);
        const fs::path replaced = root / ("b-" + c.name);
        if (c.directories) {
            fs::create_directories(moved);
            fs::create_directories(replaced);
        } else {
            writeFile(moved, "new text");
            writeFile(replaced, "old text");
        }
        for (const auto& path : {moved, replaced}) {
            ASSERT_FALSE(stored(path)) << path << " got the number of an item stored earlier";
        }
        storeLinked(moved, "r-a-" + c.name);
        storeLinked(replaced, "r-b-" + c.name);
        const std::string replacedId = id(replaced);
        engine->setMetadata(listenerServerItem("r-b-" + c.name, replaced.filename().string(),
                                               c.directories ? ItemType::directory : ItemType::file));
        fs::rename(moved, replaced);
        if (c.directories) {
            listener->directoryMovedOrRenamed(moved, replaced);
        } else {
            listener->fileMovedOrRenamed(moved, replaced);
        }
        settle();
        EXPECT_FALSE(*persistence->fetchLocalItem(ItemIdentifier(replacedId))) << "the replaced item's record stays";
        const auto movedRecord = stored(replaced);
        ASSERT_TRUE(movedRecord);
        EXPECT_EQ(movedRecord->remoteIdentifier(), ItemIdentifier("r-a-" + c.name));
        ASSERT_TRUE(waitForCalls(before + 2));
        const auto calls = engine->calls();
        EXPECT_EQ(calls[before].operation, "itemMetadata");
        EXPECT_EQ(calls[before + 1].operation, "deleteItem");
        EXPECT_EQ(calls[before + 1].localIdentifier, replacedId);
        EXPECT_EQ(calls[before + 1].detail, "r-b-" + c.name);
        engine->complete(before + 1, {});
        ASSERT_TRUE(waitForCalls(before + 3));
        EXPECT_EQ(engine->calls()[before + 2].operation, "renameItem");
    }

    // A file moved where a folder is recorded (its removal not reported yet)
    // is a plain move: a folder's server item is never deleted for a file.
    const auto before = engine->callCount();
    fs::create_directories(root / "gone");
    writeFile(root / "c.txt", "c");
    for (const auto& path : {root / "gone", root / "c.txt"}) {
        ASSERT_FALSE(stored(path)) << path << " got the number of an item stored earlier";
    }
    storeLinked(root / "gone", "r-gone");
    storeLinked(root / "c.txt", "r-c");
    fs::remove(root / "gone");
    fs::rename(root / "c.txt", root / "gone");
    listener->fileMovedOrRenamed(root / "c.txt", root / "gone");
    settle();
    ASSERT_TRUE(waitForCalls(before + 1));
    EXPECT_EQ(engine->calls()[before].operation, "renameItem");
}

TEST_F(ListenerTest, AFileSavedOverAnotherWhileItsCreationIsAnsweredReplacesItOnceItIs)
{
    // An editor's safe-save: its temporary file goes up as a new file and is
    // renamed over the file before the server's answer to that creation
    // arrives. The replaced server item goes only once the file is linked to
    // the item its creation made, and that item is then renamed to the
    // file's name; a creation that went under the file's name already took
    // its place, and one that made nothing leaves the file to the sync loop.
    enum class Creation { madeUnderTheNewName, madeUnderTheOldName, madeByTheLoopsUpload, failed };
    struct Case {
        std::string name;
        Creation creation;
    };
    const std::vector<Case> cases{
        {"created under the file's name", Creation::madeUnderTheNewName},
        {"created under the temporary name", Creation::madeUnderTheOldName},
        {"created by the sync loop's upload, the listener's refused", Creation::madeByTheLoopsUpload},
        {"the creation failed", Creation::failed},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        // Server identifiers, a folder and files of their own: the database
        // outlives each case, and an earlier case's rows must stand neither at
        // this case's paths nor under its files' identifiers. An earlier
        // case's files stay, so their inode numbers are never handed out again.
        const std::string suffix = std::to_string(index);
        const std::string folder = "Docs-" + suffix;
        const std::string docs = "r-docs-" + suffix;
        const std::string replacedRemote = "r-doc-" + suffix;
        const std::string savedRemote = "r-saved-" + suffix;
        fs::create_directories(root / folder);
        storeLinked(root / folder, docs);
        const fs::path doc = root / folder / "doc.txt";
        const fs::path temporary = root / folder / ".doc.txt.swp";
        writeFile(doc, "first text");
        storeLinked(doc, replacedRemote);
        const std::string replacedId = id(doc);
        writeFile(temporary, "saved by the editor");
        listener->fileAddedOrUpdated(temporary);
        settle();
        ASSERT_TRUE(pumpUntil([&] {
            clock->advance(100ms);
            return uploader->uploadCount() > 0 && uploader->uploads().back().container->item().name() == ".doc.txt.swp";
        }));
        const ItemIdentifier saved(id(temporary));
        uploader->setUploading(saved);

        const auto before = engine->callCount();
        fs::rename(temporary, doc);
        listener->fileMovedOrRenamed(temporary, doc);
        settle();
        clock->advance(600ms);
        platform::DispatchQueue::drainMainQueue();
        EXPECT_EQ(engine->callCount(), before) << "nothing can be sent before the creation is answered";
        EXPECT_TRUE(engine->hasOngoingRequest(saved)) << "the sync loop is not kept off the file";

        // The answer: the upload queue links the file to the item made.
        const std::string createdAs = c.creation == Creation::madeUnderTheNewName ? "doc.txt" : ".doc.txt.swp";
        auto created = RemoteFileContainer::make(
            APIItemWithHash(savedRemote, docs, createdAs, ItemType::file, "/" + folder + "/" + createdAs,
                            std::optional<std::int64_t>(19), common::Date(std::chrono::seconds(1'600'000'000)), "nh",
                            "ch", "mh", std::nullopt, true, true, false),
            PendingTransfer::none);
        ASSERT_TRUE(created.has_value());
        if (c.creation == Creation::madeUnderTheNewName || c.creation == Creation::madeUnderTheOldName) {
            ASSERT_TRUE(persistence->persist(**created, saved));
        }
        engine->setMetadata(std::make_shared<APIItemWithHash>(
            replacedRemote, docs, "doc.txt", ItemType::file, "/" + folder + "/doc.txt", std::optional<std::int64_t>(10),
            common::Date(std::chrono::seconds(1'600'000'000)), "nh", "ch", "mh", std::nullopt, true, true, false));
        switch (c.creation) {
        case Creation::madeUnderTheNewName:
        case Creation::madeUnderTheOldName:
            uploader->setNotUploading(saved);
            uploader->uploads().back().completion(*created);
            break;
        case Creation::madeByTheLoopsUpload:
            // The listener's request is refused; the loop's upload ends later.
            uploader->uploads().back().completion(std::unexpected(SyncResolverError::alreadyRunning()));
            settle();
            clock->advance(600ms);
            platform::DispatchQueue::drainMainQueue();
            EXPECT_EQ(engine->callCount(), before);
            ASSERT_TRUE(persistence->persist(**created, saved));
            uploader->setNotUploading(saved);
            break;
        case Creation::failed:
            uploader->setNotUploading(saved);
            uploader->uploads().back().completion(std::unexpected(SyncResolverError::unknown()));
            break;
        }
        if (c.creation == Creation::madeUnderTheNewName || c.creation == Creation::failed) {
            settle();
            clock->advance(600ms);
            platform::DispatchQueue::drainMainQueue();
            EXPECT_EQ(engine->callCount(), before);
            EXPECT_FALSE(engine->hasOngoingRequest(saved)) << "the file is still held";
            continue;
        }
        ASSERT_TRUE(waitForCalls(before + 2));
        EXPECT_EQ(engine->calls()[before].operation, "itemMetadata");
        EXPECT_EQ(engine->calls()[before].detail, "/" + folder + "/doc.txt");
        EXPECT_EQ(engine->calls()[before + 1].operation, "deleteItem");
        EXPECT_EQ(engine->calls()[before + 1].localIdentifier, replacedId);
        EXPECT_EQ(engine->calls()[before + 1].detail, replacedRemote);
        engine->complete(before + 1, {});
        ASSERT_TRUE(waitForCalls(before + 3));
        EXPECT_EQ(engine->calls()[before + 2].operation, "renameItem");
        EXPECT_EQ(engine->calls()[before + 2].localIdentifier, saved.string());
        EXPECT_EQ(engine->calls()[before + 2].detail, ".doc.txt.swp");
        const auto stored = this->stored(doc);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->remoteIdentifier(), ItemIdentifier(savedRemote));
        // The rename took the hold over; the request's end lets it go.
        engine->releaseItem(saved, std::nullopt);
    }
}

TEST_F(ListenerTest, UnsupportedAndOddItemsGetAClearStatusAndNothingIsLost)
{
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/etc/hostname", root / "link");
    const std::string badName = "bad-\xff\xfe.txt";
    writeFile(root / badName, "bytes");
    writeFile(root / "locked.txt", "secret");
    fs::permissions(root / "locked.txt", fs::perms::none);

    listener->fileAddedOrUpdated(root / "pipe");
    listener->fileAddedOrUpdated(root / "link");
    listener->directoryAdded(root / "link");
    listener->fileAddedOrUpdated(root / badName);
    listener->fileAddedOrUpdated(root / "locked.txt");
    settle();

    // The pipe and the link: reported as ignored, never stored (nor opened).
    int ignoredReports = 0;
    for (const auto& [url, itemStatus] : status->statuses()) {
        ignoredReports += itemStatus == KvItemSyncStatus::ignored ? 1 : 0;
    }
    EXPECT_EQ(ignoredReports, 3);
    EXPECT_FALSE(stored(root / "pipe"));
    EXPECT_FALSE(stored(root / "link"));
    // A name that is not UTF-8 is a name like any other byte string.
    ASSERT_TRUE(stored(root / badName));
    EXPECT_EQ(stored(root / badName)->name(), badName);
    EXPECT_EQ(uploader->uploadCount(), 2U);
    fs::permissions(root / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(root / "locked.txt"), "secret");
    EXPECT_EQ(readFile(root / badName), "bytes");
}

TEST_F(ListenerTest, EventsOnAFileSystemMountedInsideTheRootNeitherStoreUploadNorDelete)
{
    fs::create_directories(root / "photos");
    storeLinked(root / "photos", "r-photos");
    writeFile(root / "photos" / "a.jpg", "a");
    storeLinked(root / "photos" / "a.jpg", "r-a");
    const LocalItem picture = *stored(root / "photos" / "a.jpg");
    const auto rows = [&] { return storedLocalItemCount(*persistence); };
    const std::int64_t rowsBefore = rows();

    auto overPhotos = testing::ScopedMount::tmpfs(root / "photos");
    if (!overPhotos.mounted()) {
        GTEST_SKIP() << overPhotos.failure();
    }
    writeFile(root / "photos" / "b.jpg", "b");
    auto stick = testing::ScopedMount::tmpfs(root / "stick");
    ASSERT_TRUE(stick.mounted()) << stick.failure();
    writeFile(root / "stick" / "c.txt", "c");

    listener->fileAddedOrUpdated(root / "photos" / "b.jpg");
    listener->directoryAdded(root / "stick");
    listener->fileAddedOrUpdated(root / "stick" / "c.txt");
    // A watcher that rescans finds the covered items gone and reports them.
    listener->itemDeleted(root / "photos" / "a.jpg");
    listener->itemDeleted(root / "photos");
    settle();

    EXPECT_EQ(uploader->uploadCount(), 0U);
    EXPECT_TRUE(engine->operations().empty());
    EXPECT_EQ(rows(), rowsBefore);
    const auto kept = *persistence->fetchLocalItem(picture.identifier());
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->isMarkedForDeletion());
    std::vector<fs::path> ignored;
    for (const auto& [url, itemStatus] : status->statuses()) {
        if (itemStatus == KvItemSyncStatus::ignored) {
            ignored.push_back(url);
        }
    }
    EXPECT_EQ(ignored, (std::vector<fs::path>{root / "photos" / "b.jpg", root / "stick", root / "stick" / "c.txt"}));

    overPhotos.unmount();
    EXPECT_EQ(readFile(root / "photos" / "a.jpg"), "a");
    EXPECT_EQ(stored(root / "photos" / "a.jpg")->identifier(), picture.identifier());
}

TEST_F(ListenerTest, RequestsWhileSyncCannotRunCompleteCanceledAndTearDownStopsEvents)
{
    task->canRun = false;
    writeFile(root / "a.txt", "a");
    listener->fileAddedOrUpdated(root / "a.txt");
    settle();
    EXPECT_TRUE(stored(root / "a.txt"));
    EXPECT_EQ(uploader->uploadCount(), 0U);

    task->canRun = true;
    listener->stopListeningForTearDown();
    EXPECT_EQ(checker->cancels.load(), 1);
    writeFile(root / "b.txt", "b");
    listener->fileAddedOrUpdated(root / "b.txt");
    settle();
    EXPECT_FALSE(stored(root / "b.txt"));
}

TEST_F(ListenerTest, IgnoredFileOnlyReportsItsStatus)
{
    status->ignoreName("ignored");
    fs::create_directories(root / "ignored");
    writeFile(root / "ignored" / "x.txt", "x");
    listener->fileAddedOrUpdated(root / "ignored" / "x.txt");
    settle();
    EXPECT_FALSE(stored(root / "ignored" / "x.txt"));
    ASSERT_EQ(status->statuses().size(), 1U);
    EXPECT_EQ(status->statuses()[0].first, root / "ignored" / "x.txt");
    EXPECT_EQ(checker->performs.load(), 0);
}

} // namespace
} // namespace korvana::sync
