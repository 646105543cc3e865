// Filling in a stored remote item's missing name hash from the server's
// record: the service emulator over TLS, a real sync database and sync root.

#include "host/HostSyncAPICommunicator.h"
#include "support/EmulatorFixture.h"
#include "support/RemoteOpsWorld.h"

#include <KorvanaSync/resolver/NameHashUpdater.h>

#include <gtest/gtest.h>

#include <mutex>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using ItemWithHash = SyncAPICommunicator::ItemWithHashPointer;

// Both sides start out in agreement: home and file keep the server's metadata answers, and the
// same items go into the database as linked, so a test can wipe the stored hash and still have
// file->nameHash() as the expected value.
class NameHashUpdaterTest : public api::testing::EmulatorFixture {
protected:
    void SetUp() override
    {
        EmulatorFixture::SetUp();
        world = std::make_unique<RemoteOpsWorld>(host);
        // The root's metadata comes first, because creating the child needs its identifier and
        // modification time.
        home = metadata("");
        world->storeLinked(world->root, *home);
        // The item is a directory: created on the server, mirrored on disk.
        awaitItem([&](auto done) {
            host->createDirectory("a.txt", home->remoteIdentifier(), common::Date(std::chrono::seconds(1'600'000'000)),
                                  home->modificationTime(), SyncItemExistBehavior::error, std::move(done));
        });
        // The item is read back by path, since awaitItem keeps only whether the request succeeded
        // and drops the created item.
        file = metadata("/a.txt");
        fs::create_directories(world->root / "a.txt");
        world->storeLinked(world->root / "a.txt", *file);
        updater = std::make_shared<NameHashUpdater>(world->persistence, host, world->root);
    }
    void TearDown() override
    {
        // The updater goes before the world whose persistence it was given, and both go before the
        // base fixture is torn down.
        updater.reset();
        world.reset();
        EmulatorFixture::TearDown();
    }

    /// Runs one host request and pumps the main loop until it answered.
    template <class Call>
    void awaitItem(Call call)
    {
        // The completion holds the box by value, so an answer that comes after the pumping gave up
        // still writes to living memory. The mutex covers an answer given on another thread than
        // the pumping one.
        auto box = std::make_shared<std::pair<std::mutex, std::optional<bool>>>();
        call([box](auto result) {
            std::lock_guard lock(box->first);
            box->second = result.has_value();
        });
        EXPECT_TRUE(pumpUntil([&] {
            std::lock_guard lock(box->first);
            return box->second.has_value();
        }));
        std::lock_guard lock(box->first);
        // Fails on an error (false) as well as on no answer at all (nullopt).
        EXPECT_EQ(box->second, true);
    }
    ItemWithHash metadata(const std::string& path)
    {
        auto answer = awaitOutcome<ItemWithHash>(
            [&](auto done) { host->itemMetadata(SyncAPIItemIdentifier::path(path), done); },
            SyncAPIError::unknown("no answer"));
        EXPECT_TRUE(answer.has_value()) << path;
        return answer ? *answer : nullptr;
    }

    // For identifiers known to be stored: the value is taken without a check.
    RemoteItem stored(const std::string& identifier)
    {
        return world->persistence->fetchRemoteItem(ItemIdentifier(identifier))->value();
    }
    /// The stored remote item loses its name hash and gets `name`.
    void forget(const std::string& identifier, const std::string& name)
    {
        const RemoteItem item = stored(identifier);
        // The other fields are copied from the stored item, so nothing but the name and the hash
        // can explain what the updater does next.
        ASSERT_TRUE(world->persistence->updateNameAndNameHash(
            RemoteItem(item.identifier(), item.parentIdentifier(), name, std::nullopt, item.type(), item.size(),
                       item.modificationTime(), item.pendingTransfer(), item.writable())));
        ASSERT_EQ(stored(identifier).nameHash(), std::nullopt);
    }
    // Turns the callback into a blocking call; the outcome lives on this stack frame until wait()
    // returns.
    ResolverResult perform(const std::string& identifier)
    {
        RemoteOpsOutcome outcome;
        updater->perform(ItemIdentifier(identifier), outcome.completion());
        return outcome.wait();
    }
    // Tests take a reading first and compare with it, so requests made during setup do not count.
    std::size_t serverAsked() const { return server.callCount("GET", "meta"); }

    std::shared_ptr<HostSyncAPICommunicator> host = std::make_shared<HostSyncAPICommunicator>();
    std::unique_ptr<RemoteOpsWorld> world;
    ItemWithHash home;
    ItemWithHash file;
    std::shared_ptr<NameHashUpdater> updater;
};

TEST_F(NameHashUpdaterTest, PresentHashUnknownItemAndLocalNameMismatchAskNobody)
{
    const std::string id = file->remoteIdentifier();
    const std::size_t before = serverAsked();
    // The hash is still stored from setup, so there is nothing to fill in and the call succeeds.
    EXPECT_TRUE(perform(id).has_value());

    auto unknown = perform("no-such-item");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().description().find("non existing RemoteItem"), std::string::npos);

    // The directory on disk is still a.txt, so the stored name no longer matches it. This must
    // follow the first perform, which needs the hash in place.
    forget(id, "renamed.txt");
    auto mismatch = perform(id);
    ASSERT_FALSE(mismatch);
    EXPECT_NE(mismatch.error().description().find("local name does not match remote"), std::string::npos);
    EXPECT_EQ(stored(id).nameHash(), std::nullopt);
    // One reading from the start covers all three calls.
    EXPECT_EQ(serverAsked(), before);
}

TEST_F(NameHashUpdaterTest, TheServersHashIsWrittenFromTheStoredListingOrTheServer)
{
    const std::string id = file->remoteIdentifier();
    // The name stays as it is on disk, so the local check passes and the lookup goes on to the
    // server.
    forget(id, "a.txt");
    const std::size_t before = serverAsked();
    EXPECT_TRUE(perform(id).has_value());
    EXPECT_EQ(stored(id).nameHash(), file->nameHash());
    EXPECT_GT(serverAsked(), before);

    // A stored listing of the item answers without a request.
    forget(id, "a.txt");
    ASSERT_TRUE(world->persistence->persist(APIItemWithHash(*file)));
    // Both runs must end with the same hash, so only the request count tells which source
    // answered.
    const std::size_t asked = serverAsked();
    EXPECT_TRUE(perform(id).has_value());
    EXPECT_EQ(stored(id).nameHash(), file->nameHash());
    EXPECT_EQ(serverAsked(), asked);
}

TEST_F(NameHashUpdaterTest, AServerRenameWritesNothingButTheRootTakesTheServersName)
{
    const std::string id = file->remoteIdentifier();
    forget(id, "a.txt");
    awaitItem([&](auto done) {
        // Renamed on the server alone: disk and database both still say a.txt, so the difference
        // shows only against the server's answer.
        host->renameDirectory(id, "b.txt", std::nullopt, SyncItemExistBehavior::error, std::move(done));
    });
    auto renamed = perform(id);
    ASSERT_FALSE(renamed);
    EXPECT_NE(renamed.error().description().find("name change detected"), std::string::npos);
    EXPECT_EQ(stored(id).nameHash(), std::nullopt);
    EXPECT_EQ(stored(id).name(), "a.txt");

    // The root's names may differ: the server's are written.
    forget(home->remoteIdentifier(), "Old root name");
    // The stored name matches neither the disk nor the server, yet the root succeeds where the
    // item above failed.
    EXPECT_TRUE(perform(home->remoteIdentifier()).has_value());
    EXPECT_EQ(stored(home->remoteIdentifier()).name(), home->name());
    EXPECT_EQ(stored(home->remoteIdentifier()).nameHash(), home->nameHash());
}

} // namespace
} // namespace korvana::sync
