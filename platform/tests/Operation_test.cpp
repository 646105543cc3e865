/*
 * Operations are driven here through their whole life, partly by calling `start()` directly and
 * partly through a queue. Callbacks on other threads write to an `EventLog`, and a test waits for
 * the expected number of events before it compares them, since an operation can be finished before
 * its completion block has run. Two local subclasses stay executing after the call that began
 * them: one ends through `finish()`, the other keeps its own state and must announce each change
 * to its base.
 */
#include <KorvanaPlatform/AsynchronousOperation.h>
#include <KorvanaPlatform/BlockOperation.h>
#include <KorvanaPlatform/Operation.h>
#include <KorvanaPlatform/OperationQueue.h>
#include <KorvanaPlatform/ThreadPool.h>

#include "support/OperationTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvana::platform {
namespace {

using testing::EventLog;
using testing::Gate;
using testing::kDeadline;

TEST(BlockOperation, StartedDirectlyRunsItsBlocksInOrderThenTheCompletionOnAPoolThread)
{
    EventLog log;
    auto operation = BlockOperation::create([&] { log.add("first"); });
    operation->addExecutionBlock([&] { log.add("second"); });
    operation->setCompletionBlock([&] { log.add(ThreadPool::isWorkerThread() ? "completion on pool" : "completion elsewhere"); });

    operation->start();

    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    // Finishing is final: a block added now would have no run left to belong to, so both a late
    // block and a second start throw.
    EXPECT_THROW(operation->addExecutionBlock([] {}), std::logic_error);
    EXPECT_THROW(operation->start(), std::logic_error);
    // `start()` runs the two blocks before it returns, but the completion goes to a pool thread
    // and may still be pending here.
    ASSERT_TRUE(log.waitForCount(3));
    EXPECT_EQ(log.events(), (std::vector<std::string>{"first", "second", "completion on pool"}));
}

TEST(Operation, CancelledBeforeStartSkipsMainAndStillFinishesOnce)
{
    std::atomic<int> mainRuns{0};
    EventLog log;
    auto operation = BlockOperation::create([&] { ++mainRuns; });
    operation->setCompletionBlock([&] { log.add("completion"); });

    operation->cancel();
    operation->cancel();
    // With no dependencies, a cancelled operation counts as ready. It still needs `start()` to
    // reach finished, which then skips the block.
    EXPECT_TRUE(operation->isReady());
    operation->start();

    EXPECT_TRUE(operation->isFinished());
    EXPECT_TRUE(operation->waitUntilFinished(kDeadline));
    ASSERT_TRUE(log.waitForCount(1));
    EXPECT_EQ(mainRuns.load(), 0);
    EXPECT_EQ(log.events(), std::vector<std::string>{"completion"});
}

TEST(Operation, DependenciesDecideReadinessAndRejectNullOrSelf)
{
    auto first = BlockOperation::create([] {});
    auto second = BlockOperation::create([] {});
    auto dependent = BlockOperation::create([] {});
    dependent->addDependency(first);
    dependent->addDependency(second);
    // Adding the same dependency twice keeps one entry: three calls leave a size of 2.
    dependent->addDependency(first);
    EXPECT_EQ(dependent->dependencies().size(), 2u);
    EXPECT_FALSE(dependent->isReady());

    first->start();
    EXPECT_FALSE(dependent->isReady());
    // `second` never ran. Dropping it leaves just `first`, which has finished, so readiness
    // follows without another start.
    dependent->removeDependency(second);
    EXPECT_TRUE(dependent->isReady());

    EXPECT_THROW(dependent->addDependency(dependent), std::invalid_argument);
    EXPECT_THROW(dependent->addDependency(nullptr), std::invalid_argument);
}

/// Finishes when the test says so, from the test's thread.
class LaterOperation : public AsynchronousOperation {
public:
    explicit LaterOperation(EventLog& log, std::string label)
        : log_(log)
        , label_(std::move(label))
    {
    }

    void complete()
    {
        // Logged before `finish()`, because finishing frees the queue's slot: "next" or the
        // completion could otherwise get into the log ahead of this event.
        log_.add(label_ + " done");
        finish();
    }

    Gate began;

protected:
    // Returning from here does not finish the operation; it stays executing until `complete()` is
    // called.
    void main() override
    {
        log_.add(label_ + " began");
        began.open();
    }

private:
    // Held by reference, so the log must outlive the operation.
    EventLog& log_;
    std::string label_;
};

TEST(AsynchronousOperation, HoldsItsSlotUntilFinishedFromAnotherThread)
{
    EventLog log;
    auto queue = OperationQueue::create("async");
    // With a single slot, "next" can run only after `later` gives its slot up.
    queue->setMaxConcurrentOperationCount(1);
    auto later = std::make_shared<LaterOperation>(log, "later");
    std::atomic<int> completions{0};
    later->setCompletionBlock([&] {
        ++completions;
        log.add("completion");
    });
    queue->addOperation(later);
    queue->addOperation([&] { log.add("next"); });

    ASSERT_TRUE(later->began.wait());
    EXPECT_TRUE(later->isAsynchronous());
    EXPECT_TRUE(later->isExecuting());
    EXPECT_EQ(later->state(), AsynchronousOperation::State::executing);

    std::thread finisher([&] { later->complete(); });
    finisher.join();
    queue->waitUntilAllOperationsAreFinished();
    // The four events are "later began", "later done", "completion" and "next". The last two come
    // from independent work and may swap, so the checks below fix the position of the first two
    // alone.
    ASSERT_TRUE(log.waitForCount(4));

    EXPECT_EQ(later->state(), AsynchronousOperation::State::finished);
    EXPECT_EQ(completions.load(), 1);
    const auto events = log.events();
    EXPECT_EQ(events.front(), "later began");
    EXPECT_EQ(events.at(1), "later done");
    EXPECT_EQ(log.countOf("next"), 1u);
}

/// Behaves like an engine operation that keeps its own state: `start()` only
/// marks it executing (the work happens elsewhere) and `cancel()` finishes it
/// at once, whether or not a queue has started it.
class SelfManagedOperation : public Operation {
public:
    enum class State { ready, executing, finished };

    bool isAsynchronous() const override { return true; }
    bool isExecuting() const override { return state() == State::executing; }
    bool isFinished() const override { return state() == State::finished; }
    // The base adds its own conditions, such as unfinished dependencies, to this state.
    bool isReady() const override { return state() == State::ready && Operation::isReady(); }

    void start() override
    {
        if (state() != State::executing) {
            setState(State::executing);
        }
        started.open();
    }

    void cancel() override
    {
        Operation::cancel();
        setState(State::finished);
    }

    State state() const
    {
        std::lock_guard lock(mutex_);
        return state_;
    }

    Gate started;

private:
    void setState(State state)
    {
        {
            std::lock_guard lock(mutex_);
            state_ = state;
        }
        // Called after the lock is released: a state query made during the notification takes the
        // same mutex, which is not recursive, and would deadlock. Without this call the base would
        // not learn that the overridden queries now answer differently.
        notifyStateChanged();
    }

    mutable std::mutex mutex_;
    State state_ = State::ready;
};

TEST(AsynchronousOperation, SubclassWithItsOwnStateFinishesOnCancelEvenInASuspendedQueue)
{
    auto queue = OperationQueue::create("own state");
    // Suspended, the queue does not start `waiting`, so its cancellation alone has to finish it
    // and take it out of the count.
    queue->setSuspended(true);
    std::vector<std::size_t> counts;
    std::mutex countsMutex;
    queue->setOperationCountObserver([&](std::size_t count) {
        std::lock_guard lock(countsMutex);
        counts.push_back(count);
    });
    auto waiting = std::make_shared<SelfManagedOperation>();
    auto running = std::make_shared<SelfManagedOperation>();
    std::atomic<int> completions{0};
    EventLog log;
    for (const auto& operation : {waiting, running}) {
        operation->setCompletionBlock([&] {
            ++completions;
            log.add("completion");
        });
    }
    queue->addOperation(waiting);

    waiting->cancel();
    EXPECT_TRUE(waiting->waitUntilFinished(kDeadline));
    EXPECT_EQ(queue->operationCount(), 0u);

    queue->setSuspended(false);
    queue->addOperation(running);
    ASSERT_TRUE(running->started.wait());
    EXPECT_EQ(running->state(), SelfManagedOperation::State::executing);
    EXPECT_EQ(queue->operationCount(), 1u);
    running->cancel();
    queue->waitUntilAllOperationsAreFinished();

    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(completions.load(), 2);
    std::lock_guard lock(countsMutex);
    // Adding `waiting` gives 1 and cancelling it 0; adding `running` gives 1 and cancelling it 0.
    // A repeated notification that changed no count would show up here as an extra entry.
    EXPECT_EQ(counts, (std::vector<std::size_t>{1, 0, 1, 0}));
}

} // namespace
} // namespace korvana::platform
