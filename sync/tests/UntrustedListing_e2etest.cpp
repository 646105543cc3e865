// A device whose server answers listings it cannot finish: the listing fails
// as a whole, and the engine deletes nothing that the missing members stood
// for. Once the server answers properly again, the device settles unchanged.

#include "host/TwoDeviceWorld.h"

#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::FolderTree;
using testing::TwoDeviceWorld;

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
    emulator::FaultRule shortened;
    shortened.method = "GET";
    shortened.pathPattern = "dir";
    shortened.status = 200;
    shortened.body = answer.dump();
    world.server().injectFault(shortened);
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

} // namespace
} // namespace korvana::sync
