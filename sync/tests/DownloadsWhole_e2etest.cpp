// Two devices of one account: a download never leaves part of a file under
// the file's real name. While a body stalls halfway, the name holds the old
// content (or nothing, for a new file); a download temporary a killed run
// left is removed at start and never uploaded, also after a device killed
// while a body stalled; a local disk that fills up
// during a download leaves the name alone, reports the lack of room, and the
// download completes once room returns. After every scenario both folders
// equal the account and no temporary is left.

#include "support/RandomContent.h"
#include "host/DeviceProcess.h"
#include "host/TwoDeviceWorld.h"
#include "support/DownloadTemporaries.h"
#include "support/ScopedMount.h"

#include <KorvanaSync/core/SyncError.h>
#include <KorvanaSync/core/SyncErrorContainer.h>
#include <KorvanaSync/transfers/DownloadTemporary.h>

#include <KorvanaPlatform/FreeSpace.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

using testing::TwoDeviceWorld;
using testing::blockPatternContent;
using testing::downloadTemporariesBelow;

constexpr std::size_t kMiB = 1024 * 1024;
/// A step that takes a failed download and a later loop: on a loaded
/// machine (end-to-end tests run side by side) more than a minute.
constexpr std::chrono::milliseconds kSlowStep = std::chrono::minutes(3);

/// `text` with the byte at each offset changed.
std::string changedAt(std::string text, const std::vector<std::size_t>& offsets)
{
    for (const auto offset : offsets) {
        text[offset] = static_cast<char>(text[offset] ^ 0x5a);
    }
    return text;
}

/// Holds the emulator's thread in a fault's callback until the test lets go.
class Stall {
public:
    std::function<void()> hook()
    {
        return [this] {
            reached_ = true;
            released_.get_future().wait();
        };
    }
    bool reached() const { return reached_; }
    void release()
    {
        if (!done_.exchange(true)) {
            released_.set_value();
        }
    }
    ~Stall() { release(); }

private:
    std::atomic<bool> reached_{false};
    std::atomic<bool> done_{false};
    std::promise<void> released_;
};

class DownloadsWholeTest : public ::testing::Test {
protected:
    /// Both devices started and settled with A's files, then A stopped: only
    /// B downloads what changes on the server.
    void settledWithOnlyBRunning(const std::vector<std::pair<std::string, std::string>>& files)
    {
        for (const auto& [name, content] : files) {
            world.a().writeFile(name, content);
        }
        ASSERT_TRUE(world.a().start());
        ASSERT_TRUE(world.b().start());
        expectSettled("start");
        world.a().stop();
    }

    /// The `requestsBefore`-th next download request's body stops after
    /// `truncatedAfter` bytes and stalls there until `stall` lets go.
    void stallDownloadBody(Stall& stall, int requestsBefore, std::size_t truncatedAfter)
    {
        if (requestsBefore > 0) {
            world.server().injectFault({.method = "GET", .pathPattern = "file", .times = requestsBefore});
        }
        emulator::FaultRule cut{.method = "GET", .pathPattern = "file", .truncateBodyAfter = truncatedAfter,
                                .times = 1};
        cut.whileTruncated = stall.hook();
        world.server().injectFault(cut);
    }

    void expectSettled(const std::string& step)
    {
        EXPECT_TRUE(world.settle()) << step << ":\n" << world.differences();
        EXPECT_TRUE(downloadTemporariesBelow(world.a().root()).empty()) << step;
        EXPECT_TRUE(downloadTemporariesBelow(world.b().root()).empty()) << step;
    }

    TwoDeviceWorld world;
    const std::string oldBig = blockPatternContent(3 * kMiB + 1000, 'a');
    /// Level-1 blocks 0 and 3 differ: two ranged requests.
    const std::string newBig = changedAt(oldBig, {10, 3 * kMiB + 10});
};

TEST_F(DownloadsWholeTest, TheNameHoldsTheOldOrTheWholeNewContentWhileABodyStalls)
{
    auto& a = world.a();
    auto& b = world.b();
    settledWithOnlyBRunning({{"update.bin", oldBig}, {"empty.bin", ""}});

    struct Case {
        const char* name;
        std::string content;
        std::optional<std::string> before; // none: the file is new
        int requestsBefore;                // GET requests of the file served whole before the stall
        std::size_t truncatedAfter;
    };
    const std::vector<Case> cases = {
        {"new.bin", blockPatternContent(2 * kMiB, 'n'), std::nullopt, 0, kMiB},
        {"empty.bin", blockPatternContent(2 * kMiB, 'e'), std::string(), 0, kMiB},
        // The second range stalls: the first one has arrived and been written.
        {"update.bin", newBig, oldBig, 1, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stall stall;
        stallDownloadBody(stall, c.requestsBefore, c.truncatedAfter);
        ASSERT_EQ(world.webWriteFile(std::string("/") + c.name, c.content), 200);
        ASSERT_TRUE(testing::runMainLoopUntil([&] { return stall.reached(); }));
        EXPECT_EQ(b.read(c.name), c.before);
        // The part received lies beside the file, in the engine's own temporary.
        const auto temporaries = downloadTemporariesBelow(b.root());
        ASSERT_EQ(temporaries.size(), 1U);
        EXPECT_EQ(std::filesystem::path(temporaries.front()).parent_path(), b.root());
        // The cut body fails the download; the next loop fetches the file again.
        world.server().clearFaults();
        stall.release();
        ASSERT_EQ(world.webWriteFile(std::string("/nudge-") + c.name, "starts a loop"), 200);
        ASSERT_TRUE(testing::runMainLoopUntil([&] { return b.read(c.name) == c.content; }, kSlowStep));
        EXPECT_TRUE(b.quiet()) << b.busyReason();
    }
    ASSERT_TRUE(a.restart());
    expectSettled("after the stalled downloads");
}

TEST_F(DownloadsWholeTest, ADeviceKilledWhileABodyStallsKeepsTheOldContentAndLeavesNoTemporary)
{
    auto& a = world.a();
    auto& b = world.b();
    settledWithOnlyBRunning({{"update.bin", oldBig}});
    b.stop();

    // B, run as a child process, fetches the two changed ranges; the second
    // one stalls halfway through its body, and B is killed there.
    Stall stall;
    stallDownloadBody(stall, 1, 500);
    ASSERT_EQ(world.webWriteFile("/update.bin", newBig), 200);
    auto child = testing::DeviceProcess::start(world, b);
    ASSERT_TRUE(child->waitUntil([&] { return stall.reached(); })) << child->log();
    EXPECT_EQ(b.read("update.bin"), oldBig);
    EXPECT_EQ(downloadTemporariesBelow(b.root()).size(), 1U);
    child->kill();
    world.server().clearFaults();
    stall.release();

    ASSERT_TRUE(b.start());
    ASSERT_TRUE(a.start());
    expectSettled("after the kill");
    EXPECT_EQ(b.read("update.bin"), newBig);
}

TEST_F(DownloadsWholeTest, ATemporaryLeftByAKilledRunIsRemovedAndNeverUploaded)
{
    auto& a = world.a();
    a.makeDirectory("Docs");
    a.writeFile("Docs/kept.txt", "kept");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(world.b().start());
    expectSettled("start");

    // What a run killed mid-download leaves: a part of new content beside the file.
    a.stop();
    const std::string leftover = std::string(DownloadTemporary::namePrefix) + "Zq3xLm9Pw2Rt";
    a.writeFile(leftover, "half of a download");
    a.writeFile("Docs/" + leftover, "half of another");
    ASSERT_TRUE(a.restart());
    expectSettled("after the restart");
    EXPECT_FALSE(a.read(leftover));
    EXPECT_FALSE(a.read("Docs/" + leftover));

    // One that appears while the engine runs is not uploaded either.
    a.writeFile("Docs/" + leftover, "seen by the watcher");
    ASSERT_EQ(world.webWriteFile("/nudge.txt", "starts a loop"), 200);
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return a.read("nudge.txt").has_value(); }));
    ASSERT_TRUE(a.quiet()) << a.busyReason();
    EXPECT_EQ(world.serverTree().count("Docs/" + leftover), 0U);
    a.remove("Docs/" + leftover);
    expectSettled("end");
}

TEST_F(DownloadsWholeTest, AFullLocalDiskLeavesTheNameAloneAndTheDownloadCompletesOnceRoomReturns)
{
    auto& a = world.a();
    auto& b = world.b();
    // B's folder is a file system of 4 MiB, while B is told there is room
    // enough: the disk fills while the file is written.
    auto small = testing::ScopedMount::tmpfs(b.root());
    if (!small.mounted()) {
        GTEST_SKIP() << "No small file system: " << small.failure();
    }
    b.host().freeSpace = std::make_shared<platform::ManualFreeSpace>(std::int64_t{1} << 40);
    a.writeFile("filler.bin", blockPatternContent(2 * kMiB, 'f'));
    a.makeDirectory("Media");
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    expectSettled("start");

    const std::string big = blockPatternContent(3 * kMiB, 'b');
    ASSERT_EQ(world.webWriteFile("/Media/big.bin", big), 200);
    const auto reported = [&] {
        for (const auto& error : b.engine().allErrors()) {
            if (error.syncError().kind() == SyncError::Kind::insufficientLocalStorage) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(testing::runMainLoopUntil(reported, kSlowStep));
    // Each loop tries again while the disk stays full.
    EXPECT_FALSE(b.read("Media/big.bin"));
    EXPECT_TRUE(downloadTemporariesBelow(b.root()).empty());

    // Room returns when the filler goes; a later loop brings the file.
    ASSERT_EQ(world.webDelete("/filler.bin"), 200);
    ASSERT_TRUE(testing::runMainLoopUntil([&] { return !b.read("filler.bin").has_value(); }, kSlowStep));
    ASSERT_EQ(world.webWriteFile("/nudge.txt", "starts a loop"), 200);
    expectSettled("room again");
    EXPECT_EQ(b.read("Media/big.bin"), big);
    EXPECT_FALSE(reported());
    b.stop();
}

} // namespace
} // namespace korvana::sync
