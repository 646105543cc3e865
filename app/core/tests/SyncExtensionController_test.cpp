// Switching the badge extension on and off through the shared "elected"
// flag, with the repeats on a manual clock.

#include <KorvanaAppCore/SyncExtensionController.h>

#include "support/SettingsOnFile.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/InstanceLock.h>

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace korvana::app {
namespace {

/// The extension as the controller sees it: whether one runs, and how often
/// it was started. `startsRun` makes a start take effect at once.
struct ExtensionDouble {
    bool running = false;
    bool startsRun = false;
    int starts = 0;
};

// Holds everything the controller depends on, so a test steers it by changing the extension
// double, the settings or the clock and then reads the outcome from the same objects.
class SyncExtensionControllerTest : public ::testing::Test {
protected:
    // Badges start switched on, because update(true) elects the extension only with that setting
    // on; a test that needs them off clears it itself.
    SyncExtensionControllerTest() { settings->setShowBadgesInFinder(true); }

    std::shared_ptr<SyncExtensionController> makeController()
    {
        SyncExtensionController::Dependencies dependencies;
        dependencies.settings = settings;
        // The two lambdas capture the fixture by address, so a controller must not outlive its
        // test; each test keeps it in a local variable.
        dependencies.isExtensionRunning = [this] { return extension.running; };
        dependencies.startExtension = [this] {
            ++extension.starts;
            // A start can only turn running on, never off. With startsRun false the call is merely
            // counted and the test sets running by hand.
            extension.running = extension.running || extension.startsRun;
            // Success is reported even when nothing came up, which leaves isExtensionRunning as
            // the sole sign that the start took effect.
            return true;
        };
        dependencies.clock = clock;
        dependencies.maximumRetries = 3;
        return SyncExtensionController::create(std::move(dependencies));
    }

    /// Moves the clock one retry interval on and runs what came due.
    void tick()
    {
        clock->advance(std::chrono::seconds(4));
        platform::DispatchQueue::drainMainQueue();
    }

    // Must stay above settings, whose initializer uses folder.path(): members are built in the
    // order of their declaration.
    platform::testing::TemporaryFolder folder;
    std::shared_ptr<settings::KorvanaSettingsManager> settings = testing::settingsOnFile(folder.path() / "suite.json");
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    ExtensionDouble extension;
};

TEST_F(SyncExtensionControllerTest, FollowsSignInAndTheBadgeSetting)
{
    // The start takes effect inside update, so convergence is over when the call returns and this
    // test needs no tick.
    extension.startsRun = true;
    const auto controller = makeController();
    controller->update(true);
    EXPECT_TRUE(settings->finderExtensionElected());
    EXPECT_EQ(extension.starts, 1);
    EXPECT_TRUE(controller->isExtensionEnabled());
    EXPECT_FALSE(controller->isConverging.get());

    controller->update(true);
    EXPECT_EQ(extension.starts, 1) << "already enabled: nothing is run";

    settings->setShowBadgesInFinder(false);
    controller->update(true);
    EXPECT_FALSE(settings->finderExtensionElected()) << "badges off";
    // Enabled means elected and running together: here running is still true, and the cleared flag
    // alone turns the answer to false.
    EXPECT_FALSE(controller->isExtensionEnabled()) << "the flag is off although it still runs";

    settings->setShowBadgesInFinder(true);
    controller->update(true);
    EXPECT_EQ(extension.starts, 1) << "one runs already: it is not started again";
    controller->update(false);
    EXPECT_FALSE(settings->finderExtensionElected()) << "signed out";
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(SyncExtensionControllerTest, LatestRequestWinsWhileConverging)
{
    const auto controller = makeController();
    controller->update(true);
    ASSERT_TRUE(controller->isConverging.get()) << "the extension has not taken its lock yet";
    controller->disableFinderExtension();
    EXPECT_FALSE(settings->finderExtensionElected())
        << "switching off takes effect at once: the program may be quitting, and no repeat would come";
    // Gives whatever the first update left on the clock its chance to run; it must neither elect
    // again nor add a second start.
    tick();
    EXPECT_FALSE(settings->finderExtensionElected()) << "the later request is carried out";
    EXPECT_FALSE(controller->isConverging.get());
    EXPECT_EQ(extension.starts, 1);

    // And back: the extension comes up at the second repeat.
    controller->update(true);
    // The extension is still down at this first repeat, so converging goes on; it comes up before
    // the second, within the limit of three.
    tick();
    EXPECT_TRUE(controller->isConverging.get());
    extension.running = true;
    tick();
    EXPECT_TRUE(controller->isExtensionEnabled());
    EXPECT_FALSE(controller->isConverging.get());
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST_F(SyncExtensionControllerTest, RepeatsAreBounded)
{
    const auto controller = makeController();
    controller->update(true);
    // Five rounds are two more than maximumRetries allows, so a repeat beyond the third would show
    // in the count of starts.
    for (int round = 0; round < 5; ++round) {
        tick();
    }
    EXPECT_FALSE(controller->isConverging.get()) << "gave up";
    EXPECT_EQ(extension.starts, 1 + 3) << "the first election and three repeats";
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_TRUE(settings->finderExtensionElected()) << "still wanted: a later start of the extension shows badges";

    controller->update(true);
    EXPECT_EQ(extension.starts, 5) << "a new request tries again";
}

TEST_F(SyncExtensionControllerTest, TheExtensionsLockTellsWhetherItRuns)
{
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied before setenv, which may invalidate the pointer from getenv; afterwards
    // saved is only tested for null.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    auto dependencies = SyncExtensionController::programDependencies(settings, folder.path() / "no-such-program");
    dependencies.clock = clock;
    const auto controller = SyncExtensionController::create(std::move(dependencies));
    // The flag is set directly instead of through update, so no start is attempted and the answers
    // below depend on the lock alone.
    settings->setFinderExtensionElected(true);
    EXPECT_FALSE(controller->isExtensionEnabled());
    {
        const auto lockFile = platform::InstanceLock::finderExtensionLockFile();
        ASSERT_TRUE(lockFile.has_value());
        // The lock lives as long as held: the end of this block releases it, and the next check
        // must answer false again.
        auto held = platform::InstanceLock::acquire(*lockFile);
        ASSERT_TRUE(held.has_value());
        EXPECT_TRUE(controller->isExtensionEnabled());
    }
    EXPECT_FALSE(controller->isExtensionEnabled());
    if (saved) {
        ::setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

} // namespace
} // namespace korvana::app
