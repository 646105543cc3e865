// The download and upload queues built the way the engine builds them, run
// against the service emulator: a whole-file download and an upload; a
// connection dropped mid-download (recorded, nothing left behind, the item
// still marked for download, a later attempt completes); and an upload past
// the account's quota.

#include "host/HostSyncAPICommunicator.h"
#include "support/ItemValues.h"
#include "support/DownloadTaskRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/RandomContent.h"
#include "support/RemoteOpsWorld.h"
#include "support/ServerItems.h"
#include "support/WorldTransferManagers.h"
#include "core/TestHooks.h"

#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferManagers.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace korvana::sync {
namespace {

using testing::MiB;

namespace fs = std::filesystem;
using namespace testing;


/// The one answer of a queue request, from whichever thread it comes.
template <class Result> class OneAnswer {
public:
    // The callback keeps a bare pointer to this object, so the object has to outlive the last
    // call. download() and upload() hold it on their own stack and wait for the answer before they
    // return.
    std::function<void(Result)> completion()
    {
        return [this](Result result) {
            std::lock_guard lock(mutex_);
            // Answers are appended, not overwritten, so a request that answers twice leaves two
            // entries and fails the size check in wait().
            answers_.push_back(std::move(result));
        };
    }
    Result wait()
    {
        // The lock is taken anew at each poll and released in between, so a callback on another
        // thread can get in to store its answer.
        EXPECT_TRUE(pumpUntil([&] {
            std::lock_guard lock(mutex_);
            return !answers_.empty();
        }));
        std::lock_guard lock(mutex_);
        EXPECT_EQ(answers_.size(), 1U);
        // When no answer came in time, both expectations above have failed already. An unknown
        // error is returned then, because front() on an empty vector is undefined.
        return answers_.empty() ? Result(std::unexpected(SyncResolverError::unknown())) : answers_.front();
    }

private:
    // Guards answers_, which the callback writes and wait() reads, possibly from different
    // threads.
    std::mutex mutex_;
    std::vector<Result> answers_;
};

// Gives each test its own world and a fresh set of transfer managers on top of the emulator. The
// helpers turn the asynchronous queue requests into blocking calls, so a test can check disk,
// database and server right after them.
class TransferManagersTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        // The cached chunk size belongs to no object here, so it is cleared both before and after
        // a test. Otherwise a value fetched in one test could be seen by the next.
        resetChunkSizeCacheForTesting();
        world = std::make_unique<RemoteOpsWorld>(host);
        linkRootToServerHome(*world, *host);
        databaseDirectory = world->temp.path() / "db";
        fs::create_directories(temporaries());
        // The leftover must be in place before makeTransferManagers() runs: the first test expects
        // the folder to be empty afterwards, which shows something only if there was a file to
        // remove.
        writeFile(temporaries() / "download-stale", "left by an earlier run");

        auto dependencies = worldTransferDependencies(*world, server);
        dependencies.maxConcurrentUploadCount = 2;
        dependencies.maxConcurrentDownloadCount = 2;
        auto made = makeTransferManagers(std::move(dependencies));
        // A fatal failure here makes the test framework skip the test body, so no test runs with
        // empty managers. TearDown() still runs.
        ASSERT_TRUE(made.has_value()) << made.error().description();
        managers = std::move(*made);
    }
    void TearDown() override
    {
        // The managers go before the world, since their dependencies were built from it.
        managers = {};
        world.reset();
        resetChunkSizeCacheForTesting();
        EmulatorFixture::TearDown();
    }

    // Depends on databaseDirectory, so it is meaningful only once SetUp() has set that. The tests
    // look for leftover temporaries here.
    fs::path temporaries() const { return databaseDirectory / "downloads" / "account"; }

    // Fetches a file that must already be on the server, directly in the home folder, and places
    // it under the same name in the local root.
    Downloader::DownloadResult download(const std::string& name)
    {
        auto item = serverItem(*host, SyncAPIItemIdentifier::path("/" + name));
        EXPECT_NE(item, nullptr);
        OneAnswer<Downloader::DownloadResult> answer;
        managers.downloadManager->downloadFile(item, world->root / name, answer.completion());
        auto result = answer.wait();
        // The answer alone does not show that the queue has let go of the item, so the queue is
        // drained too before callers look at temporaries and pending state.
        EXPECT_TRUE(pumpUntil([&] { return !managers.downloadManager->hasDownloadingOrQueuedItems(); }));
        return result;
    }

    Uploader::UploadResult upload(const std::string& name, const std::string& content)
    {
        writeFile(world->root / name, content);
        auto container = *LocalFileContainer::make(world->root / name, {}, world->root, *world->persistence, true);
        // The local item is stored in the database before the upload is queued, and its container
        // is then handed to the queue.
        EXPECT_TRUE(world->persistence->persist(container.get(), nullptr, false));
        OneAnswer<Uploader::UploadResult> answer;
        managers.uploadManager->uploadFile(container, UploadPriority::normal, answer.completion());
        return answer.wait();
    }

    // Takes the remote identifier from the server but the transfer state from the local database.
    // No record gives nullopt, which is not equal to PendingTransfer::none, so comparing with none
    // also proves that the item was recorded.
    std::optional<PendingTransfer> pending(const std::string& name)
    {
        auto item = serverItem(*host, SyncAPIItemIdentifier::path("/" + name));
        auto remote = *world->persistence->fetchRemoteItem(ItemIdentifier(item->remoteIdentifier()));
        return remote ? std::optional(remote->pendingTransfer()) : std::nullopt;
    }

    bool hasError(SyncErrorCategory category, SyncError::Kind kind) const
    {
        for (const auto& error : world->task->gatherer->allErrors()) {
            // Both values must match in the same error; a category from one and a kind from
            // another do not count.
            if (error.syncErrorCategory() == category && error.syncError().kind() == kind) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<HostSyncAPICommunicator> host = std::make_shared<HostSyncAPICommunicator>();
    std::unique_ptr<RemoteOpsWorld> world;
    fs::path databaseDirectory;
    TransferManagers managers;
};

TEST_F(TransferManagersTest, ADownloadAndAnUploadRunThroughTheQueuesAsTheEngineBuildsThem)
{
    // The temporary folder was emptied and is the owner's alone.
    EXPECT_TRUE(folderEntries(temporaries()).empty());
    struct stat status {};
    // lstat does not follow a symbolic link, so the mode is that of the entry itself. The mask
    // below drops the file type bits and leaves the permissions.
    ASSERT_EQ(::lstat(temporaries().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    std::mutex mutex;
    std::optional<ChunkSizeManager::FetchResult> chunkSize;
    managers.chunkSizeManager->fetchChunkSize([&](ChunkSizeManager::FetchResult result) {
        std::lock_guard lock(mutex);
        chunkSize = std::move(result);
    });
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(mutex);
        // This only tells that an answer arrived. Whether the fetch succeeded is the inner result,
        // checked after the wait.
        return chunkSize.has_value();
    }));
    EXPECT_TRUE(chunkSize->has_value());

    // A new file is fetched whole and recorded with the server's hash.
    const std::string content = randomContent(MiB + 7, 3);
    // The length leaves a tail of 7 bytes past the MiB boundary, which the content comparison
    // covers as well.
    ASSERT_TRUE(put("fetched.bin", content).has_value());
    const auto downloaded = download("fetched.bin");
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().description();
    EXPECT_EQ(readFile(world->root / "fetched.bin"), content);
    // The local identifier is the inode number in decimal, taken from the file at its final path.
    EXPECT_EQ((*downloaded)->item().identifier().string(), std::to_string(inode(world->root / "fetched.bin")));
    EXPECT_EQ(pending("fetched.bin"), PendingTransfer::none);
    EXPECT_TRUE(folderEntries(temporaries()).empty());

    const std::string sent = randomContent(200 * 1024, 4);
    const auto uploaded = upload("sent.bin", sent);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
    EXPECT_EQ(server.fileContent(userId, "/sent.bin"), sent);
    EXPECT_EQ(pending("sent.bin"), PendingTransfer::none);
}

TEST_F(TransferManagersTest, AConnectionDroppedMidDownloadIsRecordedAndALaterAttemptCompletes)
{
    const std::string content = randomContent(3 * MiB, 8);
    ASSERT_TRUE(put("dropped.bin", content).has_value());
    emulator::FaultRule drop;
    drop.method = "GET";
    drop.pathPattern = "file";
    // Of the 3 MiB body only the first 1 MiB is delivered before the connection breaks.
    drop.truncateBodyAfter = MiB;
    server.injectFault(drop);
    const auto failed = download("dropped.bin");
    ASSERT_FALSE(failed.has_value());
    // Recorded: counted as failed, nothing under the file's name and no
    // temporary left, the remote item pending for the next attempt; a
    // broken connection is nothing to show the user.
    EXPECT_EQ(world->task->downloadStage(SyncTaskDelegate::TaskStage::failed), 1);
    EXPECT_TRUE(world->task->gatherer->allErrors().empty());
    EXPECT_FALSE(fs::exists(world->root / "dropped.bin"));
    EXPECT_TRUE(downloadTemporariesBelow(world->root).empty());
    EXPECT_TRUE(folderEntries(temporaries()).empty());
    EXPECT_EQ(pending("dropped.bin"), PendingTransfer::download);

    // The fault is withdrawn first, so that the second attempt can receive the full body.
    server.clearFaults();
    const auto again = download("dropped.bin");
    ASSERT_TRUE(again.has_value()) << again.error().description();
    // Comparing the full content shows that the result is all 3 MiB and not the part received
    // earlier.
    EXPECT_EQ(readFile(world->root / "dropped.bin"), content);
    EXPECT_EQ(pending("dropped.bin"), PendingTransfer::none);
    EXPECT_TRUE(folderEntries(temporaries()).empty());
}

TEST_F(TransferManagersTest, AnUploadPastTheQuotaReportsInsufficientRemoteStorage)
{
    // Small enough for the queue not to ask the quota first: the server refuses it.
    server.setQuota(userId, 1000);
    const auto refused = upload("large.bin", randomContent(5000, 6));
    ASSERT_FALSE(refused.has_value());
    // Fatal on purpose of order: the next line dereferences the API error value, which needs this
    // kind.
    ASSERT_EQ(refused.error().kind(), SyncResolverError::Kind::apiError);
    EXPECT_EQ(refused.error().apiErrorValue()->kind(), SyncAPIError::Kind::insufficientStorage);
    // The refusal has to reach two places: the answer to the caller, checked above, and the errors
    // gathered by the task.
    EXPECT_TRUE(hasError(SyncErrorCategory::upload, SyncError::Kind::insufficientRemoteStorage));
    EXPECT_FALSE(server.fileContent(userId, "/large.bin").has_value());

    // Within the quota it goes through.
    const auto accepted = upload("small.bin", "small");
    // The 5 bytes fit into the quota of 1000 only if the refused 5000 were not counted as used.
    ASSERT_TRUE(accepted.has_value()) << accepted.error().description();
}

} // namespace
} // namespace korvana::sync
