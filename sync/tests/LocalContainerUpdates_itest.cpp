// Refreshing containers from real files (the updater and its persister), the
// container factory, the content hash recalculation and the update forwarder.

#include "support/ItemValues.h"
#include "support/TempFolder.h"

#include <KorvanaSync/hashes/FileContentHashProvider.h>
#include <KorvanaSync/persistence/KvLocalContainerUpdaterPersister.h>
#include <KorvanaSync/persistence/LocalContainerUpdater.h>
#include <KorvanaSync/persistence/LocalPersistableContainerFactory.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/PersistenceUpdateForwarder.h>

#include <KorvanaPlatform/OwnWriteRegistry.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using platform::Database;
using testing::RecordingPersistenceDelegate;
using testing::TempFolder;
using testing::writeFile;

// Upper bound for each wait on work that runs on another thread. A completion that gets lost makes
// the wait return false and the test fail, instead of hanging the whole run.
constexpr auto updateWaitLimit = std::chrono::seconds(10);

class UpdatesTest : public ::testing::Test {
protected:
    // A failing ASSERT here makes gtest skip the test body, so the tests can use the manager and
    // both ids without checking them again.
    void SetUp() override
    {
        fs::create_directories(root / "a");
        writeFile(root / "a" / "f.txt", "hello");
        // The recording delegate is handed over at creation, so it also sees what the fixture
        // persists below. A test that examines reports has to empty it first.
        auto made = PersistenceManager::make(temp.path() / "db.sqlite", PersistenceManager::defaultConfiguration(), delegate);
        ASSERT_TRUE(made.has_value());
        manager = *made;
        auto rootContainer = LocalPersistableContainerFactory::container(root, root, *manager, false);
        auto directory = LocalPersistableContainerFactory::container(root / "a", root, *manager, false);
        ASSERT_TRUE(rootContainer && directory);
        ASSERT_TRUE(manager->persist(rootContainer->get(), nullptr, false));
        ASSERT_TRUE(manager->persist(directory->get(), nullptr, false));
        rootId = (*rootContainer)->item().identifier().string();
        directoryId = (*directory)->item().identifier().string();
    }
    // The body of the destructor runs before the members are destroyed, so the database is closed
    // by its path while the folder object and the manager still exist.
    ~UpdatesTest() override { PersistenceManager::closeDatabase(temp.path() / "db.sqlite"); }

    // Returns the first value of the query. A failed read and a query without a value both give
    // -1, which none of the expected counts or sizes equals, so a broken query cannot pass for an
    // empty table.
    std::int64_t count(const std::string& sql)
    {
        return manager->databasePool()->read([&](Database& db) { return db.fetchValue<std::int64_t>(sql).value_or(-1); })
            .value_or(-1);
    }

    // Has to stay above root, whose initializer calls temp.path(). Members are destroyed in
    // reverse order, so the folder object also outlives the manager.
    TempFolder temp;
    fs::path root = temp.path() / "Korvana";
    std::shared_ptr<RecordingPersistenceDelegate> delegate = std::make_shared<RecordingPersistenceDelegate>();
    std::shared_ptr<PersistenceManager> manager;
    std::string rootId;
    std::string directoryId;
};

TEST_F(UpdatesTest, TheFactoryPicksTheKindAndStoresTheComputedContentHashTree)
{
    // The last argument asks for the content hash tree to be computed and stored. The tests that
    // pass false start from a container without that work and put their own hash rows in place.
    auto file = LocalPersistableContainerFactory::container(root / "a" / "f.txt", {std::nullopt, std::nullopt}, root,
                                                            *manager, true);
    ASSERT_TRUE(file.has_value()) << file.error().description();
    auto* fileContainer = dynamic_cast<LocalFileContainer*>(file->get());
    ASSERT_NE(fileContainer, nullptr);
    auto stored = manager->fetchTopLevelFileContentHash(fileContainer->item().identifier(), HashLocation::local);
    // Two separate checks: the outer value is empty when the read failed, the inner one when there
    // is no stored hash. The comparison below also fails if the container itself has no hash,
    // since an empty optional does not equal a string.
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(fileContainer->topLevelContentHashValue(), (*stored)->string());

    auto directory = LocalPersistableContainerFactory::container(root / "a", {std::nullopt, std::nullopt}, root, *manager, true);
    ASSERT_TRUE(directory);
    EXPECT_NE(dynamic_cast<LocalDirectoryContainer*>(directory->get()), nullptr);
    // Hashing was requested for the folder as well, yet a directory has no content hash, so the
    // request succeeds and the value stays empty.
    EXPECT_FALSE((*directory)->topLevelContentHashValue());

    // A path that does not exist gives an error result, not a container of some default kind.
    auto missing = LocalPersistableContainerFactory::container(root / "nope", root, *manager, true);
    EXPECT_FALSE(missing);
}

TEST_F(UpdatesTest, TheUpdaterWritesOnlyWhenItsConditionHoldsAndResetsHashesOfItemsWithoutMetaHash)
{
    auto made = LocalPersistableContainerFactory::container(root / "a" / "f.txt", root, *manager, false);
    ASSERT_TRUE(made);
    auto& file = dynamic_cast<LocalFileContainer&>(**made);
    const std::string fileId = file.item().identifier().string();
    ASSERT_TRUE(manager->persist(&file, nullptr, false));
    // Hand-made rows that show whether a reset took place: one folder hash each for the root and
    // for a, and one top node for the file. The steps below count them, expecting 2 and 1 before
    // the reset and 0 after it.
    ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
        db.execute("INSERT INTO single_level_hash VALUES ('local', 'd_chash', ?, 'c'), ('local', 'd_chash', ?, 'c')",
                   rootId, directoryId);
        db.execute("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', ?, 0, 0, 'h')", fileId);
    }));
    // Discards the reports that the setup caused, so that each later take() shows what the updater
    // did since the one before.
    delegate->take();
    LocalContainerUpdater updater(root, std::make_shared<KvLocalContainerUpdaterPersister>(manager));
    const auto meta = std::make_shared<FileMetaHash>(FileMetaHash::fromStored(file.item().identifier(), HashLocation::local, "m"));

    // Meta hash present, parent path unchanged: nothing written, nothing reset.
    file.setMetaHash(meta);
    // Neither half of the condition holds: the meta hash was set just above, and the file still
    // lies in a. The update still counts as a success, because not writing is a valid outcome.
    ASSERT_TRUE(updater.update(file, root / "a" / "f.txt", LocalContainerUpdater::PersistCondition::metaHashMissingOrParentPathChanged));
    EXPECT_TRUE(delegate->take().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'"), 2);

    // An ancestor was renamed: the item changed (parent path) but keeps its
    // meta hash, so it is written without a report and without a reset.
    fs::rename(root / "a", root / "b");
    // The container still says a while the new path gives b, and that difference alone makes the
    // item changed. The bytes are the same, so the hash rows remain valid and must survive.
    ASSERT_TRUE(updater.update(file, root / "b" / "f.txt", LocalContainerUpdater::PersistCondition::itemChanged));
    EXPECT_TRUE(file.metaHashValue());
    EXPECT_TRUE(delegate->take().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_item WHERE parent_path = 'b'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash"), 1);

    // `never` keeps the refresh in memory.
    writeFile(root / "b" / "f.txt", "changed content");
    // The new text has 15 bytes against the 5 of "hello". The container takes the new size and
    // loses its meta hash, while the row keeps 5. From here on memory and database disagree, which
    // the next step relies on.
    ASSERT_TRUE(updater.update(file, root / "b" / "f.txt", LocalContainerUpdater::PersistCondition::never));
    EXPECT_FALSE(file.metaHashValue()); // the size changed
    EXPECT_EQ(count("SELECT size FROM local_item WHERE id = '" + fileId + "'"), 5);

    // Without a meta hash: written, reported, and the content hashes of the
    // file and of its ancestors dropped.
    ASSERT_TRUE(updater.update(file, root / "b" / "f.txt",
                               LocalContainerUpdater::PersistCondition::metaHashMissingOrParentPathChanged));
    EXPECT_EQ(count("SELECT size FROM local_item WHERE id = '" + fileId + "'"), 15);
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'"), 0);
    auto reported = delegate->take();
    // The folder is reported along with the file, because its content hash went too. The ids are
    // searched for one by one, so the test does not depend on their order or on further ids in the
    // list.
    EXPECT_NE(std::find(reported.begin(), reported.end(), fileId), reported.end());
    EXPECT_NE(std::find(reported.begin(), reported.end(), directoryId), reported.end());

    // A path that cannot be read fails and leaves the container as it was.
    const LocalItem before = file.item();
    EXPECT_FALSE(updater.update(file, root / "gone.txt", LocalContainerUpdater::PersistCondition::itemChanged));
    EXPECT_TRUE(file.item() == before);
}

// A file's content tree stored inside a write batch right after its old
// nodes were deleted leaves the rows that a write of its own leaves: the old
// nodes (a stray partial node among them), the folders' content hashes and the
// file's mark of a missing hash all go, the new top node is stored and the
// mark is taken away again. A row written between the deletion and the store
// is deleted as well.
TEST_F(UpdatesTest, ATreeStoredInABatchRightAfterItsOldNodesWentLeavesWhatAWriteOfItsOwnLeaves)
{
    // The name labels the failure messages and also becomes the file name, so each case works on a
    // new file with an id of its own. The stray node case needs inBatch as well, because its
    // branch asserts that there is a batch mark.
    struct Case {
        const char* name;
        bool inBatch;
        bool strayNodeAfterTheDeletion;
    };
    const Case cases[] = {
        {"alone", false, false},
        {"in a batch", true, false},
        {"in a batch, a node written after the deletion", true, true},
    };
    std::vector<std::string> rowsOfEach;
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        const fs::path path = root / "a" / (std::string(one.name) + ".txt");
        // The bytes are the same in each case, so the hashes are equal and the resulting rows can
        // be compared as text.
        writeFile(path, "the same bytes");
        auto made = LocalPersistableContainerFactory::container(path, root, *manager, false);
        ASSERT_TRUE(made);
        const std::string fileId = (*made)->item().identifier().string();
        ASSERT_TRUE(manager->persist(made->get(), nullptr, false));
        // Seeded again in each round, because the previous store removed the folder's hash. The
        // words "stale" and, further down, "stray" stand in the hash column so that a leftover row
        // can be found by searching the text.
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            db.execute("INSERT INTO single_level_hash VALUES ('local', 'd_chash', ?, 'c')", directoryId);
            db.execute("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', ?, 0, 0, 'stale top'), "
                       "('local', 'f_partial_chash', ?, 1, 3, 'stale part')",
                       fileId, fileId);
        }));
        const ItemIdentifier identifier((*made)->item().identifier());
        auto tree = FileContentHashTree::compute(identifier, path);
        ASSERT_TRUE(tree);
        // An ASSERT that fails in here leaves just this lambda, not the test. The test goes on to
        // read the rows, and the comparisons after that may then report further failures.
        const auto store = [&] {
            if (!one.strayNodeAfterTheDeletion) {
                auto stored = LocalFileContainer::storeContentHashTree(*manager, identifier, *tree);
                ASSERT_TRUE(stored) << stored.error().description();
                return;
            }
            // The deletion as the store makes it, then a write before the tree.
            ASSERT_TRUE(manager->deleteFileContentHashes(identifier, HashLocation::local, true));
            // The mark has to be taken after the deletion and before the stray insert. When it is
            // handed to persist, another write has happened since, so the earlier deletion no
            // longer proves that the old nodes are gone.
            const auto deletedAt = currentBatchMark(*manager);
            ASSERT_TRUE(deletedAt);
            ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
                // Uses block 4 where the stale part used block 3, so this is a separate row and
                // not a rewrite of a deleted one.
                db.execute("INSERT INTO multi_level_hash VALUES ('local', 'f_partial_chash', ?, 1, 4, 'stray')", fileId);
            }));
            ASSERT_TRUE(manager->persist(*tree, deletedAt));
        };
        if (one.inBatch) {
            ASSERT_TRUE(performBatch(*manager, store));
        } else {
            store();
        }
        // Flattens the outcome into one string, such as "local f_top_level_chash 0 0 H; missing 0
        // folder hashes 0" for a single node with hash H. The item id is left out because it
        // differs between the cases, and the ordering keeps the text independent of insertion
        // order. A count that cannot be read shows as -1.
        const auto rows = manager->databasePool()->read([&](Database& db) {
            std::string text;
            for (const auto& row : db.prepare("SELECT lr, type, level, block, hash FROM multi_level_hash WHERE item_id = ? "
                                              "ORDER BY lr, type, level, block")
                                       .arguments(fileId)
                                       .fetchAll()) {
                text += row.get<std::string>("lr") + " " + row.get<std::string>("type") + " " +
                        std::to_string(row.get<std::int64_t>("level")) + " " +
                        std::to_string(row.get<std::int64_t>("block")) + " " + row.get<std::string>("hash") + ";";
            }
            text += " missing " + std::to_string(db.fetchValue<std::int64_t>(
                                                       "SELECT COUNT(*) FROM local_file_without_content_hash WHERE item_id = ?",
                                                       fileId)
                                                       .value_or(-1));
            text += " folder hashes " +
                    std::to_string(db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM single_level_hash WHERE item_id = ?",
                                                               directoryId)
                                       .value_or(-1));
            return text;
        });
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->find("stale"), std::string::npos) << *rows;
        EXPECT_EQ(rows->find("stray"), std::string::npos) << *rows;
        rowsOfEach.push_back(*rows);
    }
    // Comparing the cases with each other would also pass if all of them went wrong in the same
    // way, so the first one is checked against fixed expectations: a top node exists, the mark is
    // gone and the folder hash is gone.
    EXPECT_NE(rowsOfEach.front().find("local f_top_level_chash 0 0 "), std::string::npos) << rowsOfEach.front();
    EXPECT_NE(rowsOfEach.front().find("missing 0 folder hashes 0"), std::string::npos) << rowsOfEach.front();
    for (const auto& rows : rowsOfEach) {
        EXPECT_EQ(rows, rowsOfEach.front());
    }
}

// While the engine writes in a folder (a download's temporary made there),
// the folder's passing time is not stored as its own: a read-only server
// folder would take it for the user's change. A change made afterwards is.
TEST_F(UpdatesTest, AFoldersTimeIsNotTakenWhileTheEngineWritesInIt)
{
    const fs::path folder = root / "a";
    // The first entry leaves the access time alone, the second moves the modification time far
    // into the past. Any later write in the folder then shifts the time visibly, even on a file
    // system with coarse timestamps.
    const struct timespec earlier[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), earlier, 0), 0);
    auto made = LocalPersistableContainerFactory::container(folder, root, *manager, false);
    ASSERT_TRUE(made);
    auto& directory = **made;
    ASSERT_TRUE(manager->persist(&directory, nullptr, false));
    const common::Date stored = directory.item().modificationTime();
    // Reads the time back from the database. A failed read and a missing row both give an empty
    // optional, which does not equal a date, so the comparisons fail in either case.
    const auto storedTime = [&] {
        auto item = manager->fetchLocalItem(directory.item().identifier());
        return item && *item ? std::optional((*item)->modificationTime()) : std::nullopt;
    };
    ASSERT_EQ(storedTime(), stored);
    LocalContainerUpdater updater(root, std::make_shared<KvLocalContainerUpdaterPersister>(manager));

    {
        // The folder counts as being written by the engine as long as this object lives, so both
        // the write and the update have to stay inside the block.
        const platform::OwnWriteRegistry::Scope engine(folder);
        writeFile(folder / "being-written", "x");
        // Creating the file moved the folder's time on disk, but the update succeeds and keeps the
        // old one, in the container as well as in the row.
        ASSERT_TRUE(updater.update(directory, folder, LocalContainerUpdater::PersistCondition::itemChanged));
        EXPECT_EQ(directory.item().modificationTime(), stored);
        EXPECT_EQ(storedTime(), stored);
    }

    // The scope has ended, so the time change caused by this new entry is taken over. The test
    // compares the row with the container, since the exact new time is not known in advance.
    writeFile(folder / "users.txt", "y");
    ASSERT_TRUE(updater.update(directory, folder, LocalContainerUpdater::PersistCondition::itemChanged));
    EXPECT_NE(directory.item().modificationTime(), stored);
    EXPECT_EQ(storedTime(), directory.item().modificationTime());
}

/// Computes the tree on a pool thread and completes on the given queue.
class ThreadedProvider final : public FileContentHashProviding {
public:
    std::shared_ptr<common::Cancelable> topLevelContentHash(const ItemIdentifier& itemIdentifier, const fs::path& url,
                                                            std::shared_ptr<platform::DispatchQueue> completionQueue,
                                                            CompletionHandler completionHandler) override
    {
        // Captures by copy, which for the reference parameters copies the objects they refer to.
        // The method returns at once, so references to the caller's arguments might no longer be
        // valid when the job runs.
        platform::DispatchQueue::global()->async([=] {
            auto tree = FileContentHashTree::compute(itemIdentifier, url);
            TopLevelResult result = tree ? TopLevelResult(std::make_shared<FileContentHash>(tree->topLevelHash()))
                                         : TopLevelResult(std::unexpected(tree.error().toSyncResolverError()));
            // The handler is passed on to the completion queue and not called on the pool thread,
            // because the test is about the order of events on that queue.
            completionQueue->async([completionHandler, result] { completionHandler(result); });
        });
        // There is no handle for cancelling; the test that uses this provider discards the result.
        return nullptr;
    }
};

TEST_F(UpdatesTest, RecalculationReplacesTheContentHashOnTheCompletionQueueBeforeTheCallerRuns)
{
    auto made = LocalPersistableContainerFactory::container(root / "a" / "f.txt", root, *manager, true);
    ASSERT_TRUE(made);
    auto& file = dynamic_cast<LocalFileContainer&>(**made);
    const auto oldValue = file.topLevelContentHashValue();
    writeFile(root / "a" / "f.txt", "patched");
    // Computed directly from the new bytes, independently of the provider, so the test has its own
    // value to compare with.
    auto expected = FileContentHashTree::compute(file.item().identifier(), root / "a" / "f.txt");
    ASSERT_TRUE(expected);

    ThreadedProvider provider;
    auto queue = platform::DispatchQueue::create("recalculation-test");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<std::string>> seen;
    // Starts one recalculation and waits for its completion. The handler may run before the wait
    // begins; the predicate looks at seen, so an early notification is not lost.
    const auto recalculate = [&](const fs::path& url) {
        (void)file.recalculateContentHash(url, provider, queue, [&](FileContentHashProviding::TopLevelResult) {
            std::lock_guard lock(mutex);
            seen.push_back(file.topLevelContentHashValue()); // already replaced here
            changed.notify_all();
        });
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, updateWaitLimit, [&] { return !seen.empty(); });
    };
    ASSERT_TRUE(recalculate(root / "a" / "f.txt"));
    EXPECT_EQ(seen.front(), expected->topLevelHash().string());
    EXPECT_NE(seen.front(), oldValue);
    // Without this the old entry would satisfy the predicate at once, and the second call would
    // return before its own completion.
    seen.clear();
    // When the file cannot be hashed, the container's value becomes empty. The hash of the earlier
    // content is not kept.
    ASSERT_TRUE(recalculate(root / "a" / "missing.txt"));
    EXPECT_EQ(seen.front(), std::nullopt);
}

TEST_F(UpdatesTest, RecalculationKeepsTheContainerAliveUntilItsCompletionRanAfterACancel)
{
    auto made = LocalPersistableContainerFactory::container(root / "a" / "f.txt", root, *manager, false);
    ASSERT_TRUE(made);
    // Allocated apart from its control block, so that letting go of the last
    // owner frees its memory at once (a use after that is an error the
    // address sanitizer reports).
    std::shared_ptr<LocalFileContainer> file(new LocalFileContainer(dynamic_cast<const LocalFileContainer&>(**made)));
    // Lets go of the factory's container. The copy above is independent of it, and from here on
    // file is the test's one owner of the object being watched.
    made->reset();
    const std::weak_ptr<LocalFileContainer> watched = file;

    // The completion queue is held up until the container has been let go.
    auto queue = platform::DispatchQueue::create("recalculation-lifetime-test");
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::optional<FileContentHashProviding::TopLevelResult> outcome;
    // Occupies the queue until released is set, so the completion cannot run before the test has
    // dropped its owner. The wait gives up the mutex while it sleeps, which lets the test set the
    // flag.
    queue->async([&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, updateWaitLimit, [&] { return released; });
    });
    FileContentHashProvider provider(manager);
    auto handle = file->recalculateContentHash(root / "a" / "f.txt", provider, queue,
                                               [&](FileContentHashProviding::TopLevelResult result) {
                                                   std::lock_guard lock(mutex);
                                                   outcome = std::move(result);
                                                   changed.notify_all();
                                               });
    // The provider may return no handle, so it is checked first. Cancelling does not remove the
    // completion: the test still waits for an outcome below.
    if (handle) {
        handle->cancel();
    }
    file.reset();
    EXPECT_FALSE(watched.expired()); // the request holds it
    {
        // The flag is set under the mutex, so the job on the queue either sees it when it checks
        // or is already waiting for the notification.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, updateWaitLimit, [&] { return outcome.has_value(); }));
    // Has to be released before the sync below, which waits for the queue: a job there that needed
    // this mutex would otherwise block both sides.
    lock.unlock();
    // The request lets go once the completion has run on the queue.
    queue->sync([] {});
    EXPECT_TRUE(watched.expired());
}

// Decides by the id alone: "bad" gives unknown and everything else synced. The two items of the
// test therefore take different paths through the translation of the status.
class FakeService final : public ItemSyncStatusService {
public:
    ItemSyncStatusCases status(const ItemIdentifier& forLocalIdentifier, const fs::path&) override
    {
        return forLocalIdentifier.string() == "bad" ? ItemSyncStatusCases::unknown : ItemSyncStatusCases::synced;
    }
};

// Collects what both fakes hear, guarded by one mutex because the calls arrive on the forwarder's
// queue while the test reads. The fakes keep a plain reference, so this object has to outlive
// them.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> observed;
    std::vector<std::pair<fs::path, KvItemSyncStatus>> delegated;
    // Starts as true and is combined with each delegate call, so one call from elsewhere turns it
    // false for good. It says something only after at least one call has come in.
    bool onForwarderQueue = true;
};

class FakeObserver final : public ItemSyncStatusObserverable {
public:
    explicit FakeObserver(Reports& reports)
        : reports_(reports)
    {
    }
    void addObservation(const ItemSyncStatusObservation&) override {}
    bool hasObservation(const std::string&) override { return false; }
    bool hasChildrenObserving(const std::string&) override { return false; }
    void removeObservation(const std::string&) override {}
    void statusChanged(const ItemIdentifier& forLocalIdenfier, ItemSyncStatusCases) override
    {
        std::lock_guard lock(reports_.mutex);
        reports_.observed.push_back(forLocalIdenfier.string());
        reports_.changed.notify_all();
    }

private:
    Reports& reports_;
};

class FakeStatusDelegate final : public SyncStatusDelegate {
public:
    explicit FakeStatusDelegate(Reports& reports)
        : reports_(reports)
    {
    }
    void itemStatusChanged(const fs::path& atURL, KvItemSyncStatus status) override
    {
        std::lock_guard lock(reports_.mutex);
        const auto current = platform::DispatchQueue::current();
        // The current queue may be null on a thread that runs no queue, so it is tested before its
        // label is read.
        reports_.onForwarderQueue = reports_.onForwarderQueue && current && current->label() == "PersistenceUpdateForwarder";
        reports_.delegated.emplace_back(atURL, status);
        reports_.changed.notify_all();
    }
    void syncStatusChanged(const SyncStatus&) override {}
    bool shouldIgnoreItem(const fs::path&) override { return false; }
    bool isRegularRemoteDirectory(const std::string&, const std::string&) override { return true; }
    bool isRemotePathInUserArea(const std::string&, const std::string&) override { return true; }
    void syncEventOccurred(const SyncEvent&) override {}

private:
    Reports& reports_;
};

TEST(PersistenceUpdateForwarderTest, ReportsTheComputedStatusToObserverAndDelegateOnItsQueueInOrder)
{
    Reports reports;
    const fs::path root = "/sync/root";
    auto statusDelegate = std::make_shared<FakeStatusDelegate>(reports);
    auto forwarder = PersistenceUpdateForwarder::make(root, statusDelegate);
    // The reported path is built from the root, the parent path "docs" and the name "f.txt", which
    // gives /sync/root/docs/f.txt.
    const LocalItem file(ItemIdentifier("f"), "f.txt", ItemIdentifier("d"), "docs", 3, ItemType::file,
                         common::Date(std::chrono::seconds(1)), std::nullopt, 2, false);
    const LocalItem bad(ItemIdentifier("bad"), "x", ItemIdentifier("d"), "docs", std::nullopt, ItemType::directory,
                        common::Date(std::chrono::seconds(1)), std::nullopt, 2, false);

    // That this one is dropped shows in the list below, where "f" appears once before "bad"
    // although it was sent twice.
    forwarder->localItemWasUpdated(file); // no service yet: dropped
    forwarder->setItemSyncStatusService(std::make_shared<FakeService>());
    forwarder->setItemSyncStatusObserver(std::make_shared<FakeObserver>(reports));
    forwarder->localItemWasUpdated(file);
    forwarder->localItemWasUpdated(bad);
    {
        std::unique_lock lock(reports.mutex);
        // Waits for the delegate's second call and then reads the observer's list. This relies on
        // the observer being told before the delegate for each item.
        ASSERT_TRUE(reports.changed.wait_for(lock, updateWaitLimit, [&] { return reports.delegated.size() == 2; }));
        EXPECT_EQ(reports.observed, (std::vector<std::string>{"f", "bad"}));
        EXPECT_EQ(reports.delegated[0].first, root / "docs" / "f.txt");
        EXPECT_EQ(reports.delegated[0].second, KvItemSyncStatus::synced);
        EXPECT_EQ(reports.delegated[1].second, KvItemSyncStatus::error); // unknown shows as error
        EXPECT_TRUE(reports.onForwarderQueue);
    }

    // The items of a committed batch come together and are reported in
    // their order.
    const std::vector<LocalItem> batch{bad, file};
    forwarder->localItemsWereUpdated(batch);
    {
        std::unique_lock lock(reports.mutex);
        ASSERT_TRUE(reports.changed.wait_for(lock, updateWaitLimit, [&] { return reports.delegated.size() == 4; }));
        EXPECT_EQ(reports.observed, (std::vector<std::string>{"f", "bad", "bad", "f"}));
        EXPECT_EQ(reports.delegated[2].second, KvItemSyncStatus::error);
        EXPECT_EQ(reports.delegated[3].first, root / "docs" / "f.txt");
        EXPECT_EQ(reports.delegated[3].second, KvItemSyncStatus::synced);
        EXPECT_TRUE(reports.onForwarderQueue);
    }

    // The delegate is held weakly: once gone, only the observer hears.
    statusDelegate.reset();
    forwarder->localItemWasUpdated(file);
    std::unique_lock lock(reports.mutex);
    // The wait is now on the observer, whose list grows from 4 to 5, because the delegate's count
    // stays at 4 and would give no signal.
    ASSERT_TRUE(reports.changed.wait_for(lock, updateWaitLimit, [&] { return reports.observed.size() == 5; }));
    EXPECT_EQ(reports.delegated.size(), 4U);
}

} // namespace
} // namespace korvana::sync
