// Block-wise downloads from the service emulator: the new content is built in
// a temporary beside the file (a copy of it with the changed blocks written
// in), only the ranges of changed blocks cross the wire, and the file's name
// keeps its old content until the queue moves the whole new one over it,
// which gives the file a new identity; a dropped connection, a cancel and a
// file replaced by a symbolic link end with one clear report, nothing
// written where it must not be and no temporary left.

#include "support/ItemValues.h"
#include "support/DownloadTaskRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/HookedDownloadHost.h"
#include "support/RandomContent.h"
#include "support/RemoteOpsWorld.h"
#include "support/ScopedMount.h"
#include "support/ServerItems.h"

#include <KorvanaSync/core/KorvanaSync.h>
#include <KorvanaSync/hashes/FileContentHashProvider.h>
#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/PartialDownloadTask.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace korvana::sync {
namespace {

using testing::MiB;

namespace fs = std::filesystem;
using namespace testing;


class PartialDownloadTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        original = randomContent(3 * MiB + 1000, 21);
        // Level-1 blocks 0, 2 and 3 differ on the server: two ranges with the
        // default geometry, [0, 1 MiB) and [2 MiB, 4 MiB).
        changed = withChangedBytes(original, std::vector<std::size_t>{1, 2 * MiB + 77, 3 * MiB + 500});
    }
    void TearDown() override
    {
        world.reset();
        EmulatorFixture::TearDown();
    }

    /// The server holds `changed` as `name`, the local file `original` (in
    /// `localFolder` below the root), linked and hashed; returns the queue
    /// item of its download.
    std::shared_ptr<DownloadQueueItem> queued(const std::string& name, const fs::path& localFolder = {})
    {
        auto uploaded = put(name, changed);
        EXPECT_TRUE(uploaded.has_value());
        const std::string remoteIdentifier = (*uploaded)["id"].get<std::string>();
        const fs::path path = world->root / localFolder / name;
        writeFile(path, original);
        auto container = *LocalFileContainer::make(path, {ItemIdentifier(remoteIdentifier), std::nullopt},
                                                   world->root, *world->persistence, true);
        auto item = serverItem(*host, SyncAPIItemIdentifier::pid(remoteIdentifier));
        // The remote row as it was before the server's file changed.
        auto remote = *RemoteFileContainer::make(*item, PendingTransfer::download);
        EXPECT_TRUE(world->persistence->persist(container.get(), remote.get(), false));
        return std::make_shared<DownloadQueueItem>(item, ItemIdentifier(remoteIdentifier), path, container, nullptr);
    }

    std::shared_ptr<PartialDownloadTask> task(const std::shared_ptr<DownloadQueueItem>& item,
                                              std::shared_ptr<FileContentHashProviding> provider = nullptr)
    {
        if (!provider) {
            provider = std::make_shared<FileContentHashProvider>(world->persistence);
        }
        auto made = PartialDownloadTask::make(item, ChunkSizeBlockInfo{1, 5}, delegate, world->root, host,
                                              world->persistence, world->task, std::move(provider));
        EXPECT_TRUE(made.has_value()) << made.error().description();
        return made ? *made : nullptr;
    }

    /// Performs and waits for the one report; the task has started by then.
    DownloadTaskDelegate::TaskResult run(const std::shared_ptr<PartialDownloadTask>& download,
                                         bool cancelAtOnce = false)
    {
        auto result = delegate->performAndWaitForTheReport(download, cancelAtOnce);
        EXPECT_TRUE(download->didStart());
        return result;
    }

    /// Moves what `download` built over the file, as the queue does.
    void moveIntoPlace(const std::shared_ptr<PartialDownloadTask>& download,
                       const std::shared_ptr<DownloadQueueItem>& item)
    {
        ASSERT_NE(download->builtFile(), nullptr);
        const auto moved = download->builtFile()->moveInto(world->root, item->localURL());
        ASSERT_TRUE(moved.has_value()) << moved.error().description();
    }

    std::shared_ptr<HookedDownloadHost> host = std::make_shared<HookedDownloadHost>();
    std::unique_ptr<RemoteOpsWorld> world;
    std::shared_ptr<RecordingDownloadDelegate> delegate = std::make_shared<RecordingDownloadDelegate>();
    std::string original;
    std::string changed;
};

TEST_F(PartialDownloadTest, OnlyChangedBlocksCrossTheWireAndTheFileIsReplacedWhole)
{
    auto item = queued("big.bin");
    const auto identity = inode(item->localURL());
    const auto before = server.bodyBytes("GET", "file");
    // Between the two ranges the file's name still holds the old content.
    std::optional<std::string> seenMidway;
    host->beforeNextDownloadAnswer([&] { seenMidway = readFile(item->localURL()); });
    auto download = task(item);
    const auto result = run(download);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(seenMidway, original);
    EXPECT_EQ(readFile(item->localURL()), original);
    EXPECT_EQ(inode(item->localURL()), identity);
    EXPECT_EQ(server.bodyBytes("GET", "file").sent - before.sent, 2 * MiB + 1000);
    EXPECT_EQ(server.callCount("GET", "file"), 2U);

    // The new content lies whole beside the file and takes its name in one step.
    ASSERT_NE(download->builtFile(), nullptr);
    const auto built = inode(download->builtFile()->url());
    EXPECT_EQ(download->builtFile()->url().parent_path(), item->localURL().parent_path());
    moveIntoPlace(download, item);
    EXPECT_EQ(readFile(item->localURL()), changed);
    EXPECT_EQ(inode(item->localURL()), built);
    EXPECT_NE(built, identity);
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
}

TEST_F(PartialDownloadTest, TheNextRangeIsAskedForBeforeTheAnswerBeforeItIsWritten)
{
    auto item = queued("ahead.bin");
    // At each request after the first, the temporary (the file the ranges go
    // into) does not hold the answer before it yet: the request went out
    // before that answer was handed over to be written. The writes run on
    // the download queue: what was handed to it before is through once a
    // block of its own has run there.
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    std::vector<bool> previousWritten;
    host->onEachRangeRequest([&](const fs::path& temporary, SyncAPICommunicator::Range range) {
        if (!asked.empty()) {
            KorvanaSync::Queue::downloadQueue()->sync([] {});
            const auto [lower, upper] = asked.back();
            const std::string held = readFile(temporary);
            const auto length = static_cast<std::size_t>(upper - lower);
            previousWritten.push_back(held.size() >= static_cast<std::size_t>(upper) &&
                                      held.compare(static_cast<std::size_t>(lower), length, changed,
                                                   static_cast<std::size_t>(lower), length) == 0);
        }
        asked.emplace_back(range.lowerBound, range.upperBound);
    });
    auto download = task(item);
    const auto result = run(download);
    host->onEachRangeRequest(nullptr);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    const auto mebibyte = static_cast<std::int64_t>(MiB);
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected{{0, mebibyte}, {2 * mebibyte, 4 * mebibyte}};
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(previousWritten, std::vector<bool>{false});
    moveIntoPlace(download, item);
    EXPECT_EQ(readFile(item->localURL()), changed);
}

TEST_F(PartialDownloadTest, RangesBeyondOneWriteOutBatchBuildTheServersContent)
{
    // The written ranges are set going to the disk 32 MiB at a time (a range
    // that does not follow the ones before starts a run of its own, as the
    // two ranges of the other tests do): a file whose every block changed
    // comes in ranges that make more than one batch, and its bytes are the
    // server's.
    original = randomContent(33 * MiB + 4000, 31);
    std::vector<std::size_t> everyBlock;
    for (std::size_t block = 0; block < 34; ++block) {
        everyBlock.push_back(block * MiB + 5);
    }
    changed = withChangedBytes(original, everyBlock);
    auto item = queued("every-block.bin");
    const auto before = server.bodyBytes("GET", "file");
    auto download = task(item);
    const auto result = run(download);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(server.bodyBytes("GET", "file").sent - before.sent, changed.size());
    EXPECT_EQ(server.callCount("GET", "file"), 7U);
    EXPECT_EQ(readFile(item->localURL()), original);
    moveIntoPlace(download, item);
    EXPECT_EQ(readFile(item->localURL()), changed);
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
}

TEST_F(PartialDownloadTest, ADroppedConnectionFailsOnceAndALaterAttemptCompletes)
{
    auto item = queued("drop.bin");
    emulator::FaultRule drop;
    drop.method = "GET";
    drop.pathPattern = "file";
    drop.dropConnection = true;
    server.injectFault(drop);
    auto failed = run(task(item));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(readFile(item->localURL()), original);
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
    server.clearFaults();

    auto download = task(item);
    const auto again = run(download);
    ASSERT_TRUE(again.has_value()) << again.error().description();
    moveIntoPlace(download, item);
    EXPECT_EQ(readFile(item->localURL()), changed);
}

TEST_F(PartialDownloadTest, CancelAndSymbolicLinkEndWithOneReport)
{
    auto item = queued("cancel.bin");
    auto cancelled = run(task(item), true);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_EQ(readFile(item->localURL()), original);
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());

    // The file is replaced by a link to a file outside the root after the
    // task was made: the link is not followed.
    auto linked = queued("linked.bin");
    auto download = task(linked);
    const fs::path outside = world->root.parent_path() / "outside.bin";
    writeFile(outside, original);
    fs::remove(linked->localURL());
    fs::create_symlink(outside, linked->localURL());
    auto refused = run(download);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(readFile(outside), original);
    EXPECT_TRUE(fs::is_symlink(linked->localURL()));
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
}

TEST_F(PartialDownloadTest, AFolderSwappedForALinkWhileRangesArriveIsNeverWrittenThrough)
{
    // The file's folder is swapped for a link to a folder outside the root
    // that holds a file of the same name, after the first range arrived and
    // before it is written: nothing is written there. The ranges go into the
    // temporary made in the real folder, which never takes a name through
    // the link (the copy of the file, when it comes after the swap, refuses
    // the link itself).
    fs::create_directory(world->root / "sub");
    auto item = queued("swapped.bin", "sub");
    const fs::path outside = world->temp.path() / "outside";
    fs::create_directory(outside);
    writeFile(outside / "swapped.bin", original);
    auto download = task(item);
    host->beforeNextDownloadAnswer([&] {
        fs::rename(world->root / "sub", world->temp.path() / "away");
        fs::create_directory_symlink(outside, world->root / "sub");
    });
    const auto result = run(download);
    std::string refusal = result ? std::string() : result.error().description();
    if (result) {
        ASSERT_NE(download->builtFile(), nullptr);
        const auto moved = download->builtFile()->moveInto(world->root, item->localURL());
        ASSERT_FALSE(moved.has_value());
        refusal = moved.error().description();
        download->builtFile()->remove();
    }
    EXPECT_NE(refusal.find("symbolic link"), std::string::npos) << refusal;
    EXPECT_EQ(readFile(outside / "swapped.bin"), original);
    EXPECT_EQ(folderEntries(outside).size(), 1U);
    EXPECT_EQ(folderEntries(world->temp.path() / "away").size(), 1U);
}

TEST_F(PartialDownloadTest, TheFinishedDownloadHandsOutTheTreeOfTheFile)
{
    // A download whose ranges make the whole remote file hashes them on the
    // way; one of some blocks hashes the ranges it wrote again into the tree
    // of the file before. Either way it is the tree of the file as it ends
    // up. A longer local file keeps its tail here (the queue cuts it): the
    // tree is of the remote size.
    struct Case {
        const char* name;
        std::size_t localSize;
        bool everyBlockDiffers;
    };
    for (const Case& testCase : std::vector<Case>{{"three-blocks.bin", 0, false},
                                                  {"every-block.bin", 0, true},
                                                  {"longer-local.bin", 5 * MiB + 3, true}}) {
        SCOPED_TRACE(testCase.name);
        const std::size_t size = original.size();
        if (testCase.everyBlockDiffers) {
            changed = randomContent(size, 77);
            original = randomContent(testCase.localSize == 0 ? size : testCase.localSize, 78);
        }
        auto item = queued(testCase.name);
        auto download = task(item);
        const auto result = run(download);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        const auto written = download->writtenContentHashTree();
        ASSERT_NE(written, nullptr);
        ASSERT_NE(download->builtFile(), nullptr);
        // The tree is the new file's, which the temporary becomes.
        const ItemIdentifier identifier(std::to_string(inode(download->builtFile()->url())));
        EXPECT_EQ(readFile(download->builtFile()->url()).substr(0, size), changed);
        const fs::path expectedFile = world->root / (std::string(testCase.name) + ".expected");
        writeFile(expectedFile, changed);
        auto expected = FileContentHashTree::compute(identifier, expectedFile);
        ASSERT_TRUE(expected);
        EXPECT_EQ(written->size(), static_cast<std::int64_t>(size));
        EXPECT_EQ(written->topLevelHash().itemIdentifier(), identifier);
        EXPECT_EQ(contentTreeNodeTexts(*written), contentTreeNodeTexts(*expected));
        EXPECT_EQ(written->topLevelHash().string(), item->apiItem()->topLevelContentHash());
    }
}

/// The real provider, counting the files it is asked to hash.
class CountingHashProvider final : public FileContentHashProviding {
public:
    explicit CountingHashProvider(std::shared_ptr<PersistenceManager> persistence)
        : real_(std::move(persistence))
    {
    }
    std::shared_ptr<common::Cancelable> topLevelContentHash(const ItemIdentifier& itemIdentifier,
                                                            const fs::path& url,
                                                            std::shared_ptr<platform::DispatchQueue> completionQueue,
                                                            CompletionHandler completionHandler) override
    {
        ++calls;
        return real_.topLevelContentHash(itemIdentifier, url, std::move(completionQueue),
                                         std::move(completionHandler));
    }
    std::atomic<int> calls{0};

private:
    FileContentHashProvider real_;
};

TEST_F(PartialDownloadTest, AFileAsRecordedIsComparedByItsStoredTree)
{
    // The file is hashed before the comparison only when its stored tree may
    // not describe it; the tree handed out is the file's as it ends up either way.
    struct Case {
        const char* name;
        std::function<void(const std::shared_ptr<DownloadQueueItem>&)> after;
        int hashed;
    };
    const std::vector<Case> cases{
        {"as recorded", [](const auto&) {}, 0},
        {"another modification time",
         [](const auto& item) {
             const auto time = fs::last_write_time(item->localURL());
             fs::last_write_time(item->localURL(), time + std::chrono::seconds(5));
         },
         1},
        {"no stored tree",
         [this](const auto& item) {
             ASSERT_TRUE(world->persistence->deleteFileContentHashes(item->localFileContainer()->item().identifier(),
                                                                     HashLocation::local, false));
         },
         1},
        {"a stored level-1 node missing",
         [this](const auto& item) {
             const auto identifier = item->localFileContainer()->item().identifier();
             auto tree = *FileContentHashTree::compute(identifier, item->localURL());
             ASSERT_TRUE(world->persistence->deleteFileContentHashes(identifier, HashLocation::local, false));
             for (const auto& node : tree.nodes()) {
                 if (node.hashLevel() != 1 || node.blockNumber() != 2) {
                     ASSERT_TRUE(world->persistence->persist(*node.toPersistable()));
                 }
             }
         },
         1},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto item = queued(std::string(testCase.name) + ".bin");
        testCase.after(item);
        auto provider = std::make_shared<CountingHashProvider>(world->persistence);
        auto download = task(item, provider);
        const auto result = run(download);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_EQ(provider->calls.load(), testCase.hashed);
        moveIntoPlace(download, item);
        EXPECT_EQ(readFile(item->localURL()), changed);
        const auto written = download->writtenContentHashTree();
        ASSERT_NE(written, nullptr);
        auto expected = FileContentHashTree::compute(ItemIdentifier(std::to_string(inode(item->localURL()))),
                                                     item->localURL());
        ASSERT_TRUE(expected);
        EXPECT_EQ(contentTreeNodeTexts(*written), contentTreeNodeTexts(*expected));
    }
}

/// The download queue as the engine builds it, over the emulator; a request
/// runs to its one answer.
class QueuedDownloadTest : public PartialDownloadTest {
protected:
    void SetUp() override
    {
        PartialDownloadTest::SetUp();
        safeguard->setUploader(uploads);
        DownloadManager::Dependencies dependencies;
        dependencies.rootDirectoryURL = world->root;
        dependencies.syncAPICommunicator = world->engine;
        dependencies.persistenceManager = world->persistence;
        dependencies.syncTaskDelegate = world->task;
        dependencies.syncStatusDelegate = world->status;
        dependencies.hashUpdaterScheduler = world->hashes;
        dependencies.transferSafeguard = safeguard;
        dependencies.makeFullTask = [this](auto, auto, auto) {
            ++wholeFileTasks;
            return std::shared_ptr<DownloadTask>();
        };
        manager = DownloadManager::make(std::move(dependencies));
    }
    void TearDown() override
    {
        manager.reset();
        PartialDownloadTest::TearDown();
    }

    Downloader::DownloadResult download(const std::shared_ptr<DownloadQueueItem>& item)
    {
        auto answers = std::make_shared<std::pair<std::mutex, std::vector<Downloader::DownloadResult>>>();
        manager->downloadFile(item->apiItem(), item->localURL(), [answers](Downloader::DownloadResult result) {
            std::lock_guard lock(answers->first);
            answers->second.push_back(std::move(result));
        });
        EXPECT_TRUE(pumpUntil([&] {
            std::lock_guard lock(answers->first);
            return !answers->second.empty();
        }));
        EXPECT_TRUE(pumpUntil([&] { return !manager->hasDownloadingOrQueuedItems(); }));
        std::lock_guard lock(answers->first);
        EXPECT_EQ(answers->second.size(), 1U);
        return answers->second.empty() ? std::unexpected(SyncResolverError::unknown()) : answers->second.front();
    }

    std::shared_ptr<KvTransferSafeguard> safeguard = std::make_shared<KvTransferSafeguard>();
    std::shared_ptr<FakeUploader> uploads = std::make_shared<FakeUploader>();
    std::shared_ptr<DownloadManager> manager;
    std::atomic<int> wholeFileTasks{0};
};

TEST_F(QueuedDownloadTest, AnExistingFileIsFetchedByBlocksAndRecorded)
{
    auto item = queued("queued.bin");
    const auto identity = inode(item->localURL());
    const auto before = server.bodyBytes("GET", "file");
    const auto answer = download(item);
    ASSERT_TRUE(answer.has_value()) << answer.error().description();
    EXPECT_EQ(wholeFileTasks.load(), 0);
    EXPECT_EQ(readFile(item->localURL()), changed);
    EXPECT_EQ(server.bodyBytes("GET", "file").sent - before.sent, 2 * MiB + 1000);
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());

    // The file is new: its identity is recorded anew and the old one's rows are gone.
    EXPECT_NE(inode(item->localURL()), identity);
    EXPECT_EQ((*answer)->item().identifier().string(), std::to_string(inode(item->localURL())));
    EXPECT_FALSE((*world->persistence->fetchLocalItem(ItemIdentifier(std::to_string(identity)))).has_value());
    EXPECT_EQ(*world->persistence->fetchTopLevelFileContentHash(ItemIdentifier(std::to_string(identity)),
                                                                 HashLocation::local),
              nullptr);
    auto linked = *world->persistence->fetchLocalItemForRemoteIdentifier(item->remoteIdentifier());
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(linked->identifier(), (*answer)->item().identifier());

    // Recorded: the new content hash is the server's, nothing is pending.
    const auto& hash = (*answer)->topLevelContentHash();
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(std::string(hash->string()), item->apiItem()->topLevelContentHash());
    auto remote = *world->persistence->fetchRemoteItem(item->remoteIdentifier());
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::none);
    EXPECT_EQ(world->task->downloadStage(SyncTaskDelegate::TaskStage::succeeded), 1);
}

TEST_F(QueuedDownloadTest, AFileThatAlreadyHoldsTheServersContentIsLeftAsItIs)
{
    // A request made from a record read before the file came down: the file
    // already holds the server's content. Nothing crosses the wire and nothing
    // is built beside the file, so a disk without room for a copy of it (a
    // folder of 4 MiB, where privileges allow, for a file of 3 MiB) does not
    // turn the request into a failure the user is shown.
    const auto small = ScopedMount::tmpfs(world->root / "small");
    changed = original;
    auto item = queued("same.bin", "small");
    const auto identity = inode(item->localURL());
    const auto requests = server.callCount("GET", "file");
    const auto answer = download(item);
    ASSERT_TRUE(answer.has_value()) << answer.error().description();
    EXPECT_EQ(readFile(item->localURL()), original);
    EXPECT_EQ(inode(item->localURL()), identity);
    EXPECT_EQ(server.callCount("GET", "file"), requests);
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
    EXPECT_TRUE(world->task->gatherer->allErrors().empty());
    EXPECT_EQ(wholeFileTasks.load(), 0);

    // Recorded as any finished download: the server's hash, nothing pending.
    ASSERT_NE((*answer)->topLevelContentHash(), nullptr);
    EXPECT_EQ(std::string((*answer)->topLevelContentHash()->string()), item->apiItem()->topLevelContentHash());
    auto remote = *world->persistence->fetchRemoteItem(item->remoteIdentifier());
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::none);
    EXPECT_EQ(world->task->downloadStage(SyncTaskDelegate::TaskStage::succeeded), 1);
}

TEST_F(QueuedDownloadTest, ALongerLocalFileIsCutToTheServersSize)
{
    // The server's file is the local one's first 2 MiB + 10 bytes, its last
    // level-1 block changed.
    changed = withChangedBytes(original.substr(0, 2 * MiB + 10), std::vector<std::size_t>{2 * MiB + 3});
    auto item = queued("shorter.bin");
    const auto identity = inode(item->localURL());
    const auto answer = download(item);
    ASSERT_TRUE(answer.has_value()) << answer.error().description();
    EXPECT_EQ(readFile(item->localURL()), changed);
    EXPECT_NE(inode(item->localURL()), identity);
    ASSERT_NE((*answer)->topLevelContentHash(), nullptr);
    EXPECT_EQ(std::string((*answer)->topLevelContentHash()->string()), item->apiItem()->topLevelContentHash());
}

TEST_F(QueuedDownloadTest, AFileWrittenWholeIsRecordedWithTheTreeOfWhatWasWritten)
{
    // Every level-1 block differs and the local file is longer: the ranges
    // are the whole remote file, the tail is cut, and the stored nodes are
    // those of the file as it ends up.
    changed = randomContent(3 * MiB + 1000, 91);
    original = randomContent(4 * MiB + 10, 92);
    auto item = queued("whole.bin");
    const auto identity = inode(item->localURL());
    const auto answer = download(item);
    ASSERT_TRUE(answer.has_value()) << answer.error().description();
    EXPECT_EQ(readFile(item->localURL()), changed);
    EXPECT_NE(inode(item->localURL()), identity);
    const ItemIdentifier identifier = (*answer)->item().identifier();
    EXPECT_EQ(identifier.string(), std::to_string(inode(item->localURL())));
    auto expected = FileContentHashTree::compute(identifier, item->localURL());
    ASSERT_TRUE(expected);
    for (const auto& node : expected->nodes()) {
        auto stored = world->persistence->fetchFileContentHash(identifier, HashLocation::local,
                                                               static_cast<std::int64_t>(node.hashLevel()),
                                                               static_cast<std::int64_t>(node.blockNumber()));
        ASSERT_TRUE(stored && *stored) << node.hashLevel() << "/" << node.blockNumber();
        EXPECT_EQ((*stored)->string(), node.string()) << node.hashLevel() << "/" << node.blockNumber();
    }
    ASSERT_NE((*answer)->topLevelContentHash(), nullptr);
    EXPECT_EQ(std::string((*answer)->topLevelContentHash()->string()), item->apiItem()->topLevelContentHash());
}

} // namespace
} // namespace korvana::sync
