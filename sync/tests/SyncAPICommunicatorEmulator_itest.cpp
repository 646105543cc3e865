// The engine-side communicator against the service emulator over TLS, through
// the application's sync communicator: creating, uploading, renaming, moving and deleting with the
// sync database and the sync root kept in step with what the server holds,
// name clashes settled with the server's own answers, and partial transfers
// whose half-open byte ranges reach the server as the same bytes.

#include "host/HostSyncAPICommunicator.h"
#include "support/RandomContent.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ItemWithHash = SyncAPICommunicator::ItemWithHashPointer;

/// Calls `call` with a completion and pumps the main loop until it ran; an
/// unknown error of the completion's kind when it never did.
template <class T, class E = SyncAPIError, class Call>
common::Result<T, E> awaitResult(Call call)
{
    if constexpr (std::is_same_v<E, SyncAPIError>) {
        return awaitOutcome<T>(std::move(call), SyncAPIError::unknown("no answer"));
    } else {
        return awaitOutcome<T>(std::move(call), SyncResolverError::unknown());
    }
}

std::string text(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

void expectConflict(const ResolverResult& result)
{
    ASSERT_FALSE(result.has_value());
    ASSERT_NE(result.error().apiErrorValue(), nullptr) << result.error().description();
    EXPECT_EQ(result.error().apiErrorValue()->kind(), SyncAPIError::Kind::conflict);
}

class EngineAgainstEmulatorTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        auto home = metadata("");
        ASSERT_TRUE(home.has_value()) << home.error().description();
        rootIdentifier = (*home)->remoteIdentifier();
        world->storeLinked(world->root, **home);
    }

    void TearDown() override
    {
        world.reset();
        EmulatorFixture::TearDown();
    }

    /// The server's item at `path` (relative to the sync root).
    common::Result<ItemWithHash, SyncAPIError> metadata(const std::string& path)
    {
        return awaitResult<ItemWithHash>(
            [&](auto done) { host->itemMetadata(SyncAPIItemIdentifier::path(path), std::move(done)); });
    }
    std::string serverIdentifier(const std::string& path)
    {
        auto item = metadata(path);
        EXPECT_TRUE(item.has_value()) << path << ": " << item.error().description();
        return item ? (*item)->remoteIdentifier() : std::string();
    }
    bool serverHas(const std::string& path) { return metadata(path).has_value(); }

    /// Creates a directory on the server behind the engine's back.
    std::string serverDirectory(const std::string& name)
    {
        auto created = awaitResult<SyncAPICommunicator::ItemPointer>([&](auto done) {
            host->createDirectory(name, rootIdentifier, common::Date(std::chrono::seconds(1'600'000'000)),
                                  common::Date(std::chrono::seconds(1'600'000'000)), SyncItemExistBehavior::error,
                                  std::move(done));
        });
        EXPECT_TRUE(created.has_value()) << created.error().description();
        return created ? (*created)->remoteIdentifier() : std::string();
    }

    std::string createDirectory(const fs::path& path)
    {
        RemoteOpsOutcome outcome;
        world->engine->createDirectory(world->newDirectory(path), SyncItemExistBehavior::rename,
                                       outcome.completion());
        const auto result = outcome.wait();
        EXPECT_TRUE(result.has_value()) << result.error().description();
        return world->linkedRemote(path).value_or("");
    }

    RemoteItem storedRemote(const std::string& remoteIdentifier)
    {
        return world->persistence->fetchRemoteItem(ItemIdentifier(remoteIdentifier))->value();
    }

    std::shared_ptr<testing::HostSyncAPICommunicator> host = std::make_shared<testing::HostSyncAPICommunicator>();
    std::unique_ptr<RemoteOpsWorld> world;
    std::string rootIdentifier;
};

/// Records the ends of local requests: (waits for remote silence, others ongoing).
class RequestEndRecorder final : public LocalRequestsObserver {
public:
    void localRequestEnded(bool waitsForRemoteSilence, bool othersOngoing) override
    {
        std::lock_guard lock(mutex_);
        ends_.emplace_back(waitsForRemoteSilence, othersOngoing);
    }
    std::vector<std::pair<bool, bool>> ends() const
    {
        std::lock_guard lock(mutex_);
        return ends_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<bool, bool>> ends_;
};

TEST_F(EngineAgainstEmulatorTest, CreateUploadRenameMoveAndDeleteKeepServerDiskAndDatabaseInStep)
{
    const fs::path& root = world->root;
    auto& engine = world->engine;

    // Create: the server has the directory, the database links it below the root.
    const std::string docs = createDirectory(root / "Docs");
    EXPECT_EQ(docs, serverIdentifier("/Docs"));
    EXPECT_EQ(storedRemote(docs).parentIdentifier(), ItemIdentifier(rootIdentifier));
    ASSERT_EQ(world->selective->additions().size(), 1U);
    EXPECT_EQ(world->selective->additions()[0].remoteIdentifier, docs);

    // Upload, asked to replace: the server has no such file to replace, so the
    // refused PUT falls back to a creating POST.
    const std::string content = testing::randomContent(5000, 7);
    writeFile(root / "Docs" / "a.txt", content);
    auto local = world->storeLocal(root / "Docs" / "a.txt");
    const auto modified = common::Date(std::chrono::seconds(1'700'000'000));
    auto upload = NewLocalItemUploadInfo::make(root / "Docs" / "a.txt", 5120, content.size(),
                                               LocalItemParentUploadInfo::pid(docs), modified);
    ASSERT_TRUE(upload.has_value());
    auto uploaded = awaitResult<SyncAPICommunicator::ItemPointer, SyncResolverError>(
        [&](auto done) { engine->uploadFile(*upload, local, SyncItemExistBehavior::override, std::move(done)); });
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
    EXPECT_EQ((*uploaded)->name(), "a.txt");
    EXPECT_EQ(server.fileContent(userId, "/Docs/a.txt"), content);
    EXPECT_EQ(server.callCount("PUT", "file"), 1U);
    EXPECT_EQ(server.callCount("POST", "file"), 1U);
    auto listed = metadata("/Docs/a.txt");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)->modificationTime(), modified);
    // The upload manager stores the answer; here the test does.
    const RemoteItem file = world->storeLinked(root / "Docs" / "a.txt", **listed);

    // Rename on disk, then on the server.
    fs::rename(root / "Docs" / "a.txt", root / "Docs" / "b.txt");
    RemoteOpsOutcome renamed;
    engine->renameItem(world->refreshed(root / "Docs" / "b.txt", file.identifier().string()), file, "a.txt",
                       SyncItemExistBehavior::rename, renamed.completion());
    ASSERT_TRUE(renamed.wait().has_value());
    EXPECT_EQ(server.fileContent(userId, "/Docs/b.txt"), content);
    EXPECT_FALSE(serverHas("/Docs/a.txt"));
    EXPECT_EQ(storedRemote(file.identifier().string()).name(), "b.txt");

    // Move into another directory.
    const std::string archive = createDirectory(root / "Archive");
    fs::rename(root / "Docs" / "b.txt", root / "Archive" / "b.txt");
    RemoteOpsOutcome moved;
    engine->moveItem(world->refreshed(root / "Archive" / "b.txt", file.identifier().string()),
                     storedRemote(file.identifier().string()), ItemIdentifier(archive), SyncItemExistBehavior::rename,
                     root / "Docs" / "b.txt", moved.completion());
    ASSERT_TRUE(moved.wait().has_value());
    EXPECT_EQ(server.fileContent(userId, "/Archive/b.txt"), content);
    EXPECT_FALSE(serverHas("/Docs/b.txt"));
    EXPECT_EQ(storedRemote(file.identifier().string()).parentIdentifier(), ItemIdentifier(archive));
    EXPECT_EQ(world->linkedRemote(root / "Archive" / "b.txt"), file.identifier().string());

    // Rename the directory: the stored child follows.
    fs::rename(root / "Archive", root / "Old");
    RemoteOpsOutcome renamedDirectory;
    engine->renameItem(world->refreshed(root / "Old", archive), storedRemote(archive), "Archive",
                       SyncItemExistBehavior::rename, renamedDirectory.completion());
    ASSERT_TRUE(renamedDirectory.wait().has_value());
    EXPECT_EQ(server.fileContent(userId, "/Old/b.txt"), content);
    EXPECT_EQ(storedRemote(archive).name(), "Old");
    EXPECT_EQ(world->stored(root / "Old" / "b.txt")->parentDirectoryPath(), "Old");

    // Delete the directory with its content.
    RemoteOpsOutcome deleted;
    engine->deleteItem(*world->stored(root / "Old"), ItemIdentifier(archive), deleted.completion());
    ASSERT_TRUE(deleted.wait().has_value());
    EXPECT_FALSE(serverHas("/Old"));
    EXPECT_EQ(server.fileContent(userId, "/Old/b.txt"), std::nullopt);
    EXPECT_TRUE(serverHas("/Docs"));
    EXPECT_TRUE(engine->ongoingRequestIdentifiers().empty());
}

TEST_F(EngineAgainstEmulatorTest, ADirectoryAlreadyLinkedIsNotCreatedAgainFromAnOlderContainer)
{
    const fs::path& root = world->root;

    // The listener's request holds the container it built when the directory
    // appeared; the sync loop creates and links the directory meanwhile.
    auto waiting = world->newDirectory(root / "Folder");
    const std::string created = createDirectory(root / "Folder");
    ASSERT_FALSE(created.empty());
    const auto postsBefore = server.callCount("POST", "dir");

    // The server changes nothing, so no doorbell follows: the request's end
    // itself is told, once, with nothing else in flight.
    auto ends = std::make_shared<RequestEndRecorder>();
    world->engine->setLocalRequestsObserver(ends);
    RemoteOpsOutcome late;
    world->engine->createDirectory(waiting, SyncItemExistBehavior::rename, late.completion());
    const auto result = late.wait();
    ASSERT_TRUE(result.has_value()) << result.error().description();
    EXPECT_EQ(server.callCount("POST", "dir"), postsBefore);
    EXPECT_FALSE(serverHas("/Folder (1)"));
    EXPECT_EQ(world->linkedRemote(root / "Folder"), created);
    EXPECT_TRUE(world->engine->ongoingRequestIdentifiers().empty());
    EXPECT_EQ(ends->ends(), (std::vector<std::pair<bool, bool>>{{false, false}}));
}

TEST_F(EngineAgainstEmulatorTest, NameClashesAreSettledWithTheServersAnswers)
{
    const fs::path& root = world->root;

    // Asked to fail on a clash: the server refuses, the engine finds the
    // existing directory by its path and links the local one to it.
    const std::string existing = serverDirectory("Docs");
    RemoteOpsOutcome linked;
    world->engine->createDirectory(world->newDirectory(root / "Docs"), SyncItemExistBehavior::error,
                                   linked.completion());
    expectConflict(linked.wait());
    EXPECT_EQ(world->linkedRemote(root / "Docs"), existing);

    // Asked to rename on a clash: the server picks a free name ("Notes (1)"),
    // whose counter the local directory takes in the engine's own form.
    const std::string notes = serverDirectory("Notes");
    RemoteOpsOutcome renamed;
    world->engine->createDirectory(world->newDirectory(root / "Notes"), SyncItemExistBehavior::rename,
                                   renamed.completion());
    ASSERT_TRUE(renamed.wait().has_value());
    EXPECT_FALSE(fs::exists(root / "Notes"));
    ASSERT_TRUE(fs::is_directory(root / "Notes(1)"));
    const auto created = world->linkedRemote(root / "Notes(1)");
    ASSERT_TRUE(created.has_value());
    EXPECT_NE(*created, notes);
    EXPECT_EQ(*created, serverIdentifier("/Notes (1)"));
    EXPECT_EQ(world->stored(root / "Notes(1)")->name(), "Notes(1)");
    EXPECT_TRUE(world->engine->ongoingRequestIdentifiers().empty());
}

TEST_F(EngineAgainstEmulatorTest, ADirectoryWhoseCreationAnswerWasLostIsLinkedWhenCreatedAgain)
{
    const fs::path& root = world->root;

    // The service makes "Mine" and then answers 503: the device never learns
    // the new directory's identifier.
    server.injectFault({.method = "POST", .pathPattern = "dir", .status = 503, .serveBeforeStatus = true, .times = 1});
    auto mine = world->newDirectory(root / "Mine");
    RemoteOpsOutcome lost;
    world->engine->createDirectory(mine, SyncItemExistBehavior::rename, lost.completion());
    ASSERT_FALSE(lost.wait().has_value());
    // The item stays held until the server is quiet, as after any failure
    // that may have changed the server.
    EXPECT_TRUE(world->engine->removeOngoingRequestWaitingForRemoteSilence());
    const std::string made = serverIdentifier("/Mine");
    ASSERT_FALSE(made.empty());
    EXPECT_FALSE(world->linkedRemote(root / "Mine"));
    const auto posts = server.callCount("POST", "dir");

    // The next attempt looks for it first; while the service cannot say,
    // nothing is created.
    server.injectFault({.method = "GET", .pathPattern = "dir", .status = 503, .times = 1});
    RemoteOpsOutcome unknown;
    world->engine->createDirectory(mine, SyncItemExistBehavior::rename, unknown.completion());
    EXPECT_FALSE(unknown.wait().has_value());
    world->engine->removeOngoingRequestWaitingForRemoteSilence();
    EXPECT_EQ(server.callCount("POST", "dir"), posts);
    ASSERT_TRUE(fs::is_directory(root / "Mine"));
    EXPECT_FALSE(world->linkedRemote(root / "Mine"));

    // Found, it is this device's own directory: linked, no "Mine (1)".
    RemoteOpsOutcome again;
    world->engine->createDirectory(mine, SyncItemExistBehavior::rename, again.completion());
    const auto linked = again.wait();
    ASSERT_TRUE(linked.has_value()) << linked.error().description();
    EXPECT_EQ(server.callCount("POST", "dir"), posts);
    ASSERT_TRUE(fs::is_directory(root / "Mine"));
    EXPECT_EQ(world->linkedRemote(root / "Mine"), made);
    EXPECT_FALSE(serverHas("/Mine (1)"));
    EXPECT_EQ(storedRemote(made).name(), "Mine");

    // What is found so may be another device's directory with its items:
    // when the local directory went away meanwhile, it is left alone.
    server.injectFault({.method = "POST", .pathPattern = "dir", .status = 503, .serveBeforeStatus = true, .times = 1});
    auto gone = world->newDirectory(root / "Gone");
    RemoteOpsOutcome lostToo;
    world->engine->createDirectory(gone, SyncItemExistBehavior::rename, lostToo.completion());
    ASSERT_FALSE(lostToo.wait().has_value());
    world->engine->removeOngoingRequestWaitingForRemoteSilence();
    ASSERT_EQ(server.addFiles(userId, "/Gone", {{"theirs.txt", "another device's file"}}, 1'600'000'000), 1U);
    fs::remove(root / "Gone");
    RemoteOpsOutcome left;
    world->engine->createDirectory(gone, SyncItemExistBehavior::rename, left.completion());
    EXPECT_FALSE(left.wait().has_value());
    EXPECT_EQ(server.fileContent(userId, "/Gone/theirs.txt"), "another device's file");

    // A directory of another device that this device never asked for stays
    // apart from the local one of the same name.
    const std::string theirs = serverDirectory("Theirs");
    RemoteOpsOutcome apart;
    world->engine->createDirectory(world->newDirectory(root / "Theirs"), SyncItemExistBehavior::rename,
                                   apart.completion());
    ASSERT_TRUE(apart.wait().has_value());
    ASSERT_TRUE(fs::is_directory(root / "Theirs(1)"));
    EXPECT_EQ(world->linkedRemote(root / "Theirs(1)"), serverIdentifier("/Theirs (1)"));
    EXPECT_NE(serverIdentifier("/Theirs (1)"), theirs);
    EXPECT_TRUE(world->engine->ongoingRequestIdentifiers().empty());
}

TEST_F(EngineAgainstEmulatorTest, ADirectoryWhoseCreationAnswerWasLostIsFoundAfterARestart)
{
    const fs::path& root = world->root;
    server.injectFault({.method = "POST", .pathPattern = "dir", .status = 503, .serveBeforeStatus = true, .times = 1});
    RemoteOpsOutcome lost;
    world->engine->createDirectory(world->newDirectory(root / "Mine"), SyncItemExistBehavior::rename,
                                   lost.completion());
    ASSERT_FALSE(lost.wait().has_value());
    const std::string made = serverIdentifier("/Mine");
    ASSERT_FALSE(made.empty());
    const auto posts = server.callCount("POST", "dir");

    // The program ends before the next attempt: the next start still knows
    // that the directory may be there, and forgets it once it is linked.
    world->restart();
    const ItemIdentifier mine = world->id(root / "Mine");
    RemoteOpsOutcome again;
    world->engine->createDirectory(*world->persistence->fetchLocalDirectoryContainer(mine),
                                   SyncItemExistBehavior::rename, again.completion());
    const auto linked = again.wait();
    ASSERT_TRUE(linked.has_value()) << linked.error().description();
    EXPECT_EQ(server.callCount("POST", "dir"), posts);
    EXPECT_FALSE(serverHas("/Mine (1)"));
    ASSERT_TRUE(fs::is_directory(root / "Mine"));
    EXPECT_EQ(world->linkedRemote(root / "Mine"), made);
    EXPECT_EQ(*world->persistence->fetchUnansweredDirectoryCreation(mine), std::nullopt);
}

TEST_F(EngineAgainstEmulatorTest, ADirectoryWhoseCreationAnswerWasLostFollowsItsLocalRenameOrMove)
{
    const fs::path& root = world->root;
    const std::string docs = createDirectory(root / "Docs");
    ASSERT_FALSE(docs.empty());
    struct Case {
        fs::path asked;
        fs::path now;
        std::string parent;
    };
    for (const auto& c : {Case{"Mine", "Ours", rootIdentifier}, Case{"Theirs", "Docs/Moved", docs}}) {
        SCOPED_TRACE(c.now);
        server.injectFault(
            {.method = "POST", .pathPattern = "dir", .status = 503, .serveBeforeStatus = true, .times = 1});
        RemoteOpsOutcome lost;
        world->engine->createDirectory(world->newDirectory(root / c.asked), SyncItemExistBehavior::rename,
                                       lost.completion());
        ASSERT_FALSE(lost.wait().has_value());
        world->engine->removeOngoingRequestWaitingForRemoteSilence();
        const std::string made = serverIdentifier("/" + c.asked.string());
        ASSERT_FALSE(made.empty());
        const auto posts = server.callCount("POST", "dir");

        // The user renames or moves the directory before the next attempt:
        // the server's directory follows it, and no second one is made.
        fs::rename(root / c.asked, root / c.now);
        auto moved = std::static_pointer_cast<LocalDirectoryContainer>(world->storeLocal(root / c.now));
        RemoteOpsOutcome again;
        world->engine->createDirectory(moved, SyncItemExistBehavior::rename, again.completion());
        const auto linked = again.wait();
        ASSERT_TRUE(linked.has_value()) << linked.error().description();
        EXPECT_EQ(server.callCount("POST", "dir"), posts);
        EXPECT_FALSE(serverHas("/" + c.asked.string()));
        EXPECT_FALSE(serverHas("/" + c.now.string() + " (1)"));
        EXPECT_EQ(serverIdentifier("/" + c.now.string()), made);
        ASSERT_TRUE(fs::is_directory(root / c.now));
        EXPECT_EQ(world->linkedRemote(root / c.now), made);
        EXPECT_EQ(storedRemote(made).parentIdentifier(), ItemIdentifier(c.parent));
    }
    EXPECT_TRUE(world->engine->ongoingRequestIdentifiers().empty());
}

TEST_F(EngineAgainstEmulatorTest, ADirectoryCreationSentAgainWithARenewedTokenMakesOneDirectory)
{
    const fs::path& root = world->root;
    struct Case {
        std::string name;
        bool servedBeforeTheRefusal;
    };
    for (const auto& c : {Case{"Served", true}, Case{"Refused", false}}) {
        SCOPED_TRACE(c.name);
        server.injectFault({.method = "POST",
                            .pathPattern = "dir",
                            .status = 401,
                            .serveBeforeStatus = c.servedBeforeTheRefusal,
                            .body = R"({"error": "invalid_token", "error_description": "The access token expired"})",
                            .times = 1});
        const auto posts = server.callCount("POST", "dir");
        RemoteOpsOutcome created;
        world->engine->createDirectory(world->newDirectory(root / c.name), SyncItemExistBehavior::rename,
                                       created.completion());
        const auto result = created.wait();
        ASSERT_TRUE(result.has_value()) << result.error().description();
        EXPECT_EQ(server.callCount("POST", "dir"), posts + 2);
        EXPECT_FALSE(serverHas("/" + c.name + " (1)"));
        ASSERT_TRUE(fs::is_directory(root / c.name));
        EXPECT_EQ(world->linkedRemote(root / c.name), serverIdentifier("/" + c.name));
    }
}

TEST_F(EngineAgainstEmulatorTest, PartialTransfersMoveExactlyTheHalfOpenRanges)
{
    const fs::path file = world->root / "blocks.bin";
    std::string content = testing::randomContent(3 * 4096 + 100, 7);
    writeFile(file, content);
    const auto size = static_cast<std::int64_t>(content.size());
    auto upload = NewLocalItemUploadInfo::make(file, content.size(), content.size(),
                                               LocalItemParentUploadInfo::pid(rootIdentifier),
                                               common::Date(std::chrono::seconds(1'700'000'000)));
    ASSERT_TRUE(upload.has_value());
    auto uploaded = awaitResult<SyncAPICommunicator::ItemPointer>(
        [&](auto done) { host->uploadFile(*upload, SyncItemExistBehavior::rename, std::move(done)); });
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().description();
    const std::string pid = (*uploaded)->remoteIdentifier();
    ASSERT_EQ(server.fileContent(userId, "/blocks.bin"), content);

    // Downloads: each range's bytes and nothing more; a block reaching past
    // the end of the file brings what there is.
    struct Case {
        std::int64_t lower;
        std::int64_t upper;
    };
    for (const auto& c : {Case{0, 4096}, Case{4096, 8192}, Case{12288, 16384}, Case{5, 6}, Case{0, size},
                          Case{7, 7}}) {
        SCOPED_TRACE(std::to_string(c.lower) + ".." + std::to_string(c.upper));
        auto bytes = awaitResult<std::vector<std::uint8_t>>([&](auto done) {
            world->engine->downloadPartOfFile(pid, file, {c.lower, c.upper}, std::move(done));
        });
        ASSERT_TRUE(bytes.has_value()) << bytes.error().description();
        const auto end = std::min(c.upper, size);
        EXPECT_EQ(text(*bytes), content.substr(static_cast<std::size_t>(c.lower),
                                               static_cast<std::size_t>(end - c.lower)));
    }
    auto pastTheEnd = awaitResult<std::vector<std::uint8_t>>(
        [&](auto done) { world->engine->downloadPartOfFile(pid, file, {size, size + 4096}, std::move(done)); });
    ASSERT_FALSE(pastTheEnd.has_value());
    EXPECT_EQ(pastTheEnd.error().kind(), SyncAPIError::Kind::requestedRangeNotSatisfiable);

    // Uploads of changed blocks: the server's file ends up as the local one,
    // the bytes next to each range untouched.
    for (std::size_t i = 4096; i < 8192; ++i) {
        content[i] = static_cast<char>(~content[i]);
    }
    for (std::size_t i = 12288; i < content.size(); ++i) {
        content[i] = 'z';
    }
    writeFile(file, content);
    for (const auto& range : {ByteRange{4096, 8192}, ByteRange{12288, 16384}}) {
        const ExistingLocalItemPartialInfo part{file, pid, range, common::Date(std::chrono::seconds(1'700'000'100))};
        auto sent = awaitResult<void>([&](auto done) { world->engine->uploadPartOfFile(part, std::move(done)); });
        ASSERT_TRUE(sent.has_value()) << sent.error().description();
    }
    EXPECT_EQ(server.fileContent(userId, "/blocks.bin"), content);
}

} // namespace
} // namespace korvana::sync
