// Uploads that the service refuses or that are cut short, on two devices of
// one account: the other device never takes a file whose upload has not
// finished, the server keeps no empty or partial file once a device gave up,
// and the upload goes through by itself once it can.

#include "support/RandomContent.h"
#include "host/DeviceProcess.h"
#include "host/TwoDeviceWorld.h"

#include <KorvanaSync/core/InternalSyncStatus.h>
#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncResolver.h>
#include <KorvanaSync/status/SyncErrorGatherable.h>
#include <KorvanaSync/status/SyncTaskStatus.h>
#include <KorvanaSync/transfers/DownloadManager.h>
#include <KorvanaSync/transfers/UploadManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::TwoDeviceWorld;
using testing::blockPatternContent;

class UploadFaultsTest : public ::testing::Test {
protected:
    /// Both devices settled with one small file, and the account's quota
    /// set to what it holds plus `room` bytes.
    void startWithRoom(std::uint64_t room)
    {
        world.a().writeFile("kept.txt", "kept on both");
        ASSERT_TRUE(world.a().start());
        ASSERT_TRUE(world.b().start());
        ASSERT_TRUE(world.settle()) << world.differences();
        std::uint64_t used = 0;
        for (const auto& [path, bytes] : world.serverTree()) {
            used += bytes ? bytes->size() : 0;
        }
        world.server().setQuota(world.userId(), used + room);
    }

    /// The paths ("/a.txt") the device records an upload refused for the
    /// storage quota of.
    static std::vector<std::string> quotaErrors(Device& device)
    {
        std::vector<std::string> paths;
        const auto gatherer = device.engine().syncResolver()->syncTaskStatus()->syncErrorGatherer();
        for (const auto& error : gatherer->allErrors()) {
            if (error.syncError().kind() == SyncError::Kind::insufficientRemoteStorage && error.rootRelativePath()) {
                paths.push_back(*error.rootRelativePath());
            }
        }
        std::ranges::sort(paths);
        return paths;
    }

    /// Waits until B has seen the server as it is now (a folder made on
    /// the web after everything else has reached it; files are resolved
    /// before folders) and transfers nothing, watching `path`.
    bool bCaughtUp(const std::string& path, const std::optional<std::string>& finished = std::nullopt,
                   std::chrono::seconds limit = 120s)
    {
        ++nudges;
        const std::string name = "nudge" + std::to_string(nudges);
        auto& b = world.b();
        const auto transfersNothing = [&] {
            return !b.engine().isDowloading() && !b.engine().downloadManager()->hasDownloadingOrQueuedItems();
        };
        if (world.webMakeDirectory("/" + name) != 200 ||
            !waitWatchingB([&] { return b.tree().contains(name) && transfersNothing(); }, path, finished, limit)) {
            return false;
        }
        testing::drainEngineQueues();
        return waitWatchingB(transfersNothing, path, finished, limit);
    }

    /// Whether B holds at `path` anything but `finished`, the last version
    /// of it the server finished (none: no version).
    bool bHoldsAnUnfinishedVersion(const std::string& path, const std::optional<std::string>& finished)
    {
        const auto seen = world.b().read(path);
        return seen && seen != finished;
    }

    /// Runs the main loop until `predicate` holds, checking on each turn
    /// that B holds no version of `path` but `finished`.
    bool waitWatchingB(const std::function<bool()>& predicate, const std::string& path,
                       const std::optional<std::string>& finished = std::nullopt,
                       std::chrono::seconds limit = 120s)
    {
        return testing::runMainLoopUntil(
            [&] {
                bTookAnUnfinishedFile = bTookAnUnfinishedFile || bHoldsAnUnfinishedVersion(path, finished);
                return predicate();
            },
            limit);
    }

    /// A, running in a child process, uploads `content` to `path` (a new
    /// file, or a new version of `before`) and is killed once the first of
    /// its two parts has landed, the second stalled. B never takes the
    /// unfinished file; A started again finishes the upload.
    void killDuringUpload(const std::string& path, const std::string& content,
                          const std::optional<std::string>& before)
    {
        auto& a = world.a();
        a.stop();
        // Written while A is down: the child's start-up check uploads it.
        a.writeFile(path, content);
        const auto patchesBefore = world.server().callCount("PATCH", "file");
        world.server().injectFault({.method = "PATCH", .pathPattern = "file", .times = 1});
        world.server().injectFault(
            {.method = "PATCH", .pathPattern = "file", .delay = 10min, .dropConnection = true, .times = 1});
        auto child = testing::DeviceProcess::start(world, a);
        ASSERT_TRUE(child->waitUntil(
            [&] {
                bTookAnUnfinishedFile = bTookAnUnfinishedFile || bHoldsAnUnfinishedVersion(path, before);
                return world.server().callCount("PATCH", "file") == patchesBefore + 2;
            },
            90s))
            << child->log();
        child->kill();
        ASSERT_EQ(child->ending(), "killed by signal 9") << child->log();
        const auto half = world.server().fileContent(world.userId(), "/" + path);
        ASSERT_TRUE(half && *half != content && half != before) << "the first part is on the server";

        // B catches up in seconds: the part the service still holds for the
        // dead peer keeps nothing of B's waiting.
        ASSERT_TRUE(bCaughtUp(path, before, 30s)) << world.b().busyReason();
        // The unfinished file is not yet there for B: its loop comes to rest.
        EXPECT_TRUE(waitWatchingB([&] { return world.b().isQuiet(); }, path, before, 30s)) << world.b().busyReason();
        EXPECT_FALSE(bTookAnUnfinishedFile) << "B took the unfinished " << path;
        EXPECT_EQ(world.b().read(path), before);

        world.server().clearFaults();
        ASSERT_TRUE(a.start());
        EXPECT_TRUE(world.settle()) << world.differences() << child->log();
        EXPECT_EQ(world.server().fileContent(world.userId(), "/" + path), content);
        EXPECT_EQ(world.b().read(path), content);
        EXPECT_EQ(a.read(path), content);
    }

    TwoDeviceWorld world;
    bool bTookAnUnfinishedFile = false;
    int nudges = 0;
};

// A small file is refused whole; a larger one is created empty and its
// first part refused: the empty item goes again. Neither reaches B until
// the quota is raised, and then both go up without a further change.
TEST_F(UploadFaultsTest, AnUploadOverQuotaLeavesNothingOnTheServerAndGoesUpOnceThereIsRoom)
{
    startWithRoom(0);
    auto& a = world.a();
    auto& b = world.b();
    const std::string small(3000, 's');
    const std::string big = blockPatternContent(300 * 1024, 'b');
    a.writeFile("small.txt", small);
    a.writeFile("big.bin", big);

    const std::vector<std::string> refused{"/big.bin", "/small.txt"};
    ASSERT_TRUE(waitWatchingB([&] { return quotaErrors(a) == refused; }, "big.bin"))
        << ::testing::PrintToString(quotaErrors(a));
    ASSERT_TRUE(bCaughtUp("big.bin")) << b.busyReason();
    EXPECT_FALSE(bTookAnUnfinishedFile) << "B took the empty big.bin";
    // A later try may be under way: between tries the server holds neither.
    EXPECT_TRUE(waitWatchingB(
        [&] {
            const auto server = world.serverTree();
            return !a.engine().isUploading() && !server.contains("big.bin") && !server.contains("small.txt");
        },
        "big.bin"))
        << "the empty item made for the refused upload stays";
    EXPECT_FALSE(bTookAnUnfinishedFile) << "B took the empty big.bin";
    // A's loop is at rest (its status shows the refusals): from here on no
    // change starts the uploads, only the quota's return.
    ASSERT_TRUE(testing::runMainLoopUntil([&] {
        return a.engine().syncStatusTask()->internalSyncStatus().kind() == InternalSyncStatus::Kind::synced &&
               !a.engine().uploadManager()->hasUploadingOrQueuedItems();
    }, 180s)) << a.busyReason();
    EXPECT_EQ(a.read("big.bin"), big);

    world.server().setQuota(world.userId(), 1ULL << 30);
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return b.read("big.bin") == big && b.read("small.txt") == small; },
                                          120s))
        << world.differences();
    EXPECT_TRUE(world.settle()) << world.differences();
    EXPECT_TRUE(quotaErrors(a).empty());
}

// The quota admits the first part of a large file and refuses the second:
// the part stays on the server, marked unfinished, B leaves it alone, and
// once the quota is raised the upload ends where it stopped.
TEST_F(UploadFaultsTest, AQuotaRefusalAfterTheFirstPartKeepsThePartialFileFromTheOtherDevice)
{
    startWithRoom(6 * 1024 * 1024);
    auto& a = world.a();
    auto& b = world.b();
    const std::string large = blockPatternContent(7 * 1024 * 1024, 'l');
    a.writeFile("large.bin", large);

    ASSERT_TRUE(waitWatchingB([&] { return quotaErrors(a) == std::vector<std::string>{"/large.bin"}; }, "large.bin"));
    ASSERT_TRUE(bCaughtUp("large.bin")) << b.busyReason();
    EXPECT_FALSE(bTookAnUnfinishedFile) << "B took the partial large.bin";
    const auto partial = world.server().fileContent(world.userId(), "/large.bin");
    ASSERT_TRUE(partial) << "the part that landed is kept for the upload to go on";
    EXPECT_EQ(partial->size(), 5U * 1024 * 1024);
    EXPECT_FALSE(b.read("large.bin"));

    world.server().setQuota(world.userId(), 1ULL << 30);
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return b.read("large.bin") == large; }, 120s))
        << world.differences();
    EXPECT_TRUE(world.settle()) << world.differences();
}

// A is killed while a large new file is half on the server.
TEST_F(UploadFaultsTest, ADeviceKilledDuringALargeNewFileLeavesNoHalfFileForTheOtherDevice)
{
    startWithRoom(1ULL << 30);
    killDuringUpload("large.bin", blockPatternContent(7 * 1024 * 1024, 'k'), std::nullopt);
}

// A is killed while the changed blocks of a large file go up: the server's
// file mixes both versions, and B keeps the version it has.
TEST_F(UploadFaultsTest, ADeviceKilledDuringALargeChangeLeavesTheOtherDeviceItsVersion)
{
    startWithRoom(1ULL << 30);
    const std::string before = blockPatternContent(7 * 1024 * 1024, 'v');
    world.a().writeFile("large.bin", before);
    ASSERT_TRUE(world.settle()) << world.differences();
    // The first and the last block change: two parts.
    std::string after = before;
    after[10] = static_cast<char>(after[10] + 1);
    after[after.size() - 10] = static_cast<char>(after[after.size() - 10] + 1);
    killDuringUpload("large.bin", after, before);
}

} // namespace
} // namespace korvana::sync
