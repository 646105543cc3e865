#include <KorvanaPlatform/RunLoop.h>
#include <KorvanaPlatform/Timer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using korvana::platform::RunLoop;
using korvana::platform::Timer;
using namespace std::chrono_literals;

namespace {

bool runUntil(const std::function<bool()>& predicate) { return RunLoop::main().runUntil(predicate, 10s); }

// A later one-shot timer: once it has fired, every earlier-due timer had its chance.
void runPast(Timer::Clock::duration delay)
{
    bool fired = false;
    Timer::scheduledTimer(delay, false, [&](Timer&) { fired = true; });
    ASSERT_TRUE(runUntil([&] { return fired; }));
}

} // namespace

TEST(Timer, OneShotFiresOnceOnTheMainLoopAndInvalidatesItself)
{
    int fired = 0;
    const auto start = Timer::Clock::now();
    auto timer = Timer::scheduledTimer(20ms, false, [&](Timer& self) {
        ++fired;
        EXPECT_TRUE(self.isValid());
    });
    EXPECT_TRUE(timer->isValid());
    EXPECT_GE(timer->fireDate(), start + 20ms);
    ASSERT_TRUE(runUntil([&] { return fired == 1; }));
    EXPECT_GE(Timer::Clock::now() - start, 20ms);
    EXPECT_FALSE(timer->isValid());
    runPast(60ms);
    EXPECT_EQ(fired, 1);
}

TEST(Timer, RepeatingFiresUntilInvalidatedOnItsGrid)
{
    constexpr auto interval = 15ms;
    std::vector<Timer::Clock::time_point> fireDates;
    auto timer = Timer::scheduledTimer(interval, true, [&](Timer& self) {
        fireDates.push_back(self.fireDate());
        if (fireDates.size() == 1) {
            // Hold the main thread past two more firings: they are skipped, not
            // run in a burst, and the next one stays on the grid.
            while (Timer::Clock::now() < fireDates.front() + 2 * interval + interval / 2) {
                std::this_thread::yield();
            }
        }
        if (fireDates.size() == 4) {
            self.invalidate();
        }
    });
    ASSERT_TRUE(runUntil([&] { return !timer->isValid(); }));
    runPast(3 * interval);
    ASSERT_EQ(fireDates.size(), 4u);
    // The two firings missed while the main thread was held are skipped, not
    // run in a burst; every firing stays on the grid of the first. (A loaded
    // machine may skip more, so only the grid and the minimum gap are fixed.)
    EXPECT_GE(fireDates[1] - fireDates[0], 3 * interval);
    for (std::size_t i = 1; i < fireDates.size(); ++i) {
        EXPECT_GT(fireDates[i], fireDates[i - 1]);
        EXPECT_EQ((fireDates[i] - fireDates[0]) % interval, Timer::Clock::duration::zero()) << i;
    }
}

TEST(Timer, InvalidatedTimerNeverFires)
{
    int fired = 0;
    auto onMain = Timer::scheduledTimer(10ms, false, [&](Timer&) { ++fired; });
    onMain->invalidate();
    EXPECT_FALSE(onMain->isValid());

    auto repeating = Timer::scheduledTimer(10ms, true, [&](Timer&) { ++fired; });
    std::thread other([&] { repeating->invalidate(); });
    other.join();

    runPast(50ms);
    EXPECT_EQ(fired, 0);
}

TEST(Timer, WeakTargetTimerStopsWhenTheTargetIsGone)
{
    struct Target {
        int ticks = 0;
        void tick(Timer&) { ++ticks; }
    };
    auto target = std::make_shared<Target>();
    auto timer = Timer::scheduledTimer(10ms, true, std::weak_ptr<Target>(target), &Target::tick);
    ASSERT_TRUE(runUntil([&] { return target->ticks >= 2; }));
    target.reset();
    EXPECT_TRUE(runUntil([&] { return !timer->isValid(); }));
}

TEST(Timer, FireRunsNowAndOnlyEndsAOneShotTimer)
{
    int oneShotRuns = 0;
    int repeatingRuns = 0;
    auto oneShot = Timer::scheduledTimer(1h, false, [&](Timer&) { ++oneShotRuns; });
    auto repeating = Timer::scheduledTimer(1h, true, [&](Timer&) { ++repeatingRuns; });
    repeating->setTolerance(5ms);
    EXPECT_EQ(repeating->tolerance(), 5ms);
    EXPECT_EQ(repeating->timeInterval(), 1h);

    oneShot->fire();
    repeating->fire();
    EXPECT_EQ(oneShotRuns, 1);
    EXPECT_EQ(repeatingRuns, 1);
    EXPECT_FALSE(oneShot->isValid());
    EXPECT_TRUE(repeating->isValid());
    oneShot->fire();
    EXPECT_EQ(oneShotRuns, 1);
    repeating->invalidate();
}
