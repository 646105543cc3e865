// The engine-side communicator on real folders and a real sync database, with
// the host's communicator as a recording double that answers on the main
// queue: creating directories, uploading, deleting, moving and renaming, and
// the database, the disk, the subscriptions and the registry of requests in
// flight kept in step with the server's answers.

#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/remote/LocalItemNameParentPath.h>
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Host = RemoteOpsFakeHost;
using ResolverErrorKind = SyncResolverError::Kind;

// Builds a server answer from the few values a test cares about. A file gets a size of 5, which is
// the length of "hello", and a directory gets no size at all. Both hashes default to the same
// constants for every item, so a test that depends on hashes differing has to pass its own, as the
// rename conflict test does. Passing false for `readable` gives an item the server reports but the
// engine may not link to.
std::shared_ptr<const APIItemWithHash> apiItem(const std::string& identifier, const std::string& parent,
                                               const std::string& name, ItemType type, const std::string& path,
                                               bool readable = true, const std::string& contentHash = "ch",
                                               const std::string& metaHash = "mh")
{
    return std::make_shared<APIItemWithHash>(identifier, parent, name, type, path,
                                             type == ItemType::file ? std::optional<std::int64_t>(5) : std::nullopt,
                                             common::Date(std::chrono::seconds(1'600'000'000)), "nh", contentHash,
                                             metaHash, std::nullopt, true, readable, false);
}

// Checks the resolver's kind first and looks inside for the server error only when `apiKind` is
// given, because kinds such as offline or canceled are checked without one. The ASSERT macros
// return from this helper alone, so the calling test goes on after a failure here.
void expectFailure(const ResolverResult& result, ResolverErrorKind kind, std::optional<SyncAPIError::Kind> apiKind = std::nullopt)
{
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), kind) << result.error().description();
    if (apiKind) {
        ASSERT_NE(result.error().apiErrorValue(), nullptr);
        EXPECT_EQ(result.error().apiErrorValue()->kind(), *apiKind);
    }
}

/// Made before the world that is handed it.
struct RemoteOpsHostHolder {
    std::shared_ptr<RemoteOpsFakeHost> host = std::make_shared<RemoteOpsFakeHost>();
};

// Base classes are built in the order they are listed, so the holder's `host` exists by the time
// `RemoteOpsWorld(host)` runs. As a member of this class it would be built after the bases, and
// the world would be handed a pointer not yet constructed. Destruction runs the other way round:
// the world goes before the holder's reference to the host.
class RemoteOpsTest : public ::testing::Test, protected RemoteOpsHostHolder, protected RemoteOpsWorld {
protected:
    RemoteOpsTest()
        : RemoteOpsWorld(host)
    {
        // Links the sync root before any test body runs. Creating a directory needs the server
        // identifier of its parent, so without this row creations directly below the root would be
        // refused, as they are below the unlinked "Local" directory in a later test. The default
        // parent makes the root its own parent here, which these tests do not depend on.
        storeLinked(root, "r-root");
    }

    /// Stores the item at `path` linked to the server item `remoteIdentifier`
    /// in `parent`; returns the stored remote item.
    RemoteItem storeLinked(const fs::path& path, const std::string& remoteIdentifier,
                           const std::string& parent = "r-root")
    {
        // The type is read from the disk, so the item has to exist before it is stored; a path
        // that is not there would be stored as a file. The server path is built from the last name
        // alone, so `root / "A" / "f.txt"` gets "/f.txt" even when its parent is given as "r-A".
        const bool isDirectory = fs::is_directory(path);
        auto remote = apiItem(remoteIdentifier, parent, path.filename().string(),
                              isDirectory ? ItemType::directory : ItemType::file, "/" + path.filename().string());
        // The qualified name is needed: this two-string overload hides the one of the base class,
        // which takes the finished server item.
        return RemoteOpsWorld::storeLinked(path, *remote);
    }
};

// ------------------------------------------------------------ create directory

TEST_F(RemoteOpsTest, CreatedDirectoryIsStoredLinkedSubscribedAndHashedWhileASecondCreationIsRefused)
{
    auto container = newDirectory(root / "New");
    RemoteOpsOutcome first;
    // Nothing is scripted for this call, so the host records it and leaves it pending. That keeps
    // the request in flight until `answerPending` below, and everything checked in between sees
    // the state of an unfinished creation.
    engine->createDirectory(container, SyncItemExistBehavior::rename, first.completion());
    ASSERT_EQ(host->count("createDirectory"), 1U);
    const auto call = host->calls("createDirectory")[0];
    EXPECT_EQ(call.name, "New");
    EXPECT_EQ(call.destination, "r-root");
    EXPECT_EQ(call.onExist, SyncItemExistBehavior::rename);
    EXPECT_TRUE(engine->hasOngoingRequest(id(root / "New")));

    // The same directory again while the first creation is on its way.
    RemoteOpsOutcome second;
    engine->createDirectory(container, SyncItemExistBehavior::rename, second.completion());
    // The refusal comes from the registry of requests in flight, before the host is asked, which
    // is why the host's count stays at one. The second caller still gets its completion called
    // instead of being left waiting.
    expectFailure(second.wait(), ResolverErrorKind::alreadyRunning);
    EXPECT_EQ(host->count("createDirectory"), 1U);

    // The answer has to come after the second attempt. Given earlier, it would end the
    // registration, and the second creation would no longer meet one that is running.
    ASSERT_TRUE(host->answerPending("createDirectory", apiItem("r-new", "r-root", "New", ItemType::directory, "/New")));
    ASSERT_TRUE(first.wait().has_value());
    EXPECT_EQ(linkedRemote(root / "New"), "r-new");
    EXPECT_EQ(persistence->fetchRemoteItem(ItemIdentifier("r-new"))->value().parentIdentifier(),
              ItemIdentifier("r-root"));
    // One addition for two calls: the refused creation must not subscribe the directory a second
    // time.
    ASSERT_EQ(selective->additions().size(), 1U);
    EXPECT_EQ(selective->additions()[0].url, root / "New");
    EXPECT_EQ(selective->additions()[0].remoteIdentifier, "r-new");
    EXPECT_EQ(nameHashes->identifiers(), std::vector<std::string>{"r-new"});
    EXPECT_EQ(hashes->count("url:" + (root / "New").string()), 1U);
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
    // Pumped rather than checked at once, because the marks on the task may arrive after the
    // completion has run.
    EXPECT_TRUE(pumpUntil([&] { return task->apiActiveMarks.load() > 0 && task->progressUpdates.load() > 0; }));
}

TEST_F(RemoteOpsTest, DirectoryWhoseParentHasNoServerIdentifierIsNotCreated)
{
    // `storeLocal` writes a local row without a server link, so "Local" is known to the database
    // and yet has no server identifier to create "New" under.
    fs::create_directories(root / "Local");
    storeLocal(root / "Local");
    auto container = newDirectory(root / "Local" / "New");
    RemoteOpsOutcome outcome;
    engine->createDirectory(container, SyncItemExistBehavior::rename, outcome.completion());
    const auto result = outcome.wait();
    // The missing parent is found before the host is called. The registration made for the attempt
    // has to be dropped on this path too, or the directory would be reported as already running
    // when it is tried again once its parent is linked.
    expectFailure(result, ResolverErrorKind::unfulfilledRequirement);
    EXPECT_EQ(result.error().text(), "Parent directory does not have a remoteID");
    EXPECT_EQ(host->count("createDirectory"), 0U);
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
}

TEST_F(RemoteOpsTest, ServerChosenNameRenamesTheLocalDirectoryAndCountsOnWhenTaken)
{
    // Free locally: the directory takes the server's name, no event.
    auto plain = newDirectory(root / "New");
    // The engine asks for "New" and the server answers with "New(1)". The local directory is
    // renamed to match and its row follows, so disk, database and server agree on one name.
    host->script("createDirectory", apiItem("r-new", "r-root", "New(1)", ItemType::directory, "/New(1)"));
    RemoteOpsOutcome outcome;
    engine->createDirectory(plain, SyncItemExistBehavior::rename, outcome.completion());
    ASSERT_TRUE(outcome.wait().has_value());
    EXPECT_FALSE(fs::exists(root / "New"));
    ASSERT_TRUE(fs::is_directory(root / "New(1)"));
    EXPECT_EQ(stored(root / "New(1)")->name(), "New(1)");
    EXPECT_EQ(linkedRemote(root / "New(1)"), "r-new");
    EXPECT_TRUE(status->events().empty());

    // Taken locally by another directory: the next counter, and the user is told.
    auto docs = newDirectory(root / "Docs");
    // This directory is made on disk only and never stored, so it is the disk that shows the name
    // as taken. The server's answer is "Docs(1)", that name is occupied, and the counter goes on
    // to "Docs(2)". The link still points to "r-docs", whose name on the server stays "Docs(1)".
    fs::create_directories(root / "Docs(1)");
    host->script("createDirectory", apiItem("r-docs", "r-root", "Docs(1)", ItemType::directory, "/Docs(1)"));
    RemoteOpsOutcome counted;
    engine->createDirectory(docs, SyncItemExistBehavior::rename, counted.completion());
    ASSERT_TRUE(counted.wait().has_value());
    ASSERT_TRUE(fs::is_directory(root / "Docs(2)"));
    EXPECT_EQ(linkedRemote(root / "Docs(2)"), "r-docs");
    ASSERT_EQ(status->events().size(), 1U);
    // The event carries the path before the rename, relative to the sync root, and the final local
    // name without a path.
    EXPECT_EQ(status->events()[0], SyncEvent::localItemRenamedDueToNameConflict("/Docs", "Docs(2)"));
}

TEST_F(RemoteOpsTest, ConflictWithUnreadableDirectoryIsIssuedAgainAndReachesTheServer)
{
    auto container = newDirectory(root / "New");
    // Scripted answers are used up in order for each operation: the first creation conflicts, the
    // lookup by path returns an item that cannot be read, and the second creation gets the free
    // name. An unreadable directory cannot be linked to, so sending the request again is the way
    // left to get the local directory onto the server.
    host->script("createDirectory", SyncAPIError(SyncAPIError::Kind::conflict));
    host->script("directoryInfo", apiItem("r-hidden", "r-root", "New", ItemType::directory, "/New", false));
    host->script("createDirectory", apiItem("r-new", "r-root", "New(1)", ItemType::directory, "/New(1)"));
    RemoteOpsOutcome outcome;
    engine->createDirectory(container, SyncItemExistBehavior::error, outcome.completion());
    ASSERT_TRUE(outcome.wait().has_value());
    const auto calls = host->calls("createDirectory");
    ASSERT_EQ(calls.size(), 2U);
    // The caller asked for `error`, but the second request goes out with `rename`. Repeating it
    // with `error` would only meet the same conflict.
    EXPECT_EQ(calls[1].onExist, SyncItemExistBehavior::rename);
    EXPECT_EQ(host->calls("directoryInfo")[0].lookup, "/New");
    EXPECT_EQ(linkedRemote(root / "New(1)"), "r-new");
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());

    // A server that clashes again although it may choose the name: issued once more only.
    auto again = newDirectory(root / "Again");
    // Two rounds are scripted, one for the request and one for its single repetition. With the two
    // calls from the first half the total comes to 2 + 2 = 4; a fifth call would mean that the
    // engine keeps repeating for as long as the server reports a clash.
    for (int attempt = 0; attempt < 2; ++attempt) {
        host->script("createDirectory", SyncAPIError(SyncAPIError::Kind::conflict));
        host->script("directoryInfo", apiItem("r-hidden", "r-root", "Again", ItemType::directory, "/Again", false));
    }
    RemoteOpsOutcome repeated;
    engine->createDirectory(again, SyncItemExistBehavior::rename, repeated.completion());
    expectFailure(repeated.wait(), ResolverErrorKind::apiError, SyncAPIError::Kind::conflict);
    EXPECT_EQ(host->count("createDirectory"), 4U);
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
}

TEST_F(RemoteOpsTest, ConflictWithReadableDirectoryLinksOnlyWhenNoOtherItemUsesIt)
{
    // "Other" already holds the link to "r-taken". When the lookup for "Taken" returns that same
    // identifier, linking it would leave two local directories tied to one server item.
    fs::create_directories(root / "Other");
    storeLinked(root / "Other", "r-taken");

    struct Case {
        std::string name;
        Host::Answer lookup;
        bool linked;
    };
    // The cases differ in what the lookup by path returns: an identifier no local item uses, one
    // that is in use, and a failed lookup. Only the first ends in a link. The loop expects the
    // same conflict error for all three, so a caller cannot tell from the error whether the
    // directory was linked and has to look in the database.
    const std::vector<Case> cases = {
        {"Free", apiItem("r-free", "r-root", "Free", ItemType::directory, "/Free"), true},
        {"Taken", apiItem("r-taken", "r-root", "Taken", ItemType::directory, "/Taken"), false},
        {"Lost", SyncAPIError(SyncAPIError::Kind::notFound), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto container = newDirectory(root / c.name);
        host->script("createDirectory", SyncAPIError(SyncAPIError::Kind::conflict));
        host->script("directoryInfo", c.lookup);
        RemoteOpsOutcome outcome;
        engine->createDirectory(container, SyncItemExistBehavior::rename, outcome.completion());
        // The caller learns of the conflict in every case, the lookup's own error included.
        expectFailure(outcome.wait(), ResolverErrorKind::apiError, SyncAPIError::Kind::conflict);
        EXPECT_EQ(linkedRemote(root / c.name).has_value(), c.linked);
        EXPECT_FALSE(engine->hasOngoingRequest(id(root / c.name)));
    }
    EXPECT_EQ(linkedRemote(root / "Free"), "r-free");
    // A subscription is added only together with a link, so the three conflicts leave a single
    // addition.
    ASSERT_EQ(selective->additions().size(), 1U);
    EXPECT_EQ(selective->additions()[0].remoteIdentifier, "r-free");
}

TEST_F(RemoteOpsTest, DirectoryRemovedWhileBeingCreatedIsDeletedOnTheServerAgain)
{
    auto container = newDirectory(root / "Gone");
    RemoteOpsOutcome outcome;
    engine->createDirectory(container, SyncItemExistBehavior::rename, outcome.completion());
    // The directory vanishes between the request and its answer. The creation is still pending in
    // the host, so this order is fixed and does not depend on timing.
    fs::remove(root / "Gone");
    // Scripted before the creation is answered, because the engine sends the delete while it
    // handles that answer. The null item stands for a success that has nothing to return.
    host->script("deleteItems", std::shared_ptr<const APIItemWithHash>());
    ASSERT_TRUE(host->answerPending("createDirectory", apiItem("r-gone", "r-root", "Gone", ItemType::directory, "/Gone")));
    const auto result = outcome.wait();
    // The caller is told that the item was ignored, with its path, and gets no success although
    // the server did create the directory. The delete names the identifier taken from the answer,
    // since no local row was ever linked to it.
    expectFailure(result, ResolverErrorKind::ignoredItem);
    EXPECT_EQ(result.error().url(), root / "Gone");
    ASSERT_EQ(host->count("deleteItems"), 1U);
    EXPECT_EQ(host->calls("deleteItems")[0].remoteIdentifiers, std::vector<std::string>{"r-gone"});
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
}

TEST_F(RemoteOpsTest, HostErrorsAreConvertedAndUncertainOnesKeepTheItemInFlight)
{
    struct Case {
        SyncAPIError::Kind error;
        ResolverErrorKind expected;
        bool kept;
    };
    // `kept` is true where the server may have carried out the request although no usable answer
    // came back: timeout, server error, offline and unknown. These items stay registered so that
    // nothing else acts on them while the result is open. Forbidden, not found and canceled are
    // settled answers and release the item at once. Offline, unknown, not found and canceled
    // become resolver kinds of their own; the others are wrapped as `apiError`.
    const std::vector<Case> cases = {
        {SyncAPIError::Kind::timeout, ResolverErrorKind::apiError, true},   {SyncAPIError::Kind::server, ResolverErrorKind::apiError, true},
        {SyncAPIError::Kind::offline, ResolverErrorKind::offline, true},    {SyncAPIError::Kind::unknown, ResolverErrorKind::unknown, true},
        {SyncAPIError::Kind::forbidden, ResolverErrorKind::apiError, false}, {SyncAPIError::Kind::notFound, ResolverErrorKind::notFoundOnAPI, false},
        {SyncAPIError::Kind::canceled, ResolverErrorKind::canceled, false},
    };
    writeFile(root / "f.txt", "hello");
    const RemoteItem remote = storeLinked(root / "f.txt", "r-f");
    // The deletes share this one item across all cases. That works only because each round ends
    // with an empty registry; an entry left over would turn the next delete into `alreadyRunning`.
    const LocalItem item = *stored(root / "f.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.error)));
        // A directory of its own each time: after a failure that may have
        // reached the server, the next creation of the same one looks for it
        // first.
        const std::string name = "New " + std::string(toString(c.error));
        auto container = newDirectory(root / name);
        host->script("createDirectory", SyncAPIError(c.error));
        RemoteOpsOutcome created;
        engine->createDirectory(container, SyncItemExistBehavior::rename, created.completion());
        expectFailure(created.wait(), c.expected);
        EXPECT_EQ(engine->hasOngoingRequest(id(root / name)), c.kept);

        host->script("deleteItems", SyncAPIError(c.error));
        RemoteOpsOutcome deleted;
        engine->deleteItem(item, remote.identifier(), deleted.completion());
        expectFailure(deleted.wait(), c.expected);
        // A delete registers the local and the server identifier, and both have to be kept or
        // released together. With only one left, a request that names the item by the other would
        // pass the check.
        EXPECT_EQ(engine->hasOngoingRequest(item.identifier()), c.kept);
        EXPECT_EQ(engine->hasOngoingRequest(ItemIdentifier("r-f")), c.kept);

        // Once the server's notifications go quiet the waiting entries go.
        EXPECT_EQ(engine->removeOngoingRequestWaitingForRemoteSilence(), c.kept);
        EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
    }
}

TEST_F(RemoteOpsTest, UnusableServerNamesEndTheOperationWithoutTouchingTheDisk)
{
    // The length is given for "a\0b" because a string built from the literal alone would end at
    // the null character and become "a", a perfectly usable name. The 256 characters are one more
    // than the longest name accepted below.
    const std::vector<std::string> names = {"", ".", "..", "a/b", std::string("a\0b", 3), std::string(256, 'n')};
    auto container = newDirectory(root / "New");
    for (const auto& name : names) {
        SCOPED_TRACE(name.size() > 20 ? "long name" : name);
        // The server reports success here and only the name is unusable. The engine has to check
        // it before renaming anything: "a/b" would be taken as a path into another directory, and
        // ".." as the parent. The same container serves every round because a refused answer
        // leaves the directory, its missing link and the registry as they were.
        host->script("createDirectory", apiItem("r-new", "r-root", name, ItemType::directory, "/" + name));
        RemoteOpsOutcome outcome;
        engine->createDirectory(container, SyncItemExistBehavior::rename, outcome.completion());
        expectFailure(outcome.wait(), ResolverErrorKind::unexpectedSituation);
        EXPECT_TRUE(fs::is_directory(root / "New"));
        EXPECT_FALSE(linkedRemote(root / "New").has_value());
        EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
    }
    // The longest name a local file system takes is still accepted.
    EXPECT_TRUE(SyncAPICommunicatorImplementation::isUsableServerName(std::string(255, 'n')));
}

// ------------------------------------------------------------ upload, delete

TEST_F(RemoteOpsTest, UploadAlignsTheLocalNameAndLeavesStoringTheAnswerToTheCaller)
{
    writeFile(root / "a.txt", "hello");
    auto container = storeLocal(root / "a.txt");
    // The upload description is made once and always asks for "a.txt" below the root. What differs
    // between the three uploads is the scripted answer alone.
    const NewLocalItemUploadInfo upload("a.txt", {'h', 'e', 'l', 'l', 'o'}, LocalItemParentUploadInfo::pid("r-root"),
                                        common::Date(std::chrono::seconds(1'600'000'000)));
    // One upload of the file and its answer, once it is in.
    const auto uploadOnce = [&] {
        return awaitOutcome<SyncAPICommunicator::ItemPointer>(
            [&](auto done) { engine->uploadFile(upload, container, SyncItemExistBehavior::override, done); },
            SyncResolverError::unknown());
    };

    // The engine is asked to override and still gets another name back. The file on disk and its
    // local row take that name, so "a.txt" disappears and "a(1).txt" holds the same content.
    host->script("uploadFile", apiItem("r-a", "r-root", "a(1).txt", ItemType::file, "/a(1).txt"));
    auto answer = uploadOnce();
    ASSERT_TRUE(answer.has_value()) << answer.error().description();
    EXPECT_EQ((*answer)->remoteIdentifier(), "r-a");
    EXPECT_EQ(host->calls("uploadFile")[0].onExist, SyncItemExistBehavior::override);
    EXPECT_FALSE(fs::exists(root / "a.txt"));
    EXPECT_EQ(readFile(root / "a(1).txt"), "hello");
    EXPECT_EQ(stored(root / "a(1).txt")->name(), "a(1).txt");
    // The row was renamed but not linked. Whoever called the upload receives the server item and
    // has to store it; code that relies on the link before then will not find one.
    EXPECT_FALSE(linkedRemote(root / "a(1).txt").has_value());
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());

    host->script("uploadFile", SyncAPIError(SyncAPIError::Kind::insufficientStorage));
    answer = uploadOnce();
    ASSERT_FALSE(answer.has_value());
    ASSERT_NE(answer.error().apiErrorValue(), nullptr);
    // The server's own error stays reachable inside the resolver error, so a caller can tell a
    // full account from other failures.
    EXPECT_EQ(answer.error().apiErrorValue()->kind(), SyncAPIError::Kind::insufficientStorage);

    // A name the server answers that no local file may take ends the upload
    // with the file left as it is.
    host->script("uploadFile", apiItem("r-b", "r-root", "x/y", ItemType::file, "/x/y"));
    answer = uploadOnce();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), ResolverErrorKind::unexpectedSituation);
    EXPECT_EQ(readFile(root / "a(1).txt"), "hello");
}

TEST_F(RemoteOpsTest, DeleteKeepsBothIdentifiersInFlightUntilTheAnswerAndLeavesTheRows)
{
    writeFile(root / "f.txt", "hello");
    const RemoteItem remote = storeLinked(root / "f.txt", "r-f");
    RemoteOpsOutcome outcome;
    // The delete is left pending, so the registry can be looked at before the answer. Both
    // identifiers are entered as soon as the call is made.
    engine->deleteItem(*stored(root / "f.txt"), remote.identifier(), outcome.completion());
    EXPECT_TRUE(engine->hasOngoingRequest(id(root / "f.txt")));
    EXPECT_TRUE(engine->hasOngoingRequest(ItemIdentifier("r-f")));
    ASSERT_TRUE(host->answerPending("deleteItems", std::shared_ptr<const APIItemWithHash>()));
    ASSERT_TRUE(outcome.wait().has_value());
    EXPECT_EQ(host->calls("deleteItems")[0].remoteIdentifiers, std::vector<std::string>{"r-f"});
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
    // Success removes nothing from the database: the local row and its link outlive the delete. A
    // caller that takes the completion as a sign that the rows are gone would be wrong.
    EXPECT_EQ(linkedRemote(root / "f.txt"), "r-f");
}

// ------------------------------------------------------------ move and rename

TEST_F(RemoteOpsTest, MovedFileSendsBothParentTimesAndStoresTheAnswer)
{
    fs::create_directories(root / "A");
    fs::create_directories(root / "B");
    storeLinked(root / "A", "r-A");
    storeLinked(root / "B", "r-B");
    writeFile(root / "A" / "f.txt", "hello");
    const RemoteItem remote = storeLinked(root / "A" / "f.txt", "r-f", "r-A");
    // Stores the server item as it was at the old place. The move has to remove this row, checked
    // below, since it still names "r-A" and "/A/f.txt" once the file lies under "r-B".
    ASSERT_TRUE(persistence->persist(*apiItem("r-f", "r-A", "f.txt", ItemType::file, "/A/f.txt")));
    // The disk changes first and the container is read again afterwards. The engine is told of a
    // move that has already happened locally and brings the server into line with it.
    fs::rename(root / "A" / "f.txt", root / "B" / "f.txt");
    auto container = refreshed(root / "B" / "f.txt", "r-f");

    host->script("moveFile", apiItem("r-f", "r-B", "f.txt", ItemType::file, "/B/f.txt"));
    RemoteOpsOutcome outcome;
    // The old path is passed along because the container knows only the new place. The stored time
    // of the old parent "A" is sent together with that of the new parent "B".
    engine->moveItem(container, remote, ItemIdentifier("r-B"), SyncItemExistBehavior::rename, root / "A" / "f.txt",
                     outcome.completion());
    ASSERT_TRUE(outcome.wait().has_value());
    const auto call = host->calls("moveFile").at(0);
    EXPECT_EQ(call.remoteIdentifiers, std::vector<std::string>{"r-f"});
    EXPECT_EQ(call.destination, "r-B");
    EXPECT_EQ(call.name, "f.txt");
    EXPECT_EQ(call.sourceParentTime, stored(root / "A")->modificationTime());
    EXPECT_EQ(call.parentTime, stored(root / "B")->modificationTime());
    EXPECT_FALSE(persistence->fetchAPIItemWithHash("r-f")->has_value());
    EXPECT_EQ(persistence->fetchRemoteItem(ItemIdentifier("r-f"))->value().parentIdentifier(), ItemIdentifier("r-B"));
    EXPECT_EQ(linkedRemote(root / "B" / "f.txt"), "r-f");
    // The answer kept the name, so no user event is due, and the item is a file, so there is no
    // directory subscription to follow.
    EXPECT_TRUE(status->events().empty());
    EXPECT_TRUE(selective->renameUpdates().empty());
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
}

TEST_F(RemoteOpsTest, RenamedDirectoryRefreshesStoredDescendantsAndFollowsItsSubscription)
{
    fs::create_directories(root / "Dir" / "sub");
    const RemoteItem remote = storeLinked(root / "Dir", "r-D");
    writeFile(root / "Dir" / "x.txt", "x");
    storeLinked(root / "Dir" / "x.txt", "r-x", "r-D");
    writeFile(root / "Dir" / "sub" / "y.txt", "y"); // never stored: skipped
    fs::rename(root / "Dir", root / "Dir2");
    // Only the directory itself is refreshed. The next line makes sure that the child's row still
    // says "Dir", so the change to "Dir2" seen later can only come from the engine's handling of
    // the answer.
    auto container = refreshed(root / "Dir2", "r-D");
    ASSERT_EQ(stored(root / "Dir2" / "x.txt")->parentDirectoryPath(), "Dir");

    host->script("renameDirectory", apiItem("r-D", "r-root", "Dir2", ItemType::directory, "/Dir2"));
    RemoteOpsOutcome outcome;
    engine->renameItem(container, remote, "Dir", SyncItemExistBehavior::rename, outcome.completion());
    ASSERT_TRUE(outcome.wait().has_value());
    EXPECT_EQ(host->calls("renameDirectory").at(0).name, "Dir2");
    EXPECT_EQ(stored(root / "Dir2" / "x.txt")->parentDirectoryPath(), "Dir2");
    // Refreshing descendants updates rows that exist and adds none. A file found on disk without a
    // row stays unknown to the database.
    EXPECT_FALSE(stored(root / "Dir2" / "sub" / "y.txt").has_value());
    ASSERT_FALSE(selective->renameUpdates().empty());
    // More than one update may be recorded for a rename, so the last one is examined. It carries
    // both paths, which lets the subscription move from "Dir" to "Dir2" under the unchanged
    // identifier.
    const auto update = selective->renameUpdates().back();
    EXPECT_EQ(update.newURL, root / "Dir2");
    EXPECT_EQ(update.oldURL, root / "Dir");
    EXPECT_EQ(update.remoteIdentifier, "r-D");
    EXPECT_TRUE(update.refresh);
    EXPECT_EQ(persistence->fetchRemoteItem(ItemIdentifier("r-D"))->value().name(), "Dir2");
}

TEST_F(RemoteOpsTest, RenameAnsweredWithAnotherNameRenamesOnDiskAndReportsOnlyACountedName)
{
    writeFile(root / "b.txt", "b");
    // Occupies the name the server is going to answer. The file goes from "b.txt" to "c.txt" on
    // disk, the server says "c(1).txt", and as that is taken the engine counts on to "c(2).txt".
    // The file already there must keep its content, which is why both are read back.
    writeFile(root / "c(1).txt", "taken");
    const RemoteItem remote = storeLinked(root / "b.txt", "r-b");
    fs::rename(root / "b.txt", root / "c.txt");
    auto container = refreshed(root / "c.txt", "r-b");

    host->script("renameFile", apiItem("r-b", "r-root", "c(1).txt", ItemType::file, "/c(1).txt"));
    RemoteOpsOutcome outcome;
    engine->renameItem(container, remote, "b.txt", SyncItemExistBehavior::rename, outcome.completion());
    ASSERT_TRUE(outcome.wait().has_value());
    EXPECT_EQ(readFile(root / "c(1).txt"), "taken");
    EXPECT_EQ(readFile(root / "c(2).txt"), "b");
    EXPECT_EQ(linkedRemote(root / "c(2).txt"), "r-b");
    ASSERT_EQ(status->events().size(), 1U);
    // The event names "/b.txt", the name before the user's rename, and not "/c.txt", which the
    // file had only while the request was under way.
    EXPECT_EQ(status->events()[0], SyncEvent::localItemRenamedDueToNameConflict("/b.txt", "c(2).txt"));
}

TEST_F(RemoteOpsTest, RenameConflictIsSettledByTheExistingItemsHashes)
{
    const std::string content(40, 'a');
    const std::string meta(40, 'b');
    fs::create_directories(root / "Dir");
    const RemoteItem remote = storeLinked(root / "Dir", "r-D");
    const LocalItem item = *stored(root / "Dir");
    // The container is put together by hand so that the local hashes are known values. The server
    // items in the cases below can then match them or differ from them on purpose.
    auto container = std::make_shared<LocalDirectoryContainer>(
        item,
        std::make_shared<DirectoryContentHash>(
            DirectoryContentHash::fromStored(item.identifier(), HashLocation::local, content)),
        std::make_shared<DirectoryMetaHash>(DirectoryMetaHash::fromStored(item.identifier(), HashLocation::local, meta)));

    struct Case {
        std::string name;
        Host::Answer existing;
        bool succeeds;
    };
    // After a conflict the engine fetches the item that holds the name and compares hashes. If
    // content and meta hash both match, the server already has what was asked for and the rename
    // counts as done. With a different meta hash, or with no item to compare, the original
    // conflict is reported; in the last case that means the lookup's own server error is not
    // passed on.
    const std::vector<Case> cases = {
        {"same item", apiItem("r-D", "r-root", "Dir", ItemType::directory, "/Dir", true, content, meta), true},
        {"other item", apiItem("r-E", "r-root", "Dir", ItemType::directory, "/Dir", true, content, "c"), false},
        {"lookup fails", SyncAPIError(SyncAPIError::Kind::server), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder collects updates across all cases, so the count is taken before each call
        // and used below as the index of the first update this case added.
        const std::size_t subscriptionUpdates = selective->renameUpdates().size();
        host->script("renameDirectory", SyncAPIError(SyncAPIError::Kind::conflict));
        host->script("itemMetadata", c.existing);
        RemoteOpsOutcome outcome;
        engine->renameItem(container, remote, "Old", SyncItemExistBehavior::rename, outcome.completion());
        const auto result = outcome.wait();
        if (c.succeeds) {
            EXPECT_TRUE(result.has_value());
        } else {
            expectFailure(result, ResolverErrorKind::apiError, SyncAPIError::Kind::conflict);
        }
        if (std::holds_alternative<SyncAPIError>(c.existing)) {
            EXPECT_EQ(selective->renameUpdates().size(), subscriptionUpdates);
        } else {
            // An existing directory's subscription is checked whatever the comparison says.
            ASSERT_GT(selective->renameUpdates().size(), subscriptionUpdates);
            // Old and new path are equal: the directory stays where it is and its subscription is
            // only checked against the item found on the server.
            EXPECT_EQ(selective->renameUpdates()[subscriptionUpdates].newURL, root / "Dir");
            EXPECT_EQ(selective->renameUpdates()[subscriptionUpdates].oldURL, root / "Dir");
        }
        EXPECT_EQ(host->calls("itemMetadata").back().lookup, "/Dir");
        EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
    }
}

TEST_F(RemoteOpsTest, RenameConflictWithUnreadableItemIsIssuedAgainAndReachesTheServer)
{
    writeFile(root / "n.txt", "n");
    const RemoteItem remote = storeLinked(root / "n.txt", "r-n");
    fs::rename(root / "n.txt", root / "m.txt");
    auto container = refreshed(root / "m.txt", "r-n");
    // The same settlement as for a creation: conflict, a lookup that returns an unreadable item,
    // then one repetition with `rename` although the caller asked for `error`. The local file then
    // takes the name from the second answer.
    host->script("renameFile", SyncAPIError(SyncAPIError::Kind::conflict));
    host->script("itemMetadata", apiItem("r-hidden", "r-root", "m.txt", ItemType::file, "/m.txt", false));
    host->script("renameFile", apiItem("r-n", "r-root", "m(1).txt", ItemType::file, "/m(1).txt"));
    RemoteOpsOutcome outcome;
    engine->renameItem(container, remote, "n.txt", SyncItemExistBehavior::error, outcome.completion());
    ASSERT_TRUE(outcome.wait().has_value());
    const auto calls = host->calls("renameFile");
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_EQ(calls[1].onExist, SyncItemExistBehavior::rename);
    EXPECT_EQ(readFile(root / "m(1).txt"), "n");
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
}

TEST_F(RemoteOpsTest, MoveOrRenameOfAnItemInFlightOrOfUnknownTypeMakesNoRemoteCall)
{
    writeFile(root / "f.txt", "f");
    const RemoteItem remote = storeLinked(root / "f.txt", "r-f");
    auto container = refreshed(root / "f.txt", "r-f");

    // A delete of the same server item is on its way.
    RemoteOpsOutcome deleting;
    // Left pending on purpose, so that the item is in flight while the rename and the move are
    // tried. Both are refused for the same item without a call to the host.
    engine->deleteItem(container->item(), ItemIdentifier("r-f"), deleting.completion());
    RemoteOpsOutcome renamed;
    engine->renameItem(container, remote, "e.txt", SyncItemExistBehavior::rename, renamed.completion());
    expectFailure(renamed.wait(), ResolverErrorKind::alreadyRunning);
    RemoteOpsOutcome moved;
    engine->moveItem(container, remote, ItemIdentifier("r-root"), SyncItemExistBehavior::rename, root / "e.txt",
                     moved.completion());
    expectFailure(moved.wait(), ResolverErrorKind::alreadyRunning);
    EXPECT_EQ(host->count("renameFile") + host->count("moveFile"), 0U);
    // The delete has to finish before the next part. With its entry still registered, the rename
    // below would fail as already running and never get as far as the check of the item type.
    ASSERT_TRUE(host->answerPending("deleteItems", std::shared_ptr<const APIItemWithHash>()));
    ASSERT_TRUE(deleting.wait().has_value());

    const LocalItem& file = container->item();
    // A copy of the real item that differs in its type. A file and a directory are renamed through
    // different host calls, so for an unknown type there is none to choose, and the request is
    // refused with the item described in the error text.
    LocalItem unknown(file.identifier(), file.name(), file.parentIdentifier(), file.parentDirectoryPath(), file.size(),
                      ItemType::unknown, file.modificationTime(), file.remoteIdentifier(), file.treeLevel(), false);
    auto odd = std::make_shared<LocalFileContainer>(unknown, nullptr, nullptr);
    RemoteOpsOutcome refused;
    engine->renameItem(odd, remote, "e.txt", SyncItemExistBehavior::rename, refused.completion());
    const auto result = refused.wait();
    expectFailure(result, ResolverErrorKind::unfulfilledRequirement);
    EXPECT_EQ(result.error().text(), "Tried to rename unknown item type. " + unknown.debugDescription());
    EXPECT_EQ(host->count("renameFile") + host->count("renameDirectory"), 0U);
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
}

// A held item's change sent as a rename and then a move: the rename's success
// leaves the item registered for the move, which ends the registration; a
// failed rename settles it as any failed request does (kept while the outcome
// is uncertain).
TEST_F(RemoteOpsTest, AHeldRenameFollowedByAMoveKeepsTheItemInFlightUntilTheMoveEnds)
{
    fs::create_directories(root / "A");
    fs::create_directories(root / "B");
    storeLinked(root / "A", "r-A");
    storeLinked(root / "B", "r-B");
    writeFile(root / "A" / "f.txt", "hello");
    RemoteItem remote = storeLinked(root / "A" / "f.txt", "r-f", "r-A");
    fs::rename(root / "A" / "f.txt", root / "B" / "g.txt");
    auto container = refreshed(root / "B" / "g.txt", "r-f");
    const ItemIdentifier local = container->item().identifier();

    // Holding registers the local and the server identifier up front, so that no other request can
    // slip in between the rename and the move. The calls that follow expect this registration to
    // be in place.
    ASSERT_TRUE(engine->holdItem(container->item(), remote.identifier()));
    host->script("renameFile", apiItem("r-f", "r-A", "g.txt", ItemType::file, "/A/g.txt"));
    RemoteOpsOutcome renamed;
    // No target directory makes this the rename step, and the old name says what it was called
    // before. The `false` means that another step follows, so success must not release the item.
    engine->moveOrRenameHeldItem(container, remote, std::nullopt, {}, "f.txt", SyncItemExistBehavior::rename, false,
                                 renamed.completion());
    ASSERT_TRUE(renamed.wait().has_value());
    EXPECT_TRUE(engine->hasOngoingRequest(local)) << "released between the rename and the move";
    EXPECT_TRUE(engine->hasOngoingRequest(ItemIdentifier("r-f")));

    // The rename stored a new server item named "g.txt". The move has to start from that row,
    // since the earlier copy still carries the old name.
    remote = persistence->fetchRemoteItem(ItemIdentifier("r-f"))->value();
    host->script("moveFile", apiItem("r-f", "r-B", "g.txt", ItemType::file, "/B/g.txt"));
    RemoteOpsOutcome moved;
    // The old path is "A/g.txt", where the server has the file after the first step; on disk it
    // went straight from "A/f.txt" to "B/g.txt". The `true` marks the last step, whose end
    // releases both identifiers.
    engine->moveOrRenameHeldItem(container, remote, ItemIdentifier("r-B"), root / "A" / "g.txt", {},
                                 SyncItemExistBehavior::rename, true, moved.completion());
    ASSERT_TRUE(moved.wait().has_value());
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
    EXPECT_EQ(persistence->fetchRemoteItem(ItemIdentifier("r-f"))->value().parentIdentifier(), ItemIdentifier("r-B"));

    // Here the rename step fails, so no move will follow to end the registration. A refusal
    // therefore releases the item at once, while a timeout keeps it until the server goes quiet,
    // even though the call still says that more is to come.
    for (const auto& [error, kept] : {std::pair{SyncAPIError::Kind::forbidden, false},
                                      std::pair{SyncAPIError::Kind::timeout, true}}) {
        SCOPED_TRACE(std::string(toString(error)));
        ASSERT_TRUE(engine->holdItem(container->item(), remote.identifier()));
        host->script("renameFile", SyncAPIError(error));
        RemoteOpsOutcome refused;
        engine->moveOrRenameHeldItem(container, remote, std::nullopt, {}, "g.txt", SyncItemExistBehavior::rename,
                                     false, refused.completion());
        ASSERT_FALSE(refused.wait().has_value());
        EXPECT_EQ(engine->hasOngoingRequest(local), kept);
        EXPECT_EQ(engine->removeOngoingRequestWaitingForRemoteSilence(), kept);
        EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
    }
}

TEST_F(RemoteOpsTest, AnswerWithANewServerIdentifierReplacesTheStoredRemoteItem)
{
    writeFile(root / "f.txt", "f");
    const RemoteItem remote = storeLinked(root / "f.txt", "r-old");
    const auto oldHash = persistence->fetchTopLevelFileContentHash(ItemIdentifier("r-old"), HashLocation::remote);
    ASSERT_TRUE(oldHash && *oldHash);
    fs::rename(root / "f.txt", root / "g.txt");
    auto container = refreshed(root / "g.txt", "r-old");

    // The answer brings another identifier and another content hash. The row of "r-old" is
    // replaced by one for "r-new", but the stored remote hash is carried over from the old row
    // instead of taking "other" from the answer, as the last line checks.
    host->script("renameFile", apiItem("r-new", "r-root", "g.txt", ItemType::file, "/g.txt", true, "other"));
    RemoteOpsOutcome outcome;
    engine->renameItem(container, remote, "f.txt", SyncItemExistBehavior::rename, outcome.completion());
    ASSERT_TRUE(outcome.wait().has_value());
    EXPECT_FALSE(persistence->fetchRemoteItem(ItemIdentifier("r-old"))->has_value());
    EXPECT_EQ(linkedRemote(root / "g.txt"), "r-new");
    const auto newHash = persistence->fetchTopLevelFileContentHash(ItemIdentifier("r-new"), HashLocation::remote);
    ASSERT_TRUE(newHash && *newHash);
    EXPECT_EQ((*newHash)->string(), (*oldHash)->string());
}

TEST_F(RemoteOpsTest, ARenameAnswerKeepsTheUploadMarkSetOrClearedWhileTheRenameWasOnItsWay)
{
    // The request is made from the stored server item as it was then; an
    // upload of the file may start (marking the item) or end (clearing the
    // mark) before the answer comes. The answer is stored with the mark as
    // it stands: a mark lost here makes this device take its own upload, cut
    // short later, for another device's; a mark brought back keeps the file
    // from ever being downloaded again.
    struct Case {
        std::string name;
        PendingTransfer whenSent;
        PendingTransfer whenAnswered;
        bool newIdentifier;
    };
    // Each case gives the mark when the request is built and the mark when its answer arrives; the
    // second is expected in the stored row. The cases with a new identifier matter on their own,
    // because there the row is replaced and the mark has to be taken over from the old one.
    const std::vector<Case> cases{
        {"marked on its way", PendingTransfer::none, PendingTransfer::upload, false},
        {"mark cleared on its way", PendingTransfer::upload, PendingTransfer::none, false},
        {"marked on its way, answered under a new identifier", PendingTransfer::none, PendingTransfer::upload, true},
        {"mark cleared on its way, answered under a new identifier", PendingTransfer::upload, PendingTransfer::none,
         true},
        {"mark kept", PendingTransfer::upload, PendingTransfer::upload, false},
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        // Every case gets its own file names and identifiers, so no row or mark reaches the next
        // one. For index 2 the request is sent for "r-f-2" and answered as "r-g-2".
        const std::string suffix = std::to_string(index);
        const std::string oldName = "f-" + suffix + ".txt";
        const std::string newName = "g-" + suffix + ".txt";
        const std::string sent = "r-f-" + suffix;
        const std::string answered = c.newIdentifier ? "r-g-" + suffix : sent;
        writeFile(root / oldName, "f");
        storeLinked(root / oldName, sent);
        // Set before the server item is fetched, so that `remote` carries this mark into the
        // request. Writing the answer from that copy would bring back the old mark.
        ASSERT_TRUE(persistence->updatePendingTransfer(c.whenSent, ItemIdentifier(sent)));
        const RemoteItem remote = persistence->fetchRemoteItem(ItemIdentifier(sent))->value();
        fs::rename(root / oldName, root / newName);
        auto container = refreshed(root / newName, sent);

        RemoteOpsOutcome outcome;
        engine->renameItem(container, remote, oldName, SyncItemExistBehavior::rename, outcome.completion());
        // Has to stand between the request and its answer, which is why the rename is left
        // pending. The mark goes to the identifier that was sent, since the answered one may not
        // have a row yet.
        ASSERT_TRUE(persistence->updatePendingTransfer(c.whenAnswered, ItemIdentifier(sent)));
        ASSERT_TRUE(host->answerPending("renameFile",
                                        apiItem(answered, "r-root", newName, ItemType::file, "/" + newName)));
        ASSERT_TRUE(outcome.wait().has_value());
        EXPECT_EQ(linkedRemote(root / newName), answered);
        const auto stored = persistence->fetchRemoteItem(ItemIdentifier(answered));
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(toStoredString((*stored)->pendingTransfer()), toStoredString(c.whenAnswered));
    }
}

// ------------------------------------------------------------ local names of server items

TEST(LocalItemNameParentPathTest, RootAloneIsNamedRootAndOtherItemsKeepTheirNames)
{
    const fs::path root = "/home/u/Korvana";
    struct Case {
        std::string path;
        std::string name;
        std::string parentPath;
    };
    // The parent path is relative to the sync root and has no leading slash, so "/Docs/a.txt"
    // gives "a.txt" in "Docs", and a direct child of the root gives an empty parent. Paths with
    // and without a leading slash lead to the same result.
    const std::vector<Case> cases = {
        {"/", "root", ""},           {"", "root", ""},
        {"/Docs", "Docs", ""},       {"Docs", "Docs", ""},
        {"/Docs/a.txt", "a.txt", "Docs"}, {"/Docs/sub/b", "b", "Docs/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // "/" and the empty path have no last component, so those items are given the name
        // "Korvana". The expected result is still "root", which shows that the path decides for
        // the root and not the name the server sends.
        const std::string name = fs::path(c.path).filename().string();
        auto made = toLocalItemNameParentPath(*apiItem("r", "p", name.empty() ? "Korvana" : name, ItemType::directory,
                                                       c.path),
                                              root);
        ASSERT_TRUE(made.has_value()) << made.error().description();
        EXPECT_EQ(*made, (LocalItemNameParentPath{c.name, c.parentPath}));
    }
    // The name "x" is usable here; the ".." in the path is what gets the item refused, as it would
    // lead out of the sync root.
    EXPECT_FALSE(toLocalItemNameParentPath(*apiItem("r", "p", "x", ItemType::file, "/../x"), root).has_value());

    // The server's name becomes one path component: hostile names are
    // refused whatever the path says.
    for (const std::string& name : {std::string(".."), std::string("."), std::string("a/b"), std::string(),
                                    std::string("x\0y", 3), std::string(300, 'n'), std::string("../../outside/x")}) {
        SCOPED_TRACE(name);
        auto made = toLocalItemNameParentPath(*apiItem("r", "p", name, ItemType::file, "/Docs/x"), root);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().kind(), SyncResolverError::Kind::unexpectedSituation);
    }
}

} // namespace
} // namespace korvana::sync
