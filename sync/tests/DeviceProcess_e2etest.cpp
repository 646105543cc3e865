// A device's engine killed (SIGKILL) in a child process while an upload is
// under way, then started again in this process on the same folder and
// database: it finishes what the killed one began.

#include "support/RandomContent.h"
#include "host/DeviceProcess.h"
#include "host/TwoDeviceWorld.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <optional>
#include <string>

// The device process's entry of this program (see host/DeviceProcess.h):
// once per program, here.
KORVANA_DEVICE_PROCESS_CHILD_ENTRY()

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;

TEST(DeviceProcessTest, ADeviceKilledDuringAnUploadFinishesItWhenStartedAgain)
{
    testing::TwoDeviceWorld world;
    const auto bytes = testing::blockPatternContent(256 * 1024, 0);
    // Written before the engine starts: the child's start-up check uploads it.
    world.a().writeFile("report.bin", bytes);
    // The upload reaches the service and stalls there; its connection is
    // dropped unserved long after the child is gone.
    world.server().injectFault(
        {.method = "POST", .pathPattern = "file", .delay = 10min, .dropConnection = true, .times = 1});
    ASSERT_TRUE(world.b().start());

    auto child = testing::DeviceProcess::start(world, world.a());
    ASSERT_TRUE(child->waitUntil([&] { return world.server().callCount("POST", "file") > 0; }, 90s))
        << child->log();
    const int pid = child->pid();
    child->kill();
    EXPECT_FALSE(child->running());
    EXPECT_EQ(child->ending(), "killed by signal 9") << child->log();
    // Reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(world.server().fileContent(world.userId(), "/report.bin"), std::nullopt);

    world.server().clearFaults();
    ASSERT_TRUE(world.a().start());
    EXPECT_TRUE(world.settle()) << world.differences() << child->log();
    EXPECT_EQ(world.server().fileContent(world.userId(), "/report.bin"), bytes);
    EXPECT_EQ(world.b().read("report.bin"), bytes);
}

} // namespace
} // namespace korvana::sync
