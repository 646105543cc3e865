// The first step of the sync loop wired as the engine wires it: the
// application's sync communicator against the service emulator under the
// engine communicator, the engine's resolver factory and level resolver, the
// real selective-sync choice, ignore rules, hash scheduler, task status and
// transfer queues, on a real sync root and a real sync database. A host decorator can hold or
// fail single answers. A last fixture answers every request at once, to show
// that the walk and the clean-up never deepen the stack.

#include "host/HostSyncAPICommunicator.h"
#include "support/CompletionRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"
#include "support/ServerItems.h"
#include "core/TestHooks.h"

#include <KorvanaSync/core/KvFirstStepSyncTask.h>
#include <KorvanaSync/hashes/KvHashUpdaterScheduler.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/remote/OngoingRequestManager.h>
#include <KorvanaSync/resolver/KvAPIItemResolverFactory.h>
#include <KorvanaSync/resolver/NameHashUpdater.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>
#include <KorvanaSync/status/SyncErrorGatherer.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/TransferManagers.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <KorvanaEmulator/FaultRule.h>

#include <KorvanaPlatform/MainThread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ItemPointer = SyncAPICommunicator::ItemWithHashPointer;
using StepOutcome = CompletionRecorder<FirstStepSyncTask::Result>;

/// The host's operations over the emulator, decorated for tests: listings,
/// the directory request and metadata requests can be held back until the
/// test releases them, or fail for chosen directories or items; every
/// listing is recorded.
class FirstStepHost final : public HostSyncAPICommunicator {
public:
    // With the hold flag set, the request is parked as a closure that owns copies of the
    // identifier and the completion, since the caller's arguments are gone by the time release()
    // sends it. The closure calls the base class directly, so the flag isn't consulted a second
    // time.
    void directoryInfo(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        if (holdDirectoryInfo.load()) {
            hold([this, identifier, completion] { HostSyncAPICommunicator::directoryInfo(identifier, completion); });
            return;
        }
        HostSyncAPICommunicator::directoryInfo(identifier, std::move(completion));
    }
    // The listing is recorded before it is decided what becomes of it, so listed() also shows
    // listings that were failed or held. Both sets are read under the mutex but acted on after it
    // is unlocked: hold() takes the same non-recursive mutex, and a completion called at once may
    // ask this host for the next directory.
    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        bool failing = false;
        bool holding = false;
        {
            std::lock_guard lock(mutex_);
            listed_.push_back(remoteIdentifier);
            failing = failingListings_.contains(remoteIdentifier);
            holding = heldListings_.contains(remoteIdentifier);
        }
        // Failure is tested before holding, so a directory registered for both fails at once and
        // is not parked.
        if (failing) {
            completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::server)));
            return;
        }
        if (holding) {
            // Going straight to the base class keeps a released listing from being recorded twice,
            // which would break the tests that compare listed() with an exact order.
            hold([this, remoteIdentifier, completion] {
                HostSyncAPICommunicator::contentOfDirectory(remoteIdentifier, completion);
            });
            return;
        }
        HostSyncAPICommunicator::contentOfDirectory(remoteIdentifier, std::move(completion));
    }
    // The match is on the raw identifier value, so only requests that use the very string given to
    // failMetadata() fail. Looking up the same item by its path still gets the emulator's answer,
    // which the clean-up test relies on after registering an item here.
    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        bool failing = false;
        {
            std::lock_guard lock(mutex_);
            failing = failingMetadata_.contains(identifier.value);
        }
        if (failing) {
            completion(std::unexpected(SyncAPIError(SyncAPIError::Kind::server)));
            return;
        }
        HostSyncAPICommunicator::itemMetadata(identifier, std::move(completion));
    }

    void holdListing(const std::string& remoteIdentifier)
    {
        std::lock_guard lock(mutex_);
        heldListings_.insert(remoteIdentifier);
    }
    void failListing(const std::string& remoteIdentifier)
    {
        std::lock_guard lock(mutex_);
        failingListings_.insert(remoteIdentifier);
    }
    void failMetadata(const std::string& remoteIdentifier)
    {
        std::lock_guard lock(mutex_);
        failingMetadata_.insert(remoteIdentifier);
    }
    // Tests poll this to learn that a run has reached the held request. From that moment the run
    // can't end until release() is called, which makes the checks in between independent of
    // timing.
    bool hasHeld() const
    {
        std::lock_guard lock(mutex_);
        return held_ != nullptr;
    }
    /// Sends the held request; holds nothing from now on.
    void release()
    {
        // The closure is moved out under the lock and called after it, because the answer may lead
        // to further requests that lock the mutex again. With nothing held, the call just clears
        // the hold settings, so TearDown can use it whatever the test did. Registered failures
        // stay in force.
        std::function<void()> held;
        {
            std::lock_guard lock(mutex_);
            held = std::exchange(held_, nullptr);
            heldListings_.clear();
        }
        // Cleared before the held request goes out, so that a directory request following from its
        // answer is not parked in turn with no one left to release it.
        holdDirectoryInfo = false;
        if (held) {
            held();
        }
    }
    std::vector<std::string> listed() const
    {
        std::lock_guard lock(mutex_);
        return listed_;
    }
    void forgetListings()
    {
        std::lock_guard lock(mutex_);
        listed_.clear();
    }

    // Atomic because a test sets it without taking mutex_, while directoryInfo() reads it on
    // whichever thread the request comes.
    std::atomic<bool> holdDirectoryInfo{false};

private:
    // There is a single slot, and a second held request would replace the first. A test therefore
    // holds one point of one run at a time.
    void hold(std::function<void()> request)
    {
        std::lock_guard lock(mutex_);
        held_ = std::move(request);
    }

    mutable std::mutex mutex_;
    // Null when no request is parked; hasHeld() reports exactly this.
    std::function<void()> held_;
    std::set<std::string> heldListings_;
    std::set<std::string> failingListings_;
    std::set<std::string> failingMetadata_;
    std::vector<std::string> listed_;
};

/// What one subscription brings from the server tree.
struct FirstStepTreeCase {
    // The user's selective-sync choice, which is separate from the subscription that is run. The
    // choice decides what may exist on disk, the subscription which directories the step walks.
    std::vector<SubscribableItem> choice;
    // A server path such as "/Docs"; the empty string stands for the home directory, here as well
    // as in `listed`.
    std::string subscribed;
    bool recursive;
    std::set<std::string> files;     // on disk afterwards, holding their stem
    std::set<std::string> absent;    // not on disk afterwards
    std::vector<std::string> listed; // the directories listed, in order
};

// Host and status delegate are created with the fixture object, the rest in SetUp. Tests arrange
// the server through the helpers that talk to the emulator, run one subscription to its end with
// run(), wait for the transfers with downloadsDone(), and then compare the disk and the database
// with the server.
class FirstStepTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        // Reset here and again in TearDown, so that no chunk size cached by one test is seen by
        // the next.
        resetChunkSizeCacheForTesting();
        root = temp.path() / "Korvana";
        fs::create_directories(root);
        // The database lies beside the sync root and not inside it. Tests compare the root's
        // entries with exact sets, and the database's files would otherwise show up there.
        fs::create_directories(temp.path() / "db");
        persistence = *PersistenceManager::make(temp.path() / "db" / "sync.sqlite");

        // The engine's parts, as its construction makes them.
        taskStatus = std::make_shared<SyncTaskStatus>(0, root, status,
                                                      std::make_shared<SyncErrorGatherer>(persistence, root));
        taskStatus->setSetupStatus(SetupStatus::done);
        taskStatus->setConnectionSyncStatus(ConnectionSyncStatus::online);
        taskStatus->setPreparingSyncStatus(PreparingSyncStatus::stopped);
        ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(status, root, persistence);
        selective = std::make_shared<SelectiveSyncHandler>(root, ignoreDecider);
        hashes = KvHashUpdaterScheduler::make(persistence, root, taskStatus);
        // The engine gets the same persistence, selective-sync handler and hash scheduler that the
        // fixture keeps. A choice set through `selective` and rows read through `persistence` are
        // thus the ones the engine works with.
        SyncAPICommunicatorImplementation::Collaborators collaborators;
        collaborators.apiCommunicator = host;
        collaborators.persistenceManager = persistence;
        collaborators.selectiveSyncHandler = selective;
        collaborators.hashUpdaterScheduler = hashes;
        collaborators.ongoingRequestManager = std::make_shared<OngoingRequestManager>();
        collaborators.nameHashUpdater = std::make_shared<NameHashUpdater>(persistence, host, root);
        collaborators.syncTaskDelegate = taskStatus;
        collaborators.syncStatusDelegate = status;
        engine = SyncAPICommunicatorImplementation::create(root, collaborators);

        TransferManagersDependencies transfers;
        transfers.rootDirectoryURL = root;
        transfers.databaseDirectoryURL = temp.path() / "db";
        transfers.accountFolderName = "account";
        transfers.chunkSizeURL = server.chunkSizeURL();
        transfers.chunkSizeClient = std::make_shared<ChunkSizeManagerClient>(server.certificateFile());
        // This fixes the order of construction: the engine has to exist before the transfer
        // managers, and these before the dependencies handed to the resolver factory and the step.
        transfers.syncAPICommunicator = engine;
        transfers.persistenceManager = persistence;
        transfers.hashUpdaterScheduler = hashes;
        transfers.syncTaskDelegate = taskStatus;
        transfers.syncStatusDelegate = status;
        transfers.maxConcurrentDownloadCount = 2;
        auto made = makeTransferManagers(std::move(transfers));
        // A failure here ends SetUp with `firstStep` and `home` still null. GoogleTest then skips
        // the test body but still calls TearDown, which is why TearDown checks some members before
        // using them.
        ASSERT_TRUE(made.has_value()) << made.error().description();
        managers = std::move(*made);

        SyncDependencies dependencies{persistence, status, engine, managers.downloadManager, managers.uploadManager};
        auto factory = std::make_shared<KvAPIItemResolverFactory>(dependencies, selective, ignoreDecider, taskStatus);
        auto hierarchy = KvAPIHierarchyResolver::make(root, dependencies, status, taskStatus, factory);
        firstStep = KvFirstStepSyncTask::make(root, dependencies, selective, hashes, hierarchy);

        // The empty path names the home directory. Its remote identifier is kept because
        // subscription("") and the expected listings need it in nearly every test, and they can
        // use it without asking the server again.
        home = serverItem(*host, SyncAPIItemIdentifier::path(""));
        ASSERT_NE(home, nullptr);
    }
    // Takes the parts down against the order of their construction. The held request is released
    // first, while the engine that waits for its answer still exists. The scheduler is cancelled
    // and the main queue drained before the engine goes, and the database is closed once the
    // fixture has let go of the step, the managers, the scheduler and the engine.
    void TearDown() override
    {
        host->release();
        firstStep.reset();
        managers = {};
        if (hashes) {
            hashes->cancel();
        }
        drainMainQueue();
        engine.reset();
        hashes.reset();
        if (persistence) {
            PersistenceManager::closeDatabase(temp.path() / "db" / "sync.sqlite");
        }
        resetChunkSizeCacheForTesting();
        EmulatorFixture::TearDown();
    }

    // Posts a marker and pumps until it has run; as the main queue works in order, all blocks
    // posted earlier have then run too. Blocks that those post in their turn are not covered. The
    // flag is shared with the marker, so the marker may still run after the wait has given up and
    // this function has returned.
    static void drainMainQueue()
    {
        auto drained = std::make_shared<std::atomic<bool>>(false);
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        pumpUntil([&] { return drained->load(); });
    }

    // ---------------------------------------------------------- the server

    ItemPointer serverDirectory(const std::string& path)
    {
        const fs::path full(path);
        // The parent of "/Docs" is "/", but the host addresses home by the empty path, hence the
        // mapping. The parent of "/Docs/Sub" is "/Docs" and is used as it is. The parent is
        // dereferenced below, so directories have to be created from the top down.
        auto parent = serverItem(*host, SyncAPIItemIdentifier::path(full.parent_path() == "/" ? "" : full.parent_path().string()));
        EXPECT_NE(parent, nullptr) << path;
        CompletionRecorder<common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError>> created;
        host->createDirectory(full.filename().string(), parent->remoteIdentifier(), parent->modificationTime(),
                              parent->modificationTime(), SyncItemExistBehavior::error, created.completion());
        EXPECT_TRUE(created.wait()) << path;
        // Asked for again because createDirectory answers with a plain item, whereas callers need
        // the form that carries hashes to store it in the database.
        return serverItem(*host, SyncAPIItemIdentifier::path(path));
    }
    // Uploads through the API endpoint directly and not through the engine, so the file exists on
    // the server with no trace of it on disk or in the local database. For "/top.txt" the `dir`
    // parameter is "/".
    ItemPointer serverFile(const std::string& path, const std::string& content)
    {
        const fs::path full(path);
        api::testing::Results<api::JSONObject> results;
        auto elements = std::make_shared<api::UploadElementsForRequest>(
            api::Bytes(content.begin(), content.end()), std::nullopt, full.filename().string(),
            full.filename().string(), std::nullopt, api::HTTPMethod::POST, nullptr);
        auto builder = api::Endpoint(api::Endpoint::Case::file).uploadRequest<api::JSONObject>();
        builder->addUploadElements(elements)
            .addParameters({{"dir", full.parent_path().string()}})
            .addCompletion(results.completion());
        builder->build()->perform();
        EXPECT_TRUE(results.one()) << path;
        return serverItem(*host, SyncAPIItemIdentifier::path(path));
    }
    /// The tree most tests start from.
    void serverTree()
    {
        // Each file holds its own stem, "b.txt" the text "b", so expectTreeLands() can check the
        // content from the name alone. Directories come before what lies in them.
        serverFile("/top.txt", "top");
        serverDirectory("/Docs");
        serverFile("/Docs/a.txt", "a");
        serverDirectory("/Docs/Sub");
        serverFile("/Docs/Sub/b.txt", "b");
        serverDirectory("/Docs/Sub/Deep");
        serverFile("/Docs/Sub/Deep/c.txt", "c");
        serverDirectory("/Other");
        serverFile("/Other/o.txt", "o");
    }
    // Asks the server at each call, so it gives the current identifier, or an empty string when no
    // item comes back. It stops working for an item once that item has been deleted on the server.
    std::string id(const std::string& path)
    {
        auto item = serverItem(*host, SyncAPIItemIdentifier::path(path));
        return item ? item->remoteIdentifier() : std::string();
    }

    // ------------------------------------------------------------ the run

    WebSocketSubscription subscription(const std::string& path, bool recursive)
    {
        // Recursive and non-recursive subscriptions get different numbers, 1 and 2. For a path
        // other than home this sends a lookup, so it has to be called before a test makes the
        // server fail or holds requests.
        return WebSocketSubscription{recursive ? 1 : 2, path.empty() ? home->remoteIdentifier() : id(path), recursive};
    }
    // Runs the step to its end on the test's thread. When the completion has been received the
    // subscription must already be out of the running set, otherwise a follow-up run started from
    // a completion would be refused.
    FirstStepSyncTask::Result run(const WebSocketSubscription& subscription)
    {
        StepOutcome outcome;
        firstStep->perform(subscription, SyncContext::firstSync, BrowseScope::changedDirectories,
                           outcome.completion());
        auto result = outcome.wait();
        EXPECT_FALSE(firstStep->isRunning(subscription));
        return result;
    }
    /// Waits until no download runs or waits.
    void downloadsDone()
    {
        // The step ends when the walk and the clean-up are over, while the downloads it queued go
        // on by themselves. The drain afterwards lets the main-queue work posted by the last of
        // them finish.
        EXPECT_TRUE(pumpUntil([&] { return !managers.downloadManager->hasDownloadingOrQueuedItems(); }));
        drainMainQueue();
    }

    // ------------------------------------------------------- the database

    bool hasAPIItem(const std::string& remoteIdentifier)
    {
        // The fetch gives a result around an optional. A database error therefore reads as "not
        // stored", the same as a missing row.
        auto found = persistence->fetchAPIItemWithHash(remoteIdentifier);
        return found && found->has_value();
    }
    /// The remote identifier the stored local item at `path` is linked to.
    std::optional<std::string> linkedRemote(const fs::path& path)
    {
        // Goes from the path to the local identifier of what is on disk there, and from that to
        // the row. No file, no row, a failed fetch and a row without a remote link all give
        // nullopt, so a test that expects a link fails in each of these cases.
        auto identifier = LocalItem::localIdentifier(path);
        if (!identifier) {
            return std::nullopt;
        }
        auto item = persistence->fetchLocalItem(*identifier);
        if (!item || !*item || !(*item)->remoteIdentifier()) {
            return std::nullopt;
        }
        return (*item)->remoteIdentifier()->string();
    }
    /// A local file stored as synced with the server's file at `path`.
    void syncedFile(const std::string& path, const std::string& content)
    {
        // Puts the file on the server and on disk with the same content and links the two in the
        // database, which is the state a finished sync leaves. The assertions here end only the
        // helper, not the test that calls it.
        auto item = serverFile(path, content);
        ASSERT_NE(item, nullptr);
        const fs::path local = root / fs::path(path).relative_path();
        fs::create_directories(local.parent_path());
        writeFile(local, content);
        storeLinked(local, *item);
    }
    // The item has to be on disk already, because the disk decides whether file or directory
    // containers are made. Both sides are stored without a pending transfer, so the pair doesn't
    // look like work still to be done.
    void storeLinked(const fs::path& path, const SyncAPIItemWithHash& item)
    {
        std::shared_ptr<LocalPersistableContainer> local;
        std::shared_ptr<RemotePersistableContainer> remote;
        if (fs::is_directory(path)) {
            local = *LocalDirectoryContainer::make(path, {ItemIdentifier(item.remoteIdentifier()), std::nullopt}, root);
            remote = RemoteDirectoryContainer::make(item, PendingTransfer::none);
        } else {
            local = *LocalFileContainer::make(path, {ItemIdentifier(item.remoteIdentifier()), std::nullopt}, root,
                                              *persistence, true);
            remote = *RemoteFileContainer::make(item, PendingTransfer::none);
        }
        ASSERT_TRUE(persistence->persist(local.get(), remote.get(), false));
    }

    void expectTreeLands(const FirstStepTreeCase& c);
    /// Runs the home subscription, holds it where `hold` says, refuses a
    /// second run, cancels, and expects `onDisk` in the root afterwards.
    void cancelWhileHeld(const std::function<void()>& hold, const std::set<std::string>& onDisk);

    // Declared first and so destroyed last, after the members below that work inside this folder.
    TempFolder temp;
    fs::path root;
    std::shared_ptr<FirstStepHost> host = std::make_shared<FirstStepHost>();
    std::shared_ptr<PersistenceManager> persistence;
    std::shared_ptr<FakeStatusDelegate> status = std::make_shared<FakeStatusDelegate>();
    std::shared_ptr<SyncTaskStatus> taskStatus;
    std::shared_ptr<KvLocalItemIgnoreDecider> ignoreDecider;
    std::shared_ptr<SelectiveSyncHandler> selective;
    std::shared_ptr<KvHashUpdaterScheduler> hashes;
    std::shared_ptr<SyncAPICommunicatorImplementation> engine;
    TransferManagers managers;
    std::shared_ptr<KvFirstStepSyncTask> firstStep;
    ItemPointer home;
};

// ------------------------------------------------------------- the walk

void FirstStepTest::expectTreeLands(const FirstStepTreeCase& c)
{
    // Runs one case from start to end. After the run it compares the listings with the expected
    // walk, then the disk, the links and the stored items with the server.
    serverTree();
    selective->refreshSubscriptions(c.choice);
    // A listing stored by an earlier run of another subscription.
    ASSERT_TRUE(persistence->persist(APIItemWithHash(*serverItem(*host, SyncAPIItemIdentifier::path("/Other/o.txt")))));
    // Taken after the tree is built and before the run, so that only what the run itself asks for
    // is counted.
    const auto directoryCalls = server.callCount("GET", "dir");

    ASSERT_TRUE(run(subscription(c.subscribed, c.recursive)));
    downloadsDone();

    std::vector<std::string> expectedListings;
    for (const auto& path : c.listed) {
        // The host records remote identifiers while the case gives paths, so the paths are
        // translated here. The order is kept, since the comparison below is also about the order
        // of the walk.
        expectedListings.push_back(path.empty() ? home->remoteIdentifier() : id(path));
    }
    EXPECT_EQ(host->listed(), expectedListings) << "depth first, only what the subscription covers";
    // For the whole tree this is five listings and the request for the subscribed directory, six
    // in all. The id() lookups made since the first count must not go to this endpoint, or the
    // difference would come out too high.
    EXPECT_EQ(server.callCount("GET", "dir") - directoryCalls, c.listed.size() + 1)
        << "one request for the subscribed directory, one per listing";
    for (const auto& file : c.files) {
        SCOPED_TRACE(file);
        const fs::path local = root / file;
        // An assertion and not an expectation, since reading a file that hasn't come would only
        // add misleading failures.
        ASSERT_TRUE(pumpUntil([&] { return fs::exists(local); }));
        EXPECT_EQ(readFile(local), local.stem().string());
        EXPECT_EQ(linkedRemote(local), id("/" + file));
        // The parent directory has to be linked as well. For "top.txt" the relative parent is
        // empty and the local one is the sync root, which must be linked to home; for "Docs/a.txt"
        // it is the link of "Docs".
        const fs::path parent = fs::path(file).parent_path();
        EXPECT_EQ(linkedRemote(local.parent_path()), parent.empty() ? home->remoteIdentifier() : id("/" + parent.string()));
        EXPECT_TRUE(hasAPIItem(id("/" + file))) << "every listed item is stored";
    }
    for (const auto& path : c.absent) {
        EXPECT_FALSE(fs::exists(root / path)) << path;
    }
    // Each run starts from an empty listing table.
    EXPECT_EQ(hasAPIItem(id("/Other/o.txt")), c.files.contains("Other/o.txt"));
}

// Depth first shows in the expected listings: "/Docs/Sub" and "/Docs/Sub/Deep" come before
// "/Other", although "/Docs" and "/Other" were both known from the first listing.
TEST_F(FirstStepTest, ARecursiveSubscriptionBringsTheWholeTree)
{
    expectTreeLands({{SubscribableItem("/", true)}, "", true,
                     {"top.txt", "Docs/a.txt", "Docs/Sub/b.txt", "Docs/Sub/Deep/c.txt", "Other/o.txt"}, {},
                     {"", "/Docs", "/Docs/Sub", "/Docs/Sub/Deep", "/Other"}});
}

// Two limits meet here. "top.txt" is within the choice but stays away, because the subscription
// walks just "/Docs"; "Docs/Sub" is seen in that listing but is not created, because the choice
// for "/Docs" is not recursive.
TEST_F(FirstStepTest, ANonRecursiveSubscriptionListsOnlyItsOwnDirectory)
{
    expectTreeLands({{SubscribableItem("/", false), SubscribableItem("/Docs", false)}, "/Docs", false,
                     {"Docs/a.txt"}, {"top.txt", "Docs/Sub", "Other"}, {"/Docs"}});
}

// The single listing of home also names "Docs" and "Other". Neither may be created as an empty
// directory, since the choice stops at home's own files.
TEST_F(FirstStepTest, ANonRecursiveHomeBringsOnlyItsFiles)
{
    expectTreeLands({{SubscribableItem("/", false)}, "", false, {"top.txt"}, {"Docs", "Other"}, {""}});
}

TEST_F(FirstStepTest, AFailedSubDirectoryListingDropsOnlyThatSubtree)
{
    serverTree();
    selective->refreshSubscriptions({SubscribableItem("/", true)});
    // Registered by remote identifier, so the tree must already be on the server. The run is still
    // expected to succeed: only an error for the subscribed directory itself ends a run with an
    // error.
    host->failListing(id("/Docs/Sub"));
    ASSERT_TRUE(run(subscription("", true)));
    downloadsDone();

    for (const auto* file : {"top.txt", "Docs/a.txt", "Other/o.txt"}) {
        EXPECT_TRUE(pumpUntil([&] { return fs::exists(root / file); })) << file;
    }
    EXPECT_TRUE(fs::is_directory(root / "Docs" / "Sub")) << "resolved as an item of its parent's level";
    EXPECT_TRUE(fs::is_empty(root / "Docs" / "Sub")) << "its own level was never resolved";
    // The server has this file and its identifier is valid, so the missing row shows that the
    // failed listing stored nothing.
    EXPECT_FALSE(hasAPIItem(id("/Docs/Sub/b.txt")));
    const auto listed = host->listed();
    // "Deep" can be learnt of only from the listing of "Sub". As that one failed, it must not have
    // been asked for.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), id("/Docs/Sub/Deep")), 0);
}

TEST_F(FirstStepTest, AFailingSubscribedDirectoryFailsTheStepWithoutTouchingLocalFiles)
{
    selective->refreshSubscriptions({SubscribableItem("/", true)});
    // Three kinds of file are laid out: one synced on both sides, one that exists only locally,
    // and one that exists only on the server. A step that wrongly went on after the error would
    // bring the last or disturb the first two.
    syncedFile("/kept.txt", "kept");
    writeFile(root / "local-only.txt", "never sent");
    const auto keptLink = linkedRemote(root / "kept.txt");
    ASSERT_TRUE(keptLink);
    serverFile("/new.txt", "new");

    struct Case {
        const char* name;
        std::function<void()> arrange;
        WebSocketSubscription subscription;
        SyncResolverError::Kind expected;
    };
    // The subscriptions are built together with this table, before an `arrange` has run. The
    // injected error can therefore hit only the requests of the run and not the preparation.
    const std::vector<Case> cases{
        {"unknown directory", [] {}, WebSocketSubscription{9, "no-such-directory", true},
         SyncResolverError::Kind::notFoundOnAPI},
        {"server error",
         [&] {
             emulator::FaultRule fault;
             fault.method = "GET";
             fault.pathPattern = "dir";
             fault.status = 500;
             server.injectFault(fault);
         },
         subscription("", true), SyncResolverError::Kind::apiError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto result = run(c.subscription);
        // Cleared ahead of the assertion, so the server answers normally again for the next case
        // and for the successful run after the loop.
        server.clearFaults();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.expected) << result.error().description();
        downloadsDone();
        // The exact set also shows that "new.txt", which is waiting on the server, was not
        // brought.
        EXPECT_EQ(folderEntries(root), (std::set<std::string>{"kept.txt", "local-only.txt"}));
        EXPECT_EQ(readFile(root / "kept.txt"), "kept");
        EXPECT_EQ(linkedRemote(root / "kept.txt"), keptLink);
        // The host's record isn't emptied between the cases, so zero after the second one covers
        // both.
        EXPECT_EQ(host->listed().size(), 0U) << "nothing was listed";
    }

    // Once the server answers again the same subscription runs.
    ASSERT_TRUE(run(subscription("", true)));
    downloadsDone();
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(root / "new.txt"); }));
    EXPECT_EQ(readFile(root / "local-only.txt"), "never sent");
}

// ------------------------------------------------- concurrency and cancel

void FirstStepTest::cancelWhileHeld(const std::function<void()>& hold, const std::set<std::string>& onDisk)
{
    // The caller chooses the point at which the run is stopped and gives the root's entries
    // expected afterwards. The rest is the same for each point: refuse a second run, cancel,
    // refuse again, release, and finally run to completion.
    serverTree();
    selective->refreshSubscriptions({SubscribableItem("/", true)});
    const auto subscribed = subscription("", true);
    // Called last in the preparation, so that the one held request is sure to be the run's own and
    // not one of the lookups made while arranging.
    hold();
    StepOutcome outcome;
    firstStep->perform(subscribed, SyncContext::regularSync, BrowseScope::changedDirectories, outcome.completion());
    ASSERT_TRUE(pumpUntil([&] { return host->hasHeld(); }));
    EXPECT_TRUE(firstStep->isRunning(subscribed));
    // This differs from the running subscription in the recursive flag alone, so the flag is part
    // of what tells two runs apart.
    EXPECT_FALSE(firstStep->isRunning(WebSocketSubscription{subscribed.subscribtionID, subscribed.directoryPublicID, false}))
        << "each subscription has its own entry";

    // A second run of the same subscription is refused at once.
    StepOutcome second;
    firstStep->perform(subscribed, SyncContext::regularSync, BrowseScope::changedDirectories, second.completion());
    // Counted without pumping the run loop in between: the refusal has to be delivered before
    // perform() returns.
    ASSERT_EQ(second.count(), 1) << "refused on the caller's thread";
    EXPECT_EQ(second.wait().error().kind(), SyncResolverError::Kind::alreadyRunning);

    // Cancelling: running until the held answer comes, and still refusing.
    firstStep->cancel();
    EXPECT_TRUE(firstStep->isRunning(subscribed));
    StepOutcome third;
    firstStep->perform(subscribed, SyncContext::regularSync, BrowseScope::changedDirectories, third.completion());
    EXPECT_EQ(third.wait().error().kind(), SyncResolverError::Kind::alreadyRunning);
    // Cancelling only marks the run. Its completion comes when the outstanding answer arrives, so
    // nothing may have been delivered yet.
    EXPECT_EQ(outcome.count(), 0);

    // This also drops the hold settings, so the later runs in this test go through unhindered.
    host->release();
    const auto result = outcome.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_FALSE(firstStep->isRunning(subscribed));
    downloadsDone();
    // Downloads queued before the cancel still finish, which is why files of levels already
    // resolved belong to the expected entries.
    EXPECT_EQ(folderEntries(root), onDisk);
    EXPECT_FALSE(fs::exists(root / "Docs" / "Sub" / "b.txt")) << "the held level was not resolved";
    EXPECT_FALSE(fs::exists(root / "Other" / "o.txt")) << "nothing after the cancel was listed";

    // The next run starts normally and completes the tree.
    ASSERT_TRUE(run(subscribed));
    downloadsDone();
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(root / "Docs" / "Sub" / "Deep" / "c.txt"); }));
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(root / "Other" / "o.txt"); }));

    // Cancel without a run changes nothing.
    firstStep->cancel();
    EXPECT_FALSE(firstStep->isRunning(subscribed));
    // A cancel while idle must leave no mark behind, or this run would end as canceled.
    EXPECT_TRUE(run(subscribed));
}

TEST_F(FirstStepTest, CancelWhileTheSubscribedDirectoryIsAskedForEndsTheRunOnce)
{
    // Held at the very first request, before a level is known, so the root has to stay empty.
    cancelWhileHeld([&] { host->holdDirectoryInfo = true; }, {});
}

TEST_F(FirstStepTest, CancelMidWalkEndsTheRunOnceAndLeavesTheRestForTheNextRun)
{
    // The walk has resolved home and "/Docs" when it stops at "/Docs/Sub". Home's level has
    // already made "Docs" and "Other" and queued "top.txt", so "Other" exists as a directory
    // although its own listing is not asked for.
    cancelWhileHeld([&] { host->holdListing(id("/Docs/Sub")); }, {"Docs", "Other", "top.txt"});
}

// ---------------------------------------------- leftovers of local deletes

TEST_F(FirstStepTest, LeftoversOfLocalDeletionsAreForgottenOnlyWhenGoneEverywhere)
{
    // The run covers an empty directory; the clean-up looks at every leftover.
    auto empty = serverDirectory("/Empty");
    // The empty directory is chosen recursively and home only for its own files, so the files used
    // as leftovers lie within the choice.
    selective->refreshSubscriptions({SubscribableItem("/", false), SubscribableItem("/Empty", true)});
    syncedFile("/on-disk.txt", "on disk");
    syncedFile("/on-server.txt", "on server");
    syncedFile("/server-error.txt", "server error");
    syncedFile("/gone.txt", "gone");
    fs::create_directories(root / "GoneDir");
    writeFile(root / "GoneDir" / "inner.txt", "inner");
    // The directory gets a linked row but "inner.txt" doesn't. The directory is a leftover in its
    // own right, removed with content still in it.
    storeLinked(root / "GoneDir", *serverDirectory("/GoneDir"));

    // One row per leftover. `forgotten` is true only if the item is gone from the disk and the
    // server has confirmed that it is gone there as well.
    struct Leftover {
        std::string name;
        bool removeFromDisk;
        bool removeFromServer;
        bool forgotten;
    };
    // "server-error.txt" is gone on both sides, yet must be kept: its metadata request ends in a
    // server error, which doesn't prove the item's absence. It differs from "gone.txt" in that
    // answer alone.
    const std::vector<Leftover> leftovers{
        {"on-disk.txt", false, true, false},
        {"on-server.txt", true, false, false},
        {"server-error.txt", true, true, false},
        {"gone.txt", true, true, true},
        {"GoneDir", true, true, true},
    };
    host->failMetadata(id("/server-error.txt"));
    const fs::path outside = temp.path() / "removed";
    fs::create_directories(outside);
    // Collected before anything is removed. Later the path no longer leads to a local identifier,
    // and the server no longer finds the deleted items, but the rows still have to be looked up by
    // both.
    std::map<std::string, std::pair<ItemIdentifier, ItemIdentifier>> identifiers; // local, remote
    std::vector<std::string> serverDeletes;
    for (const auto& leftover : leftovers) {
        auto remote = serverItem(*host, SyncAPIItemIdentifier::path("/" + leftover.name));
        ASSERT_NE(remote, nullptr);
        const ItemIdentifier local = *LocalItem::localIdentifier(root / leftover.name);
        identifiers.emplace(leftover.name, std::make_pair(local, ItemIdentifier(remote->remoteIdentifier())));
        // The two dereferences open the result and then the optional row. The row is there because
        // the leftover was stored as synced above.
        auto item = **persistence->fetchLocalItem(local);
        ASSERT_TRUE(persistence->markLocalItemForDeletion(item));
        // Every leftover also gets a record as a non-readable item, to show that this record goes
        // or stays together with the local and the remote row.
        auto record = NonReadableItem::make(*remote, NonReadableItemCategory::unknown, std::nullopt);
        ASSERT_TRUE(record);
        ASSERT_TRUE(persistence->persist(*record));
        if (leftover.removeFromDisk) {
            // Moved out of the root rather than deleted: local identifiers are
            // inode numbers, and a freed one may come back for the directory
            // the run creates, which would take over the leftover's row.
            fs::rename(root / leftover.name, outside / leftover.name);
        }
        if (leftover.removeFromServer) {
            // Only gathered here and deleted in one request after the loop.
            serverDeletes.push_back(remote->remoteIdentifier());
        }
    }
    CompletionRecorder<common::Result<void, SyncAPIError>> deleted;
    host->deleteItems(serverDeletes, deleted.completion());
    ASSERT_TRUE(deleted.wait());

    // The subscription covers "/Empty" alone, where none of the leftovers lie. The clean-up must
    // find them from the database, not by way of the walk.
    ASSERT_TRUE(run(WebSocketSubscription{3, empty->remoteIdentifier(), true}));
    downloadsDone();
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.name);
        const auto& [local, remote] = identifiers.at(leftover.name);
        auto localRow = persistence->fetchLocalItem(local);
        auto remoteRow = persistence->fetchRemoteItem(remote);
        auto nonReadable = persistence->fetchNonReadableItem(remote);
        // All three fetches have to succeed first. Otherwise a database error could pass for a row
        // that was removed.
        ASSERT_TRUE(localRow && remoteRow && nonReadable);
        EXPECT_EQ(!localRow->has_value(), leftover.forgotten);
        EXPECT_EQ(!remoteRow->has_value(), leftover.forgotten);
        EXPECT_EQ(!nonReadable->has_value(), leftover.forgotten);
    }
    EXPECT_EQ(readFile(root / "on-disk.txt"), "on disk");
    auto marked = persistence->fetchLocalItemReadyForRemoteDeletion();
    ASSERT_TRUE(marked);
    // The two items that were gone on both sides have left the list. "on-disk.txt",
    // "on-server.txt" and "server-error.txt" keep their mark, so a later run can look at them
    // again.
    EXPECT_EQ(marked->size(), 3U);
}

// -------------------------------------------- answers that come at once

/// A server that answers every request at once, on the caller's thread,
/// from a tree it makes up: one directory "wide" with `width` empty
/// sub-directories, a chain "deep" of `depth` directories, and items the
/// clean-up asks for, which it knows. Records the stack position of every
/// request.
class InstantHost final : public HostSyncAPICommunicator {
public:
    InstantHost(int width, int depth)
        : width_(width)
        , depth_(depth)
    {
    }

    // When held, the answer is already made up and only its delivery waits. The request counts in
    // requests() at the time it is asked, not when it is released.
    void directoryInfo(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        mark();
        if (hold.load()) {
            std::lock_guard lock(mutex_);
            held_ = [completion, item = directory(identifier.value, std::nullopt)] { completion(item); };
            return;
        }
        completion(directory(identifier.value, std::nullopt));
    }
    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        // Called before the block below, since it takes the same non-recursive mutex itself.
        mark();
        {
            std::lock_guard lock(mutex_);
            listed_.push_back(remoteIdentifier);
        }
        std::vector<ItemWithHashPointer> children;
        // For width 4 and depth 3 the tree is "top", "wide", "w-0" to "w-3" and "deep-1" to
        // "deep-3", nine directories in all. The "w-" directories match no branch here and so are
        // listed as empty.
        if (remoteIdentifier == "top") {
            children = {directory("wide", "top"), directory("deep-1", "top")};
        } else if (remoteIdentifier == "wide") {
            for (int index = 0; index < width_; ++index) {
                children.push_back(directory("w-" + std::to_string(index), "wide"));
            }
        } else if (remoteIdentifier.starts_with("deep-")) {
            const int level = std::stoi(remoteIdentifier.substr(5));
            // The chain ends at "deep-" followed by `depth_`, so it has exactly `depth_` members,
            // counted from 1.
            if (level < depth_) {
                children.push_back(directory("deep-" + std::to_string(level + 1), remoteIdentifier));
            }
        }
        // Called with the mutex released: the walk may ask for the next directory from inside this
        // call, on the same thread, and would otherwise lock the mutex twice.
        completion(std::move(children));
    }
    // Knows whatever it is asked for, so the clean-up has to take every leftover as still present
    // on the server and keep it.
    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        mark();
        completion(directory(identifier.value, "top"));
    }

    // Delivers the one held answer. Unlike FirstStepHost it leaves the `hold` flag as it is, so a
    // later directory request would be held again.
    void release()
    {
        std::function<void()> held;
        {
            std::lock_guard lock(mutex_);
            held = std::exchange(held_, nullptr);
        }
        if (held) {
            held();
        }
    }
    bool hasHeld() const
    {
        std::lock_guard lock(mutex_);
        return held_ != nullptr;
    }
    std::size_t requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    /// The directories listed, in the order they were asked for.
    std::vector<std::string> listed() const
    {
        std::lock_guard lock(mutex_);
        return listed_;
    }
    /// How far apart the deepest and the shallowest request were on the stack.
    std::uintptr_t stackSpan() const
    {
        // Has a meaning only after the first request; before that the two limits still hold their
        // starting values.
        std::lock_guard lock(mutex_);
        return highest_ - lowest_;
    }

    std::atomic<bool> hold{false};

private:
    // The identifier serves as the name and, with a slash before it, as the path. The hashes are
    // the same for all directories, as nothing here compares them.
    static ItemWithHashPointer directory(const std::string& identifier, std::optional<std::string> parent)
    {
        return std::make_shared<APIItemWithHash>(identifier, std::move(parent), identifier, ItemType::directory,
                                                 "/" + identifier, std::nullopt, common::Date{}, std::string(40, 'a'),
                                                 std::string(40, 'b'), std::string(40, 'c'), std::nullopt, true, true,
                                                 false);
    }
    void mark()
    {
        // The address of a local variable stands for the current stack depth, and `volatile` keeps
        // the variable in memory. Such addresses compare only within one thread's stack; requests
        // from different threads would show the distance between their stacks.
        volatile char marker = 0;
        const auto position = reinterpret_cast<std::uintptr_t>(&marker);
        std::lock_guard lock(mutex_);
        ++requests_;
        lowest_ = std::min(lowest_, position);
        highest_ = std::max(highest_, position);
    }

    const int width_;
    const int depth_;
    mutable std::mutex mutex_;
    std::function<void()> held_;
    std::size_t requests_ = 0;
    std::vector<std::string> listed_;
    // The two limits start at the opposite ends of the range, so the first request sets both.
    std::uintptr_t lowest_ = UINTPTR_MAX;
    std::uintptr_t highest_ = 0;
};

/// A level resolver that answers at once: every listed directory is to be
/// browsed.
class InstantResolver final : public APIHierarchyResolver {
public:
    // Returns the identifiers in the order received, which keeps the walk in listing order. Taking
    // each item without a look at its type works because InstantHost lists nothing but
    // directories. Nothing is written to the database or queued for download.
    void resolve(Items items, std::optional<ItemIdentifier>, SyncContext, BrowseScope, WebSocketSubscription,
                 Completion completion) override
    {
        std::vector<ItemIdentifier> next;
        for (const auto& item : items) {
            next.emplace_back(item->remoteIdentifier());
        }
        completion(std::move(next));
    }
    // Nothing can be outstanding, as resolve() has called its completion before it returns.
    void cancel() override {}
};

class InstantAnswersTest : public ::testing::Test {
protected:
    // Large enough that nesting would show: 1802 listings within the 64 KiB allowed below leave
    // about 36 bytes for each, and the chain of 300 alone about 218 bytes per level. A walk that
    // called itself for each answer would go far beyond that.
    static constexpr int width = 1500;
    static constexpr int depth = 300;
    static constexpr int leftovers = 400;

    // The order of the members matters, as they are initialised from top to bottom: the world
    // takes the host, and the step takes the world's parts. The transfer managers can be null
    // because InstantResolver queues no transfers.
    std::shared_ptr<InstantHost> host = std::make_shared<InstantHost>(width, depth);
    RemoteOpsWorld world{host};
    std::shared_ptr<KvFirstStepSyncTask> firstStep = KvFirstStepSyncTask::make(
        world.root, SyncDependencies{world.persistence, world.status, world.engine, nullptr, nullptr}, world.selective,
        world.hashes, std::make_shared<InstantResolver>());
};

TEST_F(InstantAnswersTest, AWideAndDeepTreeAndManyLeftoversKeepTheStackFlat)
{
    // Leftovers of local deletions whose files are gone and which the server
    // still knows: each is asked for and kept.
    ASSERT_TRUE(performBatch(*world.persistence, [&] {
        // Each leftover gets a file, a linked row and the deletion mark. The file has to exist
        // while it is linked, because its local identifier is read from the disk.
        for (int index = 0; index < leftovers; ++index) {
            const fs::path path = world.root / ("gone-" + std::to_string(index));
            writeFile(path, "x");
            auto item = std::make_shared<APIItemWithHash>("gone-" + std::to_string(index), "top", path.filename().string(),
                                                          ItemType::file, path.filename().string(), 1, common::Date{},
                                                          "n", "c", "m", std::nullopt, true, true, false);
            world.storeLinked(path, *item);
            auto stored = **world.persistence->fetchLocalItemForRemoteIdentifier(ItemIdentifier(item->remoteIdentifier()));
            EXPECT_TRUE(world.persistence->markLocalItemForDeletion(stored));
        }
    }));
    // Removed only now: a file removed earlier could pass its inode on to the next one.
    for (int index = 0; index < leftovers; ++index) {
        // Gone from the disk but known to the server, each leftover costs the clean-up one
        // metadata request and keeps its row.
        fs::remove(world.root / ("gone-" + std::to_string(index)));
    }

    StepOutcome outcome;
    firstStep->perform(WebSocketSubscription{1, "top", true}, SyncContext::firstSync, BrowseScope::changedDirectories,
                       outcome.completion());
    // Thousands of levels: a slow (sanitised, shared) machine needs longer
    // than the usual wait, and the run must have ended before the world goes.
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return outcome.count() > 0; }, std::chrono::seconds(300)));
    ASSERT_TRUE(outcome.wait());
    // The subscribed directory, every listing, every leftover.
    EXPECT_EQ(host->requests(), 1U + (1 + 1 + width + depth) + leftovers);
    // The sum above is 1 + 1802 + 400 = 2203 requests, and their stack positions must all lie
    // within this span. It covers the walk in breadth and in depth as well as the clean-up, since
    // mark() is called for all three kinds of request.
    EXPECT_LT(host->stackSpan(), 64U * 1024U) << "the walk nested on the stack";
    auto kept = world.persistence->fetchLocalItemReadyForRemoteDeletion();
    ASSERT_TRUE(kept);
    // None may be lost: the server answered for each of them that it still exists.
    EXPECT_EQ(kept->size(), static_cast<std::size_t>(leftovers));
    // Counts 1802 entries, one per listing. The leftovers add none, since they are asked for by
    // metadata and not listed.
    EXPECT_EQ(world.hashes->countPrefix("remote:"), 1U + 1 + width + depth) << "each listed directory";
}

// The owner may drop the task while an answer is outstanding. The caller must still get its
// completion, as canceled; the test leaves open whether it comes with the reset or with the late
// answer.
TEST_F(InstantAnswersTest, ATaskReleasedUnderAPendingAnswerEndsTheRunCanceledOnce)
{
    host->hold = true;
    StepOutcome outcome;
    firstStep->perform(WebSocketSubscription{1, "top", true}, SyncContext::firstSync, BrowseScope::changedDirectories,
                       outcome.completion());
    ASSERT_TRUE(pumpUntil([&] { return host->hasHeld(); }));
    // Drops the fixture's reference while the host still holds the directory answer, which makes
    // the release below arrive after the owner has gone.
    firstStep.reset();
    host->release();
    const auto result = outcome.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
}

// ------------------------------------------- each level's hash work

/// Records each level handed over for its hashes, with the thread it came
/// on; `onLevel` runs for each, after it was recorded.
class LevelHashRecorder final : public HashUpdaterScheduling {
public:
    void pauseTemporarily() override {}
    // Not recorded: a level is handed over by its remote identifier, so hash work asked for by
    // path doesn't count here.
    void schedule(const std::filesystem::path&) override {}
    void schedule(const ItemIdentifier& forRemoteIdentifier) override
    {
        // The callback is copied under the lock and run after it. A callback may cancel the task
        // or read this recorder, and doing so with the mutex held could block.
        std::function<void()> then;
        {
            std::lock_guard lock(mutex_);
            levels_.push_back(forRemoteIdentifier.string());
            // Counted instead of asserted here, because the hand-over comes on a thread of the
            // task; the test checks the sum when the run is over.
            onMainThread_ += platform::isMainThread() ? 1 : 0;
            then = onLevel;
        }
        if (then) {
            then();
        }
    }
    std::vector<std::string> levels() const
    {
        std::lock_guard lock(mutex_);
        return levels_;
    }
    std::size_t onMainThread() const
    {
        std::lock_guard lock(mutex_);
        return onMainThread_;
    }

    std::function<void()> onLevel;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> levels_;
    std::size_t onMainThread_ = 0;
};

class LevelHashesTest : public ::testing::Test {
protected:
    // Replaces the host and the world of an earlier call, so a task made before must be released
    // first. The task gets the current recorder in place of the world's scheduler; a test that
    // wants a fresh one has to set it before calling this.
    std::shared_ptr<KvFirstStepSyncTask> makeTask(int width, int depth)
    {
        host = std::make_shared<InstantHost>(width, depth);
        world = std::make_unique<RemoteOpsWorld>(host);
        return KvFirstStepSyncTask::make(world->root,
                                         SyncDependencies{world->persistence, world->status, world->engine, nullptr,
                                                          nullptr},
                                         world->selective, recorder, std::make_shared<InstantResolver>());
    }
    // Takes the task by reference and waits for its end, leaving it to the caller when the task is
    // released.
    FirstStepSyncTask::Result run(KvFirstStepSyncTask& task)
    {
        StepOutcome outcome;
        task.perform(WebSocketSubscription{1, "top", true}, SyncContext::firstSync, BrowseScope::changedDirectories,
                     outcome.completion());
        return outcome.wait();
    }

    std::shared_ptr<LevelHashRecorder> recorder = std::make_shared<LevelHashRecorder>();
    std::shared_ptr<InstantHost> host;
    std::unique_ptr<RemoteOpsWorld> world;
};

TEST_F(LevelHashesTest, EachListedLevelIsHandedOverOnceInListingOrderOffTheMainQueueBeforeTheRunEnds)
{
    struct Shape {
        int width;
        int depth;
    };
    // From the smallest tree, where "wide" is empty and "deep-1" is the whole chain, giving 3
    // listings, up to 2 + 40 + 25 = 67. The small shapes cover the ends of the walk, the large
    // ones the order over many levels.
    for (const Shape shape : {Shape{0, 1}, Shape{1, 1}, Shape{4, 3}, Shape{40, 25}}) {
        SCOPED_TRACE(::testing::Message() << "width " << shape.width << ", depth " << shape.depth);
        // A new recorder for each shape, as its list only grows and the comparison below is for
        // exact equality.
        recorder = std::make_shared<LevelHashRecorder>();
        auto task = makeTask(shape.width, shape.depth);
        ASSERT_TRUE(run(*task));
        // Known when the run ends: nothing is waited for afterwards.
        const auto listed = host->listed();
        // The subscribed directory, "wide" and its members, the chain "deep".
        EXPECT_EQ(listed.size(), 2U + shape.width + shape.depth);
        // Equality covers three things at once: no level is missing, none comes twice, and the
        // order is that of the listings.
        EXPECT_EQ(recorder->levels(), listed);
        EXPECT_EQ(recorder->onMainThread(), 0U);
        // The task is released before the world whose persistence and engine it uses.
        task.reset();
        world.reset();
    }
}

TEST_F(LevelHashesTest, ACancelBetweenLevelsHandsOverNoLevelTwiceAndTheNextRunEveryLevelOnce)
{
    constexpr int width = 30;
    constexpr int depth = 10;
    auto task = makeTask(width, depth);
    // Weak, because the task holds the recorder and the recorder holds the callback. A strong
    // reference captured there would close a circle and keep the task alive.
    const std::weak_ptr<KvFirstStepSyncTask> weakTask = task;
    // Atomic because the hand-overs come on other threads than the test's. It passes 5 just once,
    // so the run is cancelled a single time.
    std::atomic<int> seen{0};
    recorder->onLevel = [&] {
        // The fifth level's hand-over cancels the run: the levels the walk
        // already asked for meanwhile may still come, each once.
        if (++seen == 5) {
            if (auto alive = weakTask.lock()) {
                alive->cancel();
            }
        }
    };
    const auto canceled = run(*task);
    ASSERT_FALSE(canceled);
    EXPECT_EQ(canceled.error().kind(), SyncResolverError::Kind::canceled);
    recorder->onLevel = nullptr;

    // The next run passes the same queue first: every hand-over of the
    // canceled run has landed before it begins.
    ASSERT_TRUE(run(*task));
    // Host and recorder both keep the entries of the two runs one after the other. The second run
    // is known to be complete, so what exceeds its length belongs to the canceled one.
    const auto levels = recorder->levels();
    const auto listed = host->listed();
    // For this tree 2 + 30 + 10 = 42 levels.
    const std::size_t full = 2U + width + depth;
    // The fifth hand-over needs at least five listings before it, so the two runs together have 47
    // or more. The limit below, 84, would mean that the canceled run had walked the whole tree.
    ASSERT_GE(listed.size(), full + 5U);
    ASSERT_LT(listed.size(), 2 * full) << "the canceled run went on";
    // With 48 listings in all, for example, the canceled run made 6 of them.
    const std::size_t firstRun = listed.size() - full;
    // The canceled run: each of its levels whose listing was resolved, once,
    // in order; at most the one listing under way when the cancel came is
    // left without a hand-over.
    ASSERT_GE(levels.size(), full + 5U);
    const std::size_t handedOverFirst = levels.size() - full;
    EXPECT_LE(handedOverFirst, firstRun);
    // Together with the line above this allows a gap of one at most. If the canceled run made 6
    // listings, it handed over 5 or 6 levels.
    EXPECT_GE(handedOverFirst + 1, firstRun);
    EXPECT_TRUE(std::equal(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(handedOverFirst),
                           listed.begin()));
    // Compared by count: a level handed over twice would make the set smaller than the stretch of
    // the list it was made from.
    const std::set<std::string> distinct(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(handedOverFirst));
    EXPECT_EQ(distinct.size(), handedOverFirst) << "a level handed over twice";
    // The next run: all of them again, in its own listing order.
    EXPECT_TRUE(std::equal(levels.begin() + static_cast<std::ptrdiff_t>(handedOverFirst), levels.end(),
                           listed.begin() + static_cast<std::ptrdiff_t>(firstRun), listed.end()));
}

} // namespace
} // namespace korvana::sync
