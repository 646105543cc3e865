#include <KorvanaPlatform/AsynchronousOperation.h>
#include <KorvanaPlatform/BlockOperation.h>
#include <KorvanaPlatform/Operation.h>
#include <KorvanaPlatform/OperationQueue.h>
#include <KorvanaPlatform/ThreadPool.h>

#include "OperationQueueCore.h"
#include "support/OperationTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvana::platform {
namespace {

using testing::EventLog;
using testing::Gate;
using testing::kDeadline;
using Priority = Operation::QueuePriority;

/// Logs its label when it runs and "<label> completion" from its completion block.
std::shared_ptr<BlockOperation> recordingOperation(EventLog& log, const std::string& label)
{
    auto operation = BlockOperation::create([&log, label] { log.add(label); });
    operation->setCompletionBlock([&log, label] { log.add(label + " completion"); });
    return operation;
}

TEST(OperationQueue, NeverRunsMoreThanTheMaximumAtATime)
{
    const int poolSize = static_cast<int>(ThreadPool::size());
    for (const int maximum : {1, 2, 3, OperationQueue::defaultMaxConcurrentOperationCount}) {
        SCOPED_TRACE(maximum);
        const int expected = maximum < 0 ? poolSize : maximum;
        auto queue = OperationQueue::create("width");
        if (maximum != OperationQueue::defaultMaxConcurrentOperationCount) {
            queue->setMaxConcurrentOperationCount(maximum);
        }
        EXPECT_EQ(queue->maxConcurrentOperationCount(), maximum);

        std::mutex mutex;
        std::condition_variable reached;
        int inFlight = 0;
        int highest = 0;
        for (int index = 0; index < expected * 3; ++index) {
            queue->addOperation([&] {
                std::unique_lock lock(mutex);
                highest = std::max(highest, ++inFlight);
                reached.notify_all();
                // Hold on until the queue has shown its full width once, so a
                // queue that is too narrow or too wide becomes visible.
                reached.wait_for(lock, kDeadline, [&] { return highest >= expected; });
                --inFlight;
            });
        }
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(highest, expected);
    }
}

TEST(OperationQueue, SerialQueueRunsHighestPriorityFirstThenInOrderAdded)
{
    auto queue = OperationQueue::create("serial");
    queue->setMaxConcurrentOperationCount(1);
    queue->setSuspended(true);
    EventLog log;
    const std::vector<std::pair<std::string, Priority>> operations{
        {"normal 1", Priority::normal}, {"low", Priority::low},       {"high 1", Priority::high},
        {"normal 2", Priority::normal}, {"very high", Priority::veryHigh}, {"high 2", Priority::high},
        {"very low", Priority::veryLow},
    };
    for (const auto& [label, priority] : operations) {
        auto operation = BlockOperation::create([&log, label] { log.add(label); });
        operation->setQueuePriority(priority);
        queue->addOperation(operation);
    }
    EXPECT_EQ(queue->operationCount(), operations.size());

    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();

    EXPECT_EQ(log.events(), (std::vector<std::string>{"very high", "high 1", "high 2", "normal 1", "normal 2", "low", "very low"}));
}

/// One operation of an order case: added in the order listed, suspended, to
/// a queue of width 1.
struct OrderStep {
    std::string label;
    Priority priority = Priority::normal;
    bool barrier = false;
    /// The label of another step this one depends on.
    std::string waitsFor;
    /// Waits at a gate until every cancelled step has finished.
    bool holds = false;
    /// Cancelled while the holding step runs: it finishes ("<label> finished")
    /// without running and without waiting for the slot.
    bool cancelled = false;
};

struct OrderCase {
    std::string name;
    std::vector<OrderStep> steps;
    std::vector<std::string> expected;
};

TEST(OperationQueue, StartsInOrderOfPriorityThenAddingAcrossBarriersReadinessAndCancellation)
{
    const std::vector<OrderCase> cases{
        {"priorities mixed with the order added",
            {{"normal 1"}, {"low 1", Priority::low}, {"high 1", Priority::high}, {"normal 2"},
                {"very high", Priority::veryHigh}, {"high 2", Priority::high}, {"very low", Priority::veryLow},
                {"normal 3"}, {"low 2", Priority::low}},
            {"very high", "high 1", "high 2", "normal 1", "normal 2", "normal 3", "low 1", "low 2", "very low"}},
        {"a barrier between priorities",
            {{"low", Priority::low}, {"high", Priority::high}, {"barrier", Priority::normal, true},
                {"very low", Priority::veryLow}, {"very high", Priority::veryHigh}},
            {"high", "low", "barrier", "very high", "very low"}},
        {"a barrier first and one later",
            {{"barrier 1", Priority::normal, true}, {"low", Priority::low}, {"high", Priority::high},
                {"barrier 2", Priority::normal, true}, {"normal"}, {"very high", Priority::veryHigh}},
            {"barrier 1", "high", "low", "barrier 2", "very high", "normal"}},
        {"a waiting operation takes its rank once ready",
            {{"first waits", Priority::normal, false, "low 1"}, {"normal"}, {"low 1", Priority::low},
                {"low 2", Priority::low}, {"very high waits", Priority::veryHigh, false, "normal"}},
            {"normal", "very high waits", "low 1", "first waits", "low 2"}},
        {"a waiting operation behind a barrier",
            {{"waits", Priority::high, false, "low"}, {"low", Priority::low}, {"barrier", Priority::normal, true},
                {"after", Priority::veryHigh}},
            {"low", "waits", "barrier", "after"}},
        {"cancelled while the only slot is taken",
            {{"holder", Priority::veryHigh, false, {}, true}, {"normal 1"},
                {"cancelled 1", Priority::normal, false, {}, false, true}, {"high", Priority::high},
                {"cancelled 2", Priority::veryLow, false, "holder", false, true}, {"normal 2"}},
            {"cancelled 1 finished", "cancelled 2 finished", "holder", "high", "normal 1", "normal 2"}},
    };
    for (const auto& orderCase : cases) {
        SCOPED_TRACE(orderCase.name);
        auto queue = OperationQueue::create("order");
        queue->setMaxConcurrentOperationCount(1);
        queue->setSuspended(true);
        EventLog log;
        Gate entered;
        Gate release;
        std::map<std::string, std::shared_ptr<Operation>> byLabel;
        for (const auto& step : orderCase.steps) {
            if (step.barrier) {
                continue;
            }
            auto operation = BlockOperation::create([&log, &entered, &release, step] {
                if (step.holds) {
                    entered.open();
                    release.wait();
                }
                log.add(step.label);
            });
            operation->setQueuePriority(step.priority);
            byLabel[step.label] = operation;
        }
        for (const auto& step : orderCase.steps) {
            if (!step.waitsFor.empty()) {
                byLabel.at(step.label)->addDependency(byLabel.at(step.waitsFor));
            }
        }
        for (const auto& step : orderCase.steps) {
            if (step.barrier) {
                queue->addBarrierBlock([&log, label = step.label] { log.add(label); });
            } else {
                queue->addOperation(byLabel.at(step.label));
            }
        }
        queue->setSuspended(false);
        if (std::any_of(orderCase.steps.begin(), orderCase.steps.end(), [](const auto& step) { return step.holds; })) {
            ASSERT_TRUE(entered.wait());
            for (const auto& step : orderCase.steps) {
                if (step.cancelled) {
                    byLabel.at(step.label)->cancel();
                    EXPECT_TRUE(byLabel.at(step.label)->waitUntilFinished(kDeadline));
                    log.add(step.label + " finished");
                }
            }
            release.open();
        }
        queue->waitUntilAllOperationsAreFinished();
        EXPECT_EQ(log.events(), orderCase.expected);
    }
}

/// Counts how often it is asked whether it is ready.
class CountingOperation final : public Operation {
public:
    explicit CountingOperation(std::atomic<std::uint64_t>& questions) : questions_(questions) {}

    bool isReady() const override
    {
        ++questions_;
        return Operation::isReady();
    }

private:
    std::atomic<std::uint64_t>& questions_;
};

// Each start looks at the few operations that start next, not at every one
// waiting: a long queue is worked off in time linear in its length. Mixed
// priorities, one not ready until a later one ran, and additions while the
// only slot is taken are the paths a look might take.
TEST(OperationQueue, StartingAnOperationDoesNotCostMoreTheMoreWait)
{
    constexpr std::uint64_t count = 5'000;
    std::atomic<std::uint64_t> questions{0};
    auto core = std::make_shared<OperationQueueCore>("long");
    core->setMaxConcurrentOperationCount(1);

    Gate release;
    auto holder = BlockOperation::create([&release] { release.wait(); });
    core->add({holder}, false);
    std::vector<std::shared_ptr<Operation>> operations;
    constexpr std::array priorities{
        Priority::normal, Priority::low, Priority::high, Priority::normal, Priority::veryLow};
    for (std::uint64_t index = 0; index < count; ++index) {
        auto operation = std::make_shared<CountingOperation>(questions);
        operation->setQueuePriority(priorities[index % priorities.size()]);
        // Each one is its own addition, while the holder keeps the only slot.
        core->add({operation}, false);
        operations.push_back(std::move(operation));
    }
    operations.front()->addDependency(operations.back());
    const auto lookedAtWhileFull = core->entriesLookedAt();
    release.open();
    core->waitUntilEmpty();

    for (const auto& operation : operations) {
        EXPECT_TRUE(operation->isFinished());
    }
    EXPECT_LT(lookedAtWhileFull, count);
    const auto asked = core->entriesLookedAt() + questions.load();
    EXPECT_LT(asked, 20 * count) << core->entriesLookedAt() << " entries looked at, " << questions.load()
                                 << " readiness questions";
}

// An operation waiting for another one is not asked again and again while
// nothing it waits for changes; once that one finishes, the slot it frees goes
// to the waiting operation when it ranks first.
TEST(OperationQueue, TheSlotAFinishedOperationFreesGoesToItsDependentOfHigherPriority)
{
    auto queue = OperationQueue::create("serial");
    queue->setMaxConcurrentOperationCount(1);
    queue->setSuspended(true);
    EventLog log;
    auto first = recordingOperation(log, "first");
    auto dependent = BlockOperation::create([&log] { log.add("dependent"); });
    dependent->setQueuePriority(Priority::veryHigh);
    dependent->addDependency(first);
    auto later = BlockOperation::create([&log] { log.add("later"); });
    queue->addOperations({first, dependent, later}, false);
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    // The completion block runs on its own after the queue is done with it.
    ASSERT_TRUE(log.waitForCount(4));

    auto events = log.events();
    std::erase(events, "first completion");
    EXPECT_EQ(events, (std::vector<std::string>{"first", "dependent", "later"}));
}

TEST(OperationQueue, DependencyAddedToAWaitingOperationAcrossQueuesHoldsItBack)
{
    auto first = OperationQueue::create("first");
    auto second = OperationQueue::create("second");
    second->setMaxConcurrentOperationCount(1);
    EventLog log;
    Gate gate;
    auto blocker = BlockOperation::create([&] {
        gate.wait();
        log.add("blocker");
    });
    first->addOperation(blocker);

    second->setSuspended(true);
    auto dependent = recordingOperation(log, "dependent");
    second->addOperation(dependent);
    dependent->addDependency(blocker);
    // On the serial queue the probe comes after the dependent; it can only run
    // first when the dependent is not ready.
    auto probe = recordingOperation(log, "probe");
    second->addOperation(probe);
    second->setSuspended(false);

    probe->waitUntilFinished();
    EXPECT_FALSE(dependent->isExecuting() || dependent->isFinished());
    gate.open();
    second->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(log.waitForCount(5));

    auto events = log.events();
    const auto position = [&](const std::string& event) {
        return std::find(events.begin(), events.end(), event) - events.begin();
    };
    EXPECT_LT(position("blocker"), position("dependent"));
    EXPECT_EQ(log.countOf("dependent completion"), 1u);
    first->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, CancelledDependencyStillHoldsItsDependentUntilItFinished)
{
    auto held = OperationQueue::create("held");
    held->setSuspended(true);
    auto runner = OperationQueue::create("runner");
    runner->setMaxConcurrentOperationCount(1);
    EventLog log;
    auto cancelled = recordingOperation(log, "cancelled");
    held->addOperation(cancelled);
    cancelled->cancel();
    auto dependent = recordingOperation(log, "dependent");
    dependent->addDependency(cancelled);
    runner->addOperation(dependent);
    auto probe = recordingOperation(log, "probe");
    runner->addOperation(probe);

    // The cancelled dependency has not finished yet: its queue is suspended.
    probe->waitUntilFinished();
    EXPECT_FALSE(dependent->isExecuting() || dependent->isFinished());

    held->setSuspended(false);
    runner->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(log.waitForCount(5));
    EXPECT_EQ(log.countOf("cancelled"), 0u);
    EXPECT_EQ(log.countOf("cancelled completion"), 1u);
    EXPECT_EQ(log.countOf("dependent"), 1u);
    held->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, CancelledOperationsFinishWithoutRunningAndWithoutWaitingForASlot)
{
    auto queue = OperationQueue::create("cancel");
    queue->setMaxConcurrentOperationCount(1);
    EventLog log;
    Gate entered;
    Gate gate;
    std::atomic<bool> sawCancel{false};
    std::weak_ptr<Operation> self;
    auto running = BlockOperation::create([&] {
        entered.open();
        gate.wait();
        sawCancel = self.lock()->isCancelled();
    });
    self = running;
    queue->addOperation(running);
    ASSERT_TRUE(entered.wait());

    std::vector<std::shared_ptr<Operation>> waiting;
    for (int index = 0; index < 5; ++index) {
        waiting.push_back(recordingOperation(log, "waiting"));
    }
    // One of them also waits for the running one: cancelled, it no longer does.
    waiting.back()->addDependency(running);
    queue->addOperations(waiting, false);
    EXPECT_EQ(queue->operationCount(), 6u);

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t lastCount = queue->operationCount();
    queue->setOperationCountObserver([&](std::size_t count) {
        std::lock_guard lock(mutex);
        lastCount = count;
        changed.notify_all();
    });

    queue->cancelAllOperations();
    {
        // Only the running one is left, while it is still held at the gate.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] { return lastCount == 1; }));
    }
    for (const auto& operation : waiting) {
        EXPECT_TRUE(operation->isFinished());
    }

    gate.open();
    queue->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(log.waitForCount(5));
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(log.countOf("waiting"), 0u);
    EXPECT_EQ(log.countOf("waiting completion"), 5u);
    EXPECT_EQ(queue->operationCount(), 0u);
}

TEST(OperationQueue, SuspensionLetsRunningWorkEndAndHoldsNewStartsUntilResumed)
{
    auto queue = OperationQueue::create("suspend");
    EventLog log;
    Gate entered;
    Gate gate;
    auto running = BlockOperation::create([&] {
        entered.open();
        gate.wait();
        log.add("running");
    });
    queue->addOperation(running);
    ASSERT_TRUE(entered.wait());

    queue->setSuspended(true);
    EXPECT_TRUE(queue->isSuspended());
    auto held = recordingOperation(log, "held");
    queue->addOperation(held);
    gate.open();
    running->waitUntilFinished();
    EXPECT_FALSE(held->isExecuting() || held->isFinished());
    EXPECT_EQ(queue->operations().back(), held);

    log.add("resume");
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(log.waitForCount(4));
    EXPECT_EQ(log.events(), (std::vector<std::string>{"running", "resume", "held", "held completion"}));
}

TEST(OperationQueue, AddOperationsCanWaitUntilAllFinished)
{
    auto queue = OperationQueue::create("batch");
    std::atomic<int> runs{0};
    std::vector<std::shared_ptr<Operation>> operations;
    for (int index = 0; index < 8; ++index) {
        operations.push_back(BlockOperation::create([&] { ++runs; }));
    }
    operations[3]->addDependency(operations[7]);

    queue->addOperations(operations, true);

    EXPECT_EQ(runs.load(), 8);
    for (const auto& operation : operations) {
        EXPECT_TRUE(operation->isFinished());
    }
}

TEST(OperationQueue, CurrentIsTheQueueOfTheRunningOperationAndNoneElsewhere)
{
    auto outer = OperationQueue::create("outer");
    auto inner = OperationQueue::create("inner");
    std::shared_ptr<OperationQueue> seenOuter;
    std::shared_ptr<OperationQueue> seenInner;
    std::shared_ptr<OperationQueue> seenAfterInner;
    std::vector<std::shared_ptr<Operation>> operations{BlockOperation::create([&] {
        seenOuter = OperationQueue::current();
        // An operation run from inside another one's block sees its own
        // queue, and the outer queue again once it has returned.
        inner->addOperations({BlockOperation::create([&] { seenInner = OperationQueue::current(); })}, true);
        seenAfterInner = OperationQueue::current();
    })};

    outer->addOperations(operations, true);

    EXPECT_EQ(seenOuter, outer);
    EXPECT_EQ(seenInner, inner);
    EXPECT_EQ(seenAfterInner, outer);
    EXPECT_EQ(OperationQueue::current(), nullptr);
}

TEST(OperationQueue, CountObserverSeesEveryChangeInOrderAndEmptinessOncePerBatch)
{
    auto queue = OperationQueue::create("observed");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> counts;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    queue->setOperationCountObserver([&](std::size_t count) {
        if (++inside > 1) {
            overlapped = true;
        }
        {
            std::lock_guard lock(mutex);
            counts.push_back(count);
            changed.notify_all();
        }
        --inside;
    });

    constexpr int batches = 3;
    for (int batch = 1; batch <= batches; ++batch) {
        Gate gate;
        for (int index = 0; index < 4; ++index) {
            queue->addOperation([&] { gate.wait(); });
        }
        gate.open();
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] {
            return std::count(counts.begin(), counts.end(), 0u) == batch;
        }));
    }

    queue->waitUntilAllOperationsAreFinished();
    const std::vector<std::size_t> batch{1, 2, 3, 4, 3, 2, 1, 0};
    std::vector<std::size_t> expected;
    for (int index = 0; index < batches; ++index) {
        expected.insert(expected.end(), batch.begin(), batch.end());
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(counts, expected);
    EXPECT_FALSE(overlapped);
}

TEST(OperationQueue, CountObserverMayRefillTheQueueWhenItRunsEmpty)
{
    auto queue = OperationQueue::create("refill");
    std::atomic<int> refills{0};
    Gate done;
    queue->setOperationCountObserver([&](std::size_t count) {
        if (count != 0) {
            return;
        }
        if (++refills < 3) {
            queue->addOperation([] {});
        } else {
            done.open();
        }
    });
    queue->addOperation([] {});

    ASSERT_TRUE(done.wait());
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(refills.load(), 3);
}

TEST(OperationQueue, BarrierWaitsForEarlierOperationsAndHoldsBackLaterOnes)
{
    auto queue = OperationQueue::create("barrier");
    EventLog log;
    Gate gate;
    queue->addOperation([&] {
        gate.wait();
        log.add("before");
    });
    queue->addBarrierBlock([&] { log.add("barrier"); });
    auto after = recordingOperation(log, "after");
    queue->addOperation(after);
    gate.open();

    queue->waitUntilAllOperationsAreFinished();
    ASSERT_TRUE(log.waitForCount(4));
    auto events = log.events();
    std::erase(events, "after completion");
    EXPECT_EQ(events, (std::vector<std::string>{"before", "barrier", "after"}));
}

TEST(OperationQueue, RejectsAnOperationThatIsQueuedOrFinished)
{
    auto queue = OperationQueue::create("strict");
    auto other = OperationQueue::create("other");
    queue->setSuspended(true);
    auto queued = BlockOperation::create([] {});
    queue->addOperation(queued);
    EXPECT_THROW(queue->addOperation(queued), std::invalid_argument);
    EXPECT_THROW(other->addOperation(queued), std::invalid_argument);

    // A failing batch adds nothing.
    auto fresh = BlockOperation::create([] {});
    EXPECT_THROW(other->addOperations({fresh, fresh}, false), std::invalid_argument);
    EXPECT_EQ(other->operationCount(), 0u);
    EXPECT_THROW(queue->setMaxConcurrentOperationCount(-2), std::invalid_argument);

    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_THROW(other->addOperation(queued), std::invalid_argument);
    other->addOperation(fresh);
    other->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueue, KeepsRunningItsOperationsAfterTheQueueIsGone)
{
    EventLog log;
    Gate gate;
    auto queue = OperationQueue::create("gone");
    queue->setMaxConcurrentOperationCount(1);
    queue->addOperation([&] { gate.wait(); });
    auto last = recordingOperation(log, "last");
    queue->addOperation(last);

    queue.reset();
    gate.open();

    EXPECT_TRUE(last->waitUntilFinished(kDeadline));
    ASSERT_TRUE(log.waitForCount(2));
    EXPECT_EQ(log.countOf("last completion"), 1u);
}

/// Adds a child to the queue it runs on and finishes when the child has run.
class ParentOfOneChild final : public AsynchronousOperation {
public:
    std::shared_ptr<OperationQueue> ranOn;

protected:
    void main() override
    {
        ranOn = OperationQueue::current();
        auto child = BlockOperation::create([] {});
        child->setCompletionBlock([this] { finish(); });
        if (ranOn) {
            ranOn->addOperation(child);
        } else {
            finish();
        }
    }
};

TEST(OperationQueue, WaitingAsynchronousParentsLeaveTheirThreadsToTheirChildrenUnderTheDefaultLimit)
{
    EXPECT_EQ(OperationQueue::current(), nullptr);
    auto queue = OperationQueue::create("parents");
    // More parents than the pool has threads: were a waiting parent to hold
    // its slot, the children would never start.
    std::vector<std::shared_ptr<ParentOfOneChild>> parents;
    for (std::size_t index = 0; index < ThreadPool::size() * 3 + 1; ++index) {
        parents.push_back(std::make_shared<ParentOfOneChild>());
        queue->addOperation(parents.back());
    }
    for (const auto& parent : parents) {
        ASSERT_TRUE(parent->waitUntilFinished(kDeadline));
        EXPECT_EQ(parent->ranOn, queue);
    }
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue->operationCount(), 0u);
}

/// Notes, after its default `start()` has returned, that it has: the
/// operation after it in a serial queue looks.
class StartNoting : public Operation {
public:
    StartNoting(std::shared_ptr<StartNoting> previous, std::mutex& mutex, std::vector<std::thread::id>& threads)
        : previous_(std::move(previous))
        , mutex_(mutex)
        , threads_(threads)
    {
    }

    void start() override
    {
        Operation::start();
        returned = true;
    }

    void main() override
    {
        startedAfterPrevious = !previous_ || previous_->returned.load();
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
    }

    std::atomic<bool> returned{false};
    bool startedAfterPrevious = false;

private:
    const std::shared_ptr<StartNoting> previous_;
    std::mutex& mutex_;
    std::vector<std::thread::id>& threads_;
};

// A finished operation hands the slot it frees to the next one on its own
// worker, as a continuation: the next starts only once the finished one's
// start() has returned, on the same worker (no other is woken for it while
// this one is about to be free), and the queue keeps its order and width.
TEST(OperationQueue, TheNextOperationRunsOnTheWorkerTheFinishedOneFreesAfterItReturned)
{
    auto queue = OperationQueue::create("hand-over");
    queue->setMaxConcurrentOperationCount(1);
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::vector<std::shared_ptr<StartNoting>> chain;
    for (int index = 0; index < 12; ++index) {
        chain.push_back(std::make_shared<StartNoting>(chain.empty() ? nullptr : chain.back(), mutex, threads));
    }
    queue->addOperations({chain.begin(), chain.end()}, false);
    queue->waitUntilAllOperationsAreFinished();
    for (std::size_t index = 0; index < chain.size(); ++index) {
        EXPECT_TRUE(chain[index]->startedAfterPrevious) << index;
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(threads.size(), chain.size());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), static_cast<long>(threads.size()));

    // An operation whose dependency in another queue finished starts as well,
    // beside the one its own queue hands over.
    auto other = OperationQueue::create("hand-over, other");
    EventLog log;
    auto first = recordingOperation(log, "first");
    auto sameQueue = recordingOperation(log, "same queue");
    auto dependent = recordingOperation(log, "dependent");
    dependent->addDependency(first);
    other->addOperation(dependent);
    queue->addOperations({first, sameQueue}, false);
    ASSERT_TRUE(log.waitForCount(6));
    queue->waitUntilAllOperationsAreFinished();
    other->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log.events().front(), "first");
    EXPECT_EQ(log.countOf("same queue"), 1u);
    EXPECT_EQ(log.countOf("dependent"), 1u);
}

// Finishes on its worker while the thread adding it looks at it again: once
// the queue has told that thread of the added operations, its next look at
// this one waits until the operation has finished and left the queue (the
// worker is then held in the count observer, before it hands its slot on).
class FinishingWhileLookedAt : public StartNoting {
public:
    FinishingWhileLookedAt(
        std::thread::id adder, const Gate& removed, std::mutex& mutex, std::vector<std::thread::id>& threads)
        : StartNoting(nullptr, mutex, threads)
        , adder_(adder)
        , removed_(removed)
    {
    }

    bool isFinished() const override
    {
        if (std::this_thread::get_id() == adder_ && armed.load()) {
            removed_.wait();
        }
        return StartNoting::isFinished();
    }

    std::atomic<bool> armed{false};

private:
    const std::thread::id adder_;
    const Gate& removed_;
};

// Reports finished from its second look on, without ever having run.
class FinishedOnItsOwn : public Operation {
public:
    bool isFinished() const override { return looks_.fetch_add(1) > 0 || Operation::isFinished(); }
    void main() override { ran = true; }

    std::atomic<bool> ran{false};

private:
    mutable std::atomic<int> looks_{0};
};

// The thread that adds operations looks at them once more afterwards, for one
// that finished on its own meanwhile. One the queue started and that has just
// finished is not its business: the worker that ran it hands the slot on, so
// the next operation still starts there and only after the first returned.
// One that finished on its own before it ran still leaves the queue.
TEST(OperationQueue, AddingLeavesTheHandOverOfAStartedOperationToItsWorker)
{
    auto queue = OperationQueue::create("hand-over while adding");
    queue->setMaxConcurrentOperationCount(1);
    const auto adder = std::this_thread::get_id();
    Gate removed;
    Gate added;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    auto first = std::make_shared<FinishingWhileLookedAt>(adder, removed, mutex, threads);
    auto second = std::make_shared<StartNoting>(first, mutex, threads);
    std::atomic<bool> addedInTime{false};
    queue->setOperationCountObserver([&](std::size_t count) {
        if (std::this_thread::get_id() == adder) {
            first->armed = true;
            return;
        }
        if (count == 1) {
            removed.open();
            addedInTime = added.wait();
        }
    });
    queue->addOperations({first, second}, false);
    added.open();
    queue->waitUntilAllOperationsAreFinished();
    queue->setOperationCountObserver(nullptr);
    EXPECT_TRUE(removed.isOpen());
    EXPECT_TRUE(addedInTime.load());
    EXPECT_TRUE(second->startedAfterPrevious);
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(threads.size(), 2u);
        EXPECT_EQ(threads.front(), threads.back());
    }

    Gate emptied;
    queue->setOperationCountObserver([&emptied](std::size_t count) {
        if (count == 0) {
            emptied.open();
        }
    });
    auto onItsOwn = std::make_shared<FinishedOnItsOwn>();
    queue->addOperation(onItsOwn);
    ASSERT_TRUE(emptied.wait()) << "an operation finished before it ran stayed in the queue";
    queue->setOperationCountObserver(nullptr);
    EXPECT_FALSE(onItsOwn->ran.load());
}

} // namespace
} // namespace korvana::platform
