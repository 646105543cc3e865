// Directory content hashes gathered into rounds by the hash updater on real
// sync databases: random bursts of adds, content changes, renames, moves and
// removes, run through the scheduler (held back, running along, crossed by a
// cancel, across a change journal that lost part of itself) against the same
// changes with each chain's operations run one by one on a second database,
// and both against sums of all children; the meta hashes of both sides taken
// in one write against the two sweeps one after the other; a round's
// directories told once; a cancel between a round's transactions and a
// refused write, each losing nothing.

#include "support/ItemValues.h"
#include "support/RandomContent.h"
#include "support/ListenerFakes.h"
#include "support/TempFolder.h"

#include <KorvanaSync/hashes/DirectoryContentHashOperation.h>
#include <KorvanaSync/hashes/DirectoryContentHashRounds.h>
#include <KorvanaSync/hashes/DirectoryContentHashUpdater.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/hashes/MetaHashUpdater.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>

#include <KorvanaPlatform/Clock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using platform::Database;
using testing::pumpUntil;
using testing::TempFolder;

struct RoundNode {
    std::optional<std::string> parent;
    ItemType type = ItemType::file;
    std::string name;
};

/// Records each run of items it hears about, and may act on the first run of
/// more than one (a meta-hash store tells of one item at a time).
class RunRecordingDelegate final : public PersistenceManagerDelegate {
public:
    void localItemWasUpdated(const LocalItem& localItem) override { record({localItem.identifier().string()}); }
    void localItemsWereUpdated(std::span<const LocalItem> localItems) override
    {
        std::vector<std::string> run;
        for (const auto& item : localItems) {
            run.push_back(item.identifier().string());
        }
        record(std::move(run));
    }
    /// The runs of more than one item since the last call.
    std::vector<std::vector<std::string>> takeRuns()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(runs_, {});
    }
    std::function<void()> onFirstRun;

private:
    void record(std::vector<std::string> run)
    {
        if (run.size() < 2) {
            return;
        }
        std::function<void()> first;
        {
            std::lock_guard lock(mutex_);
            runs_.push_back(std::move(run));
            first = std::exchange(onFirstRun, nullptr);
        }
        if (first) {
            first();
        }
    }
    std::mutex mutex_;
    std::vector<std::vector<std::string>> runs_;
};

/// A tree kept alike on both sides (local "l<n>", remote "r<n>", linked by
/// number) in two databases: one whose directories the scheduler's rounds
/// keep up to date, one whose chains are run operation by operation after
/// each change.
class DirectoryHashRoundsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(temp.path() / "db");
        rounds = *PersistenceManager::make(roundsPath);
        single = *PersistenceManager::make(singlePath);
        scheduler = KvHashUpdaterScheduler::make(rounds, temp.path() / "root", {}, clock);
    }
    void TearDown() override
    {
        scheduler->cancel();
        EXPECT_TRUE(drained());
        scheduler.reset();
        PersistenceManager::closeDatabase(roundsPath);
        PersistenceManager::closeDatabase(singlePath);
    }

    bool drained()
    {
        return pumpUntil([&] { return scheduler->operationQueue()->operationCount() == 0; });
    }

    static ItemIdentifier local(const std::string& number) { return ItemIdentifier("l" + number); }
    static ItemIdentifier remote(const std::string& number) { return ItemIdentifier("r" + number); }

    std::string randomHex() { return testing::randomHexDigest(generator); }
    std::size_t pick(std::size_t count) { return testing::randomIndex(generator, count); }

    std::vector<std::string> numbers(std::optional<ItemType> type, bool withRoot)
    {
        std::vector<std::string> found;
        for (const auto& [number, node] : tree) {
            if ((!type || node.type == *type) && (withRoot || node.parent)) {
                found.push_back(number);
            }
        }
        return found;
    }
    bool isBelow(const std::string& number, const std::string& ancestor) const
    {
        for (std::optional<std::string> at = number; at; at = tree.at(*at).parent) {
            if (*at == ancestor) {
                return true;
            }
        }
        return false;
    }
    std::size_t depth(const std::string& number) const
    {
        std::size_t levels = 0;
        for (auto at = tree.at(number).parent; at; at = tree.at(*at).parent) {
            ++levels;
        }
        return levels;
    }

    static void save(PersistenceManager& manager, const std::string& number, const RoundNode& node,
                     std::int64_t level)
    {
        auto value = testing::remoteItemValue("r" + number, node.parent ? std::optional("r" + *node.parent) : std::nullopt,
                                              node.name, node.type);
        ASSERT_TRUE(manager.databasePool()->write([&](Database& db) {
            if (node.type == ItemType::directory) {
                RemoteDirectoryContainer(value, nullptr, nullptr).persist(db);
            } else {
                RemoteFileContainer(value, nullptr, nullptr).persist(db);
            }
        }));
        ASSERT_TRUE(testing::persistItemValue(
            manager, testing::localItemValue("l" + number, node.parent ? std::optional("l" + *node.parent) : std::nullopt,
                                             node.name, node.type, level, "r" + number)));
    }

    /// Makes one change alike in both databases.
    void applyToBoth(const std::function<void(PersistenceManager&)>& change)
    {
        change(*rounds);
        change(*single);
    }

    void saveBoth(const std::string& number)
    {
        const auto level = static_cast<std::int64_t>(depth(number));
        applyToBoth([&](PersistenceManager& manager) { save(manager, number, tree.at(number), level); });
    }

    std::string add(ItemType type, std::optional<std::string> parent)
    {
        const std::string number = std::to_string(next++);
        tree[number] = {std::move(parent), type, "n" + number};
        saveBoth(number);
        return number;
    }

    /// One random change; returns the items to schedule.
    std::vector<std::string> change()
    {
        const auto files = numbers(ItemType::file, false);
        const auto all = numbers(std::nullopt, false);
        const auto folders = numbers(ItemType::directory, true);
        switch (generator() % 6) {
        case 0:
        case 1:
            return {add(generator() % 4 == 0 ? ItemType::directory : ItemType::file, folders[pick(folders.size())])};
        case 2: {
            if (files.empty()) {
                return {};
            }
            const auto number = files[pick(files.size())];
            const std::string hex = randomHex();
            applyToBoth([&](PersistenceManager& manager) {
                for (const auto& [identifier, location] :
                     {std::pair{local(number), HashLocation::local}, {remote(number), HashLocation::remote}}) {
                    ASSERT_TRUE(manager.persist(FileContentHash(identifier, location, ContentHashType::topLevel, hex, 0, 0)));
                }
            });
            return {number};
        }
        case 3: {
            if (all.empty()) {
                return {};
            }
            const auto number = all[pick(all.size())];
            tree.at(number).name = "renamed" + std::to_string(next++);
            saveBoth(number);
            return {number};
        }
        case 4: {
            if (all.empty()) {
                return {};
            }
            const auto number = all[pick(all.size())];
            const auto target = folders[pick(folders.size())];
            if (isBelow(target, number)) {
                return {};
            }
            const auto from = *tree.at(number).parent;
            tree.at(number).parent = target;
            // A moved folder's items keep their records; only its own moves.
            saveBoth(number);
            return {number, from};
        }
        default: {
            if (all.empty()) {
                return {};
            }
            const auto number = all[pick(all.size())];
            const auto parent = *tree.at(number).parent;
            const bool folder = tree.at(number).type == ItemType::directory;
            applyToBoth([&](PersistenceManager& manager) {
                ASSERT_TRUE(manager.deleteLocalItem(local(number), false));
                ASSERT_TRUE(manager.deleteRemoteItem(remote(number), folder, true));
            });
            std::vector<std::string> gone;
            for (const auto& [candidate, node] : tree) {
                if (isBelow(candidate, number)) {
                    gone.push_back(candidate);
                }
            }
            for (const auto& candidate : gone) {
                tree.erase(candidate);
            }
            return {parent};
        }
        }
    }

    /// The meta hashes in place on both sides, as the meta-hash operations
    /// put them, before any directory is summed: both sides taken in one
    /// write where the rounds run, each side's sweep alone in the other
    /// database.
    void sweepBoth()
    {
        MetaHashUpdater::updateMetaHashes(*rounds);
        MetaHashUpdater::updateLocalMetaHashes(*single);
        MetaHashUpdater::updateRemoteMetaHashes(*single);
    }

    static std::vector<std::string> metaHashes(PersistenceManager& manager)
    {
        auto rows = manager.databasePool()->read([](Database& db) {
            std::vector<std::string> found;
            for (const auto& row : db.fetchAll("SELECT lr, item_id, type, hash FROM single_level_hash "
                                               "WHERE type IN ('f_mhash', 'd_mhash') ORDER BY lr, item_id, type")) {
                found.push_back(row.get<std::string>(0) + " " + row.get<std::string>(1) + " " +
                                row.get<std::string>(2) + " " + row.get<std::string>(3));
            }
            return found;
        });
        EXPECT_TRUE(rows);
        return rows ? *rows : std::vector<std::string>{};
    }

    /// The change journal of the rounds' database loses part of itself: the
    /// changes made until it is used again are not recorded, and its next
    /// use must notice and read everything again.
    void loseJournalPart(bool stateTable)
    {
        ASSERT_TRUE(rounds->databasePool()->write([&](Database& db) {
            db.execute(stateTable ? "DROP TABLE temp.hash_journal_state" : "DROP TRIGGER temp.hash_journal_local_update");
        }));
    }

    /// Both chains of the item, each operation run alone, in order.
    void runChainsOneByOne(const std::string& number)
    {
        const DirectoryContentHashUpdater updater(single);
        for (const auto& [identifier, location] :
             {std::pair{local(number), HashLocation::local}, {remote(number), HashLocation::remote}}) {
            auto chain = updater.allOperations(identifier, location);
            ASSERT_TRUE(chain) << chain.error().description();
            for (const auto& operation : *chain) {
                operation->start();
            }
        }
    }

    /// A random change, made alike in both databases and asked for in each.
    /// Without `sweepFirst`, the rounds' database gets its meta hashes from
    /// the scheduler's own meta-hash operations alone, as the engine does.
    void changeAndAsk(bool sweepFirst = true)
    {
        const auto asked = change();
        if (sweepFirst) {
            sweepBoth();
        } else {
            MetaHashUpdater::updateLocalMetaHashes(*single);
            MetaHashUpdater::updateRemoteMetaHashes(*single);
        }
        for (const auto& number : asked) {
            askFor(number);
        }
    }

    static std::string stored(PersistenceManager& manager, const ItemIdentifier& identifier, HashLocation location)
    {
        auto hash = manager.fetchDirectoryContentHash(identifier, location);
        return hash && *hash ? (*hash)->string() : std::string("none");
    }

    /// Every directory's hash on both sides: stored by the rounds, by the
    /// operations one by one, and summed from all children, deepest first.
    void expectAlike(const std::string& when)
    {
        auto folders = numbers(ItemType::directory, true);
        std::stable_sort(folders.begin(), folders.end(),
                         [&](const auto& left, const auto& right) { return depth(left) > depth(right); });
        std::map<std::pair<std::string, HashLocation>, std::string> oneByOne;
        for (const auto& number : folders) {
            for (const auto& [identifier, location] :
                 {std::pair{local(number), HashLocation::local}, {remote(number), HashLocation::remote}}) {
                oneByOne[{identifier.string(), location}] = stored(*single, identifier, location);
            }
        }
        for (const auto& number : folders) {
            for (const auto& [identifier, location] :
                 {std::pair{local(number), HashLocation::local}, {remote(number), HashLocation::remote}}) {
                DirectoryContentHashOperation(identifier, location, single,
                                              DirectoryContentHashOperation::Summing::allChildren)
                    .start();
                const std::string full = stored(*single, identifier, location);
                const std::string inRounds = stored(*rounds, identifier, location);
                const std::string alone = oneByOne[{identifier.string(), location}];
                ASSERT_EQ(inRounds, alone) << identifier.string() << " " << when;
                ASSERT_EQ(inRounds, full) << identifier.string() << " " << when;
                ASSERT_NE(full, "none") << identifier.string() << " " << when;
            }
        }
        EXPECT_EQ(metaHashes(*rounds), metaHashes(*single)) << when;
    }

    /// A new stored tree; returns its top directory.
    std::string growRandomTree(unsigned seed, int items)
    {
        generator.seed(seed);
        const std::string root = add(ItemType::directory, std::nullopt);
        for (int index = 0; index < items; ++index) {
            const auto folders = numbers(ItemType::directory, true);
            add(generator() % 4 == 0 ? ItemType::directory : ItemType::file, folders[pick(folders.size())]);
        }
        sweepBoth();
        for (const auto& number : numbers(std::nullopt, true)) {
            askFor(number);
        }
        EXPECT_TRUE(drained());
        return root;
    }

    void askFor(const std::string& number)
    {
        ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(local(number), nullptr));
        runChainsOneByOne(number);
    }

    /// From now on, every directory content hash the rounds' database
    /// stores (inserted or updated) is logged in a table of its own.
    void logDirectoryStores()
    {
        ASSERT_TRUE(rounds->databasePool()->write(
            [](Database& db) { testing::logHashWrites(db, "stored_directory_hash", "d_chash"); }));
    }

    /// How often each directory's hash was stored since the last call.
    std::map<std::string, int> takeDirectoryStores()
    {
        const auto stores = rounds->databasePool()->write([](Database& db) {
            std::map<std::string, int> counted;
            for (const auto& row : db.fetchAll("SELECT item_id, COUNT(*) FROM stored_directory_hash GROUP BY item_id")) {
                counted[row.get<std::string>(0)] = static_cast<int>(row.get<std::int64_t>(1));
            }
            db.execute("DELETE FROM stored_directory_hash");
            return counted;
        });
        EXPECT_TRUE(stores);
        return stores ? *stores : std::map<std::string, int>{};
    }

    void holdBack()
    {
        const auto pending = clock->pendingCount();
        scheduler->pauseTemporarily();
        ASSERT_TRUE(pumpUntil([&] { return clock->pendingCount() == pending + 1; }));
    }

    TempFolder temp;
    fs::path roundsPath = temp.path() / "db" / "rounds.sqlite";
    fs::path singlePath = temp.path() / "db" / "single.sqlite";
    std::shared_ptr<PersistenceManager> rounds;
    std::shared_ptr<PersistenceManager> single;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<KvHashUpdaterScheduler> scheduler;
    std::mt19937 generator;
    std::map<std::string, RoundNode> tree;
    int next = 1;
};

TEST_F(DirectoryHashRoundsTest, RoundsStoreWhatOperationsOneByOneAndFullSumsStoreOnRandomBursts)
{
    for (const unsigned seed : {11U, 12U, 13U}) {
        tree.clear();
        growRandomTree(seed, 30);
        expectAlike("seed " + std::to_string(seed) + " grown");
        for (int burst = 0; burst < 6; ++burst) {
            const std::string when = "seed " + std::to_string(seed) + " burst " + std::to_string(burst);
            const int changes = 4 + static_cast<int>(generator() % 12);
            switch (burst % 3) {
            case 0:
                // Held back, then run at once: rounds over many changes.
                holdBack();
                for (int index = 0; index < changes; ++index) {
                    changeAndAsk();
                }
                clock->advance(KvHashUpdaterScheduler::pauseDuration);
                break;
            case 1:
                // Rounds running while the changes are made and asked for.
                for (int index = 0; index < changes; ++index) {
                    changeAndAsk();
                }
                break;
            default:
                // A cancel in the middle of the burst: what it cut short is
                // taken by the next round. Before it, the journal of the
                // rounds' database loses a trigger or its state, so the
                // first changes of the burst go unrecorded there.
                loseJournalPart(burst == 2);
                for (int index = 0; index < changes; ++index) {
                    if (index == changes / 2) {
                        scheduler->cancel();
                    }
                    changeAndAsk();
                }
                break;
            }
            ASSERT_TRUE(drained()) << when;
            expectAlike(when);
        }
    }
}

TEST_F(DirectoryHashRoundsTest, MetaHashesStoredByTheSchedulersSweepsAfterTheirDirectoriesWereSummedEndInTheirSums)
{
    // A meta-hash operation runs beside the directory operations of its
    // change and of earlier ones: many of the directories above what it
    // stores were summed before it stored it. Once the queue is empty, no
    // directory is left behind its children, with nothing asked for after.
    for (const unsigned seed : {21U, 22U, 23U}) {
        tree.clear();
        growRandomTree(seed, 30);
        for (int burst = 0; burst < 6; ++burst) {
            const std::string when = "seed " + std::to_string(seed) + " burst " + std::to_string(burst);
            const int changes = 4 + static_cast<int>(generator() % 12);
            const bool heldBack = burst % 2 == 0;
            if (heldBack) {
                holdBack();
            }
            for (int index = 0; index < changes; ++index) {
                changeAndAsk(false);
            }
            if (heldBack) {
                clock->advance(KvHashUpdaterScheduler::pauseDuration);
            }
            ASSERT_TRUE(drained()) << when;
            expectAlike(when);
        }
    }
}

TEST_F(DirectoryHashRoundsTest, ARoundSumsEachDirectoryOnceAndTellsOfThemTogether)
{
    const auto root = growRandomTree(1, 0);
    const auto folder = add(ItemType::directory, root);
    const auto inner = add(ItemType::directory, folder);
    sweepBoth();
    askFor(inner);
    ASSERT_TRUE(drained());
    auto told = std::make_shared<RunRecordingDelegate>();
    rounds->setDelegate(told);
    logDirectoryStores();
    // Twenty files of two folders change together: each directory above them
    // is summed once on each side, and told of once.
    holdBack();
    for (int index = 0; index < 20; ++index) {
        const auto number = add(ItemType::file, index % 2 == 0 ? folder : inner);
        sweepBoth();
        askFor(number);
    }
    (void)told->takeRuns();
    clock->advance(KvHashUpdaterScheduler::pauseDuration);
    ASSERT_TRUE(drained());
    const std::map<std::string, int> once{{"l" + root, 1},  {"l" + folder, 1}, {"l" + inner, 1},
                                          {"r" + root, 1},  {"r" + folder, 1}, {"r" + inner, 1}};
    EXPECT_EQ(takeDirectoryStores(), once);
    const auto runs = told->takeRuns();
    ASSERT_EQ(runs.size(), 1U) << "one round, one transaction";
    std::vector<std::string> run = runs.front();
    std::sort(run.begin(), run.end());
    std::vector<std::string> expected{"l" + root, "l" + folder, "l" + inner};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run, expected) << "each directory told once for both of its sides";
    EXPECT_FALSE(scheduler->directoryRounds().isWaiting(local(root), HashLocation::local));
    expectAlike("after the round");
}

TEST_F(DirectoryHashRoundsTest, ACancelBetweenARoundsTransactionsLeavesTheRestToTheNextRound)
{
    const auto root = add(ItemType::directory, std::nullopt);
    std::vector<std::string> folders;
    for (std::size_t index = 0; index < itemsPerWriteBatch + 10; ++index) {
        folders.push_back(add(ItemType::directory, root));
    }
    sweepBoth();
    for (const auto& folder : folders) {
        runChainsOneByOne(folder);
    }
    ASSERT_EQ(stored(*single, local(root), HashLocation::local).size(), 40U);
    // Every folder is asked for; the round's first transaction holds the
    // deeper folders, and the scheduler is cancelled once it is told of them.
    auto told = std::make_shared<RunRecordingDelegate>();
    told->onFirstRun = [&] { scheduler->cancel(); };
    rounds->setDelegate(told);
    holdBack();
    for (const auto& folder : folders) {
        ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(local(folder), nullptr));
    }
    clock->advance(KvHashUpdaterScheduler::pauseDuration);
    ASSERT_TRUE(drained());
    const auto runs = told->takeRuns();
    ASSERT_EQ(runs.size(), 1U);
    EXPECT_EQ(runs.front().size(), itemsPerWriteBatch);
    EXPECT_TRUE(scheduler->directoryRounds().isWaiting(local(root), HashLocation::local));
    EXPECT_EQ(stored(*rounds, local(root), HashLocation::local), "none");

    // The next change, anywhere, runs a round that takes what was left.
    const auto number = add(ItemType::file, folders.front());
    sweepBoth();
    askFor(number);
    ASSERT_TRUE(drained());
    EXPECT_FALSE(scheduler->directoryRounds().isWaiting(local(root), HashLocation::local));
    expectAlike("after the next round");
}

TEST_F(DirectoryHashRoundsTest, ARefusedWriteCostsTheOthersNothingAndIsStoredByALaterRound)
{
    const auto root = growRandomTree(5, 0);
    const auto refused = add(ItemType::directory, root);
    const auto below = add(ItemType::directory, refused);
    const auto other = add(ItemType::directory, root);
    sweepBoth();
    for (const auto& folder : {refused, below, other}) {
        askFor(folder);
    }
    ASSERT_TRUE(drained());
    expectAlike("before");
    const auto refuse = [&](bool on) {
        ASSERT_TRUE(rounds->databasePool()->write([&](Database& db) {
            for (const char* event : {"INSERT", "UPDATE"}) {
                db.execute(std::string("DROP TRIGGER IF EXISTS refuse_") + event);
                if (on) {
                    db.execute(std::string("CREATE TRIGGER refuse_") + event + " BEFORE " + event +
                               " ON single_level_hash WHEN NEW.item_id = 'l" + refused +
                               "' AND NEW.type = 'd_chash' BEGIN SELECT RAISE(ABORT, 'refused'); END");
                }
            }
        }));
    };
    const std::string before = stored(*rounds, local(refused), HashLocation::local);
    refuse(true);
    holdBack();
    for (const auto& folder : {below, below, other, refused}) {
        const auto number = add(ItemType::file, folder);
        sweepBoth();
        askFor(number);
    }
    clock->advance(KvHashUpdaterScheduler::pauseDuration);
    ASSERT_TRUE(drained());
    // The refused directory keeps its hash and waits; every other one is
    // stored, its parent summed with the hash it kept.
    EXPECT_EQ(stored(*rounds, local(refused), HashLocation::local), before);
    EXPECT_TRUE(scheduler->directoryRounds().isWaiting(local(refused), HashLocation::local));
    for (const auto& [number, location] : {std::pair{below, HashLocation::local}, {other, HashLocation::local},
                                           {refused, HashLocation::remote}, {root, HashLocation::remote}}) {
        const auto identifier = location == HashLocation::local ? local(number) : remote(number);
        EXPECT_EQ(stored(*rounds, identifier, location), stored(*single, identifier, location)) << number;
    }
    // Once the write goes through, the next round, asked for by a change in
    // another stored tree, stores it and sums the directories above it again.
    refuse(false);
    const auto elsewhere = add(ItemType::file, add(ItemType::directory, std::nullopt));
    sweepBoth();
    askFor(elsewhere);
    ASSERT_TRUE(drained());
    EXPECT_FALSE(scheduler->directoryRounds().isWaiting(local(refused), HashLocation::local));
    EXPECT_NE(stored(*rounds, local(refused), HashLocation::local), before);
    expectAlike("after the write went through");
}

TEST_F(DirectoryHashRoundsTest, ADirectoryIsUntakenUntilARoundTakesItAndAgainOnceAskedForDuringTheRound)
{
    // Untaken: the next round to start sums it from what is stored then.
    // Taken by a running round, it may have been summed already; asked for
    // again meanwhile, it waits for the next round and is untaken again.
    const auto root = growRandomTree(9, 0);
    const auto folder = add(ItemType::directory, root);
    const auto other = add(ItemType::directory, root);
    sweepBoth();
    for (const auto& number : {folder, other}) {
        askFor(number);
    }
    ASSERT_TRUE(drained());
    const auto& directoryRounds = scheduler->directoryRounds();
    const auto untaken = [&](const std::string& number) {
        return directoryRounds.isWaitingUntaken(local(number), HashLocation::local);
    };
    holdBack();
    const auto file = add(ItemType::file, folder);
    const auto otherFile = add(ItemType::file, other);
    sweepBoth();
    askFor(file);
    EXPECT_TRUE(untaken(folder));
    EXPECT_FALSE(untaken(other)) << "not asked for";
    std::map<std::string, bool> seen;
    auto told = std::make_shared<RunRecordingDelegate>();
    told->onFirstRun = [&] {
        seen["taken"] = untaken(folder);
        ASSERT_TRUE(scheduler->scheduleForLocalIdentifier(local(otherFile), nullptr));
        seen["asked for during the round"] = untaken(other);
        seen["its root asked for again"] = untaken(root);
    };
    rounds->setDelegate(told);
    clock->advance(KvHashUpdaterScheduler::pauseDuration);
    ASSERT_TRUE(drained());
    const std::map<std::string, bool> expected{
        {"taken", false}, {"asked for during the round", true}, {"its root asked for again", true}};
    EXPECT_EQ(seen, expected);
    for (const auto& number : {root, folder, other}) {
        EXPECT_FALSE(untaken(number)) << number << " summed";
    }
    runChainsOneByOne(otherFile);
    expectAlike("after both rounds");
}

TEST_F(DirectoryHashRoundsTest, AFilesDirectoriesAreSummedOnceAfterItsOwnMetaHashesAreStored)
{
    // A file just linked to its new remote item (an upload's end) has no
    // meta hash on either side yet: its order's meta-hash operation stores
    // them, and its directories, summed after that, are stored once each.
    // Files of one folder asked for while its directories' operations wait
    // (held back) have those operations wait for each file's meta hashes:
    // one store of each directory for all of them.
    const auto root = growRandomTree(3, 0);
    const auto folder = add(ItemType::directory, root);
    sweepBoth();
    askFor(folder);
    ASSERT_TRUE(drained());
    logDirectoryStores();
    const std::map<std::string, int> once{{"l" + root, 1}, {"l" + folder, 1}, {"r" + root, 1}, {"r" + folder, 1}};
    for (const bool heldBack : {false, true, false, true}) {
        const std::string when = heldBack ? "held back" : "running";
        if (heldBack) {
            holdBack();
        }
        for (int file = 0; file < (heldBack ? 3 : 1); ++file) {
            const auto number = add(ItemType::file, folder);
            MetaHashUpdater::updateLocalMetaHashes(*single);
            MetaHashUpdater::updateRemoteMetaHashes(*single);
            askFor(number);
        }
        if (heldBack) {
            clock->advance(KvHashUpdaterScheduler::pauseDuration);
        }
        ASSERT_TRUE(drained()) << when;
        EXPECT_EQ(takeDirectoryStores(), once) << when;
        expectAlike(when);
    }
}

} // namespace
} // namespace korvana::sync
