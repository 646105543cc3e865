// Upload packages and their manager against the service emulator over TLS,
// with real data files in a real upload folder: a file is created and then
// appended in chunks at the confirmed offset; time-outs and server errors
// restart the package up to the limit; a full storage deletes the partial
// file; a lost connection sends the same chunk again; a replacement carries
// its content in the PUT and falls back to creating a missing file.

#include <KorvanaBusiness/KorvanaAPIFacade.h>
#include <KorvanaBusiness/KorvanaConnectivityManager.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>
#include <KorvanaBusiness/QuotaManager.h>
#include <KorvanaBusiness/uploads/KvUploadManager.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>

#include <support/BusinessTestSupport.h>
#include <support/FakeReachability.h>

#include "support/EmulatorFixture.h"

#include <KorvanaEmulator/HeldAnswer.h>

#include <KorvanaAPI/KorvanaConnectivityManager.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <thread>

namespace korvana::business {
namespace {

std::string patternedBytes(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t index = 0; index < size; ++index) {
        bytes[index] = static_cast<char>((index * 131 + static_cast<std::size_t>(seed)) % 251);
    }
    return bytes;
}

class UploadPipelineTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        auto apiManager =
            std::shared_ptr<api::KorvanaManagerProtocol>(std::shared_ptr<void>(), &api::KorvanaManager::shared());
        connectivity =
            KorvanaConnectivityManager::create(std::make_shared<api::KorvanaConnectivityManager>(reachability));
        facade = std::make_shared<KorvanaAPIFacade>(connectivity, std::make_shared<OnlineAPIFacade>(apiManager),
                                                    std::make_shared<OfflineAPIFacade>(apiManager));
        KorvanaUploadPackage::setConnectivityManager(connectivity);
        uploads = folder / "Uploads";
        std::filesystem::create_directories(uploads);
        manager = makeManager(UploadManagerConfiguration::appUploads(false));
    }

    void TearDown() override
    {
        // Queue files are written on a queue of their own: the last write
        // ends before the test's folder goes.
        for (const auto& each : managers) {
            EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !each->queueWritePending(); },
                                                           std::chrono::seconds(30)));
        }
        EmulatorFixture::TearDown();
    }

    std::shared_ptr<KvUploadManager> makeManager(UploadManagerConfiguration configuration,
                                                 std::shared_ptr<QuotaManager> quota = nullptr,
                                                 UploadFolderSource uploadFolder = nullptr)
    {
        if (!uploadFolder) {
            uploadFolder = [folder = uploads] { return std::optional<std::filesystem::path>(folder); };
        }
        managers.push_back(KvUploadManager::make(std::move(configuration), facade, connectivity,
                                                 quota ? std::move(quota) : std::make_shared<KvQuotaManager>(facade),
                                                 std::move(uploadFolder)));
        return managers.back();
    }

    /// Pumps the main loop until no write of the owner's queue file is asked
    /// for or under way: the data files of finished items go after it.
    void waitWritten(const std::shared_ptr<KvUploadManager>& owner)
    {
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return !owner->queueWritePending(); },
                                                       std::chrono::seconds(30)));
    }

    std::shared_ptr<UploadItem> dataFile(const std::string& name, const std::string& content)
    {
        const auto path = uploads / ("copy-" + name);
        std::ofstream(path, std::ios::binary) << content;
        return UploadItem::make(path, uploads, name, false, UploadStatus::planned());
    }

    std::shared_ptr<KorvanaUploadPackage> package(std::vector<std::shared_ptr<UploadItem>> items,
                                                  const std::shared_ptr<KvUploadManager>& owner,
                                                  ItemExistBehavior onExist = ItemExistBehavior::error,
                                                  std::optional<std::uint64_t> chunkSize = std::nullopt)
    {
        CommonUploadInfo info;
        info.uploadModificationDate = std::chrono::system_clock::now();
        info.onExist = onExist;
        info.chunkSize = chunkSize;
        return KorvanaUploadPackage::make(std::move(items), info,
                                          KorvanaUploadDestination("/", BusinessTokenScope::userSpace()), owner,
                                          connectivity);
    }

    /// Queues the package and pumps the main loop until it has finished.
    UploadStatus run(const std::shared_ptr<KorvanaUploadPackage>& upload,
                     const std::shared_ptr<KvUploadManager>& owner)
    {
        EXPECT_TRUE(owner->add(upload, UploadPriority::high).has_value());
        return waitFinished(upload);
    }

    UploadStatus waitFinished(const std::shared_ptr<KorvanaUploadPackage>& upload)
    {
        const bool finished = platform::RunLoop::main().runUntil(
            [&] { return upload->status().isFinished() && !upload->hasRequestInFlight(); },
            std::chrono::seconds(120));
        EXPECT_TRUE(finished) << upload->debugDescription();
        // Reports already queued for the main loop run before the test reads.
        platform::RunLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(50));
        return upload->status();
    }

    std::size_t patches() const { return server.callCount("PATCH", "file"); }

    /// Holds the answer to the next `method` call of "file" (and with it the
    /// server's thread) until the test releases it.
    std::shared_ptr<emulator::HeldAnswer> holdNext(const std::string& method)
    {
        auto held = std::make_shared<emulator::HeldAnswer>();
        emulator::FaultRule rule;
        rule.method = method;
        rule.pathPattern = "file";
        rule.times = 1;
        rule.afterServing = [held] { held->hold(); };
        server.injectFault(rule);
        return held;
    }

    std::shared_ptr<testing::FakeReachability> reachability = std::make_shared<testing::FakeReachability>();
    std::shared_ptr<KorvanaConnectivityManager> connectivity;
    std::shared_ptr<KorvanaAPIFacade> facade;
    std::filesystem::path uploads;
    std::vector<std::shared_ptr<KvUploadManager>> managers;
    std::shared_ptr<KvUploadManager> manager;
};

TEST_F(UploadPipelineTest, aFileIsCreatedAndSentInChunksOfTheConfiguredSize)
{
    struct Case {
        std::size_t size;
        std::optional<std::uint64_t> chunkSize;
        AppRunContext context;
        std::size_t patches;
    };
    const std::vector<Case> cases{
        {12582912, std::nullopt, AppRunContext::foreground, 3},
        {12582912, 1000000, AppRunContext::foreground, 13},
        {3 * 1048576 + 5, std::nullopt, AppRunContext::backgroundTask, 4},
        {0, std::nullopt, AppRunContext::foreground, 0},
    };
    int index = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(index);
        const auto name = "file-" + std::to_string(index++) + ".bin";
        const auto content = patternedBytes(each.size, static_cast<char>(index));
        manager->setRunContext(each.context);
        const auto before = patches();
        const auto creates = server.callCount("POST", "file");
        auto item = dataFile(name, content);
        const auto copy = *item->dataFileURL();
        const auto upload = package({item}, manager, ItemExistBehavior::error, each.chunkSize);
        EXPECT_EQ(run(upload, manager), UploadStatus::completed());
        EXPECT_EQ(server.callCount("POST", "file") - creates, 1U);
        EXPECT_EQ(patches() - before, each.patches);
        EXPECT_EQ(server.fileContent(userId, "/" + name), content);
        waitWritten(manager);
        EXPECT_FALSE(std::filesystem::exists(copy)) << "the data copy goes once the file is uploaded";
    }
}

TEST_F(UploadPipelineTest, aChunkWhoseConnectionDropsIsSentAgainFromItsConfirmedStart)
{
    emulator::FaultRule drop;
    drop.method = "PATCH";
    drop.pathPattern = "file";
    drop.truncateBodyAfter = 0;
    drop.dropConnection = true;
    // The whole chunk has gone out, and been reported sent, before the link
    // drops.
    drop.delay = std::chrono::milliseconds(1000);
    drop.times = 1;
    drop.period = 2;
    server.injectFault(drop);
    const auto content = patternedBytes(12582912, 7);
    const auto upload = package({dataFile("dropped.bin", content)}, manager);
    EXPECT_EQ(run(upload, manager), UploadStatus::completed());
    // The second chunk went twice: the bytes reported sent of the dropped
    // request never moved the offset.
    EXPECT_EQ(patches(), 4U);
    EXPECT_EQ(server.fileContent(userId, "/dropped.bin"), content);
    EXPECT_EQ(upload->retryCount(), 0);
}

TEST_F(UploadPipelineTest, serverErrorsRestartThePackageUpToTheLimit)
{
    struct Case {
        UploadManagerConfiguration configuration;
        int failures;
        UploadStatus::Base end;
        int retries;
    };
    const std::vector<Case> cases{
        {UploadManagerConfiguration::appUploads(false), 4, UploadStatus::Base::failed, 3},
        {UploadManagerConfiguration::appUploads(false), 1, UploadStatus::Base::completed, 1},
        {UploadManagerConfiguration::backupUploads(), 2, UploadStatus::Base::failed, 1},
    };
    int index = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(index);
        server.clearFaults();
        emulator::FaultRule unavailable;
        unavailable.method = "PATCH";
        unavailable.pathPattern = "file";
        unavailable.status = index == 2 ? 500 : 503;
        unavailable.times = each.failures;
        server.injectFault(unavailable);
        const auto owner = makeManager(each.configuration);
        const auto name = "retried-" + std::to_string(index++) + ".bin";
        const auto content = patternedBytes(6000000, 3);
        const auto upload = package({dataFile(name, content)}, owner);
        const auto status = run(upload, owner);
        EXPECT_EQ(status.base(), each.end) << status.description();
        EXPECT_EQ(upload->retryCount(), each.retries);
        if (each.end == UploadStatus::Base::completed) {
            EXPECT_EQ(server.fileContent(userId, "/" + name), content);
        }
    }
}

TEST_F(UploadPipelineTest, theQuotaIsAskedFromTenMebibytesLeftAndARefusalFailsEveryItemOfThePackage)
{
    // One byte below the threshold the server is not asked: the account has
    // room for the file, though not for the check's margin.
    const auto metaCalls = server.callCount("GET", "meta");
    server.setQuota(userId, 10485759);
    const auto below = package({dataFile("below.bin", patternedBytes(10485759, 1))}, manager);
    EXPECT_EQ(run(below, manager), UploadStatus::completed());
    EXPECT_EQ(server.callCount("GET", "meta"), metaCalls);

    // At the threshold it is: 10485760 bytes need twice that much free. One
    // byte less fails every item of the package, without a request to send.
    const std::uint64_t used = 10485759;
    server.setQuota(userId, used + 20971519);
    const auto posts = server.callCount("POST", "file");
    const auto items = std::vector<std::shared_ptr<UploadItem>>{
        dataFile("at.bin", patternedBytes(10485756, 2)), dataFile("second.bin", "22"), dataFile("third.bin", "33")};
    const auto at = package(items, manager);
    ASSERT_EQ(run(at, manager), UploadStatus::failed());
    EXPECT_EQ(server.callCount("GET", "meta"), metaCalls + 1);
    EXPECT_EQ(server.callCount("POST", "file"), posts);
    EXPECT_EQ(at->retryCount(), 0) << "a full storage is not retried";
    for (const auto& item : items) {
        const auto status = item->status();
        ASSERT_EQ(status, UploadStatus::failed()) << item->name();
        ASSERT_TRUE(status.error().has_value());
        EXPECT_EQ(status.error()->kind(), UploadError::Kind::insufficientStorage) << item->name();
        EXPECT_TRUE(std::filesystem::exists(*item->dataFileURL())) << "the copy waits for a restart";
    }

    // With exactly the margin free the restarted package goes through.
    server.setQuota(userId, used + 20971520);
    at->restart();
    EXPECT_EQ(waitFinished(at), UploadStatus::completed());
    EXPECT_EQ(server.callCount("GET", "meta"), metaCalls + 2);
    EXPECT_EQ(server.fileContent(userId, "/third.bin"), "33");
}

/// The account's quota as the test tells it, on the thread it answers on.
class AnsweredQuotaProvider final : public KvQuotaManagerProvider {
public:
    CancelHandle currentQuota(BusinessCompletion<Quota> completion) override
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(completion);
        return nullptr;
    }
    bool asked() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(pending_);
    }
    void answer(const Quota& quota)
    {
        BusinessCompletion<Quota> completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::exchange(pending_, nullptr);
        }
        completion(quota);
    }

private:
    mutable std::mutex mutex_;
    BusinessCompletion<Quota> pending_;
};

TEST_F(UploadPipelineTest, thePackageGoesOnAfterTheQuotaCheckOnTheMainQueue)
{
    const auto provider = std::make_shared<AnsweredQuotaProvider>();
    const auto owner =
        makeManager(UploadManagerConfiguration::appUploads(false), std::make_shared<KvQuotaManager>(0, provider));
    const auto content = patternedBytes(10485760, 3);
    const auto upload = package({dataFile("checked.bin", content)}, owner);
    ASSERT_TRUE(owner->add(upload, UploadPriority::high).has_value());
    ASSERT_TRUE(provider->asked());
    // Told on a thread of its own while the main queue waits: nothing of the
    // package may run there.
    std::thread([&] { provider->answer(Quota{1LL << 40, 0, 1LL << 40}); }).join();
    EXPECT_FALSE(upload->hasRequestInFlight());
    EXPECT_EQ(waitFinished(upload), UploadStatus::completed());
    EXPECT_EQ(server.fileContent(userId, "/checked.bin"), content);
}

TEST_F(UploadPipelineTest, aManualRestartKeepsTheRetryCount)
{
    emulator::FaultRule unavailable;
    unavailable.method = "PATCH";
    unavailable.pathPattern = "file";
    unavailable.status = 503;
    unavailable.times = 5;
    server.injectFault(unavailable);
    const auto content = patternedBytes(6000000, 5);
    const auto upload = package({dataFile("restarted.bin", content)}, manager);
    EXPECT_EQ(run(upload, manager), UploadStatus::failed());
    EXPECT_EQ(upload->retryCount(), 3);
    EXPECT_EQ(patches(), 4U);

    // The user's restart is no automatic one: the count stays, so the next
    // server error is not retried.
    upload->restart();
    EXPECT_EQ(waitFinished(upload), UploadStatus::failed());
    EXPECT_EQ(upload->retryCount(), 3);
    EXPECT_EQ(patches(), 5U);

    upload->restart();
    EXPECT_EQ(waitFinished(upload), UploadStatus::completed());
    EXPECT_EQ(upload->retryCount(), 3);
    EXPECT_EQ(server.fileContent(userId, "/restarted.bin"), content);
}

TEST_F(UploadPipelineTest, aFullStorageOnAChunkDeletesThePartialFileAndIsNotRetried)
{
    emulator::FaultRule full;
    full.method = "PATCH";
    full.pathPattern = "file";
    full.status = 507;
    full.times = 1;
    full.period = 2;
    server.injectFault(full);
    const auto upload = package({dataFile("full.bin", patternedBytes(12582912, 1))}, manager);
    const auto status = run(upload, manager);
    ASSERT_EQ(status, UploadStatus::failed());
    ASSERT_TRUE(status.error().has_value());
    EXPECT_EQ(status.error()->kind(), UploadError::Kind::insufficientStorage);
    EXPECT_EQ(upload->retryCount(), 0);
    EXPECT_FALSE(upload->items().front()->fileIdentifier().has_value());
    EXPECT_FALSE(server.fileContent(userId, "/full.bin").has_value()) << "the partial file was deleted";
}

TEST_F(UploadPipelineTest, aPausedChunkIsSentAgainAfterResume)
{
    emulator::FaultRule slow;
    slow.method = "PATCH";
    slow.pathPattern = "file";
    slow.delay = std::chrono::milliseconds(3000);
    slow.times = 1;
    slow.period = 2;
    server.injectFault(slow);
    const auto content = patternedBytes(12582912, 9);
    const auto upload = package({dataFile("paused.bin", content)}, manager);
    ASSERT_TRUE(manager->add(upload, UploadPriority::high).has_value());
    const auto& item = upload->items().front();
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return item->progress().completedUnitCount() == 5242880 && upload->hasRequestInFlight(); },
        std::chrono::seconds(60)));
    upload->pause();
    EXPECT_EQ(upload->status(), UploadStatus::paused());
    platform::RunLoop::main().runUntil([&] { return !upload->hasRequestInFlight(); }, std::chrono::seconds(10));
    EXPECT_EQ(item->progress().completedUnitCount(), 5242880U) << "the cancelled chunk confirmed nothing";
    upload->resume();
    manager->resumePausedUploads();
    EXPECT_EQ(waitFinished(upload), UploadStatus::completed());
    EXPECT_EQ(server.fileContent(userId, "/paused.bin"), content);
}

TEST_F(UploadPipelineTest, aPauseLetsTheCreateRequestEndSoTheResumedUploadDoesNotCreateTheFileTwice)
{
    // The server has created the file when the pause comes; its answer is
    // held until then.
    const auto held = holdNext("POST");
    const auto content = patternedBytes(6000000, 6);
    const auto upload = package({dataFile("paused-create.bin", content)}, manager);
    ASSERT_TRUE(manager->add(upload, UploadPriority::high).has_value());
    const bool arrived = platform::RunLoop::main().runUntil([&] { return held->arrived(); }, std::chrono::seconds(60));
    upload->pause();
    held->release();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(upload->status(), UploadStatus::paused());
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return !upload->hasRequestInFlight(); },
                                                   std::chrono::seconds(60)));
    EXPECT_EQ(upload->status(), UploadStatus::paused());
    upload->resume();
    EXPECT_EQ(waitFinished(upload), UploadStatus::completed());
    EXPECT_EQ(server.callCount("POST", "file"), 1U);
    EXPECT_EQ(server.fileContent(userId, "/paused-create.bin"), content);
}

TEST_F(UploadPipelineTest, aCreateWhoseAnswerIsLostGoesOnIntoTheFileItMade)
{
    // The server creates the file, and the connection drops before its
    // answer: the repeated create finds the name taken by that very file.
    emulator::FaultRule cut;
    cut.method = "POST";
    cut.pathPattern = "file";
    cut.truncateBodyAfter = 0;
    cut.times = 1;
    server.injectFault(cut);
    const auto content = patternedBytes(6000000, 8);
    const auto upload = package({dataFile("unanswered.bin", content)}, manager);
    EXPECT_EQ(run(upload, manager), UploadStatus::completed());
    EXPECT_EQ(server.callCount("POST", "file"), 2U);
    EXPECT_EQ(patches(), 2U);
    EXPECT_EQ(server.fileContent(userId, "/unanswered.bin"), content);
    EXPECT_FALSE(upload->items().front()->createSent());
}

TEST_F(UploadPipelineTest, aTakenNameThatIsNotTheFileOfAnUnansweredCreateStillFails)
{
    struct Case {
        const char* name;
        std::string onServer;
        /// Seconds between the server file's time and the upload's.
        int mtimeShift;
        bool createSent;
        UploadStatus expected;
    };
    const std::vector<Case> cases{
        {"own-empty.bin", "", 0, true, UploadStatus::completed()},
        {"someone-elses-content.bin", "theirs", 0, true, UploadStatus::failed()},
        {"empty-at-another-time.bin", "", 100, true, UploadStatus::failed()},
        {"never-sent.bin", "", 0, false, UploadStatus::failed()},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto existing = put(each.name, each.onServer);
        ASSERT_TRUE(existing.has_value());
        const auto mtime = (*existing)["mtime"].get<std::int64_t>();
        std::ofstream(uploads / ("copy-" + std::string(each.name)), std::ios::binary) << "mine";
        UploadPackageRecord record;
        record.label = each.name;
        record.uploadModificationDate = std::chrono::system_clock::time_point(std::chrono::seconds(mtime + each.mtimeShift));
        record.created = record.uploadModificationDate;
        record.parentDirectory = StringIdentifierOrPath::path("/");
        record.identifier = Identifier<UUID>{UUID::random()};
        record.items = {std::make_shared<UploadItem>("copy-" + std::string(each.name), false, uploads, each.name,
                                                     std::nullopt, 4, 0, UploadStatus::planned(), std::nullopt,
                                                     each.createSent)};
        const auto upload = KorvanaUploadPackage::make(std::move(record), manager);
        EXPECT_EQ(run(upload, manager), each.expected) << upload->debugDescription();
        EXPECT_EQ(server.fileContent(userId, std::string("/") + each.name),
                  each.expected == UploadStatus::completed() ? std::string("mine") : each.onServer);
    }
}

TEST_F(UploadPipelineTest, aChunkResumedBeforeItsCancelledAnswerCameIsSentAgain)
{
    const auto held = holdNext("PATCH");
    const auto content = patternedBytes(6000000, 7);
    const auto upload = package({dataFile("flapped.bin", content)}, manager);
    ASSERT_TRUE(manager->add(upload, UploadPriority::high).has_value());
    const bool arrived = platform::RunLoop::main().runUntil([&] { return held->arrived(); }, std::chrono::seconds(60));
    // A link that flaps: paused and resumed before the cancelled request has
    // answered.
    upload->pause();
    upload->resume();
    held->release();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(waitFinished(upload), UploadStatus::completed());
    EXPECT_EQ(server.fileContent(userId, "/flapped.bin"), content);
}

TEST_F(UploadPipelineTest, aReplacementCarriesItsContentAndAMissingFileIsCreated)
{
    const auto backup = makeManager(UploadManagerConfiguration::backupUploads());
    // A new archive: the PUT finds no file (403), the file is created and
    // appended.
    const auto fresh = patternedBytes(7000000, 4);
    const auto created = package({dataFile("archive.zip", fresh)}, backup, ItemExistBehavior::override);
    EXPECT_EQ(run(created, backup), UploadStatus::completed());
    EXPECT_FALSE(std::filesystem::exists(uploads / "copy-archive.zip"))
        << "a manager that saves no queue removes the copy at once";
    EXPECT_FALSE(std::filesystem::exists(uploads / "upload.queue"));
    EXPECT_EQ(server.callCount("PUT", "file"), 1U);
    EXPECT_EQ(server.callCount("POST", "file"), 1U);
    EXPECT_EQ(patches(), 2U);
    EXPECT_EQ(server.fileContent(userId, "/archive.zip"), fresh);

    // Replacing it sends the whole content in one PUT.
    const auto newer = patternedBytes(7000000, 5);
    const auto replaced = package({dataFile("archive.zip", newer)}, backup, ItemExistBehavior::override);
    EXPECT_EQ(run(replaced, backup), UploadStatus::completed());
    EXPECT_EQ(server.callCount("PUT", "file"), 2U);
    EXPECT_EQ(patches(), 2U);
    EXPECT_EQ(server.fileContent(userId, "/archive.zip"), newer);

    // A replacement cancelled on its way leaves the archive as it was.
    emulator::FaultRule slow;
    slow.method = "PUT";
    slow.pathPattern = "file";
    slow.delay = std::chrono::milliseconds(3000);
    slow.status = 500;
    slow.times = 1;
    server.injectFault(slow);
    const auto cancelled = package({dataFile("archive.zip", patternedBytes(7000000, 6))}, backup,
                                   ItemExistBehavior::override);
    ASSERT_TRUE(backup->add(cancelled, UploadPriority::high).has_value());
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return cancelled->hasRequestInFlight(); },
                                                   std::chrono::seconds(30)));
    cancelled->cancel();
    EXPECT_EQ(waitFinished(cancelled), UploadStatus::cancelled());
    EXPECT_EQ(server.fileContent(userId, "/archive.zip"), newer);
}

TEST_F(UploadPipelineTest, aLoadedQueueContinuesFromTheSavedOffsetAndCompletesOnlyWhatTheServerHas)
{
    const auto whole = patternedBytes(12582912, 2);
    const auto sent = put("partial.bin", whole.substr(0, 5242880));
    ASSERT_TRUE(sent.has_value());
    const auto write = [&](const std::string& copy, const std::string& content) {
        std::ofstream(uploads / copy, std::ios::binary) << content;
    };
    write("copy-partial", whole);
    write("copy-never", "never");
    write("copy-done", "done!");
    UploadPackageRecord record;
    record.label = "saved";
    record.uploadModificationDate = std::chrono::system_clock::now();
    record.created = record.uploadModificationDate;
    record.parentDirectory = StringIdentifierOrPath::path("/");
    record.identifier = Identifier<UUID>{UUID::random()};
    record.items = {
        std::make_shared<UploadItem>("copy-done", false, uploads, "done.bin", ItemIdentifier{"1"}, 5, 5,
                                     UploadStatus::active(), std::nullopt),
        std::make_shared<UploadItem>("copy-partial", false, uploads, "partial.bin",
                                     ItemIdentifier{(*sent)["id"].get<std::string>()}, whole.size(), 5242880,
                                     UploadStatus::active(), std::nullopt),
        // Counted as sent but never created on the server: it is no upload
        // that ended, and its only copy stays until it is sent.
        std::make_shared<UploadItem>("copy-never", false, uploads, "never.bin", std::nullopt, 5, 5,
                                     UploadStatus::planned(), std::nullopt),
    };
    std::ofstream(uploads / "upload.queue", std::ios::binary)
        << encodeUploadQueueFile({{UploadPriority::high, {record}}});

    const auto patchesBefore = patches();
    ASSERT_TRUE(manager->loadQueue(uploads / "upload.queue").has_value());
    ASSERT_EQ(manager->queue().size(), 1U);
    const auto loaded = std::dynamic_pointer_cast<KorvanaUploadPackage>(manager->queue().front());
    EXPECT_EQ(waitFinished(loaded), UploadStatus::completed());
    EXPECT_EQ(patches() - patchesBefore, 3U) << "two chunks from the saved offset, one for the file never created";
    EXPECT_EQ(server.fileContent(userId, "/partial.bin"), whole);
    EXPECT_EQ(server.fileContent(userId, "/never.bin"), "never");
    waitWritten(manager);
    for (const auto* copy : {"copy-done", "copy-partial", "copy-never"}) {
        EXPECT_FALSE(std::filesystem::exists(uploads / copy)) << copy;
    }
}

/// Counts, at every state change, the active packages the manager's limit
/// covers (mandatory ones are beyond it) and keeps the largest count seen
/// above the bound the test expects.
class LimitWatchingSubscriber final : public UploadSubscriber {
public:
    explicit LimitWatchingSubscriber(const std::shared_ptr<KvUploadManager>& manager) : manager_(manager) {}

    Identifier<UUID> identifier() const override { return identifier_; }
    UploadSubscriberReportingOptions uploadSubscriberReportingOptions() const override
    {
        return UploadSubscriberReportingOptions::none();
    }
    void uploadStateChanged(const std::shared_ptr<Uploadable>&) override
    {
        const auto manager = manager_.lock();
        if (!manager) {
            return;
        }
        const auto all = manager->queue();
        const auto active = static_cast<int>(std::ranges::count_if(all, [](const auto& upload) {
            return upload->status() == UploadStatus::active() && upload->label() != "mandatory";
        }));
        if (active > bound) {
            excess = std::max(excess, active);
        }
    }
    void uploadProgressChanged(const std::shared_ptr<Uploadable>&) override {}

    // Main queue only, as the reports.
    int bound = 3;
    int excess = 0;

private:
    Identifier<UUID> identifier_{UUID::random()};
    // Weak: the manager holds its subscribers.
    std::weak_ptr<KvUploadManager> manager_;
};

TEST_F(UploadPipelineTest, aPackageResumedBeyondTheLimitWaitsForTheManagerWhenItsCancelledAnswerComes)
{
    auto configuration = UploadManagerConfiguration::appUploads(false);
    configuration.concurrentUploadsWiFi = 1;
    configuration.concurrentUploadsCellular = 1;
    const auto owner = makeManager(configuration);
    const auto watcher = std::make_shared<LimitWatchingSubscriber>(owner);
    watcher->bound = 1;
    ASSERT_TRUE(owner->addSubscriber(watcher).has_value());
    // The first package's chunk is held, and with it the server's thread:
    // the second package's create waits too, so it stays active.
    const auto chunk = holdNext("PATCH");
    const auto content = patternedBytes(6000000, 8);
    const auto first = package({dataFile("first.bin", content)}, owner);
    const auto second = package({dataFile("second.bin", "second")}, owner);
    ASSERT_TRUE(owner->add(first, UploadPriority::high).has_value());
    ASSERT_TRUE(owner->add(second, UploadPriority::high).has_value());
    const bool arrived = platform::RunLoop::main().runUntil([&] { return chunk->arrived(); }, std::chrono::seconds(60));
    // The pause frees the slot for the second package; the first, resumed
    // before its cancelled chunk has answered, waits for the slot.
    first->pause();
    first->resume();
    EXPECT_EQ(second->status(), UploadStatus::active());
    const bool answered =
        platform::RunLoop::main().runUntil([&] { return !first->hasRequestInFlight(); }, std::chrono::seconds(60));
    EXPECT_EQ(first->status(), UploadStatus::planned()) << first->debugDescription();
    EXPECT_EQ(second->status(), UploadStatus::active());
    chunk->release();
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(answered);
    EXPECT_EQ(waitFinished(first), UploadStatus::completed());
    EXPECT_EQ(waitFinished(second), UploadStatus::completed());
    EXPECT_EQ(watcher->excess, 0) << "the first package ran beside the second beyond the limit";
    EXPECT_EQ(server.fileContent(userId, "/first.bin"), content);
}

TEST_F(UploadPipelineTest, theLimitHoldsUnderMixedPrioritiesBigFilesAndConnectivityFlips)
{
    using Status = platform::NetworkReachability::Status;
    ASSERT_TRUE(connectivity->add(KvUploadManager::connectivitySubscriber(manager)).has_value());
    const auto watcher = std::make_shared<LimitWatchingSubscriber>(manager);
    ASSERT_TRUE(manager->addSubscriber(watcher).has_value());
    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<std::shared_ptr<KorvanaUploadPackage>> all;
    const auto queue = [&](const std::string& name, std::size_t size, UploadPriority priority) {
        sent.emplace_back(name, patternedBytes(size, static_cast<char>(sent.size())));
        // Big files ask for the quota first and go in several chunks.
        all.push_back(package({dataFile(name, sent.back().second)}, manager, ItemExistBehavior::error, 2097152));
        ASSERT_TRUE(manager->add(all.back(), priority).has_value());
    };
    for (int index = 0; index < 3; ++index) {
        queue("big-" + std::to_string(index), 11 * 1048576 + index, UploadPriority::low);
        queue("small-" + std::to_string(index), 1000 + index, UploadPriority::high);
        queue("other-" + std::to_string(index), 3000 + index, UploadPriority::low);
    }
    queue("mandatory", 3 * 1048576, UploadPriority::mandatory);
    const auto completed = [&] {
        return std::ranges::count_if(all, [](const auto& upload) { return upload->status() == UploadStatus::completed(); });
    };
    const auto settled = [&] {
        return std::ranges::none_of(all, [](const auto& upload) {
            return upload->status() == UploadStatus::active() || upload->hasRequestInFlight();
        });
    };
    // The reachability reports arrive on a thread of their own, as the
    // system's do.
    const auto flip = [&](Status status) { std::thread([&] { reachability->report(status); }).join(); };
    const auto waitFor = [](const std::function<bool()>& condition) {
        return platform::RunLoop::main().runUntil(condition, std::chrono::seconds(60));
    };

    ASSERT_TRUE(waitFor([&] { return completed() >= 2; }));
    flip(Status::notReachable);
    ASSERT_TRUE(waitFor(settled)) << "offline pauses every upload";
    watcher->bound = 2;
    flip(Status::reachableCellular);
    ASSERT_TRUE(waitFor([&] { return completed() >= 5; }));
    flip(Status::notReachable);
    ASSERT_TRUE(waitFor(settled));
    watcher->bound = 3;
    flip(Status::reachableEthernetOrWiFi);
    // A flapping link: online again before the pauses of going offline have
    // been carried out.
    ASSERT_TRUE(waitFor([&] { return completed() >= 7; }));
    flip(Status::notReachable);
    flip(Status::reachableEthernetOrWiFi);
    const auto describe = [&] {
        std::string text;
        for (const auto& upload : all) {
            text += upload->debugDescription() + (upload->hasRequestInFlight() ? " in flight\n" : "\n");
        }
        return text;
    };
    ASSERT_TRUE(waitFor([&] { return completed() == static_cast<std::ptrdiff_t>(all.size()) && settled(); }))
        << describe();
    EXPECT_EQ(watcher->excess, 0) << "more uploads ran than the connection allows";
    for (const auto& [name, content] : sent) {
        EXPECT_EQ(server.fileContent(userId, "/" + name), content) << name;
    }
}

/// Uploads whose chunks the emulator holds until the test lets them go, so
/// that they stay active while the test looks at the manager. The manager
/// hears of connectivity changes as the provider subscribes it.
class UploadManagerPolicyTest : public UploadPipelineTest {
protected:
    void SetUp() override
    {
        UploadPipelineTest::SetUp();
        ASSERT_TRUE(connectivity->add(KvUploadManager::connectivitySubscriber(manager)).has_value());
        emulator::FaultRule held;
        held.method = "PATCH";
        held.pathPattern = "file";
        held.afterServing = [gate = gate] {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
        };
        server.injectFault(held);
    }
    void TearDown() override
    {
        release();
        UploadPipelineTest::TearDown();
    }

    void release()
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->opened.notify_all();
    }

    std::shared_ptr<KorvanaUploadPackage> small(const std::string& name)
    {
        return package({dataFile(name, "xy")}, manager);
    }

    std::vector<std::string> labels(UploadStatus status)
    {
        std::vector<std::string> names;
        for (const auto& upload : manager->queue()) {
            if (upload->status() == status) {
                names.push_back(upload->label());
            }
        }
        return names;
    }

    void waitFor(const std::function<bool()>& condition)
    {
        EXPECT_TRUE(platform::RunLoop::main().runUntil(condition, std::chrono::seconds(60)));
    }

    void waitAllFinished()
    {
        waitFor([&] {
            const auto all = manager->queue();
            return std::ranges::all_of(all, [](const auto& upload) { return upload->status().isFinished(); });
        });
    }

    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(UploadManagerPolicyTest, startsWithinTheConnectionsLimitInPriorityOrderAndMandatoryBeyondIt)
{
    using Status = platform::NetworkReachability::Status;
    ASSERT_EQ(manager->concurrentUploads(), 3);
    for (const auto* name : {"low-1", "low-2"}) {
        ASSERT_TRUE(manager->add(small(name), UploadPriority::low).has_value());
    }
    reachability->report(Status::reachableCellular);
    waitFor([&] { return manager->concurrentUploads() == 2; });
    for (const auto* name : {"high-1", "high-2", "high-3", "high-4", "high-5"}) {
        ASSERT_TRUE(manager->add(small(name), UploadPriority::high).has_value());
    }
    // 2 active and 5 planned: none starts on cellular.
    EXPECT_EQ(labels(UploadStatus::active()), (std::vector<std::string>{"low-1", "low-2"}));
    reachability->report(Status::reachableEthernetOrWiFi);
    waitFor([&] { return manager->concurrentUploads() == 3; });
    // The next start takes one more, the first in priority order.
    const auto hidden = small("hidden");
    hidden->setOptions(UploadOptions::hiddenUpload());
    ASSERT_TRUE(manager->add(hidden, UploadPriority::low).has_value());
    EXPECT_EQ(labels(UploadStatus::active()), (std::vector<std::string>{"high-1", "low-1", "low-2"}));
    const auto mandatory = small("mandatory");
    ASSERT_TRUE(manager->add(mandatory, UploadPriority::mandatory).has_value());
    EXPECT_EQ(mandatory->status(), UploadStatus::active()) << "mandatory uploads are not limited";
    EXPECT_EQ(labels(UploadStatus::active()).size(), 4U);
    release();
    waitAllFinished();
    waitFor([&] { return !manager->priority(*hidden).has_value(); });
    EXPECT_EQ(labels(UploadStatus::completed()).size(), 8U);
    EXPECT_EQ(server.fileContent(userId, "/high-5"), "xy");
}

TEST_F(UploadManagerPolicyTest, offlinePausesAndOnlineRestartsFailedThenResumesPaused)
{
    using Status = platform::NetworkReachability::Status;
    const auto first = small("first");
    const auto second = small("second");
    // A failed one waits for the connection to come back.
    second->items().front()->setStatus(UploadStatus::failed(UploadError::notFound()));
    ASSERT_TRUE(manager->add(first, UploadPriority::high).has_value());
    ASSERT_TRUE(manager->add(second, UploadPriority::high).has_value());
    waitFor([&] { return first->items().front()->fileIdentifier().has_value(); });
    reachability->report(Status::notReachable);
    waitFor([&] { return first->status() == UploadStatus::paused() && !first->hasRequestInFlight(); });
    EXPECT_EQ(second->status(), UploadStatus::failed());
    release();
    reachability->report(Status::reachableEthernetOrWiFi);
    waitAllFinished();
    EXPECT_EQ(first->status(), UploadStatus::completed());
    EXPECT_EQ(second->status(), UploadStatus::completed());
    EXPECT_EQ(server.fileContent(userId, "/first"), "xy");
    EXPECT_EQ(server.fileContent(userId, "/second"), "xy");
}

TEST_F(UploadManagerPolicyTest, theQueueFileKeepsOnlyConfirmedBytesWhileAChunkIsOnItsWay)
{
    const auto content = patternedBytes(12582912, 8);
    const auto big = package({dataFile("big.bin", content)}, manager);
    ASSERT_TRUE(manager->add(big, UploadPriority::high).has_value());
    const auto& item = big->items().front();
    // The first chunk is sent whole and reported sent; the server holds its
    // answer.
    waitFor([&] { return item->progress().inFlightUnitCount() >= 5000000; });
    EXPECT_EQ(item->progress().completedUnitCount(), 0U);
    ASSERT_TRUE(manager->add(small("other"), UploadPriority::low).has_value());
    std::ifstream file(uploads / "upload.queue", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto saved = decodeUploadQueueFile(text, manager.get());
    ASSERT_TRUE(saved.has_value()) << saved.error().description();
    std::optional<std::uint64_t> savedOffset;
    for (const auto& [priority, records] : *saved) {
        for (const auto& record : records) {
            if (record.label == "big.bin") {
                savedOffset = record.items.front()->progress().completedUnitCount();
            }
        }
    }
    EXPECT_EQ(savedOffset, 0U) << "a process ended now starts the file again from byte 0, without a gap";
    release();
    waitAllFinished();
    EXPECT_EQ(server.fileContent(userId, "/big.bin"), content);
}

TEST_F(UploadManagerPolicyTest, aBurstOfChangesIsSavedInAFewWritesOfTheLatestQueue)
{
    // Each add asks for a save; written one by one, the queue file would be
    // rewritten 100 times at a growing size.
    constexpr std::size_t count = 100;
    for (std::size_t index = 0; index < count; ++index) {
        ASSERT_TRUE(manager->add(small("burst-" + std::to_string(index)), UploadPriority::low).has_value());
    }
    std::string text;
    const auto savedAll = [&] {
        std::ifstream file(uploads / "upload.queue", std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        const auto saved = decodeUploadQueueFile(text, manager.get());
        std::size_t packages = 0;
        for (const auto& [priority, records] : saved.value_or(UploadQueueFileContents{})) {
            packages += records.size();
        }
        return packages == count;
    };
    waitFor(savedAll);
    EXPECT_LE(manager->queueBytesWritten(), 10 * text.size())
        << "the queue was written about once per change instead of once per burst";
    release();
    waitAllFinished();
}

TEST_F(UploadManagerPolicyTest, theQueueFileEndsWithTheLastStateOnceTheChangesStop)
{
    // Saves asked while a write runs or waits for its turn fold into later
    // writes; the last change of all must still reach the file.
    constexpr std::size_t count = 30;
    for (std::size_t index = 0; index < count; ++index) {
        ASSERT_TRUE(manager->add(small("last-" + std::to_string(index)), UploadPriority::low).has_value());
    }
    release();
    waitAllFinished();
    waitFor([&] { return !manager->queueWritePending(); });
    std::ifstream file(uploads / "upload.queue", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto saved = decodeUploadQueueFile(text, manager.get());
    ASSERT_TRUE(saved.has_value()) << text;
    std::size_t completed = 0;
    for (const auto& [priority, records] : *saved) {
        for (const auto& record : records) {
            for (const auto& item : record.items) {
                completed += item->status() == UploadStatus::completed() ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(completed, count) << text;
}

TEST_F(UploadManagerPolicyTest, aSaveStillWaitingForItsTurnIsOnDiskOnceFlushed)
{
    // The program ends right after its last change: the save that change
    // asked for must not wait out the spacing between writes.
    constexpr std::size_t count = 40;
    for (std::size_t index = 0; index < count; ++index) {
        ASSERT_TRUE(manager->add(small("late-" + std::to_string(index)), UploadPriority::low).has_value());
    }
    manager->flushQueueWrites();
    std::ifstream file(uploads / "upload.queue", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const auto saved = decodeUploadQueueFile(text, manager.get());
    ASSERT_TRUE(saved.has_value());
    std::size_t packages = 0;
    for (const auto& [priority, records] : *saved) {
        packages += records.size();
    }
    EXPECT_EQ(packages, count) << "the last changes were not on disk when the flush returned";
    release();
    waitAllFinished();
}

TEST_F(UploadManagerPolicyTest, aCancelDeletesTheRemoteFilesOfWaitingItemsInOneRequestAndTheActiveOneApart)
{
    const auto created = [&](const std::string& name) {
        const auto sent = put(name, "old");
        EXPECT_TRUE(sent.has_value());
        return ItemIdentifier{(*sent)["id"].get<std::string>()};
    };
    std::ofstream(uploads / "copy-second", std::ios::binary) << "second";
    std::ofstream(uploads / "copy-third", std::ios::binary) << "third!";
    const auto items = std::vector<std::shared_ptr<UploadItem>>{
        dataFile("first.bin", "first"),
        std::make_shared<UploadItem>("copy-second", false, uploads, "second.bin", created("second.bin"), 6, 3,
                                     UploadStatus::planned(), std::nullopt),
        std::make_shared<UploadItem>("copy-third", false, uploads, "third.bin", created("third.bin"), 6, 3,
                                     UploadStatus::planned(), std::nullopt),
    };
    const auto upload = package(items, manager);
    ASSERT_TRUE(manager->add(upload, UploadPriority::high).has_value());
    waitFor([&] { return items[0]->fileIdentifier().has_value() && upload->hasRequestInFlight(); });
    const auto deletesBefore = server.callCount("POST", "fs/delete");
    upload->cancel();
    EXPECT_EQ(items[0]->status(), UploadStatus::cancelling());
    EXPECT_EQ(items[1]->status(), UploadStatus::cancelling());
    EXPECT_EQ(items[2]->status(), UploadStatus::cancelling());
    release();
    // Each item turns cancelled once its file is deleted.
    waitFor([&] {
        return std::ranges::all_of(items, [](const auto& item) { return item->status() == UploadStatus::cancelled(); });
    });
    EXPECT_EQ(upload->status(), UploadStatus::cancelled());
    EXPECT_FALSE(server.fileContent(userId, "/second.bin").has_value());
    EXPECT_FALSE(server.fileContent(userId, "/third.bin").has_value());
    EXPECT_FALSE(server.fileContent(userId, "/first.bin").has_value()) << "the active item's file went too";
    EXPECT_EQ(server.callCount("POST", "fs/delete") - deletesBefore, 2U)
        << "one request for both waiting items, one for the active one";
    waitWritten(manager);
    for (const auto* copy : {"copy-first.bin", "copy-second", "copy-third"}) {
        EXPECT_FALSE(std::filesystem::exists(uploads / copy)) << copy;
    }
}

/// The data file of a finished item against the writes of "upload.queue":
/// it stays until a write that records the item's end is on disk. Writes
/// are made to fail by pointing the manager at an upload folder that cannot
/// be made (the items keep theirs): the disk then keeps the last queue
/// written, as when the process ends at that moment.
class UploadManagerDataFileTest : public UploadPipelineTest {
protected:
    /// From now on every write of "upload.queue" fails: a folder stands in
    /// its place, so the new file cannot be renamed onto it. The file
    /// written last waits aside.
    void failWrites()
    {
        const auto file = uploads / "upload.queue";
        if (std::filesystem::is_regular_file(file)) {
            std::filesystem::rename(file, uploads / "kept.queue");
        }
        std::filesystem::create_directories(file / "in-the-way");
    }

    /// Writes succeed again; the file written last is back in its place.
    void allowWrites()
    {
        const auto file = uploads / "upload.queue";
        if (std::filesystem::is_directory(file)) {
            std::filesystem::remove_all(file);
            if (std::filesystem::exists(uploads / "kept.queue")) {
                std::filesystem::rename(uploads / "kept.queue", file);
            }
        }
    }

    /// The status "upload.queue" holds for the item named `name`; none when
    /// the file does not hold it.
    std::optional<UploadStatus> saved(const std::string& name)
    {
        std::ifstream file(uploads / "upload.queue", std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        const auto contents = decodeUploadQueueFile(text, manager.get());
        for (const auto& [priority, records] : contents.value_or(UploadQueueFileContents{})) {
            for (const auto& record : records) {
                for (const auto& item : record.items) {
                    if (item->name() == name) {
                        return item->status();
                    }
                }
            }
        }
        return std::nullopt;
    }

    /// Runs a one-chunk upload of `name` whose end cannot be written: the
    /// disk keeps the queue from before the chunk's answer (the item active,
    /// its file created on the server, no byte confirmed).
    std::shared_ptr<KorvanaUploadPackage> completeUnwritten(const std::string& name, const std::string& content)
    {
        const auto held = holdNext("PATCH");
        const auto upload = package({dataFile(name, content)}, manager);
        EXPECT_TRUE(manager->add(upload, UploadPriority::high).has_value());
        EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return held->arrived(); }, std::chrono::seconds(30)));
        waitWritten(manager);
        failWrites();
        held->release();
        EXPECT_EQ(waitFinished(upload), UploadStatus::completed());
        waitWritten(manager);
        allowWrites();
        return upload;
    }

    /// Queues a paused one-item upload of `name` whose copy holds `content`.
    std::shared_ptr<KorvanaUploadPackage> queuePaused(const std::string& name, const std::string& content)
    {
        const auto path = uploads / ("copy-" + name);
        std::ofstream(path, std::ios::binary) << content;
        const auto upload = package({UploadItem::make(path, uploads, name, false, UploadStatus::paused())}, manager);
        EXPECT_TRUE(manager->add(upload, UploadPriority::high).has_value());
        return upload;
    }

    /// The process ends: its manager goes without another write, and the
    /// next start's manager reads the file.
    void restartFromTheQueueFile()
    {
        std::erase(managers, manager);
        manager.reset();
        manager = makeManager(UploadManagerConfiguration::appUploads(false));
        ASSERT_TRUE(manager->loadQueue(uploads / "upload.queue").has_value());
    }
};

TEST_F(UploadManagerDataFileTest, aFinishedItemKeepsItsDataFileUntilAWriteRecordsItsEnd)
{
    // Each way the queue is saved last removes the data files waiting for a
    // write, once that write is on disk.
    struct Case {
        const char* name;
        std::function<void()> save;
    };
    const std::vector<Case> cases{
        {"flushed", [&] { manager->flushQueueWrites(); }},
        {"saved for an account change",
         [&] { ASSERT_TRUE(manager->persistQueue(uploads / "upload.queue").has_value()); }},
        {"let go of at a logout", [&] { manager->removeAllFromQueue(); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string name = std::string(each.name) + ".txt";
        const auto upload = completeUnwritten(name, "content");
        const auto copy = *upload->items().front()->dataFileURL();
        EXPECT_TRUE(std::filesystem::exists(copy)) << "no write has recorded the end yet";
        EXPECT_EQ(saved(name), UploadStatus::active());
        each.save();
        EXPECT_FALSE(std::filesystem::exists(copy));
        EXPECT_EQ(saved(name), UploadStatus::completed());
        EXPECT_EQ(server.fileContent(userId, "/" + name), "content");
    }
}

TEST_F(UploadManagerDataFileTest, aProcessEndedBeforeTheEndIsWrittenStartsTheItemAgainWithItsDataFile)
{
    struct Case {
        const char* name;
        std::function<std::shared_ptr<KorvanaUploadPackage>(const std::string&)> endUnwritten;
    };
    const std::vector<Case> cases{
        {"completed", [&](const std::string& name) { return completeUnwritten(name, "whole"); }},
        {"cancelled",
         [&](const std::string& name) {
             const auto upload = queuePaused(name, "whole");
             waitWritten(manager);
             failWrites();
             upload->cancel();
             EXPECT_EQ(waitFinished(upload), UploadStatus::cancelled());
             waitWritten(manager);
             allowWrites();
             return upload;
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string name = std::string(each.name) + ".txt";
        const auto ended = each.endUnwritten(name);
        const auto copy = *ended->items().front()->dataFileURL();
        ASSERT_TRUE(std::filesystem::exists(copy));
        const auto recorded = saved(name);
        ASSERT_TRUE(recorded.has_value());
        EXPECT_FALSE(recorded->isFinished());

        ASSERT_NO_FATAL_FAILURE(restartFromTheQueueFile());
        manager->resumePausedUploads();
        ASSERT_EQ(manager->queue().size(), 1U);
        const auto restored = std::dynamic_pointer_cast<KorvanaUploadPackage>(manager->queue().front());
        EXPECT_EQ(waitFinished(restored), UploadStatus::completed()) << restored->debugDescription();
        EXPECT_EQ(server.fileContent(userId, "/" + name), "whole");
        waitWritten(manager);
        EXPECT_FALSE(std::filesystem::exists(copy));
        EXPECT_EQ(saved(name), UploadStatus::completed());
        // The next case starts from an empty folder.
        manager->removeAllUploads();
        waitWritten(manager);
    }
}

TEST_F(UploadManagerDataFileTest, aCopyLeftByAProcessEndedAfterTheWriteOfItsEndGoesAtTheNextLoad)
{
    // The write that records an item's end reaches the disk and the process
    // ends before the copy is removed (killed between the write and the
    // removal, or before the next write takes a copy handed in after the
    // snapshot). The file holds the end, so no start needs the copy again.
    struct Case {
        const char* name;
        std::function<std::shared_ptr<KorvanaUploadPackage>(const std::string&)> end;
    };
    const std::vector<Case> cases{
        {"completed",
         [&](const std::string& name) {
             const auto upload = package({dataFile(name, "whole")}, manager);
             EXPECT_TRUE(manager->add(upload, UploadPriority::high).has_value());
             EXPECT_EQ(waitFinished(upload), UploadStatus::completed());
             return upload;
         }},
        {"cancelled",
         [&](const std::string& name) {
             const auto upload = queuePaused(name, "whole");
             upload->cancel();
             EXPECT_EQ(waitFinished(upload), UploadStatus::cancelled());
             return upload;
         }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string name = std::string(each.name) + ".txt";
        const auto ended = each.end(name);
        const auto expected = ended->items().front()->status();
        waitWritten(manager);
        ASSERT_EQ(saved(name), expected);
        const auto copy = *ended->items().front()->dataFileURL();
        ASSERT_FALSE(std::filesystem::exists(copy));
        // What the ended process left: the copy, beside a file with the end.
        std::ofstream(copy, std::ios::binary) << "whole";
        ASSERT_NO_FATAL_FAILURE(restartFromTheQueueFile());
        EXPECT_FALSE(std::filesystem::exists(copy)) << "left in the upload folder";
        ASSERT_EQ(manager->queue().size(), 1U);
        EXPECT_EQ(manager->queue().front()->status(), expected);
        EXPECT_EQ(saved(name), expected);
        // The next case starts from an empty folder.
        manager->removeAllUploads();
        waitWritten(manager);
    }
}

TEST_F(UploadManagerDataFileTest, whenADataFileGoesTheQueueFileAlreadyRecordsTheEnd)
{
    // Writes run apart from the changes; at whatever moment a copy is seen
    // gone, the file on disk already holds its item's end.
    std::vector<std::shared_ptr<KorvanaUploadPackage>> queued;
    for (int index = 0; index < 6; ++index) {
        queued.push_back(package({dataFile("order-" + std::to_string(index), "xy")}, manager));
        ASSERT_TRUE(manager->add(queued.back(), UploadPriority::high).has_value());
    }
    std::vector<std::string> early;
    const auto allGone = [&] {
        bool gone = true;
        for (const auto& upload : queued) {
            const auto& item = upload->items().front();
            if (std::filesystem::exists(*item->dataFileURL())) {
                gone = false;
            } else if (const auto status = saved(item->name()); status && *status != UploadStatus::completed()) {
                early.push_back(item->name() + " went while the file says " + status->description());
            }
        }
        return gone;
    };
    EXPECT_TRUE(platform::RunLoop::main().runUntil(allGone, std::chrono::seconds(60)));
    EXPECT_TRUE(early.empty()) << early.front();
    for (const auto& upload : queued) {
        EXPECT_EQ(upload->status(), UploadStatus::completed());
    }
}

TEST_F(UploadPipelineTest, eachQueueIsWrittenOnlyToTheFileOfTheAccountItWasLoadedFor)
{
    // The folder follows the signed-in account, as the program's does; the
    // account changes in the user manager's order: the signed-in account
    // first, then the previous queue is saved and let go of, then the next
    // account's queue is loaded.
    const auto folderA = folder / "Uploads-A";
    const auto folderB = folder / "Uploads-B";
    std::filesystem::create_directories(folderA);
    std::filesystem::create_directories(folderB);
    auto signedIn = std::make_shared<std::mutex>();
    auto current = std::make_shared<std::optional<std::filesystem::path>>(folderA);
    const auto owner = makeManager(UploadManagerConfiguration::appUploads(false), nullptr, [signedIn, current] {
        std::lock_guard lock(*signedIn);
        return *current;
    });
    const auto signIn = [&](std::optional<std::filesystem::path> next) {
        std::lock_guard lock(*signedIn);
        *current = std::move(next);
    };
    const auto labels = [&] {
        std::vector<std::string> names;
        for (const auto& upload : owner->queue()) {
            names.push_back(upload->label());
        }
        return names;
    };
    const auto queuePaused = [&](const std::filesystem::path& uploadFolder, const std::string& name) {
        std::ofstream(uploadFolder / ("copy-" + name), std::ios::binary) << name;
        const auto upload =
            package({UploadItem::make(uploadFolder / ("copy-" + name), uploadFolder, name, false,
                                      UploadStatus::paused())},
                    owner);
        EXPECT_TRUE(owner->add(upload, UploadPriority::low).has_value());
        waitWritten(owner);
    };
    queuePaused(folderA, "of-a.txt");
    ASSERT_TRUE(std::filesystem::exists(folderA / "upload.queue"));

    // B is signed in while A's queue is still the manager's: a change of
    // A's package asks for a write then, and the write runs before the
    // queue is let go of. It goes to A's file, not B's.
    signIn(folderB);
    ASSERT_TRUE(owner->persistCurrentUserQueue().has_value());
    waitWritten(owner);
    EXPECT_FALSE(std::filesystem::exists(folderB / "upload.queue")) << "A's queue went into B's file";
    ASSERT_TRUE(owner->persistQueue(folderA / "upload.queue").has_value());
    owner->removeAllFromQueue();

    // Let go of, the queue belongs to no account until B's is loaded: it
    // writes nowhere, and the empty queue leaves A's file alone.
    EXPECT_FALSE(owner->persistCurrentUserQueue().has_value());
    EXPECT_FALSE(owner->persistQueue(folderA / "upload.queue").has_value());
    EXPECT_FALSE(owner->persistQueue(folderB / "upload.queue").has_value());
    EXPECT_TRUE(std::filesystem::exists(folderA / "upload.queue"));
    EXPECT_FALSE(std::filesystem::exists(folderB / "upload.queue"));

    ASSERT_TRUE(owner->loadQueue(folderB / "upload.queue").has_value());
    EXPECT_TRUE(labels().empty()) << "another account's uploads are never shown";
    queuePaused(folderB, "of-b.txt");

    // Back to A, with a write of B's queue asked in the same moment.
    signIn(folderA);
    ASSERT_TRUE(owner->persistCurrentUserQueue().has_value());
    waitWritten(owner);
    ASSERT_TRUE(owner->persistQueue(folderB / "upload.queue").has_value());
    owner->removeAllFromQueue();
    ASSERT_TRUE(owner->loadQueue(folderA / "upload.queue").has_value());
    EXPECT_EQ(labels(), (std::vector<std::string>{"of-a.txt"}));
    EXPECT_FALSE(owner->persistQueue(folderB / "upload.queue").has_value()) << "A's queue never goes to B's file";

    signIn(folderB);
    ASSERT_TRUE(owner->persistQueue(folderA / "upload.queue").has_value());
    owner->removeAllFromQueue();
    ASSERT_TRUE(owner->loadQueue(folderB / "upload.queue").has_value());
    EXPECT_EQ(labels(), (std::vector<std::string>{"of-b.txt"}));
}

} // namespace
} // namespace korvana::business
