// Upload tasks against the service emulator through the engine-side
// communicator. Creating: small files travel whole, larger ones are created
// empty and handed back for a block-wise upload, and a task that cannot place
// the file sends nothing. Block-wise: only the changed blocks cross the wire,
// a shorter local file cuts the remote one, and a cancel stops the parts.

#include "host/HostSyncAPICommunicator.h"
#include "support/ItemValues.h"
#include "support/EmulatorFixture.h"
#include "support/RandomContent.h"
#include "support/RemoteOpsWorld.h"
#include "support/ServerItems.h"

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/transfers/CreateItemUploadTask.h>
#include <KorvanaSync/transfers/PartialUploadTask.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <utility>

namespace korvana::sync {
namespace {

using testing::MiB;

namespace fs = std::filesystem;
using namespace testing;

/// Records what upload tasks report, as the upload queue would receive it.
class RecordingUploadDelegate final : public CreateItemUploadTaskDelegate, public PartialUploadTaskDelegate {
public:
    struct Report {
        std::optional<UploadTaskDelegate::TaskResult> finished;
        std::shared_ptr<const SyncAPIItem> continuedWith;
        bool cannotProceed = false;
    };

    void uploadTaskFinished(std::shared_ptr<UploadTask>, std::shared_ptr<UploadItem>, TaskResult result) override
    {
        std::lock_guard lock(mutex_);
        reports_.push_back({std::move(result), nullptr});
    }
    void uploadShouldContinueWithPartialUpload(std::shared_ptr<UploadTask>, std::shared_ptr<UploadItem>,
                                               std::shared_ptr<const SyncAPIItem> apiItem) override
    {
        std::lock_guard lock(mutex_);
        reports_.push_back({std::nullopt, std::move(apiItem)});
    }
    void partialUploadTaskCannotProceed(std::shared_ptr<UploadTask>, std::shared_ptr<UploadItem>) override
    {
        std::lock_guard lock(mutex_);
        reports_.push_back({std::nullopt, nullptr, true});
    }
    std::vector<Report> reports() const
    {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

/// The emulator's communicator, letting a test act when a part is sent and
/// counting the creation requests' bytes held in memory.
class PartsHost : public HostSyncAPICommunicator {
public:
    CancelablePointer uploadFile(const NewLocalItemUploadable& localItemToUpload, SyncItemExistBehavior onExist,
                                 Completion<ItemPointer> completion) override
    {
        creationBytesInMemory += localItemToUpload.data().size();
        if (onCreation) {
            onCreation();
        }
        return HostSyncAPICommunicator::uploadFile(localItemToUpload, onExist, std::move(completion));
    }
    CancelablePointer uploadPartOfFile(const ExistingLocalItemPartialInfo& localItemToUpdate,
                                       Completion<void> completion) override
    {
        if (onPart) {
            onPart();
        }
        return HostSyncAPICommunicator::uploadPartOfFile(localItemToUpdate, std::move(completion));
    }
    std::function<void()> onPart;
    /// Called as a creation request is sent, before it is answered.
    std::function<void()> onCreation;
    std::atomic<std::size_t> creationBytesInMemory{0};
};

class CreateItemUploadTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        linkRootToServerHome(*world, *host);
    }
    void TearDown() override
    {
        world.reset();
        EmulatorFixture::TearDown();
    }

    /// Runs a create task for the file at `path` and waits for its one report;
    /// `beforePerform` runs after the file was recorded.
    std::vector<RecordingUploadDelegate::Report> upload(const fs::path& path, bool cancelFirst = false,
                                                        const std::function<void()>& beforePerform = {})
    {
        auto container = std::dynamic_pointer_cast<LocalFileContainer>(world->storeLocal(path));
        auto item = std::make_shared<UploadItem>(container, nullptr);
        auto delegate = std::make_shared<RecordingUploadDelegate>();
        auto task = std::make_shared<CreateItemUploadTask>(world->persistence, item, world->root, delegate,
                                                           world->engine);
        performed = task;
        if (cancelFirst) {
            task->cancel();
        }
        if (beforePerform) {
            beforePerform();
        }
        task->perform(path);
        EXPECT_TRUE(task->wasStarted());
        EXPECT_TRUE(pumpUntil([&] { return !delegate->reports().empty(); }));
        // Nothing more arrives after the one report.
        auto drained = std::make_shared<std::atomic<bool>>(false);
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        pumpUntil([&] { return drained->load(); });
        return delegate->reports();
    }

    std::shared_ptr<PartsHost> host = std::make_shared<PartsHost>();
    std::unique_ptr<RemoteOpsWorld> world;
    /// The task `upload` performs.
    std::shared_ptr<CreateItemUploadTask> performed;
};

// A small file's bytes go from the opened file to the connection: the
// creation request holds none of them in memory.
TEST_F(CreateItemUploadTest, SmallFilesTravelWholeStraightFromTheFileLargerOnesAreCreatedEmpty)
{
    struct Case {
        std::size_t size;
        bool continuesBlockWise;
    };
    for (const Case testCase : {Case{0, false}, Case{5120, false}, Case{5121, true}}) {
        SCOPED_TRACE(testCase.size);
        const std::string name = "file-" + std::to_string(testCase.size) + ".bin";
        const std::string content(testCase.size, 'k');
        writeFile(world->root / name, content);
        const auto reports = upload(world->root / name);
        ASSERT_EQ(reports.size(), 1U);
        if (testCase.continuesBlockWise) {
            ASSERT_NE(reports[0].continuedWith, nullptr);
            EXPECT_EQ(reports[0].continuedWith->name(), name);
            EXPECT_EQ(server.fileContent(userId, "/" + name), "");
        } else {
            ASSERT_TRUE(reports[0].finished.has_value());
            ASSERT_TRUE(reports[0].finished->has_value()) << reports[0].finished->error().description();
            EXPECT_FALSE((*reports[0].finished)->string().empty());
            EXPECT_EQ(server.fileContent(userId, "/" + name), content);
        }
    }
    EXPECT_EQ(host->creationBytesInMemory, 0U);
}

TEST_F(CreateItemUploadTest, RefusalsSendNothing)
{
    // A parent folder the server does not know.
    fs::create_directories(world->root / "unlinked");
    world->storeLocal(world->root / "unlinked");
    writeFile(world->root / "unlinked" / "a.txt", "a");
    auto reports = upload(world->root / "unlinked" / "a.txt");
    ASSERT_EQ(reports.size(), 1U);
    ASSERT_FALSE(reports[0].finished->has_value());
    EXPECT_EQ(reports[0].finished->error().kind(), SyncResolverError::Kind::unfulfilledRequirement);
    EXPECT_EQ(reports[0].finished->error().text(), "Parent directory does not have a remoteID");

    // Cancelled before it was performed.
    writeFile(world->root / "b.txt", "b");
    reports = upload(world->root / "b.txt", true);
    ASSERT_EQ(reports.size(), 1U);
    ASSERT_FALSE(reports[0].finished->has_value());
    EXPECT_EQ(reports[0].finished->error().kind(), SyncResolverError::Kind::canceled);

    EXPECT_EQ(server.callCount("POST", "file"), 0U);
    EXPECT_EQ(server.callCount("PUT", "file"), 0U);
}

// A creation cancelled while its request runs reports the cancel once the
// server answered. The item the server made stays when the file is still in
// its folder; when the file went meanwhile, the item goes too, or it would
// come back on every device.
TEST_F(CreateItemUploadTest, ACancelWhileTheCreationRunsRemovesTheServerItemOnlyOfAFileThatWent)
{
    struct Case {
        const char* name;
        bool fileGoes;
    };
    for (const Case testCase : {Case{"stays.txt", false}, Case{"goes.txt", true}}) {
        SCOPED_TRACE(testCase.name);
        const fs::path path = world->root / testCase.name;
        writeFile(path, "made on the server");
        host->onCreation = [&] {
            performed->cancel();
            if (testCase.fileGoes) {
                fs::remove(path);
            }
        };
        const auto reports = upload(path);
        host->onCreation = nullptr;
        ASSERT_EQ(reports.size(), 1U);
        ASSERT_TRUE(reports[0].finished.has_value());
        ASSERT_FALSE(reports[0].finished->has_value());
        EXPECT_EQ(reports[0].finished->error().kind(), SyncResolverError::Kind::canceled);
        const auto onServer = server.fileContent(userId, std::string("/") + testCase.name);
        if (testCase.fileGoes) {
            EXPECT_FALSE(onServer.has_value());
        } else {
            EXPECT_EQ(onServer, "made on the server");
        }
    }
    EXPECT_EQ(server.callCount("POST", "file"), 2U);
}

TEST_F(CreateItemUploadTest, AFileSwappedForALinkSendsNothingOfTheLinkTarget)
{
    const fs::path outside = world->temp.path() / "secret.txt";
    writeFile(outside, "not for the server");
    writeFile(world->root / "swapped.txt", "mine");
    const auto reports = upload(world->root / "swapped.txt", false, [&] {
        fs::remove(world->root / "swapped.txt");
        fs::create_symlink(outside, world->root / "swapped.txt");
    });
    ASSERT_EQ(reports.size(), 1U);
    ASSERT_TRUE(reports[0].finished.has_value());
    ASSERT_FALSE(reports[0].finished->has_value());
    EXPECT_NE(reports[0].finished->error().description().find("symbolic link"), std::string::npos)
        << reports[0].finished->error().description();
    EXPECT_EQ(server.callCount("POST", "file"), 0U);
    EXPECT_EQ(server.callCount("PUT", "file"), 0U);
}

class PartialUploadTest : public CreateItemUploadTest {
protected:
    /// The server holds `remote` as `name`; the local file holds `local`, with
    /// its content hash tree, and both rows are stored linked.
    std::shared_ptr<LocalFileContainer> linkedFile(const std::string& name, const std::string& local,
                                                   const std::string& remote)
    {
        auto uploaded = put(name, remote);
        EXPECT_TRUE(uploaded.has_value());
        const std::string remoteIdentifier = (*uploaded)["id"].get<std::string>();
        writeFile(world->root / name, local);
        auto container = *LocalFileContainer::make(world->root / name, {ItemIdentifier(remoteIdentifier), std::nullopt},
                                                   world->root, *world->persistence, true);
        auto item = serverItem(*host, SyncAPIItemIdentifier::pid(remoteIdentifier));
        auto remoteContainer = *RemoteFileContainer::make(*item, PendingTransfer::upload);
        EXPECT_TRUE(world->persistence->persist(container.get(), remoteContainer.get(), false));
        return container;
    }

    std::vector<RecordingUploadDelegate::Report> sendParts(const std::shared_ptr<LocalFileContainer>& container,
                                                           const std::function<void(PartialUploadTask&)>& whilePart = {})
    {
        auto item = std::make_shared<UploadItem>(container, nullptr);
        auto delegate = std::make_shared<RecordingUploadDelegate>();
        auto task = std::make_shared<PartialUploadTask>(world->persistence, world->engine, item,
                                                        ChunkSizeBlockInfo{1, 5}, delegate, world->task, world->root);
        if (whilePart) {
            // Held weakly: the task holds the communicator that holds this hook.
            host->onPart = [weak = std::weak_ptr<PartialUploadTask>(task), whilePart] {
                if (auto running = weak.lock()) {
                    whilePart(*running);
                }
            };
        }
        task->perform(container->item().url(world->root));
        EXPECT_TRUE(pumpUntil([&] { return !delegate->reports().empty(); }));
        auto drained = std::make_shared<std::atomic<bool>>(false);
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        pumpUntil([&] { return drained->load(); });
        host->onPart = nullptr;
        return delegate->reports();
    }

    std::string original = randomContent(3 * MiB + 1000, 5);
};

TEST_F(PartialUploadTest, OnlyChangedBlocksCrossTheWire)
{
    // Level-1 blocks 0, 2 and 3 change: two ranges, [0, 1 MiB) and [2 MiB, end).
    const std::string changed = withChangedBytes(original, std::vector<std::size_t>{7, 2 * MiB + 4000, 3 * MiB + 999});
    auto container = linkedFile("big.bin", changed, original);
    const auto before = server.bodyBytes("PATCH", "file");
    const auto reports = sendParts(container);
    ASSERT_EQ(reports.size(), 1U);
    ASSERT_TRUE(reports[0].finished.has_value());
    ASSERT_TRUE(reports[0].finished->has_value()) << reports[0].finished->error().description();
    EXPECT_EQ(server.fileContent(userId, "/big.bin"), changed);
    EXPECT_EQ(server.callCount("PATCH", "file"), 2U);
    EXPECT_EQ(server.bodyBytes("PATCH", "file").received - before.received, 2 * MiB + 1000);
}

TEST_F(PartialUploadTest, AShorterLocalFileCutsTheRemoteOne)
{
    std::string shorter = original.substr(0, 2 * MiB + 10);
    shorter[2 * MiB + 3] = static_cast<char>(shorter[2 * MiB + 3] ^ 0x01);
    auto container = linkedFile("short.bin", shorter, original);
    const auto reports = sendParts(container);
    ASSERT_EQ(reports.size(), 1U);
    ASSERT_TRUE(reports[0].finished->has_value()) << reports[0].finished->error().description();
    EXPECT_EQ(server.fileContent(userId, "/short.bin"), shorter);
    EXPECT_EQ(server.callCount("POST", "file/truncate"), 1U);
}

TEST_F(PartialUploadTest, EqualContentIsHandedBackAndACancelStopsTheParts)
{
    auto same = linkedFile("same.bin", original, original);
    auto reports = sendParts(same);
    ASSERT_EQ(reports.size(), 1U);
    EXPECT_TRUE(reports[0].cannotProceed);

    const std::string changed = withChangedBytes(original, std::vector<std::size_t>{5, 2 * MiB + 5});
    auto container = linkedFile("cancel.bin", changed, original);
    // Blocks 0 and 2 are two ranges; the cancel comes while the first is sent.
    reports = sendParts(container, [](PartialUploadTask& task) { task.cancel(); });
    ASSERT_EQ(reports.size(), 1U);
    ASSERT_TRUE(reports[0].finished.has_value());
    ASSERT_FALSE(reports[0].finished->has_value());
    EXPECT_EQ(reports[0].finished->error().kind(), SyncResolverError::Kind::canceled);
    // The first part may or may not have reached the server; the second never does.
    EXPECT_LE(server.callCount("PATCH", "file"), 1U);
}

TEST_F(PartialUploadTest, AFileSwappedForALinkWhileItsPartsGoSendsOnlyItsOwnBytes)
{
    // Blocks 0 and 2 change: two parts. Before the first is sent the file is
    // swapped for a link to another file of the same size outside the root:
    // every part still comes from the file the task opened.
    const std::string changed = withChangedBytes(original, std::vector<std::size_t>{5, 2 * MiB + 5});
    auto container = linkedFile("swapped.bin", changed, original);
    const fs::path outside = world->temp.path() / "secret.bin";
    writeFile(outside, randomContent(changed.size(), 77));
    std::atomic<bool> swapped{false};
    const auto reports = sendParts(container, [&](PartialUploadTask&) {
        if (!swapped.exchange(true)) {
            fs::rename(world->root / "swapped.bin", world->temp.path() / "moved-away.bin");
            fs::create_symlink(outside, world->root / "swapped.bin");
        }
    });
    ASSERT_TRUE(swapped.load());
    ASSERT_EQ(reports.size(), 1U);
    ASSERT_TRUE(reports[0].finished.has_value());
    ASSERT_TRUE(reports[0].finished->has_value()) << reports[0].finished->error().description();
    EXPECT_EQ(server.fileContent(userId, "/swapped.bin"), changed);

    // Swapped before the task opens it: refused, nothing sent.
    auto later = linkedFile("later.bin", changed, original);
    fs::remove(world->root / "later.bin");
    fs::create_symlink(outside, world->root / "later.bin");
    const auto before = server.callCount("PATCH", "file");
    const auto refused = sendParts(later);
    ASSERT_EQ(refused.size(), 1U);
    ASSERT_TRUE(refused[0].finished.has_value());
    ASSERT_FALSE(refused[0].finished->has_value());
    EXPECT_EQ(server.callCount("PATCH", "file"), before);
    EXPECT_EQ(server.fileContent(userId, "/later.bin"), original);
}

TEST_F(PartialUploadTest, ACancelThatLetsGoOfTheTaskStillReportsOnce)
{
    const std::string changed = withChangedBytes(original, std::vector<std::size_t>{5, 2 * MiB + 5});
    auto container = linkedFile("let-go.bin", changed, original);
    auto item = std::make_shared<UploadItem>(container, nullptr);
    auto delegate = std::make_shared<RecordingUploadDelegate>();
    // The upload queue is the running task's only owner, and cancelling an
    // upload drops it from the queue before cancelling it.
    auto owner = std::make_shared<std::shared_ptr<PartialUploadTask>>(std::make_shared<PartialUploadTask>(
        world->persistence, world->engine, item, ChunkSizeBlockInfo{1, 5}, delegate, world->task, world->root));
    host->onPart = [owner] {
        if (auto task = std::exchange(*owner, nullptr)) {
            task->cancel();
        }
    };
    (*owner)->perform(container->item().url(world->root));
    ASSERT_TRUE(pumpUntil([&] { return !delegate->reports().empty(); }));
    auto drained = std::make_shared<std::atomic<bool>>(false);
    platform::DispatchQueue::main()->async([drained] { *drained = true; });
    pumpUntil([&] { return drained->load(); });
    host->onPart = nullptr;
    const auto reports = delegate->reports();
    ASSERT_EQ(reports.size(), 1U);
    ASSERT_TRUE(reports[0].finished.has_value());
    ASSERT_FALSE(reports[0].finished->has_value());
    EXPECT_EQ(reports[0].finished->error().kind(), SyncResolverError::Kind::canceled);
}

} // namespace
} // namespace korvana::sync
