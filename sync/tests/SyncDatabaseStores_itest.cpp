// The hash store with its invalidation, the non-readable items, error
// propagation, item status, tracked uploads and directory creations without
// answer, on real SQLite files, with the badge reports they hand to the
// delegate.

#include "persistence/DatabaseDate.h"
#include "persistence/StoreSupport.h"
#include "persistence/TableDefinitions.h"
#include "support/ItemValues.h"
#include "support/TempFolder.h"

#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/APIItemWithHash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using platform::Database;
using testing::RecordingPersistenceDelegate;
using testing::TempFolder;
using testing::localItemValue;
using testing::persistItemValue;
using testing::remoteItemValue;

/// Every row of the stored listing with its row id, each value quoted with its type.
std::vector<std::string> apiItemRows(PersistenceManager& store)
{
    // The read result carries an error when the database could not be read. The helper then
    // records a failed expectation and returns an empty list, so a caller that compares two dumps
    // has still failed even if both came back empty.
    auto read = store.databasePool()->read([](Database& db) {
        std::vector<std::string> rows;
        // quote() writes text in quotes, numbers bare and a null as the word NULL, so 12 and '12'
        // show as different. It also keeps the line whole: concatenating a bare null would turn
        // the entire line into null. Ordering by rowid makes a replaced row that got a new row id
        // move or change in the dump.
        for (const auto& row : db.fetchAll(
                 "SELECT rowid || '|' || quote(remote_id) || '|' || quote(parent_remote_id) || '|' || quote(path) || "
                 "'|' || quote(name) || '|' || quote(size) || '|' || quote(type) || '|' || quote(mtime) || '|' || "
                 "quote(name_hash) || '|' || quote(top_level_content_hash) || '|' || quote(meta_hash) || '|' || "
                 "quote(meta_only_hash) || '|' || quote(writable) || '|' || quote(readable) || '|' || "
                 "quote(teamfolder) AS dump FROM api_item ORDER BY rowid")) {
            rows.push_back(row.get<std::string>("dump"));
        }
        return rows;
    });
    EXPECT_TRUE(read.has_value());
    return read.value_or(std::vector<std::string>{});
}

/// Stores local 1 (root) > 2 (dir) > 3 (file), linked to remote r1 > r2 > r3.
void storeLinkedTree(PersistenceManager& store)
{
    // The remote rows are written first and parents come before children, because the local items
    // stored afterwards carry links to r1, r2 and r3.
    ASSERT_TRUE(store.databasePool()->write([](Database& db) {
        // The last argument leaves the root without a name hash, unlike r2 and r3. The meta hash
        // calculator test depends on this: it expects calculators for r2 and r3 but none for r1,
        // nor for local item 1, which is linked to it.
        RemoteDirectoryContainer(remoteItemValue("r1", std::nullopt, "root", ItemType::directory, std::nullopt), nullptr,
                                 nullptr)
            .persist(db);
        RemoteDirectoryContainer(remoteItemValue("r2", "r1", "dir", ItemType::directory), nullptr, nullptr).persist(db);
        RemoteFileContainer(remoteItemValue("r3", "r2", "file", ItemType::file), nullptr, nullptr).persist(db);
    }));
    // The number before the remote identifier is the tree level: 0 for the root, 1 for the folder,
    // and 2 for the file stored below. Tests that read by level, or pick places below the top,
    // count on these values.
    for (const auto& item : {localItemValue("1", std::nullopt, "root", ItemType::directory, 0, "r1"),
                             localItemValue("2", "1", "dir", ItemType::directory, 1, "r2")}) {
        LocalDirectoryContainer container(item, nullptr, nullptr);
        ASSERT_TRUE(store.persist(&container, nullptr, false));
    }
    LocalFileContainer file(localItemValue("3", "2", "file", ItemType::file, 2, "r3"), nullptr, nullptr);
    ASSERT_TRUE(store.persist(&file, nullptr, false));
}

/// Local 1 (root) > 2 (dir) > 3 (file), linked to remote r1 > r2 > r3.
class StoreTest : public ::testing::Test {
protected:
    // Builds the state the tests begin with: a new database in a temporary folder, the linked
    // tree, and a recording delegate with nothing in it. Tests may therefore compare the
    // delegate's whole list with what they caused themselves.
    void SetUp() override
    {
        auto made = PersistenceManager::make(path, PersistenceManager::defaultConfiguration(), delegate);
        ASSERT_TRUE(made.has_value());
        manager = *made;
        // A fatal failure inside a helper only leaves that helper. The wrapper makes SetUp stop as
        // well, so no test runs on half a tree.
        ASSERT_NO_FATAL_FAILURE(storeLinkedTree(*manager));
        // Storing the tree may already have been reported to the delegate. Taking the list here
        // empties it, so the first take() in a test returns that test's reports alone.
        delegate->take();
    }
    // The destructor body runs before the members are destroyed, so path is still valid here. The
    // members then go in reverse order, the manager first and the temporary folder last.
    ~StoreTest() override { PersistenceManager::closeDatabase(path); }

    // Runs raw SQL in a write transaction, past the manager's own storing methods. Tests use it to
    // seed rows without causing a report, and to create rows those methods would not write, such
    // as unknown types. A failed assertion here marks the test as failed but returns from this
    // helper alone; the caller goes on.
    void exec(const std::string& sql)
    {
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) { db.execute(sql); }));
    }
    // Gives -1 for a null value, for no row and for a failed read. A count is never negative, so
    // -1 cannot pass for an expected number, not even for an expected 0.
    std::int64_t count(const std::string& sql)
    {
        auto result = manager->databasePool()->read([&](Database& db) { return db.fetchValue<std::int64_t>(sql).value_or(-1); });
        EXPECT_TRUE(result.has_value());
        return result.value_or(-1);
    }
    // Gives an empty string for a null, for no row and for a failed read, and records no failure
    // itself. It is therefore up to the caller to compare the result with a value that is not
    // empty if those cases must be noticed.
    std::string text(const std::string& sql)
    {
        auto result = manager->databasePool()->read([&](Database& db) { return db.fetchValue<std::string>(sql).value_or(""); });
        return result.value_or("");
    }
    /// Stores the local file `id` named `name` in the folder "2".
    void storeFileInDir(const char* id, const char* name)
    {
        // The file has tree level 2 and no remote link. Storing the same id again under another
        // name changes the stored item, which the batch tests use to change one item several
        // times.
        LocalFileContainer file(localItemValue(id, "2", name, ItemType::file, 2, std::nullopt), nullptr, nullptr);
        EXPECT_TRUE(manager->persist(&file, nullptr, true));
    }
    /// Opens the database again with statements that bind at most `limit`
    /// parameters.
    void reopenWithParameterLimit(std::size_t limit)
    {
        // The manager is released and the database closed before it is opened again, because the
        // limit is applied while a connection is prepared. The file itself stays, so the seeded
        // tree is still there afterwards.
        manager.reset();
        PersistenceManager::closeDatabase(path);
        auto configuration = PersistenceManager::defaultConfiguration();
        // The limit is captured by value: the configuration keeps the function and may call it
        // after this helper's parameter is gone.
        configuration.prepareDatabase = [limit](Database& db) { db.setMaximumParameterCount(limit); };
        auto reopened = PersistenceManager::make(path, configuration, delegate);
        ASSERT_TRUE(reopened.has_value());
        manager = *reopened;
    }
    // Seeds directory content hashes for one side, in the column order lr, type, item_id, hash.
    // Since exec reports nothing, a later report about these folders comes from the invalidation
    // under test.
    void directoryHashes(const std::string& lr, std::initializer_list<const char*> ids)
    {
        for (const char* id : ids) {
            exec("INSERT INTO single_level_hash VALUES ('" + lr + "', 'd_chash', '" + id + "', 'c')");
        }
    }

    // The declaration order matters here: path is computed from temp, so temp must be constructed
    // first. It is also destroyed last, after the manager that works on the file in it.
    TempFolder temp;
    fs::path path = temp.path() / "store.sqlite";
    std::shared_ptr<RecordingPersistenceDelegate> delegate = std::make_shared<RecordingPersistenceDelegate>();
    std::shared_ptr<PersistenceManager> manager;
};

// Uses two batches on the same database. The first succeeds and shows when and in which order
// reports come; the second holds one good and one poisoned item, and must lose both and report
// neither.
TEST_F(StoreTest, ABatchTellsTheDelegateAfterItsCommitInOrderAndNobodyWhenItsCommitFails)
{
    // A row named "poison" is refused only when its transaction commits.
    exec("CREATE TABLE guard_parent (id TEXT PRIMARY KEY)");
    // A deferred foreign key is checked at the commit and not after the statement. The parent
    // table stays empty, so the row 'missing' breaks the key, but the insert itself succeeds and
    // the failure first shows when the transaction ends.
    exec("CREATE TABLE guard (parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
    // The trigger ties the broken reference to an item's name. Any test can thus choose, by
    // storing an item called poison, that its otherwise valid batch fails at the commit.
    exec("CREATE TRIGGER poison_commit AFTER INSERT ON local_item WHEN NEW.name = 'poison' "
         "BEGIN INSERT INTO guard VALUES ('missing'); END");
    const auto store = [&](const char* id, const char* name) { storeFileInDir(id, name); };

    std::vector<std::string> heardInside;
    bool seenInside = false;
    // Item 5 is stored before item 4 so that the order of storing differs from the order of the
    // identifiers. The expected report 5, 4 would fail if reports were sorted by identifier.
    const auto committed = performBatch(*manager, [&] {
        store("5", "b");
        store("4", "a");
        // The list is taken while the batch is still open. Whatever the delegate had heard too
        // early would land in heardInside, and could not be mistaken for a report that followed
        // the commit.
        heardInside = delegate->take();
        seenInside = manager->fetchLocalItem(ItemIdentifier("5"))->has_value();
    });
    ASSERT_TRUE(committed.has_value()) << committed.error().description();
    EXPECT_TRUE(heardInside.empty()) << "told before the commit";
    EXPECT_TRUE(seenInside) << "the batch reads what it wrote";
    EXPECT_EQ(delegate->take(), (std::vector<std::string>{"5", "4"}));

    const auto failed = performBatch(*manager, [&] {
        store("6", "c");
        store("7", "poison");
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), SyncResolverError::Kind::databaseError);
    EXPECT_TRUE(delegate->take().empty());
    // Item 6 was valid and stored without error, yet it must be gone too: the batch is one
    // transaction, and the failed commit takes back both rows.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_item WHERE id IN ('6', '7')"), 0);
}

// Stores 5:b, 4:a, 5:b2, 6:c and 4:a2 in one batch. Item 5 keeps its first place and is told as
// b2, item 4 keeps the second as a2, and 6 comes third, so five changes give three reports.
TEST_F(StoreTest, AnItemChangedSeveralTimesInABatchIsToldOnceInItsFirstPlaceWithItsLatestState)
{
    // Overrides the callback for a single item only. It still hears of a batch of three items, so
    // a delegate without its own callback for lists gets the items one after another through this
    // one.
    struct NameRecorder final : PersistenceManagerDelegate {
        void localItemWasUpdated(const LocalItem& item) override
        {
            heard.push_back(item.identifier().string() + ":" + item.name());
        }
        std::vector<std::string> heard;
    };
    const auto names = std::make_shared<NameRecorder>();
    // Replaces the fixture's delegate, so from here on the reports go to this recorder and the
    // fixture's recording stays as it is.
    manager->setDelegate(names);
    const auto store = [&](const char* id, const char* name) { storeFileInDir(id, name); };
    ASSERT_TRUE(performBatch(*manager, [&] {
        store("5", "b");
        store("4", "a");
        store("5", "b2");
        store("6", "c");
        store("4", "a2");
    }));
    EXPECT_EQ(names->heard, (std::vector<std::string>{"5:b2", "4:a2", "6:c"}));

    // Outside a batch every change is told as it happens.
    names->heard.clear();
    store("5", "b3");
    store("5", "b4");
    EXPECT_EQ(names->heard, (std::vector<std::string>{"5:b3", "5:b4"}));
}

// Puts one batch inside another and watches it from three sides: the inner result, a second
// thread's view of the database, and the lists given to the delegate. The second half makes the
// outer commit fail, to show that the inner batch's success was not final.
TEST_F(StoreTest, ABatchInsideABatchJoinsItAndEachDelegateHearsOfTheBatchsItemsAtOnce)
{
    // Keeps the grouping of the reports and not just the identifiers. A list becomes one run and a
    // single item a run of one, so {5, 4, 6} in one run differs from three separate runs.
    struct RunRecorder final : PersistenceManagerDelegate {
        void localItemWasUpdated(const LocalItem& item) override { runs.push_back({item.identifier().string()}); }
        void localItemsWereUpdated(std::span<const LocalItem> items) override
        {
            std::vector<std::string> run;
            for (const auto& item : items) {
                run.push_back(item.identifier().string());
            }
            runs.push_back(std::move(run));
        }
        std::vector<std::vector<std::string>> runs;
    };
    const auto runs = std::make_shared<RunRecorder>();
    manager->setDelegate(runs);
    const auto store = [&](const char* id, const char* name) { storeFileInDir(id, name); };
    // Starts at -1, so that the expected 0 can only come from the thread's own count and not from
    // a thread that wrote nothing.
    std::int64_t seenByOthersInside = -1;
    ASSERT_TRUE(performBatch(*manager, [&] {
        store("5", "b");
        const auto inner = performBatch(*manager, [&] { store("4", "a"); });
        EXPECT_TRUE(inner.has_value());
        // The count runs on another thread because the batch's own thread reads its uncommitted
        // rows. The thread is joined at once, inside the outer batch, so the variables it refers
        // to are alive and the outer transaction is certainly still open.
        std::thread other([&] { seenByOthersInside = count("SELECT COUNT(*) FROM local_item WHERE id IN ('4', '5')"); });
        other.join();
        store("6", "c");
    }));
    EXPECT_EQ(seenByOthersInside, 0) << "the inner batch is committed with the outer one";
    EXPECT_EQ(runs->runs, (std::vector<std::vector<std::string>>{{"5", "4", "6"}}));

    // A single item is told alone; an inner batch is lost with the outer one.
    runs->runs.clear();
    ASSERT_TRUE(performBatch(*manager, [&] { store("7", "d"); }));
    EXPECT_EQ(runs->runs, (std::vector<std::vector<std::string>>{{"7"}}));
    exec("CREATE TABLE guard_parent (id TEXT PRIMARY KEY)");
    exec("CREATE TABLE guard (parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
    exec("CREATE TRIGGER poison_commit AFTER INSERT ON local_item WHEN NEW.name = 'poison' "
         "BEGIN INSERT INTO guard VALUES ('missing'); END");
    runs->runs.clear();
    // The inner batch returns success after storing 8, and the outer one then stores the poisoned
    // 9. When the outer commit fails, 8 is rolled back with it, so the success of an inner batch
    // says nothing about what is finally stored.
    ASSERT_FALSE(performBatch(*manager, [&] {
        EXPECT_TRUE(performBatch(*manager, [&] { store("8", "e"); }));
        store("9", "poison");
    }));
    EXPECT_TRUE(runs->runs.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_item WHERE id IN ('8', '9')"), 0);
}

// The recorder works in two steps. localItemsAreBeingCommitted runs before the commit, inside the
// transaction, and the function it returns runs after a successful commit. The test checks the
// first step through rows in the table derived and the second through the list after.
TEST_F(StoreTest, ADelegateThatWorksInsideTheBatchIsCommittedWithItAndHearsOfTheCommitAfterIt)
{
    // The delegate writes a row per item inside the batch's transaction,
    // looks at what another thread sees meanwhile, and answers what to run
    // once the batch has committed.
    struct InsideRecorder final : PersistenceManagerDelegate {
        // Takes the way to look at the database from outside as a function, because the recorder
        // has no access to the fixture's count helper.
        InsideRecorder(std::shared_ptr<PersistenceManager> store, std::function<std::int64_t()> seen)
            : manager(std::move(store))
            , othersSee(std::move(seen))
        {
        }
        void localItemWasUpdated(const LocalItem& item) override { after.push_back("alone " + item.identifier().string()); }
        // The items come in the order they were first stored, so storing 5 and then 4 gives the
        // string 54. As the returned function takes over the report, neither item is also told
        // alone: the expected list holds the single entry committed 54.
        std::function<void()> localItemsAreBeingCommitted(std::span<const LocalItem> items) override
        {
            std::string ids;
            for (const auto& item : items) {
                ids += item.identifier().string();
                // The write joins the batch's open transaction. That is why the derived rows
                // appear with the items on success, and are gone with them when the commit fails.
                EXPECT_TRUE(manager->databasePool()->write([&](Database& db) {
                    db.execute("INSERT INTO derived VALUES (?)", item.identifier().string());
                }));
            }
            std::thread other([&] { seenByOthersInside = othersSee(); });
            other.join();
            // The identifiers are captured by value, since the returned function runs after this
            // method has ended and the local string no longer exists.
            return [this, ids] { after.push_back("committed " + ids); };
        }
        std::shared_ptr<PersistenceManager> manager;
        std::function<std::int64_t()> othersSee;
        std::int64_t seenByOthersInside = -1;
        std::vector<std::string> after;
    };
    const auto inside = std::make_shared<InsideRecorder>(
        manager, [&] { return count("SELECT COUNT(*) FROM local_item WHERE id = '5'"); });
    manager->setDelegate(inside);
    exec("CREATE TABLE derived (id TEXT)");
    exec("CREATE TABLE guard_parent (id TEXT PRIMARY KEY)");
    exec("CREATE TABLE guard (parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)");
    exec("CREATE TRIGGER poison_commit AFTER INSERT ON local_item WHEN NEW.name = 'poison' "
         "BEGIN INSERT INTO guard VALUES ('missing'); END");
    const auto store = [&](const char* id, const char* name) { storeFileInDir(id, name); };

    ASSERT_TRUE(performBatch(*manager, [&] {
        store("5", "b");
        store("4", "a");
        EXPECT_TRUE(inside->after.empty());
    }));
    EXPECT_EQ(inside->seenByOthersInside, 0) << "told before the commit";
    EXPECT_EQ(inside->after, (std::vector<std::string>{"committed 54"})) << "and once more after it, only";
    // The table derived has no key that would reject duplicates, so the count of 2 also shows that
    // the callback was given each of the two items once.
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived WHERE id IN ('5', '4')"), 2);

    // A failed commit drops what the delegate wrote and tells it nothing.
    inside->after.clear();
    // Here too the callback may write its rows before the commit is tried. What must not happen is
    // that the returned function runs, so after stays empty, and the rows for 6 and 7 must be
    // rolled back.
    ASSERT_FALSE(performBatch(*manager, [&] {
        store("6", "c");
        store("7", "poison");
    }));
    EXPECT_TRUE(inside->after.empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM derived WHERE id IN ('6', '7')"), 0);

    // Outside a batch the change is told after its own commit, as before.
    store("6", "c");
    EXPECT_EQ(inside->after, (std::vector<std::string>{"alone 6"}));
    // The recorder holds the manager, and the manager was given the recorder. Putting the
    // fixture's delegate back undoes the second half of that link before the test ends.
    manager->setDelegate(delegate);
}

// Saves one hash after another and takes the delegate's list after each save, so every report can
// be traced to the save just before it. Skipping a take() would mix the reports of two steps.
TEST_F(StoreTest, SavedHashesAreStoredInLowerCaseAndReportTheLocalItemOfTheirLocation)
{
    ASSERT_TRUE(manager->persist(FileMetaHash::fromStored(ItemIdentifier("3"), HashLocation::local, "ABCDEF"),
                                 ItemIdentifier("3")));
    EXPECT_EQ(text("SELECT hash FROM single_level_hash WHERE item_id = '3' AND type = 'f_mhash'"), "abcdef");
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"3"});

    // A remote hash belongs to the local item linked to the remote item.
    ASSERT_TRUE(manager->persist(DirectoryMetaHash::fromStored(ItemIdentifier("r2"), HashLocation::remote, "AA"),
                                 ItemIdentifier("r2")));
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"2"});

    // The empty directory content hash is stored and read back as the zero hash.
    ASSERT_TRUE(manager->persist(DirectoryContentHash::fromStored(ItemIdentifier("2"), HashLocation::local, ""),
                                 ItemIdentifier("2")));
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"2"});
    auto read = manager->fetchDirectoryContentHash(ItemIdentifier("2"), HashLocation::local);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->hashString(), std::string(40, '0'));
    EXPECT_EQ((*read)->type(), HashType::directoryContentHash);

    // Unknown location: stored with "unkown", nobody told; a key of another
    // location does not find it.
    ASSERT_TRUE(manager->persist(FileMetaHash::fromStored(ItemIdentifier("3"), HashLocation::unknown, "ee"),
                                 ItemIdentifier("3")));
    // The row is counted by its stored side, which is neither local nor remote. That is also why
    // nobody is told: there is no side whose item the hash could belong to.
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE lr = 'unkown'"), 1);
    EXPECT_TRUE(delegate->take().empty());
    auto unknown = manager->fetchFileMetaHash(ItemIdentifier("3"), HashLocation::unknown);
    ASSERT_TRUE(unknown && *unknown);
    EXPECT_EQ((*unknown)->location(), HashLocation::unknown);

    // Tree nodes: only a local top-level node reports.
    ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier("3"), HashLocation::local, ContentHashType::partial,
                                                 "AB", 0, 1)));
    ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier("r3"), HashLocation::remote, ContentHashType::topLevel,
                                                 "cd", 0, 0)));
    // Covers both saves above. The partial node is local but not top level, the other is top level
    // but remote, and neither of the two conditions is enough for a report.
    EXPECT_TRUE(delegate->take().empty());
    // Same key, another type: the node is replaced.
    ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier("3"), HashLocation::local, ContentHashType::topLevel,
                                                 "EF", 0, 1)));
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"3"});
    // The type is not part of the node's key. The partial node AB and the top-level node EF share
    // side, item, level and block, so the second save leaves one row and not two.
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '3'"), 1);
    // Mind the argument order: the constructor takes the block before the level, the reader the
    // level before the block. The node written with 0, 1 is therefore read with 1, 0.
    auto node = manager->fetchFileContentHash(ItemIdentifier("3"), HashLocation::local, 1, 0);
    ASSERT_TRUE(node && *node);
    EXPECT_EQ((*node)->string(), "ef");
    EXPECT_EQ((*node)->type(), HashType::fileTopLevelContentHash);
}

// A container is read with its item and hashes in one statement; it must
// find exactly what the reads of each hash alone find, whatever else is
// stored under the same identifier (the other location, the other kind's
// hashes, a file's lower tree nodes).
TEST_F(StoreTest, AContainerCarriesTheHashesTheSeparateReadsFindAndNoneOfAnotherKindOrLocation)
{
    const ItemIdentifier file("3");
    const ItemIdentifier directory("2");
    // Reads the same items in two ways and compares them: first each hash alone, then the
    // container. Presence is asserted before any hash is dereferenced. An assertion that fails
    // inside this lambda leaves the lambda only, and the stage name in the trace tells which call
    // it was.
    auto sameAsSeparateReads = [&](const char* stage) {
        SCOPED_TRACE(stage);
        auto fileMeta = manager->fetchFileMetaHash(file, HashLocation::local);
        auto fileContent = manager->fetchTopLevelFileContentHash(file, HashLocation::local);
        auto readFile = manager->fetchLocalPersistableContainer(file);
        ASSERT_TRUE(fileMeta && fileContent && readFile && *readFile);
        // The cast checks the class of the container. An item stored as a file must come back as a
        // file container; any other class gives a null pointer and stops the comparison.
        const auto* fileContainer = dynamic_cast<const LocalFileContainer*>(readFile->get());
        ASSERT_NE(fileContainer, nullptr);
        EXPECT_EQ(fileContainer->item(), *manager->fetchLocalItem(file).value());
        ASSERT_EQ(fileContainer->metaHash() != nullptr, *fileMeta != nullptr);
        if (*fileMeta) {
            EXPECT_EQ(fileContainer->metaHash()->hashString(), (*fileMeta)->hashString());
            EXPECT_EQ(fileContainer->metaHash()->location(), HashLocation::local);
            EXPECT_EQ(fileContainer->metaHash()->itemIdentifier(), file);
        }
        ASSERT_EQ(fileContainer->topLevelContentHash() != nullptr, *fileContent != nullptr);
        if (*fileContent) {
            const auto& read = *fileContainer->topLevelContentHash();
            EXPECT_EQ(read.string(), (*fileContent)->string());
            EXPECT_EQ(read.type(), HashType::fileTopLevelContentHash);
            EXPECT_EQ(read.hashLevel(), (*fileContent)->hashLevel());
            EXPECT_EQ(read.blockNumber(), (*fileContent)->blockNumber());
            EXPECT_EQ(read.location(), HashLocation::local);
        }

        // The file's own reader finds the same, and no file under the directory's identifier.
        auto readAsFile = manager->fetchLocalFileContainer(file);
        ASSERT_TRUE(readAsFile && *readAsFile);
        EXPECT_EQ((*readAsFile)->item(), fileContainer->item());
        EXPECT_EQ((*readAsFile)->metaHashValue(), fileContainer->metaHashValue());
        EXPECT_EQ((*readAsFile)->topLevelContentHashValue(), fileContainer->topLevelContentHashValue());
        if (fileContainer->topLevelContentHash()) {
            ASSERT_NE((*readAsFile)->topLevelContentHash(), nullptr);
            EXPECT_EQ((*readAsFile)->topLevelContentHash()->hashLevel(),
                      fileContainer->topLevelContentHash()->hashLevel());
            EXPECT_EQ((*readAsFile)->topLevelContentHash()->blockNumber(),
                      fileContainer->topLevelContentHash()->blockNumber());
        }
        auto directoryAsFile = manager->fetchLocalFileContainer(directory);
        // Asking for a folder as a file is not an error. The read succeeds and holds a null
        // pointer, so callers have to check the result and the pointer separately.
        ASSERT_TRUE(directoryAsFile.has_value());
        EXPECT_EQ(*directoryAsFile, nullptr);

        auto directoryMeta = manager->fetchDirectoryMetaHash(directory, HashLocation::local);
        auto directoryContent = manager->fetchDirectoryContentHash(directory, HashLocation::local);
        auto readDirectory = manager->fetchLocalPersistableContainer(directory);
        ASSERT_TRUE(directoryMeta && directoryContent && readDirectory && *readDirectory);
        // The folder half mirrors the file half but uses the directory hash types. A folder's
        // content hash comes from the single-level hashes, a file's from its tree, and the
        // container offers both under topLevelContentHash.
        const auto* directoryContainer = dynamic_cast<const LocalDirectoryContainer*>(readDirectory->get());
        ASSERT_NE(directoryContainer, nullptr);
        EXPECT_EQ(directoryContainer->item(), *manager->fetchLocalItem(directory).value());
        ASSERT_EQ(directoryContainer->metaHash() != nullptr, *directoryMeta != nullptr);
        if (*directoryMeta) {
            EXPECT_EQ(directoryContainer->metaHash()->hashString(), (*directoryMeta)->hashString());
        }
        ASSERT_EQ(directoryContainer->topLevelContentHash() != nullptr, *directoryContent != nullptr);
        if (*directoryContent) {
            EXPECT_EQ(directoryContainer->topLevelContentHash()->hashString(), (*directoryContent)->hashString());
            EXPECT_EQ(directoryContainer->topLevelContentHash()->type(), HashType::directoryContentHash);
        }
    };

    // Only what belongs to neither: the other location, the other kind, a
    // lower node of the file's tree.
    exec("INSERT INTO single_level_hash VALUES ('remote', 'f_mhash', '3', 'aa')");
    exec("INSERT INTO single_level_hash VALUES ('local', 'd_mhash', '3', 'bb')");
    exec("INSERT INTO single_level_hash VALUES ('local', 'f_mhash', '2', 'cc')");
    exec("INSERT INTO single_level_hash VALUES ('remote', 'd_chash', '2', 'dd')");
    ASSERT_TRUE(manager->persist(FileContentHash(file, HashLocation::local, ContentHashType::partial, "ee", 0, 0)));
    // A top-level hash under the file's own identifier, but on the remote side. A reader that
    // forgot to filter by side would pick it up as the local file's content hash.
    ASSERT_TRUE(manager->persist(FileContentHash(file, HashLocation::remote, ContentHashType::topLevel, "ff", 0, 1)));
    sameAsSeparateReads("no hash of their own");
    // The helper only shows that the two ways of reading agree. These checks fix the answer
    // itself, so both readers being wrong in the same way would still be noticed.
    auto bare = manager->fetchLocalPersistableContainer(file);
    ASSERT_TRUE(bare && *bare);
    EXPECT_FALSE((*bare)->metaHashValue());
    EXPECT_FALSE((*bare)->topLevelContentHashValue());

    ASSERT_TRUE(manager->persist(FileMetaHash::fromStored(file, HashLocation::local, "A1"), file));
    // The top-level node sits at level 1, while the partial node ee stored earlier remains at
    // level 0. The container must return b2, so the node is chosen by its type and not by taking
    // the lowest level.
    ASSERT_TRUE(manager->persist(FileContentHash(file, HashLocation::local, ContentHashType::topLevel, "b2", 0, 1)));
    ASSERT_TRUE(manager->persist(DirectoryMetaHash::fromStored(directory, HashLocation::local, "c3"), directory));
    ASSERT_TRUE(manager->persist(DirectoryContentHash::fromStored(directory, HashLocation::local, ""), directory));
    sameAsSeparateReads("each with its own hashes");
    auto hashed = manager->fetchLocalPersistableContainer(file);
    ASSERT_TRUE(hashed && *hashed);
    EXPECT_EQ((*hashed)->metaHashValue(), "a1");
    EXPECT_EQ((*hashed)->topLevelContentHashValue(), "b2");

    // Three outcomes need to be told apart. An identifier without a row gives a success with a
    // null pointer, a row of unknown type makes the general reader fail with
    // unfulfilledRequirement, and the reader for files treats that same row as no file and
    // succeeds with null.
    auto missing = manager->fetchLocalPersistableContainer(ItemIdentifier("none"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
    exec("UPDATE local_item SET type = 'unkown' WHERE id = '3'");
    auto unknown = manager->fetchLocalPersistableContainer(file);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), SyncResolverError::Kind::unfulfilledRequirement);
    auto unknownAsFile = manager->fetchLocalFileContainer(file);
    ASSERT_TRUE(unknownAsFile.has_value());
    EXPECT_EQ(*unknownAsFile, nullptr);
}

// Runs two spellings of the joins over the same rows and compares the results as text, column by
// column. The reference spelling is built in the test, so a change of the production joins that
// alters a result shows up here as a differing row.
TEST_F(StoreTest, TheHashJoinsGiveTheRowsOfTheirFormerShape)
{
    // Every kind of row the joins meet: a file with its top-level content
    // hash among lower nodes and the other side's, a file with lower nodes
    // only, a bare file, a folder with both hashes, one with its meta hash
    // only, a row of an unknown type, and hashes of the other kind under
    // each identifier.
    const std::vector<std::pair<const char*, ItemType>> items = {
        {"11", ItemType::file}, {"12", ItemType::file}, {"13", ItemType::file},
        {"14", ItemType::directory}, {"15", ItemType::directory}, {"16", ItemType::file}};
    // The items are all stored with valid types first. Item 16 goes in as a file and gets its
    // unknown type later through a raw update, after its hashes are in place.
    for (const auto& [id, type] : items) {
        const auto item = localItemValue(id, "2", std::string("n") + id, type, 2);
        if (type == ItemType::directory) {
            LocalDirectoryContainer container(item, nullptr, nullptr);
            ASSERT_TRUE(manager->persist(&container, nullptr, false));
        } else {
            LocalFileContainer container(item, nullptr, nullptr);
            ASSERT_TRUE(manager->persist(&container, nullptr, false));
        }
    }
    // The columns are lr, type, item_id, level, block and hash. Item 11 must find top among two
    // partial nodes and a remote row, and 12 has partial nodes only. Items 14 and 16 carry file
    // hashes although one is a folder and the other ends up with an unknown type, so those must
    // not be joined.
    for (const char* row : {"('local', 'f_top_level_chash', '11', 1, 0, 'top')", "('local', 'f_partial', '11', 0, 0, 'p0')",
                            "('local', 'f_partial', '11', 0, 1, 'p1')", "('remote', 'f_top_level_chash', '11', 1, 0, 'rt')",
                            "('local', 'f_partial', '12', 0, 0, 'q0')", "('local', 'f_top_level_chash', '14', 1, 0, 'dt')",
                            "('local', 'f_top_level_chash', '16', 2, 3, 'ut')"}) {
        exec(std::string("INSERT INTO multi_level_hash VALUES ") + row);
    }
    // Each item gets rows it must not read beside those it may. For 11 the row m11 fits while x11
    // is a folder's hash, and for 14 m14 and c14 fit while x14 is a file's and r14 is remote.
    for (const char* row : {"('local', 'f_mhash', '11', 'm11')", "('local', 'd_chash', '11', 'x11')",
                            "('remote', 'f_mhash', '12', 'r12')", "('local', 'd_mhash', '13', 'x13')",
                            "('local', 'd_mhash', '14', 'm14')", "('local', 'd_chash', '14', 'c14')",
                            "('local', 'f_mhash', '14', 'x14')", "('remote', 'd_chash', '14', 'r14')",
                            "('local', 'd_mhash', '15', 'm15')", "('local', 'f_mhash', '16', 'm16')",
                            "('local', 'd_chash', '16', 'c16')"}) {
        exec(std::string("INSERT INTO single_level_hash VALUES ") + row);
    }
    exec("UPDATE local_item SET type = 'unknown' WHERE id = '16'");

    // The joins as they were written before their file content statement ran
    // for files alone.
    const auto formerJoins = [](const std::string& side, const std::string& onlyWhen) {
        const std::string also = onlyWhen.empty() ? "" : " AND " + onlyWhen;
        const std::string directory(toStoredString(ItemType::directory));
        const std::string file(toStoredString(ItemType::file));
        // The meta hash part is taken from the shared helper, so the two content hash joins are
        // the ones spelled out by hand here.
        return persistence_detail::itemMetaHashJoin("l", side, onlyWhen) +
               "LEFT JOIN single_level_hash l_dc ON l_dc.lr = " + side + " AND l_dc.item_id = CASE WHEN l.type = '" +
               directory + "'" + also +
               " THEN l.id END AND l_dc.type = ?4 LEFT JOIN multi_level_hash l_fc ON l_fc.rowid = (SELECT rowid "
               "FROM multi_level_hash WHERE item_id = CASE WHEN l.type = '" + file + "'" + also +
               " THEN l.id END AND lr = " + side + " AND type = ?5 LIMIT 1) ";
    };
    // Binds by number: ?1 the side, ?2 to ?5 the hash types, ?6 the parent folder and ?7 the flag.
    // The test ?7 IS NOT NULL is true for both 0 and 1; it is there so that the statement has a
    // seventh parameter even when the joins do not mention one.
    const auto rows = [&](const std::string& joins, const std::string& side, bool withHashes) {
        const std::string statement = "SELECT " + persistence_detail::localContainerColumns() +
                                      " FROM local_item l " + joins + "WHERE l.parent_id = ?6 AND ?7 IS NOT NULL ORDER BY l.id";
        auto read = manager->databasePool()->read([&](Database& db) {
            return db.prepare(statement)
                .arguments(side == "?1" ? "local" : "remote", "f_mhash", "d_mhash", "d_chash", "f_top_level_chash", "2",
                           withHashes ? 1 : 0)
                .fetchAll();
        });
        EXPECT_TRUE(read.has_value());
        // As text, so that a difference shows which column of which row.
        std::vector<std::string> texts;
        for (const auto& row : read.value_or(std::vector<platform::Row>{})) {
            std::string text;
            for (std::size_t index = 0; index < row.count(); ++index) {
                text += row.columnNames()[index] + "=" + row.value(index).debugDescription() + " ";
            }
            texts.push_back(std::move(text));
        }
        return texts;
    };
    // Covers joins without a condition, with a condition that holds, and with one that does not.
    // In the last case ?7 is 0, so ?7 = 1 is false and the CASE expressions yield null for files
    // and folders alike.
    for (const auto& [side, onlyWhen, withHashes] :
         {std::tuple{"?1", "", true}, {"?1", "?7 = 1", true}, {"?1", "?7 = 1", false}}) {
        SCOPED_TRACE(std::string(side) + " " + onlyWhen + (withHashes ? " with hashes" : " without"));
        const auto former = rows(formerJoins(side, onlyWhen), side, withHashes);
        // The seven rows are item 3 from the fixture and the items 11 to 16, all children of
        // folder 2. A join that multiplied an item, or dropped the one of unknown type, would
        // change the number.
        EXPECT_EQ(former.size(), 7U);
        EXPECT_EQ(rows(persistence_detail::itemHashJoins("l", side, onlyWhen), side, withHashes), former);
    }
    // The production statement itself, on the same rows.
    EXPECT_EQ(rows(persistence_detail::localContainerJoins(), "?1", true), rows(formerJoins("?1", ""), "?1", true));
    // Reads two of the items through the manager as well, so that the values themselves are
    // checked and not just that two statements agree.
    const auto top = manager->fetchLocalPersistableContainer(ItemIdentifier("11"));
    ASSERT_TRUE(top && *top);
    EXPECT_EQ((*top)->topLevelContentHashValue(), "top");
    EXPECT_EQ((*top)->metaHashValue(), "m11");
    const auto folder = manager->fetchLocalPersistableContainer(ItemIdentifier("14"));
    ASSERT_TRUE(folder && *folder);
    EXPECT_EQ((*folder)->topLevelContentHashValue(), "c14");
    EXPECT_EQ((*folder)->metaHashValue(), "m14");
}

// Asks for the same file through a single read, a folder read, a read of named children and two
// reads of status facts, and collects the answers per reader. They must all choose the same one of
// the two rows, because otherwise a file would seem to change with the way it is read.
TEST_F(StoreTest, AFileWithSeveralTopLevelContentHashesIsReadWithTheFirstByEveryReader)
{
    // The table's key allows a side several top-level content hashes of one
    // file (at other levels or blocks). In "/dir": "a.txt" (21) linked to
    // r21 with two such rows on each side, the first written at the higher
    // level (the key orders the second first), after a row of the other
    // side under its identifier; "b.txt" (22) with one.
    ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
        RemoteFileContainer(remoteItemValue("r21", "r2", "a.txt", ItemType::file), nullptr, nullptr).persist(db);
    }));
    // The loop copies each item because its parent path is set before storing. The read by folder
    // further down looks for exactly this path.
    for (auto item : {localItemValue("21", "2", "a.txt", ItemType::file, 2, "r21"),
                      localItemValue("22", "2", "b.txt", ItemType::file, 2, std::nullopt)}) {
        item.setParentDirectoryPath("/dir");
        LocalFileContainer container(item, nullptr, nullptr);
        ASSERT_TRUE(manager->persist(&container, nullptr, false));
    }
    // For the local side of 21, aa01 is written first at level 2 and bb02 second at level 1.
    // Choosing by insertion gives aa01 and choosing by level gives bb02, so the two rules cannot
    // be confused. The remote side of r21 is set up the same way with dd04 before ee05.
    for (const char* row : {"('remote', 'f_top_level_chash', '21', 0, 0, 'cc03')",
                            "('local', 'f_top_level_chash', '21', 2, 0, 'aa01')",
                            "('local', 'f_top_level_chash', '21', 1, 0, 'bb02')",
                            "('remote', 'f_top_level_chash', 'r21', 3, 0, 'dd04')",
                            "('remote', 'f_top_level_chash', 'r21', 1, 0, 'ee05')",
                            "('local', 'f_top_level_chash', '22', 0, 0, 'ff06')"}) {
        exec(std::string("INSERT INTO multi_level_hash VALUES ") + row);
    }
    exec("INSERT INTO single_level_hash VALUES ('local', 'f_mhash', '21', 'a1')");
    exec("INSERT INTO single_level_hash VALUES ('remote', 'f_mhash', 'r21', 'b1')");
    // The row the one-row look-up of a file's top-level content hash finds.
    const auto firstOfSide = [&](const std::string& id, const std::string& side) {
        return text("SELECT hash FROM multi_level_hash WHERE item_id = '" + id + "' AND lr = '" + side +
                    "' AND type = 'f_top_level_chash' LIMIT 1");
    };
    // Asserted before anything else, because the expectations below are written for these rows. If
    // the look-up itself found bb02 or ee05, the later comparisons would be made against the wrong
    // hash.
    ASSERT_EQ(firstOfSide("21", "local"), "aa01");
    ASSERT_EQ(firstOfSide("r21", "remote"), "dd04");
    const std::map<std::string, std::string> expected{{"21", "aa01"}, {"22", "ff06"}};

    const auto alone = manager->fetchLocalFileContainer(ItemIdentifier("21"));
    ASSERT_TRUE(alone && *alone);
    EXPECT_EQ((*alone)->topLevelContentHashValue(), "aa01");

    // Each reader of many items: every item once, with that row.
    std::map<std::string, std::vector<std::string>> read;
    const auto folder = manager->fetchLocalPersistableContainers("/dir");
    ASSERT_TRUE(folder);
    for (const auto& container : *folder) {
        read["folder"].push_back(container->item().identifier().string() + " " +
                                 container->topLevelContentHashValue().value_or("-"));
    }
    // The name file also matches the fixture's item 3. That item has no place in the expected map,
    // so the loop leaves it out.
    const auto children = manager->fetchLocalFileContainersOfChildren(ItemIdentifier("2"), {"a.txt", "b.txt", "file"});
    ASSERT_TRUE(children);
    for (const auto& child : *children) {
        if (child.identifier.string() != "3") {
            read["children"].push_back(child.identifier.string() + " " +
                                       child.container->topLevelContentHashValue().value_or("-"));
        }
    }
    // Asked twice for one item, and beside an item without a row.
    const auto facts = manager->fetchItemStatusFacts(
        {ItemIdentifier("21"), ItemIdentifier("none"), ItemIdentifier("22"), ItemIdentifier("21")});
    ASSERT_TRUE(facts);
    // Four identifiers were asked for. The one without a row is left out and the repeated one
    // appears once, which leaves the entries for 21 and 22.
    EXPECT_EQ(facts->size(), 2U);
    for (const auto& [key, fact] : *facts) {
        read["facts"].push_back(key + " " + fact.localContainer->topLevelContentHashValue().value_or("-"));
    }
    const auto single = manager->fetchItemStatusFacts({ItemIdentifier("21")});
    ASSERT_TRUE(single && single->contains("21"));
    read["single fact"].push_back("21 " + single->at("21").localContainer->topLevelContentHashValue().value_or("-"));
    // Both fact reads also carry the linked remote item. Its content hash must be dd04, the first
    // of the two rows of r21, and must not be cc03, which is a remote row but lies under the local
    // identifier 21.
    for (const auto* factsRead : {&*facts, &*single}) {
        const auto& linked = factsRead->at("21");
        ASSERT_TRUE(linked.remote);
        EXPECT_EQ(linked.remote->topLevelContentHashValue, "dd04");
        EXPECT_EQ(linked.remote->metaHashValue, "b1");
    }
    // The readers need not return the items in the same order, so the texts are sorted before
    // comparing. The single fact read was asked for 21 alone and is therefore compared without 22.
    for (auto& [reader, texts] : read) {
        SCOPED_TRACE(reader);
        std::ranges::sort(texts);
        std::vector<std::string> want;
        for (const auto& [id, hash] : expected) {
            if (reader != "single fact" || id == "21") {
                want.push_back(id + " " + hash);
            }
        }
        EXPECT_EQ(texts, want);
    }
    // A reader gets its key with its first item. One that returned nothing would have no key and
    // would be passed over by the loop above, so the number of keys is checked as well.
    EXPECT_EQ(read.size(), 4U);
}

// Reads a folder's items in one go and compares each with the read of that item alone. Values
// given for one file and the list of identifiers then make sure that agreement alone is not
// enough.
TEST_F(StoreTest, AFoldersContainersReadTogetherAreThoseReadOneByOne)
{
    // In "/dir": a file with both hashes, a file with none, a folder with
    // both, and a row of an unknown type; beside them an item of another
    // folder whose name starts the same.
    std::vector<LocalItem> items = {localItemValue("11", "2", "hashed.txt", ItemType::file, 2),
                                    localItemValue("12", "2", "bare.txt", ItemType::file, 2),
                                    localItemValue("13", "2", "sub", ItemType::directory, 2),
                                    localItemValue("14", "2", "odd", ItemType::file, 2),
                                    localItemValue("15", "2", "elsewhere.txt", ItemType::file, 3)};
    for (std::size_t index = 0; index < items.size(); ++index) {
        // Puts the last item in /dir2 and the others in /dir. A read that matched the beginning of
        // the path, and not the whole path, would return item 15 too.
        items[index].setParentDirectoryPath(index + 1 < items.size() ? "/dir" : "/dir2");
        if (items[index].type() == ItemType::directory) {
            LocalDirectoryContainer container(items[index], nullptr, nullptr);
            ASSERT_TRUE(manager->persist(&container, nullptr, false));
        } else {
            LocalFileContainer container(items[index], nullptr, nullptr);
            ASSERT_TRUE(manager->persist(&container, nullptr, false));
        }
    }
    const ItemIdentifier hashed("11");
    const ItemIdentifier sub("13");
    ASSERT_TRUE(manager->persist(FileMetaHash::fromStored(hashed, HashLocation::local, "A1"), hashed));
    ASSERT_TRUE(manager->persist(FileContentHash(hashed, HashLocation::local, ContentHashType::topLevel, "b2", 0, 1)));
    ASSERT_TRUE(manager->persist(FileContentHash(hashed, HashLocation::local, ContentHashType::partial, "ee", 0, 0)));
    ASSERT_TRUE(manager->persist(DirectoryMetaHash::fromStored(sub, HashLocation::local, "c3"), sub));
    ASSERT_TRUE(manager->persist(DirectoryContentHash::fromStored(sub, HashLocation::local, "d4"), sub));
    exec("INSERT INTO single_level_hash VALUES ('remote', 'f_mhash', '12', 'aa')");
    // Meta hashes of the other kind, which neither item reads.
    exec("INSERT INTO single_level_hash VALUES ('local', 'd_mhash', '12', 'bb')");
    exec("INSERT INTO single_level_hash VALUES ('local', 'f_mhash', '13', 'cc')");
    exec("UPDATE local_item SET type = 'unknown' WHERE id = '14'");

    // Item 14 has an unknown type here. The read of a single item fails on such a row, whereas the
    // read of the folder leaves it out and still returns the other three.
    const auto together = manager->fetchLocalPersistableContainers("/dir");
    ASSERT_TRUE(together);
    std::vector<std::string> identifiers;
    for (const auto& container : *together) {
        const auto& identifier = container->item().identifier();
        SCOPED_TRACE(identifier.string());
        identifiers.push_back(identifier.string());
        const auto alone = manager->fetchLocalPersistableContainer(identifier);
        ASSERT_TRUE(alone && *alone);
        EXPECT_EQ(container->item(), (*alone)->item());
        EXPECT_EQ(container->item().parentDirectoryPath(), "/dir");
        // The references give typeid an object of a class with virtual methods, so it yields the
        // class the object really has. This compares file container with file container, and not
        // just the shared base type.
        const LocalPersistableContainer& read = *container;
        const LocalPersistableContainer& readAlone = **alone;
        EXPECT_EQ(typeid(read), typeid(readAlone));
        EXPECT_EQ(container->metaHashValue(), (*alone)->metaHashValue());
        EXPECT_EQ(container->topLevelContentHashValue(), (*alone)->topLevelContentHashValue());
        if (identifier == hashed) {
            EXPECT_EQ(container->metaHashValue(), "a1");
            EXPECT_EQ(container->topLevelContentHashValue(), "b2");
        }
    }
    std::ranges::sort(identifiers);
    EXPECT_EQ(identifiers, (std::vector<std::string>{"11", "12", "13"}));

    // Read without their content hashes: the same items with the same meta hashes.
    const auto withoutContent = manager->fetchLocalPersistableContainersWithoutContentHashes("/dir");
    ASSERT_TRUE(withoutContent);
    ASSERT_EQ(withoutContent->size(), together->size());
    for (const auto& container : *withoutContent) {
        const auto& identifier = container->item().identifier();
        SCOPED_TRACE(identifier.string());
        const auto alone = manager->fetchLocalPersistableContainer(identifier);
        ASSERT_TRUE(alone && *alone);
        EXPECT_EQ(container->item(), (*alone)->item());
        const LocalPersistableContainer& read = *container;
        const LocalPersistableContainer& readAlone = **alone;
        EXPECT_EQ(typeid(read), typeid(readAlone));
        EXPECT_EQ(container->metaHashValue(), (*alone)->metaHashValue());
        EXPECT_EQ(container->topLevelContentHashValue(), std::nullopt);
        EXPECT_EQ(container->item().parentDirectoryPath(), "/dir");
    }
    // A folder without items is a success with an empty list, so an error from this reader means
    // that something went wrong and not that the folder is empty.
    const auto none = manager->fetchLocalPersistableContainers("/nothing");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Reads the items once as light places and once as full records, and turns both into the same
// tuples. The order is checked on the places first; after that both lists are sorted, so the
// comparison concerns the contents only.
TEST_F(StoreTest, ThePlacesOfAllItemsWithAParentAreThoseOfTheirRecordsDeepestFirstAndLieWhereTheRecordsLie)
{
    // Beside "dir" (level 1) and "file" (level 2): a deeper folder, a file in
    // it, a marked file and a name with spaces and non-ASCII letters. The
    // root records the folder above it as its parent, as a root read from
    // disk does: its place is the root, not a child named "root".
    exec("UPDATE local_item SET parent_id = '0' WHERE id = '1'");
    std::vector<LocalItem> more = {localItemValue("4", "2", "deeper", ItemType::directory, 2),
                                   localItemValue("5", "4", "d\xc3\xa9j\xc3\xa0 vu.txt", ItemType::file, 3),
                                   localItemValue("6", "1", "marked.txt", ItemType::file, 1)};
    // The items are given their parent paths by hand, and these must fit the parent identifiers
    // for the full path to come out right: /dir for item 4 and /dir/deeper for item 5.
    more[0].setParentDirectoryPath("/dir");
    more[1].setParentDirectoryPath("/dir/deeper");
    for (auto& item : more) {
        ASSERT_TRUE(persistItemValue(*manager, item));
    }
    ASSERT_TRUE(manager->markLocalItemForDeletion(more[2]));

    const auto places = manager->fetchAllLocalItemPlacesFromBottomToTopLevel();
    const auto records = manager->fetchAllLocalItemsFromBottomToTopLevel();
    ASSERT_TRUE(places && records);
    using Place = std::tuple<std::string, std::string, std::string, std::int64_t, bool, std::string>;
    std::vector<Place> fromPlaces;
    std::vector<Place> fromRecords;
    for (const auto& item : *records) {
        // A record works out its path by itself, while the places below go through the static
        // function with the same parts. Comparing both results keeps the two ways of building a
        // path in step.
        fromRecords.emplace_back(item.identifier().string(), item.parentDirectoryPath(), item.name(), item.treeLevel(),
                                 item.isMarkedForDeletion(), item.url("/sync").string());
    }
    // Starts at the largest possible level so that the first place passes. After that a level may
    // stay the same or fall, which is what deepest first means.
    std::int64_t previousLevel = std::numeric_limits<std::int64_t>::max();
    for (const auto& place : *places) {
        fromPlaces.emplace_back(place.identifier.string(), place.parentDirectoryPath, place.name, place.treeLevel,
                                place.isMarkedForDeletion,
                                LocalItem::url("/sync", place.parentDirectoryPath, place.name, place.treeLevel).string());
        EXPECT_LE(place.treeLevel, previousLevel) << place.identifier.string() << " is not deepest first";
        previousLevel = place.treeLevel;
    }
    // Six places are the fixture's 1, 2 and 3 and the new 4, 5 and 6. The root counts because it
    // was just given the parent 0; in the untouched fixture it has no parent.
    EXPECT_EQ(fromPlaces.size(), 6U) << "every item with a parent";
    std::ranges::sort(fromPlaces);
    std::ranges::sort(fromRecords);
    EXPECT_EQ(fromPlaces, fromRecords);
    // The fifth element of the tuple is the deletion mark. Exactly one place may carry it, the one
    // for item 6.
    EXPECT_EQ(std::ranges::count(fromPlaces, true, [](const Place& place) { return std::get<4>(place); }), 1);
    // Fixed paths for three items, in case records and places were wrong together. The root must
    // give /sync itself and not /sync/root.
    const std::map<std::string, std::string> paths = {{"1", "/sync"}, {"5", "/sync/dir/deeper/d\xc3\xa9j\xc3\xa0 vu.txt"},
                                                      {"6", "/sync/marked.txt"}};
    for (const auto& place : fromPlaces) {
        if (paths.contains(std::get<0>(place))) {
            EXPECT_EQ(std::get<5>(place), paths.at(std::get<0>(place)));
        }
    }
}

/// A stored item's place as values that compare and print.
using PlaceValues = std::tuple<std::string, std::string, std::string, std::int64_t, bool>;

// Turns places into tuples, which can be compared and printed by the test framework without
// further help. The order of the list is kept, since the callers compare order too.
std::vector<PlaceValues> asTuples(const std::vector<PersistenceManager::LocalItemPlace>& places)
{
    std::vector<PlaceValues> tuples;
    for (const auto& place : places) {
        tuples.emplace_back(place.identifier.string(), place.parentDirectoryPath, place.name, place.treeLevel,
                            place.isMarkedForDeletion);
    }
    return tuples;
}

// The places are read one row at a time into one place that is refilled: what
// is kept is the whole list filtered, in its order, and no kept place carries
// anything of the row read before it (a long path followed by a short one).
TEST_F(StoreTest, KeptPlacesAreTheWholeListFilteredInItsOrderEachOfferedOnce)
{
    // Builds a chain of folders from level 2 to level 6 with three files beside each folder. Names
    // and paths grow with the depth, so a read from the deepest level upwards goes from long texts
    // to short ones, which is where remains of an earlier row would show.
    std::vector<LocalItem> more;
    std::string parentPath = "/dir";
    std::string parent = "2";
    for (int level = 2; level <= 6; ++level) {
        const std::string folder = "f" + std::to_string(level);
        more.push_back(localItemValue(folder, parent, std::string(static_cast<std::size_t>(level) * 9, 'n'),
                                      ItemType::directory, level));
        more.back().setParentDirectoryPath(parentPath);
        for (int index = 0; index < 3; ++index) {
            more.push_back(localItemValue(folder + "-" + std::to_string(index), parent, "x" + std::to_string(index),
                                          ItemType::file, level));
            more.back().setParentDirectoryPath(parentPath);
        }
        // Four items were added in this round, the folder first and then three files, so the
        // folder is the fourth from the end. Its name extends the path, and the next level is
        // stored below it.
        parentPath += "/" + more[more.size() - 4].name();
        parent = folder;
    }
    for (auto& item : more) {
        ASSERT_TRUE(persistItemValue(*manager, item));
    }
    // Four items belong to each level, so index 5 is the first file of level 3. One marked item is
    // enough to make the case of unmarked places differ from the plain level test.
    ASSERT_TRUE(manager->markLocalItemForDeletion(more[5]));

    const auto all = manager->fetchAllLocalItemPlacesFromBottomToTopLevel();
    ASSERT_TRUE(all);
    // The two extra places are the fixture's folder 2 and file 3. The root is absent as it has no
    // parent.
    ASSERT_EQ(all->size(), more.size() + 2);

    struct Case {
        const char* name;
        std::function<bool(const PersistenceManager::LocalItemPlace&)> keep;
    };
    // The last case counts its calls and keeps places 0, 2, 4 and so on. It can give the right
    // result only if the function is asked once per place and in the order of the list.
    const std::vector<Case> cases = {
        {"every place", [](const auto&) { return true; }},
        {"none", [](const auto&) { return false; }},
        {"files only", [](const auto& place) { return place.name.starts_with("x"); }},
        {"unmarked below the top", [](const auto& place) { return !place.isMarkedForDeletion && place.treeLevel > 1; }},
        {"every other one", [n = 0](const auto&) mutable { return n++ % 2 == 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PersistenceManager::LocalItemPlace> offered;
        // Works on a copy, because the counting function changes when called. With a fresh copy
        // both here and for the expected list below, each run starts counting at zero.
        auto keep = c.keep;
        // The place is copied into offered at once. The reader refills one place for row after
        // row, so a pointer or reference kept from this call would later show another row.
        const auto kept = manager->fetchAllLocalItemPlacesFromBottomToTopLevel([&](const auto& place) {
            offered.push_back(place);
            return keep(place);
        });
        ASSERT_TRUE(kept);
        EXPECT_EQ(asTuples(offered), asTuples(*all)) << "each place offered once, in the list's order";
        std::vector<PlaceValues> expected;
        auto again = c.keep;
        for (const auto& place : *all) {
            if (again(place)) {
                expected.push_back(asTuples({place}).front());
            }
        }
        EXPECT_EQ(asTuples(*kept), expected);
    }
}

// A keep that answers from the place alone is asked in the table's order and
// only what it keeps is sorted: it keeps what the deepest-first read keeps, in
// the same order, the rows of one level in the table's order.
TEST_F(StoreTest, PlacesKeptByAPlaceAloneAreThoseOfTheDeepestFirstReadInItsOrder)
{
    // Stores nine files, level 4 first and level 2 last, with three to a level. The table's order
    // is thus the opposite of what a sort by level alone would need, and a reader that forgot to
    // sort would return the wrong sequence for no filter but the empty one.
    std::vector<LocalItem> more;
    std::string parentPath = "/dir";
    std::string parent = "2";
    // Rows stored out of level order, several per level, and their
    // identifiers out of name order.
    for (int level = 4; level >= 2; --level) {
        // The identifiers run against the names: index 0 gives z42 with the name n4-0, index 2
        // gives z40 with n4-2. Neither sorting by identifier nor by name then gives the table's
        // order by chance.
        for (int index = 0; index < 3; ++index) {
            more.push_back(localItemValue("z" + std::to_string(level) + std::to_string(2 - index), parent,
                                          "n" + std::to_string(level) + "-" + std::to_string(index),
                                          ItemType::file, level));
            more.back().setParentDirectoryPath(parentPath);
        }
    }
    for (auto& item : more) {
        ASSERT_TRUE(persistItemValue(*manager, item));
    }
    // A record whose row comes after the others of its level (as one
    // replaced by a later insert does).
    exec("UPDATE local_item SET rowid = (SELECT MAX(rowid) + 1 FROM local_item) WHERE id = 'z41'");
    // Index 4 is z31, the middle file of level 3.
    ASSERT_TRUE(manager->markLocalItemForDeletion(more[4]));

    struct Case {
        const char* name;
        std::function<bool(const PersistenceManager::LocalItemPlace&)> keep;
        std::size_t expected;
    };
    // The numbers follow from nine new files and the fixture's items 2 and 3. Every place is 9 + 2
    // = 11. Unmarked below the top drops the marked z31 and folder 2, which lies at level 1, but
    // keeps file 3, so it comes to 9 again.
    const std::vector<Case> cases = {
        {"none", [](const auto&) { return false; }, 0},
        {"every place", [](const auto&) { return true; }, more.size() + 2},
        {"one deep place", [](const auto& place) { return place.identifier.string() == "z41"; }, 1},
        {"the marked one", [](const auto& place) { return place.isMarkedForDeletion; }, 1},
        {"unmarked below the top", [](const auto& place) { return !place.isMarkedForDeletion && place.treeLevel > 1; },
         more.size()},
    };
    const auto all = manager->fetchAllLocalItemPlacesFromBottomToTopLevel();
    ASSERT_TRUE(all);
    std::vector<std::string> levelFour;
    for (const auto& place : *all) {
        if (place.treeLevel == 4) {
            levelFour.push_back(place.identifier.string());
        }
    }
    // z41 was stored between z42 and z40, and then got the highest row id. It therefore comes last
    // in its level, which shows that ties follow the row id and not the identifier.
    EXPECT_EQ(levelFour, (std::vector<std::string>{"z42", "z40", "z41"})) << "one level in the table's order";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two readers ask the filter in different orders, so a filter that counts its calls
        // would not fit here. These filters look at nothing but the place they are given.
        const auto deepestFirst = manager->fetchAllLocalItemPlacesFromBottomToTopLevel(c.keep);
        const auto kept = manager->fetchLocalItemPlacesFromBottomToTopLevelKeptBy(c.keep);
        ASSERT_TRUE(deepestFirst && kept);
        EXPECT_EQ(kept->size(), c.expected);
        EXPECT_EQ(asTuples(*kept), asTuples(*deepestFirst));
    }
}

// Stores a large tree and then a much smaller one for the same file. After each save the test
// looks at the nodes, at the reports, and at the list of files without a content hash, which has
// to follow the top-level node.
TEST_F(StoreTest, AContentHashTreeReplacesTheOldTreeInOneGoAndIsReadBackByLevelAndBlock)
{
    auto countsBefore = manager->fetchFileLocalItemsWithoutContentHash(10, true);
    ASSERT_TRUE(countsBefore);
    EXPECT_EQ(countsBefore->size(), 1U);
    EXPECT_EQ(manager->fetchCountForItemWithContentHash(ItemIdentifier("2")).value_or(-1), 0);

    const fs::path file = temp.path() / "big.bin";
    testing::writeFile(file, std::string(3 * 1024 * 1024 + 1, 'x')); // four level-1 nodes, top level 2
    auto big = FileContentHashTree::compute(ItemIdentifier("3"), file);
    ASSERT_TRUE(big.has_value());
    ASSERT_EQ(big->topLevel(), 2U);
    ASSERT_TRUE(manager->persist(*big));
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"3"});
    // The five rows are the four nodes of level 1 and the top node of level 2.
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '3'"), 5);

    auto top = manager->fetchTopLevelFileContentHash(ItemIdentifier("3"), HashLocation::local);
    ASSERT_TRUE(top && *top);
    EXPECT_EQ((*top)->string(), big->topLevelHash().string());
    EXPECT_EQ((*top)->hashLevel(), 2U);
    // The level passed in is that of the children, and the block is the parent's. Level 1 under
    // block 0 gives the four nodes; the same level under block 1 gives none, as there is one
    // parent only.
    auto children = manager->fetchChildFileContentHashes(ItemIdentifier("3"), HashLocation::local, 1, 0);
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 4U);
    // Asks for level 1, block 2, and compares it with the third node of the computed tree, so that
    // blocks that were stored in the wrong order would be noticed.
    auto third = manager->fetchFileContentHash(ItemIdentifier("3"), HashLocation::local, 1, 2);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ((*third)->string(), big->nodes(1)[2].string());
    EXPECT_TRUE(manager->fetchChildFileContentHashes(ItemIdentifier("3"), HashLocation::local, 1, 1)->empty());
    EXPECT_EQ(manager->fetchCountForItemWithContentHash(ItemIdentifier("2")).value_or(-1), 1);
    EXPECT_TRUE(manager->fetchFileLocalItemsWithoutContentHash(10, true)->empty());

    // The file shrank: none of the old levels may survive next to the new top,
    // and nothing of the item's other side goes with them.
    exec("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) VALUES "
         "('remote', 'f_top_level_chash', '3', 0, 0, '" + std::string(40, 'a') + "')");
    testing::writeFile(file, "small");
    auto small = FileContentHashTree::compute(ItemIdentifier("3"), file);
    ASSERT_TRUE(small.has_value());
    // The new tree consists of one node at level 0. Simply writing it would replace nothing,
    // because the old nodes lie at levels 1 and 2 and so have other keys; storing a tree has to
    // delete the old local nodes first.
    ASSERT_TRUE(manager->persist(*small));
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '3' AND lr = 'local'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '3' AND lr = 'remote'"), 1);
    // The old top's deletion listed the file as without content hash; the new
    // top took it off again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_file_without_content_hash"), 0);
    top = manager->fetchTopLevelFileContentHash(ItemIdentifier("3"), HashLocation::local);
    ASSERT_TRUE(top && *top);
    EXPECT_EQ((*top)->string(), small->topLevelHash().string());
    EXPECT_EQ((*top)->hashLevel(), 0U);
}

// Goes through the kinds of invalidation one after another, on both sides. Each step seeds the
// hashes it needs again, since the step before has removed them, and takes the reports before the
// next begins.
TEST_F(StoreTest, InvalidationDropsTheAncestorsDirectoryHashesOfOneLocationAndReportsTheirLocalItems)
{
    directoryHashes("local", {"1", "2"});
    directoryHashes("remote", {"r1", "r2"});
    exec("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', '3', 1, 0, 't')");
    exec("INSERT INTO multi_level_hash VALUES ('local', 'f_partial_chash', '3', 0, 0, 'p')");
    exec("INSERT INTO single_level_hash VALUES ('local', 'f_mhash', '3', 'm')");

    // The last argument asks for the folders above as well. The file loses its whole tree, and the
    // folders 2 and 1 lose their content hashes; those two are reported, the file itself is not.
    ASSERT_TRUE(manager->deleteFileContentHashes(ItemIdentifier("3"), HashLocation::local, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE lr = 'local' AND type = 'd_chash'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE item_id = '3'"), 1); // the meta hash stays
    auto reported = delegate->take();
    // The order of the reports is not part of what is checked here, so the list is sorted before
    // it is compared.
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"1", "2"}));

    // At location remote the ancestors are remote ids: their badges belong to
    // the local items linked to them.
    ASSERT_TRUE(manager->deleteFileContentHashes(ItemIdentifier("r3"), HashLocation::remote, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'"), 0);
    reported = delegate->take();
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"1", "2"}));

    // Nothing left to drop: nothing reported.
    ASSERT_TRUE(manager->deleteDirectoryContentHashes(ItemIdentifier("2"), HashLocation::local, true));
    EXPECT_TRUE(delegate->take().empty());

    // An invalidation with parents needs to know the side on which to walk up, so the unknown
    // location is refused. The check below demands that the message contains the given text.
    auto unknown = manager->deleteFileContentHashes(ItemIdentifier("3"), HashLocation::unknown, true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().description().find("Cannot delete parentContentHashes for an .unknown location") ==
                  std::string::npos,
              false);

    // With parents, every existing item of the chain is reported, hash or not.
    directoryHashes("local", {"1", "3"});
    // Item 2 lies between 1 and 3 and had no hash, yet it is reported. This call differs in that
    // from the one above, which reports only folders that really lost a hash.
    ASSERT_TRUE(manager->deleteLocalDirectoryContentHashes(ItemIdentifier("3"), true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'"), 0);
    reported = delegate->take();
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"1", "2", "3"}));

    // The walk up the parents ends at a cycle of parent links, and an item
    // without a row has no ancestors.
    exec("UPDATE remote_item SET parent_id = 'r3' WHERE id = 'r1'");
    directoryHashes("remote", {"r1", "r2"});
    directoryHashes("local", {"1"});
    // The identifier gone has a row on neither side. Both calls succeed without touching the
    // hashes seeded just before, which the following steps rely on.
    ASSERT_TRUE(manager->deleteFileContentHashes(ItemIdentifier("gone"), HashLocation::remote, true));
    ASSERT_TRUE(manager->deleteFileContentHashes(ItemIdentifier("gone"), HashLocation::local, true));
    EXPECT_TRUE(delegate->take().empty());
    // Because r1 now points back to r3, the parents run r3, r2, r1, r3. The walk must stop at the
    // repetition and still have covered both folders. The local hash of item 1 stays, since the
    // call names the remote side.
    ASSERT_TRUE(manager->deleteFileContentHashes(ItemIdentifier("r3"), HashLocation::remote, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash' AND lr = 'remote'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash' AND lr = 'local'"), 1);
    reported = delegate->take();
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"1", "2"}));
}

/// More identifiers than one statement may bind: lists that long are
/// invalidated, read back and deleted in one go. The connections get a low
/// limit, so that a list longer than it stays small.
// Holds the write lock of the database from a second connection until
// destroyed: a write tried meanwhile fails once its busy timeout ends.
class WriteLockHolder {
public:
    // Opens a pool of its own on the same file, and starts a thread that enters a write
    // transaction and waits there. The constructor returns once that transaction is running, or
    // after sixty seconds, so a caller has to ask holding() whether the lock was really obtained.
    explicit WriteLockHolder(const fs::path& path)
        : pool_(*platform::DatabasePool::open(path))
        , thread_([this] {
              (void)pool_->write([this](Database&) {
                  // Waiting releases the mutex but not the transaction, as that lasts until this
                  // function returns. The time limit keeps a test that never lets go from hanging
                  // forever.
                  std::unique_lock lock(mutex_);
                  holding_ = true;
                  changed_.notify_all();
                  changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
              });
          })
    {
        std::unique_lock lock(mutex_);
        // The condition is tested before waiting, so it does not matter whether the thread was
        // already in its transaction before the constructor got here.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return holding_; });
    }
    // Sets the flag under the mutex, wakes the thread and waits for it to end. The join has to
    // come before the members go, because the thread uses the mutex, the condition and the flags
    // until its last step.
    ~WriteLockHolder()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    // Reads the flag under the same mutex the thread uses to set it.
    bool holding()
    {
        std::lock_guard lock(mutex_);
        return holding_;
    }

private:
    std::shared_ptr<platform::DatabasePool> pool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holding_ = false;
    bool released_ = false;
    // Must stay the last member. Members are initialised in the order of their declaration, and
    // the thread starts running at once, so the pool, the mutex, the condition and both flags have
    // to exist before it.
    std::thread thread_;
};

// Has three parts: a call with nothing to delete while another connection blocks writing, a table
// of cases with hashes present, and a cycle of parent links.
TEST_F(StoreTest, FilesAboutToBeHashedAgainLoseWhatIsStoredAboveThemAndWriteNothingWhenNothingIs)
{
    // A second file, 4, right under the root: files 3 and 4 share the root.
    LocalFileContainer other(localItemValue("4", "1", "other", ItemType::file, 1, std::nullopt), nullptr, nullptr);
    ASSERT_TRUE(manager->persist(&other, nullptr, false));
    delegate->take();
    // What no invalidation of local file hashes may touch.
    directoryHashes("remote", {"r1", "r2"});
    exec("INSERT INTO single_level_hash VALUES ('local', 'f_mhash', '3', 'm')");
    // Four rows now lie in the single-level table: two remote folder hashes and two local meta
    // hashes. Each case below ends by checking that exactly these four remain.
    exec("INSERT INTO single_level_hash VALUES ('local', 'd_mhash', '2', 'm')");

    // Nothing stored for the files or above them: no write is even tried.
    {
        // The extra block limits the life of the lock. It has to be released before the cases
        // below, which write to the same database.
        WriteLockHolder lock(path);
        ASSERT_TRUE(lock.holding());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(manager->deleteLocalFileContentHashes({ItemIdentifier("3"), ItemIdentifier("4")}));
        // A write would have to wait for the lock until the busy timeout ran out, and would then
        // fail. Returning successfully in less time shows that the call looked first and did not
        // try to write.
        EXPECT_LT(std::chrono::steady_clock::now() - started, PersistenceManager::defaultConfiguration().busyTimeout);
    }
    EXPECT_TRUE(delegate->take().empty());

    struct Case {
        const char* what;
        std::vector<std::string> directoriesHashed; // local d_chash rows before
        std::vector<std::string> filesHashed;       // files with a stored tree before
        std::vector<std::string> files;             // the files to hash again
        std::vector<std::string> reported;          // sorted
        std::int64_t treeRowsLeft;
    };
    // The columns are the folders with hashes, the files with trees, the files passed in, the
    // expected reports, and the tree rows left. In the last case both 3 and 4 have a tree of two
    // rows and only 4 is named, so the two rows of 3 remain.
    const std::vector<Case> cases{
        {"a new file under a hashed folder", {"2"}, {}, {"3"}, {"2"}, 0},
        {"a new file two levels under the hashed root", {"1"}, {}, {"3"}, {"1"}, 0},
        {"a changed file with hashed folders above", {"1", "2"}, {"3"}, {"3"}, {"1", "2"}, 0},
        {"a changed file in a folder without hash", {}, {"3"}, {"3"}, {}, 0},
        {"two files sharing the hashed root, the root reported once", {"1", "2"}, {"3", "4"}, {"4", "3"}, {"1", "2"}, 0},
        {"only the named files lose their trees", {}, {"3", "4"}, {"4"}, {}, 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        for (const auto& directory : test.directoriesHashed) {
            directoryHashes("local", {directory.c_str()});
        }
        for (const auto& file : test.filesHashed) {
            // Gives each file a tree of two nodes, a top node at level 1 and a partial one at
            // level 0. Deleting just the top node would leave a row and fail the count.
            exec("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', '" + file + "', 1, 0, 't')");
            exec("INSERT INTO multi_level_hash VALUES ('local', 'f_partial_chash', '" + file + "', 0, 0, 'p')");
        }
        std::vector<ItemIdentifier> files;
        for (const auto& file : test.files) {
            files.emplace_back(file);
        }
        ASSERT_TRUE(manager->deleteLocalFileContentHashes(files));
        EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE lr = 'local' AND type = 'd_chash'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash"), test.treeRowsLeft);
        auto reported = delegate->take();
        std::sort(reported.begin(), reported.end());
        EXPECT_EQ(reported, test.reported);
        EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash"), 4) << "the remote and meta hashes stay";
        // Removes trees that a case leaves on purpose, so that the next case starts from its own
        // rows. The folder hashes need no such step, as each case has checked that none are left.
        exec("DELETE FROM multi_level_hash");
    }

    // Parent links that form a cycle end the walk.
    exec("UPDATE local_item SET parent_id = '3' WHERE id = '1'");
    directoryHashes("local", {"1"});
    ASSERT_TRUE(manager->deleteLocalFileContentHashes({ItemIdentifier("3")}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE lr = 'local' AND type = 'd_chash'"), 0);
}

// Lowers the limit and then builds lists about three times as long, so that they cannot be bound
// in a single statement. The same limit applies to four operations: two invalidations along a deep
// chain, the deletion of orphaned items and a cascade over a remote folder.
TEST_F(StoreTest, ListsOfIdentifiersLongerThanTheParameterLimitAreHandledWhole)
{
    ASSERT_NO_FATAL_FAILURE(reopenWithParameterLimit(48));

    auto limit = manager->databasePool()->read([](Database& db) { return db.maximumParameterCount(); });
    ASSERT_TRUE(limit.has_value());
    ASSERT_GT(*limit, 2U);
    // With the limit of 48 this gives 3 * 48 + 7 = 151. The extra 7 leave a last part that is not
    // full, which a split into equal parts could lose.
    const std::size_t many = 3 * *limit + 7;
    // A recursive query that counts from 1 to many. It lets one statement create all the rows,
    // without binding a parameter for any of them.
    const std::string numbers =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(many) + ") ";

    // A chain of local directories deeper than the limit below the root, each
    // with a directory content hash: every ancestor of the deepest one is
    // invalidated and reported.
    exec("INSERT INTO local_item (id, parent_id, parent_path, name, type, size, mtime, tree_level) " + numbers +
         "SELECT 'c' || i, CASE i WHEN 1 THEN '1' ELSE 'c' || (i - 1) END, '', 'c', type, NULL, mtime, i "
         "FROM n, (SELECT * FROM local_item WHERE id = '2')");
    const std::string chainHashes = "INSERT INTO single_level_hash (lr, type, item_id, hash) " + numbers +
                                    "SELECT 'local', 'd_chash', 'c' || i, 'c' FROM n";
    exec(chainHashes);
    directoryHashes("local", {"1"});
    const ItemIdentifier deepest("c" + std::to_string(many));
    ASSERT_TRUE(manager->deleteDirectoryContentHashes(deepest, HashLocation::local, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'"), 0);
    // The count is 151: the 150 folders above the deepest one and the root. The deepest folder
    // loses its own hash as well but is not reported by this call.
    EXPECT_EQ(delegate->take().size(), many); // c1 … c(many - 1) and the root

    exec(chainHashes);
    ASSERT_TRUE(manager->deleteLocalDirectoryContentHashes(deepest, true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'"), 0);
    // This time the root had no hash, because only the chain was seeded again. It is reported all
    // the same, as is the deepest folder itself, which makes 152.
    EXPECT_EQ(delegate->take().size(), many + 1); // the whole chain with the root, read back by identifier

    // As many local items marked for deletion that have no remote item.
    exec("INSERT INTO local_item (id, parent_id, parent_path, name, type, size, mtime, tree_level, "
         "is_marked_for_deletion) " +
         numbers + "SELECT 'm' || i, '2', 'dir', 'm' || i, type, size, mtime, 2, 1 FROM n, "
                   "(SELECT * FROM local_item WHERE id = '3')");
    // The items m1 to m151 were inserted with the deletion mark and without a remote link, which
    // is what makes them orphans. Items of the fixture and the chain carry no mark.
    ASSERT_TRUE(manager->deleteOrphanMarkedForDeletionLocalItems(false));
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_item WHERE id LIKE 'm%'"), 0);

    // A cascade delete of a remote subtree that large.
    exec("INSERT INTO remote_item (id, parent_id, name, name_hash, type, size, mtime, pending_transfer) " + numbers +
         "SELECT 'rb' || i, 'r2', 'f' || i, NULL, type, size, mtime, pending_transfer FROM n, "
         "(SELECT * FROM remote_item WHERE id = 'r3')");
    ASSERT_TRUE(manager->deleteLocalItem(ItemIdentifier("2"), true));
    // r2 held r3 and the 151 new files. The cascade started from local item 2 takes r2 and all of
    // them, and r1 alone is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM remote_item"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_item WHERE id = '2'"), 0);
}

// Which files of a list have trees, and their parents, are read for the
// whole list however long it is: every named file loses its tree, the others
// keep theirs, and each hashed folder above them goes and is reported once.
TEST_F(StoreTest, FilesAboutToBeHashedAgainInALongListLoseTheirTreesAndTheFolderHashesAboveThemOnce)
{
    ASSERT_NO_FATAL_FAILURE(reopenWithParameterLimit(48));

    // Folders f0 … f4 under "2", each with 40 files; f3 has no hash of its own.
    std::vector<ItemIdentifier> named;
    // Makes five folders with forty files each, 200 trees in all. Folder f3 has named files but no
    // hash, and f4 has a hash but no named files, so neither may appear among the reports.
    for (int folder = 0; folder < 5; ++folder) {
        const std::string folderId = "f" + std::to_string(folder);
        exec("INSERT INTO local_item (id, parent_id, parent_path, name, type, size, mtime, tree_level) "
             "SELECT '" + folderId + "', '2', 'dir', '" + folderId + "', type, NULL, mtime, 2 FROM local_item "
             "WHERE id = '2'");
        if (folder != 3) {
            directoryHashes("local", {folderId.c_str()});
        }
        for (int file = 0; file < 40; ++file) {
            const std::string id = folderId + "-" + std::to_string(file);
            exec("INSERT INTO local_item (id, parent_id, parent_path, name, type, size, mtime, tree_level) "
                 "SELECT '" + id + "', '" + folderId + "', 'dir/" + folderId + "', '" + id + "', type, size, mtime, 3 "
                 "FROM local_item WHERE id = '3'");
            exec("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', '" + id + "', 0, 0, 't')");
            // Every other file is named; f4's files are not.
            if (folder != 4 && file % 2 == 0) {
                named.emplace_back(id);
            }
        }
    }
    directoryHashes("local", {"1", "2"});
    // Not stored, named twice.
    named.emplace_back("ghost");
    // Repeats the first file on purpose. Together with the unknown ghost this makes 82 entries for
    // 80 real files, and neither of the two extras may change the result.
    named.push_back(named.front());
    ASSERT_GT(named.size(), 48U);

    ASSERT_TRUE(manager->deleteLocalFileContentHashes(named));
    // Of 200 trees the 80 named ones go: 82 entries minus the ghost and the repetition. The 120
    // left are the 80 odd-numbered files of f0 to f3 and the 40 files of f4.
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash"), 200 - (named.size() - 2));
    for (const auto& identifier : named) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '" + identifier.string() + "'"), 0)
            << identifier.string();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id LIKE 'f4-%'"), 40);
    auto reported = delegate->take();
    std::sort(reported.begin(), reported.end());
    // Twenty files were named in each of f0, f1 and f2, and all of them share folder 2 and the
    // root. Each folder still appears once.
    EXPECT_EQ(reported, (std::vector<std::string>{"1", "2", "f0", "f1", "f2"}));
    EXPECT_EQ(text("SELECT group_concat(item_id) FROM single_level_hash WHERE type = 'd_chash'"), "f4");
}

// Two deletions follow each other on the same tables, and the rows the first one leaves are part
// of the input of the second.
TEST_F(StoreTest, MetaAndOrphanHashDeletionsKeepWhatTheyDoNotName)
{
    exec("INSERT INTO single_level_hash VALUES ('local', 'd_chash', '2', 'c'), ('local', 'd_mhash', '2', 'm'),"
         " ('local', 'd_mohash', '2', 'o'), ('remote', 'd_mhash', '2', 'm')");
    ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("2"), HashLocation::local));
    // Four rows were stored for identifier 2, three local and one remote. The call removes the
    // three local ones, the content hash d_chash included, so the row that remains is the remote
    // one. The orphan deletion below then takes that row too, because no remote item is called 2.
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE item_id = '2'"), 1);

    exec("INSERT INTO single_level_hash VALUES ('local', 'f_mhash', 'ghost', 'm'), ('remote', 'f_mhash', 'ghost', 'm'),"
         " ('unkown', 'f_mhash', 'ghost', 'm'), ('local', 'f_mhash', '3', 'm'), ('remote', 'f_mhash', 'r3', 'm')");
    exec("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', 'ghost', 0, 0, 'h'),"
         " ('remote', 'f_top_level_chash', 'ghost', 0, 0, 'h'), ('local', 'f_top_level_chash', '3', 0, 0, 'h')");
    ASSERT_TRUE(manager->deleteOrphanHashes());
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE item_id = 'ghost'"), 1); // "unkown" stays
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = 'ghost'"), 0);
    // Kept: the rows of existing items; the remote row of local id "2" was an orphan too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE item_id IN ('3', 'r3')"), 2);
    // Local item 2 exists, but the row was stored for the remote side. Whether a hash is an orphan
    // is decided against the items of its own side.
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE item_id = '2'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '3'"), 1);
}

// First runs the four separate statements, notes the result and undoes them, then lets the manager
// do its deletion on the same rows. The number of deleted rows is given per case as well, so the
// test does not rest on the comparison alone.
TEST_F(StoreTest, TheOrphanHashDeletionDeletesWhatItsFourStatementsDeleteOnEveryKindOfRow)
{
    // Local items 1, 2, 3 and remote items r1, r2, r3 are stored. Each case
    // adds hash rows; the deletion must leave what the four deletion
    // statements alone leave (the triggers on the hash tables included).
    struct Case {
        const char* name;
        const char* rows;
        std::int64_t deleted;
    };
    // A few numbers need a second look. Among the near misses the row for item 1 is the one that
    // stays, so 7 of 8 go. In the case with numbers, a text column turns 3 into '3', which exists,
    // but 2.0 into '2.0', which does not, so one row goes. Rows of neither side are not touched.
    const std::vector<Case> cases{
        {"nothing orphaned",
         "INSERT INTO single_level_hash VALUES ('local', 'd_mhash', '2', 'm'), ('local', 'f_mhash', '3', 'm'),"
         " ('remote', 'f_mhash', 'r3', 'm'), ('remote', 'd_chash', 'r1', 'c');"
         "INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', '3', 0, 0, 'h'),"
         " ('local', 'f_top_level_chash', '3', 1, 0, 'h'), ('remote', 'f_top_level_chash', 'r3', 0, 0, 'h')",
         0},
        {"a local single-level orphan",
         "INSERT INTO single_level_hash VALUES ('local', 'f_mhash', '3', 'm'), ('local', 'f_mhash', '4', 'm')", 1},
        {"a multi-level tree without its item, of every level and block",
         "INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', '9', 0, 0, 'h'),"
         " ('local', 'f_chash', '9', 1, 0, 'h'), ('local', 'f_chash', '9', 1, 1, 'h'),"
         " ('local', 'f_top_level_chash', '3', 0, 0, 'h')",
         3},
        {"the other side's identifiers",
         "INSERT INTO single_level_hash VALUES ('local', 'f_mhash', 'r3', 'm'), ('remote', 'f_mhash', '3', 'm');"
         "INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', 'r3', 0, 0, 'h'),"
         " ('remote', 'f_top_level_chash', '3', 0, 0, 'h')",
         4},
        {"near misses: case, spaces, leading zero, empty, a blob",
         "INSERT INTO single_level_hash VALUES ('remote', 'f_mhash', 'R3', 'm'), ('local', 'f_mhash', '3 ', 'm'),"
         " ('local', 'f_mhash', '03', 'm'), ('local', 'f_mhash', '', 'm'), ('local', 'f_mhash', X'33', 'm'),"
         " ('local', 'd_mhash', '1', 'm');"
         "INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', X'33', 0, 0, 'h'),"
         " ('remote', 'f_top_level_chash', ' r3', 0, 0, 'h')",
         7},
        {"numbers stored as the text of their item",
         "INSERT INTO single_level_hash VALUES ('local', 'f_mhash', 3, 'm'), ('local', 'd_mhash', 2.0, 'm');"
         "INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', 3, 0, 0, 'h')",
         1},
        {"orphans first and last in identifier order, and a side of neither",
         "INSERT INTO single_level_hash VALUES ('local', 'f_mhash', '0', 'm'), ('local', 'f_mhash', 'zz', 'm'),"
         " ('remote', 'f_mhash', 'r0', 'm'), ('remote', 'f_mhash', 's', 'm'), ('unkown', 'f_mhash', 'x', 'm');"
         "INSERT INTO multi_level_hash VALUES ('remote', 'f_top_level_chash', 'r9', 0, 0, 'h'),"
         " ('unkown', 'f_top_level_chash', 'x', 0, 0, 'h')",
         5},
    };
    const std::string everyRow =
        "SELECT (SELECT group_concat(quote(lr) || quote(type) || quote(item_id) || quote(hash), ',') FROM"
        " (SELECT * FROM single_level_hash ORDER BY rowid)) || '|' || (SELECT group_concat(quote(lr) || quote(type) ||"
        " quote(item_id) || level || block || quote(hash), ',') FROM (SELECT * FROM multi_level_hash ORDER BY rowid))"
        " || '|' || (SELECT ifnull(group_concat(item_id, ','), '') FROM (SELECT * FROM local_file_without_content_hash ORDER BY item_id))";
    const auto rowCount = [&] {
        return count("SELECT (SELECT COUNT(*) FROM single_level_hash) + (SELECT COUNT(*) FROM multi_level_hash)");
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        exec("DELETE FROM single_level_hash; DELETE FROM multi_level_hash");
        exec(one.rows);
        const auto before = rowCount();
        std::string expected;
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            // The savepoint lets the four statements work on the real tables without keeping their
            // effect. Their triggers run as they would otherwise, which a copy of the rows
            // elsewhere would not give.
            db.execute("SAVEPOINT statements_alone");
            persistence_detail::SingleLevelHashTableDefinition::requestDeleteOrphanLocalHashes(db).execute();
            persistence_detail::SingleLevelHashTableDefinition::requestDeleteOrphanRemoteHashes(db).execute();
            persistence_detail::FileContentHashTableDefinition::requestDeleteOrphanLocalHashes(db).execute();
            persistence_detail::FileContentHashTableDefinition::requestDeleteOrphanRemoteHashes(db).execute();
            expected = db.fetchValue<std::string>(everyRow).value_or("");
            // Rolling back to a savepoint undoes the changes but leaves the savepoint open. The
            // release closes it, so that the surrounding write can commit normally.
            db.execute("ROLLBACK TO statements_alone; RELEASE statements_alone");
        }));
        // Makes sure the rehearsal was undone. If the rows were already gone, the manager would
        // have nothing to delete and the comparison would prove nothing.
        ASSERT_EQ(rowCount(), before);
        ASSERT_TRUE(manager->deleteOrphanHashes());
        EXPECT_EQ(text(everyRow), expected);
        EXPECT_EQ(before - rowCount(), one.deleted);
    }
}

// A calculator is offered for an item that can be given a meta hash and has none yet. The test
// follows item 3 through one round: it is offered, its hash is computed and saved, and the next
// read offers one item fewer.
TEST_F(StoreTest, MetaHashCalculatorsComeForItemsWithANameHashAndWithoutAMetaHash)
{
    auto local = manager->fetchLocalItemMetaHashCalculators();
    ASSERT_TRUE(local);
    std::vector<std::string> ids;
    for (const auto& calculator : *local) {
        ids.push_back(calculator.localItem().identifier().string());
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"})); // r1 has no name hash

    // A computed meta hash takes the item out of the next round.
    auto file = std::find_if(local->begin(), local->end(), [](const auto& c) { return c.isFile(); });
    ASSERT_NE(file, local->end());
    auto hash = file->metaHash();
    ASSERT_TRUE(hash);
    ASSERT_TRUE(manager->persist(*hash, ItemIdentifier("3")));
    EXPECT_EQ(manager->fetchLocalItemMetaHashCalculators()->size(), 1U);

    // Saving the local hash of item 3 has no effect here. The remote side has its own rows, so r3
    // is still offered together with r2.
    auto remote = manager->fetchRemoteItemMetaHashCalculators();
    ASSERT_TRUE(remote);
    ids.clear();
    for (const auto& calculator : *remote) {
        ids.push_back(calculator.remoteItem().identifier.string());
        ASSERT_TRUE(calculator.metaHash());
        EXPECT_EQ(calculator.metaHash()->location(), HashLocation::remote);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"r2", "r3"}));
}

// Builds a clean item of type file, whose name is derived from its identifier. The local link is
// optional, since some tests need an item without one or with one that points nowhere.
NonReadableItem nonReadable(const std::string& id, const std::string& parent, NonReadableItemCategory category,
                            std::optional<std::string> local = std::nullopt)
{
    return NonReadableItem(ItemIdentifier(id), ItemIdentifier(parent), "n-" + id, ItemType::file, category,
                           local ? std::optional<ItemIdentifier>(ItemIdentifier(*local)) : std::nullopt,
                           DatabaseItemState::clean, "M", "C");
}

// Uses two items in the remote folder r2, one of each category, and removes them in four ways: by
// parent, by category, by identifier and as dirty rows. The two objects are saved again whenever a
// step has deleted their rows.
TEST_F(StoreTest, NonReadableItemsAreStoredFoundByParentAndDroppedWithTheirParentsHashes)
{
    // A link to a missing local item fails the first save; the second keeps the row without it.
    NonReadableItem unlinked = nonReadable("n1", "r2", NonReadableItemCategory::unsupportedItem, "missing");
    ASSERT_TRUE(manager->persist(unlinked));
    EXPECT_FALSE(unlinked.localIdentifier());
    EXPECT_EQ(count("SELECT COUNT(*) FROM non_readable_item WHERE remote_id = 'n1' AND local_identifier IS NULL"), 1);
    NonReadableItem other = nonReadable("n2", "r2", NonReadableItemCategory::nonReadableRemotely, "3");
    ASSERT_TRUE(manager->persist(other));

    auto parent = manager->fetchLocalItem(ItemIdentifier("2"));
    ASSERT_TRUE(parent && *parent);
    // The parent is passed as the local item 2, and the children are found through its link to r2.
    // Without a category both are returned, with one only the matching item.
    EXPECT_EQ(manager->fetchNonReadableItems(**parent, std::nullopt)->size(), 2U);
    auto remotely = manager->fetchNonReadableItems(**parent, NonReadableItemCategory::nonReadableRemotely);
    ASSERT_TRUE(remotely);
    ASSERT_EQ(remotely->size(), 1U);
    EXPECT_EQ(remotely->front().remoteIdentifier().string(), "n2");
    auto byLocal = manager->fetchNonReadableItem(localItemValue("3", "2", "file", ItemType::file, 2, "r3"));
    ASSERT_TRUE(byLocal && *byLocal);
    EXPECT_EQ((*byLocal)->remoteIdentifier().string(), "n2");
    // A local parent without remote link has no non-readable children.
    EXPECT_TRUE(manager->fetchNonReadableItems(localItemValue("x", "1", "x", ItemType::directory, 1, std::nullopt), std::nullopt)
                    ->empty());

    // Deleting by parent drops the parent's ancestors' directory hashes (not
    // the parent's own) and reports the linked local items.
    directoryHashes("remote", {"r1", "r2"});
    ASSERT_TRUE(manager->deleteNonReadableItems(ItemIdentifier("r2"), true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM non_readable_item"), 0);
    EXPECT_EQ(text("SELECT group_concat(item_id) FROM single_level_hash WHERE type = 'd_chash'"), "r2");
    // The folder hash removed was that of r1, whose local item is 1. Item 3 is not reported
    // although the deleted n2 was linked to it.
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"1"});

    // By category: the parents' and their ancestors' directory hashes go, at
    // every location, and the local items of all of them are reported.
    directoryHashes("local", {"r1"});
    ASSERT_TRUE(manager->persist(unlinked));
    ASSERT_TRUE(manager->persist(other));
    ASSERT_TRUE(manager->deleteAllNonReadableItemsAndCleanupParentHashes(NonReadableItemCategory::unsupportedItem));
    EXPECT_EQ(text("SELECT group_concat(remote_id) FROM non_readable_item"), "n2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'"), 0);
    auto reported = delegate->take();
    std::sort(reported.begin(), reported.end());
    // Item 2 is reported for the parent r2 itself and item 1 for its ancestor r1. Here the parent
    // is included, unlike in the deletion by parent above.
    EXPECT_EQ(reported, (std::vector<std::string>{"1", "2"}));

    // By remote identifier; an unknown one changes nothing.
    ASSERT_TRUE(manager->deleteNonReadableItem(ItemIdentifier("nope"), true));
    ASSERT_TRUE(manager->deleteNonReadableItem(ItemIdentifier("n2"), true));
    EXPECT_EQ(count("SELECT COUNT(*) FROM non_readable_item"), 0);

    // Rows from before the state column are dirty and cleaned up; saving writes state 0.
    ASSERT_TRUE(manager->persist(other));
    exec("UPDATE non_readable_item SET state = -1");
    auto dirty = manager->fetchNonReadableItem(ItemIdentifier("n2"));
    ASSERT_TRUE(dirty && *dirty);
    EXPECT_EQ((*dirty)->state(), DatabaseItemState::dirty);
    ASSERT_TRUE(manager->deleteDirtyItems());
    EXPECT_EQ(count("SELECT COUNT(*) FROM non_readable_item"), 0);
}

// Two errors overlap in one small tree: 1 above 2, and 2 above the files 3 and 4. An item may be
// held by several sources at a time and is told when the first one reaches it and when the last
// one leaves it.
TEST_F(StoreTest, ErrorsPropagateUpAndForReadOnlyErrorsDownAndClearPerSource)
{
    LocalFileContainer child(localItemValue("4", "2", "other", ItemType::file, 2, std::nullopt), nullptr, nullptr);
    ASSERT_TRUE(manager->persist(&child, nullptr, false));
    delegate->take();

    // A read-only error of the directory reaches its ancestors and its children.
    ASSERT_TRUE(manager->propagateErrorStatus(ItemIdentifier("2"), SyncError::Kind::itemIsReadonlyOnRemote));
    auto reported = delegate->take();
    ASSERT_EQ(reported.size(), 4U);
    EXPECT_EQ(reported.front(), "1");  // ancestors first
    EXPECT_EQ(reported.back(), "2");   // the item itself last
    // Another source: only items not yet affected are reported.
    ASSERT_TRUE(manager->propagateErrorStatus(ItemIdentifier("3"), SyncError::Kind::insufficientLocalStorage));
    EXPECT_TRUE(delegate->take().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM error_propagation WHERE error_source_local_id = '3'"), 3);
    EXPECT_TRUE(manager->isTherePropagatedError(ItemIdentifier("4")).value_or(false));

    // Removing the first source clears only the items no other source holds.
    ASSERT_TRUE(manager->removeErrorStatus(ItemIdentifier("2")));
    // Items 1, 2 and 3 are still held by the error on 3. Item 4 was reached by the first source
    // alone, so it is the one that becomes free and is reported.
    EXPECT_EQ(delegate->take(), std::vector<std::string>{"4"});
    EXPECT_FALSE(manager->isTherePropagatedError(ItemIdentifier("4")).value_or(true));
    EXPECT_TRUE(manager->isTherePropagatedError(ItemIdentifier("1")).value_or(false));
    ASSERT_TRUE(manager->removeErrorStatus(ItemIdentifier("2"))); // nothing left: no report
    EXPECT_TRUE(delegate->take().empty());
}

// Moves one status row through syncing, synced and a value that does not exist, and asks the same
// questions after each change. The second half does the same for the counters of tracked uploads.
TEST_F(StoreTest, StatusRowsAnswerTheSyncingQuestionsAndTrackedUploadsCount)
{
    // The default is the opposite of what is expected. A failed read then fails the test, and does
    // not look like the answer no.
    EXPECT_FALSE(manager->areThereSyncingItems().value_or(true));
    ASSERT_TRUE(manager->persist(ItemSyncStatus{ItemIdentifier("3"), ItemSyncStatusCases::syncing}));
    EXPECT_TRUE(manager->areThereSyncingItems().value_or(false));
    EXPECT_TRUE(manager->areThereSyncingItems(ItemIdentifier("2")).value_or(false));
    EXPECT_FALSE(manager->areThereSyncingItems(ItemIdentifier("1")).value_or(true)); // direct children only
    // The question with an identifier is about the children of an item. File 3 is syncing itself,
    // but has no children, so the answer is no.
    EXPECT_FALSE(manager->areThereSyncingItems(ItemIdentifier("3")).value_or(true));
    ASSERT_TRUE(manager->persist(ItemSyncStatus{ItemIdentifier("3"), ItemSyncStatusCases::synced}));
    EXPECT_FALSE(manager->areThereSyncingItems().value_or(true));
    auto stored = manager->fetchItemSyncStatus(ItemIdentifier("3"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->itemSyncStatusCase, ItemSyncStatusCases::synced);
    // 9 is not one of the stored status values. Reading it must give the case unknown and not an
    // error, while an item without any row gives an empty result.
    exec("UPDATE item_sync_status SET item_sync_status_case = 9");
    EXPECT_EQ((*manager->fetchItemSyncStatus(ItemIdentifier("3")))->itemSyncStatusCase, ItemSyncStatusCases::unknown);
    EXPECT_FALSE(*manager->fetchItemSyncStatus(ItemIdentifier("2")));

    ASSERT_TRUE(manager->persistTrackedUpload({ItemIdentifier("r3"), "h1", 1}));
    ASSERT_TRUE(manager->persistTrackedUpload({ItemIdentifier("r3"), "h1", 2}));
    ASSERT_TRUE(manager->persistTrackedUpload({ItemIdentifier("r2"), "h2", 1}));
    auto tracked = manager->fetchTrackedUpload(ItemIdentifier("r3"));
    ASSERT_TRUE(tracked && *tracked);
    // r3 was saved twice. The second save took the place of the first, so there is one entry with
    // the count 2 that was handed in.
    EXPECT_EQ((*tracked)->uploadCount, 2);
    // The hash and the count passed in differ from the stored ones. The entry is deleted all the
    // same, so the identifier alone selects the row.
    ASSERT_TRUE(manager->deleteTrackedUpload({ItemIdentifier("r3"), "", 0}));
    EXPECT_FALSE(*manager->fetchTrackedUpload(ItemIdentifier("r3")));
    ASSERT_TRUE(manager->resetTrackedUploads());
    EXPECT_EQ(count("SELECT COUNT(*) FROM tracked_upload"), 0);
}

// Applies the same sequence of answers to two databases, with the store's own statement on one and
// the general upsert on the other. The dumps are compared after each answer, so a difference is
// noticed at the answer that caused it.
TEST_F(StoreTest, AStoredServerAnswerIsTheRowTheColumnWiseUpsertWrites)
{
    // The store's statement against `Database::upsert` of the same columns
    // on a second database: new rows, rows replaced (their row id kept, an
    // optional value going and coming), and a row stored again after its
    // removal, compared column by column with each value's type.
    const fs::path referencePath = temp.path() / "reference.sqlite";
    auto referenceMade = PersistenceManager::make(referencePath);
    ASSERT_TRUE(referenceMade.has_value());
    const auto reference = *referenceMade;
    // Lists the fourteen columns by name, which makes it the readable counterpart of the store's
    // statement. A column added to the table has to be added here and in apiItemRows, or this
    // comparison will not see it.
    const auto columnWise = [](const APIItemWithHash& item) -> platform::DatabaseColumns {
        return {{"remote_id", item.remoteIdentifier()},
                {"parent_remote_id", item.parentRemoteIdentifier()},
                {"path", item.path()},
                {"name", item.name()},
                {"size", item.size()},
                {"type", toStoredString(item.type())},
                {"mtime", persistence_detail::encodeDate(item.modificationTime())},
                {"name_hash", item.nameHash()},
                {"top_level_content_hash", item.topLevelContentHash()},
                {"meta_hash", item.metaHash()},
                {"meta_only_hash", item.metaOnlyHash()},
                {"writable", item.writable()},
                {"readable", item.readable()},
                {"teamfolder", item.teamfolder()}};
    };
    const auto rows = apiItemRows;
    // Adds one and a half seconds, so that the stored time has to keep its fraction of a second
    // and not just whole seconds.
    const common::Date later = testing::sampleServerDate + std::chrono::milliseconds(1500);
    // The second a1 gains a size and a meta only hash and loses its parent, while the second a2
    // loses its size and its meta only hash. A statement that skipped null values would keep the
    // old ones and differ from the upsert.
    const std::vector<APIItemWithHash> answers{
        {"a1", "r1", "dir", ItemType::directory, "/dir", std::nullopt, testing::sampleServerDate, "nh1", "ch1", "mh1",
         std::nullopt, true, true, false},
        {"a2", "a1", "f.txt", ItemType::file, "dir/f.txt", 12, later, "nh2", "ch2", "mh2", "moh2", false, true, true},
        {"a3", std::nullopt, "", ItemType::unknown, "", 0, later, "", "", "", "", true, false, false},
        // Each stored again with other values: the row is replaced in place.
        {"a1", std::nullopt, "dir2", ItemType::directory, "dir2", 5, later, "nh1b", "ch1b", "mh1b", "moh1", false,
         false, true},
        {"a2", "a1", "f.txt", ItemType::file, "dir/f.txt", std::nullopt, later, "nh2", "ch2", "mh2", std::nullopt,
         true, true, false},
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.remoteIdentifier());
        ASSERT_TRUE(manager->persist(answer));
        ASSERT_TRUE(reference->databasePool()->write(
            [&](Database& db) { db.upsert("api_item", columnWise(answer), {"remote_id"}); }));
        EXPECT_EQ(rows(*manager), rows(*reference));
    }
    // Deletes a1 from both databases and stores it anew. It now has to be inserted and not
    // updated, so it gets a new row id, which must be the same in both.
    ASSERT_TRUE(manager->deleteAPIItemWithHash(ItemIdentifier("a1")));
    ASSERT_TRUE(reference->deleteAPIItemWithHash(ItemIdentifier("a1")));
    ASSERT_TRUE(manager->persist(answers.front()));
    ASSERT_TRUE(reference->databasePool()->write(
        [&](Database& db) { db.upsert("api_item", columnWise(answers.front()), {"remote_id"}); }));
    const auto stored = rows(*manager);
    EXPECT_EQ(stored, rows(*reference));
    EXPECT_EQ(stored.size(), 3U);
    PersistenceManager::closeDatabase(referencePath);
}

// The manager stores whole bursts through persistAll and the reference stores the same items
// singly. Both keep their rows from burst to burst, so later bursts meet items that are already
// there.
TEST_F(StoreTest, ServerAnswersStoredTogetherAreTheRowsOfTheirStoresOneByOne)
{
    // Bursts stored together on this database and one by one, each alone in
    // one batch, on a second one, both refusing the same rows: after each
    // burst every row must match, row id included. The bursts cross the
    // statement runs' lengths (64, 16, 4, 1), name new items, stored ones
    // with other values, the same item twice (even inside one run) and
    // refused ones inside a long run and alone.
    const fs::path referencePath = temp.path() / "reference.sqlite";
    auto referenceMade = PersistenceManager::make(referencePath);
    ASSERT_TRUE(referenceMade.has_value());
    const auto reference = *referenceMade;
    for (auto* store : {manager.get(), reference.get()}) {
        ASSERT_TRUE(store->databasePool()->write([](Database& db) {
            // RAISE(ABORT) undoes the current statement and leaves the transaction open. When a
            // statement carries many rows, one refused row takes its neighbours with it, so the
            // store must still get the others in by itself.
            db.execute("CREATE TRIGGER refuse_answer BEFORE INSERT ON api_item WHEN NEW.remote_id LIKE 'x%' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }));
    }
    const auto rows = [](PersistenceManager& store) {
        auto read = store.databasePool()->read([](Database& db) {
            return db.fetchValues<std::string>(
                "SELECT rowid || '|' || quote(remote_id) || '|' || quote(parent_remote_id) || '|' || quote(path) || "
                "'|' || quote(name) || '|' || quote(size) || '|' || quote(type) || '|' || quote(mtime) || '|' || "
                "quote(name_hash) || '|' || quote(top_level_content_hash) || '|' || quote(meta_hash) || '|' || "
                "quote(meta_only_hash) || '|' || quote(writable) || '|' || quote(readable) || '|' || "
                "quote(teamfolder) FROM api_item ORDER BY rowid");
        });
        EXPECT_TRUE(read.has_value());
        return read.value_or(std::vector<std::string>{});
    };
    // Derives the fields from the version, so that two versions of one item differ in nearly every
    // column. Even versions have a parent and a size and no meta only hash, odd ones the reverse,
    // which makes optional values come and go when an item is replaced.
    const auto answer = [](const std::string& identifier, int version) {
        const bool even = version % 2 == 0;
        return APIItemWithHash(identifier, even ? std::optional<std::string>("r1") : std::nullopt,
                               identifier + ".txt", even ? ItemType::file : ItemType::directory,
                               "dir/" + identifier + ".txt", even ? std::optional<std::int64_t>(version) : std::nullopt,
                               testing::sampleServerDate + std::chrono::seconds(version), "nh" + std::to_string(version),
                               "ch" + std::to_string(version), "mh" + std::to_string(version),
                               even ? std::nullopt : std::optional<std::string>("moh"), even, !even, version % 3 == 0);
    };
    // Makes the identifiers from version and index. In the burst of 87 with version 2, index 0 is
    // a200, index 4 is a0, and index 6 repeats a205 from index 5. The names a0, a1 and so on do
    // not depend on the version, so they come back in later bursts.
    const auto burst = [&](int count, int version, std::initializer_list<int> refused) {
        std::vector<APIItemWithHash> items;
        for (int index = 0; index < count; ++index) {
            const bool isRefused = std::ranges::find(refused, index) != refused.end();
            // Every fifth names an item of an earlier burst, every seventh
            // the item just before it again.
            const std::string identifier = isRefused           ? "x" + std::to_string(index)
                                           : index % 7 == 6 && index > 0 ? items.back().remoteIdentifier()
                                           : index % 5 == 4              ? "a" + std::to_string(index / 5)
                                                                         : "a" + std::to_string(version * 100 + index);
            items.push_back(answer(identifier, version + index));
        }
        return items;
    };
    // 87 is 64 + 16 + 4 + 1 + 1 + 1, so the refused index 10 lies in the long run and 85 in a run
    // of one. The burst of 64 is a single run whose last row is refused, and 21 is 16 + 4 + 1.
    const std::vector<std::vector<APIItemWithHash>> bursts{
        burst(3, 1, {}), burst(87, 2, {10, 85}), burst(1, 3, {0}), burst(64, 4, {63}), burst(21, 5, {})};
    for (std::size_t index = 0; index < bursts.size(); ++index) {
        SCOPED_TRACE("burst " + std::to_string(index));
        const auto& items = bursts[index];
        ASSERT_TRUE(manager->persistAll(items));
        // The refused items are expected to fail here, so the single results are dropped. Which
        // rows are stored in the end is what the comparison looks at.
        ASSERT_TRUE(performBatch(*reference, [&] {
            for (const auto& item : items) {
                (void)reference->persist(item);
            }
        }));
        const auto stored = rows(*manager);
        EXPECT_EQ(stored, rows(*reference));
        // In the dump the row id is followed by the quoted identifier, so the searched text finds
        // a stored identifier that begins with x. Two equal tables would not be enough if both had
        // let refused items in.
        EXPECT_TRUE(std::ranges::none_of(stored, [](const std::string& row) { return row.contains("|'x"); }));
    }
    // Makes sure the comparisons were made on a table with many rows. Two empty dumps would be
    // equal as well.
    EXPECT_GT(rows(*manager).size(), 100U);
    PersistenceManager::closeDatabase(referencePath);
}

// Runs each case twice, on two new databases that differ only in whether the row read before is
// handed to persist. The complete contents of both databases and the reports are then compared.
TEST_F(StoreTest, AServerItemLinkedOverTheRowReadInItsBatchWritesAndTellsWhatReadingTheRowAgainDoes)
{
    // An uploaded file's record: its local row read in the batch, then the
    // server item written and linked over that row, once with the row handed
    // in and once read again as before, each on a database of its own. Every
    // row of every table (row ids included) and every item told, with its
    // name and link, must match: a new link, a server item that takes the
    // place of the one the file was linked to (its deletion clears the link
    // through the foreign key before the link is written), the same server
    // item again, and a file without a row.
    struct Case {
        const char* name;
        const char* local;
        const char* remote;
        const char* remoteName;
        std::int64_t size;
        const char* told;
    };
    const std::vector<Case> cases{{"a new link", "4", "r9", "new", 10, "4:other->r9"},
                                  {"the linked server item's place taken", "3", "r9", "file", 10, "3:file->r9"},
                                  {"the same server item again", "3", "r3", "file", 20, "3:file->r3"},
                                  {"no row", "5", "r9", "new", 10, nullptr}};
    // Records the name and the link along with the identifier. A report made from an outdated copy
    // of the item would show the old link, or none, and differ from the expected text.
    struct Told final : PersistenceManagerDelegate {
        void localItemWasUpdated(const LocalItem& item) override
        {
            items.push_back(item.identifier().string() + ":" + item.name() + "->" +
                            (item.remoteIdentifier() ? item.remoteIdentifier()->string() : std::string("none")));
        }
        std::vector<std::string> items;
    };
    const auto record = [&](const Case& step, bool handedIn, int run) {
        const fs::path file = temp.path() / ("link-" + std::to_string(run) + ".sqlite");
        auto told = std::make_shared<Told>();
        auto made = PersistenceManager::make(file, PersistenceManager::defaultConfiguration(), told);
        EXPECT_TRUE(made.has_value());
        // This lambda returns a value, so a fatal assertion cannot be used in it. If the database
        // could not be opened, the expectation has failed and a pair of empty lists is returned.
        const auto store = made.value_or(nullptr);
        if (!store) {
            return std::pair(std::vector<std::string>{}, std::vector<std::string>{});
        }
        storeLinkedTree(*store);
        LocalFileContainer other(localItemValue("4", "2", "other", ItemType::file, 2), nullptr, nullptr);
        EXPECT_TRUE(store->persist(&other, nullptr, false));
        // Drops the reports caused by storing the tree and file 4, so that what is returned comes
        // from the linking alone.
        told->items.clear();
        // The upload's own item, as the upload holds it: only its identifier
        // names the row.
        const LocalItem uploaded = localItemValue(step.local, "2", "upload", ItemType::file, 2);
        const auto remote = remoteItemValue(step.remote, "r2", step.remoteName, ItemType::file);
        RemoteFileContainer container(RemoteItem(remote.identifier(), remote.parentIdentifier(), remote.name(),
                                                 remote.nameHash(), remote.type(), step.size,
                                                 remote.modificationTime(), PendingTransfer::none, true),
                                      nullptr, nullptr);
        // Reading the row and writing the link share one batch, so nothing can change the row in
        // between. Handing in a row that was read earlier depends on this.
        EXPECT_TRUE(performBatch(*store, [&] {
            auto stored = store->fetchLocalItem(uploaded.identifier());
            ASSERT_TRUE(stored.has_value());
            EXPECT_TRUE(handedIn ? store->persist(container, uploaded, *stored) : store->persist(container, uploaded));
        }));
        std::vector<std::string> rows;
        // Asks the database for its own tables and columns and dumps them all. A table or column
        // added later is thus included without a change here. The internal tables of SQLite are
        // left out.
        EXPECT_TRUE(store->databasePool()->read([&](Database& db) {
            for (const auto& table : db.fetchValues<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' "
                                                                 "AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
                std::string columns = "quote(rowid)";
                for (const auto& column :
                     db.fetchValues<std::string>("SELECT name FROM pragma_table_info(?) ORDER BY cid", table)) {
                    columns += " || '|' || quote(\"" + column + "\")";
                }
                for (auto& row :
                     db.fetchValues<std::string>("SELECT " + columns + " FROM \"" + table + "\" ORDER BY rowid")) {
                    rows.push_back(table + ":" + row);
                }
            }
        }));
        PersistenceManager::closeDatabase(file);
        return std::pair(rows, told->items);
    };
    // The counter goes up with each call, so every run works on a file of its own and no run meets
    // the rows of another.
    int run = 0;
    for (const auto& step : cases) {
        SCOPED_TRACE(step.name);
        const auto readAgain = record(step, false, run++);
        const auto handedIn = record(step, true, run++);
        EXPECT_EQ(handedIn.first, readAgain.first);
        EXPECT_EQ(handedIn.second, readAgain.second);
        // A report is expected once per case. For item 5, which has no local row, the list must be
        // empty, whichever way the row was passed.
        EXPECT_EQ(handedIn.second, step.told ? std::vector<std::string>{step.told} : std::vector<std::string>{});
        // Counts the local rows that contain the quoted remote identifier. One row must hold the
        // link afterwards, and none when the file has no row, so linking must not create a local
        // item.
        EXPECT_EQ(std::ranges::count_if(handedIn.first,
                                        [&](const std::string& row) {
                                            return row.starts_with("local_item:") &&
                                                   row.contains("'" + std::string(step.remote) + "'");
                                        }),
                  step.told ? 1 : 0);
    }
}

// Performs the same change in two ways from the same starting rows: by the one statement, and by a
// read followed by a replacement if the read found something different. The second way is the
// model for the first.
TEST_F(StoreTest, AStatusUpdatedInOneStatementInABatchIsWhatReadingItAndReplacingItWhenDifferentStores)
{
    // Items without a status row, with another case, with an unsupported
    // stored value, and with the case already: inside a batch, the one
    // statement must leave the table row for row (row ids too) as the read
    // followed by the replacement when found different, and tell whether it
    // wrote.
    const auto dump = [&] {
        // The row id is part of the dump. Replacing a row and updating it in place can leave the
        // same status under different row ids, and such a difference has to show.
        return text("SELECT group_concat(line, ',') FROM (SELECT rowid || ':' || local_id || '=' || "
                    "item_sync_status_case AS line FROM item_sync_status ORDER BY rowid)");
    };
    const std::int64_t synced = storedValue(ItemSyncStatusCases::synced);
    const std::int64_t syncing = storedValue(ItemSyncStatusCases::syncing);
    // Only the second and third cases lead to a write. An item without a row must not get one, the
    // stored 9 counts as different, and a status that is synced already is left alone.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"1", std::nullopt}, {"2", syncing}, {"2", 9}, {"3", synced}};
    for (const auto& [item, before] : cases) {
        SCOPED_TRACE(item + "=" + (before ? std::to_string(*before) : std::string("none")));
        // The copies in the capture list turn the names from the loop into ordinary variables,
        // since not every compiler lets a lambda capture such bindings directly.
        const auto seed = [&, item = item, before = before] {
            exec("DELETE FROM item_sync_status");
            // A row before and after the item's, so that row ids show.
            exec("INSERT INTO item_sync_status (rowid, local_id, item_sync_status_case) VALUES (5, '1', " +
                 std::to_string(syncing) + ")");
            if (before && item != "1") {
                exec("INSERT INTO item_sync_status (rowid, local_id, item_sync_status_case) VALUES (7, '" + item +
                     "', " + std::to_string(*before) + ")");
            }
            // Item 1 also owns the row with id 5 that serves as the neighbour for the other items.
            // For the case without a row it has to go again, which leaves the table empty.
            if (item == "1") {
                exec("DELETE FROM item_sync_status WHERE local_id = '1'");
            }
        };
        const ItemSyncStatus target{ItemIdentifier(item), ItemSyncStatusCases::synced};
        seed();
        bool wrote = false;
        ASSERT_TRUE(performBatch(*manager, [&] {
            auto updated = manager->updateStoredItemSyncStatus(target);
            ASSERT_TRUE(updated.has_value());
            wrote = *updated;
        }));
        const std::string together = dump();
        // Puts the starting rows back, since the first way may already have changed them. The
        // second way would otherwise find the status synced and have nothing to do.
        seed();
        bool replaced = false;
        ASSERT_TRUE(performBatch(*manager, [&] {
            auto stored = manager->fetchItemSyncStatus(target.localIdentifier);
            ASSERT_TRUE(stored.has_value());
            // Spells out the rule the single statement must follow: a row has to exist and its
            // status has to be another one. The stored 9 is read as unknown, which is also not
            // synced, and is therefore replaced.
            if (*stored && (*stored)->itemSyncStatusCase != ItemSyncStatusCases::synced) {
                ASSERT_TRUE(manager->replaceItemSyncStatus(target));
                replaced = true;
            }
        }));
        EXPECT_EQ(together, dump());
        EXPECT_EQ(wrote, replaced);
        EXPECT_EQ(wrote, before.has_value() && *before != synced);
    }
}

// Besides the rows, this test checks what persistAll tells its caller: one entry per listed item,
// in the order of the list, filled when the item was refused. A caller needs this to connect a
// failure with its item.
TEST_F(StoreTest, AListingStoredManyToAStatementLeavesTheRowsAndRefusalsOfItsItemsStoredOneByOne)
{
    // A listing of 150 items (runs of 64, 64, 16, 4, 1 and 1 rows), some
    // stored before, some twice in the listing with other values, two
    // refused by the database (one inside a run of 64, one alone at the end):
    // stored together in a batch here and one by one in a batch on a second
    // database, the table must hold the same rows under the same row ids,
    // and the same items must be refused. Also with statements that bind
    // few parameters (one or four rows each).
    const auto dump = apiItemRows;
    // The identifier is the number modulo 120, so the numbers 120 to 148 name a0 to a28 a second
    // time with other values. The numbers 70 and 149 become refused items and get identifiers of
    // their own.
    const auto item = [](std::size_t number, int version) {
        const std::string id = number == 70 || number == 149 ? "refused" + std::to_string(number)
                                                             : "a" + std::to_string(number % 120);
        const bool file = number % 3 != 0;
        const std::optional<std::int64_t> size =
            file ? std::optional<std::int64_t>(static_cast<std::int64_t>(number * 10 + version)) : std::nullopt;
        return APIItemWithHash(id, number % 5 == 0 ? std::nullopt : std::optional<std::string>("r2"),
                               "n" + std::to_string(number), file ? ItemType::file : ItemType::directory,
                               "dir/n" + std::to_string(number), size,
                               testing::sampleServerDate + std::chrono::seconds(version), "nh" + std::to_string(version),
                               "ch" + std::to_string(number), "mh" + std::to_string(number),
                               number % 4 == 0 ? std::nullopt : std::optional<std::string>("mo"), number % 2 == 0,
                               number % 7 != 0, number % 11 == 0);
    };
    std::vector<APIItemWithHash> before;
    // Stores every ninth item beforehand with version 0, fourteen in all. The listing then meets
    // rows to replace in between rows to insert, and the replaced ones must keep their row ids.
    for (std::size_t number = 0; number < 120; number += 9) {
        before.push_back(item(number, 0));
    }
    std::vector<APIItemWithHash> listing;
    for (std::size_t number = 0; number < 150; ++number) {
        listing.push_back(item(number, 1));
    }
    const char* refusal = "CREATE TRIGGER refuse_some BEFORE INSERT ON api_item WHEN NEW.remote_id LIKE 'refused%' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END";
    // 0 stands for the normal limit. A row has fourteen columns, so four rows need 56 parameters:
    // these fit into 60 but not into 30, where the store has to go down to single rows.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{30}, std::size_t{60}}) {
        SCOPED_TRACE(limit);
        if (limit > 0) {
            reopenWithParameterLimit(limit);
        }
        // This database is used again for each limit while the reference is a new file each time.
        // The table is emptied and the trigger made anew, so that both start alike and the row ids
        // can be compared.
        exec("DELETE FROM api_item");
        exec("DROP TRIGGER IF EXISTS refuse_some");
        exec(refusal);
        const fs::path referencePath = temp.path() / ("reference" + std::to_string(limit) + ".sqlite");
        auto referenceMade = PersistenceManager::make(referencePath);
        ASSERT_TRUE(referenceMade.has_value());
        const auto reference = *referenceMade;
        ASSERT_TRUE(reference->databasePool()->write([&](Database& db) { db.execute(refusal); }));
        for (const auto& stored : before) {
            ASSERT_TRUE(manager->persist(stored));
            ASSERT_TRUE(reference->persist(stored));
        }

        std::vector<bool> refusedTogether;
        ASSERT_TRUE(performBatch(*manager, [&] {
            auto stored = manager->persistAll(listing);
            ASSERT_TRUE(stored.has_value());
            // The outer result says whether the call as a whole worked. Each entry in it is empty
            // for a stored item and holds the error for a refused one.
            for (const auto& failure : *stored) {
                refusedTogether.push_back(failure.has_value());
            }
        }));
        std::vector<bool> refusedAlone;
        ASSERT_TRUE(performBatch(*reference, [&] {
            for (const auto& listed : listing) {
                refusedAlone.push_back(!reference->persist(listed).has_value());
            }
        }));
        EXPECT_EQ(refusedTogether, refusedAlone);
        EXPECT_EQ(std::ranges::count(refusedAlone, true), 2);
        const auto rows = dump(*manager);
        EXPECT_EQ(rows, dump(*reference));
        EXPECT_EQ(rows.size(), 119U); // 120 identifiers listed, "a70" only as refused
        PersistenceManager::closeDatabase(referencePath);
    }
}

// Covers a record that is bound to three things: its age, its local item and its remote parent.
// The first part moves the time, the second changes the items around the record.
TEST_F(StoreTest, DirectoryCreationsWithoutAnswerGoWithTheirItemsAndExpire)
{
    LocalDirectoryContainer made(localItemValue("4", "2", "new", ItemType::directory, 2), nullptr, nullptr);
    ASSERT_TRUE(manager->persist(&made, nullptr, false));
    // Uses a fixed time and not the clock. The limits can then be tested to the second, and the
    // test gives the same result on any day.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    const UnansweredDirectoryCreation creation{ItemIdentifier("4"), ItemIdentifier("r2"), "new", now};
    // Looks for the creation of item 4 as seen at a given time. The age is judged by the time
    // passed in, so the test can look into the future without waiting.
    auto remembered = [&](common::Date at) {
        auto fetched = manager->fetchUnansweredDirectoryCreation(ItemIdentifier("4"), at);
        EXPECT_TRUE(fetched.has_value());
        return fetched.value_or(std::nullopt);
    };

    // One per local item, the later in place of the earlier; looked for
    // within the lifetime only, and older ones go with the next write.
    ASSERT_TRUE(manager->persist(UnansweredDirectoryCreation{ItemIdentifier("4"), ItemIdentifier("r1"), "old", now}));
    ASSERT_TRUE(manager->persist(creation));
    EXPECT_EQ(remembered(now), creation);
    const auto lifetime = PersistenceManager::unansweredDirectoryCreationLifetime;
    // A creation exactly as old as the lifetime is still found, and one second more is too old. A
    // comparison that excluded the limit itself would fail here.
    EXPECT_EQ(remembered(now + lifetime), creation);
    EXPECT_EQ(remembered(now + lifetime + std::chrono::seconds(1)), std::nullopt);
    // The record for item 5 is already too old when it is written, and the next save of another
    // record removes it. Only the record of item 4 is left to be counted.
    ASSERT_TRUE(manager->persist(UnansweredDirectoryCreation{ItemIdentifier("5"), ItemIdentifier("r2"), "stale",
                                                             now - lifetime - std::chrono::seconds(1)}));
    ASSERT_TRUE(manager->persist(creation));
    EXPECT_EQ(count("SELECT COUNT(*) FROM unanswered_directory_creation"), 1);

    // Renamed, the item keeps its creation; deleted, linked, with another
    // identifier or without its remote parent, it does not.
    struct Case {
        const char* change;
        bool kept;
    };
    // r4 must exist before the loop, because one of the changes links item 4 to it.
    exec("INSERT INTO remote_item (id, parent_id, name, type, mtime, pending_transfer) "
         "VALUES ('r4', 'r2', 'new', 'dir', '2020-01-01 00:00:00.000', 'none')");
    // The changes build on each other and their order must stay. The item is linked to r4, then
    // unlinked and renumbered to 6, and then given the identifier 4 again. The creation saved just
    // before that step, while no item was called 4, is kept. After that the remote parent goes and
    // finally the item itself.
    for (const auto& c : {Case{"UPDATE local_item SET name = 'renamed' WHERE id = '4'", true},
                          Case{"UPDATE local_item SET remote_id = NULL WHERE id = '4'", true},
                          Case{"UPDATE local_item SET remote_id = 'r4' WHERE id = '4'", false},
                          Case{"UPDATE local_item SET remote_id = NULL, id = '6' WHERE id = '4'", false},
                          Case{"UPDATE local_item SET id = '4' WHERE id = '6'", true},
                          Case{"DELETE FROM remote_item WHERE id = 'r2'", false},
                          Case{"DELETE FROM local_item WHERE id = '4'", false}}) {
        SCOPED_TRACE(c.change);
        // The creation is saved again before each change, so a change that drops it does not spoil
        // the next one. As the loop shows, saving works even when the item or the remote parent is
        // not there.
        ASSERT_TRUE(manager->persist(creation));
        exec(c.change);
        EXPECT_EQ(remembered(now).has_value(), c.kept);
    }
    // Neither item 4 nor r2 exists any more at this point, so nothing else can remove the record.
    // That the table is empty afterwards is the work of the explicit deletion.
    ASSERT_TRUE(manager->persist(creation));
    ASSERT_TRUE(manager->deleteUnansweredDirectoryCreation(ItemIdentifier("4")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM unanswered_directory_creation"), 0);
}

} // namespace
} // namespace korvana::sync
