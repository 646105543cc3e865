// Whole-file downloads from the service emulator: the content is built in a
// hidden temporary beside the local file, written through its descriptor,
// and handed to the queue whole; the local file is never touched by the task.
// The body is hashed as it is written: the tree the task hands over, and the
// content hash the queue stores from it, are those of the file on disk, also
// when an earlier answer was replaced midway; a download cancelled midway
// leaves no hash that is not the file's. A write that fails ends the
// download as a body refused on the way, whichever piece it was (the
// pieces are written off the thread that receives them): a full disk as
// insufficient local storage.
// "Not found" removes only the empty placeholder made for the download. A
// dropped connection, a cancel and a folder swapped for a symbolic link end
// with one report and leave no temporary behind.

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
#include <KorvanaSync/transfers/DownloadTemporary.h>
#include <KorvanaSync/transfers/FullDownloadTask.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>

#include <KorvanaPlatform/OpenedFilePath.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <span>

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
        safeguard->setUploader(uploads);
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

    /// Hands the next streamed body `bytes` as an earlier answer that the
    /// real one then replaces.
    void earlierAnswerBeforeNextBody(std::string bytes)
    {
        host->beforeNextStreamedBody([bytes = std::move(bytes)](DownloadBodySink& sink) {
            sink.restart();
            EXPECT_TRUE(sink.receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        });
    }

    /// Every node of the content hash tree the database holds for the file
    /// at `url` is the node of the tree its bytes give now.
    void expectStoredTreeIsTheFiles(const fs::path& url)
    {
        const ItemIdentifier identifier(std::to_string(inode(url)));
        auto onDisk = FileContentHashTree::compute(identifier, url);
        ASSERT_TRUE(onDisk.has_value());
        auto top = world->persistence->fetchTopLevelFileContentHash(identifier, HashLocation::local);
        ASSERT_TRUE(top.has_value());
        ASSERT_NE(*top, nullptr);
        EXPECT_EQ(std::string((*top)->string()), onDisk->topLevelHash().string());
        for (const auto& node : onDisk->nodes()) {
            auto kept = world->persistence->fetchFileContentHash(identifier, HashLocation::local,
                                                                 static_cast<std::int64_t>(node.hashLevel()),
                                                                 static_cast<std::int64_t>(node.blockNumber()));
            ASSERT_TRUE(kept.has_value());
            ASSERT_NE(*kept, nullptr) << node.hashLevel() << "/" << node.blockNumber();
            EXPECT_EQ(std::string((*kept)->string()), node.string()) << node.hashLevel() << "/" << node.blockNumber();
        }
    }

    /// Asks the queue for `remote` at its place below the root and pumps
    /// until its one answer; `whileRunning` runs on this thread once after
    /// the request went in, before the answer is awaited.
    Downloader::DownloadResult downloadThroughTheQueue(const std::shared_ptr<const SyncAPIItemWithHash>& remote,
                                                       const std::function<void()>& whileRunning = nullptr)
    {
        auto answers = std::make_shared<std::pair<std::mutex, std::vector<Downloader::DownloadResult>>>();
        containerMaker->downloadFile(remote, world->root / remote->name(), [answers](Downloader::DownloadResult result) {
            std::lock_guard lock(answers->first);
            answers->second.push_back(std::move(result));
        });
        if (whileRunning) {
            whileRunning();
        }
        EXPECT_TRUE(pumpUntil([&] {
            std::lock_guard lock(answers->first);
            return !answers->second.empty();
        }));
        EXPECT_TRUE(pumpUntil([&] { return !containerMaker->hasDownloadingOrQueuedItems(); }));
        std::lock_guard lock(answers->first);
        EXPECT_EQ(answers->second.size(), 1U);
        return answers->second.empty() ? std::unexpected(SyncResolverError::unknown()) : answers->second.front();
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
    // Held here: the safeguard holds it weakly.
    std::shared_ptr<FakeUploader> uploads = std::make_shared<FakeUploader>();
    std::shared_ptr<DownloadManager> containerMaker;
    std::shared_ptr<RecordingDownloadDelegate> delegate = std::make_shared<RecordingDownloadDelegate>();
};

TEST_F(FullDownloadTest, TheContentIsBuiltBesideTheFileWhichTheTaskNeverTouches)
{
    const std::string serverContent = randomContent(MiB + 123, 5);
    struct Case {
        const char* name;
        std::optional<std::string> local; // none: no local file, no rows
    };
    const std::vector<Case> cases = {
        {"absent.bin", std::nullopt},
        {"empty.bin", std::string()},
        {"shorter.bin", std::string(1000, 's')},
        {"longer.bin", std::string(MiB + 200, 'l')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto remote = onServer(c.name, serverContent);
        ASSERT_NE(remote, nullptr);
        auto container = c.local ? stored(c.name, *c.local, *remote) : nullptr;
        auto item = queueItem(remote, container);
        // The body is complete in the temporary, not yet handed on: the
        // file's name still holds the old content, or nothing.
        std::optional<std::string> seenMidway;
        std::vector<std::string> temporariesMidway;
        host->beforeNextDownloadAnswer([&] {
            seenMidway = fs::exists(item->localURL()) ? std::optional(readFile(item->localURL())) : std::nullopt;
            temporariesMidway = downloadTemporariesBelow(world->root);
        });
        auto download = task(item);

        const auto result = run(download);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_TRUE(download->didStart());
        EXPECT_EQ(seenMidway, c.local);
        EXPECT_EQ(temporariesMidway.size(), 1U);
        EXPECT_EQ(c.local ? std::optional(readFile(item->localURL())) : std::nullopt, c.local);
        EXPECT_EQ(item->localFileContainer(), container);

        // The new content waits whole in a private file of the same folder.
        const auto built = download->builtFile();
        ASSERT_NE(built, nullptr);
        EXPECT_EQ(built->url().parent_path(), item->localURL().parent_path());
        EXPECT_TRUE(DownloadTemporary::isTemporaryName(built->url().filename().native()));
        EXPECT_EQ(readFile(built->url()), serverContent);
        EXPECT_EQ(fs::status(built->url()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        built->remove();
        EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
    }
    EXPECT_EQ(world->task->downloadStage(SyncTaskDelegate::TaskStage::started), static_cast<int>(cases.size()));
}

TEST_F(FullDownloadTest, TheTreeHandedOverIsTheBuiltFilesWhateverAnEarlierAnswerWrote)
{
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t earlier; // bytes of an earlier answer the real one replaces; 0: none
    };
    const std::vector<Case> cases = {
        {"empty", 0, 0},
        {"one byte", 1, 0},
        {"one block", 4096, 0},
        {"a block and a byte", 4097, 0},
        {"one range", MiB, 0},
        {"a range and a byte", MiB + 1, 0},
        {"ranges hashed on helpers", 9 * MiB + 4097, 0},
        {"after a shorter answer", 3 * MiB + 5, MiB + 77},
        {"after a longer answer", MiB + 123, 2 * MiB + 9},
        {"small after a longer answer", 4000, MiB},
    };
    unsigned seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = randomContent(c.size, ++seed);
        auto remote = onServer(std::string(c.name) + ".bin", content);
        ASSERT_NE(remote, nullptr);
        if (c.earlier > 0) {
            earlierAnswerBeforeNextBody(randomContent(c.earlier, ++seed));
        }
        auto download = task(queueItem(remote));
        const auto result = run(download);
        ASSERT_TRUE(result.has_value()) << result.error().description();
        const auto built = download->builtFile();
        ASSERT_NE(built, nullptr);
        // The queue cuts the temporary to the server's size before it takes the name.
        ASSERT_TRUE(built->cutToSize(static_cast<std::int64_t>(c.size)).has_value());
        EXPECT_EQ(readFile(built->url()), content);

        const auto written = download->writtenContentHashTree();
        ASSERT_NE(written, nullptr);
        const ItemIdentifier identifier(std::to_string(inode(built->url())));
        auto expected = FileContentHashTree::compute(identifier, built->url());
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(contentTreeNodeTexts(*written), contentTreeNodeTexts(*expected));
        EXPECT_EQ(written->topLevelHash().itemIdentifier(), identifier);
        built->remove();
    }
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
}

TEST_F(FullDownloadTest, TheQueueStoresTheContentHashOfTheFileOnDiskAndNoneWrongAfterACancel)
{
    // A new file, a file whose content is replaced, and a body whose earlier
    // answer was replaced midway: each stored tree is the file's.
    const std::string fresh = randomContent(2 * MiB + 300, 41);
    auto added = downloadThroughTheQueue(onServer("new.bin", fresh));
    ASSERT_TRUE(added.has_value()) << added.error().description();
    EXPECT_EQ(readFile(world->root / "new.bin"), fresh);
    expectStoredTreeIsTheFiles(world->root / "new.bin");

    const std::string replacing = randomContent(MiB + 17, 42);
    auto replacedRemote = onServer("replaced.bin", replacing);
    stored("replaced.bin", randomContent(3 * MiB, 43), *replacedRemote);
    auto replaced = downloadThroughTheQueue(replacedRemote);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().description();
    EXPECT_EQ(readFile(world->root / "replaced.bin"), replacing);
    expectStoredTreeIsTheFiles(world->root / "replaced.bin");

    const std::string retried = randomContent(MiB + 5000, 44);
    auto retriedRemote = onServer("retried.bin", retried);
    earlierAnswerBeforeNextBody(randomContent(2 * MiB, 45));
    auto again = downloadThroughTheQueue(retriedRemote);
    ASSERT_TRUE(again.has_value()) << again.error().description();
    EXPECT_EQ(readFile(world->root / "retried.bin"), retried);
    expectStoredTreeIsTheFiles(world->root / "retried.bin");

    // Cancelled while half the body is written: a new file leaves nothing,
    // an existing one keeps its content and the hash of that content.
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing file" : "new file");
        const std::string name = existing ? "kept.bin" : "cancelled.bin";
        const std::string old = randomContent(MiB + 9, 46);
        auto remote = onServer(name, randomContent(2 * MiB, 47));
        if (existing) {
            stored(name, old, *remote);
        }
        std::atomic<bool> reached{false};
        std::promise<void> released;
        auto letGo = released.get_future().share();
        emulator::FaultRule stall{.method = "GET", .pathPattern = "file", .truncateBodyAfter = MiB + 4096, .times = 1};
        stall.whileTruncated = [&reached, letGo] {
            reached = true;
            letGo.wait();
        };
        server.injectFault(stall);
        auto answer = downloadThroughTheQueue(remote, [&] {
            EXPECT_TRUE(pumpUntil([&] { return reached.load(); }));
            containerMaker->cancelDownload(ItemIdentifier(remote->remoteIdentifier()));
            released.set_value();
        });
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind(), SyncResolverError::Kind::canceled);
        server.clearFaults();
        const fs::path url = world->root / name;
        if (existing) {
            EXPECT_EQ(readFile(url), old);
            expectStoredTreeIsTheFiles(url);
        } else {
            // A new file takes its name only once its content is whole.
            EXPECT_FALSE(fs::exists(url));
            EXPECT_FALSE(
                (*world->persistence->fetchLocalItemForRemoteIdentifier(ItemIdentifier(remote->remoteIdentifier())))
                    .has_value());
        }
    }
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
}

TEST_F(FullDownloadTest, ATemporaryIsACopyOfAnyFileItIsFilledFrom)
{
    const fs::path source = world->root / "source.bin";
    // With a clone or in the kernel where the file system can, and through
    // the buffer, which copies in chunks.
    for (const auto method : {DownloadTemporary::CopyMethod::fastest, DownloadTemporary::CopyMethod::buffered}) {
        for (const std::size_t size :
             {std::size_t{0}, DownloadTemporary::copyChunkSize, DownloadTemporary::copyChunkSize + 1}) {
            SCOPED_TRACE(::testing::Message() << "size " << size << ", method " << static_cast<int>(method));
            const std::string content = randomContent(size, static_cast<unsigned>(size));
            writeFile(source, content);
            auto made = DownloadTemporary::create(world->root, source, 100);
            ASSERT_TRUE(made.has_value()) << made.error().description();
            const int descriptor = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            ASSERT_TRUE((*made)->copyFrom(descriptor, method).has_value());
            ::close(descriptor);
            EXPECT_EQ(readFile((*made)->url()), content);
            EXPECT_EQ(readFile(source), content);
        }
    }
    // A size noted before the temporary was filled again is not the one it is cut from.
    writeFile(source, "0123456789");
    auto refilled = DownloadTemporary::create(world->root, source);
    ASSERT_TRUE(refilled.has_value()) << refilled.error().description();
    (*refilled)->noteSize(0);
    const int opened = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_TRUE((*refilled)->copyFrom(opened).has_value());
    ::close(opened);
    ASSERT_TRUE((*refilled)->cutToSize(4).has_value());
    EXPECT_EQ(readFile((*refilled)->url()), "0123");
    (*refilled)->remove();
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());

    // Never made through a folder that is a link, nor moved into one.
    const fs::path outside = world->temp.path() / "outside";
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, world->root / "linked");
    EXPECT_FALSE(DownloadTemporary::create(world->root, world->root / "linked" / "file.bin").has_value());
    fs::create_directory(world->root / "real");
    auto made = DownloadTemporary::create(world->root, world->root / "real" / "file.bin");
    ASSERT_TRUE(made.has_value());
    fs::rename(world->root / "real", world->temp.path() / "away");
    fs::create_directory_symlink(outside, world->root / "real");
    EXPECT_FALSE((*made)->moveInto(world->root, world->root / "real" / "file.bin").has_value());
    (*made)->remove();
    EXPECT_TRUE(folderEntries(outside).empty());
    EXPECT_TRUE(folderEntries(world->temp.path() / "away").empty());
}

TEST_F(FullDownloadTest, ATemporaryTakesBytesAtAnyOffsetAndNamesTheWriteThatFailed)
{
    // Written a piece at a time: bodies shorter than, as long as and longer
    // than a piece, and ranges that start at a later offset and leave the
    // bytes before them as they were.
    constexpr std::size_t piece = DownloadTemporary::writePieceSize;
    const auto bytesOf = [](const std::string& text) {
        return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    struct Case {
        std::size_t offset;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {0, 0}, {0, 1}, {0, piece - 1}, {0, piece}, {0, 3 * piece + 7}, {5, piece}, {piece + 3, 2 * piece + 1},
    };
    unsigned seed = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", size " << c.size);
        const std::string before = randomContent(c.offset, ++seed);
        const std::string content = randomContent(c.size, ++seed);
        auto made = DownloadTemporary::create(world->root, world->root / "written.bin");
        ASSERT_TRUE(made.has_value()) << made.error().description();
        ASSERT_EQ((*made)->writeAt(0, bytesOf(before)), 0);
        EXPECT_EQ((*made)->writeAt(static_cast<std::int64_t>(c.offset), bytesOf(content)), 0);
        EXPECT_EQ(readFile((*made)->url()), before + content);
        (*made)->remove();
    }

    // A write that fails gives its error number: the disk is full.
    auto full = DownloadTemporary::create(world->root, world->root / "full.bin");
    ASSERT_TRUE(full.has_value()) << full.error().description();
    const int failing = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(failing, 0);
    ASSERT_GE(::dup3(failing, (*full)->descriptor(), O_CLOEXEC), 0);
    ::close(failing);
    const std::string content = randomContent(2 * piece + 1, 80);
    EXPECT_EQ((*full)->writeAt(0, bytesOf(content)), ENOSPC);
    (*full)->remove();
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
}

// A temporary coming, taking a file's name or going changes nothing the
// engine could take for a change of the folder's own: a folder of a server
// folder that is read-only would be reported as a change it cannot send.
TEST_F(FullDownloadTest, ATemporaryLeavesItsFoldersModificationTimeAlone)
{
    const fs::path team = world->root / "Team";
    fs::create_directory(team);
    const auto folderTime = [&] {
        struct stat status {};
        EXPECT_EQ(::stat(team.c_str(), &status), 0);
        return std::pair(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
    };
    const struct timespec earlier[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, team.c_str(), earlier, 0), 0);
    const auto before = folderTime();

    auto placed = DownloadTemporary::create(world->root, team / "kept.txt", 4);
    ASSERT_TRUE(placed.has_value()) << placed.error().description();
    EXPECT_EQ(folderTime(), before) << "made";
    ASSERT_TRUE((*placed)->moveInto(world->root, team / "kept.txt").has_value());
    EXPECT_EQ(folderTime(), before) << "moved into place";

    auto dropped = DownloadTemporary::create(world->root, team / "other.txt");
    ASSERT_TRUE(dropped.has_value()) << dropped.error().description();
    (*dropped)->remove();
    EXPECT_EQ(folderTime(), before) << "removed";
    EXPECT_EQ(folderEntries(team), std::set<std::string>{"kept.txt"});
}

// The folder the temporary was made in is the one it takes a name in: a
// folder of the same name put in its place meanwhile is refused, and a time
// the folder took meanwhile is the one it keeps after the rename.
TEST_F(FullDownloadTest, ATemporaryTakesItsNameOnlyInItsOwnFolderWhichKeepsItsLatestTime)
{
    const fs::path team = world->root / "Team";
    fs::create_directory(team);
    auto made = DownloadTemporary::create(world->root, team / "a.txt", 4);
    ASSERT_TRUE(made.has_value()) << made.error().description();
    fs::rename(team, world->temp.path() / "away");
    fs::create_directory(team);
    const auto refused = (*made)->moveInto(world->root, team / "a.txt");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, make_error_code(FileManagerErrorCode::outsideSyncRoot));
    EXPECT_TRUE(folderEntries(team).empty());
    (*made)->remove();
    EXPECT_TRUE(folderEntries(world->temp.path() / "away").empty());

    auto placed = DownloadTemporary::create(world->root, team / "b.txt", 4);
    ASSERT_TRUE(placed.has_value()) << placed.error().description();
    writeFile(team / "user.txt", "u");
    const struct timespec userTime[2] = {{0, UTIME_OMIT}, {1'650'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, team.c_str(), userTime, 0), 0);
    ASSERT_TRUE((*placed)->moveInto(world->root, team / "b.txt").has_value());
    struct stat status {};
    ASSERT_EQ(::stat(team.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, userTime[1].tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, userTime[1].tv_nsec);
    EXPECT_EQ(folderEntries(team), (std::set<std::string>{"b.txt", "user.txt"}));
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
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
    EXPECT_EQ(world->task->downloadStage(SyncTaskDelegate::TaskStage::started), 0);
}

TEST_F(FullDownloadTest, DroppedConnectionCancelAndLinkedFolderEndWithOneReport)
{
    const std::string content = randomContent(2 * MiB, 9);

    // The connection drops halfway through the body: nothing takes the
    // file's name and no temporary is left; a later attempt completes.
    auto remote = onServer("dropped.bin", content);
    auto item = queueItem(remote);
    emulator::FaultRule drop;
    drop.method = "GET";
    drop.pathPattern = "file";
    drop.truncateBodyAfter = MiB;
    server.injectFault(drop);
    auto result = run(task(item));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
    EXPECT_FALSE(fs::exists(item->localURL()));
    server.clearFaults();
    auto again = task(item);
    result = run(again);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    ASSERT_NE(again->builtFile(), nullptr);
    EXPECT_EQ(readFile(again->builtFile()->url()), content);
    again->builtFile()->remove();

    // A cancel at once: one report, `canceled`, no temporary.
    auto cancelled = queueItem(onServer("cancelled.bin", content));
    result = run(task(cancelled), true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
    EXPECT_FALSE(fs::exists(cancelled->localURL()));

    // The file's folder is swapped for a link to a folder outside the root
    // while the body arrives: the body goes into the temporary it was
    // meant for, which never takes a name through the link; nothing appears
    // in the folder outside.
    fs::create_directory(world->root / "sub");
    auto inFolder = onServer("infolder.bin", content);
    ASSERT_NE(inFolder, nullptr);
    auto swapped = std::make_shared<DownloadQueueItem>(inFolder, ItemIdentifier(inFolder->remoteIdentifier()),
                                                       world->root / "sub" / "infolder.bin", nullptr, nullptr);
    const fs::path outside = world->temp.path() / "outside";
    fs::create_directory(outside);
    host->beforeNextDownloadAnswer([&] {
        fs::rename(world->root / "sub", world->temp.path() / "away");
        fs::create_directory_symlink(outside, world->root / "sub");
    });
    auto download = task(swapped);
    result = run(download);
    ASSERT_TRUE(result.has_value()) << result.error().description();
    ASSERT_NE(download->builtFile(), nullptr);
    const auto moved = download->builtFile()->moveInto(world->root, swapped->localURL());
    ASSERT_FALSE(moved.has_value());
    EXPECT_NE(moved.error().description().find("symbolic link"), std::string::npos) << moved.error().description();
    download->builtFile()->remove();
    EXPECT_TRUE(folderEntries(outside).empty());
    EXPECT_TRUE(folderEntries(world->temp.path() / "away").empty());
}

TEST_F(FullDownloadTest, AWriteThatFailsEndsTheDownloadAsTheRefusedBodyItIsWhicheverPieceFailed)
{
    // The temporary's descriptor is swapped, before the body comes, for one
    // whose writes fail: a full device (the disk is full) or a descriptor
    // opened for reading only (any other failure). The failing piece is the
    // body's only one, or a later one, or the last one after whole pieces.
    enum class Failing { fullDevice, readOnly };
    struct Case {
        const char* name;
        std::size_t size;
        Failing failing;
        SyncResolverError::Kind expected;
    };
    const std::vector<Case> cases = {
        {"small, full", 4000, Failing::fullDevice, SyncResolverError::Kind::insufficientLocalStorage},
        {"one range, full", MiB, Failing::fullDevice, SyncResolverError::Kind::insufficientLocalStorage},
        {"ranges and a part, full", 3 * MiB + 5, Failing::fullDevice,
         SyncResolverError::Kind::insufficientLocalStorage},
        {"one range, read only", MiB, Failing::readOnly, SyncResolverError::Kind::unknown},
        {"ranges and a part, read only", 3 * MiB + 5, Failing::readOnly, SyncResolverError::Kind::unknown},
    };
    unsigned seed = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto remote = onServer(std::string(c.name) + ".bin", randomContent(c.size, ++seed));
        ASSERT_NE(remote, nullptr);
        bool swapped = false;
        host->beforeNextStreamedBody([&](DownloadBodySink& sink) {
            // The sink names its temporary by its descriptor.
            const auto descriptor = platform::openedFileDescriptor(sink.file());
            ASSERT_TRUE(descriptor.has_value());
            const int failingDescriptor =
                c.failing == Failing::fullDevice
                    ? ::open("/dev/full", O_WRONLY | O_CLOEXEC)
                    : ::open(fs::read_symlink(sink.file()).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(failingDescriptor, 0);
            swapped = ::dup3(failingDescriptor, *descriptor, O_CLOEXEC) >= 0;
            ::close(failingDescriptor);
        });
        auto item = queueItem(remote);
        const auto result = run(task(item));
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.expected) << result.error().description();
        EXPECT_FALSE(fs::exists(item->localURL()));
    }
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
}

} // namespace
} // namespace korvana::sync
