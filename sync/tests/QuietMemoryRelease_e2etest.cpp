// Whole engines that gave their idle memory back once quiet: what they freed
// (the database connections' cached pages, the heap's free pages) comes back
// as the next change or the next start needs it, and they sync as before.
#include "host/TwoDeviceWorld.h"

#include <KorvanaSync/core/QuietMemoryRelease.h>
#include <KorvanaSync/core/SyncFacadeImplementation.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/status/SyncTaskStatus.h>

#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <string>

namespace korvana::sync {
namespace {

using namespace std::chrono_literals;
using testing::Device;
using testing::FolderTree;
using testing::TwoDeviceWorld;

/// Pumps the main loop until the device's engine has released its memory in
/// the quiet period under way.
bool releasedWhileQuiet(Device& device)
{
    auto& engine = device.engine();
    return platform::RunLoop::main().runUntil(
        [&] {
            const auto period = engine.syncStatusTask()->quietPeriod();
            return period && engine.quietMemoryRelease()->lastReleasedPeriod() == *period;
        },
        30s);
}

TEST(QuietMemoryReleaseEndToEnd, EnginesThatReleasedTheirMemorySyncChangesAndRestartsAsBefore)
{
    TwoDeviceWorld world;
    world.a().writeFile("Docs/a.txt", "alpha");
    world.a().writeFile("Docs/Deep/b.txt", "beta");
    world.a().writeFile("top.txt", "top");
    ASSERT_TRUE(world.a().start());
    ASSERT_TRUE(world.b().start());
    ASSERT_TRUE(world.settle()) << world.differences();
    ASSERT_TRUE(releasedWhileQuiet(world.a()));
    ASSERT_TRUE(releasedWhileQuiet(world.b()));

    // A change on each side and one on the server, each after a release.
    world.a().writeFile("Docs/a.txt", "alpha, edited on A");
    world.a().writeFile("Docs/new.txt", "new on A");
    ASSERT_TRUE(world.settle()) << world.differences();
    ASSERT_TRUE(releasedWhileQuiet(world.b()));
    world.b().writeFile("Docs/Deep/b.txt", "beta, edited on B");
    ASSERT_TRUE(world.settle()) << world.differences();
    ASSERT_TRUE(releasedWhileQuiet(world.a()));
    ASSERT_EQ(world.webWriteFile("/Docs/server.txt", "from the server"), 200);
    ASSERT_TRUE(world.settle()) << world.differences();

    const FolderTree expected{{"Docs", std::nullopt},
                              {"Docs/Deep", std::nullopt},
                              {"Docs/Deep/b.txt", "beta, edited on B"},
                              {"Docs/a.txt", "alpha, edited on A"},
                              {"Docs/new.txt", "new on A"},
                              {"Docs/server.txt", "from the server"},
                              {"top.txt", "top"}};
    EXPECT_EQ(world.a().tree(), expected);
    EXPECT_EQ(world.b().tree(), expected);

    // A restart after a release finds every item where its records say, and
    // the restarted engine releases again once quiet.
    ASSERT_TRUE(releasedWhileQuiet(world.a()));
    const auto stored = world.a().engine().persistenceManager()->fetchLocalItemCount();
    ASSERT_TRUE(stored);
    ASSERT_TRUE(world.a().restart());
    ASSERT_TRUE(world.settle()) << world.differences();
    const auto storedAfter = world.a().engine().persistenceManager()->fetchLocalItemCount();
    ASSERT_TRUE(storedAfter);
    EXPECT_EQ(*storedAfter, *stored);
    EXPECT_EQ(world.a().tree(), expected);
    EXPECT_TRUE(releasedWhileQuiet(world.a()));
}

} // namespace
} // namespace korvana::sync
