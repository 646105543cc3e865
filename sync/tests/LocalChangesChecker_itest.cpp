// The local changes checker and the ignore decider on a real folder and a
// real sync database.

#include "support/ListenerFakes.h"
#include "support/ScopedMount.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include <KorvanaSync/local/KvLocalChangesChecker.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/ThreadPool.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <mutex>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(ChunkedTest, SlicesInOrderWithTheLargerOnesFirst)
{
    const std::vector<int> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        std::vector<int> items;
        int chunkCount;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {ten, 4, {3, 3, 2, 2}}, {{1, 2, 3}, 4, {1, 1, 1}}, {ten, 0, {}}, {{}, 4, {}}, {ten, 1, {10}},
    };
    for (const auto& c : cases) {
        const auto slices = chunked(c.items, c.chunkCount);
        std::vector<std::size_t> sizes;
        std::vector<int> joined;
        for (const auto& slice : slices) {
            sizes.push_back(slice.size());
            joined.insert(joined.end(), slice.begin(), slice.end());
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(joined, c.sizes.empty() ? std::vector<int>{} : c.items);
    }
}

class CheckerTest : public ::testing::Test {
protected:
    CheckerTest()
        : root(temp.path() / "Korvana")
    {
        fs::create_directories(root);
        fs::create_directories(temp.path() / "db");
        persistence = *PersistenceManager::make(temp.path() / "db" / "sync.sqlite");
        decider = std::make_shared<KvLocalItemIgnoreDecider>(status, root, persistence);
        checker = std::make_shared<KvLocalChangesChecker>(root, persistence, hashes, decider, hashes,
                                                          ParallelizationOptionValues(2, 4));
    }
    ~CheckerTest() override { PersistenceManager::closeDatabase(temp.path() / "db" / "sync.sqlite"); }

    bool isStored(const fs::path& path)
    {
        auto identifier = LocalItem::localIdentifier(path);
        return identifier && persistence->fetchLocalItem(*identifier)->has_value();
    }

    void runPass()
    {
        std::optional<ResolverResult> result;
        checker->perform([&](ResolverResult r) { result = std::move(r); });
        ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
        ASSERT_TRUE(result->has_value());
    }

    TempFolder temp;
    fs::path root;
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<FakeStatusDelegate> status = std::make_shared<FakeStatusDelegate>();
    std::shared_ptr<RecordingHashScheduling> hashes = std::make_shared<RecordingHashScheduling>();
    std::shared_ptr<KvLocalItemIgnoreDecider> decider;
    std::shared_ptr<KvLocalChangesChecker> checker;
};

TEST_F(CheckerTest, StoresNewFilesAndDirectoriesButNoIgnoredOrUnsupportedItems)
{
    status->ignoreName("ignored");
    fs::create_directories(root / "dir" / "sub");
    fs::create_directories(root / "ignored");
    writeFile(root / "a.txt", "a");
    writeFile(root / "dir" / "sub" / "b.txt", "b");
    writeFile(root / "ignored" / "c.txt", "c");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    fs::create_symlink(root / "a.txt", root / "link");

    runPass();
    for (const auto& path : {root / "a.txt", root / "dir", root / "dir" / "sub", root / "dir" / "sub" / "b.txt"}) {
        EXPECT_TRUE(isStored(path)) << path;
    }
    for (const auto& path : {root / "ignored", root / "ignored" / "c.txt", root / "pipe", root / "link"}) {
        EXPECT_FALSE(isStored(path)) << path;
    }
    EXPECT_EQ(hashes->countPrefix("content:"), 2U);
    EXPECT_EQ(hashes->count("pause"), 4U);
    EXPECT_EQ(hashes->count("missing"), 1U);

    // A second pass knows everything: nothing new is stored or paused.
    runPass();
    EXPECT_EQ(hashes->count("pause"), 4U);
    EXPECT_EQ(hashes->count("missing"), 2U);
}

/// Looks each file it is asked to hash up from another thread, as the
/// content-hash scheduler does: only committed rows are seen there.
class CommittedFilesScheduling final : public FileContentHashScheduling {
public:
    explicit CommittedFilesScheduling(std::shared_ptr<PersistenceManager> persistence)
        : persistence_(std::move(persistence))
    {
    }
    void schedule(const ItemIdentifier& localIdentifier, const std::filesystem::path&) override
    {
        std::promise<bool> found;
        lookUps_->async([&] {
            auto item = persistence_->fetchLocalItem(localIdentifier);
            found.set_value(item && item->has_value());
        });
        // The walk's workers wait here for a block of the pool, as the
        // scheduler's own sync onto its queue does.
        const bool committed = [&] {
            const platform::ThreadPool::BlockingWait blocking;
            return found.get_future().get();
        }();
        std::lock_guard lock(mutex_);
        ++(committed ? committed_ : uncommitted_);
    }
    void scheduleMissingFileContentHashCalculation() override {}
    std::size_t operationCount() const override { return 0; }

    std::pair<int, int> committedAndUncommitted() const
    {
        std::lock_guard lock(mutex_);
        return {committed_, uncommitted_};
    }

private:
    const std::shared_ptr<PersistenceManager> persistence_;
    const std::shared_ptr<platform::DispatchQueue> lookUps_ = platform::DispatchQueue::create("CommittedFilesLookUps");
    mutable std::mutex mutex_;
    int committed_ = 0;
    int uncommitted_ = 0;
};

TEST_F(CheckerTest, NewFilesAreRecordedManyToATransactionAndHandedOnOnceCommitted)
{
    // More files than one transaction takes, walked in one slice and in two
    // side by side.
    const int fileCount = static_cast<int>(itemsPerWriteBatch) + 7;
    std::int64_t recorded = 0;
    for (const int slices : {1, 2}) {
        SCOPED_TRACE(slices);
        const fs::path folder = root / ("slices-" + std::to_string(slices));
        fs::create_directories(folder);
        for (int index = 0; index < fileCount; ++index) {
            writeFile(folder / ("file-" + std::to_string(index)), "x");
        }
        const auto scheduling = std::make_shared<CommittedFilesScheduling>(persistence);
        const auto batchChecker = std::make_shared<KvLocalChangesChecker>(
            root, persistence, scheduling, decider, hashes, ParallelizationOptionValues(2, slices));
        std::optional<ResolverResult> result;
        batchChecker->perform([&](ResolverResult r) { result = std::move(r); });
        // A thousand files take a while in an instrumented build.
        ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(result->has_value());
        recorded += fileCount + 1;
        EXPECT_EQ(storedLocalItemCount(*persistence), recorded);
        EXPECT_EQ(scheduling->committedAndUncommitted(), std::make_pair(fileCount, 0));
    }
}

TEST_F(CheckerTest, IgnoreDeciderLetsStoredItemsThroughAndWalksUpToTheRoot)
{
    status->ignoreName("ignored");
    fs::create_directories(root / "ignored" / "inner");
    writeFile(root / "ignored" / "inner" / "x.txt", "x");
    const fs::path file = root / "ignored" / "inner" / "x.txt";
    EXPECT_TRUE(decider->shouldIgnoreItem(file, true, true));
    EXPECT_FALSE(decider->shouldIgnoreItem(file, false, true));
    EXPECT_FALSE(decider->shouldIgnoreItem(root / "missing.txt", true, true));

    // A stored directory below the ignored one ends the walk.
    auto inner = *LocalDirectoryContainer::make(root / "ignored" / "inner", {}, root);
    ASSERT_TRUE(persistence->persist(inner.get(), nullptr, false));
    EXPECT_FALSE(decider->shouldIgnoreItem(file, true, true));
    EXPECT_TRUE(decider->shouldIgnoreItem(file, true, false));
}

TEST_F(CheckerTest, FileSystemsMountedInsideTheRootAreSkippedAndWhatTheyCoverIsKept)
{
    fs::create_directories(root / "photos");
    writeFile(root / "photos" / "a.jpg", "a");
    fs::create_directories(temp.path() / "outside" / "deep");
    writeFile(temp.path() / "outside" / "deep" / "o.txt", "o");
    runPass();
    const auto storedRows = [&] { return storedLocalItemCount(*persistence); };
    const std::int64_t rowsBefore = storedRows();
    ASSERT_EQ(rowsBefore, 2);
    const auto photos = *LocalItem::localIdentifier(root / "photos");
    const auto picture = *LocalItem::localIdentifier(root / "photos" / "a.jpg");
    const std::size_t hashRequests = hashes->countPrefix("content:");

    // While the engine runs: a tmpfs appears over a recorded folder, another
    // one at a new place, and a bind mount of a folder of the root's own file
    // system (same device, another mount), each with content of its own.
    auto overPhotos = testing::ScopedMount::tmpfs(root / "photos");
    if (!overPhotos.mounted()) {
        GTEST_SKIP() << overPhotos.failure();
    }
    writeFile(root / "photos" / "b.jpg", "b");
    auto stick = testing::ScopedMount::tmpfs(root / "stick");
    ASSERT_TRUE(stick.mounted()) << stick.failure();
    fs::create_directories(root / "stick" / "inner");
    writeFile(root / "stick" / "inner" / "c.txt", "c");
    auto bound = testing::ScopedMount::bind(temp.path() / "outside", root / "bound");
    ASSERT_TRUE(bound.mounted()) << bound.failure();

    runPass();
    // Nothing from the mounted file systems is stored (their mount points
    // included) or asked to be hashed, and the covered items stay recorded.
    EXPECT_EQ(storedRows(), rowsBefore);
    EXPECT_FALSE(isStored(root / "stick" / "inner" / "c.txt"));
    EXPECT_FALSE(isStored(root / "bound" / "deep" / "o.txt"));
    EXPECT_EQ(hashes->countPrefix("content:"), hashRequests);
    EXPECT_TRUE(persistence->fetchLocalItem(photos)->has_value());
    EXPECT_TRUE(persistence->fetchLocalItem(picture)->has_value());

    // Unmounted again: the covered folder is what it was, nothing was lost;
    // the folders that were mounted on are plain new folders now.
    overPhotos.unmount();
    stick.unmount();
    bound.unmount();
    runPass();
    EXPECT_EQ(storedRows(), rowsBefore + 2);
    EXPECT_EQ(*LocalItem::localIdentifier(root / "photos" / "a.jpg"), picture);
    EXPECT_TRUE(isStored(root / "photos" / "a.jpg"));
    EXPECT_EQ(readFile(root / "photos" / "a.jpg"), "a");
    EXPECT_FALSE(fs::exists(root / "photos" / "b.jpg"));
}

} // namespace
} // namespace korvana::sync
