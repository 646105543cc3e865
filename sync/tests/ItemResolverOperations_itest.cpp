// The operations both per-item resolvers share, on a real sync database and
// sync root, with the engine communicator talking to the service emulator.

#include "host/HostSyncAPICommunicator.h"
#include "support/ItemValues.h"
#include "support/CompletionRecorder.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/remote/APIItemWithHash.h>
#include <KorvanaSync/resolver/APIItemResolver.h>
#include <KorvanaSync/resolver/SyncUpdateActionRemotelyTask.h>

#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace korvana::sync {
namespace {

using testing::sampleServerDate;

namespace fs = std::filesystem;
using namespace testing;
using ItemWithHash = SyncAPICommunicator::ItemWithHashPointer;


// Builds a file record that exists only in the test: the path is "/" plus the name whatever the
// parent is, and size, date and hashes are the same for each record, so two records differ just in
// identifier, parent and name. No request reaches the emulator; a test that needs the server to
// know an item uses linkedDirectory() instead.
APIItemWithHash stored(const std::string& id, std::optional<std::string> parent, const std::string& name)
{
    return APIItemWithHash(id, std::move(parent), name, ItemType::file, "/" + name, 1, sampleServerDate,
                           std::string(40, 'a'), "ch", "mh", std::nullopt, true, true, false);
}

template <class Result>
using Answer = CompletionRecorder<Result>;

/// The emulator's communicator; a test may have it answer metadata asked by
/// identifier with another path, as a hostile server could.
class PathRewritingHost final : public HostSyncAPICommunicator {
public:
    // Takes a snapshot of the path to answer with, then either passes the request straight on or
    // wraps its completion so that the path is swapped on the way back.
    void itemMetadata(const SyncAPIItemIdentifier& identifier, Completion<ItemWithHashPointer> completion) override
    {
        // Only lookups by pid are rewritten. The fixture's metadata() and onServer() ask by path,
        // so they keep seeing the server's true state while a false path is being answered.
        std::optional<std::string> path;
        {
            // The lock covers just the copy. The request and its completion run without it, so a
            // completion may call answerPathsAs() without blocking on this mutex.
            std::lock_guard lock(mutex_);
            path = identifier.kind == SyncAPIItemIdentifier::Kind::pid ? answeredPath_ : std::nullopt;
        }
        if (!path) {
            HostSyncAPICommunicator::itemMetadata(identifier, std::move(completion));
            return;
        }
        // The lambda owns the path and the completion, because the answer may come after this
        // method has returned and its locals are gone.
        HostSyncAPICommunicator::itemMetadata(
            identifier, [path = *path, completion = std::move(completion)](
                            common::Result<ItemWithHashPointer, SyncAPIError> answer) {
                // Errors and empty answers go through untouched; there is no item in them whose
                // path could be replaced.
                if (answer && *answer) {
                    const auto& item = **answer;
                    // A new item is built with each field copied except the path, so that whatever
                    // the engine does differently is down to the path alone.
                    answer = std::make_shared<APIItemWithHash>(
                        item.remoteIdentifier(), item.parentRemoteIdentifier(), item.name(), item.type(), path,
                        item.size(), item.modificationTime(), item.nameHash(), item.topLevelContentHash(),
                        item.metaHash(), item.metaOnlyHash(), item.writable(), item.readable(), item.teamfolder());
                }
                completion(std::move(answer));
            });
    }
    // Affects requests made from now on; one already under way keeps the path it captured. Passing
    // nullopt brings the true paths back.
    void answerPathsAs(std::optional<std::string> path)
    {
        std::lock_guard lock(mutex_);
        answeredPath_ = std::move(path);
    }

private:
    // Guards answeredPath_, which the test sets while requests may read it from another thread.
    std::mutex mutex_;
    std::optional<std::string> answeredPath_;
};

// Turns the asynchronous operations into blocking calls: each helper hands an Answer's completion
// to the operation and waits for it, so the tests can check server, disk and database one after
// the other.
class ItemResolverOperationsTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        // The order matters: the home lookup asks the emulator, and storing the root as linked
        // needs both the world and the item that lookup returned.
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        home = metadata("");
        world->storeLinked(world->root, *home);
    }
    void TearDown() override
    {
        // The world uses the host and the engine, so it is released while the emulator fixture
        // still stands.
        world.reset();
        EmulatorFixture::TearDown();
    }

    // Waits for the server's record of `path`. A failure is noted with EXPECT, since ASSERT cannot
    // be used in a function that returns a value, and the caller then gets a null pointer.
    ItemWithHash metadata(const std::string& path)
    {
        Answer<common::Result<ItemWithHash, SyncAPIError>> answer;
        host->itemMetadata(SyncAPIItemIdentifier::path(path), answer.completion());
        auto result = answer.wait();
        EXPECT_TRUE(result) << path;
        return result ? *result : nullptr;
    }
    /// A directory on the server below `parent` and on disk, stored linked.
    ItemWithHash linkedDirectory(const std::string& path, const ItemWithHash& parent)
    {
        // The server is given the last component and the parent's identifier, not the path:
        // "/Docs/Sub" is created as "Sub" below `parent`. The two arguments must therefore agree,
        // or the lookup by path that follows finds nothing.
        const std::string name = fs::path(path).filename().string();
        Answer<common::Result<SyncAPICommunicator::ItemPointer, SyncAPIError>> created;
        host->createDirectory(name, parent->remoteIdentifier(), sampleServerDate, parent->modificationTime(),
                              SyncItemExistBehavior::error, created.completion());
        EXPECT_TRUE(created.wait());
        // Creating answers with a plain item; the record with hashes that storeLinked() and the
        // callers need is fetched separately.
        auto item = metadata(path);
        // Appending an absolute path to root would replace root altogether. relative_path() turns
        // "/Docs/Sub" into "Docs/Sub", which lands below the sync root.
        fs::create_directories(world->root / fs::path(path).relative_path());
        world->storeLinked(world->root / fs::path(path).relative_path(), *item);
        return item;
    }
    // Runs the deletion for an item that is already stored linked. With `markedLocally` the local
    // record is first marked as deleted, as if the user had removed the item here; without it the
    // local record is left as stored.
    item_resolver::Result<DirectoryBrowseAction> deleteRemotely(const ItemWithHash& item, bool markedLocally)
    {
        const ItemIdentifier id(item->remoteIdentifier());
        if (markedLocally) {
            // The two dereferences unwrap the read's result and then the optional record, so the
            // item must have a local record at this point.
            auto localItem = **world->persistence->fetchLocalItemForRemoteIdentifier(id);
            EXPECT_TRUE(world->persistence->markLocalItemForDeletion(localItem));
        }
        // Both containers are read after the marking, so the local one comes from the record as it
        // stands now and not from before the mark.
        auto remote = *world->persistence->fetchRemotePersistableContainer(id);
        auto local = *world->persistence->fetchLocalPersistableContainerForRemoteIdentifier(id);
        EXPECT_TRUE(remote && local);
        Answer<item_resolver::Result<DirectoryBrowseAction>> answer;
        item_resolver::deleteRemoteItem(remote, local, world->engine, world->persistence, answer.completion());
        return answer.wait();
    }
    // A read that fails and a record that is missing both answer false.
    bool storedRemote(const std::string& id)
    {
        auto found = world->persistence->fetchRemoteItem(ItemIdentifier(id));
        return found && found->has_value();
    }
    bool storedLocalFor(const std::string& id)
    {
        auto found = world->persistence->fetchLocalItemForRemoteIdentifier(ItemIdentifier(id));
        return found && found->has_value();
    }
    // Any error counts as absent, not only a missing item. The request goes by path, so
    // PathRewritingHost does not alter it.
    bool onServer(const std::string& path)
    {
        Answer<common::Result<ItemWithHash, SyncAPIError>> answer;
        host->itemMetadata(SyncAPIItemIdentifier::path(path), answer.completion());
        return answer.wait().has_value();
    }

    // Declared before the world that is built on it, so it also outlives the world when the
    // fixture is destroyed.
    std::shared_ptr<PathRewritingHost> host = std::make_shared<PathRewritingHost>();
    std::unique_ptr<RemoteOpsWorld> world;
    ItemWithHash home;
};

TEST_F(ItemResolverOperationsTest, SiblingsShareTheParentAndTheNameIgnoringCase)
{
    // s1, s2 and s3 are the records meant to be found. s4 has the right parent but another name,
    // and s5 has the right name but parent "q", so each of them fails exactly one half of the
    // rule.
    for (const auto& item : {stored("s1", "p", "Report.txt"), stored("s2", "p", "report.TXT"),
                             stored("s3", "p", "STRASSE"), stored("s4", "p", "Other"),
                             stored("s5", "q", "Report.txt")}) {
        ASSERT_TRUE(world->persistence->persist(item));
    }
    struct Case {
        APIItemWithHash listed;
        std::vector<std::string> siblings;
    };
    // "REPORT.txt" below "p" matches s1 and s2 but not s5. Listing s1 itself leaves only s2, since
    // an item is no sibling of its own. The sharp s must fold to "ss" to match "STRASSE"; its
    // literal is split because the hex escape would otherwise swallow the "e". Without a parent
    // there are no siblings, even with a matching name.
    const std::vector<Case> cases{
        {stored("x", "p", "REPORT.txt"), {"s1", "s2"}},
        {stored("s1", "p", "Report.txt"), {"s2"}},
        {stored("y", "p", "Stra\xC3\x9F" "e"), {"s3"}},
        {stored("z", std::nullopt, "Report.txt"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listed.remoteIdentifier());
        auto found = item_resolver::siblingAPIItemsWithSameName(c.listed, *world->persistence);
        ASSERT_TRUE(found);
        std::vector<std::string> identifiers;
        for (const auto& sibling : *found) {
            identifiers.push_back(sibling.remoteIdentifier());
        }
        // The expected lists are written in sorted order, so the check does not depend on the
        // order in which the database returns the rows.
        std::ranges::sort(identifiers);
        EXPECT_EQ(identifiers, c.siblings);
    }
}

TEST_F(ItemResolverOperationsTest, DeletingRemotelyRemovesTheServerItemAndTheRightRecords)
{
    // Marked for deletion locally: every record of the item goes.
    const auto gone = linkedDirectory("/Gone", home);
    // Two further records are stored under the same identifier, a listed item and a non-readable
    // one, so that the deletion has more to clear than the linked pair.
    ASSERT_TRUE(world->persistence->persist(stored(gone->remoteIdentifier(), home->remoteIdentifier(), "Gone")));
    auto marked = NonReadableItem::make(*gone, NonReadableItemCategory::nonReadableRemotely, std::nullopt);
    ASSERT_TRUE(marked && world->persistence->persist(*marked));
    auto result = deleteRemotely(gone, true);
    ASSERT_TRUE(result) << result.error().description();
    // A deletion that succeeds answers hardStop, here for the marked item and again below for the
    // one that is not marked.
    EXPECT_EQ(*result, DirectoryBrowseAction::hardStop);
    EXPECT_FALSE(onServer("/Gone"));
    EXPECT_FALSE(storedRemote(gone->remoteIdentifier()));
    EXPECT_FALSE(storedLocalFor(gone->remoteIdentifier()));
    EXPECT_FALSE(world->persistence->fetchNonReadableItem(ItemIdentifier(gone->remoteIdentifier()))->has_value());

    // Not marked: the local record stays, the remote one goes.
    const auto kept = linkedDirectory("/Kept", home);
    // Taken before the deletion. The check at the end looks the local record up by its own
    // identifier, because the remote record it was linked to is gone by then.
    const ItemIdentifier keptLocal = world->id(world->root / "Kept");
    result = deleteRemotely(kept, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, DirectoryBrowseAction::hardStop);
    EXPECT_FALSE(onServer("/Kept"));
    EXPECT_FALSE(storedRemote(kept->remoteIdentifier()));
    EXPECT_TRUE(world->persistence->fetchLocalItem(keptLocal)->has_value());

    // Refused by the server: both records are stored again and the error passed on.
    const auto locked = linkedDirectory("/Locked", home);
    // Both children are created before /Locked loses its write permission; afterwards the server
    // would have to refuse them.
    const auto inside = linkedDirectory("/Locked/Inner", locked);
    const auto removedHere = linkedDirectory("/Locked/Marked", locked);
    // The flag sits on the parent and not on the items to be deleted, so the refusal comes from
    // the directory that holds them. It covers both deletions below.
    server.setItemFlags(userId, "/Locked", emulator::ItemFlags{.readable = true, .writable = false});
    result = deleteRemotely(inside, false);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isForbidden()) << result.error().description();
    EXPECT_TRUE(onServer("/Locked/Inner"));
    EXPECT_TRUE(storedRemote(inside->remoteIdentifier()));
    EXPECT_TRUE(storedLocalFor(inside->remoteIdentifier()));

    // Refused for an item removed locally: the marked record goes, so that the
    // next pass brings the item back instead of sending the removal again.
    result = deleteRemotely(removedHere, true);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().isForbidden()) << result.error().description();
    EXPECT_TRUE(onServer("/Locked/Marked"));
    EXPECT_TRUE(storedRemote(removedHere->remoteIdentifier()));
    EXPECT_FALSE(storedLocalFor(removedHere->remoteIdentifier()));
}

TEST_F(ItemResolverOperationsTest, RefreshingAsksByTheAbsolutePathAndStoresTheAnswer)
{
    const auto docs = linkedDirectory("/Docs", home);
    // The stored form keeps the path without its leading slash; the server's
    // answer may carry one. Both ask for "/Docs".
    for (const std::shared_ptr<const SyncAPIItemWithHash>& item :
         {std::shared_ptr<const SyncAPIItemWithHash>(docs),
          std::shared_ptr<const SyncAPIItemWithHash>(std::make_shared<APIItemWithHash>(*docs))}) {
        SCOPED_TRACE(item->path());
        // The listed record is taken away before each round, so finding it at the end proves that
        // this refresh stored it and not an earlier one.
        ASSERT_TRUE(world->persistence->deleteAPIItemWithHash(ItemIdentifier(docs->remoteIdentifier())));
        Answer<item_resolver::Result<std::shared_ptr<const SyncAPIItemWithHash>>> answer;
        item_resolver::refreshAPIItem(*item, *world->engine, world->persistence, answer.completion());
        auto fresh = answer.wait();
        ASSERT_TRUE(fresh) << fresh.error().description();
        EXPECT_EQ((*fresh)->remoteIdentifier(), docs->remoteIdentifier());
        EXPECT_TRUE(world->persistence->fetchAPIItemWithHash(docs->remoteIdentifier())->has_value());
    }

    // The emulator has no item "nope" or "/Nope". The failure must arrive as the specific kind
    // notFoundOnAPI, not merely as some error.
    Answer<item_resolver::Result<std::shared_ptr<const SyncAPIItemWithHash>>> missing;
    item_resolver::refreshAPIItem(stored("nope", home->remoteIdentifier(), "Nope"), *world->engine, world->persistence,
                                  missing.completion());
    auto result = missing.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::notFoundOnAPI);
}

TEST_F(ItemResolverOperationsTest, ALocalRecordIsRebuiltOnTheProcessingQueueAndReportedOnTheMainQueue)
{
    const auto docs = linkedDirectory("/Docs", home);
    // The file exists on disk only. Its server record "r-a" is made up here, as the rebuild is
    // handed a container and has no communicator to ask.
    testing::writeFile(world->root / "Docs" / "a.txt", "hello");
    auto serverFile = stored("r-a", docs->remoteIdentifier(), "a.txt");
    auto remote = *RemoteFileContainer::make(serverFile, PendingTransfer::none);
    auto queue = platform::DispatchQueue::create("rebuild");

    Answer<item_resolver::Result<std::shared_ptr<LocalPersistableContainer>>> answer;
    item_resolver::recreateLocalPesistableContainer(world->root / "Docs" / "a.txt", world->root, queue, remote,
                                                    world->persistence, answer.completion());
    auto rebuilt = answer.wait();
    ASSERT_TRUE(rebuilt) << rebuilt.error().description();
    EXPECT_TRUE(answer.cameOnMain());
    EXPECT_TRUE((*rebuilt)->topLevelContentHashValue().has_value()) << "the file's content hash is computed";
    // Nothing stored "r-a" before this call, so these two checks show that the rebuild saves the
    // remote record and the link to it along with the local record.
    EXPECT_EQ(world->linkedRemote(world->root / "Docs" / "a.txt"), "r-a");
    EXPECT_TRUE(storedRemote("r-a"));

    // There is no such file on disk. The failure has to take the same way back as the success,
    // through the main queue, even though the work was given to another one.
    Answer<item_resolver::Result<std::shared_ptr<LocalPersistableContainer>>> missing;
    item_resolver::recreateLocalPesistableContainer(world->root / "Docs" / "none.txt", world->root, queue, remote,
                                                    world->persistence, missing.completion());
    EXPECT_FALSE(missing.wait());
    EXPECT_TRUE(missing.cameOnMain());
}

TEST_F(ItemResolverOperationsTest, OutdatedMetaHashesGoOnlyWhenTheyReallyDiffer)
{
    const auto docs = linkedDirectory("/Docs", home);
    const ItemIdentifier local = world->id(world->root / "Docs");
    const std::string remote = docs->remoteIdentifier();
    struct Case {
        std::optional<std::string> localHash;
        std::optional<std::string> remoteHash;
        bool deleted;
    };
    const std::string hash(40, 'a');
    const std::string upper(40, 'A');
    const std::string other(40, 'b');
    // Traced: forty 'a' against forty 'A' differ in letter case only, so both rows stay; with no
    // remote hash there is nothing to compare and the single local row stays; 'a' against 'b' is a
    // real difference and both rows go.
    for (const auto& c : std::vector<Case>{{hash, upper, false}, {hash, std::nullopt, false}, {hash, other, true}}) {
        SCOPED_TRACE(c.remoteHash.value_or("none"));
        ASSERT_TRUE(world->persistence->databasePool()->write([&](platform::Database& db) {
            // Clears the rows of the case before, and any that creating the directory left, so
            // that the count at the end covers this case alone.
            db.execute("DELETE FROM single_level_hash");
            db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES ('local', 'd_mhash', ?, ?)",
                       local.string(), *c.localHash);
            if (c.remoteHash) {
                db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES ('remote', 'd_mhash', ?, ?)",
                           remote, *c.remoteHash);
            }
        }));
        // Read after the write, so the containers cannot carry hashes of the previous case.
        auto localContainer = *world->persistence->fetchLocalPersistableContainer(local);
        auto remoteContainer = *world->persistence->fetchRemotePersistableContainer(ItemIdentifier(remote));
        ASSERT_TRUE(localContainer && remoteContainer);
        item_resolver::cleanupOutdatedMetaHashForSyncedItem(*localContainer, *remoteContainer, *world->persistence);
        const auto rows = *world->persistence->databasePool()->read([](platform::Database& db) {
            return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM single_level_hash");
        });
        // Two rows remain when both sides had a hash, one when only the local side had, and none
        // after a clean-up: the local hash goes together with the remote one.
        EXPECT_EQ(rows, c.deleted ? 0 : (c.remoteHash ? 2 : 1));
    }
}

// ------------------------------------------------------- the server follows

class RemoteActionTaskTest : public ItemResolverOperationsTest {
protected:
    /// Runs the actions for the item stored linked to `remoteIdentifier`,
    /// whose local record is read again from `path` first.
    common::Result<void, SyncResolverError> run(const fs::path& path, const std::string& remoteIdentifier,
                                                SyncUpdateActions actions, bool cancelFirst = false)
    {
        // The tests move items on disk before calling this. The local record is read again from
        // the new place while the remote record still holds the old one, and that gap is what the
        // actions have to close on the server.
        auto local = world->refreshed(path, remoteIdentifier);
        auto remote = *world->persistence->fetchRemotePersistableContainer(ItemIdentifier(remoteIdentifier));
        EXPECT_TRUE(remote);
        auto task = SyncUpdateActionRemotelyTask::make({world->root, local, remote}, world->engine, uploader,
                                                       world->persistence);
        // Cancelling before perform() makes the outcome certain; cancelling while the list runs
        // would race with its actions.
        if (cancelFirst) {
            task->cancel();
        }
        Answer<common::Result<void, SyncResolverError>> answer;
        task->perform(std::move(actions), answer.completion());
        return answer.wait();
    }
    // Counts the requests of the fixture's helpers too, since metadata() and onServer() ask the
    // same endpoint. A test needs a starting value taken after its set-up.
    std::size_t metadataRequests() const { return server.callCount("GET", "meta"); }

    std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
};

TEST_F(RemoteActionTaskTest, MovesAndRenamesReachTheServerAfterTheTimeWhateverItsAnswer)
{
    const auto docs = linkedDirectory("/Docs", home);
    linkedDirectory("/Other", home);
    const auto sub = linkedDirectory("/Docs/Sub", docs);
    // Kept from before the run, to be compared with the record that the run stores again.
    const common::Date storedTime = (*world->persistence->fetchRemoteItem(ItemIdentifier(sub->remoteIdentifier())))
                                        ->modificationTime();

    // Only the local folder changes here; the server keeps the item at /Docs/Sub until the task
    // has run.
    fs::rename(world->root / "Docs" / "Sub", world->root / "Other" / "Sub");
    // The server refuses the modification time: the list goes on and the
    // records are stored with the old remote time.
    server.injectFault(emulator::FaultRule{.method = "PATCH", .pathPattern = "meta", .status = 403});
    // The run as a whole succeeds although its first action was refused, and the move listed after
    // it is still carried out.
    ASSERT_TRUE(run(world->root / "Other" / "Sub", sub->remoteIdentifier(), {SyncUpdateAction::modifiedTime,
                                                                             SyncUpdateAction::move}));
    EXPECT_TRUE(onServer("/Other/Sub"));
    EXPECT_FALSE(onServer("/Docs/Sub"));
    EXPECT_EQ((*world->persistence->fetchRemoteItem(ItemIdentifier(sub->remoteIdentifier())))->modificationTime(),
              storedTime);

    server.clearFaults();
    // The parent stays the same and only the name differs, so this is a rename. The fault was
    // lifted first, so the refusal of the earlier run plays no part.
    fs::rename(world->root / "Other" / "Sub", world->root / "Other" / "Renamed");
    ASSERT_TRUE(run(world->root / "Other" / "Renamed", sub->remoteIdentifier(), {SyncUpdateAction::rename}));
    EXPECT_TRUE(onServer("/Other/Renamed"));
    EXPECT_EQ((*world->persistence->fetchRemoteItem(ItemIdentifier(sub->remoteIdentifier())))->name(), "Renamed");
}

TEST_F(RemoteActionTaskTest, AMoveWhoseServerPathLeavesTheRootIsNotMade)
{
    const auto docs = linkedDirectory("/Docs", home);
    linkedDirectory("/Other", home);
    const auto sub = linkedDirectory("/Docs/Sub", docs);
    fs::rename(world->root / "Docs" / "Sub", world->root / "Other" / "Sub");
    // Paths that would place the item's old location outside the sync root,
    // or name no item.
    for (const std::string hostile : {"/../../outside/Sub", "/Docs/../../Sub", "/Docs//Sub", "/"}) {
        // "/Docs/../../Sub" enters Docs, returns to the root and climbs one level above it.
        // "/Docs//Sub" stays below the root but has an empty component, and it is refused all the
        // same.
        SCOPED_TRACE(hostile);
        host->answerPathsAs(hostile);
        const auto result = run(world->root / "Other" / "Sub", sub->remoteIdentifier(), {SyncUpdateAction::move});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::unexpectedSituation);
        EXPECT_NE(result.error().description().find("cannot be a local path"), std::string::npos)
            << result.error().description();
        // Asked by path, so this is the server's real state: the item has not moved. That also
        // leaves the next round with the same starting point.
        EXPECT_TRUE(onServer("/Docs/Sub"));
    }
    // The same move goes through once true paths are answered, which shows that the path alone
    // caused the refusals.
    host->answerPathsAs(std::nullopt);
    ASSERT_TRUE(run(world->root / "Other" / "Sub", sub->remoteIdentifier(), {SyncUpdateAction::move}));
    EXPECT_TRUE(onServer("/Other/Sub"));
}

TEST_F(RemoteActionTaskTest, CancelledEmptyUnlinkedAndSizelessListsEndWithoutTheServer)
{
    const auto docs = linkedDirectory("/Docs", home);
    // Taken after linkedDirectory(), whose own lookup already counts as a metadata request.
    const std::size_t before = metadataRequests();

    auto result = run(world->root / "Docs", docs->remoteIdentifier(), {SyncUpdateAction::move}, true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::canceled);
    EXPECT_TRUE(run(world->root / "Docs", docs->remoteIdentifier(), {}));

    // A directory has no content to upload (the list goes on) and no size.
    result = run(world->root / "Docs", docs->remoteIdentifier(), {SyncUpdateAction::updateData, SyncUpdateAction::truncate});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().description().find("Cannot truncate, size not set for item with type: dir and local path "
                                                "/Docs"),
              std::string::npos);

    // Moved into a local directory the server does not know.
    fs::create_directories(world->root / "Loose");
    // Loose gets a local record but no server item, so the move has no remote parent to name and
    // fails as an unfulfilled requirement before any request is made.
    world->storeLocal(world->root / "Loose");
    fs::rename(world->root / "Docs", world->root / "Loose" / "Docs");
    result = run(world->root / "Loose" / "Docs", docs->remoteIdentifier(), {SyncUpdateAction::move});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SyncResolverError::Kind::unfulfilledRequirement);
    // Covers all the runs above at once: not one of them asked for metadata or queued an upload.
    EXPECT_EQ(metadataRequests(), before);
    EXPECT_EQ(uploader->uploadCount(), 0U);
}

TEST_F(RemoteActionTaskTest, NewContentIsQueuedAndARefusedTruncationStillStoresTheRecords)
{
    testing::writeFile(world->root / "a.txt", "hello");
    // The record is linked to "r-a", which the emulator never had, so the server has to refuse the
    // truncation below. The file holds 5 bytes while the record says size 1.
    world->storeLinked(world->root / "a.txt", stored("r-a", home->remoteIdentifier(), "a.txt"));
    ASSERT_TRUE(run(world->root / "a.txt", "r-a", {SyncUpdateAction::updateData}));
    const auto uploads = uploader->uploads();
    ASSERT_EQ(uploads.size(), 1U);
    EXPECT_EQ(uploads[0].container->item().name(), "a.txt");
    EXPECT_EQ(uploads[0].priority, UploadPriority::normal);

    ASSERT_TRUE(run(world->root / "a.txt", "r-a", {SyncUpdateAction::truncate}));
    // Had the truncation been taken as done, the size would have followed the 5 bytes on disk. It
    // is still 1, although the run itself reported success.
    EXPECT_EQ((*world->persistence->fetchRemoteItem(ItemIdentifier("r-a")))->size(), 1)
        << "a refused truncation leaves the remote record as it was";
}

} // namespace
} // namespace korvana::sync
