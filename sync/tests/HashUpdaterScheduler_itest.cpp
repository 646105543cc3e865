// The hash updater on a real sync database: directory content hash chains and
// their operations, the meta-hash sweeps, and the scheduler's de-duplication,
// hold-back (ManualClock on the pumped main loop) and empty-queue report.

#include "support/ItemValues.h"
#include "support/ListenerFakes.h"
#include "support/TempFolder.h"

#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/hashes/DirectoryContentHashUpdater.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/KvFileContentHashProviderScheduler.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/hashes/MetaHashUpdaterOperation.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/PersistenceManagerDelegate.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/sqlite/DatabaseBatch.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using platform::Database;
using testing::FakeTaskDelegate;
using testing::pumpUntil;
using testing::TempFolder;
using testing::writeFile;

using testing::localItemValue;
using testing::persistItemValue;
using testing::remoteItemValue;

class CountingFinishDelegate final : public HashUpdaterSchedulerDelegate {
public:
    void hashUpdaterDidFinishAllHashCalculation() override
    {
        if (onFinished) {
            onFinished();
        }
        ++finished;
    }
    std::atomic<int> finished{0};
    /// Called on the queue's thread at each report, before it is counted;
    /// set before any work is scheduled.
    std::function<void()> onFinished;
};

/// The items of each committed batch of writes, one entry per commit.
/// `duringCommit`, when set, runs inside each batch's transaction.
class CommitRecorder final : public PersistenceManagerDelegate {
public:
    void localItemWasUpdated(const LocalItem& localItem) override
    {
        std::lock_guard lock(mutex_);
        commits_.push_back({localItem.identifier().string()});
    }
    std::function<void()> localItemsAreBeingCommitted(std::span<const LocalItem> localItems) override
    {
        std::vector<std::string> identifiers;
        for (const auto& item : localItems) {
            identifiers.push_back(item.identifier().string());
        }
        if (duringCommit) {
            duringCommit();
        }
        return [this, identifiers = std::move(identifiers)]() mutable {
            std::lock_guard lock(mutex_);
            commits_.push_back(std::move(identifiers));
            ++committed;
        };
    }
    /// The commits since the last call.
    std::vector<std::vector<std::string>> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(commits_, {});
    }

    std::function<void()> duringCommit;
    std::atomic<int> committed{0};

private:
    std::mutex mutex_;
    std::vector<std::vector<std::string>> commits_;
};

/// Local 1 (root) > 2 (a) > 3 (b) > files 4 and 5, and 2 > 6 (an empty
/// directory); remote r1 > r2 > r3 > r4, r5 linked to them, and r9, a remote
/// file in r2 without local item.
class HashUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(temp.path() / "db");
        manager = *PersistenceManager::make(databasePath);
        ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
            RemoteDirectoryContainer(remoteItemValue("r1", std::nullopt, "root", ItemType::directory), nullptr, nullptr)
                .persist(db);
            RemoteDirectoryContainer(remoteItemValue("r2", "r1", "a", ItemType::directory), nullptr, nullptr).persist(db);
            RemoteDirectoryContainer(remoteItemValue("r3", "r2", "b", ItemType::directory), nullptr, nullptr).persist(db);
            for (const auto& [id, parent, name] : {std::tuple{"r4", "r3", "f"}, {"r5", "r3", "g"}, {"r9", "r2", "z"}}) {
                RemoteFileContainer(remoteItemValue(id, parent, name, ItemType::file), nullptr, nullptr).persist(db);
            }
        }));
        for (const auto& item : {localItemValue("1", std::nullopt, "root", ItemType::directory, 0, "r1"),
                                 localItemValue("2", "1", "a", ItemType::directory, 1, "r2"),
                                 localItemValue("3", "2", "b", ItemType::directory, 2, "r3"),
                                 localItemValue("6", "2", "e", ItemType::directory, 2, std::nullopt)}) {
            LocalDirectoryContainer container(item, nullptr, nullptr);
            ASSERT_TRUE(manager->persist(&container, nullptr, false));
        }
        for (const auto& item : {localItemValue("4", "3", "f", ItemType::file, 3, "r4"),
                                 localItemValue("5", "3", "g", ItemType::file, 3, "r5")}) {
            LocalFileContainer container(item, nullptr, nullptr);
            ASSERT_TRUE(manager->persist(&container, nullptr, false));
        }
        scheduler = KvHashUpdaterScheduler::make(manager, temp.path() / "root", taskDelegate, clock);
        scheduler->setDelegate(finishDelegate);
    }
    void TearDown() override
    {
        scheduler->cancel();
        EXPECT_TRUE(pumpUntil([&] { return scheduler->operationQueue()->operationCount() == 0; }));
        scheduler.reset();
        PersistenceManager::closeDatabase(databasePath);
    }

    std::int64_t count(const std::string& sql)
    {
        return manager->databasePool()
            ->read([&](Database& db) { return db.fetchValue<std::int64_t>(sql).value_or(-1); })
            .value_or(-1);
    }
    std::string storedDirectoryContentHash(const std::string& id, HashLocation location)
    {
        auto hash = manager->fetchDirectoryContentHash(ItemIdentifier(id), location);
        return hash && *hash ? (*hash)->string() : std::string("none");
    }
    void storeTopLevelContentHash(const std::string& id)
    {
        ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier(id), HashLocation::local, ContentHashType::topLevel,
                                                     "12ccadb89f6233aec61c98c54b99e8bf80b003fb", 0, 0)));
    }
    std::size_t queued() const { return scheduler->operationQueue()->operationCount(); }
    /// Meta-hash operations for files 4 and 5 queued together, and one more
    /// for file 4 that waits to sweep after them and never runs.
    struct QueuedTogether {
        std::shared_ptr<MetaHashUpdaterOperation> first;
        std::shared_ptr<MetaHashUpdaterOperation> second;
        std::shared_ptr<MetaHashUpdaterOperation> sweeper;
    };
    QueuedTogether queueFilesFourAndFiveTogether()
    {
        auto sweeps = std::make_shared<MetaHashUpdaterOperation::Sweeps>();
        const auto make = [&](const char* identifier) {
            return std::make_shared<MetaHashUpdaterOperation>(
                manager, HashUpdaterOrder::localFirst(ItemIdentifier(identifier)), "metaHash", sweeps);
        };
        QueuedTogether queued{make("4"), make("5"), make("4")};
        auto together = std::make_shared<MetaHashUpdaterOperation::Together>();
        for (const auto& operation : {queued.first, queued.second}) {
            together->add(operation);
            operation->setTogether(together);
        }
        for (const auto& operation : {queued.first, queued.second, queued.sweeper}) {
            sweeps->queued(operation);
        }
        return queued;
    }
    /// From now on the database refuses to store a hash of item `id`.
    void refuseHashesOf(const std::string& id)
    {
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            for (const char* event : {"INSERT", "UPDATE"}) {
                db.execute(std::string("DROP TRIGGER IF EXISTS refuse_") + event);
                db.execute(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                           " ON single_level_hash WHEN NEW.item_id = '" + id +
                           "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
            }
        }));
    }
    bool fileMetaHashStored(const std::string& id, const std::string& location)
    {
        return count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'f_mhash' AND item_id = '" + id +
                     "' AND lr = '" + location + "'") == 1;
    }
    void dropFileMetaHashes()
    {
        for (const auto* identifier : {"4", "5"}) {
            ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier(identifier), HashLocation::local));
        }
        for (const auto* identifier : {"r4", "r5"}) {
            ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier(identifier), HashLocation::remote));
        }
    }
    /// File 4's own meta-hash update alone: another operation waits to sweep
    /// after it.
    void updateFileFourAlone()
    {
        auto sweeps = std::make_shared<MetaHashUpdaterOperation::Sweeps>();
        auto operation = std::make_shared<MetaHashUpdaterOperation>(
            manager, HashUpdaterOrder::localFirst(ItemIdentifier("4")), "metaHash", sweeps);
        auto waiting = std::make_shared<MetaHashUpdaterOperation>(
            manager, HashUpdaterOrder::localFirst(ItemIdentifier("5")), "metaHash", sweeps);
        sweeps->queued(operation);
        sweeps->queued(waiting);
        operation->start();
    }

    TempFolder temp;
    fs::path databasePath = temp.path() / "db" / "sync.sqlite";
    std::shared_ptr<PersistenceManager> manager;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<FakeTaskDelegate> taskDelegate = std::make_shared<FakeTaskDelegate>();
    std::shared_ptr<CountingFinishDelegate> finishDelegate = std::make_shared<CountingFinishDelegate>();
    std::shared_ptr<KvHashUpdaterScheduler> scheduler;
};

TEST_F(HashUpdaterTest, ChainsRunFromTheItemUpToTheTopOfTheStoredTree)
{
    const DirectoryContentHashUpdater updater(manager);
    struct Case {
        std::string start;
        HashLocation location;
        std::vector<std::string> directories;
    };
    for (const Case& testCase : std::vector<Case>{
             {"4", HashLocation::local, {"3", "2", "1"}},  // a file: its directories only
             {"3", HashLocation::local, {"3", "2", "1"}},  // a directory: itself first
             {"1", HashLocation::local, {"1"}},            // the top of the stored tree
             {"r4", HashLocation::remote, {"r3", "r2", "r1"}},
         }) {
        auto chain = updater.allOperations(ItemIdentifier(testCase.start), testCase.location);
        ASSERT_TRUE(chain) << chain.error().description();
        std::vector<std::string> directories;
        for (std::size_t index = 0; index < chain->size(); ++index) {
            const auto& operation = (*chain)[index];
            directories.push_back(operation->itemIdentifier().string());
            EXPECT_EQ(operation->location(), testCase.location);
            EXPECT_EQ(operation->identifier().string(), "directoryContentHash-" + directories.back());
            const auto dependencies = operation->dependencies();
            if (index == 0) {
                EXPECT_TRUE(dependencies.empty());
            } else {
                ASSERT_EQ(dependencies.size(), 1U);
                EXPECT_EQ(dependencies.front(), (*chain)[index - 1]) << "waits for the directory below";
            }
        }
        EXPECT_EQ(directories, testCase.directories) << testCase.start;
    }
    auto missing = updater.allOperations(ItemIdentifier("99"), HashLocation::remote);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description().find("No remote item for identifier 99") != std::string::npos, true)
        << missing.error().description();
}

TEST_F(HashUpdaterTest, AChainReadAtOnceIsTheOneTheReadsLevelByLevelGiveAndStopsAtAGapOrALoop)
{
    // A directory whose parent has no row, and two that name each other as
    // parent (a damaged tree), beside the stored tree of the fixture.
    for (const auto& item : {localItemValue("7", "8", "gap", ItemType::directory, 3, std::nullopt),
                             localItemValue("10", "11", "x", ItemType::directory, 2, std::nullopt),
                             localItemValue("11", "10", "y", ItemType::directory, 2, std::nullopt),
                             localItemValue("12", "10", "w", ItemType::file, 3, std::nullopt)}) {
        ASSERT_TRUE(persistItemValue(*manager, item));
    }
    // Long chains: 150 nested directories, and a loop of 70 directories
    // entered from below.
    for (int level = 0; level < 150; ++level) {
        ASSERT_TRUE(persistItemValue(*manager, localItemValue("d" + std::to_string(level),
                                                              level == 0 ? std::nullopt
                                                                         : std::optional("d" + std::to_string(level - 1)),
                                                              "d", ItemType::directory, level + 1, std::nullopt)));
    }
    for (int level = 0; level < 70; ++level) {
        ASSERT_TRUE(persistItemValue(*manager, localItemValue("e" + std::to_string(level),
                                                              "e" + std::to_string((level + 69) % 70), "e",
                                                              ItemType::directory, 2, std::nullopt)));
    }
    const auto levelByLevel = [&](const std::string& start, HashLocation location) {
        std::vector<std::string> chain;
        std::set<std::string> met;
        for (std::optional<ItemIdentifier> next = ItemIdentifier(start); next && met.insert(next->string()).second;) {
            auto item = manager->fetchItem(*next, location);
            if (!item || !*item) {
                break;
            }
            chain.push_back((*item)->identifier().string() + "/" + std::string(toString((*item)->type())));
            next = (*item)->parentIdentifier();
        }
        return chain;
    };
    for (const auto location : {HashLocation::local, HashLocation::remote}) {
        for (const std::string start : {"1", "2", "3", "4", "5", "6", "7", "10", "11", "12", "99", "r1", "r3", "r4",
                                        "r9", "r99", "d149", "d64", "d63", "e5"}) {
            auto chain = manager->fetchItemWithParents(ItemIdentifier(start), location);
            ASSERT_TRUE(chain) << chain.error().description();
            std::vector<std::string> read;
            for (const auto& item : *chain) {
                EXPECT_EQ(item->hashLocation(), location);
                read.push_back(item->identifier().string() + "/" + std::string(toString(item->type())));
            }
            EXPECT_EQ(read, levelByLevel(start, location)) << start << " " << toString(location);
        }
    }
    EXPECT_FALSE(manager->fetchItemWithParents(ItemIdentifier("1"), HashLocation::unknown));

    // The operations follow the chain: a gap ends it, a loop ends it at the
    // first directory met again.
    const DirectoryContentHashUpdater updater(manager);
    for (const auto& [start, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"7", {"7"}}, {"10", {"10", "11"}}, {"12", {"10", "11"}}, {"6", {"6", "2", "1"}}}) {
        auto operations = updater.allOperations(ItemIdentifier(start), HashLocation::local);
        ASSERT_TRUE(operations) << operations.error().description();
        std::vector<std::string> directories;
        for (const auto& operation : *operations) {
            directories.push_back(operation->itemIdentifier().string());
        }
        EXPECT_EQ(directories, expected) << start;
    }
}

// Chains read one after the other in one snapshot, through what the earlier
// reads kept, are the chains each read alone gives, in any order, across gaps
// and loops; siblings share the items above them instead of reading them again.
TEST_F(HashUpdaterTest, ChainsReadTogetherAreTheOnesReadAloneAndShareTheParentsAboveSiblings)
{
    for (const auto& item : {localItemValue("7", "8", "gap", ItemType::directory, 3, std::nullopt),
                             localItemValue("10", "11", "x", ItemType::directory, 2, std::nullopt),
                             localItemValue("11", "10", "y", ItemType::directory, 2, std::nullopt),
                             localItemValue("12", "10", "w", ItemType::file, 3, std::nullopt),
                             localItemValue("13", "12", "under a file", ItemType::file, 4, std::nullopt),
                             // A loop back to the item that starts it, entered from its sibling.
                             localItemValue("20", "21", "p", ItemType::directory, 2, std::nullopt),
                             localItemValue("21", "20", "q", ItemType::directory, 2, std::nullopt),
                             localItemValue("22", "20", "s", ItemType::file, 3, std::nullopt)}) {
        ASSERT_TRUE(persistItemValue(*manager, item));
    }
    const auto names = [](const std::vector<std::shared_ptr<Item>>& chain) {
        std::vector<std::string> read;
        for (const auto& item : chain) {
            read.push_back(item->identifier().string() + "/" + std::string(toString(item->hashLocation())));
        }
        return read;
    };
    const std::vector<std::string> starts{"4", "5", "3", "6", "2", "1", "7", "10", "11", "12", "13", "99", "r4",
                                          "r5", "r9", "r3", "r99", "22", "21", "20", "5", "4"};
    std::map<std::pair<std::string, HashLocation>, std::vector<std::string>> alone;
    std::map<std::string, std::optional<ItemIdentifier>> linkAlone;
    for (const auto& start : starts) {
        auto link = manager->fetchRemoteIdentifier(ItemIdentifier(start));
        ASSERT_TRUE(link) << link.error().description();
        linkAlone[start] = *link;
    }
    ASSERT_TRUE(std::ranges::any_of(linkAlone, [](const auto& entry) { return entry.second.has_value(); }));
    ASSERT_TRUE(std::ranges::any_of(linkAlone, [](const auto& entry) { return !entry.second.has_value(); }));
    for (const auto location : {HashLocation::local, HashLocation::remote}) {
        for (const auto& start : starts) {
            auto chain = manager->fetchItemWithParents(ItemIdentifier(start), location);
            ASSERT_TRUE(chain) << chain.error().description();
            alone[{start, location}] = names(*chain);
        }
    }
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "last start first" : "first start first");
        auto order = starts;
        if (reversed) {
            std::reverse(order.begin(), order.end());
        }
        const platform::DatabaseReadSession reads(*manager->databasePool());
        StoredItemChains chains;
        std::map<std::string, std::shared_ptr<Item>> parentOf;
        for (const auto& start : order) {
            for (const auto location : {HashLocation::local, HashLocation::remote}) {
                auto chain = manager->fetchItemWithParents(ItemIdentifier(start), location, chains);
                ASSERT_TRUE(chain) << chain.error().description();
                EXPECT_EQ(names(*chain), (alone[{start, location}])) << start << " " << toString(location);
                if (chain->size() > 1) {
                    parentOf[start + std::string(toString(location))] = (*chain)[1];
                }
            }
        }
        // Files 4 and 5 share their folder's item; so do r4 and r5.
        EXPECT_EQ(parentOf["4local"], parentOf["5local"]);
        EXPECT_EQ(parentOf["r4remote"], parentOf["r5remote"]);
        // A local item's link, taken from its chain where one was read (or
        // read where none was), is the one read alone.
        const StoredItemChains none;
        for (const auto& start : order) {
            for (const StoredItemChains* known : std::initializer_list<const StoredItemChains*>{&chains, &none}) {
                auto link = manager->fetchRemoteIdentifier(ItemIdentifier(start), *known);
                ASSERT_TRUE(link) << link.error().description();
                EXPECT_EQ(*link, linkAlone[start]) << start << (known == &none ? " nothing read" : " chains read");
            }
        }
    }
    StoredItemChains chains;
    EXPECT_FALSE(manager->fetchItemWithParents(ItemIdentifier("1"), HashLocation::unknown, chains));
}

TEST_F(HashUpdaterTest, DirectoryOperationsSumStoredHashesAndPlaceholders)
{
    // Two files without any stored hash: four placeholders of forty "f"
    // locally, of forty "e" remotely; an empty directory is the zero hash.
    struct Case {
        std::string directory;
        HashLocation location;
        std::string expected;
    };
    for (const Case& testCase : std::vector<Case>{
             {"3", HashLocation::local, std::string(39, 'f') + "c"},
             {"r3", HashLocation::remote, std::string(39, 'b') + "8"},
             {"6", HashLocation::local, std::string(40, '0')},
         }) {
        DirectoryContentHashOperation operation(ItemIdentifier(testCase.directory), testCase.location, manager);
        operation.start();
        EXPECT_EQ(storedDirectoryContentHash(testCase.directory, testCase.location), testCase.expected)
            << testCase.directory;
    }

    // A stored child hash replaces its placeholder.
    storeTopLevelContentHash("4");
    DirectoryContentHashOperation again(ItemIdentifier("3"), HashLocation::local, manager);
    again.start();
    EXPECT_NE(storedDirectoryContentHash("3", HashLocation::local), std::string(39, 'f') + "c");

    // A cancelled operation stores nothing; a vanished directory neither.
    const std::string before = storedDirectoryContentHash("3", HashLocation::local);
    storeTopLevelContentHash("5");
    DirectoryContentHashOperation cancelled(ItemIdentifier("3"), HashLocation::local, manager);
    cancelled.cancel();
    cancelled.start();
    EXPECT_EQ(storedDirectoryContentHash("3", HashLocation::local), before);
    DirectoryContentHashOperation vanished(ItemIdentifier("77"), HashLocation::local, manager);
    vanished.start();
    EXPECT_EQ(storedDirectoryContentHash("77", HashLocation::local), "none");
}

TEST_F(HashUpdaterTest, MetaHashOperationUpdatesTheItemAndSweepsTheRest)
{
    const auto metaHashes = [&](const std::string& location) {
        return count("SELECT COUNT(*) FROM single_level_hash WHERE type IN ('f_mhash', 'd_mhash') AND lr = '" +
                     location + "'");
    };
    // r9 has no local item: only its remote meta hash, then both sweeps.
    MetaHashUpdaterOperation operation(manager, HashUpdaterOrder::remoteFirst(ItemIdentifier("r9")));
    EXPECT_EQ(operation.identifier().string(), "metaHash-r9");
    operation.start();
    EXPECT_EQ(metaHashes("remote"), 6);
    EXPECT_EQ(metaHashes("local"), 5) << "every local item linked to a remote item with a name hash";

    // A cancelled operation does nothing at all, not even a sweep.
    ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("4"), HashLocation::local));
    MetaHashUpdaterOperation cancelled(manager, HashUpdaterOrder::localFirst(ItemIdentifier("4")));
    cancelled.cancel();
    cancelled.start();
    EXPECT_EQ(metaHashes("local"), 4);
    // A local item without remote item: nothing for it, the sweeps still run.
    MetaHashUpdaterOperation unlinked(manager, HashUpdaterOrder::localFirst(ItemIdentifier("6")));
    unlinked.start();
    EXPECT_EQ(metaHashes("local"), 5);
}

TEST_F(HashUpdaterTest, AnItemsMetaHashesAreStoredTogetherItsBadgeToldOnceAndARefusedOneCostsTheOtherNothing)
{
    auto reported = std::make_shared<testing::RecordingPersistenceDelegate>();
    manager->setDelegate(reported);
    const auto stored = [&](const std::string& id, const std::string& location) {
        return count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'f_mhash' AND item_id = '" + id +
                     "' AND lr = '" + location + "'") == 1;
    };
    // Which of file 4's two meta hashes the database refuses to store.
    struct Case {
        std::string refused;
        bool local;
        bool remote;
    };
    for (const Case& testCase : std::vector<Case>{{"nothing", true, true}, {"4", false, true}, {"r4", true, false}}) {
        SCOPED_TRACE("refused: " + testCase.refused);
        ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("4"), HashLocation::local));
        ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("r4"), HashLocation::remote));
        refuseHashesOf(testCase.refused);
        // Another operation waits to sweep after this one: only file 4 is
        // stored and told of.
        (void)reported->take();
        updateFileFourAlone();
        EXPECT_EQ(stored("4", "local"), testCase.local);
        EXPECT_EQ(stored("r4", "remote"), testCase.remote);
        EXPECT_EQ(reported->take(), std::vector<std::string>{"4"}) << "told once, of both hashes";
    }
}

// Operations scheduled together: the first to run stores the items of those
// not taken yet, in the order they were queued, in one commit; a cancelled
// one is left out, a refused store costs the others nothing, and the one
// whose item was taken finds nothing left to do.
TEST_F(HashUpdaterTest, OperationsQueuedTogetherStoreTheirItemsInOneCommitAndEachStoreStandsAlone)
{
    auto commits = std::make_shared<CommitRecorder>();
    manager->setDelegate(commits);
    struct Case {
        std::string name;
        std::string refused;
        bool secondCancelled;
        bool secondRunsFirst;
        std::vector<std::string> committed;
        bool fiveLocal;
        bool fiveRemote;
    };
    for (const Case& testCase : std::vector<Case>{
             {"both stored in one commit", "nothing", false, false, {"4", "5"}, true, true},
             {"the second to be queued runs first", "nothing", false, true, {"4", "5"}, true, true},
             {"the second cancelled before the first ran", "nothing", true, false, {"4"}, false, false},
             {"the second's local hash refused", "5", false, false, {"4", "5"}, false, true},
         }) {
        SCOPED_TRACE(testCase.name);
        dropFileMetaHashes();
        refuseHashesOf(testCase.refused);
        (void)commits->take();
        const auto queued = queueFilesFourAndFiveTogether();
        if (testCase.secondCancelled) {
            queued.second->cancel();
        }
        const auto& runsFirst = testCase.secondRunsFirst ? queued.second : queued.first;
        const auto& runsThen = testCase.secondRunsFirst ? queued.first : queued.second;
        runsFirst->start();
        EXPECT_EQ(commits->take(), std::vector<std::vector<std::string>>{testCase.committed});
        runsThen->start();
        EXPECT_TRUE(commits->take().empty()) << "nothing left for the other";
        EXPECT_TRUE(fileMetaHashStored("4", "local"));
        EXPECT_TRUE(fileMetaHashStored("r4", "remote"));
        EXPECT_EQ(fileMetaHashStored("5", "local"), testCase.fiveLocal);
        EXPECT_EQ(fileMetaHashStored("r5", "remote"), testCase.fiveRemote);
    }
}

// What waits for an operation (its directories' sums) comes after its item's
// hashes even when another operation stores them: it ends only once that
// one has committed them.
TEST_F(HashUpdaterTest, AnOperationWhoseItemAnotherTookEndsOnlyOnceThatOneCommittedIt)
{
    auto commits = std::make_shared<CommitRecorder>();
    manager->setDelegate(commits);
    dropFileMetaHashes();
    const auto queued = queueFilesFourAndFiveTogether();
    std::thread second;
    std::atomic<int> committedWhenSecondEnded{-1};
    commits->duringCommit = [&] {
        if (!second.joinable()) {
            second = std::thread([&] {
                queued.second->start();
                committedWhenSecondEnded = commits->committed.load();
            });
        }
    };
    queued.first->start();
    ASSERT_TRUE(second.joinable());
    second.join();
    EXPECT_EQ(committedWhenSecondEnded.load(), 1);
    EXPECT_TRUE(queued.second->isFinished());
    EXPECT_EQ(commits->take(), (std::vector<std::vector<std::string>>{{"4", "5"}}));
    EXPECT_TRUE(fileMetaHashStored("5", "local"));
    EXPECT_TRUE(fileMetaHashStored("r5", "remote"));
}

TEST_F(HashUpdaterTest, AMetaHashStoredAlreadyIsNotWrittenAgainAndItsItemIsToldAllTheSame)
{
    auto reported = std::make_shared<testing::RecordingPersistenceDelegate>();
    manager->setDelegate(reported);
    ASSERT_TRUE(manager->databasePool()->write(
        [](Database& db) { testing::logHashWrites(db, "meta_hash_write", "f_mhash"); }));
    const auto takeWrites = [&] {
        auto written = manager->databasePool()->write([](Database& db) {
            auto items = db.fetchValues<std::string>("SELECT item_id FROM meta_hash_write ORDER BY rowid");
            db.execute("DELETE FROM meta_hash_write");
            return items;
        });
        EXPECT_TRUE(written);
        return written ? *written : std::vector<std::string>{};
    };
    const auto stored = [&](const std::string& id, const std::string& location) {
        auto text = manager->databasePool()->read([&](Database& db) {
            return db.fetchValue<std::string>(
                "SELECT hash FROM single_level_hash WHERE type = 'f_mhash' AND item_id = ? AND lr = ?", id, location);
        });
        return text && *text ? **text : std::string("none");
    };
    const auto setRemote = [&](const std::string& text) {
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            db.execute("UPDATE single_level_hash SET hash = ? WHERE type = 'f_mhash' AND item_id = 'r4'", text);
        }));
    };
    updateFileFourAlone();
    const std::string local = stored("4", "local");
    const std::string remote = stored("r4", "remote");
    ASSERT_EQ(local.size(), 40U);
    ASSERT_EQ(remote.size(), 40U);

    struct Case {
        std::string name;
        std::function<void()> before;
        std::vector<std::string> written;
    };
    std::string upper = remote;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const Case& testCase : std::vector<Case>{
             {"both stored as they are", [] {}, {}},
             {"the local one gone",
              [&] { ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("4"), HashLocation::local)); },
              {"4"}},
             {"the remote one another hash", [&] { setRemote(std::string(40, '7')); }, {"r4"}},
             {"the remote one in upper case", [&] { setRemote(upper); }, {"r4"}},
         }) {
        SCOPED_TRACE(testCase.name);
        testCase.before();
        (void)takeWrites();
        (void)reported->take();
        updateFileFourAlone();
        EXPECT_EQ(takeWrites(), testCase.written);
        EXPECT_EQ(stored("4", "local"), local);
        EXPECT_EQ(stored("r4", "remote"), remote);
        EXPECT_EQ(reported->take(), std::vector<std::string>{"4"}) << "told whether written or not";
    }
}

TEST_F(HashUpdaterTest, ADirectorysRefusedHashLeavesItsChildrensSumForTheNextRunWhichStoresTheWholeSum)
{
    auto reported = std::make_shared<testing::RecordingPersistenceDelegate>();
    manager->setDelegate(reported);
    const auto refuse = [&](bool refused) {
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            for (const char* event : {"INSERT", "UPDATE"}) {
                db.execute(std::string("DROP TRIGGER IF EXISTS refuse_") + event);
                if (refused) {
                    db.execute(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                               " ON single_level_hash WHEN NEW.item_id = '3' AND NEW.type = 'd_chash' "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
                }
            }
        }));
    };
    DirectoryContentHashOperation(ItemIdentifier("3"), HashLocation::local, manager).start();
    const std::string before = storedDirectoryContentHash("3", HashLocation::local);
    // A child's hash changes; the directory's new hash is refused: the old
    // one stays, and nothing is told.
    storeTopLevelContentHash("4");
    (void)reported->take();
    refuse(true);
    DirectoryContentHashOperation(ItemIdentifier("3"), HashLocation::local, manager).start();
    EXPECT_EQ(storedDirectoryContentHash("3", HashLocation::local), before);
    EXPECT_TRUE(reported->take().empty());
    // Once it can be stored, the next run stores what summing every child
    // gives, and tells of the directory once.
    refuse(false);
    DirectoryContentHashOperation(ItemIdentifier("3"), HashLocation::local, manager).start();
    const std::string after = storedDirectoryContentHash("3", HashLocation::local);
    EXPECT_NE(after, before);
    EXPECT_EQ(reported->take(), std::vector<std::string>{"3"});
    DirectoryContentHashOperation(ItemIdentifier("3"), HashLocation::local, manager,
                                  DirectoryContentHashOperation::Summing::allChildren)
        .start();
    EXPECT_EQ(storedDirectoryContentHash("3", HashLocation::local), after);
}

TEST_F(HashUpdaterTest, DirectoriesSummedBeforeASweepStoredTheirChildrensMetaHashesAreSummedAgainWithinTheSameWork)
{
    // Deepest first, so that summing from all children in this order gives
    // each directory its children's final hashes.
    const std::vector<std::pair<std::string, HashLocation>> directories{
        {"3", HashLocation::local},  {"6", HashLocation::local},  {"2", HashLocation::local},
        {"1", HashLocation::local},  {"r3", HashLocation::remote}, {"r2", HashLocation::remote},
        {"r1", HashLocation::remote},
    };
    const auto snapshot = [&] {
        std::map<std::string, std::string> hashes;
        for (const auto& [id, location] : directories) {
            hashes[id] = storedDirectoryContentHash(id, location);
        }
        return hashes;
    };
    const auto metaHashes = [&] {
        return count("SELECT COUNT(*) FROM single_level_hash WHERE type IN ('f_mhash', 'd_mhash')");
    };
    std::mutex mutex;
    std::map<std::string, std::string> atReport;
    finishDelegate->onFinished = [&] {
        auto hashes = snapshot();
        std::lock_guard lock(mutex);
        atReport = std::move(hashes);
    };

    struct Case {
        std::string name;
        std::vector<HashUpdaterOrder> orders;
        bool heldBack = false;
    };
    for (const Case& testCase : std::vector<Case>{
             // Its chain is r2 > r1; the sweep stores the local side's meta
             // hashes and r3's children's, below directories no chain of it
             // names.
             {"a remote item's order", {HashUpdaterOrder::remoteFirst(ItemIdentifier("r9"))}},
             // Its chains name every directory above the file, and may run
             // beside its sweep.
             {"a file's order", {HashUpdaterOrder::localFirst(ItemIdentifier("4"))}},
             {"a burst of orders run at once",
              {HashUpdaterOrder::localFirst(ItemIdentifier("5")), HashUpdaterOrder::localFirst(ItemIdentifier("6")),
               HashUpdaterOrder::remoteFirst(ItemIdentifier("r9"))},
              true},
         }) {
        // No meta hash stored, and every directory summed so: each child
        // takes part with placeholders.
        for (const auto& id : {"1", "2", "3", "4", "5", "6"}) {
            ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier(id), HashLocation::local));
        }
        for (const auto& id : {"r1", "r2", "r3", "r4", "r5", "r9"}) {
            ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier(id), HashLocation::remote));
        }
        ASSERT_EQ(metaHashes(), 0) << testCase.name;
        for (const auto& [id, location] : directories) {
            DirectoryContentHashOperation(ItemIdentifier(id), location, manager).start();
        }
        const int reportsBefore = finishDelegate->finished;
        if (testCase.heldBack) {
            const auto pending = clock->pendingCount();
            scheduler->pauseTemporarily();
            ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() == pending + 1; }));
        }
        std::atomic<int> completions{0};
        std::map<std::string, std::string> atCompletion;
        for (const auto& order : testCase.orders) {
            ASSERT_TRUE(scheduler->schedule(order, [&] {
                atCompletion = snapshot();
                ++completions;
            }));
        }
        if (testCase.heldBack) {
            clock->advance(KvHashUpdaterScheduler::pauseDuration);
        }
        const int orders = static_cast<int>(testCase.orders.size());
        ASSERT_TRUE(pumpUntil([&] { return completions == orders && finishDelegate->finished > reportsBefore; }))
            << testCase.name;
        platform::DispatchQueue::drainMainQueue();
        EXPECT_EQ(finishDelegate->finished, reportsBefore + 1) << testCase.name << ": the queue ran empty once";
        EXPECT_EQ(metaHashes(), 11) << testCase.name << ": every item linked or remote has its meta hash";

        // Summed again from all their children, nothing changes: the hashes
        // stored when the work was done already were those sums.
        for (const auto& [id, location] : directories) {
            DirectoryContentHashOperation(ItemIdentifier(id), location, manager,
                                          DirectoryContentHashOperation::Summing::allChildren)
                .start();
        }
        const auto full = snapshot();
        std::lock_guard lock(mutex);
        for (const auto& [id, location] : directories) {
            EXPECT_EQ(atReport[id], full.at(id)) << testCase.name << ": " << id << " when the queue ran empty";
            EXPECT_EQ(atCompletion[id], full.at(id)) << testCase.name << ": " << id << " when the work completed";
        }
    }
}

TEST_F(HashUpdaterTest, ASweepThatStoresNothingStillHasTheDirectoriesWhoseChildrenChangedSummedAgain)
{
    // Every meta hash in place and every directory summed; then file 5's
    // content changes without an order of its own. An order of r9 (no local
    // item, so no local chain) finds its hashes stored and its sweep nothing
    // to store: the directories above file 5 are still summed again within
    // that work, from what the sweep's own write read at its end.
    std::atomic<int> completions{0};
    ASSERT_TRUE(scheduler->schedule(HashUpdaterOrder::localFirst(ItemIdentifier("4")), [&] { ++completions; }));
    ASSERT_TRUE(pumpUntil([&] { return completions == 1; }));
    const auto metaHashes = [&] {
        return count("SELECT COUNT(*) FROM single_level_hash WHERE type IN ('f_mhash', 'd_mhash')");
    };
    const auto before = metaHashes();
    const std::vector<std::pair<std::string, HashLocation>> directories{
        {"3", HashLocation::local},  {"6", HashLocation::local},  {"2", HashLocation::local},
        {"1", HashLocation::local},  {"r3", HashLocation::remote}, {"r2", HashLocation::remote},
        {"r1", HashLocation::remote},
    };
    for (const auto& [id, location] : directories) {
        DirectoryContentHashOperation(ItemIdentifier(id), location, manager).start();
    }
    const auto stored = [&] {
        std::map<std::string, std::string> hashes;
        for (const auto& [id, location] : directories) {
            hashes[id] = storedDirectoryContentHash(id, location);
        }
        return hashes;
    };
    const auto summedBefore = stored();
    storeTopLevelContentHash("5");

    std::map<std::string, std::string> atCompletion;
    ASSERT_TRUE(scheduler->schedule(HashUpdaterOrder::remoteFirst(ItemIdentifier("r9")), [&] {
        atCompletion = stored();
        ++completions;
    }));
    ASSERT_TRUE(pumpUntil([&] { return completions == 2; }));
    platform::DispatchQueue::drainMainQueue();
    EXPECT_EQ(metaHashes(), before) << "the sweep had nothing to store";

    for (const auto& [id, location] : directories) {
        DirectoryContentHashOperation(ItemIdentifier(id), location, manager,
                                      DirectoryContentHashOperation::Summing::allChildren)
            .start();
    }
    const auto full = stored();
    for (const auto& [id, location] : directories) {
        EXPECT_EQ(atCompletion[id], full.at(id)) << id << " when the work completed";
    }
    for (const char* above : {"3", "2", "1"}) {
        EXPECT_NE(full.at(above), summedBefore.at(above)) << above << " takes in file 5's new content";
    }
}

TEST_F(HashUpdaterTest, AnOperationLeavesItsSweepToOneThatWaitsToRunAfterIt)
{
    const auto missingLocal = [&] {
        return count("SELECT COUNT(*) FROM local_item l WHERE l.remote_id IS NOT NULL AND NOT EXISTS "
                     "(SELECT 1 FROM single_level_hash h WHERE h.lr = 'local' AND h.item_id = l.id "
                     "AND h.type IN ('f_mhash', 'd_mhash'))");
    };
    MetaHashUpdaterOperation(manager, HashUpdaterOrder::remoteFirst(ItemIdentifier("r9"))).start();
    ASSERT_EQ(missingLocal(), 0);
    ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("5"), HashLocation::local));
    ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("2"), HashLocation::local));

    auto sweeps = std::make_shared<MetaHashUpdaterOperation::Sweeps>();
    auto first = std::make_shared<MetaHashUpdaterOperation>(manager, HashUpdaterOrder::localFirst(ItemIdentifier("4")),
                                                             "metaHash", sweeps);
    auto second = std::make_shared<MetaHashUpdaterOperation>(manager, HashUpdaterOrder::localFirst(ItemIdentifier("5")),
                                                              "metaHash", sweeps);
    auto third = std::make_shared<MetaHashUpdaterOperation>(manager, HashUpdaterOrder::localFirst(ItemIdentifier("4")),
                                                             "metaHash", sweeps);
    for (const auto& operation : {first, second, third}) {
        sweeps->queued(operation);
    }
    // The first finds the others waiting: its own item only.
    first->start();
    EXPECT_EQ(missingLocal(), 2);
    // The second puts its own item back; the third still waits.
    second->start();
    EXPECT_EQ(missingLocal(), 1);
    // A cancelled one never sweeps, so it does not count as waiting: the
    // third, the last to run, sweeps.
    auto cancelled = std::make_shared<MetaHashUpdaterOperation>(
        manager, HashUpdaterOrder::localFirst(ItemIdentifier("5")), "metaHash", sweeps);
    sweeps->queued(cancelled);
    cancelled->cancel();
    third->start();
    EXPECT_EQ(missingLocal(), 0);
    EXPECT_FALSE(sweeps->anotherWaits(*third));
}

TEST_F(HashUpdaterTest, ABurstOfOrdersLeavesEveryMetaHashInPlace)
{
    const auto metaHashes = [&] {
        return count("SELECT COUNT(*) FROM single_level_hash WHERE type IN ('f_mhash', 'd_mhash')");
    };
    MetaHashUpdaterOperation(manager, HashUpdaterOrder::remoteFirst(ItemIdentifier("r9"))).start();
    const auto all = metaHashes();
    for (const auto* identifier : {"1", "2", "3", "5"}) {
        ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier(identifier), HashLocation::local));
    }
    ASSERT_TRUE(manager->deleteMetaHash(ItemIdentifier("r2"), HashLocation::remote));
    // Held back, then run at once: one order for a file whose hashes are in
    // place, many for the same other file; every dropped hash comes back.
    scheduler->pauseTemporarily();
    ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("4"), nullptr));
    ASSERT_TRUE(scheduler->scheduleForRemoteIdentifier(ItemIdentifier("r9"), nullptr));
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() == 1; }));
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(pumpUntil([&] { return finishDelegate->finished == 1; }));
    EXPECT_EQ(metaHashes(), all);
}

// Work waiting in a paused queue when the scheduler goes is let go with it:
// nothing keeps its operations, their queue or what they hold.
TEST_F(HashUpdaterTest, WorkWaitingBehindAPauseIsLetGoWithTheScheduler)
{
    scheduler->pauseTemporarily();
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> held = token;
    ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("4"), [token = std::move(token)] {}));
    ASSERT_GT(queued(), 0U);
    scheduler.reset();
    EXPECT_TRUE(pumpUntil([&] { return held.expired(); }));
    scheduler = KvHashUpdaterScheduler::make(manager, temp.path() / "root", taskDelegate, clock);
}

TEST_F(HashUpdaterTest, WorkAlreadyWaitingIsNotQueuedAgain)
{
    scheduler->pauseTemporarily();
    ASSERT_TRUE(scheduler->operationQueue()->isSuspended());
    // Meta hash, local chain 3 > 2 > 1, remote chain r3 > r2 > r1, completion.
    ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("4"), nullptr));
    EXPECT_EQ(queued(), 8U);
    // The same file again: only its completion operation.
    ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("4"), nullptr));
    EXPECT_EQ(queued(), 9U);
    // Its sibling: a new meta-hash operation; its chains already wait.
    ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("5"), nullptr));
    EXPECT_EQ(queued(), 11U);
    // r9 has no local item: meta hash, remote chain r2 > r1 (waiting), completion.
    ASSERT_TRUE(scheduler->scheduleForRemoteIdentifier(ItemIdentifier("r9"), nullptr));
    EXPECT_EQ(queued(), 13U);

    // Failures queue nothing.
    auto missingURL = scheduler->schedule(temp.path() / "root" / "gone.txt", nullptr);
    ASSERT_FALSE(missingURL);
    EXPECT_EQ(missingURL.error().kind(), SyncResolverError::Kind::notFoundOnFileSystem);
    EXPECT_FALSE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("99"), nullptr));
    EXPECT_EQ(queued(), 13U);

    // Cancel while paused: resumed, and the queue runs empty.
    scheduler->cancel();
    EXPECT_FALSE(scheduler->operationQueue()->isSuspended());
    EXPECT_TRUE(pumpUntil([&] { return queued() == 0; }));
}

TEST_F(HashUpdaterTest, ALowerChainIsQueuedAndTheWaitingUpperChainContinuesIt)
{
    scheduler->pauseTemporarily();
    ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("2"), nullptr));
    EXPECT_EQ(queued(), 6U); // meta hash, 2 > 1, r2 > r1, completion
    ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("4"), nullptr));
    EXPECT_EQ(queued(), 10U); // meta hash, 3, r3, completion

    const auto find = [&](const std::string& identifier) {
        for (const auto& operation : scheduler->operationQueue()->operations()) {
            const auto* identified = dynamic_cast<const Identifiable*>(operation.get());
            if (identified != nullptr && identified->identifier().string() == identifier) {
                return operation;
            }
        }
        return std::shared_ptr<platform::Operation>{};
    };
    for (const auto& [upper, lower] : {std::pair{"directoryContentHash-2", "directoryContentHash-3"},
                                       {"directoryContentHash-r2", "directoryContentHash-r3"}}) {
        const auto waiting = find(upper);
        const auto added = find(lower);
        ASSERT_TRUE(waiting && added);
        const auto dependencies = waiting->dependencies();
        EXPECT_NE(std::find(dependencies.begin(), dependencies.end(), added), dependencies.end()) << upper;
    }
}

TEST_F(HashUpdaterTest, PausingHoldsTheQueueUntilFiveSecondsAfterTheLatestCall)
{
    scheduler->pauseTemporarily();
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() == 1; }));
    clock->advance(std::chrono::seconds(3));
    scheduler->pauseTemporarily();
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() == 2; }));
    clock->advance(std::chrono::seconds(3)); // the first resume came due: replaced, it does nothing
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() == 1; }));
    platform::DispatchQueue::drainMainQueue();
    EXPECT_TRUE(scheduler->operationQueue()->isSuspended());
    clock->advance(std::chrono::seconds(2)); // 5 s after the second call
    EXPECT_TRUE(pumpUntil([&] { return !scheduler->operationQueue()->isSuspended(); }));
}

TEST_F(HashUpdaterTest, EachRunToAnEmptyQueueIsReportedOnce)
{
    std::atomic<int> completions{0};
    ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier("4"), [&] { ++completions; }));
    ASSERT_TRUE(pumpUntil([&] { return completions == 1 && finishDelegate->finished == 1; }));
    EXPECT_GT(taskDelegate->progressUpdates.load(), 0);
    // The chains stored every directory's content hash on both sides.
    for (const auto& [id, location] : {std::pair{"3", HashLocation::local}, {"2", HashLocation::local},
                                       {"1", HashLocation::local}, {"r3", HashLocation::remote},
                                       {"r2", HashLocation::remote}, {"r1", HashLocation::remote}}) {
        EXPECT_NE(storedDirectoryContentHash(id, location), "none") << id;
    }

    scheduler->schedule(ItemIdentifier("r9"));
    ASSERT_TRUE(pumpUntil([&] { return finishDelegate->finished == 2; }));
    EXPECT_EQ(completions.load(), 1);
}

TEST_F(HashUpdaterTest, ABurstOfOrdersRefreshesTheProgressOnceAndAgainAfterTheWorkRan)
{
    scheduler->pauseTemporarily();
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() == 1; }));
    const int before = taskDelegate->progressUpdates.load();
    // Forty orders while the main queue does not turn: one refresh for all
    // of them, and one behind whatever was queued while it waited.
    for (int order = 0; order < 40; ++order) {
        ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(ItemIdentifier(order % 2 == 0 ? "4" : "5"), nullptr));
    }
    ASSERT_TRUE(pumpUntil([&] { return taskDelegate->progressUpdates.load() > before; }));
    for (int drain = 0; drain < 4; ++drain) {
        platform::DispatchQueue::drainMainQueue();
    }
    EXPECT_LE(taskDelegate->progressUpdates.load() - before, 2);

    // The work runs once the pause ends; the queue running empty refreshes
    // the progress after it.
    const int beforeWork = taskDelegate->progressUpdates.load();
    clock->advance(KvHashUpdaterScheduler::pauseDuration);
    ASSERT_TRUE(pumpUntil([&] { return finishDelegate->finished == 1; }));
    EXPECT_TRUE(pumpUntil([&] { return taskDelegate->progressUpdates.load() > beforeWork; }));
}

TEST_F(HashUpdaterTest, AFilesDirectoryIsScheduledOnceEveryChildHasAContentHash)
{
    scheduler->pauseTemporarily();
    storeTopLevelContentHash("4");
    scheduler->topLevelContentHashWasCalculated(ItemIdentifier("4"));
    EXPECT_EQ(queued(), 0U) << "the sibling 5 still lacks a content hash";
    storeTopLevelContentHash("5");
    scheduler->topLevelContentHashWasCalculated(ItemIdentifier("5"));
    EXPECT_EQ(queued(), 8U);
    scheduler->topLevelContentHashWasCalculated(ItemIdentifier("77")); // unknown: nothing
    EXPECT_EQ(queued(), 8U);
}

TEST_F(HashUpdaterTest, TheCountOfChildrenWithAContentHashIsTheOneTheSeparateReadsGive)
{
    // Each row stores more hashes, then compares the one-statement count of
    // every directory with the child list and the count read apart.
    struct Step {
        const char* what;
        std::function<void()> store;
    };
    const auto directoryHash = [&](const char* id, HashLocation location) {
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, 'd_chash', ?, ?)",
                       std::string(toStoredString(location)), id, std::string(40, 'a'));
        }));
    };
    const auto fileNode = [&](const char* id, HashLocation location, ContentHashType type, std::int64_t level) {
        ASSERT_TRUE(manager->persist(
            FileContentHash(ItemIdentifier(id), location, type, "12ccadb89f6233aec61c98c54b99e8bf80b003fb", level, 0)));
    };
    for (const Step& step : std::vector<Step>{
             {"nothing stored", [] {}},
             {"a partial node of 4 and the server side's top of 5",
              [&] {
                  fileNode("4", HashLocation::local, ContentHashType::partial, 1);
                  fileNode("5", HashLocation::remote, ContentHashType::topLevel, 0);
              }},
             {"the server side's content hash of 3", [&] { directoryHash("3", HashLocation::remote); }},
             {"the top of 4", [&] { storeTopLevelContentHash("4"); }},
             {"the content hash of 6", [&] { directoryHash("6", HashLocation::local); }},
             {"the top of 5 and the content hash of 3",
              [&] {
                  storeTopLevelContentHash("5");
                  directoryHash("3", HashLocation::local);
              }},
         }) {
        step.store();
        for (const char* parent : {"1", "2", "3", "4", "6", "77"}) {
            const auto together = manager->fetchChildContentHashCount(ItemIdentifier(parent));
            const auto children = manager->fetchLocalItems(ItemIdentifier(parent));
            const auto withHash = manager->fetchCountForItemWithContentHash(ItemIdentifier(parent));
            ASSERT_TRUE(together && children && withHash);
            EXPECT_EQ(together->children, static_cast<std::int64_t>(children->size())) << step.what << ", " << parent;
            EXPECT_EQ(together->withContentHash, *withHash) << step.what << ", " << parent;
        }
    }
    const auto last = manager->fetchChildContentHashCount(ItemIdentifier("2"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->children, 2);
    EXPECT_EQ(last->withContentHash, 2);
}

// Whether every child of a directory has a content hash, read until the first
// child without one, says what the two counts say, as random hashes come and
// go on a random tree: stored nodes of each kind and side, directories with
// and without their own hash, empty directories and unknown ones.
TEST_F(HashUpdaterTest, WhetherEveryChildHasAContentHashIsWhatTheCountsSay)
{
    std::mt19937 random(20261219);
    std::vector<std::string> directories{"1", "2", "3", "6"};
    std::vector<std::string> items{"4", "5"};
    for (int index = 0; index < 40; ++index) {
        const std::string id = "c" + std::to_string(index);
        const bool directory = random() % 3 == 0;
        ASSERT_TRUE(persistItemValue(*manager, localItemValue(id, directories[random() % directories.size()], id,
                                                              directory ? ItemType::directory : ItemType::file, 3)));
        (directory ? directories : items).push_back(id);
    }
    items.insert(items.end(), directories.begin(), directories.end());
    const std::vector<std::pair<std::string, std::string>> kinds{
        {"local", "f_top_level_chash"}, {"local", "f_partial_chash"}, {"remote", "f_top_level_chash"},
        {"local", "d_chash"},           {"remote", "d_chash"}};
    std::map<bool, int> answers;
    for (int step = 0; step < 40; ++step) {
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            for (int change = 0; change < 6; ++change) {
                const auto& item = items[random() % items.size()];
                // Mostly the hash that counts for the item's kind: the
                // directories fill up, and lose a child's hash again.
                const bool isDirectory = std::ranges::find(directories, item) != directories.end();
                const auto& [side, type] =
                    random() % 2 == 0 ? kinds[isDirectory ? 3 : 0] : kinds[random() % kinds.size()];
                const bool multiLevel = type[0] == 'f';
                const std::string table = multiLevel ? "multi_level_hash" : "single_level_hash";
                if (random() % 4 == 0) {
                    db.execute("DELETE FROM " + table + " WHERE lr = ? AND type = ? AND item_id = ?", side, type, item);
                } else if (multiLevel) {
                    db.execute("INSERT OR REPLACE INTO multi_level_hash VALUES (?, ?, ?, 0, 0, 'h')", side, type, item);
                } else {
                    db.execute("INSERT OR REPLACE INTO single_level_hash VALUES (?, ?, ?, 'h')", side, type, item);
                }
            }
        }));
        for (const std::string parent : {"1", "2", "3", "4", "6", "77", "c1", "c2", "c5"}) {
            const auto count = manager->fetchChildContentHashCount(ItemIdentifier(parent));
            const auto complete = manager->fetchWhetherEveryChildHasContentHash(ItemIdentifier(parent));
            ASSERT_TRUE(count && complete);
            EXPECT_EQ(*complete, count->children == count->withContentHash) << "step " << step << ", " << parent;
            ++answers[count->children > 0 && *complete];
        }
    }
    EXPECT_GT(answers[true], 10) << "directories with children, all hashed";
    EXPECT_GT(answers[false], 10);
}

TEST_F(HashUpdaterTest, ARoundOfFilesSchedulesWhatEachFileToldAloneWould)
{
    // What the one-at-a-time calls queue, against the round told at once,
    // for the same stored hashes: unknown items, an item without a parent,
    // a repeated file and a directory whose children are not all hashed.
    struct Case {
        const char* what;
        std::vector<const char*> hashed;
        std::vector<const char*> told;
    };
    struct Queued {
        std::multiset<std::string> work;
        std::size_t completions = 0;
    };
    const auto queuedAfter = [&](const std::function<void()>& tell) {
        scheduler->pauseTemporarily();
        tell();
        Queued found;
        for (const auto& operation : scheduler->operationQueue()->operations()) {
            if (const auto* identified = dynamic_cast<const Identifiable*>(operation.get())) {
                found.work.insert(identified->identifier().string());
            } else {
                ++found.completions;
            }
        }
        scheduler->cancel();
        EXPECT_TRUE(pumpUntil([&] { return queued() == 0; }));
        return found;
    };
    for (const Case& testCase : std::vector<Case>{
             {"a sibling still lacks its hash", {"4"}, {"4"}},
             {"both files of 3", {"4", "5"}, {"4", "5"}},
             {"unknown, top and repeated", {"4", "5"}, {"77", "1", "4", "4", "5"}},
             {"a directory among the files", {"4", "5"}, {"3", "5"}},
         }) {
        ASSERT_TRUE(manager->deleteLocalFileContentHashes({ItemIdentifier("4"), ItemIdentifier("5")}));
        for (const char* id : testCase.hashed) {
            storeTopLevelContentHash(id);
        }
        std::vector<ItemIdentifier> told;
        for (const char* id : testCase.told) {
            told.emplace_back(id);
        }
        const auto alone = queuedAfter([&] {
            for (const auto& identifier : told) {
                scheduler->topLevelContentHashWasCalculated(identifier);
            }
        });
        const auto together = queuedAfter([&] { scheduler->topLevelContentHashesWereCalculated(told); });
        // The same work; the files told together share one completion.
        EXPECT_EQ(together.work, alone.work) << testCase.what;
        EXPECT_EQ(together.completions, alone.work.empty() ? 0U : 1U) << testCase.what;
        EXPECT_EQ(alone.work.empty(), testCase.hashed.size() < 2) << testCase.what;
    }
}

// Files of a random tree scheduled at once store the directory content hashes
// that scheduling them one at a time stores, on both sides, with a
// directory's children spread over the batch and an item that cannot be
// scheduled among them.
TEST_F(HashUpdaterTest, FilesScheduledTogetherStoreTheHashesTheyStoreOneByOne)
{
    std::mt19937 random(20261218);
    std::vector<std::string> directories{"1", "2", "3", "6"};
    std::vector<ItemIdentifier> files{ItemIdentifier("4"), ItemIdentifier("5")};
    for (int index = 0; index < 60; ++index) {
        const std::string id = "n" + std::to_string(index);
        const std::string parent = directories[random() % directories.size()];
        const bool directory = random() % 4 == 0;
        const auto type = directory ? ItemType::directory : ItemType::file;
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            if (directory) {
                RemoteDirectoryContainer(remoteItemValue("r" + id, "r" + parent, id, type), nullptr, nullptr).persist(db);
            } else {
                RemoteFileContainer(remoteItemValue("r" + id, "r" + parent, id, type), nullptr, nullptr).persist(db);
            }
        }));
        const auto item = localItemValue(id, parent, id, type, 3, "r" + id);
        if (directory) {
            LocalDirectoryContainer container(item, nullptr, nullptr);
            ASSERT_TRUE(manager->persist(&container, nullptr, false));
            directories.push_back(id);
        } else {
            LocalFileContainer container(item, nullptr, nullptr);
            ASSERT_TRUE(manager->persist(&container, nullptr, false));
            files.emplace_back(id);
        }
    }
    const auto digest = [&] {
        std::string hex;
        for (int digit = 0; digit < 40; ++digit) {
            hex.push_back("0123456789abcdef"[random() % 16]);
        }
        return hex;
    };
    for (const auto& file : files) {
        // Some files have no content hash yet: their directories take the placeholder.
        if (random() % 5 != 0) {
            ASSERT_TRUE(manager->persist(
                FileContentHash(file, HashLocation::local, ContentHashType::topLevel, digest(), 0, 0)));
        }
    }
    std::ranges::shuffle(files, random);
    const auto directoryHashes = [&] {
        return manager->databasePool()
            ->read([](Database& db) {
                std::map<std::string, std::string> hashes;
                for (const auto& row : db.fetchAll("SELECT lr, item_id, hash FROM single_level_hash WHERE type = 'd_chash'")) {
                    hashes[row.get<std::string>(0) + "/" + row.get<std::string>(1)] = row.get<std::string>(2);
                }
                return hashes;
            })
            .value_or(std::map<std::string, std::string>{});
    };
    const auto dropDirectoryHashes = [&] {
        ASSERT_TRUE(manager->databasePool()->write(
            [](Database& db) { db.execute("DELETE FROM single_level_hash WHERE type = 'd_chash'"); }));
    };

    dropDirectoryHashes();
    for (const auto& file : files) {
        ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(file, nullptr));
        ASSERT_TRUE(pumpUntil([&] { return queued() == 0; }));
    }
    const auto oneByOne = directoryHashes();
    ASSERT_FALSE(oneByOne.empty());

    dropDirectoryHashes();
    // Held back so that the whole batch waits together, then let go.
    scheduler->pauseTemporarily();
    std::vector<HashUpdaterOrder> orders;
    for (const auto& file : files) {
        orders.push_back(HashUpdaterOrder::localFirst(file));
    }
    orders.insert(orders.begin() + static_cast<std::ptrdiff_t>(orders.size() / 2),
                  HashUpdaterOrder::localFirst(ItemIdentifier("not-stored")));
    std::vector<std::string> failed;
    bool completed = false;
    EXPECT_EQ(scheduler->scheduleOrders(orders, [&] { completed = true; },
                                        [&](const HashUpdaterOrder& order, const SyncResolverError&) {
                                            failed.push_back(order.identifier.string());
                                        }),
              files.size());
    EXPECT_EQ(failed, std::vector<std::string>{"not-stored"});
    ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() == 1; }));
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(pumpUntil([&] { return completed && queued() == 0; }));
    EXPECT_EQ(directoryHashes(), oneByOne);

    // Files whose identifiers the caller knows (a round of transfers) give
    // the same sums; one the database does not know holds back none of them.
    dropDirectoryHashes();
    std::vector<HashUpdaterScheduling::KnownLocalItem> known;
    for (const auto& file : files) {
        known.push_back({file, temp.path() / "root" / file.string()});
    }
    known.insert(known.begin() + static_cast<std::ptrdiff_t>(known.size() / 3),
                 {ItemIdentifier("not-stored"), temp.path() / "root" / "not-stored"});
    scheduler->scheduleAllKnown(known);
    ASSERT_TRUE(pumpUntil([&] { return queued() == 0; }));
    EXPECT_EQ(directoryHashes(), oneByOne);
}

// A batch none of whose items can be scheduled queues nothing and never
// completes; URLs with nothing on disk are left out of the others' work.
TEST_F(HashUpdaterTest, ABatchQueuesOnlyWhatCanBeScheduled)
{
    scheduler->pauseTemporarily();
    bool completed = false;
    const std::vector<HashUpdaterOrder> unknown{HashUpdaterOrder::localFirst(ItemIdentifier("x")),
                                                HashUpdaterOrder::remoteFirst(ItemIdentifier("rx"))};
    int failures = 0;
    EXPECT_EQ(scheduler->scheduleOrders(unknown, [&] { completed = true; },
                                        [&](const HashUpdaterOrder&, const SyncResolverError&) { ++failures; }),
              0U);
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(queued(), 0U);
    const std::vector<fs::path> gone{temp.path() / "root" / "gone", temp.path() / "root" / "gone too"};
    scheduler->scheduleAll(gone);
    EXPECT_EQ(queued(), 0U);
    scheduler->cancel();
    platform::DispatchQueue::drainMainQueue();
    EXPECT_FALSE(completed);
}

} // namespace
} // namespace korvana::sync

namespace korvana::sync {
namespace {

/// The content-hash scheduler telling the hash updater of its rounds, as the
/// engine wires them, over the fixture's tree with a second folder: 2 > 7 >
/// files 8 and 9. The hash updater's queue is held, so what the rounds
/// scheduled stays in it to be looked at.
class ContentHashRoundsTest : public HashUpdaterTest {
protected:
    void SetUp() override
    {
        HashUpdaterTest::SetUp();
        for (const auto& item : {localItemValue("7", "2", "c", ItemType::directory, 2, std::nullopt),
                                 localItemValue("8", "7", "h", ItemType::file, 3, std::nullopt),
                                 localItemValue("9", "7", "i", ItemType::file, 3, std::nullopt)}) {
            ASSERT_TRUE(persistItemValue(*manager, item));
        }
        fs::create_directories(temp.path() / "files");
        for (const char* id : {"4", "5", "8", "9"}) {
            writeFile(fileOf(id), std::string("bytes of ") + id);
        }
        contents = KvFileContentHashProviderScheduler::make(manager, temp.path() / "root", scheduler, taskDelegate,
                                                            clock);
        scheduler->pauseTemporarily();
    }
    void TearDown() override
    {
        contents->operationQueue()->setSuspended(false);
        contents->tearDown();
        EXPECT_TRUE(pumpUntil([&] { return contents->operationCount() == 0; }));
        contents.reset();
        HashUpdaterTest::TearDown();
    }
    fs::path fileOf(const std::string& id) const { return temp.path() / "files" / id; }
    /// Hashes the files as one request and waits until their rounds were told.
    void hash(std::initializer_list<const char*> ids)
    {
        std::vector<KvFileContentHashProviderScheduler::File> files;
        for (const char* id : ids) {
            files.push_back({ItemIdentifier(id), fileOf(id)});
        }
        contents->schedule(files);
        ASSERT_TRUE(pumpUntil([&] { return contents->operationCount() == 0; }));
    }
    /// The identifiers of the work waiting in the hash updater's queue.
    std::multiset<std::string> waiting() const
    {
        std::multiset<std::string> work;
        for (const auto& operation : scheduler->operationQueue()->operations()) {
            if (const auto* identified = dynamic_cast<const Identifiable*>(operation.get())) {
                work.insert(identified->identifier().string());
            }
        }
        return work;
    }
    std::string storedTopLevel(const char* id)
    {
        auto hash = manager->fetchTopLevelFileContentHash(ItemIdentifier(id), HashLocation::local);
        return hash && *hash ? (*hash)->string() : std::string("none");
    }

    std::shared_ptr<KvFileContentHashProviderScheduler> contents;
};

/// The chain of 5 (folder 3, linked to r3 and above) as the hash updater
/// queues it when 5's content hash completes folder 3.
const std::multiset<std::string> chainOfFive{"metaHash-5",              "directoryContentHash-3",
                                             "directoryContentHash-2",  "directoryContentHash-1",
                                             "directoryContentHash-r3", "directoryContentHash-r2",
                                             "directoryContentHash-r1"};

// A round in which the database refuses one file's tree: the other files keep
// theirs and the files whose folders are complete have their chains
// scheduled; the refused file's folder waits until its file is hashed.
TEST_F(ContentHashRoundsTest, ARefusedStoreInARoundCostsTheOtherFilesNeitherTheirTreesNorTheirChains)
{
    ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
        db.execute("CREATE TRIGGER refuse_tree BEFORE INSERT ON multi_level_hash WHEN NEW.item_id = '9' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    hash({"4"});
    EXPECT_TRUE(waiting().empty()) << "5 has no content hash yet";
    // However the calculations fall into rounds, 5 completes folder 3 and
    // 9 leaves folder 7 incomplete.
    hash({"8", "9", "5"});
    EXPECT_NE(storedTopLevel("4"), "none");
    EXPECT_NE(storedTopLevel("5"), "none");
    EXPECT_NE(storedTopLevel("8"), "none");
    EXPECT_EQ(storedTopLevel("9"), "none");
    EXPECT_EQ(waiting(), chainOfFive) << "nothing for folder 7, whose file 9 has no content hash";

    ASSERT_TRUE(manager->databasePool()->write([](Database& db) { db.execute("DROP TRIGGER refuse_tree"); }));
    hash({"9"});
    EXPECT_NE(storedTopLevel("9"), "none");
    auto expected = chainOfFive;
    expected.insert({"metaHash-9", "directoryContentHash-7"});
    EXPECT_EQ(waiting(), expected) << "9's chain: folder 7, then what waits already";
}

// A file whose item goes while its content hash is computed is told like any
// other but schedules nothing; its sibling, now the folder's only child,
// completes the folder.
TEST_F(ContentHashRoundsTest, AFileDeletedWhileItIsHashedLeavesItsFolderToItsSiblings)
{
    struct Case {
        const char* what;
        bool fileGoesToo;
    };
    for (const Case& testCase : {Case{"its item goes, the file stays", false}, Case{"the file goes too", true}}) {
        SCOPED_TRACE(testCase.what);
        ASSERT_TRUE(manager->deleteLocalFileContentHashes({ItemIdentifier("4"), ItemIdentifier("5")}));
        ASSERT_TRUE(persistItemValue(*manager, localItemValue("5", "3", "g", ItemType::file, 3, "r5")));
        writeFile(fileOf("5"), "bytes of 5");
        contents->operationQueue()->setSuspended(true);
        contents->schedule(std::vector<KvFileContentHashProviderScheduler::File>{{ItemIdentifier("4"), fileOf("4")},
                                                                                  {ItemIdentifier("5"), fileOf("5")}});
        ASSERT_TRUE(manager->deleteLocalItem(ItemIdentifier("5"), false));
        if (testCase.fileGoesToo) {
            fs::remove(fileOf("5"));
        }
        contents->operationQueue()->setSuspended(false);
        ASSERT_TRUE(pumpUntil([&] { return contents->operationCount() == 0; }));
        EXPECT_NE(storedTopLevel("4"), "none");
        const std::multiset<std::string> expected{"metaHash-4",              "directoryContentHash-3",
                                                  "directoryContentHash-2",  "directoryContentHash-1",
                                                  "directoryContentHash-r3", "directoryContentHash-r2",
                                                  "directoryContentHash-r1"};
        EXPECT_EQ(waiting(), expected);
        scheduler->cancel();
        ASSERT_TRUE(pumpUntil([&] { return queued() == 0; }));
        scheduler->pauseTemporarily();
    }
}

// Siblings hashed over several rounds: the rounds before the last leave the
// folder alone, the last one schedules its chain once, and nothing more
// comes once that work has run.
TEST_F(ContentHashRoundsTest, TheLastSiblingsHashSchedulesTheFoldersChainExactlyOnce)
{
    for (int index = 10; index < 16; ++index) {
        const std::string id = std::to_string(index);
        ASSERT_TRUE(persistItemValue(*manager, localItemValue(id, "3", "s" + id, ItemType::file, 3, std::nullopt)));
        writeFile(fileOf(id), "bytes of " + id);
    }
    const auto hashAll = [&](std::initializer_list<std::string> ids) {
        std::vector<KvFileContentHashProviderScheduler::File> files;
        for (const auto& id : ids) {
            files.push_back({ItemIdentifier(id), fileOf(id)});
        }
        contents->schedule(files);
        ASSERT_TRUE(pumpUntil([&] { return contents->operationCount() == 0; }));
    };
    hashAll({"4"});
    hashAll({"10", "11", "12"});
    hashAll({"13", "14", "15"});
    EXPECT_TRUE(waiting().empty()) << "5 still lacks its content hash";
    hashAll({"5"});
    EXPECT_EQ(waiting(), chainOfFive);

    scheduler->operationQueue()->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return queued() == 0; }));
    EXPECT_NE(storedDirectoryContentHash("3", HashLocation::local), "none");
    scheduler->pauseTemporarily();
    contents->scheduleMissingFileContentHashCalculation();
    contents->flushBatchLookUps();
    ASSERT_TRUE(pumpUntil([&] { return contents->operationCount() == 0; }));
    EXPECT_TRUE(waiting().empty()) << "no file of 3 is hashed again, and the folder is not scheduled again";
}

} // namespace
} // namespace korvana::sync
