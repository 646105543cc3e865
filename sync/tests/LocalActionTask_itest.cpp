// Applying the server's changes of one item to a real sync root and a real
// sync database; downloads go to a recording download queue.

#include "support/ItemValues.h"
#include "support/LoopDoubles.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/local/ParentDirectoryModificationTime.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/resolver/SyncActionReverterTask.h>
#include <KorvanaSync/resolver/SyncUpdateActionLocallyTask.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace korvana::sync {
namespace {

using testing::sampleServerDate;

namespace fs = std::filesystem;
using namespace testing;
using A = SyncUpdateAction;

// The tests compare file times with this same number of seconds, so both have to change together.
const common::Date laterDate{std::chrono::seconds(1'700'000'000)};

// The name defaults to the last part of the path, so "/Docs/a.txt" gives "a.txt". For "/" that
// part is empty, which is why the root's record passes a name. The parent is not derived from the
// path: a test that moves an item has to name the new parent itself.
std::shared_ptr<const SyncAPIItemWithHash> serverItemAt(const std::string& id, ItemType type, const std::string& path,
                                                      std::optional<std::int64_t> size, std::string parent = "r-docs",
                                                      std::optional<std::string> name = std::nullopt,
                                                      common::Date date = sampleServerDate)
{
    return std::make_shared<APIItemWithHash>(id, std::move(parent), name.value_or(fs::path(path).filename().string()),
                                             type, path, size, date, std::string(40, 'a'), "ch-" + id, "mh-" + id,
                                             std::nullopt, true, true, false);
}

// Reads the time of the entry itself, without following a link, and in whole seconds. If the path
// is missing, the test is marked as failed and the zeroed struct gives 0.
std::int64_t modificationSeconds(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mtim.tv_sec;
}

class LocalActionTaskTest : public ::testing::Test {
protected:
    // Links the root and two folders in it, so a test can move items between Docs and Other with
    // both parents known to the database. The root's own parent, r-top, is never stored.
    void SetUp() override
    {
        world.storeLinked(world.root, *serverItemAt("r-home", ItemType::directory, "/", std::nullopt, "r-top", "root"));
        fs::create_directories(world.root / "Docs");
        world.storeLinked(world.root / "Docs", *serverItemAt("r-docs", ItemType::directory, "/Docs", std::nullopt, "r-home"));
        fs::create_directories(world.root / "Other");
        world.storeLinked(world.root / "Other", *serverItemAt("r-other", ItemType::directory, "/Other", std::nullopt, "r-home"));
    }

    /// The item at `path` stored linked to `id` as the server listed it before.
    void storeItem(const fs::path& path, const std::string& id, const std::string& content)
    {
        // The content "<dir>" is a marker that asks for a directory instead of a file.
        if (content == "<dir>") {
            fs::create_directories(path);
        } else {
            writeFile(path, content);
        }
        const bool isDirectory = fs::is_directory(path);
        // The server path is the local path below the root: "Docs/a.txt" becomes "/Docs/a.txt". No
        // parent is passed, so the record gets r-docs, which fits only items directly inside Docs.
        world.storeLinked(path, *serverItemAt(id, isDirectory ? ItemType::directory : ItemType::file,
                                            "/" + path.lexically_relative(world.root).generic_string(),
                                            isDirectory ? std::nullopt : std::optional<std::int64_t>(content.size())));
    }
    // Runs the actions on the item as the database holds it at the time of the call, so a second
    // run in one test starts from what the first one stored. The item passed in is the server's
    // new state, which the actions bring to the disk.
    common::Result<void, SyncResolverError> run(const std::string& id,
                                                std::shared_ptr<const SyncAPIItemWithHash> apiItem,
                                                SyncUpdateActions actions, bool cancelFirst = false)
    {
        const ItemIdentifier remote(id);
        auto local = *world.persistence->fetchLocalPersistableContainerForRemoteIdentifier(remote);
        auto stored = *world.persistence->fetchRemotePersistableContainer(remote);
        EXPECT_TRUE(local && stored) << id;
        // The function returns a value, so it cannot use ASSERT to stop. It marks the test as
        // failed above and leaves here, before a missing container is used.
        if (!local || !stored) {
            return std::unexpected(SyncResolverError::notFoundInDB());
        }
        // relative_path drops the leading slash of the server path. Joining an absolute path would
        // replace the root instead of extending it: "/Other/b.txt" has to become root/Other/b.txt.
        auto task = SyncUpdateActionLocallyTask::make(
            local, stored, apiItem, world.root / fs::path(apiItem->path()).relative_path(), world.root,
            {downloader, world.persistence, world.selective, world.engine, world.status});
        if (cancelFirst) {
            task->cancel();
        }
        int calls = 0;
        // Starts as an error so that a callback that never comes cannot pass for success.
        common::Result<void, SyncResolverError> outcome = std::unexpected(SyncResolverError::unknown());
        task->perform(std::move(actions), [&](common::Result<void, SyncResolverError> result) {
            ++calls;
            outcome = std::move(result);
        });
        // Checked right after perform, so the callback must have run once by then. The lambda
        // refers to local variables, which a later call would find gone.
        EXPECT_EQ(calls, 1);
        return outcome;
    }
    /// Undoes the local changes of the item at `path` (its record read again
    /// from disk first) back to `apiItem`.
    common::Result<void, SyncResolverError> revert(const fs::path& path, const std::string& id,
                                                   std::shared_ptr<const SyncAPIItemWithHash> apiItem,
                                                   const SyncUpdateActions& actions)
    {
        // The path is where the item lies on disk now, after the local change, while the server
        // item says where it belongs. Reading the record again first lets the reverter start from
        // the changed state, as it does not look at the old one.
        auto local = world.refreshed(path, id);
        SyncActionReverterTask task(local, std::move(apiItem), world.root, downloader, world.persistence,
                                    world.selective);
        int calls = 0;
        common::Result<void, SyncResolverError> outcome = std::unexpected(SyncResolverError::unknown());
        task.perform(actions, [&](common::Result<void, SyncResolverError> result) {
            ++calls;
            outcome = std::move(result);
        });
        EXPECT_EQ(calls, 1) << "before perform returns";
        return outcome;
    }
    // An identifier without a record gives an empty optional. A failed read is not handled, as the
    // result is dereferenced directly.
    std::optional<RemoteItem> storedRemote(const std::string& id)
    {
        return *world.persistence->fetchRemoteItem(ItemIdentifier(id));
    }

    // Has to be declared before world, which takes it in its initializer.
    std::shared_ptr<RemoteOpsFakeHost> host = std::make_shared<RemoteOpsFakeHost>();
    RemoteOpsWorld world{host};
    std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
};

// A cancellation counts even when there is no action it could stop: the same empty list that
// succeeds reports canceled once the task was cancelled before perform.
TEST_F(LocalActionTaskTest, AnEmptyListSucceedsUnlessCancelled)
{
    storeItem(world.root / "Docs" / "a.txt", "r-a", "hello");
    const auto item = serverItemAt("r-a", ItemType::file, "/Docs/a.txt", 5);
    EXPECT_TRUE(run("r-a", item, {}));
    const auto cancelled = run("r-a", item, {}, true);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), SyncResolverError::Kind::canceled);
}

TEST_F(LocalActionTaskTest, MoveThenTruncateStoresTheRecordsAndAFailedMoveStopsTheList)
{
    storeItem(world.root / "Docs" / "a.txt", "r-a", "hello world");
    // Taking an entry out of a directory changes that directory's time, so the task has to put it
    // back. The time is read after storeItem, because creating a.txt in Docs changes it too.
    const auto parentTime = modificationSeconds(world.root / "Docs");
    // The new parent r-other goes with the new path. The file is cut to the server's size of 3, so
    // "hello world" becomes "hel" at its new place, which shows that the second action works on
    // the moved file.
    ASSERT_TRUE(run("r-a", serverItemAt("r-a", ItemType::file, "/Other/b.txt", 3, "r-other"), {A::move, A::truncate}));
    EXPECT_FALSE(fs::exists(world.root / "Docs" / "a.txt"));
    EXPECT_EQ(readFile(world.root / "Other" / "b.txt"), "hel");
    EXPECT_EQ(modificationSeconds(world.root / "Docs"), parentTime) << "the old parent keeps its time";
    const auto remote = storedRemote("r-a");
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->name(), "b.txt");
    // The name comes from the move and the size from the truncation, so the stored server record
    // reflects the whole list.
    EXPECT_EQ(remote->size(), 3);
    EXPECT_EQ(world.stored(world.root / "Other" / "b.txt")->name(), "b.txt");

    // The target directory does not exist: nothing is truncated.
    const auto failed =
        run("r-a", serverItemAt("r-a", ItemType::file, "/Missing/c.txt", 1, "r-missing"), {A::move, A::truncate});
    EXPECT_FALSE(failed);
    // Had the list gone on after the failed move, the server size of 1 would have left "h".
    EXPECT_EQ(readFile(world.root / "Other" / "b.txt"), "hel");
}

TEST_F(LocalActionTaskTest, NewContentIsOnlyQueuedAndTheNextActionRunsAtOnce)
{
    storeItem(world.root / "Docs" / "a.txt", "r-a", "hello");
    const auto item = serverItemAt("r-a", ItemType::file, "/Docs/a.txt", 9, "r-docs", std::nullopt, laterDate);
    // The server announces 9 bytes and a later date. The content is merely requested, so the file
    // keeps "hello", yet its time is set at once, as the second action does not wait for the
    // download.
    ASSERT_TRUE(run("r-a", item, {A::updateData, A::modifiedTime}));
    const auto downloads = downloader->requestedDownloads();
    ASSERT_EQ(downloads.size(), 1U);
    // The download is requested for the item's local path, together with its remote identifier.
    EXPECT_EQ(downloads[0], std::make_pair(std::string("r-a"), world.root / "Docs" / "a.txt"));
    EXPECT_EQ(readFile(world.root / "Docs" / "a.txt"), "hello");
    EXPECT_EQ(modificationSeconds(world.root / "Docs" / "a.txt"), 1'700'000'000);
}

TEST_F(LocalActionTaskTest, TheLogNamesTheTargetDateAndEveryParentWhoseTimeCannotBePutBack)
{
    // Must exist before the first run, as its messages are looked up afterwards.
    SyncLogRecorder log;
    storeItem(world.root / "Docs" / "a.txt", "r-a", "hello");
    const auto item = serverItemAt("r-a", ItemType::file, "/Docs/a.txt", 5, "r-docs", std::nullopt, laterDate);
    ASSERT_TRUE(run("r-a", item, {A::modifiedTime}));
    EXPECT_TRUE(log.contains("Update local modifiedTime for localURL " + (world.root / "Docs" / "a.txt").string() +
                             ", for remote identifier r-a: target date 1700000000"));
    EXPECT_FALSE(log.contains("Cannot adjust parent modificationTime"));

    // A parent the database does not hold: one warning, the disk as it was.
    fs::create_directories(world.root / "Loose");
    writeFile(world.root / "Loose" / "b.txt", "b");
    const auto looseTime = modificationSeconds(world.root / "Loose");
    // The container is made from disk and not persisted, and Loose has no record either. The
    // look-up of the parent therefore finds nothing, which is the failure wanted here.
    const auto loose = *LocalFileContainer::make(world.root / "Loose" / "b.txt", {}, world.root, *world.persistence, false);
    // Called directly rather than through a task, to check the warning on its own. The directory's
    // time was read after b.txt was written, so any change would come from this call.
    file_manager::adjustParentDirectoryModificationTime(loose->item(), world.root, *world.persistence);
    EXPECT_EQ(log.count("Cannot adjust parent modificationTime for " + loose->item().debugDescription() +
                        ": unexpectedSituation(Cannot find parentDirectory)"),
              1U);
    EXPECT_EQ(modificationSeconds(world.root / "Loose"), looseTime);
}

// A local file already holding the wanted name is kept, and the renamed item gets another name.
// From then on the two records differ on purpose: the local one carries the name on disk, the
// remote one the server's.
TEST_F(LocalActionTaskTest, ARenameOntoATakenNameGetsAConflictNameAndTheHostHears)
{
    storeItem(world.root / "Docs" / "a.txt", "r-a", "mine");
    writeFile(world.root / "Docs" / "taken.txt", "someone else");
    ASSERT_TRUE(run("r-a", serverItemAt("r-a", ItemType::file, "/Docs/taken.txt", 4), {A::rename}));
    EXPECT_EQ(readFile(world.root / "Docs" / "taken.txt"), "someone else");
    const auto events = world.status->events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind(), SyncEvent::Kind::localItemRenamedDueToNameConflict);
    // The event holds both names: the path that was wanted and, in newName, the one the file
    // really got. The test takes the conflict name from here, without assuming how it is formed.
    EXPECT_EQ(events[0].rootRelativePath(), "/Docs/taken.txt");
    EXPECT_NE(events[0].newName(), "taken.txt");
    EXPECT_EQ(readFile(world.root / "Docs" / events[0].newName()), "mine");
    EXPECT_EQ(world.stored(world.root / "Docs" / events[0].newName())->name(), events[0].newName());
    EXPECT_EQ(storedRemote("r-a")->name(), "taken.txt") << "the remote record keeps the server's name";
    EXPECT_TRUE(world.selective->renameUpdates().empty()) << "a file has no subscription";
}

// For a directory the subscription has to follow the new path, so both the old and the new
// location are passed on. Compare the renamed file above, which causes no such update.
TEST_F(LocalActionTaskTest, AMovedDirectoryTakesItsSubscriptionAlong)
{
    storeItem(world.root / "Docs" / "Sub", "r-sub", "<dir>");
    ASSERT_TRUE(run("r-sub", serverItemAt("r-sub", ItemType::directory, "/Other/Sub", std::nullopt, "r-other"),
                    {A::move}));
    EXPECT_TRUE(fs::is_directory(world.root / "Other" / "Sub"));
    const auto updates = world.selective->renameUpdates();
    ASSERT_EQ(updates.size(), 1U);
    EXPECT_EQ(updates[0].newURL, world.root / "Other" / "Sub");
    EXPECT_EQ(updates[0].oldURL, world.root / "Docs" / "Sub");
    EXPECT_EQ(updates[0].remoteIdentifier, "r-sub");
    EXPECT_TRUE(updates[0].refresh);
}

TEST_F(LocalActionTaskTest, TruncatingNeedsAFileAndAServerSize)
{
    storeItem(world.root / "Docs" / "Sub", "r-sub", "<dir>");
    // A server size of 3 is given although the item is a directory, so the refusal can only come
    // from its type.
    auto result = run("r-sub", serverItemAt("r-sub", ItemType::directory, "/Docs/Sub", 3), {A::truncate});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::unexpectedSituation);
    EXPECT_NE(result.error().description().find("it is not a file - type: dir"), std::string::npos);

    storeItem(world.root / "Docs" / "a.txt", "r-a", "hello");
    // The opposite case: a proper file, but no size from the server. Nothing is cut, and the
    // missing size is not taken as 0.
    result = run("r-a", serverItemAt("r-a", ItemType::file, "/Docs/a.txt", std::nullopt), {A::truncate});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().description().find("size not set"), std::string::npos);
    EXPECT_EQ(readFile(world.root / "Docs" / "a.txt"), "hello");
}

TEST_F(LocalActionTaskTest, ServerPathsThatCannotBeLocalAreRecordedAndChangeNothing)
{
    fs::create_directories(world.temp.path() / "outside");
    storeItem(world.root / "Docs" / "a.txt", "r-a", "hello");
    // The length is passed because a string built from the bare literal would end at the zero byte
    // and hold just "x".
    const std::string nul("x\0y", 3);
    struct Case {
        std::string path;
        std::string name;
        SyncUpdateAction action;
    };
    // Each entry is a place that cannot be used below the root: a path climbing out of it, a name
    // that is the parent directory, a name containing a separator, one with a zero byte, one of
    // 300 characters where Linux file systems commonly allow 255 bytes, and an empty name, which
    // would make the root itself the target.
    for (const auto& c : std::vector<Case>{{"/../outside/a.txt", "a.txt", A::move},
                                           {"/Docs/..", "..", A::rename},
                                           {"/Docs/a/b", "a/b", A::rename},
                                           {"/Docs/" + nul, nul, A::rename},
                                           {"/Docs/" + std::string(300, 'n'), std::string(300, 'n'), A::rename},
                                           {"/", "", A::rename}}) {
        SCOPED_TRACE(c.path);
        // Clears the record left by the case before. Without this the check at the end of the loop
        // would pass from the second case on, even if nothing had been recorded.
        ASSERT_TRUE(world.persistence->deleteNonReadableItem(ItemIdentifier("r-a"), false));
        EXPECT_FALSE(run("r-a", serverItemAt("r-a", ItemType::file, c.path, 5, "r-docs", c.name), {c.action}));
        EXPECT_EQ(readFile(world.root / "Docs" / "a.txt"), "hello");
        EXPECT_TRUE(world.persistence->fetchNonReadableItem(ItemIdentifier("r-a"))->has_value());
    }
    EXPECT_TRUE(fs::is_empty(world.temp.path() / "outside"));

    // A symbolic link in the root leading out of it: the walk below the root
    // refuses it, nothing lands outside.
    fs::create_directory_symlink(world.temp.path() / "outside", world.root / "escape");
    // Here the path looks harmless as text, since "/escape/a.txt" has no dots in it. Only looking
    // at the real folders on the way shows that it leads out.
    EXPECT_FALSE(run("r-a", serverItemAt("r-a", ItemType::file, "/escape/a.txt", 5, "r-escape"), {A::move}));
    EXPECT_EQ(readFile(world.root / "Docs" / "a.txt"), "hello");
    EXPECT_TRUE(fs::is_empty(world.temp.path() / "outside"));
}

// ------------------------------------------------------------ the reverter

TEST_F(LocalActionTaskTest, TheReverterPutsAMovedAndRenamedFileBackWhereTheServerHasIt)
{
    storeItem(world.root / "Docs" / "a.txt", "r-a", "mine");
    const auto server = serverItemAt("r-a", ItemType::file, "/Docs/a.txt", 4);
    // Moves the file behind the database's back, as a user would, changing both its folder and its
    // name.
    fs::rename(world.root / "Docs" / "a.txt", world.root / "Other" / "b.txt");
    // Two steps undo the two changes: the name goes back first and then the folder, ending at
    // Docs/a.txt.
    ASSERT_TRUE(revert(world.root / "Other" / "b.txt", "r-a", server, {A::rename, A::move}));
    EXPECT_FALSE(fs::exists(world.root / "Other" / "b.txt"));
    EXPECT_EQ(readFile(world.root / "Docs" / "a.txt"), "mine");
    const auto stored = world.stored(world.root / "Docs" / "a.txt");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name(), "a.txt");
    EXPECT_EQ(stored->parentIdentifier(), world.id(world.root / "Docs"));
    const auto updates = world.selective->renameUpdates();
    // One update for each step, although the item is a file. The last one carries the final path,
    // and unlike a move made by the other task it asks for no refresh.
    ASSERT_EQ(updates.size(), 2U);
    EXPECT_EQ(updates[1].newURL, world.root / "Docs" / "a.txt");
    EXPECT_FALSE(updates[1].refresh);

    // A move back whose target directory is gone stops the list and stores nothing.
    fs::rename(world.root / "Docs" / "a.txt", world.root / "Other" / "a.txt");
    const auto failed = revert(world.root / "Other" / "a.txt", "r-a",
                               serverItemAt("r-a", ItemType::file, "/Gone/a.txt", 4, "r-gone"), {A::move, A::truncate});
    EXPECT_FALSE(failed);
    EXPECT_EQ(readFile(world.root / "Other" / "a.txt"), "mine");
    // The record read again from disk before the revert stays as it is, so the database agrees
    // with where the file still lies.
    EXPECT_EQ(world.stored(world.root / "Other" / "a.txt")->parentIdentifier(), world.id(world.root / "Other"));
}

TEST_F(LocalActionTaskTest, TheReverterQueuesTheServersContentAndSetsBackSizeAndTime)
{
    storeItem(world.root / "Docs" / "a.txt", "r-a", "hello");
    writeFile(world.root / "Docs" / "a.txt", "hello, longer");
    const auto server = serverItemAt("r-a", ItemType::file, "/Docs/a.txt", 5, "r-docs", std::nullopt, laterDate);
    // Fetching the server's content is again just a request. The file stays at its 13 characters,
    // which the next revert depends on.
    ASSERT_TRUE(revert(world.root / "Docs" / "a.txt", "r-a", server, {A::updateData}));
    ASSERT_EQ(downloader->requestedDownloads().size(), 1U);
    EXPECT_EQ(downloader->requestedDownloads()[0].second, world.root / "Docs" / "a.txt");

    ASSERT_TRUE(revert(world.root / "Docs" / "a.txt", "r-a", server, {A::truncate, A::modifiedTime}));
    // Cutting "hello, longer" to the server's 5 bytes gives "hello" because the local change only
    // added to the end. Truncation by itself restores a length, not content.
    EXPECT_EQ(readFile(world.root / "Docs" / "a.txt"), "hello");
    EXPECT_EQ(modificationSeconds(world.root / "Docs" / "a.txt"), 1'700'000'000);
    EXPECT_EQ(world.stored(world.root / "Docs" / "a.txt")->size(), 5);

    // A directory has nothing to download (the list goes on) and nothing to cut.
    storeItem(world.root / "Docs" / "Sub", "r-sub", "<dir>");
    // The error names the truncation, which proves that the download step before it was passed
    // over without failing. The count of downloads stays at 1, the one requested for a.txt.
    const auto result = revert(world.root / "Docs" / "Sub", "r-sub",
                               serverItemAt("r-sub", ItemType::directory, "/Docs/Sub", std::nullopt),
                               {A::updateData, A::truncate});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().description().find("Cannot truncate item as it is not a file - type: dir"),
              std::string::npos);
    EXPECT_EQ(downloader->requestedDownloads().size(), 1U);
}

TEST_F(LocalActionTaskTest, TheReverterNeverMovesAnItemOutOfTheRoot)
{
    fs::create_directories(world.temp.path() / "outside");
    storeItem(world.root / "Docs" / "a.txt", "r-a", "hello");
    // The file has not been moved locally; it is the server path that leads out of the root. The
    // reverter has to refuse it as the other task does, leaving the file in place and recording
    // the item as non-readable.
    const auto result = revert(world.root / "Docs" / "a.txt", "r-a",
                               serverItemAt("r-a", ItemType::file, "/../outside/a.txt", 5, "r-docs", "a.txt"), {A::move});
    EXPECT_FALSE(result);
    EXPECT_EQ(readFile(world.root / "Docs" / "a.txt"), "hello");
    EXPECT_TRUE(fs::is_empty(world.temp.path() / "outside"));
    EXPECT_TRUE(world.persistence->fetchNonReadableItem(ItemIdentifier("r-a"))->has_value());
}

} // namespace
} // namespace korvana::sync
