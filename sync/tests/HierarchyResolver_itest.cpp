// Resolving one listed level: the level is sorted against a real sync
// database, then every file and every directory goes to its own scripted
// per-item resolver, one at a time on the main queue; the engine
// communicator talks to the service emulator.

#include "host/HostSyncAPICommunicator.h"
#include "support/ItemValues.h"
#include "support/CompletionRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/core/InternalSyncStatus.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/resolver/APIHierarchyResolver.h>
#include <KorvanaSync/resolver/APIHierarchyResolverItemsProcessor.h>
#include <KorvanaSync/status/ItemSyncStatusObserverable.h>
#include <KorvanaSync/transfers/UnfinishedUpload.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace korvana::sync {
namespace {

using testing::sampleServerDate;

namespace fs = std::filesystem;
using namespace testing;
using Items = FilesDirectoriesContainer::Items;

// Every item built by serverItem, and by the two marked-item lambdas at the end, carries these
// forty characters as its name hash. The name-hash test relies on it to tell the listed hash from
// the stored value "kept".
const std::string someNameHash(40, 'a');

// Both server hashes come from the id, so "d1" gets "ch-d1" and "mh-d1", and a test can store
// equal or differing local hashes by spelling them out. The default path is "/" plus the name
// whatever the parent is, so a caller that needs the full path of a nested item must pass it.
std::shared_ptr<const SyncAPIItemWithHash> serverItem(const std::string& id, ItemType type, const std::string& name,
                                                      std::optional<std::string> parent = "r-home",
                                                      std::optional<std::string> path = std::nullopt)
{
    // Files get a size of 3, directories and unknown items get none. The name-hash test writes
    // "abc" to disk, which is the same three bytes.
    return std::make_shared<APIItemWithHash>(id, std::move(parent), name, type, path.value_or("/" + name),
                                             type == ItemType::file ? std::optional<std::int64_t>(3) : std::nullopt,
                                             sampleServerDate, someNameHash, "ch-" + id, "mh-" + id, std::nullopt, true,
                                             true, false);
}

// Keeps the order of the identifiers, so comparing the texts with an expected vector checks the
// order of the result as well as its members.
std::vector<std::string> ids(const std::vector<ItemIdentifier>& identifiers)
{
    std::vector<std::string> texts;
    for (const auto& identifier : identifiers) {
        texts.push_back(identifier.string());
    }
    return texts;
}

// ------------------------------------------------------ scripted resolvers

/// What a scripted resolver answers for one remote identifier.
struct Script {
    // Takes precedence over `action` in answer(), and serves file and directory resolvers alike.
    // Left empty, the resolver answers with success.
    std::optional<SyncResolverError> failure;
    // Used by the directory resolver alone, since a file resolver has no value to answer. The
    // default makes an unscripted directory one whose children are to be browsed, so it shows up
    // in the level's result.
    DirectoryBrowseAction action = DirectoryBrowseAction::browseChildren;
    /// Answer only when cancelled: `canceled`, or the scripted answer when
    /// `answerNormallyWhenCancelled`.
    bool hold = false;
    bool answerNormallyWhenCancelled = false;
    /// The resolver cannot be made.
    bool refuseCreation = false;
    /// The resolver records its listed item before it answers, and answers
    /// the write's failure, as a file resolver linking records does.
    bool records = false;
    /// Runs as the resolver starts, on its thread.
    std::function<void()> onStart;
};

// The scripts and the log of started items, shared by the test body, the factory and each resolver
// it makes. These may run on different threads, so every access takes the mutex. Everything is
// returned by copy, so no lock is held while a script's callback runs, and that callback may
// itself use this object.
class ResolverScripts {
public:
    // Replaces the whole script of the id; nothing of an earlier one is merged in. A resolver that
    // has already started keeps the copy it took.
    void set(const std::string& id, Script script)
    {
        std::lock_guard lock(mutex_);
        scripts_[id] = std::move(script);
    }
    // An id nobody scripted gets a default Script: it succeeds at once, records nothing and, for a
    // directory, answers browseChildren. Tests therefore script only the items that must behave
    // otherwise.
    Script get(const std::string& id) const
    {
        std::lock_guard lock(mutex_);
        auto found = scripts_.find(id);
        return found == scripts_.end() ? Script{} : found->second;
    }
    // Must be called on the thread that resolves the item, because the queue check looks at the
    // caller's own queue. An id started twice appears twice in the list, while its url is that of
    // the latest start.
    void started(const std::string& id, const fs::path& url)
    {
        std::lock_guard lock(mutex_);
        started_.push_back(id);
        urls_[id] = url;
        // Counts starts away from the main queue instead of asserting here, so the test body can
        // check for 0 once the level has ended.
        offMain_ += platform::DispatchQueue::current() != platform::DispatchQueue::main() ? 1 : 0;
    }
    std::vector<std::string> startedIds() const
    {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Gives nullopt for an id that was not started, so comparing it with an expected path fails
    // cleanly instead of throwing.
    std::optional<fs::path> url(const std::string& id) const
    {
        std::lock_guard lock(mutex_);
        auto found = urls_.find(id);
        return found == urls_.end() ? std::nullopt : std::optional<fs::path>(found->second);
    }
    int startedOffMain() const
    {
        std::lock_guard lock(mutex_);
        return offMain_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<std::string> started_;
    std::map<std::string, fs::path> urls_;
    int offMain_ = 0;
};

// One template serves both kinds of item: Value is void for files and DirectoryBrowseAction for
// directories. An object stands for one item: resolve() answers at once or parks the completion,
// and cancel() answers a parked one.
template <class Value>
class ScriptedResolver final : public APIItemResolver<Value> {
public:
    using typename APIItemResolver<Value>::Result;
    using typename APIItemResolver<Value>::Completion;

    ScriptedResolver(std::shared_ptr<ResolverScripts> scripts, fs::path url,
                     std::shared_ptr<PersistenceManager> persistence)
        : scripts_(std::move(scripts))
        , url_(std::move(url))
        , persistence_(std::move(persistence))
    {
    }

    // The order of the steps matters. The start is logged before onStart runs, so an item that
    // cancels the level from its callback is still listed as started. Recording follows the
    // callback, so whatever onStart observes is the database before this item's own write. The
    // answer, or the hold, comes last.
    void resolve(std::shared_ptr<const SyncAPIItemWithHash> apiItem, Completion completion) override
    {
        // The script is copied once, here, so that cancel() later answers by the same script even
        // if the test has replaced it meanwhile.
        script_ = scripts_->get(apiItem->remoteIdentifier());
        scripts_->started(apiItem->remoteIdentifier(), url_);
        if (script_.onStart) {
            // Runs with no lock held. If a cancel reaches this object from inside the callback, it
            // finds no parked completion and answers nothing, so resolve() goes on to record the
            // item and answer as scripted.
            script_.onStart();
        }
        if (script_.records) {
            // The cast to a reference throws std::bad_cast for any other implementation of the
            // interface; items made by serverItem are APIItemWithHash, so it holds here.
            if (auto stored = persistence_->persist(dynamic_cast<const APIItemWithHash&>(*apiItem)); !stored) {
                completion(std::unexpected(stored.error()));
                // Leaving here keeps the completion from being called a second time by answer()
                // below.
                return;
            }
        }
        if (script_.hold) {
            // A cancel may come from another thread, so the completion is parked under the mutex.
            // Returning without answering leaves the level waiting on this item until cancel() is
            // called.
            std::lock_guard lock(mutex_);
            held_ = std::move(completion);
            return;
        }
        completion(answer());
    }
    // Does nothing for an item that has answered already or was not held, so calling it at any
    // time, or twice, yields at most one answer.
    void cancel() override
    {
        Completion held;
        {
            std::lock_guard lock(mutex_);
            // Takes the completion out and leaves the member empty, so a second cancel finds
            // nothing. The call itself happens after the lock is released, since the completion
            // may start further work that comes back to this object.
            held = std::exchange(held_, nullptr);
        }
        if (held) {
            held(script_.answerNormallyWhenCancelled ? answer() : Result(std::unexpected(SyncResolverError::canceled())));
        }
    }

private:
    Result answer() const
    {
        if (script_.failure) {
            return std::unexpected(*script_.failure);
        }
        // The branch has to be chosen at compile time: a result of void has no value to hold, so
        // returning an action would not compile in the file resolver.
        if constexpr (std::is_void_v<Value>) {
            return {};
        } else {
            return script_.action;
        }
    }

    const std::shared_ptr<ResolverScripts> scripts_;
    const fs::path url_;
    const std::shared_ptr<PersistenceManager> persistence_;
    Script script_;
    std::mutex mutex_;
    // Set only between a held resolve() and its cancel(). cancel() reads script_ only after it has
    // taken a completion from here under the mutex, and resolve() wrote script_ before parking
    // that completion, so the script it sees is complete.
    Completion held_;
};

// Stands in for the engine's own per-item resolvers. Each item gets a new resolver, and all of
// them share one set of scripts and the world's real persistence, so what they record can be read
// back by the tests.
class ScriptedFactory final : public APIItemResolverFactory {
public:
    ScriptedFactory(std::shared_ptr<ResolverScripts> scripts, std::shared_ptr<PersistenceManager> persistence)
        : scripts_(std::move(scripts))
        , persistence_(std::move(persistence))
    {
    }
    common::Result<std::shared_ptr<FileResolver>, SyncResolverError> makeFileResolver(
        const APIItemResolverDependencies& fromAPI, SyncContext) override
    {
        // The script is looked up without logging a start, so an item whose resolver is refused
        // does not appear in startedIds().
        if (scripts_->get(fromAPI.syncRemoteItemWithHash->remoteIdentifier()).refuseCreation) {
            return std::unexpected(SyncResolverError::unknown());
        }
        // The url handed over is the one the hierarchy resolver worked out for the item. Keeping
        // it lets tests check where a listed name is placed on disk.
        return std::make_shared<ScriptedResolver<void>>(scripts_, fromAPI.localURL, persistence_);
    }
    common::Result<std::shared_ptr<DirectoryResolver>, SyncResolverError> makeDirectoryResolver(
        const APIItemResolverDependencies& fromAPI) override
    {
        if (scripts_->get(fromAPI.syncRemoteItemWithHash->remoteIdentifier()).refuseCreation) {
            return std::unexpected(SyncResolverError::unknown());
        }
        return std::make_shared<ScriptedResolver<DirectoryBrowseAction>>(scripts_, fromAPI.localURL, persistence_);
    }

private:
    std::shared_ptr<ResolverScripts> scripts_;
    std::shared_ptr<PersistenceManager> persistence_;
};

using LevelOutcome = CompletionRecorder<APIHierarchyResolver::Result>;

// ------------------------------------------------------------------ fixture

class HierarchyResolverTest : public api::testing::EmulatorFixture {
protected:
    // The base fixture is set up before the world is built. The root is then stored as linked to
    // "r-home", the parent run() passes by default; children of that listing can thus be placed
    // below a stored parent. The resolver comes last, as it is built from the world's parts.
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        world->storeLinked(world->root, *serverItem("r-home", ItemType::directory, "Korvana", std::nullopt, "/"));
        SyncDependencies dependencies{world->persistence, world->status, world->engine, downloader, uploader};
        resolver = KvAPIHierarchyResolver::make(world->root, dependencies, world->status, world->task,
                                                std::make_shared<ScriptedFactory>(scripts, world->persistence));
    }
    // Taken down in the reverse order of SetUp: the resolver uses the world's persistence, status
    // and engine, so it goes first, and the base fixture goes last.
    void TearDown() override
    {
        resolver.reset();
        world.reset();
        EmulatorFixture::TearDown();
    }

    // Resolves one level and blocks until it completes. The recorder is a local that the
    // completion writes to, so the function must not return before wait() does. By default the
    // level is the root's listing under a recursive subscription; passing nullopt as the parent
    // resolves a subscription's top item.
    APIHierarchyResolver::Result run(Items items, WebSocketSubscription subscription = recursiveHome(),
                                     std::optional<ItemIdentifier> parent = ItemIdentifier("r-home"))
    {
        LevelOutcome outcome;
        resolver->resolve(std::move(items), std::move(parent), SyncContext::regularSync,
                          BrowseScope::changedDirectories, std::move(subscription), outcome.completion());
        return outcome.wait();
    }
    // A recursive subscription puts no limit on which directories of a level are resolved; the
    // test with a non-recursive one shows the difference.
    static WebSocketSubscription recursiveHome() { return WebSocketSubscription{1, "r-home", true}; }
    // A failed read and an absent row both give false.
    bool isRecorded(const std::string& id)
    {
        auto found = world->persistence->fetchAPIItemWithHash(id);
        return found && found->has_value();
    }
    /// Makes the database refuse to record the listed item `id`, as a
    /// failing write would.
    void refuseToRecord(const std::string& id)
    {
        // The id is pasted into the trigger's name and its condition, so it must be a plain word:
        // "f2" gives refuse_f2, while an id with a dash would be a syntax error. RAISE(ABORT)
        // undoes just the refused statement and leaves the surrounding transaction open, so the
        // other writes that share it can still be committed.
        ASSERT_TRUE(world->persistence->databasePool()->write([&](platform::Database& db) {
            db.execute("CREATE TRIGGER refuse_" + id + " BEFORE INSERT ON api_item WHEN NEW.remote_id = '" + id +
                       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }));
    }
    bool isRecordedNonReadable(const std::string& id)
    {
        // The row is looked up by the id the server listed, because an item that is refused or
        // unsupported gets no local counterpart to search for.
        auto found = world->persistence->fetchNonReadableItem(ItemIdentifier(id));
        return found && found->has_value();
    }

    std::shared_ptr<HostSyncAPICommunicator> host = std::make_shared<HostSyncAPICommunicator>();
    std::unique_ptr<RemoteOpsWorld> world;
    std::shared_ptr<testing::FakeDownloader> downloader = std::make_shared<testing::FakeDownloader>();
    std::shared_ptr<testing::FakeUploader> uploader = std::make_shared<testing::FakeUploader>();
    // Shared with the factory made in SetUp. Replacing this pointer alone does not reach a
    // resolver that already exists; the cancel test therefore builds a new resolver along with new
    // scripts.
    std::shared_ptr<ResolverScripts> scripts = std::make_shared<ResolverScripts>();
    std::shared_ptr<KvAPIHierarchyResolver> resolver;
};

// The listing mixes the kinds on purpose: d1, f1, u1, d2, f2 must start as f1, f2, d1, d2. Within
// each kind the listed order is kept, u1 starts no resolver, and the result names the directories
// alone, both of which answer browseChildren by default.
TEST_F(HierarchyResolverTest, FilesBeforeDirectoriesEachOnTheMainQueueAndUnsupportedItemsRecorded)
{
    const auto result = run({serverItem("d1", ItemType::directory, "D1"), serverItem("f1", ItemType::file, "f1.txt"),
                             serverItem("u1", ItemType::unknown, "socket"),
                             serverItem("d2", ItemType::directory, "D2"), serverItem("f2", ItemType::file, "f2.txt")});
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(ids(*result), (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"f1", "f2", "d1", "d2"}));
    EXPECT_EQ(scripts->startedOffMain(), 0);
    EXPECT_TRUE(isRecordedNonReadable("u1"));
    EXPECT_EQ(scripts->url("f1"), world->root / "f1.txt") << "below the stored parent";

    // Empty and unsupported-only levels complete with an empty list.
    EXPECT_EQ(run({})->size(), 0U);
    EXPECT_EQ(run({serverItem("u2", ItemType::unknown, "fifo")})->size(), 0U);
    EXPECT_TRUE(isRecordedNonReadable("u2"));
}

// The limit applies to directories: d1 is passed over because the subscription names d2, while f1
// is still resolved and still comes first.
TEST_F(HierarchyResolverTest, ANonRecursiveSubscriptionResolvesOnlyItsOwnDirectory)
{
    const auto result = run({serverItem("d1", ItemType::directory, "D1"), serverItem("d2", ItemType::directory, "D2"),
                             serverItem("f1", ItemType::file, "f1.txt")},
                            WebSocketSubscription{7, "d2", false});
    ASSERT_TRUE(result);
    EXPECT_EQ(ids(*result), (std::vector<std::string>{"d2"}));
    EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"f1", "d2"}));
}

TEST_F(HierarchyResolverTest, CancelMidFileStopsTheLevelWhateverTheFileAnswers)
{
    for (const bool answerNormally : {false, true}) {
        SCOPED_TRACE(answerNormally ? "the file completes normally" : "the file reports canceled");
        // Each round gets new scripts and a new resolver, so that the list of started items begins
        // empty and the expected size of 1 holds in the second round too.
        scripts = std::make_shared<ResolverScripts>();
        resolver = KvAPIHierarchyResolver::make(
            world->root, SyncDependencies{world->persistence, world->status, world->engine, downloader, uploader},
            world->status, world->task, std::make_shared<ScriptedFactory>(scripts, world->persistence));
        // f1 stays open until it is cancelled. In the first round it then reports canceled, in the
        // second it reports success, and the level must end the same way in both.
        scripts->set("f1", Script{.hold = true, .answerNormallyWhenCancelled = answerNormally});

        LevelOutcome outcome;
        resolver->resolve({serverItem("f1", ItemType::file, "f1.txt"), serverItem("f2", ItemType::file, "f2.txt"),
                           serverItem("d1", ItemType::directory, "D1")},
                          ItemIdentifier("r-home"), SyncContext::regularSync, BrowseScope::changedDirectories, recursiveHome(),
                          outcome.completion());
        // Cancelling before f1 has started would test another path, so the test waits for its
        // start to be logged.
        ASSERT_TRUE(pumpUntil([&] { return scripts->startedIds().size() == 1; }));
        resolver->cancel();
        const auto result = outcome.wait();
        ASSERT_FALSE(result);
        // Holds even in the round where f1 answered success: the cancel of the level outweighs the
        // answer of the item under way, and neither f2 nor d1 is started.
        EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
        EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"f1"}));

        // The next resolution starts afresh.
        EXPECT_TRUE(run({serverItem("f3", ItemType::file, "f3.txt")}));
    }
}

TEST_F(HierarchyResolverTest, TheLevelIsSortedWhileItsListingIsStoredAndNoItemStartsBeforeTheStoreEnds)
{
    for (const bool storeGoesOn : {true, false}) {
        SCOPED_TRACE(storeGoesOn ? "the store lets the level go on" : "the store stops the level");
        // The rounds need ids of their own. With one shared id, the record that the first round
        // left for the unsupported item would end the wait of the second round before its level
        // was sorted.
        const std::string tag = storeGoesOn ? "a" : "b";
        // The scripts are kept across rounds, so the second round begins with f1a and d1a already
        // listed. Comparing with this copy shows whether anything new has started.
        const auto startedBefore = scripts->startedIds();
        std::mutex mutex;
        std::condition_variable changed;
        bool storing = false;
        bool released = false;
        // Blocks the calling thread until `released` is set, then returns the round's verdict:
        // true lets the items start, false ends the level as canceled. It refers to locals of this
        // loop body, so the thread running it must be joined before the body ends.
        const APIHierarchyResolver::LevelStore store = [&] {
            std::unique_lock lock(mutex);
            storing = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            return storeGoesOn;
        };
        LevelOutcome outcome;
        // The caller's thread stores: here one of the test's own, held until released.
        std::thread caller([&] {
            resolver->resolveWhileStoring(
                {serverItem("f1" + tag, ItemType::file, "f1" + tag + ".txt"),
                 serverItem("u1" + tag, ItemType::unknown, "socket-" + tag),
                 serverItem("d1" + tag, ItemType::directory, "D1" + tag)},
                ItemIdentifier("r-home"), SyncContext::regularSync, BrowseScope::changedDirectories, recursiveHome(),
                store, outcome.completion());
        });
        // The level is sorted meanwhile: its unsupported item is recorded.
        ASSERT_TRUE(pumpUntil([&] { return isRecordedNonReadable("u1" + tag); }));
        auto drained = std::make_shared<std::atomic<bool>>(false);
        // A marker on the main queue. The queue runs its blocks in order, so once this one has
        // run, an item start queued before it would have run as well, and the check that nothing
        // started means something. The flag is shared so that it outlives an early return from the
        // test.
        platform::DispatchQueue::main()->async([drained] { *drained = true; });
        ASSERT_TRUE(pumpUntil([&] { return drained->load(); }));
        EXPECT_EQ(scripts->startedIds(), startedBefore) << "an item started before its listing was stored";
        {
            // The flag is changed under the mutex the store waits with; otherwise the store could
            // miss the change between testing it and going to sleep.
            std::lock_guard lock(mutex);
            EXPECT_TRUE(storing);
            released = true;
        }
        changed.notify_all();
        // The thread refers to locals of the loop body, so it is joined before the results are
        // examined; a failing assertion below may leave the test at once.
        caller.join();

        const auto result = outcome.wait();
        if (storeGoesOn) {
            ASSERT_TRUE(result) << result.error().description();
            EXPECT_EQ(ids(*result), (std::vector<std::string>{"d1" + tag}));
            // The full list can be compared because this is the first round and startedBefore was
            // empty. The second round expects the list unchanged.
            EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"f1" + tag, "d1" + tag}));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
            EXPECT_EQ(scripts->startedIds(), startedBefore) << "an item of the stopped level started";
        }
        EXPECT_EQ(scripts->startedOffMain(), 0);
    }
    // The next level starts afresh.
    ASSERT_TRUE(run({serverItem("f3", ItemType::file, "f3.txt")}));
    EXPECT_EQ(scripts->startedIds().back(), "f3");
}

// Files that end at once are resolved in runs sharing one write transaction.
Items recordingFiles(ResolverScripts& scripts, int count)
{
    Items files;
    for (int index = 1; index <= count; ++index) {
        const std::string id = "f" + std::to_string(index);
        // The script is set anew on each call, so calling this again for the same ids also drops a
        // callback that a test had added to one of them.
        scripts.set(id, Script{.records = true});
        files.push_back(serverItem(id, ItemType::file, id + ".txt"));
    }
    return files;
}

// f2 takes part in the same run as its neighbours. Its refused insert is answered as that item's
// own failure, the loop goes on to f3 and f4, and the level still succeeds.
TEST_F(HierarchyResolverTest, AFileWhoseWriteFailsInARunCostsNoOtherFileItsRecords)
{
    refuseToRecord("f2");
    const auto result = run(recordingFiles(*scripts, 4));
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
    EXPECT_TRUE(isRecorded("f1"));
    EXPECT_FALSE(isRecorded("f2"));
    EXPECT_TRUE(isRecorded("f3"));
    EXPECT_TRUE(isRecorded("f4"));
}

TEST_F(HierarchyResolverTest, ACancelInsideARunEndsTheLevelAndKeepsWhatTheRunRecorded)
{
    auto files = recordingFiles(*scripts, 4);
    // Must come after recordingFiles, which would otherwise overwrite this script. The callback
    // cancels the level just before f2 writes its record, while f1's record belongs to the same
    // run.
    scripts->set("f2", Script{.records = true, .onStart = [this] { resolver->cancel(); }});
    const auto result = run(std::move(files));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_TRUE(isRecorded("f1"));
    EXPECT_TRUE(isRecorded("f2")) << "the file under way when the cancel came ended and was recorded";
    EXPECT_FALSE(isRecorded("f3"));

    // The next resolution goes on from the records, in runs again.
    ASSERT_TRUE(run(recordingFiles(*scripts, 4)));
    // f3 was left out by the cancelled level, so its record can only come from the second
    // resolution. The second call of recordingFiles has also replaced the cancelling script of f2.
    EXPECT_TRUE(isRecorded("f3"));
    EXPECT_TRUE(isRecorded("f4"));
}

TEST_F(HierarchyResolverTest, AResolvedItemGetsANameHashOnlyWhenItsStoredItemHasNone)
{
    // Two linked files of one level: one stored with a name hash of its own,
    // one whose name hash was cleared. Only the second gets the listed one;
    // the first keeps its own, and neither costs a request.
    for (const char* name : {"named.txt", "unnamed.txt"}) {
        std::ofstream(world->root / name) << "abc";
    }
    world->storeLinked(world->root / "named.txt", *serverItem("f-named", ItemType::file, "named.txt"));
    world->storeLinked(world->root / "unnamed.txt", *serverItem("f-unnamed", ItemType::file, "unnamed.txt"));
    // The rows are changed after both items are stored, since storing them writes the name hash
    // carried by the server item. This leaves one row with a hash unlike the listed one and one
    // row with none.
    ASSERT_TRUE(world->persistence->databasePool()->write([](platform::Database& db) {
        db.execute("UPDATE remote_item SET name_hash = 'kept' WHERE id = 'f-named'");
        db.execute("UPDATE remote_item SET name_hash = NULL WHERE id = 'f-unnamed'");
    }));
    const auto nameHash = [&](const std::string& id) {
        auto stored = world->persistence->fetchRemoteItem(ItemIdentifier(id));
        EXPECT_TRUE(stored && *stored) << id;
        // Reports a missing row as a failure but still returns, so a failed lookup cannot end in
        // reading through an empty result.
        return stored && *stored ? (*stored)->nameHash() : std::nullopt;
    };
    // Counted after the setup, so the comparison at the end covers the requests of the resolution
    // alone.
    const auto metadataRequests = server.callCount("GET", "meta");

    scripts->set("f-named", Script{.records = true});
    scripts->set("f-unnamed", Script{.records = true});
    ASSERT_TRUE(run({serverItem("f-named", ItemType::file, "named.txt"),
                     serverItem("f-unnamed", ItemType::file, "unnamed.txt")}));
    EXPECT_EQ(nameHash("f-named"), std::optional<std::string>("kept"));
    EXPECT_EQ(nameHash("f-unnamed"), std::optional<std::string>(someNameHash));
    EXPECT_EQ(server.callCount("GET", "meta"), metadataRequests);
}

TEST_F(HierarchyResolverTest, ACrashBetweenRunsKeepsEveryCommittedRunAndWhatOthersRecorded)
{
    // Runs of two files: f1 and f2, then f3 and f4, then f5. While f4 is
    // resolved, another thread records a change, and the database files are
    // copied as a crash would leave them on disk.
    resolver->setFilesPerWriteBatch(2);
    auto files = recordingFiles(*scripts, 5);
    const fs::path crashed = world->temp.path() / "crashed";
    fs::create_directories(crashed);
    const fs::path database = world->persistence->databasePool()->path();
    std::atomic<bool> otherRecorded{false};
    std::thread other;
    // The thread is started here but joined only after the level has ended. Its write waits for
    // the transaction of the run that f4 itself is part of, so joining inside this callback would
    // wait for ever. The captured locals stay valid because run() blocks until the level
    // completes.
    scripts->set("f4", Script{.records = true, .onStart = [&] {
                                  // The other thread's write waits for the run; it
                                  // is recorded once the run is committed.
                                  other = std::thread([&] {
                                      const auto item = serverItem("other", ItemType::file, "other.txt");
                                      otherRecorded = world->persistence
                                                          ->persist(dynamic_cast<const APIItemWithHash&>(*item))
                                                          .has_value();
                                  });
                                  // In SQLite's write-ahead mode a committed transaction may still
                                  // be in the "-wal" file, so the main file alone could lack f1
                                  // and f2. Both are copied while the run of f3 and f4 is
                                  // uncommitted, and opening the copy takes over committed
                                  // transactions only.
                                  for (const auto* suffix : {"", "-wal"}) {
                                      const fs::path from = database.string() + suffix;
                                      if (fs::exists(from)) {
                                          fs::copy_file(from, crashed / (database.filename().string() + suffix));
                                      }
                                  }
                              }});
    const auto result = run(std::move(files));
    // Shows that f4's callback ran at all; without it there would be no thread to join and no copy
    // to look at.
    ASSERT_TRUE(other.joinable());
    // Joined before the result is asserted, because an early return with the thread still joinable
    // would terminate the program.
    other.join();
    ASSERT_TRUE(result) << result.error().description();
    EXPECT_TRUE(otherRecorded.load());
    for (const auto* id : {"f1", "f2", "f3", "f4", "f5", "other"}) {
        EXPECT_TRUE(isRecorded(id)) << id;
    }

    // The program that crashed finds the first run recorded and nothing of
    // the run under way: its files stand as before, to be resolved again.
    auto afterCrash = PersistenceManager::make(crashed / database.filename());
    ASSERT_TRUE(afterCrash) << afterCrash.error().description();
    const auto recordedAfterCrash = [&](const char* id) {
        auto found = (*afterCrash)->fetchAPIItemWithHash(id);
        return found && found->has_value();
    };
    // With runs of two, f1 and f2 were committed before f3 began. f3 had been recorded when the
    // files were copied, but in a run not yet committed, and f5 had not been started.
    EXPECT_TRUE(recordedAfterCrash("f1"));
    EXPECT_TRUE(recordedAfterCrash("f2"));
    EXPECT_FALSE(recordedAfterCrash("f3"));
    EXPECT_FALSE(recordedAfterCrash("f5"));
    // The manager is let go before the database it was opened on is closed.
    afterCrash->reset();
    PersistenceManager::closeDatabase(crashed / database.filename());
}

TEST_F(HierarchyResolverTest, LoopErrorsAreRecordedClearedAndABreakingErrorEndsItsStage)
{
    // Errors are gathered under the local identifier of an item, which is why f1 is written to
    // disk and its identifier read before the level is resolved.
    const auto gatherer = world->task->gatherer;
    const auto rootMissing = SyncResolverError::notFoundOnFileSystem(world->root);
    fs::create_directories(world->root / "D1");
    fs::create_directories(world->root / "D2");
    testing::writeFile(world->root / "f1.txt", "one");
    const std::string f1 = world->id(world->root / "f1.txt").string();

    // A file whose error breaks the loop ends only the files; the directories
    // are still resolved and the level succeeds.
    scripts->set("f1", Script{.failure = rootMissing});
    scripts->set("d1", Script{.failure = SyncResolverError::unknown()});
    scripts->set("d2", Script{.action = DirectoryBrowseAction::hardStop});
    auto result = run({serverItem("f1", ItemType::file, "f1.txt"), serverItem("f2", ItemType::file, "f2.txt"),
                       serverItem("d1", ItemType::directory, "D1"), serverItem("d2", ItemType::directory, "D2")});
    ASSERT_TRUE(result);
    // f2 is missing since f1's error ended the file stage. d1 fails as well, but with an error
    // that does not break the loop, so d2 still gets its turn.
    EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"f1", "d1", "d2"}));
    // d2 is left out because it answered hardStop.
    EXPECT_EQ(ids(*result), (std::vector<std::string>{"d1"})) << "a failed directory counts as browseChildren";
    EXPECT_TRUE(gatherer->has(SyncError::Kind::rootDirectoryNotFound, f1));
    // Two items failed, yet one internal status is expected. It is paired with the subscription
    // the level was resolved for.
    ASSERT_EQ(world->task->internalStatuses().size(), 1U);
    EXPECT_EQ(world->task->internalStatuses()[0].first.kind(), InternalSyncStatus::Kind::error);
    EXPECT_EQ(world->task->internalStatuses()[0].second, recursiveHome());

    // Resolving cleanly clears the item's loop errors.
    scripts->set("f1", Script{});
    ASSERT_TRUE(run({serverItem("f1", ItemType::file, "f1.txt")}));
    EXPECT_FALSE(gatherer->has(SyncError::Kind::rootDirectoryNotFound, f1));

    // A directory whose error breaks the loop fails the whole level.
    scripts->set("d1", Script{.failure = rootMissing});
    // The same error that merely ended the file stage above is now given by a directory, and here
    // it becomes the result of the level. The difference lies in the stage, not in the error.
    result = run({serverItem("d1", ItemType::directory, "D1"), serverItem("d2", ItemType::directory, "D2")});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::notFoundOnFileSystem);
}

TEST_F(HierarchyResolverTest, ReadOnlySystemDirectoriesRecordNothingAndOverridableStopsFollowTheStore)
{
    const auto gatherer = world->task->gatherer;
    fs::create_directories(world->root / "Shared");
    fs::create_directories(world->root / "Mine");
    world->storeLinked(world->root / "Mine", *serverItem("d-mine", ItemType::directory, "Mine"));
    // Shared and Mine fail with the same read-only error; this mark is what sets them apart. One
    // error is expected afterwards, and it belongs to Mine.
    world->status->markSystemDirectory("Shared");
    scripts->set("d-shared", Script{.failure = SyncResolverError::remoteItemIsReadOnly()});
    scripts->set("d-mine", Script{.failure = SyncResolverError::remoteItemIsReadOnly()});
    ASSERT_TRUE(run({serverItem("d-shared", ItemType::directory, "Shared"),
                     serverItem("d-mine", ItemType::directory, "Mine")}));
    const auto errors = gatherer->allErrors();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].localIdentifierString(), world->id(world->root / "Mine").string());

    // overridableStop descends only into a directory with unfinished work.
    scripts->set("d-mine", Script{.action = DirectoryBrowseAction::overridableStop});
    scripts->set("d-new", Script{.action = DirectoryBrowseAction::overridableStop});
    const ItemIdentifier mine = world->id(world->root / "Mine");
    // Each row is a status stored for Mine and the directories expected in the result. Synced
    // means nothing is left to do, so the stop holds and the list is empty; syncing lets the level
    // descend into d-mine. d-new has no directory or status stored here, so its stop holds in both
    // rounds.
    for (const auto& [status, expected] : std::vector<std::pair<ItemSyncStatusCases, std::vector<std::string>>>{
             {ItemSyncStatusCases::synced, {}}, {ItemSyncStatusCases::syncing, {"d-mine"}}}) {
        // Stored before the level is resolved, replacing the status of the previous round.
        ASSERT_TRUE(world->persistence->persist(ItemSyncStatus{mine, status}));
        const auto result = run({serverItem("d-mine", ItemType::directory, "Mine"),
                                 serverItem("d-new", ItemType::directory, "New")});
        ASSERT_TRUE(result);
        EXPECT_EQ(ids(*result), expected);
    }
}

TEST_F(HierarchyResolverTest, ServerNamesAndPathsThatCannotBeLocalPathsAreRecordedAndNeverResolved)
{
    fs::create_directories(world->temp.path() / "outside");
    // A link inside the root that leads out of it. The last check of the test looks at its target,
    // which must stay empty.
    fs::create_directory_symlink(world->temp.path() / "outside", world->root / "escape");
    struct Case {
        std::string id;
        std::string name;
        std::optional<std::string> parent;
        std::optional<std::string> path;
    };
    const std::string nonNFC = "Cafe\xCC\x81.txt"; // "e" + combining acute
    // Two groups of refusals. Where the parent is stored, the name alone is judged: dots, a slash,
    // emptiness, a NUL byte, or 300 characters. Where the parent is unknown the server path is
    // used, so "/../../etc/passwd" is refused although "passwd" is a fine name. The NUL case
    // passes the length 3, since building from the literal alone would stop at "x".
    const std::vector<Case> refused{
        {"h-dotdot", "..", "r-home", std::nullopt},
        {"h-slash", "a/b", "r-home", std::nullopt},
        {"h-empty", "", "r-home", std::nullopt},
        {"h-nul", std::string("x\0y", 3), "r-home", std::nullopt},
        {"h-long", std::string(300, 'n'), "r-home", std::nullopt},
        {"h-climb", "passwd", "r-unknown", "/../../etc/passwd"},
        {"h-dotpath", "x", "r-unknown", "/a/./../x"},
    };
    Items items;
    for (const auto& c : refused) {
        // A case without a path gets "/" plus its name from serverItem.
        items.push_back(serverItem(c.id, ItemType::file, c.name, c.parent, c.path));
    }
    // A decomposed name is no reason to refuse an item. The url must keep the bytes as the server
    // sent them, not a composed spelling of the name.
    items.push_back(serverItem("ok-nfd", ItemType::file, nonNFC));
    items.push_back(serverItem("ok-deep", ItemType::file, "x.txt", "r-unknown", "/Docs/x.txt"));
    ASSERT_TRUE(run(items));

    // The refused items come first in the listing, so this also shows that they do not keep the
    // later ones from being resolved.
    EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"ok-nfd", "ok-deep"}));
    EXPECT_EQ(scripts->url("ok-nfd"), world->root / nonNFC);
    EXPECT_EQ(scripts->url("ok-deep"), world->root / "Docs" / "x.txt") << "no stored parent: the root and the path";
    for (const auto& c : refused) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(isRecordedNonReadable(c.id));
    }
    EXPECT_TRUE(fs::is_empty(world->temp.path() / "outside"));
}

TEST_F(HierarchyResolverTest, MembersThatCloseACycleInTheServersTreeAreRecordedAndNeverResolved)
{
    fs::create_directories(world->root / "Docs");
    // Storing Docs under r-home gives the second listing a chain of known ancestors: r-docs, then
    // r-home. Both count as closing a cycle when they turn up as children of Docs, while d2 does
    // not.
    world->storeLinked(world->root / "Docs", *serverItem("r-docs", ItemType::directory, "Docs"));
    // The root's listing names the root itself and a folder that is its own parent.
    ASSERT_TRUE(run({serverItem("r-home", ItemType::directory, "Loop"), serverItem("f1", ItemType::file, "f1.txt"),
                     serverItem("d-self", ItemType::directory, "Self", "d-self", "/Self")}));
    // A listing of Docs names Docs itself and the root.
    ASSERT_TRUE(run({serverItem("r-docs", ItemType::directory, "Docs", "r-docs", "/Docs/Docs"),
                     serverItem("r-home", ItemType::directory, "Up", "r-docs", "/Docs/Up"),
                     serverItem("d2", ItemType::directory, "D2", "r-docs", "/Docs/D2")},
                    recursiveHome(), ItemIdentifier("r-docs")));
    // Covers both levels: f1 from the root's listing and d2 from that of Docs.
    EXPECT_EQ(scripts->startedIds(), (std::vector<std::string>{"f1", "d2"}));
    for (const std::string id : {"r-home", "d-self", "r-docs"}) {
        EXPECT_TRUE(isRecordedNonReadable(id)) << id;
    }
    // The root stays what a subscription's top resolves.
    ASSERT_TRUE(run({serverItem("r-home", ItemType::directory, "Korvana", std::nullopt, "/")}, recursiveHome(),
                    std::nullopt));
    EXPECT_EQ(scripts->startedIds().back(), "r-home");
    // With no parent given, the same id that was refused as a child is accepted, and its url is
    // the root itself, not a path below it.
    EXPECT_EQ(scripts->url("r-home"), world->root);
}

// ------------------------------------------------------------ the level sort

class ItemsProcessorTest : public ::testing::Test {
protected:
    // The level sort is tested directly, without the emulator or a hierarchy resolver. Docs is
    // stored first because the children are stored and listed under r-docs.
    void SetUp() override
    {
        fs::create_directories(world.root / "Docs");
        world.storeLinked(world.root / "Docs", *serverItem("r-docs", ItemType::directory, "Docs"));
    }

    /// A synced-looking local file below Docs, linked to `remote`, with the
    /// given local hashes and status.
    void storeChild(const std::string& name, const std::string& remote, std::optional<std::string> contentHash,
                    std::optional<std::string> metaHash, ItemSyncStatusCases status)
    {
        // The server side of the record gets "ch-" and "mh-" plus the remote id, while the local
        // side gets the hashes passed in. A caller makes the sides equal or different through its
        // arguments: for remote "same", "ch-same" matches and "ch-changed" does not.
        storeChildLinkedTo(name, *serverItem(remote, ItemType::file, name, "r-docs", "/Docs/" + name),
                           std::move(contentHash), std::move(metaHash), status);
    }
    /// The same, linked to the server item `remote` as its record.
    void storeChildLinkedTo(const std::string& name, const SyncAPIItemWithHash& remote,
                            std::optional<std::string> contentHash, std::optional<std::string> metaHash,
                            ItemSyncStatusCases status)
    {
        const fs::path path = world.root / "Docs" / name;
        testing::writeFile(path, name);
        // Comes before the hashes and the status, since those rows are keyed by the local
        // identifier looked up on the next line.
        world.storeLinked(path, remote);
        const std::string local = world.id(path).string();
        ASSERT_TRUE(world.persistence->databasePool()->write([&](platform::Database& db) {
            // An absent hash writes no row at all, which is how the tests make an item whose local
            // hash is not known. The content hash goes in as level 0, block 0.
            if (contentHash) {
                db.execute("INSERT INTO multi_level_hash (lr, type, item_id, level, block, hash) "
                           "VALUES ('local', 'f_top_level_chash', ?, 0, 0, ?)",
                           local, *contentHash);
            }
            if (metaHash) {
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES ('local', 'f_mhash', ?, ?)",
                           local, *metaHash);
            }
        }));
        ASSERT_TRUE(world.persistence->persist(ItemSyncStatus{world.id(path), status}));
    }
    /// A stored remote file under Docs waiting for a download, with no local item.
    void storeWaitingDownload(const std::string& remote)
    {
        auto container = *RemoteFileContainer::make(*serverItem(remote, ItemType::file, remote, "r-docs"),
                                                    PendingTransfer::download);
        // The null first argument is the missing local side: the remote row stands alone, marked
        // as waiting for a download.
        ASSERT_TRUE(world.persistence->persist(nullptr, container.get(), false));
    }
    bool isStored(const std::string& remote)
    {
        auto found = world.persistence->fetchRemoteItem(ItemIdentifier(remote));
        return found && found->has_value();
    }
    // Keeps the order, so comparisons also check that the sort leaves each kind in its listed
    // order.
    static std::vector<std::string> names(const Items& items)
    {
        std::vector<std::string> texts;
        for (const auto& item : items) {
            texts.push_back(item->remoteIdentifier());
        }
        return texts;
    }
    /// A listed child of Docs whose server hashes are `ch-<id>` and `mh-<id>`.
    static std::shared_ptr<const SyncAPIItemWithHash> listed(const std::string& id, ItemType type = ItemType::file)
    {
        return serverItem(id, type, id, "r-docs", "/Docs/" + id);
    }

    std::shared_ptr<testing::RemoteOpsFakeHost> host = std::make_shared<testing::RemoteOpsFakeHost>();
    // Declared after the host it is built from and before the processor, which takes its
    // persistence. Members are initialised in the order of declaration, so moving these lines
    // would hand over something not yet built.
    testing::RemoteOpsWorld world{host};
    std::shared_ptr<testing::FakeDownloader> downloader = std::make_shared<testing::FakeDownloader>();
    KvAPIHierarchyResolverItemsProcessor processor{downloader, world.persistence};
};

TEST_F(ItemsProcessorTest, OnlySyncedItemsWithBothHashesEqualAreLeftOut)
{
    using S = ItemSyncStatusCases;
    // The one child that meets all three conditions: synced, content hash equal, metadata hash
    // equal. Each child after it breaks exactly one of them, so a condition dropped from the sort
    // would show up as one missing name.
    storeChild("same", "same", "ch-same", "mh-same", S::synced);
    storeChild("syncing", "syncing", "ch-syncing", "mh-syncing", S::syncing);
    storeChild("error", "error", "ch-error", "mh-error", S::error);
    storeChild("no-content", "no-content", std::nullopt, "mh-no-content", S::synced);
    storeChild("no-meta", "no-meta", "ch-no-meta", std::nullopt, S::synced);
    storeChild("other-meta", "other-meta", "ch-other-meta", "mh-changed", S::synced);
    storeChild("other-content", "other-content", "ch-changed", "mh-other-content", S::synced);

    const Items level{listed("same"),       listed("syncing"),       listed("error"),
                      listed("no-content"), listed("no-meta"),       listed("other-meta"),
                      listed("other-content"), listed("new-dir", ItemType::directory),
                      listed("link", ItemType::unknown)};
    const FilesDirectoriesContainer sorted = processor.processItems(level, ItemIdentifier("r-docs"));
    EXPECT_EQ(names(sorted.files), (std::vector<std::string>{"syncing", "error", "no-content", "no-meta",
                                                             "other-meta", "other-content"}));
    EXPECT_EQ(names(sorted.directories), (std::vector<std::string>{"new-dir"}));
    EXPECT_EQ(names(sorted.unsupportedItems), (std::vector<std::string>{"link"}));

    // Without a parent nothing is left out.
    EXPECT_EQ(processor.processItems(level, std::nullopt).files.size(), 7U);
}

TEST_F(ItemsProcessorTest, WaitingDownloadsMissingFromTheListingAreForgottenOnlyWhileNoDownloadRuns)
{
    storeChild("same", "same", "ch-same", "mh-same", ItemSyncStatusCases::synced);
    storeWaitingDownload("gone");
    storeWaitingDownload("listed");
    // Missing from every listing below, just like "gone". The name that resembles a listed item
    // does not keep it.
    storeWaitingDownload("same-waiting");

    downloader->busy = true;
    // Run for its effect on the stored rows; the sorted items are of no interest here.
    processor.processItems({listed("listed")}, ItemIdentifier("r-docs"));
    EXPECT_TRUE(isStored("gone")) << "a download running or queued keeps every row";

    downloader->busy = false;
    processor.processItems({listed("listed")}, std::nullopt);
    EXPECT_TRUE(isStored("gone")) << "no parent, nothing deleted";

    // "same" is dropped from the sorted files as unchanged, yet it must count as listed when
    // missing rows are looked for. "listed" survives because the listing names it.
    const auto sorted = processor.processItems({listed("listed"), listed("same")}, ItemIdentifier("r-docs"));
    EXPECT_FALSE(isStored("gone"));
    EXPECT_FALSE(isStored("same-waiting"));
    EXPECT_TRUE(isStored("listed"));
    EXPECT_TRUE(isStored("same")) << "left out as unchanged, still listed";
    EXPECT_EQ(names(sorted.files), (std::vector<std::string>{"listed"}));
}

// A file marked unfinished belongs to the upload that is filling it. This
// device takes one only when it is its own: its creation went out and the
// answer naming the new item was lost, so the file waits here unlinked under
// the listed name.
TEST_F(ItemsProcessorTest, AnUnfinishedUploadIsLeftOutUnlessThisDeviceCreatedIt)
{
    // The modification date is the mark of an unfinished upload, and the size is 0. The id also
    // serves as the file name, so the listed name can be matched with a local file in Docs.
    const auto unfinished = [](const std::string& id) {
        return std::make_shared<APIItemWithHash>(id, "r-docs", id, ItemType::file, "/Docs/" + id,
                                                 std::optional<std::int64_t>(0), unfinished_upload::markTime(),
                                                 someNameHash, "ch-" + id, "mh-" + id, std::nullopt, true, true, false);
    };
    testing::writeFile(world.root / "Docs" / "mine.bin", "this device's bytes");
    // Stored without a remote item, which is the state of a file whose creation was sent but not
    // answered.
    world.storeLocal(world.root / "Docs" / "mine.bin");
    // The name is the listed one, but its record points to another server item, so the listed
    // "linked.bin" cannot be this device's lost creation. "others.bin" has no local file at all.
    storeChild("linked.bin", "linked-elsewhere", "ch-x", "mh-x", ItemSyncStatusCases::synced);

    const auto sorted = processor.processItems({unfinished("others.bin"), unfinished("mine.bin"),
                                                unfinished("linked.bin")},
                                               ItemIdentifier("r-docs"));
    EXPECT_EQ(names(sorted.files), (std::vector<std::string>{"mine.bin"}))
        << "another device's upload and a name this device has linked to another item are left out";
}

// An upload this device recorded the created item of, and that ended (the
// sign-in ended, the engine went offline) before it was marked as waiting:
// the record holds the marked, unfilled version the server lists, and the
// local file holds more. It is this device's to finish. A record of the
// version before the mark (another device is filling a file this device
// synced) or a local file holding what is listed leaves the item out.
TEST_F(ItemsProcessorTest, AnUploadOfThisDeviceEndedBeforeItsMarkIsTakenToBeFinished)
{
    // The content hash is a parameter because the cases differ in whether the listed version is
    // the recorded one.
    const auto marked = [](const std::string& id, const std::string& contentHash) {
        return std::make_shared<APIItemWithHash>(id, "r-docs", id, ItemType::file, "/Docs/" + id,
                                                 std::optional<std::int64_t>(0), unfinished_upload::markTime(),
                                                 someNameHash, contentHash, "mh-" + id, std::nullopt, true, true, false);
    };
    using S = ItemSyncStatusCases;
    // Record and listing agree on "ch-empty" while the local content is "ch-cut-local", so the
    // local file holds something the server does not. This is the one case to be taken.
    storeChildLinkedTo("cut.bin", *marked("cut.bin", "ch-empty"), "ch-cut-local", "mh-cut-local", S::syncing);
    // The local content equals the listed "ch-empty", so nothing is left to upload.
    storeChildLinkedTo("listed.bin", *marked("listed.bin", "ch-empty"), "ch-empty", "mh-listed-local", S::syncing);
    // The record holds "ch-edited.bin" with an ordinary date, while the listing shows
    // "ch-other-device" with the mark, so the unfilled version was not recorded by this device.
    storeChild("edited.bin", "edited.bin", "ch-edited.bin", "mh-edited-local", S::synced);
    // No local content hash is stored, so there is nothing to show that the local file holds more
    // than the server; it is left out.
    storeChild("no-hash.bin", "no-hash.bin", std::nullopt, "mh-no-hash-local", S::syncing);

    const auto sorted = processor.processItems({marked("cut.bin", "ch-empty"), marked("listed.bin", "ch-empty"),
                                                marked("edited.bin", "ch-other-device"),
                                                marked("no-hash.bin", "ch-empty")},
                                               ItemIdentifier("r-docs"));
    EXPECT_EQ(names(sorted.files), (std::vector<std::string>{"cut.bin"}));
}

} // namespace
} // namespace korvana::sync
