// A device whose server answers listings it cannot finish: the listing fails
// as a whole, and the engine deletes nothing that the missing members stood
// for. Once the server answers properly again, the device settles unchanged.

#include "host/TwoDeviceWorld.h"

#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::FolderTree;
using testing::TwoDeviceWorld;

/// From now on every directory request of the devices gets `answer`.
void answerEveryDirectoryRequest(TwoDeviceWorld& world, const nlohmann::json& answer)
{
    emulator::FaultRule rule;
    rule.method = "GET";
    rule.pathPattern = "dir";
    rule.status = 200;
    rule.body = answer.dump();
    world.server().injectFault(rule);
}

TEST(UntrustedListingTest, AListingThatEndsEarlyDeletesNothingLocally)
{
    TwoDeviceWorld world;
    auto& device = world.a();
    ASSERT_TRUE(device.start());
    device.makeDirectory("Docs");
    device.writeFile("Docs/a.txt", "alpha");
    device.writeFile("Docs/b.txt", "beta");
    device.writeFile("top.txt", "top");
    ASSERT_TRUE(world.settle()) << world.differences();
    const FolderTree synced = device.tree();
    ASSERT_EQ(synced.size(), 4U);

    // The root as the server describes it, with a content hash the device
    // has not seen, so that the next loop lists it.
    std::mutex mutex;
    std::optional<common::Result<SyncAPICommunicator::ItemWithHashPointer, SyncAPIError>> root;
    device.host().communicator->directoryInfo(SyncAPIItemIdentifier::path(""), [&](auto result) {
        std::lock_guard lock(mutex);
        root = std::move(result);
    });
    ASSERT_TRUE(platform::RunLoop::main().runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return root.has_value();
        },
        20s));
    ASSERT_TRUE(root->has_value());
    const auto& item = ***root;
    nlohmann::json answer{{"id", item.remoteIdentifier()}, {"name", "root"}, {"path", "/"}, {"type", "dir"},
                          {"writable", true},           {"readable", true}, {"nhash", item.nameHash()},
                          {"chash", "changed"},          {"mhash", item.metaHash()}, {"nmembers", 2},
                          {"members", nlohmann::json::array()}};

    // Every directory request now gets that answer: the directory itself, and
    // a page that ends before the members it announces.
    answerEveryDirectoryRequest(world, answer);
    const auto listingsBefore = world.server().callCount("GET", "dir");
    ASSERT_TRUE(device.restart());
    EXPECT_TRUE(platform::RunLoop::main().runUntil(
        [&] { return world.server().callCount("GET", "dir") >= listingsBefore + 2; }, 30s));
    testing::drainEngineQueues();
    EXPECT_EQ(device.tree(), synced) << testing::treeDifferences(device.tree(), "device", synced, "synced");

    world.server().clearFaults();
    ASSERT_TRUE(device.restart());
    EXPECT_TRUE(world.settle()) << world.differences();
    EXPECT_EQ(device.tree(), synced);
    EXPECT_EQ(world.serverTree(), synced);
}

TEST(UntrustedListingTest, AListedItemCarryingTheRootsOwnIdentifierIsRefusedAndTheRestSyncs)
{
    TwoDeviceWorld world;
    auto& device = world.a();
    // Files only: every directory request gets the root's listing below.
    ASSERT_EQ(world.webWriteFile("/top.txt", "top"), 200);
    ASSERT_EQ(world.webWriteFile("/b.txt", "beta"), 200);

    // The root's listing as the server gives it, with one more member: a
    // folder "Loop" that carries the root's own identifier. Every directory
    // request of the device gets it.
    auto [status, listing] = world.web().call("GET", "dir");
    ASSERT_EQ(status, 200) << listing.dump();
    nlohmann::json loop = listing;
    loop.erase("members");
    loop.erase("nmembers");
    const std::string rootIdentifier = loop.at("id").get<std::string>();
    loop["name"] = "Loop";
    loop["path"] = "/Loop";
    loop["parent_id"] = rootIdentifier;
    listing["members"].push_back(loop);
    listing["nmembers"] = listing["members"].size();
    answerEveryDirectoryRequest(world, listing);

    const auto changes = [&] {
        std::size_t count = 0;
        for (const char* route : {"dir/move", "dir/rename", "file/move", "file/rename", "fs/move", "dir"}) {
            count += world.server().callCount("POST", route);
        }
        return count;
    };
    ASSERT_TRUE(device.start());
    EXPECT_TRUE(testing::runMainLoopUntil(
        [&] { return device.read("top.txt") == "top" && device.read("b.txt") == "beta"; }, 60s));
    EXPECT_TRUE(device.quiet()) << device.busyReason();
    // Another loop over the same listing asks nothing new of the server either.
    ASSERT_TRUE(device.restart());
    EXPECT_TRUE(device.quiet()) << device.busyReason();
    EXPECT_LE(changes(), 2U) << "the device keeps asking the server to change its tree";
    EXPECT_LE(world.server().callCount("GET", "dir"), 40U);
    EXPECT_EQ(device.read("b.txt"), "beta");
    EXPECT_FALSE(std::filesystem::exists(device.url("Loop")));
    const auto refused = device.engine().persistenceManager()->fetchNonReadableItem(ItemIdentifier(rootIdentifier));
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(refused->has_value()) << "the item is not recorded as refused";
}

} // namespace
} // namespace korvana::sync
