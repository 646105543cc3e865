// The content-hash provider and scheduler on real files and a real sync
// database: storing trees, de-duplication, the 300-operation limit, the
// follow-up calculation of a file that changed while it was hashed, failed
// files and the batches of files without content hash.

#include "support/ListenerFakes.h"
#include "support/TempFolder.h"

#include <KorvanaSync/hashes/FileContentHashProvider.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/hashes/KvFileContentHashProviderScheduler.h>
#include <KorvanaSync/persistence/LocalPersistableContainerFactory.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <map>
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

constexpr auto hashWaitLimit = std::chrono::seconds(60);

class RecordingContentHashDelegate final : public FileContentHashProviderSchedulerDelegate {
public:
    void topLevelContentHashWasCalculated(const ItemIdentifier& forLocalIdentifier) override
    {
        std::lock_guard lock(mutex_);
        ++calls_[forLocalIdentifier.string()];
    }
    void topLevelContentHashesWereCalculated(std::span<const ItemIdentifier> forLocalIdentifiers) override
    {
        {
            std::lock_guard lock(mutex_);
            rounds_.push_back(forLocalIdentifiers.size());
        }
        FileContentHashProviderSchedulerDelegate::topLevelContentHashesWereCalculated(forLocalIdentifiers);
    }
    int calls(const ItemIdentifier& identifier) const
    {
        std::lock_guard lock(mutex_);
        auto found = calls_.find(identifier.string());
        return found == calls_.end() ? 0 : found->second;
    }
    /// How many files each call told of, and forgets them.
    std::vector<std::size_t> takeRounds()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(rounds_, {});
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, int> calls_;
    std::vector<std::size_t> rounds_;
};

/// Holds the first store notification made off the test's thread while armed:
/// the store step that stored the tree is still executing then, and the
/// calculation has not ended.
class HoldingStoreDelegate final : public PersistenceManagerDelegate {
public:
    void localItemWasUpdated(const LocalItem&) override
    {
        std::unique_lock lock(mutex_);
        if (!armed_ || std::this_thread::get_id() == testThread_) {
            return;
        }
        armed_ = false;
        holding_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, hashWaitLimit, [&] { return released_; });
        holding_ = false;
    }
    void arm()
    {
        std::lock_guard lock(mutex_);
        armed_ = true;
    }
    bool waitUntilHolding()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, hashWaitLimit, [&] { return holding_; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void reset()
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
        released_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::thread::id testThread_ = std::this_thread::get_id();
    bool armed_ = false;
    bool holding_ = false;
    bool released_ = false;
};

class ContentHashSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root);
        fs::create_directories(temp.path() / "db");
        manager = *PersistenceManager::make(databasePath, PersistenceManager::defaultConfiguration(), storeDelegate);
        storeItem(root);
        scheduler = KvFileContentHashProviderScheduler::make(manager, root, delegate, taskDelegate, clock);
    }
    void TearDown() override
    {
        scheduler->operationQueue()->setSuspended(false);
        scheduler->tearDown();
        EXPECT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 0; }));
        scheduler.reset();
        PersistenceManager::closeDatabase(databasePath);
    }

    ItemIdentifier storeItem(const fs::path& path)
    {
        auto container = LocalPersistableContainerFactory::container(path, root, *manager, false);
        EXPECT_TRUE(container) << container.error().description();
        EXPECT_TRUE(manager->persist(container->get(), nullptr, false));
        return (*container)->item().identifier();
    }
    ItemIdentifier storeFile(const std::string& name, const std::string& content)
    {
        writeFile(root / name, content);
        return storeItem(root / name);
    }
    /// A stored file with its tree stored too.
    ItemIdentifier storeHashedFile(const std::string& name, const std::string& content)
    {
        const auto identifier = storeFile(name, content);
        auto tree = FileContentHashTree::compute(identifier, root / name);
        EXPECT_TRUE(tree && manager->persist(*tree));
        return identifier;
    }
    /// Gives every stored folder a local directory content hash.
    void hashFolders()
    {
        ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
            db.execute("INSERT INTO single_level_hash SELECT 'local', 'd_chash', id, 'c' FROM local_item "
                       "WHERE type != 'file'");
        }));
    }
    std::int64_t count(const std::string& sql)
    {
        return manager->databasePool()
            ->read([&](Database& db) { return db.fetchValue<std::int64_t>(sql).value_or(-1); })
            .value_or(-1);
    }
    std::string storedTopLevel(const ItemIdentifier& identifier)
    {
        auto hash = manager->fetchTopLevelFileContentHash(identifier, HashLocation::local);
        return hash && *hash ? (*hash)->string() : std::string("none");
    }
    std::string expectedTopLevel(const ItemIdentifier& identifier, const std::string& name)
    {
        auto tree = FileContentHashTree::compute(identifier, root / name);
        return tree ? tree->topLevelHash().string() : std::string("failed");
    }
    TempFolder temp;
    fs::path root = temp.path() / "Korvana";
    fs::path databasePath = temp.path() / "db" / "sync.sqlite";
    std::shared_ptr<HoldingStoreDelegate> storeDelegate = std::make_shared<HoldingStoreDelegate>();
    std::shared_ptr<PersistenceManager> manager;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<RecordingContentHashDelegate> delegate = std::make_shared<RecordingContentHashDelegate>();
    std::shared_ptr<FakeTaskDelegate> taskDelegate = std::make_shared<FakeTaskDelegate>();
    std::shared_ptr<KvFileContentHashProviderScheduler> scheduler;
};

TEST_F(ContentHashSchedulerTest, StoresTheTreeOfAScheduledFileAndTellsTheDelegateOnce)
{
    const std::string big((3 << 20) + 100, 'k');
    const auto bigId = storeFile("big.bin", big);
    const auto emptyId = storeFile("empty.bin", "");
    std::atomic<int> completions{0};
    scheduler->schedule(bigId, root / "big.bin", [&] { ++completions; });
    scheduler->schedule(emptyId, root / "empty.bin", [&] { ++completions; });
    ASSERT_TRUE(pumpUntil([&] { return completions == 2 && scheduler->operationCount() == 0; }));

    EXPECT_EQ(storedTopLevel(bigId), expectedTopLevel(bigId, "big.bin"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '" + bigId.string() + "'"), 5)
        << "four level-1 nodes and the top node";
    // The empty file: the zero hash, stored at level 0, block 0, top-level.
    EXPECT_EQ(storedTopLevel(emptyId), std::string(40, '0'));
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '" + emptyId.string() +
                    "' AND level = 0 AND block = 0 AND type = 'f_top_level_chash'"),
              1);
    EXPECT_EQ(delegate->calls(bigId), 1);
    EXPECT_EQ(delegate->calls(emptyId), 1);
    EXPECT_GT(taskDelegate->progressUpdates.load(), 0);
}

TEST_F(ContentHashSchedulerTest, AWaitingFileIsNotQueuedTwiceAndAVanishedOneNotAtAll)
{
    const auto id = storeFile("a.txt", "abc");
    scheduler->operationQueue()->setSuspended(true);
    scheduler->schedule(id, root / "a.txt");
    EXPECT_EQ(scheduler->operationCount(), 2U);
    bool secondHandled = false;
    scheduler->schedule(id, root / "a.txt", [&] { secondHandled = true; });
    EXPECT_TRUE(secondHandled) << "called at once, before schedule returns";
    EXPECT_EQ(scheduler->operationCount(), 2U);

    // A file deleted meanwhile: nothing queued, its old hashes stay.
    const auto goneId = storeFile("gone.txt", "gone");
    ASSERT_TRUE(manager->persist(FileContentHash(goneId, HashLocation::local, ContentHashType::topLevel,
                                                 std::string(40, '1'), 0, 0)));
    fs::remove(root / "gone.txt");
    bool goneHandled = false;
    scheduler->schedule(goneId, root / "gone.txt", [&] { goneHandled = true; });
    EXPECT_TRUE(goneHandled);
    EXPECT_EQ(scheduler->operationCount(), 2U);
    EXPECT_EQ(storedTopLevel(goneId), std::string(40, '1'));

    scheduler->operationQueue()->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 0 && delegate->calls(id) == 1; }));
    EXPECT_EQ(storedTopLevel(id), "12ccadb89f6233aec61c98c54b99e8bf80b003fb");
}

TEST_F(ContentHashSchedulerTest, ARequestBeyondTheLimitIsDroppedButForgetsTheOldHashes)
{
    const auto id = storeHashedFile("a.txt", "abc");
    writeFile(root / "a.txt", "changed");

    auto queue = scheduler->operationQueue();
    queue->setSuspended(true);
    for (std::size_t index = 0; index <= KvFileContentHashProviderScheduler::maxScheduledOperations; ++index) {
        queue->addOperation([] {});
    }
    std::atomic<bool> handled{false};
    std::atomic<bool> onMain{false};
    scheduler->schedule(id, root / "a.txt", [&] {
        onMain = platform::DispatchQueue::main()->isCurrent();
        handled = true;
    });
    EXPECT_EQ(queue->operationCount(), 301U);
    EXPECT_EQ(storedTopLevel(id), "none") << "the stale tree must not describe the changed file";
    ASSERT_TRUE(pumpUntil([&] { return handled.load(); }));
    EXPECT_TRUE(onMain);

    // Once the queue drains and requests have paused, the batch of files
    // without content hash takes it.
    queue->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] {
        clock->advance(KvFileContentHashProviderScheduler::batchQuietPeriod);
        return storedTopLevel(id) == expectedTopLevel(id, "a.txt");
    }));
}

TEST_F(ContentHashSchedulerTest, AFileChangedWhileItIsHashedIsHashedOnceMore)
{
    const auto id = storeFile("a.txt", "first");
    storeDelegate->arm();
    scheduler->schedule(id, root / "a.txt");
    ASSERT_TRUE(storeDelegate->waitUntilHolding()) << "the calculation stored its tree and is still running";

    writeFile(root / "a.txt", "second, longer");
    scheduler->schedule(id, root / "a.txt");
    // An operation that has just ended may still be counted for a moment
    // under load: the count is awaited, not read once.
    EXPECT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 3U; }))
        << "the store step that holds the first tree, and a follow-up calculation waiting for its end: "
        << scheduler->operationCount();
    bool folded = false;
    scheduler->schedule(id, root / "a.txt", [&] { folded = true; });
    EXPECT_TRUE(folded) << "further changes fold into the waiting follow-up";
    EXPECT_EQ(scheduler->operationCount(), 3U);

    storeDelegate->release();
    ASSERT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 0 && delegate->calls(id) == 2; }));
    EXPECT_EQ(storedTopLevel(id), expectedTopLevel(id, "a.txt"));
}

TEST_F(ContentHashSchedulerTest, ARequestFindsItsFilesCalculationAmongManyAndQueuesAnewOnceItEnded)
{
    // Many files waiting: each is queued once, and asking again for any of
    // them finds its own waiting calculation.
    constexpr int fileCount = 40;
    std::vector<ItemIdentifier> ids;
    for (int index = 0; index < fileCount; ++index) {
        ids.push_back(storeFile("f" + std::to_string(index) + ".txt", "content " + std::to_string(index)));
    }
    scheduler->operationQueue()->setSuspended(true);
    for (int round = 0; round < 2; ++round) {
        for (int index = 0; index < fileCount; ++index) {
            scheduler->schedule(ids[index], root / ("f" + std::to_string(index) + ".txt"));
        }
        EXPECT_EQ(scheduler->operationCount(), 2U * fileCount) << "round " << round;
    }
    scheduler->operationQueue()->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 0 && delegate->calls(ids.back()) == 1; }));

    // Once its calculation ended, a changed file is queued and hashed again.
    writeFile(root / "f0.txt", "changed after its calculation");
    scheduler->operationQueue()->setSuspended(true);
    scheduler->schedule(ids[0], root / "f0.txt");
    EXPECT_EQ(scheduler->operationCount(), 2U);
    scheduler->operationQueue()->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 0 && delegate->calls(ids[0]) == 2; }));
    EXPECT_EQ(storedTopLevel(ids[0]), expectedTopLevel(ids[0], "f0.txt"));

    // A calculation of the file waiting in the providers' shared queue takes
    // the request too.
    writeFile(root / "f1.txt", "changed again");
    FileContentHashProvider provider(manager);
    auto sharedQueue = FileContentHashProvider::operationQueue();
    sharedQueue->setSuspended(true);
    std::atomic<bool> provided{false};
    (void)provider.topLevelContentHash(ids[1], root / "f1.txt", platform::DispatchQueue::global(),
                                 [&](FileContentHashProviding::TopLevelResult) { provided = true; });
    bool handled = false;
    scheduler->schedule(ids[1], root / "f1.txt", [&] { handled = true; });
    EXPECT_TRUE(handled);
    EXPECT_EQ(scheduler->operationCount(), 0U);
    sharedQueue->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return provided.load(); }));
    EXPECT_EQ(storedTopLevel(ids[1]), expectedTopLevel(ids[1], "f1.txt"));
}

TEST_F(ContentHashSchedulerTest, AFailedFileKeepsNoTopNodeAndALaterBatchRetriesIt)
{
    const auto good = storeFile("good.txt", "abc");
    const auto failing = storeFile("pipe", "will be a pipe");
    fs::remove(root / "pipe");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

    scheduler->scheduleMissingFileContentHashCalculation();
    ASSERT_TRUE(pumpUntil([&] { return delegate->calls(good) == 1 && delegate->calls(failing) == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 0; }));
    EXPECT_EQ(storedTopLevel(good), "12ccadb89f6233aec61c98c54b99e8bf80b003fb");
    EXPECT_EQ(storedTopLevel(failing), "none");
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '" + failing.string() + "'"), 0);

    // Held back: the batch run when the queue drained, and another one, skip it.
    scheduler->scheduleMissingFileContentHashCalculation();
    scheduler->flushBatchLookUps();
    EXPECT_EQ(scheduler->operationCount(), 0U);
    EXPECT_EQ(delegate->calls(failing), 1);

    fs::remove(root / "pipe");
    writeFile(root / "pipe", "now a file");
    clock->advance(KvFileContentHashProviderScheduler::failedFileHoldBack);
    scheduler->scheduleMissingFileContentHashCalculation();
    ASSERT_TRUE(pumpUntil([&] { return delegate->calls(failing) == 2 && scheduler->operationCount() == 0; }));
    EXPECT_EQ(storedTopLevel(failing), expectedTopLevel(failing, "pipe"));
}

TEST_F(ContentHashSchedulerTest, FilesWithoutHashAreLookedUpOnlyOnceRequestsPause)
{
    const auto first = storeFile("first.txt", "1");
    const auto second = storeFile("second.txt", "2");
    const auto unasked = storeFile("unasked.txt", "3");
    const auto quiet = KvFileContentHashProviderScheduler::batchQuietPeriod;

    // Files keep arriving: each is hashed as it comes, and the queue running
    // empty between them does not look for the files nobody asked for.
    scheduler->schedule(first, root / "first.txt");
    ASSERT_TRUE(pumpUntil([&] { return delegate->calls(first) == 1 && scheduler->operationCount() == 0; }));
    clock->advance(quiet / 2);
    scheduler->schedule(second, root / "second.txt");
    ASSERT_TRUE(pumpUntil([&] { return delegate->calls(second) == 1 && scheduler->operationCount() == 0; }));
    clock->advance(quiet / 2);
    scheduler->scheduleMissingFileContentHashCalculation();
    scheduler->flushBatchLookUps();
    EXPECT_EQ(storedTopLevel(unasked), "none");
    EXPECT_EQ(scheduler->operationCount(), 0U);

    // Requests have paused for the quiet period: one look-up finds the rest.
    clock->advance(quiet);
    ASSERT_TRUE(pumpUntil([&] { return delegate->calls(unasked) == 1 && scheduler->operationCount() == 0; }));
    EXPECT_EQ(storedTopLevel(unasked), expectedTopLevel(unasked, "unasked.txt"));
    EXPECT_EQ(delegate->calls(first), 1);
    EXPECT_EQ(delegate->calls(second), 1);
}

TEST_F(ContentHashSchedulerTest, HashingAFileAgainFirstClearsTheFolderHashesAboveIt)
{
    fs::create_directories(root / "dir");
    storeItem(root / "dir");
    const auto changed = storeHashedFile("dir/changed.txt", "old");
    const auto fresh = storeFile("dir/fresh.txt", "fresh");
    const std::string folderHashes = "SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'";
    hashFolders();
    ASSERT_EQ(count(folderHashes), 2);

    // A stored file that changed: its tree and both folders' hashes go before
    // its calculation runs.
    writeFile(root / "dir/changed.txt", "new content");
    scheduler->operationQueue()->setSuspended(true);
    scheduler->schedule(changed, root / "dir/changed.txt");
    EXPECT_EQ(count(folderHashes), 0);
    EXPECT_EQ(storedTopLevel(changed), "none");

    // A new file picked up by the batch of files without hash clears them too.
    hashFolders();
    scheduler->operationQueue()->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] {
        clock->advance(KvFileContentHashProviderScheduler::batchQuietPeriod);
        return delegate->calls(fresh) == 1 && scheduler->operationCount() == 0;
    }));
    EXPECT_EQ(count(folderHashes), 0);
    EXPECT_EQ(storedTopLevel(changed), expectedTopLevel(changed, "dir/changed.txt"));
    EXPECT_EQ(storedTopLevel(fresh), expectedTopLevel(fresh, "dir/fresh.txt"));
}

// Trees computed while the store step writes gather for its next round, which
// writes them in one transaction. A tree the database refuses, inside the
// batch or at its commit, is left out alone: the other files keep their
// trees, and every file is reported once.
TEST_F(ContentHashSchedulerTest, TreesComputedMeanwhileAreStoredTogetherAndARefusedOneAlone)
{
    struct Case {
        const char* name;
        // Makes the database refuse the top node of the file named by `?`.
        std::vector<std::string> refusal;
    };
    const std::vector<Case> cases{
        {"the tree's own write fails",
         {"CREATE TRIGGER refuse_tree BEFORE INSERT ON multi_level_hash WHEN NEW.item_id = '?' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END"}},
        {"the batch cannot be committed",
         {"CREATE TABLE guard_parent (id TEXT PRIMARY KEY)",
          "CREATE TABLE guard (parent TEXT REFERENCES guard_parent(id) DEFERRABLE INITIALLY DEFERRED)",
          "CREATE TRIGGER refuse_commit AFTER INSERT ON multi_level_hash WHEN NEW.item_id = '?' "
          "BEGIN INSERT INTO guard (parent) VALUES ('missing'); END"}},
    };
    constexpr int fileCount = 12;
    for (std::size_t caseIndex = 0; caseIndex < cases.size(); ++caseIndex) {
        const auto& testCase = cases[caseIndex];
        SCOPED_TRACE(testCase.name);
        const std::string prefix = "c" + std::to_string(caseIndex) + "-";
        const auto first = storeFile(prefix + "first.txt", "first");
        std::vector<std::pair<ItemIdentifier, std::string>> files;
        for (int index = 0; index < fileCount; ++index) {
            const std::string name = prefix + std::to_string(index) + ".txt";
            files.emplace_back(storeFile(name, "content " + name), name);
        }
        const ItemIdentifier refused = files[fileCount / 2].first;
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            for (std::string statement : testCase.refusal) {
                if (const auto mark = statement.find('?'); mark != std::string::npos) {
                    statement.replace(mark, 1, refused.string());
                }
                db.execute(statement);
            }
        }));

        // The first tree's store step is held while the others are computed.
        std::map<std::string, int> handled;
        delegate->takeRounds();
        storeDelegate->arm();
        scheduler->schedule(first, root / (prefix + "first.txt"), [&] { ++handled[first.string()]; });
        ASSERT_TRUE(storeDelegate->waitUntilHolding());
        for (const auto& [identifier, name] : files) {
            scheduler->schedule(identifier, root / name, [&, key = identifier.string()] { ++handled[key]; });
        }
        ASSERT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 1; }))
            << "only the held store step is left";
        EXPECT_EQ(delegate->calls(files.front().first), 0) << "not told before its tree is stored";
        storeDelegate->release();
        ASSERT_TRUE(pumpUntil([&] {
            return scheduler->operationCount() == 0 && std::ssize(handled) == fileCount + 1;
        }));

        EXPECT_EQ(storedTopLevel(first), expectedTopLevel(first, prefix + "first.txt"));
        // Each store round is told in one call, the refused file's included.
        EXPECT_EQ(delegate->takeRounds(), (std::vector<std::size_t>{1, fileCount}));
        EXPECT_EQ(delegate->calls(first), 1);
        EXPECT_EQ(handled[first.string()], 1);
        for (const auto& [identifier, name] : files) {
            SCOPED_TRACE(name);
            EXPECT_EQ(delegate->calls(identifier), 1);
            EXPECT_EQ(handled[identifier.string()], 1);
            if (identifier == refused) {
                EXPECT_EQ(storedTopLevel(identifier), "none");
                EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE item_id = '" + identifier.string() + "'"),
                          0);
            } else {
                EXPECT_EQ(storedTopLevel(identifier), expectedTopLevel(identifier, name));
            }
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM local_file_without_content_hash WHERE item_id = '" + refused.string() +
                        "'"),
                  1)
            << "a later batch finds it again";

        // The refused file is held back like any failed one: the look-up
        // once requests have paused leaves it out. The drained queue asks for
        // that look-up only after its count reads 0, so it is awaited here:
        // run later, it would find the next case's files as they are stored
        // and hash them before the case asks for them.
        scheduler->operationQueue()->waitUntilAllOperationsAreFinished();
        scheduler->flushBatchLookUps();
        ASSERT_EQ(clock->pendingCount(), 1U) << "the look-up waits for requests to pause";
        clock->advance(KvFileContentHashProviderScheduler::batchQuietPeriod);
        scheduler->flushBatchLookUps();
        EXPECT_EQ(clock->pendingCount(), 0U);
        EXPECT_EQ(scheduler->operationCount(), 0U);
        EXPECT_EQ(delegate->calls(refused), 1);
        ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
            db.execute("DROP TRIGGER IF EXISTS refuse_tree");
            db.execute("DROP TRIGGER IF EXISTS refuse_commit");
        }));
        storeDelegate->reset();
    }
}

// Files handed over together are dealt with as single requests one after the
// other would be: a waiting file is not queued again, a vanished one keeps its
// hashes, a file named twice is queued once, and a changed file loses its
// stale tree and the folder hashes above it before its calculation runs.
TEST_F(ContentHashSchedulerTest, FilesHandedOverTogetherAreQueuedAsSingleRequestsWouldBe)
{
    fs::create_directories(root / "dir");
    storeItem(root / "dir");
    const auto changed = storeHashedFile("dir/changed.txt", "old");
    hashFolders();
    writeFile(root / "dir/changed.txt", "new content");
    const auto waiting = storeFile("waiting.txt", "waiting");
    const auto fresh = storeFile("fresh.txt", "fresh");
    const auto gone = storeFile("gone.txt", "gone");
    ASSERT_TRUE(manager->persist(FileContentHash(gone, HashLocation::local, ContentHashType::topLevel,
                                                 std::string(40, '1'), 0, 0)));
    fs::remove(root / "gone.txt");

    scheduler->operationQueue()->setSuspended(true);
    scheduler->schedule(waiting, root / "waiting.txt");
    ASSERT_EQ(scheduler->operationCount(), 2U);
    const std::vector<KvFileContentHashProviderScheduler::File> files{
        {changed, root / "dir/changed.txt"}, {waiting, root / "waiting.txt"}, {fresh, root / "fresh.txt"},
        {gone, root / "gone.txt"},           {fresh, root / "fresh.txt"},
    };
    scheduler->schedule(files);
    EXPECT_EQ(scheduler->operationCount(), 6U) << "the changed and the fresh file, next to the waiting one";
    EXPECT_EQ(storedTopLevel(changed), "none");
    EXPECT_EQ(count("SELECT COUNT(*) FROM single_level_hash WHERE type = 'd_chash'"), 0);
    EXPECT_EQ(storedTopLevel(gone), std::string(40, '1'));

    scheduler->operationQueue()->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return scheduler->operationCount() == 0 && delegate->calls(fresh) == 1; }));
    for (const auto& [identifier, name] : std::vector<std::pair<ItemIdentifier, std::string>>{
             {changed, "dir/changed.txt"}, {waiting, "waiting.txt"}, {fresh, "fresh.txt"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(delegate->calls(identifier), 1);
        EXPECT_EQ(storedTopLevel(identifier), expectedTopLevel(identifier, name));
    }
    EXPECT_EQ(delegate->calls(gone), 0);
}

// Files dropped at the limit wait for the look-up of files without content
// hash; it runs as soon as the queue drains, even while requests keep coming.
TEST_F(ContentHashSchedulerTest, FilesDroppedAtTheLimitAreLookedUpAsSoonAsTheQueueDrains)
{
    const auto admitted = storeFile("admitted.txt", "admitted");
    const auto stale = storeHashedFile("stale.txt", "old");
    writeFile(root / "stale.txt", "changed");
    const auto fresh = storeFile("fresh.txt", "fresh");

    auto queue = scheduler->operationQueue();
    queue->setSuspended(true);
    for (std::size_t index = 0; index + 1 < KvFileContentHashProviderScheduler::maxScheduledOperations; ++index) {
        queue->addOperation([] {});
    }
    const std::vector<KvFileContentHashProviderScheduler::File> files{
        {admitted, root / "admitted.txt"}, {stale, root / "stale.txt"}, {fresh, root / "fresh.txt"}};
    scheduler->schedule(files);
    EXPECT_EQ(queue->operationCount(), KvFileContentHashProviderScheduler::maxScheduledOperations + 1)
        << "the first file fits, the others are dropped";
    EXPECT_EQ(storedTopLevel(stale), "none") << "the stale tree must not describe the changed file";

    // The scheduler's clock stands still: requests never pause.
    queue->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] {
        return delegate->calls(stale) == 1 && delegate->calls(fresh) == 1 && scheduler->operationCount() == 0;
    }));
    EXPECT_EQ(delegate->calls(admitted), 1);
    EXPECT_EQ(storedTopLevel(stale), expectedTopLevel(stale, "stale.txt"));
    EXPECT_EQ(storedTopLevel(fresh), expectedTopLevel(fresh, "fresh.txt"));
}

// The store step waits until no queued calculation can start: the trees of
// files queued together are written together, before anyone is told.
TEST_F(ContentHashSchedulerTest, TheTreesOfFilesQueuedTogetherAreStoredBeforeAnyIsTold)
{
    class FirstCallDelegate final : public FileContentHashProviderSchedulerDelegate {
    public:
        explicit FirstCallDelegate(std::function<void()> onFirstCall) : onFirstCall_(std::move(onFirstCall)) {}
        void topLevelContentHashWasCalculated(const ItemIdentifier&) override
        {
            if (!called_.exchange(true)) {
                onFirstCall_();
            }
            ++calls;
        }
        std::atomic<int> calls{0};

    private:
        std::function<void()> onFirstCall_;
        std::atomic<bool> called_{false};
    };
    constexpr int fileCount = 30;
    std::vector<KvFileContentHashProviderScheduler::File> files;
    for (int index = 0; index < fileCount; ++index) {
        const std::string name = "f" + std::to_string(index) + ".txt";
        files.push_back({storeFile(name, "content " + name), root / name});
    }
    std::atomic<std::int64_t> storedAtFirstCall{-1};
    auto firstCall = std::make_shared<FirstCallDelegate>([&] {
        storedAtFirstCall = count("SELECT COUNT(*) FROM multi_level_hash WHERE type = 'f_top_level_chash'");
    });
    scheduler->setDelegate(firstCall);

    scheduler->operationQueue()->setSuspended(true);
    scheduler->schedule(files);
    scheduler->operationQueue()->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return firstCall->calls == fileCount && scheduler->operationCount() == 0; }));
    // Two calculations run at a time: the last two may still be computing
    // when the others are stored.
    EXPECT_GE(storedAtFirstCall.load(), fileCount - 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM multi_level_hash WHERE type = 'f_top_level_chash'"), fileCount);
}

TEST_F(ContentHashSchedulerTest, TheProviderDeliversTheTopNodeOrTheCancellation)
{
    const auto id = storeFile("a.txt", std::string(4097, 'a'));
    FileContentHashProvider provider(manager);

    auto blocking = provider.topLevelContentHash(id, root / "a.txt");
    ASSERT_TRUE(blocking) << blocking.error().description();
    EXPECT_EQ((*blocking)->string(), "3a2b54bdb8b9aee00c68b498e8a6bc9e06545d16");
    EXPECT_EQ(storedTopLevel(id), "3a2b54bdb8b9aee00c68b498e8a6bc9e06545d16");

    auto missing = provider.topLevelContentHash(id, root / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "topLevelHash should never be nil here");

    auto queue = FileContentHashProvider::operationQueue();
    queue->setSuspended(true);
    std::optional<FileContentHashProviding::TopLevelResult> delivered;
    auto handle = provider.topLevelContentHash(id, root / "a.txt", platform::DispatchQueue::main(),
                                               [&](FileContentHashProviding::TopLevelResult result) {
                                                   delivered = std::move(result);
                                               });
    handle->cancel();
    queue->setSuspended(false);
    ASSERT_TRUE(pumpUntil([&] { return delivered.has_value(); }));
    ASSERT_FALSE(*delivered);
    EXPECT_EQ(delivered->error().kind(), SyncResolverError::Kind::canceled);
}

} // namespace
} // namespace korvana::sync
