// A device whose server answers listings it cannot finish: the listing fails
// as a whole, and the engine deletes nothing that the missing members stood
// for. Once the server answers properly again, the device settles unchanged.

#include "host/TwoDeviceWorld.h"

#include <KorvanaSync/persistence/NonReadableItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/LogRecord.h>
#include <KorvanaPlatform/Logger.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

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

// A folder on the server holds, beside ordinary files, names no local folder
// can hold or that try to reach outside it. Each is recorded as unsupported;
// everything else arrives on both devices as the server names it (a name in
// decomposed form, two names that differ only in their normal form, names
// with control characters), the loops end, and later changes still travel
// both ways.
TEST(UntrustedListingTest, HostileNamesAreRecordedAsUnsupportedAndTheRestSyncsBothWays)
{
    TwoDeviceWorld world;
    ASSERT_EQ(world.webMakeDirectory("/Docs"), 200);
    ASSERT_EQ(world.webWriteFile("/Docs/a.txt", "alpha"), 200);
    auto& a = world.a();
    auto& b = world.b();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(world.settle()) << world.differences();

    const std::string decomposed = "Cafe\xcc\x81.txt"; // "e" and a combining acute accent
    // Two names that differ only in their normal form: both are kept.
    const std::string composedTwin = "R\xc3\xa9sum\xc3\xa9.txt";
    const std::string decomposedTwin = "Re\xcc\x81sume\xcc\x81.txt";
    std::string euros; // 270 bytes in 90 characters
    for (int i = 0; i < 90; ++i) {
        euros += "\xe2\x82\xac";
    }
    const std::vector<std::string> hostile{
        ".",
        "..",
        "x/y",
        "../escape.txt",
        std::string("nul\0name.txt", 12),
        "",
        std::string(256, 'n'),
        euros,
    };
    // Control characters are legal in a name here: they arrive as named.
    std::vector<std::pair<std::string, std::string>> files{
        {"plain.txt", "plain"}, {decomposed, "decomposed"}, {"bell\x07.txt", "bell"}, {"line\nbreak", "newline"},
        {composedTwin, "composed"}, {decomposedTwin, "decomposed twin"}};
    for (const auto& name : hostile) {
        files.emplace_back(name, "hostile");
    }
    // What is logged about the entries at warning level or above: one line
    // each on each device, however many listings name them again.
    std::mutex logMutex;
    std::size_t entryLines = 0;
    std::size_t listingLines = 0;
    const auto sink = platform::Logger::addSink([&](const platform::LogRecord& record, std::string_view) {
        if (record.level < platform::LogLevel::warning) {
            return;
        }
        std::lock_guard lock(logMutex);
        entryLines += record.message.find("Not synchronising") != std::string_view::npos ? 1 : 0;
        listingLines += record.message.find("cannot be synchronised") != std::string_view::npos ? 1 : 0;
    });
    ASSERT_EQ(world.server().addFiles(world.userId(), "/Docs", files, 1'700'000'000), files.size());
    // A change the devices are told of.
    ASSERT_EQ(world.webWriteFile("/nudge.txt", "nudge"), 200);

    const auto arrived = [&](testing::Device& device) {
        return device.read("Docs/plain.txt") == "plain" && device.read("Docs/" + decomposed) == "decomposed" &&
               device.read("nudge.txt") == "nudge";
    };
    for (auto* device : {&a, &b}) {
        SCOPED_TRACE(device->name());
        EXPECT_TRUE(testing::runMainLoopUntil([&] { return arrived(*device); }, 60s))
            << testing::treeDifferences(device->tree(), device->name(), world.serverTree(), "the server");
        EXPECT_TRUE(device->quiet()) << device->busyReason();
        const FolderTree expected{{"Docs", std::nullopt},        {"Docs/a.txt", "alpha"},
                                  {"Docs/plain.txt", "plain"},    {"Docs/" + decomposed, "decomposed"},
                                  {"Docs/bell\x07.txt", "bell"}, {"Docs/line\nbreak", "newline"},
                                  {"Docs/" + composedTwin, "composed"},
                                  {"Docs/" + decomposedTwin, "decomposed twin"},
                                  {"nudge.txt", "nudge"}};
        EXPECT_EQ(device->tree(), expected) << testing::treeDifferences(device->tree(), device->name(), expected, "expected");
        const auto refused = device->engine().persistenceManager()->fetchAllNonReadableItems();
        ASSERT_TRUE(refused.has_value());
        std::size_t unsupported = 0;
        for (const auto& item : *refused) {
            unsupported += item.category() == NonReadableItemCategory::unsupportedItem ? 1 : 0;
        }
        EXPECT_EQ(unsupported, hostile.size()) << "not every hostile entry is recorded as unsupported";
    }

    // Later changes still travel both ways.
    b.writeFile("Docs/from-b.txt", "from B");
    a.writeFile("Docs/from-a.txt", "from A");
    EXPECT_TRUE(testing::runMainLoopUntil(
        [&] { return a.read("Docs/from-b.txt") == "from B" && b.read("Docs/from-a.txt") == "from A"; }, 60s))
        << world.differences();
    EXPECT_TRUE(a.quiet()) << a.busyReason();
    EXPECT_TRUE(b.quiet()) << b.busyReason();
    EXPECT_EQ(world.server().fileContent(world.userId(), "/Docs/from-a.txt"), "from A");
    EXPECT_EQ(world.server().fileContent(world.userId(), "/Docs/from-b.txt"), "from B");
    // The bad entries leave the server: their records go, the loops end.
    const auto records = a.engine().persistenceManager()->fetchAllNonReadableItems();
    ASSERT_TRUE(records.has_value());
    for (const auto& record : *records) {
        EXPECT_EQ(world.web().call("DELETE", "file?pid=" + record.remoteIdentifier().string()).first, 200);
    }
    ASSERT_EQ(world.webWriteFile("/Docs/after.txt", "after"), 200);
    for (auto* device : {&a, &b}) {
        SCOPED_TRACE(device->name());
        EXPECT_TRUE(testing::runMainLoopUntil([&] { return device->read("Docs/after.txt") == "after"; }, 60s));
        EXPECT_TRUE(device->quiet()) << device->busyReason();
        const auto left = device->engine().persistenceManager()->fetchAllNonReadableItems();
        ASSERT_TRUE(left.has_value());
        EXPECT_TRUE(left->empty()) << left->size() << " records of entries that left the server";
    }
    {
        std::lock_guard lock(logMutex);
        EXPECT_EQ(entryLines, 2 * hostile.size()) << "each bad entry is not logged once on each device";
        EXPECT_EQ(listingLines, 0U) << "every listing logs its bad entries again";
    }
    // Nothing was written outside either folder.
    EXPECT_FALSE(std::filesystem::exists(world.folder() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(a.root().parent_path() / "escape.txt"));
    EXPECT_FALSE(std::filesystem::exists(b.root().parent_path() / "escape.txt"));
}

} // namespace
} // namespace korvana::sync
