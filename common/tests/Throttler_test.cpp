#include <KorvanaCommon/Throttler.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using korvana::common::Throttler;
using korvana::platform::DispatchQueue;
using korvana::platform::ManualClock;
using namespace std::chrono_literals;

namespace {

// A throttler on a serial queue with a manual clock, and a log of the blocks
// that ran. `settle()` waits until every block submitted so far has run.
class ThrottlerTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<DispatchQueue> queue = DispatchQueue::create("ThrottlerTest");
    std::unique_ptr<Throttler> throttler = std::make_unique<Throttler>(200ms, queue, clock);

    std::mutex mutex;
    std::vector<std::string> ran;

    std::function<void()> record(std::string name)
    {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex);
            ran.push_back(name);
        };
    }

    void settle() { queue->sync([] {}); }

    std::vector<std::string> runs()
    {
        settle();
        std::lock_guard lock(mutex);
        return ran;
    }

    std::chrono::steady_clock::duration pendingDelay() const { return *clock->nextDeadline() - clock->now(); }
};

} // namespace

TEST_F(ThrottlerTest, FirstCallRunsAtOnce)
{
    throttler->throttle(record("first"));
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_EQ(runs(), std::vector<std::string>{"first"});
}

TEST_F(ThrottlerTest, CallSoonAfterARunWaitsTheFullDelayFromThatCall)
{
    throttler->throttle(record("a"));
    settle();
    clock->advance(50ms);
    throttler->throttle(record("b"));
    ASSERT_EQ(clock->pendingCount(), 1u);
    EXPECT_EQ(pendingDelay(), 200ms); // full delay, not the 150 ms left of it

    clock->advance(199ms);
    EXPECT_EQ(runs(), std::vector<std::string>{"a"});
    clock->advance(1ms);
    EXPECT_EQ(runs(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ThrottlerTest, BurstAfterARunRunsOnlyTheLastBlockOnce)
{
    throttler->throttle(record("a"));
    settle();
    clock->advance(10ms);
    throttler->throttle(record("b1"));
    clock->advance(40ms);
    throttler->throttle(record("b2"));
    clock->advance(40ms);
    throttler->throttle(record("b3"));

    // b1 and b2 come due first but were replaced; b3 waits 200 ms from its call.
    clock->advance(199ms);
    EXPECT_EQ(runs(), std::vector<std::string>{"a"});
    clock->advance(1ms);
    EXPECT_EQ(runs(), (std::vector<std::string>{"a", "b3"}));
    clock->advance(1s);
    EXPECT_EQ(runs(), (std::vector<std::string>{"a", "b3"}));
}

TEST_F(ThrottlerTest, CallExactlyTheMinimumDelayAfterARunStillWaits)
{
    throttler->throttle(record("a"));
    settle();
    clock->advance(200ms);
    throttler->throttle(record("b"));
    EXPECT_EQ(clock->pendingCount(), 1u);
    EXPECT_EQ(pendingDelay(), 200ms);

    // Once more than the minimum delay has passed since the last run, a call
    // runs at once again.
    clock->advance(200ms);
    settle();
    clock->advance(201ms);
    throttler->throttle(record("c"));
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_EQ(runs(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ThrottlerTest, PendingBlockStillRunsAfterTheThrottlerIsGone)
{
    throttler->throttle(record("a"));
    settle();
    throttler->throttle(record("b"));
    throttler.reset();
    clock->advance(1s);
    EXPECT_EQ(runs(), (std::vector<std::string>{"a", "b"}));
}

TEST(ThrottlerSystemClock, RunsOnItsQueueWithTheRealClock)
{
    const auto queue = DispatchQueue::create("ThrottlerSystemClock");
    Throttler throttler(20ms, queue);
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
    bool onQueue = true;
    const auto block = [&] {
        std::lock_guard lock(mutex);
        onQueue = onQueue && queue->isCurrent();
        ++runs;
        changed.notify_all();
    };
    throttler.throttle(block);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return runs == 1; }));
    }
    throttler.throttle(block); // within 20 ms of the run: held back, then runs
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return runs == 2; }));
    EXPECT_TRUE(onQueue);
}
