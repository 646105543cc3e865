// The upload queue against the service emulator, with the real engine-side
// communicator, sync database, upload tracker and transfer safeguard: order
// and limit of starts, refusals (already queued, marked for download, the
// same content too often), the quota question and exactly one answer per
// accepted request.

#include "host/HostSyncAPICommunicator.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"
#include "support/ServerItems.h"
#include "support/StoredItems.h"

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/transfers/KvUploadTracker.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

/// A download queue holding nothing: the safeguard needs one registered.
class IdleDownloads final : public Downloader {
public:
    bool isDownloading() const override { return false; }
    bool hasDownloadingOrQueuedItems() const override { return false; }
    std::vector<DownloadingOrQueuedItem> downloadingOrQueuedItems() const override { return {}; }
    // The request is dropped and its completion is not called, so a test that waited for a
    // download here would wait in vain.
    void downloadFile(std::shared_ptr<const SyncAPIItemWithHash>, const URL&, DownloadCompletion) override {}
    void cancelAll() override {}
    void cancelDownload(const ItemIdentifier&) override {}
    bool isItemDownloading(const URL&) const override { return false; }
};

/// The answers of upload requests, in the order they came.
class UploadAnswers {
public:
    // The callback holds a plain pointer to this object, which must therefore outlive every
    // request it was given to. The name is copied into it and labels the answer, so tests can tell
    // requests for the same file apart.
    Uploader::UploadCompletion completion(std::string name)
    {
        return [this, name](Uploader::UploadResult result) {
            // An answer can be stored on one thread while the test's thread reads the list.
            std::lock_guard lock(mutex_);
            answers_.emplace_back(name, std::move(result));
        };
    }
    // Hands out a copy taken under the lock, so a caller can index and iterate over it while
    // further answers come in.
    std::vector<std::pair<std::string, Uploader::UploadResult>> all() const
    {
        std::lock_guard lock(mutex_);
        return answers_;
    }
    // Goes through all() to read the size under the lock too. The count covers the whole test and
    // is not reset between cases.
    std::size_t count() const { return all().size(); }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Uploader::UploadResult>> answers_;
};

/// The emulator's communicator that can be made to act as an inconsistent
/// server: file creation leaves the server's file as it is and answers with
/// it, and the file's hashes are not found.
class StubbornHost : public HostSyncAPICommunicator {
public:
    // With keepServerFile set, the hashes of any file are reported as not found, whatever the
    // server holds; otherwise the call goes to the real communicator unchanged.
    void fileHash(const std::string& forRemoteIdentifier, std::uint64_t level, std::optional<Range> andRange,
                  Completion<std::shared_ptr<const SyncFileContentHashContainer>> completion) override
    {
        if (!keepServerFile) {
            HostSyncAPICommunicator::fileHash(forRemoteIdentifier, level, andRange, std::move(completion));
            return;
        }
        // Answered through the main queue, so the caller gets its answer after this call has
        // returned, not from inside it.
        platform::DispatchQueue::main()->async(
            [completion = std::move(completion)] { completion(std::unexpected(SyncAPIError::Kind::notFound)); });
    }
    // With keepServerFile set, no content is sent: the answer is the metadata of the file the
    // server already has, as if creating it had succeeded.
    CancelablePointer uploadFile(const NewLocalItemUploadable& localItemToUpload, SyncItemExistBehavior onExist,
                                 Completion<ItemPointer> completion) override
    {
        // Counted before the branch, so creations passed on to the server are included. A test
        // that wants only its own takes the difference from an earlier reading.
        ++creations;
        if (!keepServerFile) {
            return HostSyncAPICommunicator::uploadFile(localItemToUpload, onExist, std::move(completion));
        }
        // The path is built from the name alone, so this finds files directly in the server's top
        // folder, not ones in subfolders.
        itemMetadata(SyncAPIItemIdentifier::path("/" + localItemToUpload.name()),
                     [completion = std::move(completion)](common::Result<ItemWithHashPointer, SyncAPIError> result) {
                         if (result) {
                             completion(ItemPointer(*result));
                         } else {
                             completion(std::unexpected(result.error()));
                         }
                     });
        // The lookup offers the caller nothing to cancel.
        return nullptr;
    }
    // Atomic because a test sets the flag and reads the counter while requests may be handled on
    // other threads.
    std::atomic<bool> keepServerFile{false};
    std::atomic<int> creations{0};
};

// Sets up everything around the upload queue but not the queue itself: each test calls makeManager
// with the limit it needs, makes files with newFile, queues them with a named completion and pumps
// the main queue until the expected number of answers is there.
class UploadManagerTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        // The base class goes first here and last in TearDown, so what it provides is there for as
        // long as the world built on top of it.
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        // Ties the local root to the server's home, which is why the tests look for root/first.txt
        // under "/first.txt".
        linkRootToServerHome(*world, *host);
        safeguard->setDownloader(downloads);
        // 20 is the number of uploads of one content after which the next is refused; the test on
        // repeated uploads counts up to it. The tracker needs the world's persistence, so it can
        // only be made after the world.
        tracker = std::make_shared<KvUploadTracker>(20, 3, world->persistence);
    }
    void TearDown() override
    {
        // The manager was given the world's persistence, communicator and task, so it goes before
        // the world does. Resetting it here also puts its end before that of the answers its
        // callbacks write to.
        manager.reset();
        world.reset();
        EmulatorFixture::TearDown();
    }

    // The limit is the number of uploads that may run at once. With 1, files go up strictly one
    // after the other, and a test can rely on the order of the answers.
    void makeManager(std::int64_t limit)
    {
        UploadManager::Dependencies dependencies;
        dependencies.rootDirectoryURL = world->root;
        dependencies.syncAPICommunicator = world->engine;
        dependencies.persistenceManager = world->persistence;
        dependencies.hashUpdaterScheduler = world->hashes;
        dependencies.maxConcurrentUploadCount = limit;
        dependencies.syncTaskDelegate = world->task;
        // The same safeguard that was given the idle download queue in SetUp; one made here would
        // have no downloader registered.
        dependencies.transferSafeguard = safeguard;
        dependencies.uploadTracker = tracker;
        manager = UploadManager::make(std::move(dependencies));
    }

    // Puts a file on disk and its record in the database, since an upload whose record is missing
    // when it starts is answered with notFoundInDB. The name may contain a folder, which has to
    // exist already and whose record decides where the file may go.
    std::shared_ptr<LocalFileContainer> newFile(const std::string& name, const std::string& content)
    {
        writeFile(world->root / name, content);
        auto container = *LocalFileContainer::make(world->root / name, {}, world->root, *world->persistence, true);
        // An EXPECT, as the function returns a value; a failed persist is reported and the test
        // goes on.
        EXPECT_TRUE(world->persistence->persist(container.get(), nullptr, false));
        return container;
    }

    /// Lets every pending main-queue block run.
    void drain()
    {
        // Shared with the block, so the flag still exists if the block runs after the wait has
        // given up.
        auto drained = std::make_shared<std::atomic<bool>>(false);
        // This block lines up behind those already waiting, so once it has run, they have too.
        // Blocks that those add in turn come after it and are not waited for.
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        pumpUntil([&] { return drained->load(); });
    }

    /// The answers once `count` have come and the main queue ran dry.
    std::vector<std::pair<std::string, Uploader::UploadResult>> answersOnceThereAre(std::size_t count)
    {
        // Waits for exactly this number. An answer too many may only turn up during the drain that
        // follows, so callers check the size of the returned list again.
        EXPECT_TRUE(pumpUntil([&] { return answers.count() == count; }));
        drain();
        return answers.all();
    }

    // Looks for an error the user would see, as opposed to the answer given to the caller: the
    // kind, the local identifier and the upload category must all match in one entry.
    bool hasUploadError(SyncError::Kind kind, const ItemIdentifier& identifier) const
    {
        for (const auto& error : world->task->gatherer->allErrors()) {
            if (error.syncError().kind() == kind && error.localIdentifierString() == identifier.string() &&
                error.syncErrorCategory() == SyncErrorCategory::upload) {
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<StubbornHost> host = std::make_shared<StubbornHost>();
    std::unique_ptr<RemoteOpsWorld> world;
    std::shared_ptr<KvTransferSafeguard> safeguard = std::make_shared<KvTransferSafeguard>();
    std::shared_ptr<IdleDownloads> downloads = std::make_shared<IdleDownloads>();
    std::shared_ptr<KvUploadTracker> tracker;
    std::shared_ptr<UploadManager> manager;
    // Callbacks from completion() point at this object, so requests of one test must not live on
    // into its destruction; TearDown drops the manager first.
    UploadAnswers answers;
};

// With one slot, "first" runs, "second" waits, and "urgent" arrives last but overtakes "second".
// The refused repeat is answered before any of them, which gives the order again, first, urgent,
// second.
TEST_F(UploadManagerTest, HighPriorityGoesFirstWithinTheLimitAndEachRequestIsAnsweredOnce)
{
    makeManager(1);
    auto first = newFile("first.txt", "1");
    auto second = newFile("second.txt", "2");
    auto urgent = newFile("urgent.txt", "3");
    manager->uploadFile(first, UploadPriority::normal, answers.completion("first"));
    manager->uploadFile(second, UploadPriority::normal, answers.completion("second"));
    manager->uploadFile(urgent, UploadPriority::high, answers.completion("urgent"));
    // One runs, two wait: they count as uploading by identifier only.
    EXPECT_TRUE(manager->isUploading());
    EXPECT_TRUE(manager->isUploading(second->item().identifier()));
    // One running and two waiting; both kinds are in the list.
    EXPECT_EQ(manager->uploadingOrQueuedItems().size(), 3U);
    // A second request for a queued file is refused at once.
    manager->uploadFile(second, UploadPriority::normal, answers.completion("again"));
    // Three accepted requests and the refused one.
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 4; }));
    drain();
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(all[0].first, "again");
    // The refusal concerns the repeat alone: the original request for the same file stays queued
    // and gets its own answer, the last one.
    EXPECT_EQ(all[0].second.error().kind(), SyncResolverError::Kind::alreadyRunning);
    EXPECT_EQ(all[1].first, "first");
    EXPECT_EQ(all[2].first, "urgent");
    EXPECT_EQ(all[3].first, "second");
    // Starts at 1 because the first answer is the refusal.
    for (std::size_t index = 1; index < all.size(); ++index) {
        ASSERT_TRUE(all[index].second.has_value()) << all[index].second.error().description();
    }
    EXPECT_EQ(server.fileContent(userId, "/urgent.txt"), "3");
    EXPECT_FALSE(manager->isUploading());
    // The uploaded file's remote row is stored and no longer marked.
    auto remoteIdentifier = *world->persistence->fetchRemoteIdentifier(first->item().identifier());
    ASSERT_TRUE(remoteIdentifier.has_value());
    auto remote = *world->persistence->fetchRemoteItem(*remoteIdentifier);
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::none);
}

TEST_F(UploadManagerTest, AFileAdmittedWhileNoneWaitsStartsAtOnceAndOneAtTheLimitWhenASlotFrees)
{
    // A slot freed while no file waits leaves nothing to start later: the
    // next file starts from its own admission, within the same call, and a
    // file admitted at the limit starts once the running one ends.
    makeManager(1);
    auto first = newFile("first.txt", "1");
    auto second = newFile("second.txt", "2");
    auto third = newFile("third.txt", "3");
    manager->uploadFile(first, UploadPriority::normal, answers.completion("first"));
    EXPECT_TRUE(manager->isUploading());
    // The first upload is over here and the slot is free with an empty queue, which is the state
    // the next request has to start from.
    ASSERT_EQ(answersOnceThereAre(1).size(), 1U);
    EXPECT_FALSE(manager->hasUploadingOrQueuedItems());

    manager->uploadFile(second, UploadPriority::normal, answers.completion("second"));
    // Nothing pumps the main queue between the request and this check, so a start put off to a
    // later turn would fail it. Without an identifier, isUploading() does not count files that
    // merely wait.
    EXPECT_TRUE(manager->isUploading()) << "started within its admission";
    manager->uploadFile(third, UploadPriority::normal, answers.completion("third"));
    // Asked by identifier, a waiting file counts as well, so this holds although the only slot is
    // taken by "second".
    EXPECT_TRUE(manager->isUploading(third->item().identifier()));
    EXPECT_EQ(manager->uploadingOrQueuedItems().size(), 2U);
    const auto all = answersOnceThereAre(3);
    ASSERT_EQ(all.size(), 3U);
    for (std::size_t index = 0; index < all.size(); ++index) {
        EXPECT_EQ(all[index].first, (std::array<const char*, 3>{"first", "second", "third"}[index]));
        ASSERT_TRUE(all[index].second.has_value()) << all[index].second.error().description();
    }
    EXPECT_EQ(server.fileContent(userId, "/second.txt"), "2");
    EXPECT_EQ(server.fileContent(userId, "/third.txt"), "3");
    EXPECT_FALSE(manager->hasUploadingOrQueuedItems());
}

TEST_F(UploadManagerTest, AnUploadsRecordsAreWrittenOnceAndAWriteTheDatabaseRefusesCostsTheOthersNothing)
{
    makeManager(2);
    // Gives -1 both when the read fails and when there is no value, so a broken query cannot pass
    // for a count of 0.
    const auto rows = [&](const std::string& sql) {
        return world->persistence->databasePool()
            ->read([&](platform::Database& db) { return db.fetchValue<std::int64_t>(sql).value_or(-1); })
            .value_or(-1);
    };
    // Which of the upload's records the database refuses; the rest is kept.
    struct Case {
        std::string name;
        std::string refusedTable;
    };
    // The first case has no trigger and expects one tracked row. The second refuses inserts into
    // tracked_upload and expects none, while the upload and its server record must come out the
    // same as in the first.
    for (const Case& testCase : std::vector<Case>{{"kept.txt", ""}, {"untracked.txt", "tracked_upload"}}) {
        SCOPED_TRACE(testCase.name);
        ASSERT_TRUE(world->persistence->databasePool()->write([&](platform::Database& db) {
            // The database is shared by all cases, so a trigger left from the case before would go
            // on refusing.
            db.execute("DROP TRIGGER IF EXISTS refuse_write");
            if (!testCase.refusedTable.empty()) {
                // RAISE(ABORT) fails and undoes just the statement that fired the trigger. What
                // the same transaction wrote before stays, so the other records can still be
                // committed.
                db.execute("CREATE TRIGGER refuse_write BEFORE INSERT ON " + testCase.refusedTable +
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END");
            }
        }));
        auto file = newFile(testCase.name, testCase.name);
        // Answers of earlier cases stay in the list, so each case waits for one more than before
        // and looks at the last entry.
        const auto before = answers.count();
        manager->uploadFile(file, UploadPriority::normal, answers.completion(testCase.name));
        ASSERT_TRUE(pumpUntil([&] { return answers.count() == before + 1; }));
        drain();
        // The upload counts as done even when its tracking row was refused.
        ASSERT_TRUE(answers.all().back().second.has_value()) << answers.all().back().second.error().description();
        EXPECT_EQ(server.fileContent(userId, "/" + testCase.name), testCase.name);
        auto remoteIdentifier = *world->persistence->fetchRemoteIdentifier(file->item().identifier());
        ASSERT_TRUE(remoteIdentifier.has_value());
        auto remote = *world->persistence->fetchRemoteItem(*remoteIdentifier);
        ASSERT_TRUE(remote.has_value());
        EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::none);
        EXPECT_EQ(rows("SELECT COUNT(*) FROM remote_item WHERE name = '" + testCase.name + "'"), 1);
        // The condition includes upload_count = 1, so an upload tracked twice would show up as 0
        // rows and fail the first case.
        EXPECT_EQ(rows("SELECT COUNT(*) FROM tracked_upload WHERE remote_id = '" + remoteIdentifier->string() +
                       "' AND upload_count = 1"),
                  testCase.refusedTable.empty() ? 1 : 0);
    }
}

TEST_F(UploadManagerTest, UploadsEndingTogetherAreEachRecordedOnceAndARefusedRecordCostsTheOthersNothing)
{
    // Uploads confirmed together share one write transaction. With one
    // file's server record refused by the database, or everything cancelled
    // once the first answer came, each file is answered exactly once, and
    // every upload answered as done has its one server record, linked and no
    // longer marked.
    makeManager(8);
    // As a count, -1 stands for a failed read, so it matches neither the 0 nor the 1 that could be
    // expected.
    const auto rows = [&](const std::string& name) {
        return world->persistence->databasePool()
            ->read([&](platform::Database& db) {
                return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM remote_item WHERE name = ?", name).value_or(-1);
            })
            .value_or(-1);
    };
    struct Case {
        std::string name;
        std::string refused;
        bool cancelMeanwhile = false;
    };
    const std::vector<Case> cases{{"all kept", "", false}, {"one refused", "c.txt", false}, {"cancelled", "", true}};
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& testCase = cases[index];
        SCOPED_TRACE(testCase.name);
        // Files, rows and answers of earlier cases remain, so each case gets its own names: the
        // refused file of the second case is "1-c.txt".
        const std::string prefix = std::to_string(index) + "-";
        const std::string refused = testCase.refused.empty() ? "" : prefix + testCase.refused;
        ASSERT_TRUE(world->persistence->databasePool()->write([&](platform::Database& db) {
            db.execute("DROP TRIGGER IF EXISTS refuse_insert");
            db.execute("DROP TRIGGER IF EXISTS refuse_update");
            if (!refused.empty()) {
                // A server record may be written by an insert or by an update, so both are
                // blocked. The condition on NEW.name leaves the four other files of the round
                // alone.
                for (const char* operation : {"insert", "update"}) {
                    db.execute(std::string("CREATE TRIGGER refuse_") + operation + " BEFORE " + operation +
                               " ON remote_item WHEN NEW.name = '" + refused + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
                }
            }
        }));
        std::vector<std::shared_ptr<LocalFileContainer>> files;
        const auto before = answers.count();
        // Five files stay below the limit of 8, so none waits and all can be in flight together,
        // which is what lets their confirmations meet in one transaction.
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
            files.push_back(newFile(prefix + name, prefix + name));
            manager->uploadFile(files.back(), UploadPriority::normal, answers.completion(prefix + name));
        }
        if (testCase.cancelMeanwhile) {
            // Cancelling only after the first answer makes sure that at least one upload has ended
            // by then while others may still be under way. As none is waiting in the queue, where
            // a cancelled request gets no answer, all five answers can still be expected.
            ASSERT_TRUE(pumpUntil([&] { return answers.count() > before; }));
            manager->cancelAll();
        }
        // At least, not exactly, so that a surplus answer does not make the wait fail; the size
        // check after the drain catches it.
        ASSERT_TRUE(pumpUntil([&] { return answers.count() >= before + files.size(); }));
        drain();

        const auto all = answers.all();
        ASSERT_EQ(all.size(), before + files.size()) << "an answer came twice";
        for (const auto& file : files) {
            const std::string name = file->item().name();
            SCOPED_TRACE(name);
            // The total alone would miss one file answered twice and another not at all, so each
            // name is counted too.
            ASSERT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& answer) { return answer.first == name; }), 1);
            const auto& answer = *std::find_if(all.begin(), all.end(), [&](const auto& a) { return a.first == name; });
            const auto url = file->item().url(world->root);
            if (name == refused) {
                ASSERT_FALSE(answer.second.has_value());
                // Whether a row exists for the refused file is left open; what is ruled out is a
                // second one.
                EXPECT_LE(rows(name), 1);
                EXPECT_EQ(world->hashes->count("url:" + url.string()), 0U);
                continue;
            }
            // A failed answer is acceptable only in the case that cancels. In the other two, each
            // file but the refused one must have gone up.
            if (!answer.second) {
                EXPECT_TRUE(testCase.cancelMeanwhile) << answer.second.error().description();
                continue;
            }
            EXPECT_EQ(server.fileContent(userId, "/" + name), name);
            // Several confirmations written in one go must still leave a single row for each file,
            // linked to the local one and with no transfer pending.
            EXPECT_EQ(rows(name), 1);
            auto remoteIdentifier = *world->persistence->fetchRemoteIdentifier(file->item().identifier());
            ASSERT_TRUE(remoteIdentifier.has_value());
            auto remote = *world->persistence->fetchRemoteItem(*remoteIdentifier);
            ASSERT_TRUE(remote.has_value());
            EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::none);
            EXPECT_EQ(world->hashes->count("together:" + url.string()), 1U) << "asked for with its round";
        }
        // Also makes sure that the next case starts with every slot free.
        EXPECT_FALSE(manager->hasUploadingOrQueuedItems());
    }
}

TEST_F(UploadManagerTest, FilesThatCannotStartAreAnsweredOnceEachAndTheNextFileStillGoesUp)
{
    // One upload at a time: the others wait in the queue, and what starting
    // them reads is read when their turn comes.
    makeManager(1);
    // "Loose" is stored as a local folder but never linked to a server item, so a file inside it
    // has no place on the server to go to.
    std::filesystem::create_directories(world->root / "Loose");
    ASSERT_NE(testing::storeLocalItem(*world->persistence, world->root, world->root / "Loose"), nullptr);
    auto first = newFile("first.txt", "first");
    auto loose = newFile("Loose/inside.txt", "inside");
    auto gone = newFile("gone.txt", "gone");
    auto last = newFile("last.txt", "last");
    // The order matters: the two files that cannot start sit between two that can, so the last one
    // goes up only if each failed start passes the turn on.
    for (const auto& file : {first, loose, gone, last}) {
        manager->uploadFile(file, UploadPriority::normal, answers.completion(file->item().name()));
    }
    // The record is removed after the request was accepted. "gone.txt" is still waiting behind the
    // others, so its absence is noticed when its turn comes and not at admission.
    ASSERT_TRUE(world->persistence->databasePool()->write([&](platform::Database& db) {
        db.execute("DELETE FROM local_item WHERE id = ?", gone->item().identifier().string());
    }));
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 4; }));
    drain();
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 4U) << "each file answered once";
    EXPECT_EQ(all[0].first, "first.txt");
    EXPECT_TRUE(all[0].second.has_value());
    EXPECT_EQ(all[1].first, "inside.txt");
    ASSERT_FALSE(all[1].second.has_value());
    // The file itself is fine; it is held back because its folder has no server item yet.
    EXPECT_EQ(all[1].second.error().kind(), SyncResolverError::Kind::unfulfilledRequirement)
        << all[1].second.error().description();
    EXPECT_EQ(all[2].first, "gone.txt");
    ASSERT_FALSE(all[2].second.has_value());
    EXPECT_EQ(all[2].second.error().kind(), SyncResolverError::Kind::notFoundInDB);
    EXPECT_EQ(all[3].first, "last.txt");
    // A failed start must give its slot back. With a limit of one, a slot kept by either failure
    // would leave this file waiting for good.
    ASSERT_TRUE(all[3].second.has_value()) << all[3].second.error().description();
    EXPECT_EQ(server.fileContent(userId, "/first.txt"), "first");
    EXPECT_EQ(server.fileContent(userId, "/last.txt"), "last");
    EXPECT_FALSE(manager->hasUploadingOrQueuedItems());
}

// What starting a new file reads of its folder is what its creation sends
// and checks: the folder's server item, and a folder record that belongs to
// an item gone from disk (its birth time is not the folder's) holds the file
// back without a request.
TEST_F(UploadManagerTest, NewFilesGoIntoTheirFoldersServerItemUnlessTheFoldersRecordIsAnotherItems)
{
    makeManager(1);
    struct Case {
        std::string folder;
        bool recordOfAnotherItem;
    };
    // The server names each folder with a number after the given prefix.
    const std::vector<Case> cases{{"Linked0", false}, {"Replaced0", true}, {"Second0", false}};
    std::vector<std::shared_ptr<LocalFileContainer>> files;
    for (const auto& testCase : cases) {
        // The server appends the number, so the last character is cut off first: "Linked0" is
        // asked for as one folder with the prefix "Linked".
        ASSERT_EQ(server.addDirectories(userId, "/", testCase.folder.substr(0, testCase.folder.size() - 1), 1), 1U);
        fs::create_directories(world->root / testCase.folder);
        auto serverFolder = serverItem(*host, SyncAPIItemIdentifier::path("/" + testCase.folder));
        ASSERT_NE(serverFolder, nullptr);
        // Local folder and server folder are recorded as one pair, so a new file inside finds its
        // destination in the database.
        world->storeLinked(world->root / testCase.folder, *serverFolder);
        if (testCase.recordOfAnotherItem) {
            ASSERT_TRUE(world->persistence->databasePool()->write([&](platform::Database& db) {
                // Without birth times on disk the deletion mark tells.
                db.execute("UPDATE local_item SET birth_time_ns = 1, is_marked_for_deletion = 1 WHERE name = ?",
                           testCase.folder);
            }));
        }
        files.push_back(newFile(testCase.folder + "/new.txt", "in " + testCase.folder));
    }
    for (const auto& file : files) {
        // All three files are called new.txt, so the answers are labelled with the path below the
        // root.
        manager->uploadFile(file, UploadPriority::normal, answers.completion(file->item().rootRelativePath()));
    }
    const auto all = answersOnceThereAre(cases.size());
    ASSERT_EQ(all.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& testCase = cases[index];
        SCOPED_TRACE(testCase.folder);
        // Answers can be matched to cases by position because one upload at a time keeps them in
        // the order of the requests, the refused one included.
        const auto& answer = all[index].second;
        // Looked up for the refused file as well, where finding nothing proves that no file was
        // created.
        const auto onServer = serverItem(*host, SyncAPIItemIdentifier::path("/" + testCase.folder + "/new.txt"));
        if (testCase.recordOfAnotherItem) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().kind(), SyncResolverError::Kind::unfulfilledRequirement);
            EXPECT_EQ(onServer, nullptr);
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error().description();
            EXPECT_EQ(server.fileContent(userId, "/" + testCase.folder + "/new.txt"), "in " + testCase.folder);
            ASSERT_NE(onServer, nullptr);
            // The answer must carry the identifier of the item found inside this very folder, so a
            // file created elsewhere would not pass.
            EXPECT_EQ((*answer)->item().identifier().string(), onServer->remoteIdentifier());
        }
    }
    // One creation for each of the two folders with a matching record; the third file was held
    // back before any request.
    EXPECT_EQ(server.callCount("POST", "file"), 2U);
}

// Whether a new file may go into its folder is the flag of the nearest
// folder above it that is linked to a server item, read with the folder's
// record the start reads anyway: a read-only folder, or one above an
// unlinked folder, holds the file back without a request.
TEST_F(UploadManagerTest, NewFilesBelowAReadOnlyFolderAreRefusedWithoutARequest)
{
    makeManager(1);
    // No refusal means that the upload is expected to succeed.
    struct Case {
        std::string path;
        std::optional<SyncResolverError::Kind> refusal;
    };
    // The server names each folder with a number after the given prefix.
    for (const auto& [name, writable] : {std::pair<std::string, bool>{"Open0", true}, {"Closed0", false}}) {
        ASSERT_EQ(server.addDirectories(userId, "/", name.substr(0, name.size() - 1), 1), 1U);
        // Set before the server item is fetched below, so the folder record stored from it already
        // carries the flag. Changed later, the stored record would still hold the old one.
        server.setItemFlags(userId, "/" + name, {.readable = true, .writable = writable});
        fs::create_directories(world->root / name);
        auto serverFolder = serverItem(*host, SyncAPIItemIdentifier::path("/" + name));
        ASSERT_NE(serverFolder, nullptr);
        world->storeLinked(world->root / name, *serverFolder);
    }
    // Stored without a link to the server, so for a file in "Loose" the nearest linked folder is
    // "Closed0", whose flag then decides.
    fs::create_directories(world->root / "Closed0" / "Loose");
    ASSERT_NE(testing::storeLocalItem(*world->persistence, world->root, world->root / "Closed0" / "Loose"), nullptr);
    // The file that may go up comes last, so it also shows that two refusals do not block the
    // queue.
    const std::vector<Case> cases{{"Closed0/new.txt", SyncResolverError::Kind::remoteItemIsReadOnly},
                                  {"Closed0/Loose/new.txt", SyncResolverError::Kind::remoteItemIsReadOnly},
                                  {"Open0/new.txt", std::nullopt}};
    for (const auto& testCase : cases) {
        auto file = newFile(testCase.path, "in " + testCase.path);
        manager->uploadFile(file, UploadPriority::normal, answers.completion(testCase.path));
    }
    const auto all = answersOnceThereAre(cases.size());
    ASSERT_EQ(all.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& testCase = cases[index];
        SCOPED_TRACE(testCase.path);
        EXPECT_EQ(all[index].first, testCase.path);
        const auto& answer = all[index].second;
        if (testCase.refusal) {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error().kind(), *testCase.refusal) << answer.error().description();
        } else {
            ASSERT_TRUE(answer.has_value()) << answer.error().description();
            EXPECT_EQ(server.fileContent(userId, "/" + testCase.path), "in " + testCase.path);
        }
    }
    // Only the file in "Open0" led to a request; both refusals were decided from the stored
    // records.
    EXPECT_EQ(server.callCount("POST", "file"), 1U);
}

TEST_F(UploadManagerTest, AFileTakenOutOfTheQueueCanBeQueuedAgain)
{
    makeManager(1);
    auto first = newFile("first.txt", "1");
    auto second = newFile("second.txt", "2");
    const auto secondIdentifier = second->item().identifier();
    // Takes the only slot, so everything requested for "second" from here on waits in the queue
    // until cancelAll.
    manager->uploadFile(first, UploadPriority::normal, answers.completion("first"));
    manager->uploadFile(second, UploadPriority::normal, answers.completion("second"));
    EXPECT_TRUE(manager->hasUploadingOrQueuedItems());

    // Cancelled while waiting: no longer known, so a new request is taken.
    manager->cancelUpload(secondIdentifier);
    // Checked without pumping: a cancelled file is forgotten by the time the call returns, which
    // is what lets the next line queue it again without an alreadyRunning refusal.
    EXPECT_FALSE(manager->isUploading(secondIdentifier));
    manager->uploadFile(second, UploadPriority::normal, answers.completion("second again"));
    EXPECT_TRUE(manager->isUploading(secondIdentifier));

    // Everything cancelled: nothing is running or waiting, and the file is
    // taken once more and uploaded.
    manager->cancelAll();
    // The running upload is no longer counted either, though its answer, a failure, may still be
    // on its way.
    EXPECT_FALSE(manager->hasUploadingOrQueuedItems());
    EXPECT_FALSE(manager->isUploading(secondIdentifier));
    manager->uploadFile(second, UploadPriority::normal, answers.completion("second last"));
    // Four requests were accepted but two answers are due: the running one that was cancelled and
    // the last one. Waiting for more would never end well, as "second" and "second again" were
    // taken out while waiting.
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 2; }));
    drain();
    // Keyed by label, so the check does not depend on whether the cancelled upload or the last one
    // is answered first.
    std::map<std::string, bool> outcomes;
    for (const auto& [name, result] : answers.all()) {
        outcomes[name] = result.has_value();
    }
    // The waiting requests that were taken out are never answered.
    EXPECT_EQ(outcomes, (std::map<std::string, bool>{{"first", false}, {"second last", true}}));
    EXPECT_EQ(server.fileContent(userId, "/second.txt"), "2");
    EXPECT_FALSE(manager->hasUploadingOrQueuedItems());
}

TEST_F(UploadManagerTest, RefusesFilesMarkedForDownloadAndTheSameContentTooOften)
{
    makeManager(4);
    // Uploaded once through the queue: from now on the file has a remote row.
    auto file = newFile("notes.txt", "same content");
    // This real upload is also the first of the twenty that the tracker counts for this content.
    manager->uploadFile(file, UploadPriority::normal, answers.completion("upload 1"));
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 1; }));
    ASSERT_TRUE(answers.all()[0].second.has_value()) << answers.all()[0].second.error().description();

    // Read from the database again, since the steps below need the remote identifier and the
    // content hash that are stored with the file after its upload.
    auto stored = *world->persistence->fetchLocalFileContainer(file->item().identifier());
    ASSERT_NE(stored, nullptr);
    ASSERT_TRUE(stored->item().remoteIdentifier().has_value());
    ASSERT_NE(stored->topLevelContentHash(), nullptr);
    const auto remoteIdentifier = *stored->item().remoteIdentifier();
    const std::string hash(stored->topLevelContentHash()->string());

    // A file whose remote row waits for a download is not uploaded.
    ASSERT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::download, remoteIdentifier));
    manager->uploadFile(stored, UploadPriority::normal, answers.completion("marked"));
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 2; }));
    auto marked = answers.all()[1].second;
    ASSERT_FALSE(marked.has_value());
    // Compared by text, which tells this refusal from others that leave the file alone.
    EXPECT_EQ(marked.error().text(), "File should be downloaded instead") << marked.error().description();
    EXPECT_FALSE(manager->isUploading(file->item().identifier()));
    // The mark has to go, or the request below would be turned away for the pending download and
    // never reach the check for repeated uploads.
    ASSERT_TRUE(world->persistence->updatePendingTransfer(PendingTransfer::none, remoteIdentifier));

    // Nineteen more uploads of this content make twenty: the next is refused
    // and the user sees why.
    for (int count = 1; count < 20; ++count) {
        // The loop runs from 1 to 19; with the real upload that makes 20, the tracker's limit.
        // Remote identifier and hash must be those of the real upload, or the counts would not add
        // up.
        tracker->trackSuccessfulUpload(remoteIdentifier, hash);
    }
    manager->uploadFile(stored, UploadPriority::normal, answers.completion("upload 21"));
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 3; }));
    auto refused = answers.all()[2].second;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), SyncResolverError::Kind::tooManyRepeatedUploads);
    // Besides the answer to the caller, the refusal is recorded as an upload error of the local
    // file.
    EXPECT_TRUE(hasUploadError(SyncError::Kind::tooManyRepeatedUploads, file->item().identifier()));
}

TEST_F(UploadManagerTest, ARefusedQuotaBecomesInsufficientRemoteStorage)
{
    makeManager(2);
    // A sparse file of 11 MiB: large enough for the quota question.
    writeFile(world->root / "large.bin", "");
    // Extends the empty file without writing its content, so the size is there for the quota
    // question without 11 MiB being written.
    fs::resize_file(world->root / "large.bin", 11 * 1024 * 1024);
    auto container = *LocalFileContainer::make(world->root / "large.bin", {}, world->root, *world->persistence, false);
    ASSERT_TRUE(world->persistence->persist(container.get(), nullptr, false));
    // The quota of 1 MiB is far below the 11 MiB of the file, so the answer does not depend on
    // what the account already holds.
    server.setQuota(userId, 1024 * 1024);
    manager->uploadFile(container, UploadPriority::normal, answers.completion("large"));
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 1; }));
    drain();
    auto result = answers.all()[0].second;
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().apiErrorValue(), nullptr) << result.error().description();
    // The same refusal appears in two forms: the caller gets the service's error,
    // insufficientStorage, and the user's list gets insufficientRemoteStorage.
    EXPECT_EQ(result.error().apiErrorValue()->kind(), SyncAPIError::Kind::insufficientStorage);
    EXPECT_TRUE(hasUploadError(SyncError::Kind::insufficientRemoteStorage, container->item().identifier()));
    // The quota is asked about before the file is created, so the refusal leaves nothing on the
    // server to clean up.
    EXPECT_EQ(server.callCount("POST", "file"), 0U);
    EXPECT_EQ(answers.count(), 1U);
}

TEST_F(UploadManagerTest, CreatingAgainAndSendingBlocksDoNotHandTheFileToEachOtherForever)
{
    makeManager(2);
    // A large file the server already holds with the same content.
    const std::string content(64 * 1024, 'x');
    // This first upload goes through normally and links the file to its server item, which the
    // second one needs in order to take the block-wise path.
    auto file = newFile("loop.bin", content);
    manager->uploadFile(file, UploadPriority::normal, answers.completion("first"));
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 1; }));
    ASSERT_TRUE(answers.all()[0].second.has_value()) << answers.all()[0].second.error().description();

    // Now every block-wise upload cannot find the server's hashes and falls
    // back to creating the file, which this server answers with the
    // unchanged file, to be sent block by block again.
    host->keepServerFile = true;
    // The first upload may have counted a creation already, so only the difference from here on is
    // checked.
    const int creationsBefore = host->creations;
    // The container made by newFile predates the upload; the stored one knows the server's file.
    auto stored = *world->persistence->fetchLocalFileContainer(file->item().identifier());
    manager->uploadFile(stored, UploadPriority::normal, answers.completion("again"));
    ASSERT_TRUE(pumpUntil([&] { return answers.count() == 2; }));
    drain();
    ASSERT_EQ(answers.count(), 2U);
    auto result = answers.all()[1].second;
    ASSERT_FALSE(result.has_value()) << host->creations - creationsBefore;
    // The fallback is taken once. The hashes are not found, the file is created again, the server
    // answers with its unchanged file, the block-wise attempt fails on the hashes a second time,
    // and the upload then ends with this error.
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::unexpectedSituation) << result.error().description();
    // Exactly one: 0 would mean that the fallback was not tried, and more that the two ways had
    // begun to hand the file back and forth.
    EXPECT_EQ(host->creations - creationsBefore, 1);
    EXPECT_FALSE(manager->isUploading());
}

} // namespace
} // namespace korvana::sync
