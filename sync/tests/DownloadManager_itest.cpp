// The download queue on a real sync database and sync root: first in, first
// out under the limit of running tasks, refusals (a local URL already queued,
// sync not allowed, a file waiting to be uploaded), and cancels (a waiting
// request leaves without an answer, a running one answers once with what its
// task reports).

#include "support/ChannelLogCapture.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/hashes/FileContentHashTree.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferSafeguard.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>

#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/local/LocalItem.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Stage = SyncTaskDelegate::TaskStage;
using namespace std::chrono_literals;

/// A whole-file download that runs until the test ends it.
class HeldTask final : public DownloadTask {
public:
    explicit HeldTask(std::shared_ptr<DownloadQueueItem> queueItem) : item(std::move(queueItem)) {}
    bool didStart() const override { return performed.load(); }
    ItemIdentifier remoteIdentifier() const override { return item->remoteIdentifier(); }
    URL localURL() const override { return item->localURL(); }
    bool isAtLocalURL(const URL& url) const override { return item->isAtLocalURL(url); }
    void perform() override { performed = true; }
    void cancel() override { cancelled = true; }

    const std::shared_ptr<DownloadQueueItem> item;
    std::atomic<bool> performed{false};
    std::atomic<bool> cancelled{false};
};

/// The answers of download requests by name, in the order they came. The
/// completions share what they record: one that comes after the test still
/// has it.
class DownloadAnswers {
public:
    Downloader::DownloadCompletion completion(std::string name)
    {
        return [recorded = recorded_, name](Downloader::DownloadResult result) {
            std::lock_guard lock(recorded->mutex);
            recorded->answers.emplace_back(name, std::move(result));
        };
    }
    std::vector<std::pair<std::string, Downloader::DownloadResult>> all() const
    {
        std::lock_guard lock(recorded_->mutex);
        return recorded_->answers;
    }

private:
    struct Recorded {
        std::mutex mutex;
        std::vector<std::pair<std::string, Downloader::DownloadResult>> answers;
    };
    const std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};

class DownloadManagerTest : public ::testing::Test {
protected:
    void SetUp() override { safeguard->setUploader(uploads); }
    void TearDown() override
    {
        drain();
        manager.reset();
    }

    void makeManager(std::int64_t limit)
    {
        DownloadManager::Dependencies dependencies;
        dependencies.rootDirectoryURL = world.root;
        dependencies.syncAPICommunicator = communicator;
        dependencies.persistenceManager = world.persistence;
        dependencies.syncTaskDelegate = world.task;
        dependencies.syncStatusDelegate = world.status;
        dependencies.hashUpdaterScheduler = world.hashes;
        dependencies.maxConcurrentDownloadCount = limit;
        dependencies.transferSafeguard = safeguard;
        dependencies.makeFullTask = [this](std::shared_ptr<DownloadQueueItem> item, auto, auto) {
            auto task = std::make_shared<HeldTask>(std::move(item));
            built.push_back(task);
            return task;
        };
        manager = DownloadManager::make(std::move(dependencies));
    }

    static std::shared_ptr<const SyncAPIItemWithHash> apiItem(const std::string& remoteIdentifier,
                                                              const std::string& name,
                                                              const std::string& contentHash = "ch")
    {
        return std::make_shared<APIItemWithHash>(remoteIdentifier, "r-root", name, ItemType::file, name, 10,
                                                 common::Date{}, "nh", contentHash, "mh", std::nullopt, true, true,
                                                 false);
    }

    void request(const std::string& name, const std::string& remoteIdentifier = {})
    {
        manager->downloadFile(apiItem(remoteIdentifier.empty() ? "r-" + name : remoteIdentifier, name),
                              world.root / name, answers.completion(name));
    }

    void drain()
    {
        auto drained = std::make_shared<std::atomic<bool>>(false);
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        pumpUntil([&] { return drained->load(); });
    }

    /// Ends a running task with `canceled`, as a task does after its cancel,
    /// and waits for the queue to record it.
    void end(const std::shared_ptr<HeldTask>& task)
    {
        const auto before = answers.all().size();
        manager->downloadTaskFinished(task, task->item, std::unexpected(SyncResolverError::canceled()));
        EXPECT_TRUE(pumpUntil([&] { return answers.all().size() > before; }));
        drain();
    }

    /// Every built task's file written where it downloads to (ten times the
    /// letter of its name at `letter`), and the server's metadata of it set.
    void writeBuiltFiles(std::size_t letter)
    {
        for (const auto& task : built) {
            const auto name = task->localURL().filename().string();
            writeFile(task->localURL(), std::string(10, name.at(letter)));
            communicator->setMetadata("r-" + name, apiItem("r-" + name, name));
        }
    }

    std::vector<std::string> performedNames() const
    {
        std::vector<std::string> names;
        for (const auto& task : built) {
            if (task->performed) {
                names.push_back(task->localURL().filename().string());
            }
        }
        return names;
    }

    RemoteOpsWorld world{std::make_shared<FakeEngineCommunicator>()};
    std::shared_ptr<FakeEngineCommunicator> communicator = std::make_shared<FakeEngineCommunicator>();
    std::shared_ptr<FakeUploader> uploads = std::make_shared<FakeUploader>();
    std::shared_ptr<KvTransferSafeguard> safeguard = std::make_shared<KvTransferSafeguard>();
    std::shared_ptr<DownloadManager> manager;
    std::vector<std::shared_ptr<HeldTask>> built;
    DownloadAnswers answers;
};

std::string nameAt(int index) { return "file" + std::to_string(100 + index); }

TEST_F(DownloadManagerTest, FirstInFirstOutUnderTheLimit)
{
    makeManager(8);
    for (int index = 0; index < 20; ++index) {
        request(nameAt(index));
    }
    EXPECT_TRUE(manager->hasDownloadingOrQueuedItems());
    drain();

    std::vector<std::string> expected;
    for (int index = 0; index < 8; ++index) {
        expected.push_back(nameAt(index));
    }
    EXPECT_EQ(performedNames(), expected);
    EXPECT_TRUE(manager->isDownloading());
    const auto listed = manager->downloadingOrQueuedItems();
    ASSERT_EQ(listed.size(), 20U);
    for (int index = 0; index < 20; ++index) {
        EXPECT_EQ(listed[static_cast<std::size_t>(index)].url.filename(), nameAt(index)) << "running, then waiting";
    }
    EXPECT_EQ(world.task->downloadStage(Stage::scheduled), 20);
    auto remote = *world.persistence->fetchRemoteItem(ItemIdentifier("r-" + nameAt(19)));
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::download);

    // Each end lets the oldest waiting request start, and answers once.
    end(built[3]);
    end(built[0]);
    expected.push_back(nameAt(8));
    expected.push_back(nameAt(9));
    EXPECT_EQ(performedNames(), expected);
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].first, nameAt(3));
    ASSERT_FALSE(all[0].second.has_value());
    EXPECT_EQ(all[0].second.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_EQ(all[1].first, nameAt(0));
}

TEST_F(DownloadManagerTest, ARefusedDuplicateWritesItsTwoLinesOnlyWhereTheChannelWritesInfo)
{
    makeManager(1);
    request("a");
    request("b");
    drain();
    // The refusals of a running and of a waiting download, with the
    // channel's info lines off and on.
    const auto refusalLines = [&](std::uint8_t verbosity) {
        testing::ChannelLogCapture log(SyncLog::downloadQueue(), verbosity);
        request("a", "r-other");
        request("b");
        drain();
        std::vector<std::string> lines;
        for (const auto& message : log.messages()) {
            if (message.find("already downloading") != std::string::npos ||
                message.starts_with("Download schedule for ")) {
                lines.push_back(message);
            }
        }
        return lines;
    };
    EXPECT_EQ(refusalLines(platform::LogVerbosity::warnings), std::vector<std::string>{});
    std::vector<std::string> expected;
    const std::string refused = SyncResolverError::alreadyRunning().description();
    for (const auto& [identifier, name] : {std::pair{"r-other", "a"}, std::pair{"r-b", "b"}}) {
        const std::string url = (world.root / name).string();
        expected.push_back(std::string("remoteIdentifier") + identifier + ", atLocalURL: " + url +
                           " is already downloading / planned for download");
        expected.push_back("Download schedule for " + url + ": " + refused);
    }
    EXPECT_EQ(refusalLines(platform::LogVerbosity::info), expected);

    // Refused either way, and the first requests go on.
    const auto all = answers.all();
    ASSERT_EQ(all.size(), 4U);
    for (const auto& [name, answer] : all) {
        ASSERT_FALSE(answer.has_value()) << name;
        EXPECT_EQ(answer.error().kind(), SyncResolverError::Kind::alreadyRunning) << name;
    }
    EXPECT_EQ(built.size(), 1U);
    EXPECT_TRUE(manager->isItemDownloading(world.root / "b"));
}

TEST_F(DownloadManagerTest, DuplicateURLAndCancelledWaitingRequest)
{
    makeManager(1);
    request("a");
    request("a");
    request("b");
    request("c");
    drain();
    ASSERT_EQ(built.size(), 1U);

    // The second request for "a" is refused at once; the first one runs on.
    auto all = answers.all();
    ASSERT_EQ(all.size(), 1U);
    EXPECT_EQ(all[0].first, "a");
    ASSERT_FALSE(all[0].second.has_value());
    EXPECT_EQ(all[0].second.error().kind(), SyncResolverError::Kind::alreadyRunning);
    EXPECT_TRUE(manager->isItemDownloading(world.root / "a"));

    // A waiting request that is cancelled leaves without an answer; the next
    // one starts after the running one ends.
    manager->cancelDownload(ItemIdentifier("r-b"));
    EXPECT_FALSE(manager->isItemDownloading(world.root / "b"));
    EXPECT_EQ(world.task->downloadStage(Stage::unscheduled), 1);
    end(built[0]);
    ASSERT_EQ(built.size(), 2U);
    EXPECT_EQ(built[1]->localURL().filename(), "c");
    all = answers.all();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[1].first, "a");

    // A running download cancelled: its place is free at once, and it answers
    // once, with what the task reports.
    request("d");
    manager->cancelDownload(ItemIdentifier("r-c"));
    EXPECT_TRUE(built[1]->cancelled);
    drain();
    ASSERT_EQ(built.size(), 3U) << "the cancelled task's place went to the next request";
    end(built[1]);
    all = answers.all();
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[2].first, "c");

    // Everything cancelled: waiting requests get no answer, running tasks are told.
    request("e");
    manager->cancelAll();
    EXPECT_TRUE(built[2]->cancelled);
    EXPECT_FALSE(manager->hasDownloadingOrQueuedItems());
    EXPECT_EQ(world.task->downloadResets.load(), 1);
    drain();
    EXPECT_EQ(answers.all().size(), 3U);
    EXPECT_EQ(built.size(), 3U);
}

// The queue finds waiting requests by local URL and by remote identifier
// without reading it whole: every way out of the queue (cancel, start, end,
// failed start, cancel of everything) must leave those lookups true, or a
// file could never be requested again, or be downloaded twice.
TEST_F(DownloadManagerTest, LookupsFollowEveryWayInAndOutOfTheQueue)
{
    makeManager(1);
    const auto downloading = [&](const std::string& name) { return manager->isItemDownloading(world.root / name); };
    const auto answerCount = [&] { return answers.all().size(); };
    request("a");
    request("b");
    request("b2", "r-b"); // the same server file at another place
    request("c");
    drain();
    EXPECT_EQ(performedNames(), std::vector<std::string>{"a"});
    for (const char* name : {"a", "b", "b2", "c"}) {
        EXPECT_TRUE(downloading(name)) << name;
    }
    // The running download is found where its file goes now, not where it
    // was asked for.
    built[0]->item->setLocalURL(world.root / "a-elsewhere");
    EXPECT_TRUE(downloading("a-elsewhere"));
    EXPECT_FALSE(downloading("a"));
    built[0]->item->setLocalURL(world.root / "a");

    // A cancel takes the oldest waiting request of the identifier only; the
    // cancelled URL may be requested again and waits behind the others.
    manager->cancelDownload(ItemIdentifier("r-b"));
    EXPECT_FALSE(downloading("b"));
    EXPECT_TRUE(downloading("b2"));
    request("b");
    request("c");
    drain();
    ASSERT_EQ(answerCount(), 1U) << "only the second request for the waiting \"c\" is refused";
    EXPECT_EQ(answers.all()[0].first, "c");
    EXPECT_EQ(answers.all()[0].second.error().kind(), SyncResolverError::Kind::alreadyRunning);
    manager->cancelDownload(ItemIdentifier("r-b"));
    EXPECT_FALSE(downloading("b2")) << "the older of the two waiting requests of r-b went";
    EXPECT_TRUE(downloading("b"));

    // An ended download lets the oldest waiting one start; its URL is free again.
    end(built[0]);
    EXPECT_EQ(performedNames(), (std::vector<std::string>{"a", "c"}));
    EXPECT_FALSE(downloading("a"));
    EXPECT_TRUE(downloading("c"));
    request("a");
    drain();
    std::vector<std::string> listed;
    for (const auto& item : manager->downloadingOrQueuedItems()) {
        listed.push_back(item.url.filename().string());
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"c", "b", "a"}));

    // Starts that fail take the requests out of the queue with an answer.
    world.task->enoughSpace = false;
    const auto answeredBefore = answerCount();
    end(built.back());
    EXPECT_TRUE(pumpUntil([&] { return answerCount() == answeredBefore + 3; })) << "c, then b and a failing to start";
    drain();
    EXPECT_FALSE(manager->hasDownloadingOrQueuedItems());
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_FALSE(downloading(name)) << name;
    }
    world.task->enoughSpace = true;
    request("b");
    request("d");
    drain();
    EXPECT_TRUE(downloading("b"));
    EXPECT_EQ(performedNames().back(), "b");

    // Everything cancelled: nothing is found, and each URL may come again.
    manager->cancelAll();
    EXPECT_FALSE(downloading("b"));
    EXPECT_FALSE(downloading("d"));
    request("d");
    request("b2", "r-b");
    drain();
    EXPECT_EQ(performedNames().back(), "d");
    EXPECT_TRUE(downloading("b2"));
    manager->cancelDownload(ItemIdentifier("r-b"));
    EXPECT_FALSE(downloading("b2"));
    EXPECT_TRUE(downloading("d"));
}

TEST_F(DownloadManagerTest, RefusedRequests)
{
    makeManager(8);
    // A file waiting to be uploaded.
    writeFile(world.root / "up", "content");
    const auto remote = world.storeLinked(world.root / "up", *apiItem("r-up", "up"));
    ASSERT_TRUE(world.persistence->updatePendingTransfer(PendingTransfer::upload, remote.identifier()));
    request("up");
    // Sync not allowed to run.
    world.task->canRun = false;
    request("paused");
    drain();

    const auto all = answers.all();
    ASSERT_EQ(all.size(), 2U);
    ASSERT_FALSE(all[0].second.has_value());
    EXPECT_NE(all[0].second.error().description().find("File should be uploaded instead"), std::string::npos)
        << all[0].second.error().description();
    ASSERT_FALSE(all[1].second.has_value());
    EXPECT_NE(all[1].second.error().description().find("added in download queue while not allowed"),
              std::string::npos)
        << all[1].second.error().description();
    EXPECT_TRUE(built.empty());
    EXPECT_FALSE(manager->hasDownloadingOrQueuedItems());
    EXPECT_EQ(world.task->downloadStage(Stage::scheduled), 0);
}

// Downloads wait in the queue while the user changes their files: none may
// write over an edit, nor stay pending (the edit's upload and the next
// comparison wait for that). A file left as recorded, or gone, is downloaded.
TEST_F(DownloadManagerTest, AFileChangedWhileItsDownloadWaitsKeepsTheEdit)
{
    makeManager(1);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> change; // none: left as recorded
        bool keepsEdit;
    };
    const auto editedAt = [](const fs::path& path, const std::string& bytes, std::chrono::nanoseconds later) {
        const auto before = fs::last_write_time(path);
        writeFile(path, bytes);
        fs::last_write_time(path, before + later);
    };
    // In queue order: the gone file's download takes the one place, the
    // unchanged file's waits behind it.
    const std::vector<Case> cases{
        {"rewritten longer", [&](const fs::path& path) { editedAt(path, "the user's longer edit", 2s); }, true},
        // Same size, within the same second: only the exact time shows it.
        {"rewritten, same size, same second", [&](const fs::path& path) { editedAt(path, "THE RECORDED", 1ms); },
         true},
        {"replaced by a new file",
         [&](const fs::path& path) {
             writeFile(path.string() + ".new", "the recorded");
             fs::rename(path.string() + ".new", path);
         },
         true},
        {"removed", [](const fs::path& path) { fs::remove(path); }, false},
        {"left as recorded", nullptr, false},
    };
    request("blocker");
    drain();
    ASSERT_EQ(built.size(), 1U);
    const auto nameOf = [](std::size_t index) { return "recorded" + std::to_string(index); };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const fs::path path = world.root / nameOf(index);
        writeFile(path, "the recorded");
        fs::last_write_time(path, fs::last_write_time(path) - 10s);
        world.storeLinked(path, *apiItem("r-" + nameOf(index), nameOf(index)));
        request(nameOf(index));
    }
    drain();
    std::vector<std::optional<std::string>> changed;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const fs::path path = world.root / nameOf(index);
        if (cases[index].change) {
            cases[index].change(path);
        }
        changed.push_back(fs::exists(path) ? std::optional(readFile(path)) : std::nullopt);
    }
    // Each request that gives way lets the next one start.
    end(built[0]);
    ASSERT_TRUE(pumpUntil([&] { return built.size() == 2; }));
    EXPECT_EQ(built[1]->localURL().filename(), nameOf(3)) << "nothing to write over: downloaded";
    end(built[1]);
    // The unchanged file's download runs on its own (the fake server refuses
    // it): every request is answered before the test looks, and ends.
    ASSERT_TRUE(pumpUntil([&] { return answers.all().size() == 1 + cases.size(); }));
    drain();

    const auto all = answers.all();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        const auto answer = std::ranges::find_if(all, [&](const auto& entry) { return entry.first == nameOf(index); });
        const bool gaveWay = answer != all.end() && !answer->second &&
                             answer->second.error().description().find("changed since") != std::string::npos;
        EXPECT_EQ(gaveWay, c.keepsEdit);
        auto remote = *world.persistence->fetchRemoteItem(ItemIdentifier("r-" + nameOf(index)));
        ASSERT_TRUE(remote.has_value());
        if (c.keepsEdit) {
            EXPECT_EQ(readFile(world.root / nameOf(index)), changed[index]);
            EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::none);
        }
    }
}

// Another device began uploading a new version while the file came down:
// when the download ends the server's item is marked unfinished, and its
// hashes are not those of what arrived. The download is not taken as done:
// it answers a failure, records no server version, and stays due.
TEST_F(DownloadManagerTest, ADownloadEndingWhileAnotherDeviceUploadsANewVersionIsNotTakenAsDone)
{
    makeManager(1);
    request("large.bin");
    ASSERT_TRUE(pumpUntil([&] { return built.size() == 1; }));
    writeFile(built[0]->localURL(), "came down");
    communicator->setMetadata(std::make_shared<APIItemWithHash>(
        "r-large.bin", "r-root", "large.bin", ItemType::file, "large.bin", 4, unfinished_upload::markTime(), "nh",
        "partial-hash", "partial-meta", std::nullopt, true, true, false));

    manager->downloadTaskFinished(built[0], built[0]->item, {});
    ASSERT_TRUE(pumpUntil([&] { return answers.all().size() == 1; }));
    drain();

    const auto answer = answers.all().front().second;
    ASSERT_FALSE(answer.has_value()) << "taken as done";
    EXPECT_NE(answer.error().description().find("upload"), std::string::npos) << answer.error().description();
    auto remote = *world.persistence->fetchRemoteItem(ItemIdentifier("r-large.bin"));
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::download);
    EXPECT_NE(common::secondsSince1970(remote->modificationTime()), unfinished_upload::markSeconds);
}

TEST_F(DownloadManagerTest, DownloadsEndingTogetherAreEachRecordedOnceAndARefusedRecordCostsTheOthersNothing)
{
    // Downloads that end together share one write transaction. With one
    // file's record refused by the database, or every download cancelled
    // while the records are written, each file is answered exactly once, and
    // every record the database takes is kept with its hash update.
    struct Case {
        std::string name;
        std::string refused;
        bool cancelMeanwhile = false;
    };
    const std::vector<Case> cases{{"all kept", "", false}, {"one refused", "c.txt", false}, {"cancelled", "", true}};
    const auto remoteOf = [&](const std::string& name) {
        return *world.persistence->fetchRemoteItem(ItemIdentifier("r-" + name));
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& testCase = cases[index];
        SCOPED_TRACE(testCase.name);
        const std::string prefix = std::to_string(index) + "-";
        const std::string refused = testCase.refused.empty() ? "" : prefix + testCase.refused;
        ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
            db.execute("DROP TRIGGER IF EXISTS refuse_write");
            if (!refused.empty()) {
                db.execute("CREATE TRIGGER refuse_write BEFORE INSERT ON local_item WHEN NEW.name = '" + refused +
                           "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
            }
        }));
        makeManager(8);
        built.clear();
        std::vector<std::string> names;
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
            names.push_back(prefix + name);
            request(names.back());
        }
        ASSERT_TRUE(pumpUntil([&] { return built.size() == names.size(); }));
        drain();
        writeBuiltFiles(2);

        const auto before = answers.all().size();
        for (const auto& task : built) {
            manager->downloadTaskFinished(task, task->item, {});
        }
        if (testCase.cancelMeanwhile) {
            manager->cancelAll();
        }
        ASSERT_TRUE(pumpUntil([&] { return answers.all().size() >= before + names.size(); }));
        drain();

        const auto all = answers.all();
        ASSERT_EQ(all.size(), before + names.size()) << "an answer came twice";
        for (const auto& name : names) {
            SCOPED_TRACE(name);
            const auto answered = std::count_if(all.begin(), all.end(), [&](const auto& answer) {
                return answer.first == name;
            });
            ASSERT_EQ(answered, 1);
            const auto answer = std::find_if(all.begin(), all.end(), [&](const auto& a) { return a.first == name; });
            const auto path = world.root / name;
            const auto remote = remoteOf(name);
            ASSERT_TRUE(remote.has_value());
            if (name == refused) {
                EXPECT_FALSE(answer->second.has_value());
                EXPECT_FALSE(world.stored(path).has_value());
                EXPECT_EQ(remote->modificationTime(), common::Date{}) << "the server's record as admitted";
                EXPECT_EQ(world.hashes->count("url:" + path.string()), 0U);
                continue;
            }
            ASSERT_TRUE(answer->second.has_value()) << answer->second.error().description();
            const auto stored = world.stored(path);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(world.linkedRemote(path), "r-" + name);
            EXPECT_EQ(remote->modificationTime(), stored->modificationTime()) << "the server's record as downloaded";
            EXPECT_EQ(world.hashes->count("url:" + path.string()), 1U);
            EXPECT_EQ(world.hashes->count("together:" + path.string()), 1U) << "asked for with its round";
        }
        EXPECT_FALSE(manager->isDownloading());
    }
}

// The folders of the downloaded files get back the times their records
// hold, however their files are spread through a round, and again in each
// later round.
TEST_F(DownloadManagerTest, EveryFolderOfARoundOfDownloadsGetsBackItsRecordedTime)
{
    makeManager(8);
    const std::vector<fs::path> folders{world.root / "a", world.root / "b"};
    for (const auto& folder : folders) {
        // Recorded with a time long past: the new files' time differs from it.
        fs::create_directories(folder);
        const std::array<struct timespec, 2> past{{{1'600'000'000, 0}, {1'600'000'000, 0}}};
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), past.data(), 0), 0);
        world.storeLocal(folder);
    }
    const auto onDisk = [&](const fs::path& folder) {
        auto item = LocalItem::make(folder, world.root, std::nullopt);
        EXPECT_TRUE(item.has_value());
        return item ? item->modificationTime() : common::Date{};
    };
    for (const std::string round : {"1", "2"}) {
        SCOPED_TRACE("round " + round);
        built.clear();
        std::vector<fs::path> paths;
        for (const char* place : {"a/ax", "b/bx", "a/ay", "a/az", "b/by"}) {
            paths.push_back(world.root / (std::string(place) + round + ".txt"));
            const auto name = paths.back().filename().string();
            manager->downloadFile(apiItem("r-" + name, name), paths.back(), answers.completion(name));
        }
        ASSERT_TRUE(pumpUntil([&] { return built.size() == paths.size(); }));
        drain();
        writeBuiltFiles(0);
        for (const auto& folder : folders) {
            ASSERT_NE(onDisk(folder), world.stored(folder)->modificationTime()) << "the new files changed it";
        }
        const auto before = answers.all().size();
        for (const auto& task : built) {
            manager->downloadTaskFinished(task, task->item, {});
        }
        ASSERT_TRUE(pumpUntil([&] { return answers.all().size() == before + paths.size(); }));
        drain();
        for (const auto& [name, answer] : answers.all()) {
            ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error().description();
        }
        for (const auto& path : paths) {
            ASSERT_TRUE(world.stored(path).has_value()) << path;
        }
        for (const auto& folder : folders) {
            EXPECT_EQ(onDisk(folder), world.stored(folder)->modificationTime()) << folder;
        }
    }
}

TEST_F(DownloadManagerTest, ARecordTakesTheFilesContentHashWhenTheServerHasItAndElseKeepsTheStoredOnePending)
{
    // Two downloads of one round: the bytes of one hash as the server says,
    // so its server record takes the file's hash; the other's do not, so its
    // server record keeps the hash it had and its download stays due.
    makeManager(8);
    request("same.txt");
    request("other.txt");
    ASSERT_TRUE(pumpUntil([&] { return built.size() == 2; }));
    drain();
    std::map<std::string, std::string> storedBefore;
    for (const auto& task : built) {
        const auto name = task->localURL().filename().string();
        writeFile(task->localURL(), std::string(10, name[0]));
        const auto before = world.persistence->fetchTopLevelFileContentHash(ItemIdentifier("r-" + name),
                                                                            HashLocation::remote);
        ASSERT_TRUE(before && *before) << name;
        storedBefore[name] = (*before)->string();
        auto tree = FileContentHashTree::compute(ItemIdentifier("any"), task->localURL());
        ASSERT_TRUE(tree);
        communicator->setMetadata("r-" + name,
                                  apiItem("r-" + name, name, name == "same.txt" ? tree->topLevelHash().string() : "ch"));
    }
    for (const auto& task : built) {
        manager->downloadTaskFinished(task, task->item, {});
    }
    ASSERT_TRUE(pumpUntil([&] { return answers.all().size() == 2; }));
    drain();
    for (const auto& [name, answer] : answers.all()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(answer.has_value()) << answer.error().description();
        const auto local = world.stored(world.root / name);
        ASSERT_TRUE(local);
        const auto localHash =
            world.persistence->fetchTopLevelFileContentHash(local->identifier(), HashLocation::local);
        const auto remoteHash =
            world.persistence->fetchTopLevelFileContentHash(ItemIdentifier("r-" + name), HashLocation::remote);
        const auto remote = world.persistence->fetchRemoteItem(ItemIdentifier("r-" + name));
        ASSERT_TRUE(localHash && *localHash && remoteHash && *remoteHash && remote && *remote);
        if (name == "same.txt") {
            EXPECT_EQ((*remoteHash)->string(), (*localHash)->string());
            EXPECT_EQ((*remote)->pendingTransfer(), PendingTransfer::none);
        } else {
            EXPECT_NE((*localHash)->string(), "ch");
            EXPECT_EQ((*remoteHash)->string(), storedBefore[name]);
            EXPECT_EQ((*remote)->pendingTransfer(), PendingTransfer::download);
        }
        EXPECT_EQ((*remote)->size(), 10);
    }
}

TEST_F(DownloadManagerTest, ADownloadThatEndsWellTakesItsDownloadErrorsAndTheirMarksAndNothingElse)
{
    // The file's download errors go, whether recorded under the file or under
    // its folder, and so do the marks of the items left without a record;
    // another category's record and another file's stay, with their marks.
    auto gatherer = std::make_shared<SyncErrorGatherer>(world.persistence, world.root);
    world.task->realGatherer = gatherer;
    world.newDirectory(world.root / "Docs");
    const auto docs = world.id(world.root / "Docs");
    makeManager(8);
    for (const bool othersStay : {false, true}) {
        SCOPED_TRACE(othersStay ? "other records stay" : "only download records");
        const std::string name = othersStay ? "kept.txt" : "alone.txt";
        const auto path = world.root / "Docs" / name;
        const auto sibling = world.root / "Docs" / ("sibling-" + name);
        built.clear();
        manager->downloadFile(apiItem("r-" + name, name), path, answers.completion(name));
        ASSERT_TRUE(pumpUntil([&] { return built.size() == 1; }));
        drain();
        writeFile(path, "0123456789");
        // Recorded as the listener would, so that the file's errors mark it.
        world.storeLocal(path);
        communicator->setMetadata("r-" + name, apiItem("r-" + name, name));
        const auto file = world.id(path);
        const SyncError failure(SyncError::Kind::insufficientLocalStorage, path);
        gatherer->addError(failure, file, SyncErrorCategory::download);
        gatherer->addError(failure, std::nullopt, SyncErrorCategory::download);
        if (othersStay) {
            gatherer->addError(failure, file, SyncErrorCategory::upload);
            gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, sibling), std::nullopt,
                               SyncErrorCategory::download);
        }
        ASSERT_TRUE(*world.persistence->isTherePropagatedError(file));
        ASSERT_TRUE(*world.persistence->isTherePropagatedError(docs));

        const auto before = answers.all().size();
        manager->downloadTaskFinished(built.front(), built.front()->item, {});
        ASSERT_TRUE(pumpUntil([&] { return answers.all().size() == before + 1; }));
        drain();
        ASSERT_TRUE(answers.all().back().second.has_value()) << answers.all().back().second.error().description();

        std::vector<std::pair<SyncErrorCategory, std::string>> left;
        for (const auto& error : gatherer->allErrors()) {
            left.emplace_back(error.syncErrorCategory(), error.syncError().url()->filename().string());
        }
        std::ranges::sort(left);
        decltype(left) expected;
        if (othersStay) {
            expected = {{SyncErrorCategory::download, sibling.filename().string()}, {SyncErrorCategory::upload, name}};
            std::ranges::sort(expected);
        }
        EXPECT_EQ(left, expected);
        EXPECT_EQ(*world.persistence->isTherePropagatedError(file), othersStay);
        EXPECT_EQ(*world.persistence->isTherePropagatedError(docs), othersStay);

        gatherer->removeAllErrors(file);
        (void)gatherer->removeDownloadErrors(sibling);
        ASSERT_TRUE(gatherer->allErrors().empty());
    }
}

TEST_F(DownloadManagerTest, ADownloadWhoseRecordIsRefusedKeepsItsErrorsWhileTheOthersOfItsRoundLoseTheirs)
{
    // Downloads ending together are recorded in one transaction with the
    // removal of their download errors. The database refuses one file's
    // record: that file keeps its errors and its folder's mark, the others
    // lose theirs.
    auto gatherer = std::make_shared<SyncErrorGatherer>(world.persistence, world.root);
    world.task->realGatherer = gatherer;
    world.newDirectory(world.root / "Docs");
    const auto docs = world.id(world.root / "Docs");
    ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
        db.execute("CREATE TRIGGER refuse_write BEFORE INSERT ON local_item WHEN NEW.name = 'refused.txt' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }));
    makeManager(8);
    const std::vector<std::string> names{"first.txt", "refused.txt", "last.txt"};
    for (const auto& name : names) {
        manager->downloadFile(apiItem("r-" + name, name), world.root / "Docs" / name, answers.completion(name));
    }
    ASSERT_TRUE(pumpUntil([&] { return built.size() == names.size(); }));
    drain();
    for (const auto& name : names) {
        const auto path = world.root / "Docs" / name;
        writeFile(path, "0123456789");
        communicator->setMetadata("r-" + name, apiItem("r-" + name, name));
        gatherer->addError(SyncError(SyncError::Kind::insufficientLocalStorage, path), std::nullopt,
                           SyncErrorCategory::download);
    }
    ASSERT_TRUE(*world.persistence->isTherePropagatedError(docs));

    for (const auto& task : built) {
        manager->downloadTaskFinished(task, task->item, {});
    }
    ASSERT_TRUE(pumpUntil([&] { return answers.all().size() == names.size(); }));
    drain();

    for (const auto& [name, result] : answers.all()) {
        EXPECT_EQ(result.has_value(), name != "refused.txt") << name;
    }
    std::vector<std::string> left;
    for (const auto& error : gatherer->allErrors()) {
        left.push_back(error.syncError().url()->filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"refused.txt"});
    EXPECT_TRUE(*world.persistence->isTherePropagatedError(docs)) << "the refused file's error still marks its folder";

    ASSERT_TRUE(world.persistence->databasePool()->write(
        [](platform::Database& db) { db.execute("DROP TRIGGER refuse_write"); }));
    (void)gatherer->removeDownloadErrors(world.root / "Docs" / "refused.txt");
    EXPECT_TRUE(gatherer->allErrors().empty());
    EXPECT_FALSE(*world.persistence->isTherePropagatedError(docs));
}

TEST_F(DownloadManagerTest, NewFileGetsAnEmptyOwnerOnlyPlaceholderUnderAFreeName)
{
    makeManager(8);
    // "doc.txt" and its first conflict name are taken: the second is used,
    // and neither existing file is touched.
    writeFile(world.root / "doc.txt", "mine");
    const auto firstConflict = LocalItem::conflictName("doc.txt", 1);
    writeFile(world.root / firstConflict, "also mine");
    const common::Date serverDate{std::chrono::seconds(1'700'000'000)};
    auto listed = std::make_shared<APIItemWithHash>("r-doc", "r-root", "doc.txt", ItemType::file, "doc.txt", 10,
                                                     serverDate, "nh", "ch", "mh", std::nullopt, true, true, false);
    DownloadQueueItem item(listed, ItemIdentifier("r-doc"), world.root / "doc.txt", nullptr, nullptr);
    ASSERT_TRUE(manager->createLocalFileContainer(item).has_value());

    const fs::path placed = world.root / LocalItem::conflictName("doc.txt", 2);
    EXPECT_EQ(item.localURL(), placed);
    EXPECT_EQ(readFile(world.root / "doc.txt"), "mine");
    EXPECT_EQ(readFile(world.root / firstConflict), "also mine");
    ASSERT_TRUE(fs::exists(placed));
    EXPECT_EQ(fs::file_size(placed), 0U);
    EXPECT_EQ(fs::status(placed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    struct stat status {};
    ASSERT_EQ(::stat(placed.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1'700'000'000);

    const auto container = item.localFileContainer();
    ASSERT_NE(container, nullptr);
    ASSERT_NE(container->topLevelContentHash(), nullptr);
    EXPECT_EQ(std::string(container->topLevelContentHash()->string()), std::string(40, '0'));
    EXPECT_EQ(world.linkedRemote(placed), "r-doc");
    auto remote = *world.persistence->fetchRemoteItem(ItemIdentifier("r-doc"));
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->pendingTransfer(), PendingTransfer::download);
    const auto events = world.status->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0], SyncEvent::localItemRenamedDueToNameConflict("/doc.txt", placed.filename().string()))
        << "the path below the root, with its leading slash";

    // Asked again, the stored container is used and nothing new is made.
    DownloadQueueItem again(listed, ItemIdentifier("r-doc"), world.root / "doc.txt", nullptr, nullptr);
    ASSERT_TRUE(manager->createLocalFileContainer(again).has_value());
    EXPECT_EQ(again.localURL(), placed);
    EXPECT_FALSE(fs::exists(world.root / LocalItem::conflictName("doc.txt", 3)));
}

} // namespace
} // namespace korvana::sync
