// The download and upload queues, built the way the engine builds them and
// run against the service emulator, with the host's answers held at a gate:
// the test lets an answer reach its task before or after a cancel, before or
// after a new request for the same file, and between the finishes and
// cancels of a full queue. Every request is answered exactly once (a waiting
// request that is cancelled, never), and a late answer of a cancelled
// transfer never takes the place of the transfer that followed it.

#include "host/AnswerGate.h"
#include "host/HostSyncAPICommunicator.h"
#include "support/EmulatorFixture.h"
#include "support/RandomContent.h"
#include "support/RemoteOpsWorld.h"
#include "support/ServerItems.h"
#include "support/WorldTransferManagers.h"
#include "core/TestHooks.h"

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

/// The emulator's communicator with a gate: the answer of a transfer (keyed
/// by the remote identifier of a download, the name of a new upload) or of a
/// metadata request (keyed by the identifier asked for, or "*" for the next
/// one) that the test asked to hold waits, whatever it is, until the test
/// lets it go; it then reaches its caller on the queue it was asked for on
/// (a transfer's on the test's main thread).
class GatedHost final : public HostSyncAPICommunicator {
public:
    enum class Step { transfer, metadata };

    void hold(Step step, const std::string& key) { gate_.hold({step, key}); }

    std::size_t heldCount(Step step, const std::string& key) const { return gate_.heldCount({step, key}); }

    bool waitHeld(Step step, const std::string& key, std::size_t count = 1) const
    {
        return pumpUntil([&] { return heldCount(step, key) >= count; });
    }

    /// Lets the oldest held answer of `key` reach its caller, here and now.
    void release(Step step, const std::string& key)
    {
        ASSERT_TRUE(gate_.release({step, key})) << "nothing held for " << key;
    }

    /// Transfers begun, by key, in the order they began.
    std::vector<std::string> begun() const
    {
        std::lock_guard lock(mutex_);
        return begun_;
    }

    CancelablePointer downloadFile(const std::string& forRemoteIdentifier, const fs::path& toLocalURL,
                                   std::function<void(const TransferProgress&)> progress,
                                   Completion<void> completion) override
    {
        return HostSyncAPICommunicator::downloadFile(forRemoteIdentifier, toLocalURL, std::move(progress),
                                                     gate(Step::transfer, forRemoteIdentifier, std::move(completion)));
    }
    CancelablePointer downloadFileStreamed(const std::string& forRemoteIdentifier, std::shared_ptr<DownloadBodySink> sink,
                                           std::function<void(const TransferProgress&)> progress,
                                           Completion<void> completion) override
    {
        return HostSyncAPICommunicator::downloadFileStreamed(
            forRemoteIdentifier, std::move(sink), std::move(progress),
            gate(Step::transfer, forRemoteIdentifier, std::move(completion)));
    }
    CancelablePointer downloadPartOfFile(const std::string& forRemoteIdentifier, const fs::path& toLocalURL,
                                         Range rangeToDownload,
                                         Completion<std::vector<std::uint8_t>> completion) override
    {
        return HostSyncAPICommunicator::downloadPartOfFile(
            forRemoteIdentifier, toLocalURL, rangeToDownload,
            gate(Step::transfer, forRemoteIdentifier, std::move(completion)));
    }
    CancelablePointer uploadFile(const NewLocalItemUploadable& localItemToUpload, SyncItemExistBehavior onExist,
                                 Completion<ItemPointer> completion) override
    {
        return HostSyncAPICommunicator::uploadFile(
            localItemToUpload, onExist, gate(Step::transfer, localItemToUpload.name(), std::move(completion)));
    }
    /// `itemMetadata` asks here too, for the main queue.
    void itemMetadataOn(const std::shared_ptr<platform::DispatchQueue>& queue, const SyncAPIItemIdentifier& identifier,
                        Completion<ItemWithHashPointer> completion) override
    {
        HostSyncAPICommunicator::itemMetadataOn(
            queue, identifier,
            gate<common::Result<ItemWithHashPointer, SyncAPIError>>(
                Step::metadata, identifier.value,
                [queue, completion = std::move(completion)](common::Result<ItemWithHashPointer, SyncAPIError> answer) {
                    queue->async([completion, answer = std::move(answer)] { completion(answer); });
                }));
    }

private:
    using Key = std::pair<Step, std::string>;

    template <class Result>
    std::function<void(Result)> gate(Step step, const std::string& key, std::function<void(Result)> completion)
    {
        if (step == Step::transfer) {
            std::lock_guard lock(mutex_);
            begun_.push_back(key);
        }
        return gate_.pass(Key{step, key}, std::move(completion), Key{step, "*"});
    }

    AnswerGate<Key> gate_;
    mutable std::mutex mutex_;
    std::vector<std::string> begun_;
};

using Step = GatedHost::Step;

/// Every answer of the queues' requests, by request name.
template <class Result> class AnswerBook {
public:
    std::function<void(Result)> completion(const std::string& name)
    {
        return [this, name](Result result) {
            std::lock_guard lock(mutex_);
            answers_[name].push_back(std::move(result));
        };
    }
    std::size_t count(const std::string& name) const
    {
        std::lock_guard lock(mutex_);
        const auto found = answers_.find(name);
        return found == answers_.end() ? 0 : found->second.size();
    }
    /// Waits for the first answer to `name`, lets everything queued on the
    /// main thread run (a second answer would show) and returns the first.
    std::optional<Result> first(const std::string& name) const
    {
        if (!pumpUntil([&] { return count(name) > 0; })) {
            return std::nullopt;
        }
        platform::DispatchQueue::drainMainQueue();
        std::lock_guard lock(mutex_);
        return answers_.at(name).front();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Result>> answers_;
};

enum class Outcome { success, failure };
enum class Order { cancelFirst, answerFirst };

std::string describe(Outcome outcome, Order order)
{
    return std::string(outcome == Outcome::success ? "success" : "failure") +
           (order == Order::cancelFirst ? ", cancel first" : ", answer first");
}

class TransferInterleavingsTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        resetChunkSizeCacheForTesting();
        world = std::make_unique<RemoteOpsWorld>(host);
        linkRootToServerHome(*world, *host);
        auto dependencies = worldTransferDependencies(*world, server);
        // The engine allows as many transfers as the host has connections.
        dependencies.maxConcurrentUploadCount = 8;
        dependencies.maxConcurrentDownloadCount = 8;
        auto made = makeTransferManagers(std::move(dependencies));
        ASSERT_TRUE(made.has_value()) << made.error().description();
        managers = std::move(*made);
    }
    void TearDown() override
    {
        if (managers.downloadManager) {
            EXPECT_TRUE(pumpUntil([&] {
                return !managers.downloadManager->hasDownloadingOrQueuedItems() &&
                       !managers.uploadManager->hasUploadingOrQueuedItems();
            }));
        }
        managers = {};
        world.reset();
        resetChunkSizeCacheForTesting();
        EmulatorFixture::TearDown();
    }

    std::string remoteIdentifier(const std::string& name)
    {
        auto item = serverItem(*host, SyncAPIItemIdentifier::path("/" + name));
        return item ? item->remoteIdentifier() : std::string();
    }

    void download(const std::string& name, const std::string& request)
    {
        auto item = serverItem(*host, SyncAPIItemIdentifier::path("/" + name));
        ASSERT_NE(item, nullptr);
        managers.downloadManager->downloadFile(item, world->root / name, downloads.completion(request));
    }

    std::shared_ptr<LocalFileContainer> newLocalFile(const std::string& name, const std::string& content)
    {
        writeFile(world->root / name, content);
        auto container = *LocalFileContainer::make(world->root / name, {}, world->root, *world->persistence, true);
        EXPECT_TRUE(world->persistence->persist(container.get(), nullptr, false));
        return container;
    }

    void upload(const std::shared_ptr<LocalFileContainer>& container, const std::string& request)
    {
        managers.uploadManager->uploadFile(container, UploadPriority::normal, uploads.completion(request));
    }

    /// The next download ("GET") of a file breaks off after a few bytes; the
    /// next upload ("POST") is refused.
    void failNextFileTransfer(const std::string& method)
    {
        emulator::FaultRule rule;
        rule.method = method;
        rule.pathPattern = "file";
        if (method == "GET") {
            rule.truncateBodyAfter = 10;
        } else {
            rule.status = 400;
        }
        rule.times = 1;
        server.injectFault(rule);
    }

    /// Lets what is queued on the main thread run, and what that queues there in turn.
    void settle()
    {
        for (int round = 0; round < 3; ++round) {
            platform::DispatchQueue::drainMainQueue();
        }
    }

    std::shared_ptr<GatedHost> host = std::make_shared<GatedHost>();
    std::unique_ptr<RemoteOpsWorld> world;
    TransferManagers managers;
    AnswerBook<Downloader::DownloadResult> downloads;
    AnswerBook<Uploader::UploadResult> uploads;
};

TEST_F(TransferInterleavingsTest, ADownloadsAnswerAndItsCancelMeetInEitherOrder)
{
    struct Case {
        Outcome outcome;
        Order order;
        bool blockWise;
    };
    int index = 0;
    for (const Case& testCase : std::vector<Case>{{Outcome::success, Order::cancelFirst, false},
                                                  {Outcome::success, Order::answerFirst, false},
                                                  {Outcome::failure, Order::cancelFirst, false},
                                                  {Outcome::failure, Order::answerFirst, false},
                                                  {Outcome::success, Order::cancelFirst, true},
                                                  {Outcome::failure, Order::answerFirst, true}}) {
        const std::string name = "down-" + std::to_string(index++) + ".bin";
        SCOPED_TRACE(name + ": " + describe(testCase.outcome, testCase.order) +
                     (testCase.blockWise ? ", block-wise" : ", whole file"));
        const std::string content = randomContent(64 * 1024, static_cast<std::uint64_t>(index));
        ASSERT_TRUE(put(name, content).has_value());
        if (testCase.blockWise) {
            // A differing copy already here, recorded as the engine records
            // the file it has: the download fetches the blocks that differ,
            // into the file.
            download(name, name + " first");
            const auto first = downloads.first(name + " first");
            ASSERT_TRUE(first && first->has_value());
            writeFile(world->root / name, randomContent(64 * 1024, 100 + static_cast<std::uint64_t>(index)));
            auto recorded = LocalFileContainer::make(world->root / name, {ItemIdentifier(remoteIdentifier(name)), {}},
                                                     world->root, *world->persistence, true);
            ASSERT_TRUE(recorded);
            ASSERT_TRUE(world->persistence->persist(recorded->get(), nullptr, true));
        }
        const std::string identifier = remoteIdentifier(name);
        if (testCase.outcome == Outcome::failure) {
            failNextFileTransfer("GET");
        }

        host->hold(Step::transfer, identifier);
        download(name, name);
        ASSERT_TRUE(host->waitHeld(Step::transfer, identifier));
        if (testCase.order == Order::cancelFirst) {
            managers.downloadManager->cancelDownload(ItemIdentifier(identifier));
            host->release(Step::transfer, identifier);
        } else {
            // The task has reported when the queue asks for the item's
            // metadata (after a success) or records the failure (at once):
            // the cancel comes after the task's end, before the queue's answer.
            const bool succeeds = testCase.outcome == Outcome::success;
            if (succeeds) {
                host->hold(Step::metadata, identifier);
            }
            host->release(Step::transfer, identifier);
            if (succeeds) {
                ASSERT_TRUE(host->waitHeld(Step::metadata, identifier));
            }
            managers.downloadManager->cancelDownload(ItemIdentifier(identifier));
            if (succeeds) {
                host->release(Step::metadata, identifier);
            }
        }
        const auto answer = downloads.first(name);
        ASSERT_TRUE(answer.has_value());
        settle();
        EXPECT_EQ(downloads.count(name), 1U);
        if (testCase.outcome == Outcome::success) {
            // The bytes had arrived: the download is complete either way.
            ASSERT_TRUE(answer->has_value()) << answer->error().description();
            EXPECT_EQ(readFile(world->root / name), content);
        } else {
            ASSERT_FALSE(answer->has_value());
            EXPECT_EQ(answer->error().kind() == SyncResolverError::Kind::canceled,
                      testCase.order == Order::cancelFirst)
                << answer->error().description();
        }
        EXPECT_TRUE(pumpUntil([&] { return !managers.downloadManager->hasDownloadingOrQueuedItems(); }));

        // Nothing of it is left in the queue: the file can be fetched again.
        server.clearFaults();
        download(name, name + " again");
        const auto again = downloads.first(name + " again");
        ASSERT_TRUE(again && again->has_value());
        EXPECT_EQ(readFile(world->root / name), content);
        EXPECT_EQ(downloads.count(name), 1U);
    }
}

TEST_F(TransferInterleavingsTest, ALateEndOfACancelledDownloadLeavesTheNextRequestForTheFileRunning)
{
    const std::string content = randomContent(32 * 1024, 5);
    ASSERT_TRUE(put("late.bin", content).has_value());
    const std::string identifier = remoteIdentifier("late.bin");
    const fs::path url = world->root / "late.bin";
    host->hold(Step::transfer, identifier);
    host->hold(Step::transfer, identifier);
    download("late.bin", "cancelled");
    ASSERT_TRUE(host->waitHeld(Step::transfer, identifier));
    managers.downloadManager->cancelDownload(ItemIdentifier(identifier));

    // The file is free for a new request, whose transfer is held as well.
    download("late.bin", "next");
    ASSERT_TRUE(host->waitHeld(Step::transfer, identifier, 2));
    ASSERT_TRUE(managers.downloadManager->isItemDownloading(url));

    // The cancelled transfer's answer comes now: its request is answered, and
    // the queue still knows the running one.
    host->release(Step::transfer, identifier);
    ASSERT_TRUE(downloads.first("cancelled").has_value());
    settle();
    EXPECT_TRUE(managers.downloadManager->isItemDownloading(url));
    download("late.bin", "third");
    const auto third = downloads.first("third");
    ASSERT_TRUE(third.has_value());
    ASSERT_FALSE(third->has_value());
    EXPECT_EQ(third->error().kind(), SyncResolverError::Kind::alreadyRunning);

    host->release(Step::transfer, identifier);
    const auto next = downloads.first("next");
    ASSERT_TRUE(next && next->has_value()) << (next ? next->error().description() : "no answer");
    settle();
    EXPECT_EQ(readFile(url), content);
    for (const char* request : {"cancelled", "next", "third"}) {
        EXPECT_EQ(downloads.count(request), 1U) << request;
    }
}

TEST_F(TransferInterleavingsTest, TheLimitOfEightHoldsWhileFinishesAndCancelsInterleave)
{
    constexpr int files = 12;
    std::vector<std::string> identifiers;
    for (int index = 0; index < files; ++index) {
        const std::string name = "q" + std::to_string(index);
        ASSERT_TRUE(put(name, randomContent(4096, static_cast<std::uint64_t>(index) + 1)).has_value());
        identifiers.push_back(remoteIdentifier(name));
        host->hold(Step::transfer, identifiers.back());
    }
    for (int index = 0; index < files; ++index) {
        download("q" + std::to_string(index), "q" + std::to_string(index));
    }
    auto heldTotal = [&] {
        std::size_t total = 0;
        for (const auto& identifier : identifiers) {
            total += host->heldCount(Step::transfer, identifier);
        }
        return total;
    };
    ASSERT_TRUE(pumpUntil([&] { return heldTotal() == 8; }));
    settle();
    ASSERT_EQ(host->begun().size(), 8U) << "eight run, four wait";

    // A finish and a cancel in the same turn free two places; a waiting
    // request cancelled leaves without an answer; the late answer of the
    // cancelled transfer starts nothing more.
    host->release(Step::transfer, identifiers[0]);
    managers.downloadManager->cancelDownload(ItemIdentifier(identifiers[1]));
    managers.downloadManager->cancelDownload(ItemIdentifier(identifiers[10]));
    ASSERT_TRUE(host->waitHeld(Step::transfer, identifiers[9]));
    settle();
    EXPECT_EQ(host->begun().size(), 10U);
    host->release(Step::transfer, identifiers[1]);
    ASSERT_TRUE(downloads.first("q1").has_value());
    settle();
    EXPECT_EQ(host->begun().size(), 10U);

    // Cancels of running transfers and finishes alternate until all ended.
    for (int index = 2; index < files; ++index) {
        if (index == 10) {
            continue;
        }
        ASSERT_TRUE(host->waitHeld(Step::transfer, identifiers[static_cast<std::size_t>(index)]));
        if (index % 3 == 0) {
            managers.downloadManager->cancelDownload(ItemIdentifier(identifiers[static_cast<std::size_t>(index)]));
        }
        host->release(Step::transfer, identifiers[static_cast<std::size_t>(index)]);
    }
    for (int index = 0; index < files; ++index) {
        if (index != 10) {
            ASSERT_TRUE(downloads.first("q" + std::to_string(index)).has_value()) << index;
        }
    }
    settle();

    std::vector<std::string> expectedOrder;
    for (int index = 0; index < files; ++index) {
        if (index != 10) {
            expectedOrder.push_back(identifiers[static_cast<std::size_t>(index)]);
        }
        EXPECT_EQ(downloads.count("q" + std::to_string(index)), index == 10 ? 0U : 1U) << index;
    }
    EXPECT_EQ(host->begun(), expectedOrder) << "first in, first out";
}

TEST_F(TransferInterleavingsTest, AnUploadsAnswerAndItsCancelMeetInEitherOrder)
{
    int index = 0;
    for (const Outcome outcome : {Outcome::success, Outcome::failure}) {
        for (const Order order : {Order::cancelFirst, Order::answerFirst}) {
            const std::string name = "up-" + std::to_string(index++) + ".bin";
            SCOPED_TRACE(name + ": " + describe(outcome, order));
            auto container = newLocalFile(name, randomContent(20 * 1024, static_cast<std::uint64_t>(index)));
            if (outcome == Outcome::failure) {
                failNextFileTransfer("POST");
            }
            host->hold(Step::transfer, name);
            upload(container, name);
            ASSERT_TRUE(host->waitHeld(Step::transfer, name));
            const ItemIdentifier localIdentifier = container->item().identifier();
            if (order == Order::cancelFirst) {
                managers.uploadManager->cancelUpload(localIdentifier);
                host->release(Step::transfer, name);
            } else {
                const bool succeeds = outcome == Outcome::success;
                if (succeeds) {
                    host->hold(Step::metadata, "*");
                }
                host->release(Step::transfer, name);
                if (succeeds) {
                    ASSERT_TRUE(host->waitHeld(Step::metadata, "*"));
                }
                managers.uploadManager->cancelUpload(localIdentifier);
                if (succeeds) {
                    host->release(Step::metadata, "*");
                }
            }
            const auto answer = uploads.first(name);
            ASSERT_TRUE(answer.has_value());
            settle();
            EXPECT_EQ(uploads.count(name), 1U);
            // After a cancel the answer may be the cancel or what the server
            // said; a failure that came before the cancel is reported as it was.
            const bool cancelled = !answer->has_value() && answer->error().kind() == SyncResolverError::Kind::canceled;
            if (outcome == Outcome::success) {
                EXPECT_TRUE(answer->has_value() || cancelled) << answer->error().description();
            } else {
                ASSERT_FALSE(answer->has_value());
                EXPECT_TRUE(order == Order::cancelFirst || !cancelled) << answer->error().description();
            }
            EXPECT_TRUE(pumpUntil([&] { return !managers.uploadManager->hasUploadingOrQueuedItems(); }));
        }
    }
}

TEST_F(TransferInterleavingsTest, AServerItemMadeForAFileDeletedMeanwhileGoesAgain)
{
    // The file is deleted (from disk and from the records, as the local-change
    // side does) while its creation is on the way: before the answer, with
    // the upload cancelled, or after it, while the queue asks for the item.
    int index = 0;
    for (const Order order : {Order::cancelFirst, Order::answerFirst}) {
        const std::string name = "gone-" + std::to_string(index++) + ".txt";
        SCOPED_TRACE(name + (order == Order::cancelFirst ? ": cancelled first" : ": answered first"));
        auto container = newLocalFile(name, "a small file, sent whole");
        const ItemIdentifier localIdentifier = container->item().identifier();
        auto deleteTheFile = [&] {
            ASSERT_TRUE(fs::remove(world->root / name));
            ASSERT_TRUE(world->persistence->deleteLocalItem(localIdentifier, true));
            managers.uploadManager->cancelUpload(localIdentifier);
        };
        host->hold(Step::transfer, name);
        upload(container, name);
        ASSERT_TRUE(host->waitHeld(Step::transfer, name));
        if (order == Order::cancelFirst) {
            deleteTheFile();
            host->release(Step::transfer, name);
        } else {
            host->hold(Step::metadata, "*");
            host->release(Step::transfer, name);
            ASSERT_TRUE(host->waitHeld(Step::metadata, "*"));
            deleteTheFile();
            host->release(Step::metadata, "*");
        }
        const auto answer = uploads.first(name);
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->has_value());
        settle();
        EXPECT_EQ(uploads.count(name), 1U);
        EXPECT_EQ(remoteIdentifier(name), "") << "the item made for the deleted file is still on the server";
        EXPECT_TRUE(pumpUntil([&] { return !managers.uploadManager->hasUploadingOrQueuedItems(); }));
    }

    // A large file is created empty, then filled block by block: it went
    // before the creation's answer came, and the cancel comes after it.
    {
        SCOPED_TRACE("a large file, gone before the answer of its creation");
        auto container = newLocalFile("gone-large.bin", randomContent(20 * 1024, 77));
        const ItemIdentifier localIdentifier = container->item().identifier();
        host->hold(Step::transfer, "gone-large.bin");
        upload(container, "gone-large");
        ASSERT_TRUE(host->waitHeld(Step::transfer, "gone-large.bin"));
        ASSERT_TRUE(fs::remove(world->root / "gone-large.bin"));
        ASSERT_TRUE(world->persistence->deleteLocalItem(localIdentifier, true));
        host->release(Step::transfer, "gone-large.bin");
        const auto answer = uploads.first("gone-large");
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->has_value());
        managers.uploadManager->cancelUpload(localIdentifier);
        EXPECT_EQ(remoteIdentifier("gone-large.bin"), "");
        EXPECT_TRUE(pumpUntil([&] { return !managers.uploadManager->hasUploadingOrQueuedItems(); }));
    }

    // A cancelled creation of a file that is still there leaves the item: the
    // next pass meets it by its name.
    auto kept = newLocalFile("kept.txt", "still here");
    host->hold(Step::transfer, "kept.txt");
    upload(kept, "kept");
    ASSERT_TRUE(host->waitHeld(Step::transfer, "kept.txt"));
    managers.uploadManager->cancelUpload(kept->item().identifier());
    host->release(Step::transfer, "kept.txt");
    ASSERT_TRUE(uploads.first("kept").has_value());
    EXPECT_NE(remoteIdentifier("kept.txt"), "");
}

TEST_F(TransferInterleavingsTest, ACreationIsKnownAtItsServerPlaceUntilItsAnswerIsRecorded)
{
    // The sync loop asks while it meets server files it has no record of: one
    // this queue is creating is not the server's new file.
    const auto home = serverItem(*host, SyncAPIItemIdentifier::path(""));
    ASSERT_NE(home, nullptr);
    const std::string homeIdentifier = home->remoteIdentifier();
    auto& uploader = *managers.uploadManager;
    for (const Outcome outcome : {Outcome::success, Outcome::failure}) {
        const std::string name = outcome == Outcome::success ? "made.txt" : "refused.txt";
        SCOPED_TRACE(name);
        auto container = newLocalFile(name, "a small file, sent whole");
        EXPECT_FALSE(uploader.isCreating(homeIdentifier, name));
        if (outcome == Outcome::failure) {
            failNextFileTransfer("POST");
        }
        host->hold(Step::transfer, name);
        if (outcome == Outcome::success) {
            host->hold(Step::metadata, "*");
        }
        upload(container, name);
        ASSERT_TRUE(host->waitHeld(Step::transfer, name));
        EXPECT_TRUE(uploader.isCreating(homeIdentifier, name));
        EXPECT_FALSE(uploader.isCreating(homeIdentifier, "other.txt"));
        EXPECT_FALSE(uploader.isCreating("another-folder", name));
        host->release(Step::transfer, name);
        if (outcome == Outcome::success) {
            // Answered, but the item not asked for and recorded yet.
            ASSERT_TRUE(host->waitHeld(Step::metadata, "*"));
            EXPECT_TRUE(uploader.isCreating(homeIdentifier, name));
            host->release(Step::metadata, "*");
        }
        const auto answer = uploads.first(name);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->has_value(), outcome == Outcome::success);
        EXPECT_FALSE(uploader.isCreating(homeIdentifier, name));
        const auto linked = world->persistence->fetchRemoteIdentifier(container->item().identifier());
        ASSERT_TRUE(linked.has_value());
        EXPECT_EQ(linked->has_value(), outcome == Outcome::success);
        EXPECT_TRUE(pumpUntil([&] { return !uploader.hasUploadingOrQueuedItems(); }));
    }
}

TEST_F(TransferInterleavingsTest, ALateEndOfACancelledUploadLeavesTheNextRequestForTheFileRunning)
{
    auto container = newLocalFile("late-up.bin", randomContent(16 * 1024, 9));
    const ItemIdentifier localIdentifier = container->item().identifier();
    host->hold(Step::transfer, "late-up.bin");
    host->hold(Step::transfer, "late-up.bin");
    upload(container, "cancelled");
    ASSERT_TRUE(host->waitHeld(Step::transfer, "late-up.bin"));
    managers.uploadManager->cancelUpload(localIdentifier);
    upload(container, "next");
    ASSERT_TRUE(host->waitHeld(Step::transfer, "late-up.bin", 2));

    host->release(Step::transfer, "late-up.bin");
    ASSERT_TRUE(uploads.first("cancelled").has_value());
    settle();
    EXPECT_TRUE(managers.uploadManager->isUploading(localIdentifier));
    upload(container, "third");
    const auto third = uploads.first("third");
    ASSERT_TRUE(third.has_value());
    ASSERT_FALSE(third->has_value());
    EXPECT_EQ(third->error().kind(), SyncResolverError::Kind::alreadyRunning);

    host->release(Step::transfer, "late-up.bin");
    ASSERT_TRUE(uploads.first("next").has_value());
    settle();
    for (const char* request : {"cancelled", "next", "third"}) {
        EXPECT_EQ(uploads.count(request), 1U) << request;
    }
}

} // namespace
} // namespace korvana::sync
