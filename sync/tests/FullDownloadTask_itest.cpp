// Whole-file downloads from the service emulator: an existing non-empty file
// is written in place, anything else goes through a private temporary file
// that is copied over the local file and always removed; the local file keeps
// its identity. "Not found" removes only the empty placeholder made for the
// download. A dropped connection, a cancel and a destination replaced by a
// symbolic link end with one report and leave nothing behind. What is copied
// into place is hashed on the way: the tree handed out is the file's own.

#include "support/ItemValues.h"
#include "support/DownloadTaskRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/HookedDownloadHost.h"
#include "support/RandomContent.h"
#include "support/RemoteOpsWorld.h"
#include "support/ServerItems.h"

#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/FileBlock.h>
#include <KorvanaSync/transfers/FullDownloadTask.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace korvana::sync {
namespace {

using testing::MiB;

namespace fs = std::filesystem;
using namespace testing;


class FullDownloadTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        linkRootToServerHome(*world, *host);
        temporaries = *prepareTemporaryDownloadsDirectory(world->temp.path() / "db", "account");
        // The download queue makes the local file and its rows on the task's request.
        safeguard->setUploader(std::make_shared<FakeUploader>());
        DownloadManager::Dependencies dependencies;
        dependencies.rootDirectoryURL = world->root;
        dependencies.syncAPICommunicator = world->engine;
        dependencies.persistenceManager = world->persistence;
        dependencies.syncTaskDelegate = world->task;
        dependencies.syncStatusDelegate = world->status;
        dependencies.hashUpdaterScheduler = world->hashes;
        dependencies.transferSafeguard = safeguard;
        dependencies.temporaryDownloadsDirectory = temporaries;
        containerMaker = DownloadManager::make(std::move(dependencies));
    }
    void TearDown() override
    {
        containerMaker.reset();
        world.reset();
        EmulatorFixture::TearDown();
    }

    /// The server's file `name` with `content`, as listed.
    std::shared_ptr<const SyncAPIItemWithHash> onServer(const std::string& name, const std::string& content)
    {
        auto uploaded = put(name, content);
        EXPECT_TRUE(uploaded.has_value());
        return serverItem(*host, SyncAPIItemIdentifier::pid((*uploaded)["id"].get<std::string>()));
    }

    /// The local file `name` with `content`, stored linked to the remote item.
    std::shared_ptr<LocalFileContainer> stored(const std::string& name, const std::string& content,
                                               const SyncAPIItemWithHash& remote)
    {
        writeFile(world->root / name, content);
        auto container = *LocalFileContainer::make(world->root / name,
                                                   {ItemIdentifier(remote.remoteIdentifier()), std::nullopt},
                                                   world->root, *world->persistence, true);
        auto remoteContainer = *RemoteFileContainer::make(remote, PendingTransfer::download);
        EXPECT_TRUE(world->persistence->persist(container.get(), remoteContainer.get(), false));
        return container;
    }

    std::shared_ptr<DownloadQueueItem> queueItem(std::shared_ptr<const SyncAPIItemWithHash> remote,
                                                 std::shared_ptr<LocalFileContainer> container = nullptr)
    {
        const auto path = world->root / remote->name();
        ItemIdentifier identifier(remote->remoteIdentifier());
        return std::make_shared<DownloadQueueItem>(std::move(remote), identifier, path, std::move(container), nullptr);
    }

    std::shared_ptr<FullDownloadTask> task(const std::shared_ptr<DownloadQueueItem>& item,
                                           std::optional<fs::path> temporaryDirectory = std::nullopt)
    {
        return FullDownloadTask::make(item, delegate, containerMaker,
                                      {world->root, temporaryDirectory.value_or(temporaries), host,
                                       world->persistence, world->task});
    }

    /// Performs and waits for the one report.
    DownloadTaskDelegate::TaskResult run(const std::shared_ptr<FullDownloadTask>& download, bool cancelAtOnce = false)
    {
        return delegate->performAndWaitForTheReport(download, cancelAtOnce);
    }

    std::shared_ptr<HookedDownloadHost> host = std::make_shared<HookedDownloadHost>();
    std::unique_ptr<RemoteOpsWorld> world;
    fs::path temporaries;
    std::shared_ptr<KvTransferSafeguard> safeguard = std::make_shared<KvTransferSafeguard>();
    std::shared_ptr<DownloadManager> containerMaker;
    std::shared_ptr<RecordingDownloadDelegate> delegate = std::make_shared<RecordingDownloadDelegate>();
};

TEST_F(FullDownloadTest, TheLocalFileKeepsItsIdentityAndNoTemporaryFileStays)
{
    const std::string serverContent = randomContent(MiB + 123, 5);
    struct Case {
        const char* name;
        std::optional<std::string> local; // none: no local file, no rows
        bool inPlace;                     // the temporary folder is never needed
    };
    const std::vector<Case> cases = {
        {"absent.bin", std::nullopt, false},
        {"empty.bin", std::string(), false},
        {"shorter.bin", std::string(1000, 's'), true},
        {"longer.bin", std::string(MiB + 200, 'l'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto remote = onServer(c.name, serverContent);
        ASSERT_NE(remote, nullptr);
        auto container = c.local ? stored(c.name, *c.local, *remote) : nullptr;
        auto item = queueItem(remote, container);
        const auto identity = c.local ? std::optional(inode(item->localURL())) : std::nullopt;
        // An in-place download must not need the temporary folder at all.
        auto download = task(item, c.inPlace ? std::optional(world->temp.path() / "none") : std::nullopt);

        const auto result = run(download);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_TRUE(download->didStart());
        ASSERT_NE(item->localFileContainer(), nullptr);
        // A longer file keeps its tail for the queue to cut.
        const std::string expected =
            c.local && c.local->size() > serverContent.size() ? serverContent + c.local->substr(serverContent.size()) : serverContent;
        EXPECT_EQ(readFile(item->localURL()), expected);
        if (identity) {
            EXPECT_EQ(inode(item->localURL()), *identity);
        }
        // The file is the one its container (made empty when there was none) describes.
        EXPECT_EQ(item->localFileContainer()->item().identifier().string(), std::to_string(inode(item->localURL())));
        EXPECT_TRUE(folderEntries(temporaries).empty());
    }
    EXPECT_EQ(world->task->downloadStage(SyncTaskDelegate::TaskStage::started), static_cast<int>(cases.size()));
}

TEST_F(FullDownloadTest, CopyWritesOverTheStartOfTheFileInChunks)
{
    const fs::path destination = world->root / "destination.bin";
    const fs::path source = world->root / "source.bin";
    const std::string original(FullDownloadTask::copyChunkSize + 10, 'd');
    // In the kernel, and through the buffer the copy falls back to where the
    // kernel cannot copy between the two files.
    for (const auto method : {FullDownloadTask::CopyMethod::kernelFirst, FullDownloadTask::CopyMethod::buffered}) {
        for (const std::size_t size :
             {std::size_t{0}, FullDownloadTask::copyChunkSize, FullDownloadTask::copyChunkSize + 1}) {
            SCOPED_TRACE(::testing::Message() << "size " << size << ", method " << static_cast<int>(method));
            writeFile(destination, original);
            const auto identity = inode(destination);
            const std::string content = randomContent(size, static_cast<unsigned>(size));
            writeFile(source, content);
            ASSERT_TRUE(FullDownloadTask::copyInPlace(source, world->root, destination, method).has_value());
            EXPECT_EQ(readFile(destination), content + original.substr(size));
            EXPECT_EQ(inode(destination), identity);
        }
    }

    // Neither end is followed through a symbolic link or created.
    const fs::path outside = world->temp.path() / "outside.bin";
    writeFile(outside, "outside");
    fs::create_symlink(outside, world->root / "link.bin");
    EXPECT_FALSE(FullDownloadTask::copyInPlace(source, world->root, world->root / "link.bin").has_value());
    EXPECT_FALSE(FullDownloadTask::copyInPlace(world->root / "link.bin", world->root, destination).has_value());
    EXPECT_FALSE(FullDownloadTask::copyInPlace(source, world->root, world->root / "missing.bin").has_value());
    EXPECT_EQ(readFile(outside), "outside");
    EXPECT_FALSE(fs::exists(world->root / "missing.bin"));
}

TEST_F(FullDownloadTest, WhatIsCopiedIntoPlaceIsHashedOnTheWay)
{
    // Sizes about the edges of a 4 KiB block, a level-1 range and a copy
    // chunk: the tree handed out is the one read from the finished file, and
    // the server's.
    const std::int64_t range = FileBlock::blockSize(1);
    const auto chunk = static_cast<std::int64_t>(FullDownloadTask::copyChunkSize);
    for (const std::int64_t size : {std::int64_t{1}, std::int64_t{4097}, range - 1, range, range + 1, chunk + 1}) {
        SCOPED_TRACE(::testing::Message() << "size " << size);
        const std::string name = "hashed-" + std::to_string(size) + ".bin";
        auto remote = onServer(name, randomContent(static_cast<std::size_t>(size), static_cast<unsigned>(size)));
        ASSERT_NE(remote, nullptr);
        auto item = queueItem(remote);
        auto download = task(item);
        const auto result = run(download);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        const auto written = download->writtenContentHashTree();
        ASSERT_NE(written, nullptr);
        const auto identifier = LocalItem::localIdentifier(item->localURL());
        ASSERT_TRUE(identifier.has_value());
        const auto fromDisk = FileContentHashTree::compute(*identifier, item->localURL());
        ASSERT_TRUE(fromDisk.has_value());
        EXPECT_EQ(written->size(), size);
        EXPECT_EQ(written->topLevelHash().itemIdentifier(), *identifier);
        EXPECT_EQ(contentTreeNodeTexts(*written), contentTreeNodeTexts(*fromDisk));
        EXPECT_EQ(written->topLevelHash().string(), remote->topLevelContentHash());
        EXPECT_TRUE(folderEntries(temporaries).empty());
    }
}

TEST_F(FullDownloadTest, ACopyHashedOnTheWayHandsOutNoTreeForASourceOfAnotherSize)
{
    const fs::path destination = world->root / "destination.bin";
    const fs::path source = world->root / "source.bin";
    const std::string content = randomContent(FileBlock::blockSize(1) + 10, 3);
    writeFile(source, content);
    // Made for a shorter source, the builder refuses the rest and is let go;
    // made for a longer one, it cannot finish. The copy is whole either way.
    for (const std::int64_t delta : {std::int64_t{-1}, std::int64_t{1}}) {
        SCOPED_TRACE(delta);
        writeFile(destination, "");
        auto hashing = std::optional(*FileContentHashTreeBuilder::make(static_cast<std::int64_t>(content.size()) + delta));
        ASSERT_TRUE(FullDownloadTask::copyInPlace(source, world->root, destination, FullDownloadTask::CopyMethod::kernelFirst,
                                                  &hashing)
                        .has_value());
        EXPECT_EQ(readFile(destination), content);
        EXPECT_TRUE(!hashing || !hashing->finish(*LocalItem::localIdentifier(destination)).has_value());
    }
}

TEST_F(FullDownloadTest, NotFoundRemovesOnlyThePlaceholderMadeForTheDownload)
{
    auto gone = [&](const std::string& name) {
        return std::make_shared<APIItemWithHash>("r-" + name, std::nullopt, name, ItemType::file, name, 10,
                                                 common::Date{}, "nh", "ch", "mh", std::nullopt, true, true, false);
    };
    // The placeholder the queue made for this download goes with its rows.
    auto placeholderItem = queueItem(gone("placeholder.bin"));
    ASSERT_TRUE(containerMaker->createLocalFileContainer(*placeholderItem).has_value());
    const auto placeholderIdentifier = placeholderItem->localFileContainer()->item().identifier();
    auto result = run(task(placeholderItem));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::notFoundOnAPI);
    EXPECT_FALSE(fs::exists(placeholderItem->localURL()));
    EXPECT_FALSE((*world->persistence->fetchLocalItem(placeholderIdentifier)).has_value());
    EXPECT_FALSE((*world->persistence->fetchRemoteItem(ItemIdentifier("r-placeholder.bin"))).has_value());

    // A file with content is left, with its rows, to the normal deletion rules.
    auto remote = gone("kept.bin");
    auto container = stored("kept.bin", "user content", *remote);
    auto keptItem = queueItem(remote, container);
    result = run(task(keptItem));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::notFoundOnAPI);
    EXPECT_EQ(readFile(keptItem->localURL()), "user content");
    EXPECT_TRUE((*world->persistence->fetchLocalItem(container->item().identifier())).has_value());
    EXPECT_TRUE((*world->persistence->fetchRemoteItem(ItemIdentifier("r-kept.bin"))).has_value());
    EXPECT_TRUE(folderEntries(temporaries).empty());
    EXPECT_EQ(world->task->downloadStage(SyncTaskDelegate::TaskStage::started), 0);
}

TEST_F(FullDownloadTest, DroppedConnectionCancelAndLinkedDestinationEndWithOneReport)
{
    const std::string content = randomContent(2 * MiB, 9);

    // The connection drops halfway through the body: the placeholder stays
    // for a later attempt, which completes; no temporary file is left.
    auto remote = onServer("dropped.bin", content);
    auto item = queueItem(remote);
    emulator::FaultRule drop;
    drop.method = "GET";
    drop.pathPattern = "file";
    drop.truncateBodyAfter = MiB;
    server.injectFault(drop);
    auto result = run(task(item));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(folderEntries(temporaries).empty());
    ASSERT_NE(item->localFileContainer(), nullptr);
    const auto identity = inode(item->localURL());
    server.clearFaults();
    result = run(task(item));
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(readFile(item->localURL()), content);
    EXPECT_EQ(inode(item->localURL()), identity);

    // A cancel at once: one report, `canceled`.
    auto cancelled = queueItem(onServer("cancelled.bin", content));
    result = run(task(cancelled), true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_TRUE(folderEntries(temporaries).empty());

    // The empty local file is replaced by a link to a file outside the root:
    // the copy does not follow it.
    auto linked = queueItem(onServer("linked.bin", content));
    ASSERT_TRUE(containerMaker->createLocalFileContainer(*linked).has_value());
    const fs::path outside = world->temp.path() / "outside.bin";
    writeFile(outside, "outside");
    fs::remove(linked->localURL());
    fs::create_symlink(outside, linked->localURL());
    result = run(task(linked));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(readFile(outside), "outside");
    EXPECT_TRUE(fs::is_symlink(linked->localURL()));
    EXPECT_TRUE(folderEntries(temporaries).empty());
}

TEST_F(FullDownloadTest, AFolderSwappedForALinkIsNeverWrittenThrough)
{
    const std::string content = randomContent(MiB + 17, 31);
    const fs::path outside = world->temp.path() / "outside";
    fs::create_directory(outside);
    auto inFolder = [&](const std::string& where, const std::string& name) {
        auto remote = onServer(name, content);
        return std::make_shared<DownloadQueueItem>(remote, ItemIdentifier(remote->remoteIdentifier()),
                                                   world->root / where / name, nullptr, nullptr);
    };

    // The folder already is a link when the empty file is made for the
    // download: nothing is made where it points.
    fs::create_directory_symlink(outside, world->root / "linked");
    auto early = inFolder("linked", "early.bin");
    const auto made = containerMaker->createLocalFileContainer(*early);
    ASSERT_FALSE(made.has_value());
    EXPECT_NE(made.error().description().find("symbolic link"), std::string::npos) << made.error().description();
    EXPECT_TRUE(folderEntries(outside).empty());

    // The folder is swapped for a link after the bytes arrived and before
    // they are copied into place: the copy is refused, the file of that name
    // where the link points keeps its content.
    fs::create_directory(world->root / "swapped");
    auto late = inFolder("swapped", "late.bin");
    writeFile(outside / "late.bin", "not the server's");
    host->beforeNextDownloadAnswer([&] {
        fs::rename(world->root / "swapped", world->temp.path() / "away");
        fs::create_directory_symlink(outside, world->root / "swapped");
    });
    const auto result = run(task(late));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().description().find("symbolic link"), std::string::npos) << result.error().description();
    EXPECT_EQ(folderEntries(outside).size(), 1U);
    EXPECT_EQ(readFile(outside / "late.bin"), "not the server's");
    EXPECT_TRUE(folderEntries(temporaries).empty());

    // A download beside them goes on as ever.
    auto plain = queueItem(onServer("plain.bin", content));
    const auto plainResult = run(task(plain));
    ASSERT_TRUE(plainResult.has_value()) << plainResult.error().description();
    EXPECT_EQ(readFile(plain->localURL()), content);
}

TEST(TemporaryDownloadsDirectory, IsTheAccountsOwnOwnerOnlyEmptiedAndNeverALink)
{
    TempFolder temp;
    const auto shared = temp.path() / "downloads";
    const auto folder = shared / "account-a";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all);
    writeFile(folder / "download-stale", "left by an earlier run");
    // Another account's engine on the same database directory, downloading.
    fs::create_directories(shared / "account-b");
    writeFile(shared / "account-b" / "download-running", "half");
    auto prepared = prepareTemporaryDownloadsDirectory(temp.path(), "account-a");
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(*prepared, folder);
    EXPECT_TRUE(folderEntries(folder).empty());
    EXPECT_EQ(readFile(shared / "account-b" / "download-running"), "half");
    struct stat status {};
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    // A name that is not one path component is refused.
    for (const std::string name : {"", ".", "..", "a/b", "../account-b"}) {
        EXPECT_FALSE(prepareTemporaryDownloadsDirectory(temp.path(), name).has_value()) << name;
    }
    EXPECT_EQ(readFile(shared / "account-b" / "download-running"), "half");

    // A link in the place of either folder is refused and what it leads to
    // is left alone.
    TempFolder other;
    writeFile(other.path() / "keep", "keep");
    fs::remove_all(folder);
    fs::create_directory_symlink(other.path(), folder);
    EXPECT_FALSE(prepareTemporaryDownloadsDirectory(temp.path(), "account-a").has_value());
    fs::remove_all(shared);
    fs::create_directory_symlink(other.path(), shared);
    EXPECT_FALSE(prepareTemporaryDownloadsDirectory(temp.path(), "keep").has_value());
    EXPECT_EQ(readFile(other.path() / "keep"), "keep");
}

} // namespace
} // namespace korvana::sync
