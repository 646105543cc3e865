// The team-folder task against the service emulator: access flags set on the
// server, the folder's listing read through the engine's communicator, the
// real selective-sync handler and sync database, and a hostile server that
// names a team folder by a path leaving the sync root.

#include "support/LoopWorld.h"

#include <KorvanaSync/core/SyncEvent.h>
#include <KorvanaSync/core/TeamfolderTask.h>
#include <KorvanaSync/local/KvLocalItemIgnoreDecider.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/selective/SelectiveSyncHandler.h>

#include <KorvanaPlatform/MainThread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Counts the restarts the task asks for, and fails the test if a request arrives off the main
// thread.
class RecordingTeamfolderDelegate final : public TeamfolderTaskDelegate {
public:
    void taskRequiresSync() override
    {
        EXPECT_TRUE(platform::isMainThread());
        ++calls;
    }
    std::atomic<int> calls{0};
};

/// The server, except that every team folder it lists carries `path`.
class HostileListingHost final : public HostSyncAPICommunicator {
public:
    // Lets the base class fetch the real listing and wraps the completion, so the entries are
    // altered on their way back to the task.
    void contentOfDirectory(const std::string& remoteIdentifier,
                            Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        // The lambda holds a bare `this`, so the host has to outlive every listing still under
        // way.
        HostSyncAPICommunicator::contentOfDirectory(
            remoteIdentifier, [this, completion = std::move(completion)](auto result) {
                // A failed listing has no items to alter and is passed on as it came.
                if (result) {
                    for (auto& item : *result) {
                        if (item->teamfolder()) {
                            // The list holds shared pointers, so an entry is swapped for a new
                            // item instead of being changed in place. Everything but the path is
                            // copied, hashes included, so the path is the only difference the task
                            // can react to.
                            item = std::make_shared<APIItemWithHash>(
                                item->remoteIdentifier(), item->parentRemoteIdentifier(), item->name(), item->type(),
                                pathForTeamfolders(), item->size(), item->modificationTime(), item->nameHash(),
                                item->topLevelContentHash(), item->metaHash(), item->metaOnlyHash(), item->writable(),
                                item->readable(), item->teamfolder());
                        }
                    }
                }
                completion(std::move(result));
            });
    }
    std::string pathForTeamfolders() const
    {
        // The test sets the path while a listing's completion may be reading it on another thread;
        // returning a copy made under the lock keeps the two apart.
        std::lock_guard lock(mutex_);
        return path_;
    }
    void setPathForTeamfolders(std::string path)
    {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }

private:
    mutable std::mutex mutex_;
    std::string path_;
};

// Builds a real task and selective-sync handler on top of the loop world. A test sets up the
// server, the subscriptions and the disk, calls check(), and then reads the outcome from the disk,
// the database, the recorded events, the log and the delegate.
class TeamfolderTaskTest : public LoopWorldFixture {
protected:
    void SetUp() override
    {
        // Has to come first: the world, which the handler and the task are built from, is used
        // right below.
        LoopWorldFixture::SetUp();
        auto ignoreDecider = std::make_shared<KvLocalItemIgnoreDecider>(statusDelegate, world->root, world->persistence);
        selective = std::make_shared<SelectiveSyncHandler>(world->root, ignoreDecider);
        // The task gets the fixture's clock, so a listing's time-out can be reached by advancing
        // that clock instead of waiting 90 real seconds.
        task = TeamfolderTask::make(world->root, selective, dependencies, clock, listingTimeout);
        task->setDelegate(delegate);
    }
    void TearDown() override
    {
        // The task goes before the base class takes down the world it works on.
        task.reset();
        LoopWorldFixture::TearDown();
    }

    // The flag says whether a choice takes in what lies below it: with "/" set to false, only
    // folders named by their own entry are subscribed.
    void subscribe(std::vector<SubscribableItem> choice) { selective->refreshSubscriptions(choice); }

    /// A directory on the server with the given flags (a team folder).
    ItemWithHash teamfolder(const std::string& name, bool readable, bool writable)
    {
        // Flags are kept by path, so they can be set before the directory exists and are in force
        // when its metadata is read below. The third flag marks a team folder.
        server.setItemFlags(userId, "/" + name, {readable, writable, true});
        serverDirectory(name);
        const auto item = metadata("/" + name);
        EXPECT_TRUE(item.has_value());
        // Null after a failed lookup, which is why callers assert on the result before using it.
        return item ? *item : nullptr;
    }

    /// Checks the root's team folders `times` times and waits until the task
    /// has handled the end of every check on the main queue.
    void check(int times = 1)
    {
        // The main queue is not pumped between the calls, so with `times` above 1 the later checks
        // are already pending when the first one's end is handled.
        for (int i = 0; i < times; ++i) {
            task->perform(ItemIdentifier(rootIdentifier));
        }
        // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
        ASSERT_TRUE(pumpUntil([&] { return task->pendingChecks() == 0; }));
        // Lets follow-up work run as well, so that a surplus event or restart request would show
        // in the checks after it.
        settle();
    }

    // Names of the events of one kind, in the order they were reported; callers sort them where
    // the order does not matter.
    std::vector<std::string> events(SyncEvent::Kind kind) const
    {
        std::vector<std::string> names;
        for (const auto& event : statusDelegate->events()) {
            if (event.kind() == kind) {
                names.push_back(event.name());
            }
        }
        return names;
    }

    bool hasRecord(const std::string& remoteIdentifier)
    {
        // Two layers: the outer result tells whether the lookup worked, the inner optional whether
        // there is a record. A failed lookup returns false but also fails the test, so it cannot
        // pass for a missing record.
        auto record = world->persistence->fetchNonReadableItem(ItemIdentifier(remoteIdentifier));
        EXPECT_TRUE(record.has_value());
        return record && record->has_value();
    }

    void writeFile(const fs::path& path, const std::string& content = "x")
    {
        fs::create_directories(path.parent_path());
        // Replaces any earlier content. The temporary stream is closed at the end of this
        // statement, so the bytes are written before a caller sets the file's time.
        std::ofstream(path) << content;
    }

    /// A file with the content and modification time the server has.
    void writeSynced(const fs::path& path, const std::string& content)
    {
        writeFile(path, content);
        // Must follow the write, which would set the time to now. The conversion is needed because
        // the file clock may count from another epoch than the system clock.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                      std::chrono::seconds(serverTime))));
    }

    static std::string readFile(const fs::path& path)
    {
        std::ifstream in(path);
        // A file that is missing reads as an empty string, so comparing with non-empty text also
        // proves that the file is there.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Passed to the emulator's addFiles as well as to writeSynced, so both copies of a file carry
    // the same modification time.
    static constexpr std::int64_t serverTime = 1'600'000'000;

    // The time-out test looks for "after 90 seconds" in the log, so a change here has to be made
    // there too.
    static constexpr std::chrono::seconds listingTimeout{90};
    SyncLogRecorder log;
    std::shared_ptr<SelectiveSyncHandler> selective;
    std::shared_ptr<TeamfolderTask> task;
    std::shared_ptr<RecordingTeamfolderDelegate> delegate = std::make_shared<RecordingTeamfolderDelegate>();
};

// The directory is an ordinary one, so even a full subscription gives the task nothing to do.
TEST_F(TeamfolderTaskTest, AListingWithoutTeamFoldersChangesNothing)
{
    ASSERT_TRUE(serverDirectory("Plain"));
    subscribe({SubscribableItem("/", true)});
    fs::create_directories(world->root / "Plain");
    check();
    EXPECT_TRUE(statusDelegate->events().empty());
    EXPECT_EQ(delegate->calls, 0);
    EXPECT_TRUE(fs::exists(world->root / "Plain"));
    ASSERT_TRUE(task->operationQueue());
    EXPECT_EQ(task->operationQueue()->name(), "TeamfolderTask");
    // Checks run one after another. The re-grant test depends on this: its second check has to see
    // the records as the first one left them.
    EXPECT_EQ(task->operationQueue()->maxConcurrentOperationCount(), 1);
}

TEST_F(TeamfolderTaskTest, AFolderThatBecameReadOnlyLosesWhatTheServerHoldsAndKeepsTheLocalWork)
{
    // Filled while writable, then made read-only.
    const auto team = teamfolder("Team", true, true);
    const auto done = teamfolder("Done", true, true);
    ASSERT_TRUE(team && done);
    const auto sub = serverDirectory("sub", team->remoteIdentifier());
    ASSERT_TRUE(sub);
    // Shares the beginning of its name with "Team", so a path comparison that ignores where a
    // component ends would wrongly take it for part of that folder.
    ASSERT_TRUE(serverDirectory("Team 2"));
    ASSERT_EQ(server.addFiles(userId, "/Team", {{"synced.txt", "abc"}, {"edited.txt", "abc"}}, serverTime), 2U);
    ASSERT_EQ(server.addFiles(userId, "/Team/sub", {{"c.txt", "abc"}}, serverTime), 1U);
    ASSERT_EQ(server.addFiles(userId, "/Done", {{"d.txt", "abc"}}, serverTime), 1U);
    for (const std::string path : {"/Team", "/Done"}) {
        server.setItemFlags(userId, path, {true, false, true});
    }
    subscribe({SubscribableItem("/", false), SubscribableItem("/Team", true), SubscribableItem("/Done", true),
               SubscribableItem("/Team 2", true)});

    // On disk as the server has it: the folders, synced.txt, edited.txt, sub/c.txt and Done/d.txt.
    fs::create_directories(world->root / "Team");
    fs::create_directories(world->root / "Done");
    world->storeLinked(world->root / "Team", *team);
    world->storeLinked(world->root / "Done", *done);
    for (const std::string path : {"Team/synced.txt", "Team/edited.txt", "Team/sub/c.txt", "Done/d.txt"}) {
        writeSynced(world->root / path, "abc");
        // By now writeSynced has created "sub" on disk, and its own record has to be stored before
        // that of c.txt inside it.
        if (path.starts_with("Team/sub/")) {
            world->storeLinked(world->root / "Team" / "sub", *sub);
        }
        const auto onServer = metadata("/" + path);
        // Tests the lookup and then the pointer, since the line below dereferences both.
        ASSERT_TRUE(onServer && *onServer) << path;
        world->storeLinked(world->root / path, **onServer);
    }
    // Local work: an edit the listener has not seen, a file waiting for its
    // upload, a file and a folder the database has never seen.
    writeFile(world->root / "Team" / "edited.txt", "abc and more");
    writeFile(world->root / "Team" / "queued.txt", "queued");
    // Recorded without a link to a server item, unlike new.txt and the drafts folder, which get no
    // record at all.
    world->storeLocal(world->root / "Team" / "queued.txt");
    writeFile(world->root / "Team" / "new.txt", "new");
    writeFile(world->root / "Team" / "drafts" / "draft.txt", "draft");
    writeFile(world->root / "Team 2" / "b.txt");
    world->storeLocal(world->root / "Team 2");
    world->storeLocal(world->root / "Team 2" / "b.txt");

    // The identifiers are looked up before the check, because afterwards the records of the
    // removed items are gone.
    const ItemIdentifier queued = world->id(world->root / "Team" / "queued.txt");
    const ItemIdentifier sibling = world->id(world->root / "Team 2" / "b.txt");
    const ItemIdentifier teamLocal = world->id(world->root / "Team");
    const std::vector<ItemIdentifier> synced = {world->id(world->root / "Team" / "synced.txt"),
                                                world->id(world->root / "Team" / "sub"),
                                                world->id(world->root / "Team" / "sub" / "c.txt"),
                                                world->id(world->root / "Done"),
                                                world->id(world->root / "Done" / "d.txt")};
    // One transfer inside Team and one in the sibling folder in each direction, so cancelling too
    // much shows as clearly as cancelling too little.
    uploader->setItems({queued, sibling});
    // The downloads have identifiers that belong to no item on the server; only the target path
    // tells which of them lies inside Team.
    downloader->setItems({{ItemIdentifier("r-inside"), world->root / "Team" / "sub" / "e.txt"},
                          {ItemIdentifier("r-sibling"), world->root / "Team 2" / "d.txt"}});

    check();
    // Only what the server holds left the disk and the database.
    EXPECT_FALSE(fs::exists(world->root / "Done")) << "a folder without local work goes as a whole";
    EXPECT_FALSE(fs::exists(world->root / "Team" / "synced.txt"));
    EXPECT_FALSE(fs::exists(world->root / "Team" / "sub"));
    for (const auto& identifier : synced) {
        // The outer dereference opens the lookup's result; what is then tested is whether an item
        // was found.
        EXPECT_FALSE(*world->persistence->fetchLocalItem(identifier)) << identifier.string();
    }
    // No local work lost.
    EXPECT_EQ(readFile(world->root / "Team" / "edited.txt"), "abc and more");
    EXPECT_EQ(readFile(world->root / "Team" / "queued.txt"), "queued");
    EXPECT_EQ(readFile(world->root / "Team" / "new.txt"), "new");
    EXPECT_EQ(readFile(world->root / "Team" / "drafts" / "draft.txt"), "draft");
    EXPECT_TRUE(*world->persistence->fetchLocalItem(teamLocal)) << "the kept folder stays linked to the team folder";
    EXPECT_TRUE(*world->persistence->fetchLocalItem(queued));
    EXPECT_TRUE(log.contains("Keeping teamfolder at " + (world->root / "Team").string()));
    EXPECT_TRUE(fs::exists(world->root / "Team 2" / "b.txt"));

    // Comparing the whole list also proves that the sibling's transfer was left alone and that
    // nothing was cancelled twice.
    EXPECT_EQ(uploader->cancelledUploads(), std::vector<ItemIdentifier>{queued});
    EXPECT_EQ(downloader->cancelledDownloads(), std::vector<ItemIdentifier>{ItemIdentifier("r-inside")});
    EXPECT_TRUE(hasRecord(team->remoteIdentifier()));
    EXPECT_TRUE(hasRecord(done->remoteIdentifier()));
    EXPECT_FALSE(selective->isURLInSubscriptions(world->root / "Team", ItemType::directory));
    EXPECT_FALSE(selective->isURLInSubscriptions(world->root / "Done", ItemType::directory));
    EXPECT_TRUE(selective->isURLInSubscriptions(world->root / "Team 2", ItemType::directory));
    auto removed = events(SyncEvent::Kind::teamfolderAccessRemoved);
    // The order in which the two folders are handled is not part of what is tested.
    std::ranges::sort(removed);
    EXPECT_EQ(removed, (std::vector<std::string>{"Done", "Team"}));
    // Losing access is reported as an event but asks for no restart; that is kept for access
    // granted again.
    EXPECT_EQ(delegate->calls, 0);
}

// No folder is created below the root, so there is nothing to delete and no transfer to cancel.
// The record, the lost subscription and the event must not depend on finding something on disk.
TEST_F(TeamfolderTaskTest, AFolderWithoutAccessThatIsNotOnDiskIsStillRecordedAndUnsubscribed)
{
    const auto ghost = teamfolder("Ghost", false, false);
    ASSERT_TRUE(ghost);
    subscribe({SubscribableItem("/", false), SubscribableItem("/Ghost", true)});
    uploader->setItems({ItemIdentifier("unrelated")});

    check();
    EXPECT_TRUE(uploader->cancelledUploads().empty());
    EXPECT_TRUE(hasRecord(ghost->remoteIdentifier()));
    EXPECT_FALSE(selective->isURLInSubscriptions(world->root / "Ghost", ItemType::directory));
    EXPECT_EQ(events(SyncEvent::Kind::teamfolderAccessRemoved), std::vector<std::string>{"Ghost"});
}

// Three states side by side: Team is subscribed and has a record, Open is subscribed without one,
// and Other has a record but is not subscribed. Only Team's record goes, and only Team accounts
// for the restart.
TEST_F(TeamfolderTaskTest, AccessGrantedAgainRestartsOnceAfterTheLastQueuedCheck)
{
    const auto team = teamfolder("Team", true, true);
    const auto open = teamfolder("Open", true, true);
    const auto other = teamfolder("Other", true, true);
    ASSERT_TRUE(team && open && other);
    subscribe({SubscribableItem("/", false), SubscribableItem("/Team", true), SubscribableItem("/Open", true)});
    for (const auto& item : {team, other}) {
        // Planted by hand to stand for access lost in an earlier run.
        auto record = *NonReadableItem::make(*item, NonReadableItemCategory::nonReadableRemotely, std::nullopt);
        ASSERT_TRUE(world->persistence->persist(record));
    }

    // The first check clears Team's record, and the second finds nothing more to clear. The
    // restart owed from the first must still be asked for, once, when no check is pending.
    check(2);
    EXPECT_FALSE(hasRecord(team->remoteIdentifier())) << "a subscribed folder is forgotten as not readable";
    EXPECT_TRUE(hasRecord(other->remoteIdentifier())) << "an unsubscribed folder keeps its record";
    EXPECT_EQ(delegate->calls, 1) << "one restart for both checks";
    // In the server's order; the second check finds Team without a record,
    // Other is reported by both.
    EXPECT_EQ(events(SyncEvent::Kind::teamfolderAccessGranted), (std::vector<std::string>{"Other", "Team", "Other"}));
    EXPECT_TRUE(events(SyncEvent::Kind::teamfolderAccessRemoved).empty());

    check();
    // Other still has its record here, so a leftover record of an unsubscribed folder does not
    // cause a restart by itself.
    EXPECT_EQ(delegate->calls, 1) << "nothing re-granted: no restart";
}

/// The server, except that listings are held until the test lets them go.
class SilentListingHost final : public HostSyncAPICommunicator {
public:
    // Does not call the base class: the completion is only stored, so to the task the server seems
    // to have gone quiet.
    void contentOfDirectory(const std::string&, Completion<std::vector<ItemWithHashPointer>> completion) override
    {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(completion));
    }
    /// Answers every held listing with nothing.
    void release()
    {
        std::vector<Completion<std::vector<ItemWithHashPointer>>> held;
        {
            std::lock_guard lock(mutex_);
            // The completions are taken out under the lock but called after it is let go. One that
            // asked for another listing at once would otherwise lock the same mutex again and
            // hang.
            held.swap(held_);
        }
        for (auto& completion : held) {
            // An empty list is a successful answer, not an error: the server simply names no team
            // folders.
            completion(std::vector<ItemWithHashPointer>{});
        }
    }
    std::size_t heldCount() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Completion<std::vector<ItemWithHashPointer>>> held_;
};

class SilentListingTeamfolderTest : public TeamfolderTaskTest {
protected:
    // Set in the constructor, so the replacement is in place before SetUp runs. The member below
    // is already initialised when this body executes.
    SilentListingTeamfolderTest() { host = silent; }
    std::shared_ptr<SilentListingHost> silent = std::make_shared<SilentListingHost>();
};

// Follows one check through its time-out, a late answer and a second check, with the clock moved
// by hand.
TEST_F(SilentListingTeamfolderTest, AListingThatNeverComesEndsTheCheckOnceAfterTheTimeout)
{
    const auto team = teamfolder("Team", true, false);
    ASSERT_TRUE(team);
    subscribe({SubscribableItem("/", true)});
    fs::create_directories(world->root / "Team");

    task->perform(ItemIdentifier(rootIdentifier));
    // The wait is armed before the listing is asked for.
    ASSERT_TRUE(pumpUntil([&] { return silent->heldCount() == 1; }));
    // Stops at 89 of the 90 seconds, where the check must still be pending; the further second
    // below reaches the limit exactly and ends it.
    clock->advance(listingTimeout - std::chrono::seconds(1));
    settle();
    EXPECT_EQ(task->pendingChecks(), 1) << "still waiting within the time-out";

    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpUntil([&] { return task->pendingChecks() == 0; }));
    settle();
    EXPECT_TRUE(log.contains("contentsOfDirectory timed out after 90 seconds for directory " + rootIdentifier));
    EXPECT_EQ(log.count("contentsOfDirectory timed out"), 1U);

    // The late answer changes nothing, and the next check runs.
    silent->release();
    settle();
    EXPECT_EQ(task->pendingChecks(), 0);
    task->perform(ItemIdentifier(rootIdentifier));
    ASSERT_TRUE(pumpUntil([&] { return silent->heldCount() == 1; }));
    silent->release();
    ASSERT_TRUE(pumpUntil([&] { return task->pendingChecks() == 0; }));
    settle();
    // The second check was answered in time, so the count stays at the one message from the first.
    EXPECT_EQ(log.count("contentsOfDirectory timed out"), 1U);
    // Team is read-only on the server and would be removed if it were listed; a listing that timed
    // out or came back empty must not be read as a reason to delete.
    EXPECT_TRUE(fs::exists(world->root / "Team"));
    EXPECT_TRUE(statusDelegate->events().empty());
}

class HostileTeamfolderTest : public TeamfolderTaskTest {
protected:
    HostileTeamfolderTest() { host = hostile; }
    std::shared_ptr<HostileListingHost> hostile = std::make_shared<HostileListingHost>();
};

// Each path resolves to the sync root itself or to a place beside it. "/Team/./.." goes down one
// level and up again and ends at the root, while "Team/../../outside" ends next to it.
TEST_F(HostileTeamfolderTest, ATeamFolderPathOutsideOrAtTheSyncRootIsNeverDeleted)
{
    const auto team = teamfolder("Team", true, false);
    ASSERT_TRUE(team);
    subscribe({SubscribableItem("/", true)});
    writeFile(world->root / "keep.txt");
    // Lies beside the sync root, just where "/../outside" leads, so following that path would hit
    // a real folder with a file in it.
    const fs::path outside = world->root.parent_path() / "outside";
    writeFile(outside / "keep.txt");

    for (const std::string path : {"/../outside", "/", "", "Team/../../outside", "/Team/./..", "//"}) {
        SCOPED_TRACE(path);
        // Cleared in each round, so the message expected below has to come from the current path
        // and not from an earlier one.
        log.clear();
        hostile->setPathForTeamfolders(path);
        check();
        EXPECT_TRUE(fs::exists(world->root / "keep.txt"));
        EXPECT_TRUE(fs::exists(outside / "keep.txt"));
        EXPECT_TRUE(log.contains("Failed to create local URL for Team"));
        // A refused path ends the handling of that folder entirely: no record, and no event
        // either.
        EXPECT_FALSE(hasRecord(team->remoteIdentifier()));
        EXPECT_TRUE(statusDelegate->events().empty());
    }

    // A usable path below the root is still honoured.
    fs::create_directories(world->root / "Team");
    hostile->setPathForTeamfolders("/Team");
    check();
    // Same folder, same flags, only the path differs, which shows that the rounds above were
    // refused for their path. The folder is empty, so no local work keeps it.
    EXPECT_FALSE(fs::exists(world->root / "Team"));
    EXPECT_TRUE(fs::exists(world->root / "keep.txt"));
    EXPECT_TRUE(hasRecord(team->remoteIdentifier()));
}

// "/Link/Team" lies below the root when judged by its text alone, but on disk it leads through the
// link into "elsewhere". Checking the text of the path is therefore not enough to protect the file
// there.
TEST_F(HostileTeamfolderTest, ALinkPlantedOnTheWayIsNotFollowed)
{
    const auto team = teamfolder("Team", true, false);
    ASSERT_TRUE(team);
    subscribe({SubscribableItem("/", true)});
    const fs::path outside = world->root.parent_path() / "elsewhere";
    writeFile(outside / "Team" / "keep.txt");
    fs::create_directory_symlink(outside, world->root / "Link");

    hostile->setPathForTeamfolders("/Link/Team");
    check();
    EXPECT_TRUE(fs::exists(outside / "Team" / "keep.txt"));
    // The link itself has to stay too, not only what it points to.
    EXPECT_TRUE(fs::is_symlink(world->root / "Link"));
    // Differs from the paths outside the root, which raise no event: this one is accepted as a
    // location, and only the deletion through the link is held back.
    EXPECT_EQ(events(SyncEvent::Kind::teamfolderAccessRemoved), std::vector<std::string>{"Team"})
        << "the user hears of the change all the same";
}

} // namespace
} // namespace korvana::sync
