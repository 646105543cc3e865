#include "support/LinkedSyncRoot.h"
#include "support/ListenerFakes.h"

#include <KorvanaSync/core/MaintenanceTasksContainer.h>
#include <KorvanaSync/core/SyncLocalItemAllowerDelegate.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemotePersistableContainer.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include <KorvanaSync/status/ItemSyncStatusObserver.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/MainThread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using StatusCase = ItemSyncStatusCases;

/// The host's veto: refuses the names it is given. Can hold the walk at a
/// name until the test lets it go, and counts the entries judged.
class TestAllower final : public SyncLocalItemAllowerDelegate {
public:
    bool isItemAllowedOnLocalFileSystem(const fs::path& atURL) override
    {
        std::unique_lock lock(mutex_);
        judged_.push_back(atURL.filename().string());
        if (atURL.filename() == holdAt_ && !held_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
        }
        return !forbidden_.contains(atURL.filename().string());
    }
    void forbid(std::string name) { forbidden_.insert(std::move(name)); }
    void holdAt(std::string name) { holdAt_ = std::move(name); }
    bool waitUntilHeld()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> judged()
    {
        std::lock_guard lock(mutex_);
        return judged_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> forbidden_;
    std::string holdAt_;
    bool held_ = false;
    bool released_ = false;
    std::vector<std::string> judged_;
};

/// The upload queue's boundary: records each request with the preparing
/// status at that moment and, like the real queue, refuses work while sync is
/// being prepared.
class PreparingAwareUploader final : public Uploader {
public:
    explicit PreparingAwareUploader(std::shared_ptr<SyncTaskStatus> taskStatus)
        : taskStatus_(std::move(taskStatus))
    {
    }
    bool isUploading() const override { return false; }
    std::vector<ItemIdentifier> uploadingOrQueuedItems() const override { return {}; }
    bool isCreating(const std::string&, const std::string&) const override { return false; }
    bool isUploading(const ItemIdentifier&) const override { return false; }
    void uploadFile(std::shared_ptr<LocalFileContainer> container, UploadPriority priority,
                    UploadCompletion completion) override
    {
        const bool preparing = taskStatus_->preparingSyncStatus() == PreparingSyncStatus::inProgress;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({container->item().name(), priority, preparing});
        }
        if (preparing && completion) {
            completion(std::unexpected(SyncResolverError::unexpectedSituation("sync is being prepared")));
        }
    }
    void cancelUpload(const ItemIdentifier&) override {}
    void cancelAll() override {}

    struct Request {
        std::string name;
        UploadPriority priority;
        bool whilePreparing;
    };
    std::vector<Request> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    std::shared_ptr<SyncTaskStatus> taskStatus_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

/// A synced root (server "r-root") whose new choice keeps the root's own
/// level and Kept/ as a whole: Out/ with a.txt and Sub/c.txt is on the
/// server and leaves. Real database, folders, task status, selective-sync
/// handler and observer; the transfer queues are recording boundaries. The
/// clean-up runs through the maintenance container, as the engine holds it.
struct CleanupWorld : testing::LinkedSyncRoot {
    CleanupWorld()
    {
        fs::create_directories(root / "Kept");
        fs::create_directories(root / "Out" / "Sub");
        for (const char* file : {"Kept/k.txt", "Out/a.txt", "Out/Sub/c.txt"}) {
            testing::writeFile(root / file, file);
        }
        link("", "r-root", std::nullopt);
        link("Kept", "r-kept", "r-root");
        link("Kept/k.txt", "r-k", "r-kept");
        link("Out", "r-out", "r-root");
        link("Out/a.txt", "r-a", "r-out");
        link("Out/Sub", "r-sub", "r-out");
        link("Out/Sub/c.txt", "r-c", "r-sub");
        taskStatus = std::make_shared<SyncTaskStatus>(0, root, host,
                                                      std::make_shared<SyncErrorGatherer>(persistence, root));
        taskStatus->setSetupStatus(SetupStatus::done);
        auto ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(host, root, persistence);
        selective = std::make_shared<SelectiveSyncHandler>(root, ignoreDecider);
        selective->refreshSubscriptions(choice);
        observer = ItemSyncStatusObserver::make(persistence, selective, root);
        uploader = std::make_shared<PreparingAwareUploader>(taskStatus);
        container = std::make_unique<MaintenanceTasksContainer>(
            root, persistence, taskStatus, ignoreDecider,
            CleanupSelectiveSyncDependencies{allower, observer, downloader, uploader});
    }
    ~CleanupWorld()
    {
        container.reset();
        observer.reset();
    }

    bool observed(const char* path) { return observer->hasObservation(id(path).string()); }

    /// One run, started as the engine starts it; returns its completion's
    /// value once the preparing status is back to `stopped`.
    bool clean()
    {
        std::optional<bool> result;
        bool onMain = false;
        container->cleanupSelectiveSync(choice, [&](bool completed) {
            result = completed;
            onMain = platform::isMainThread();
        });
        EXPECT_TRUE(testing::pumpUntil([&] { return result.has_value(); }));
        EXPECT_TRUE(onMain);
        testing::pumpUntil([&] { return taskStatus->preparingSyncStatus() == PreparingSyncStatus::stopped; });
        EXPECT_EQ(taskStatus->preparingSyncStatus(), PreparingSyncStatus::stopped);
        return result.value_or(false);
    }
    /// The upload went through: the server has the file, which the database
    /// then reports synced.
    void uploaded(const char* path, const char* remote, const char* parent)
    {
        link(path, remote, parent, PendingTransfer::none);
        observer->statusChanged(id(path), StatusCase::synced);
        observer->queue()->sync([] {});
    }
    std::vector<std::string> uploadNames()
    {
        std::vector<std::string> names;
        for (const auto& request : uploader->requests()) {
            EXPECT_FALSE(request.whilePreparing) << request.name << " was sent while sync was being prepared";
            EXPECT_EQ(request.priority, UploadPriority::high);
            names.push_back(request.name);
        }
        return names;
    }

    std::vector<SubscribableItem> choice{SubscribableItem("/", false), SubscribableItem("/Kept", true)};
    std::shared_ptr<testing::FakeStatusDelegate> host = std::make_shared<testing::FakeStatusDelegate>();
    std::shared_ptr<TestAllower> allower = std::make_shared<TestAllower>();
    std::shared_ptr<testing::FakeDownloader> downloader = std::make_shared<testing::FakeDownloader>();
    std::shared_ptr<SyncTaskStatus> taskStatus;
    std::shared_ptr<SelectiveSyncHandler> selective;
    std::shared_ptr<ItemSyncStatusObserver> observer;
    std::shared_ptr<PreparingAwareUploader> uploader;
    std::unique_ptr<MaintenanceTasksContainer> container;
};

TEST(CleanupSelectiveSyncTask, ASyncedFolderIsRemovedAndACoveredOneIsNotWalked)
{
    CleanupWorld w;
    const auto out = w.id("Out");
    const auto c = w.id("Out/Sub/c.txt");
    EXPECT_TRUE(w.clean());

    EXPECT_FALSE(w.onDisk("Out"));
    EXPECT_FALSE(w.inDatabase(out));
    EXPECT_FALSE(w.inDatabase(c));
    EXPECT_FALSE(w.persistence->fetchRemoteItem(ItemIdentifier("r-c"))->has_value());
    EXPECT_TRUE(w.onDisk("Kept/k.txt"));
    EXPECT_TRUE(w.inDatabase(w.id("Kept/k.txt")));
    const auto judged = w.allower->judged();
    EXPECT_EQ(std::count(judged.begin(), judged.end(), "k.txt"), 0) << "a recursive subscription is not walked";
    const std::set<std::string> cancelled(w.downloader->cancelled.begin(), w.downloader->cancelled.end());
    EXPECT_EQ(cancelled, (std::set<std::string>{"r-a", "r-sub", "r-c", "r-out"}));
    EXPECT_TRUE(w.uploader->requests().empty());
}

TEST(CleanupSelectiveSyncTask, APendingUploadIsSentAfterPreparingAndTheFolderGoesAfterIt)
{
    CleanupWorld w;
    w.link("Out/a.txt", "r-a", "r-out", PendingTransfer::upload);
    EXPECT_TRUE(w.clean());

    EXPECT_TRUE(w.onDisk("Out/a.txt"));
    EXPECT_FALSE(w.onDisk("Out/Sub")) << "walked below: a folder with nothing waiting goes at once";
    EXPECT_EQ(w.uploadNames(), std::vector<std::string>{"a.txt"});
    EXPECT_TRUE(w.observed("Out/a.txt"));
    EXPECT_TRUE(w.observed("Out"));

    w.uploaded("Out/a.txt", "r-a", "r-out");
    EXPECT_FALSE(w.onDisk("Out")) << "its last waiting child brings it along";
    EXPECT_TRUE(w.inDatabase(w.id("Kept")));
    EXPECT_TRUE(w.onDisk("Kept/k.txt"));
}

TEST(CleanupSelectiveSyncTask, AFolderNeverUploadedGetsOnlyAnObservationAndIsStillWalked)
{
    CleanupWorld w;
    fs::create_directories(w.root / "Fresh" / "Inner");
    ASSERT_TRUE(testing::storeLocalItem(*w.persistence, w.root, w.root / "Fresh"));
    ASSERT_TRUE(testing::storeLocalItem(*w.persistence, w.root, w.root / "Fresh" / "Inner"));
    EXPECT_TRUE(w.clean());

    EXPECT_TRUE(w.onDisk("Fresh/Inner"));
    EXPECT_TRUE(w.observed("Fresh"));
    EXPECT_TRUE(w.observed("Fresh/Inner")) << "walked below";
    EXPECT_TRUE(w.inDatabase(w.id("Fresh")));
    EXPECT_TRUE(w.uploader->requests().empty());
}

// Whatever the host forbids leaves disk and database at once, wherever the
// walk meets it; nothing outside the root is touched through a link.
TEST(CleanupSelectiveSyncTask, AHostVetoRemovesTheEntry)
{
    CleanupWorld w;
    testing::writeFile(w.root / "banned.txt", "stored");
    ASSERT_TRUE(testing::storeLocalItem(*w.persistence, w.root, w.root / "banned.txt"));
    const auto banned = w.id("banned.txt");
    fs::create_directories(w.root / "BannedDir" / "deep");
    testing::writeFile(w.root / "BannedDir" / "deep" / "x", "unknown to the database");
    fs::create_directories(w.temp.path() / "elsewhere");
    testing::writeFile(w.temp.path() / "elsewhere" / "keep.txt", "keep");
    fs::create_directory_symlink(w.temp.path() / "elsewhere", w.root / "banned-link");
    testing::writeFile(w.root / "plain.txt", "a plain file in the root stays");
    for (const char* name : {"banned.txt", "BannedDir", "banned-link"}) {
        w.allower->forbid(name);
    }
    EXPECT_TRUE(w.clean());

    EXPECT_FALSE(w.onDisk("banned.txt"));
    EXPECT_FALSE(w.inDatabase(banned));
    EXPECT_FALSE(w.onDisk("BannedDir"));
    EXPECT_FALSE(w.onDisk("banned-link"));
    EXPECT_TRUE(fs::exists(w.temp.path() / "elsewhere" / "keep.txt"));
    EXPECT_TRUE(w.onDisk("plain.txt"));
}

// Local work inside a leaving folder keeps it: a file never uploaded is sent
// (once sync is no longer being prepared) and observed; an entry the database
// does not know keeps the folder until the next run.
TEST(CleanupSelectiveSyncTask, LocalOnlyWorkInsideIsKept)
{
    // A file in a folder the server has goes up and is waited for, whether
    // it was reported (stored) or never was (recorded by the clean-up); one in
    // a folder the server does not have yet only keeps the whole folder.
    struct Row {
        std::string path;
        bool stored;
        bool waitedFor;
    };
    for (const Row& row : {Row{"Out/Sub/new.txt", true, true}, Row{"Out/Sub/draft.txt", false, true},
                           Row{"Out/Fresh/draft.txt", false, false}}) {
        SCOPED_TRACE(row.path);
        CleanupWorld w;
        const auto name = fs::path(row.path).filename().string();
        fs::create_directories((w.root / row.path).parent_path());
        testing::writeFile(w.root / row.path, "local only");
        if (row.stored) {
            ASSERT_TRUE(testing::storeLocalItem(*w.persistence, w.root, w.root / row.path));
        }
        EXPECT_TRUE(w.clean());

        EXPECT_TRUE(w.onDisk(row.path.c_str()));
        EXPECT_TRUE(w.onDisk("Out/a.txt")) << "nothing of the folder is removed";
        EXPECT_TRUE(w.inDatabase(w.id("Out")));
        EXPECT_TRUE(w.observed("Out"));
        EXPECT_EQ(w.observed(row.path.c_str()), row.waitedFor);
        EXPECT_EQ(w.uploadNames(), row.waitedFor ? std::vector<std::string>{name} : std::vector<std::string>{});
        if (row.waitedFor) {
            EXPECT_TRUE(w.inDatabase(w.id(row.path.c_str())));
        }

        // A report for the folder still finds the local work in it.
        w.observer->statusChanged(w.id("Out"), StatusCase::synced);
        w.observer->queue()->sync([] {});
        EXPECT_TRUE(w.onDisk(row.path.c_str()));
    }
}

TEST(CleanupSelectiveSyncTask, ACancelStopsTheWalkAndASecondRunWaitsForTheFirst)
{
    CleanupWorld w;
    w.allower->holdAt("Out");
    std::vector<std::pair<int, bool>> completions;
    w.container->cleanupSelectiveSync(w.choice, [&](bool completed) { completions.emplace_back(1, completed); });
    ASSERT_TRUE(w.allower->waitUntilHeld());

    w.container->cancelAll();
    w.container->cleanupSelectiveSync(w.choice, [&](bool completed) { completions.emplace_back(2, completed); });
    const auto judgedBeforeRelease = w.allower->judged();
    w.allower->release();
    ASSERT_TRUE(testing::pumpUntil([&] { return completions.size() == 2; }));

    EXPECT_EQ(completions, (std::vector<std::pair<int, bool>>{{1, false}, {2, true}}));
    EXPECT_EQ(judgedBeforeRelease.back(), "Out") << "the second run waited for the first";
    // Alone, a run judges the root's two folders (Out goes at once, so
    // nothing below it): the first run judged nothing after its cancel.
    EXPECT_EQ(w.allower->judged().size(), judgedBeforeRelease.size() + 2);
    EXPECT_FALSE(w.onDisk("Out")) << "the second run did the work";
    testing::pumpUntil([&] { return w.taskStatus->preparingSyncStatus() == PreparingSyncStatus::stopped; });
    EXPECT_EQ(w.taskStatus->preparingSyncStatus(), PreparingSyncStatus::stopped);

    // A cancel while idle changes nothing.
    w.container->cancelAll();
    EXPECT_TRUE(w.clean());
}

} // namespace
} // namespace korvana::sync
