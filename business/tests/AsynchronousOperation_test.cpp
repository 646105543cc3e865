/*
 * Tests operations whose work outlives their main() and containers that build child operations,
 * driving them through queues or by calling start() directly. Test operations either stay
 * executing until a test calls setResult(), or post a prepared result to a pool thread. The tests
 * then compare flags, status, result and dependency lists at points fixed by waitForMain(),
 * waitUntilFinished() or a drained queue. Those waits have to come before the checks, because
 * queue and pool threads change the same operations concurrently. Dependencies, failures and
 * cancellation decide which operations run, and a test releases the ones it holds back before it
 * waits for the whole queue.
 */
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/operations/AsynchronousOperation.h>

#include <KorvanaPlatform/BlockOperation.h>
#include <KorvanaPlatform/OperationQueue.h>
#include <KorvanaPlatform/ThreadPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using platform::Operation;
using platform::OperationQueue;

// Upper limit for one wait, not a delay: a wait returns as soon as its condition holds, and
// running into the limit fails the test instead of hanging it.
constexpr auto operationDeadline = 20s;

/// Its work is to wait until the test (or a pool thread, with `autoResult`)
/// sets its result.
template <class T>
class HeldOperation final : public AsynchronousOperation<T> {
public:
    // Without `autoResult` the operation keeps executing after main() returns. A plain value
    // converts implicitly, so ("succeeds", 7) prepares a successful result of 7.
    explicit HeldOperation(std::string label, std::optional<common::Result<T, BusinessError>> autoResult = std::nullopt)
        : autoResult_(std::move(autoResult))
    {
        this->setName(std::move(label));
    }

    // Atomic because tests read it without taking `mutex_` while another thread may be in main().
    std::atomic<int> mainCalls{0};

    /// Waits until `main()` ran.
    bool waitForMain()
    {
        // main() raises the counter under the same mutex, so the wake-up cannot slip in between
        // the predicate check and the sleep. If main() has already run, this returns at once.
        std::unique_lock lock(mutex_);
        return mainRan_.wait_for(lock, operationDeadline, [this] { return mainCalls.load() > 0; });
    }

    void main() override
    {
        AsynchronousOperation<T>::main();
        {
            std::lock_guard lock(mutex_);
            ++mainCalls;
            mainRan_.notify_all();
        }
        // The posted task owns a shared_ptr to the operation and its own copy of the result, so it
        // stays valid even if the test lets go first. shared_from_this() requires that the
        // operation was created through a shared_ptr.
        if (autoResult_) {
            // Finished later, from another thread: the queue's thread is free
            // meanwhile.
            platform::ThreadPool::post([self = std::static_pointer_cast<HeldOperation>(this->shared_from_this()),
                                        result = *autoResult_] { self->setResult(result); });
        }
    }

private:
    std::optional<common::Result<T, BusinessError>> autoResult_;
    std::mutex mutex_;
    std::condition_variable mainRan_;
};

using IntOperation = HeldOperation<int>;
using TextOperation = HeldOperation<std::string>;

/// A queue that runs one operation at a time, so that what it skips shows.
std::shared_ptr<OperationQueue> serialQueue()
{
    auto queue = OperationQueue::create("operations test");
    queue->setMaxConcurrentOperationCount(1);
    return queue;
}

/// Runs a plain operation on `queue` and waits for it: everything the queue
/// could start before it has been looked at by then.
void drainOperations(const std::shared_ptr<OperationQueue>& queue)
{
    // The tests drain only while no held operation is executing; on a serial queue the marker
    // needs the single slot to run.
    const auto marker = platform::BlockOperation::create([] {});
    queue->addOperation(marker);
    // A fatal assertion in a helper leaves only the helper, so the calling test carries on after a
    // failure here.
    ASSERT_TRUE(marker->waitUntilFinished(operationDeadline));
}

TEST(AsynchronousOperation, LifecycleOnARealQueue)
{
    // Snapshot of everything the table compares. The expected rows are filled by position, so the
    // order of the fields must match them.
    struct Observed {
        bool ready;
        bool executing;
        bool finished;
        bool failed;
        bool cancelled;
        OperationStatus status;
        std::optional<std::string> error; // none: success
    };
    // The getters are called one after another, not as one atomic read, so a scenario must return
    // its operation in a state that no other thread is still changing.
    const auto observe = [](const AsynchronousOperation<int>& operation) {
        const auto result = operation.result();
        return Observed{operation.isReady(), operation.isExecuting(), operation.isFinished(), operation.isFailed(),
                        operation.isCancelled(), operation.operationStatus(),
                        result ? std::nullopt : std::optional<std::string>(result.error().description())};
    };
    // result() reports this error as long as no result was set, which covers the fresh, waiting,
    // started and cancelled rows.
    const std::string didNotFinish = BusinessError::unsupported("operation did not finish").description();
    const std::string lost = BusinessError::unsupported("lost").description();

    struct Case {
        const char* name;
        /// Returns the operation to look at once the queue is idle.
        std::function<std::shared_ptr<IntOperation>(const std::shared_ptr<OperationQueue>&)> scenario;
        Observed expected;
    };
    const std::vector<Case> cases = {
        {"fresh",
         [](const auto&) { return std::make_shared<IntOperation>("fresh"); },
         {true, false, false, false, false, OperationStatus::ready, didNotFinish}},
        {"waits for an unfinished dependency",
         [](const auto& queue) {
             // The dependency is never put on the queue, so nothing starts it and the waiting
             // operation cannot become ready. The cleanup after the checks finds it again through
             // unfinishedDependencies().
             auto dependency = std::make_shared<IntOperation>("dependency");
             auto waiting = std::make_shared<IntOperation>("waiting");
             waiting->addDependency(dependency);
             queue->addOperation(waiting);
             // The marker was added after the waiting operation, so its finishing shows that the
             // queue passed over the one that was not ready.
             drainOperations(queue);
             return waiting;
         },
         {false, false, false, false, false, OperationStatus::ready, didNotFinish}},
        {"started by the queue",
         [](const auto& queue) {
             auto operation = std::make_shared<IntOperation>("started");
             queue->addOperation(operation);
             // Without this wait the snapshot could still show the status as ready. EXPECT is used
             // because ASSERT needs a function returning void, and this lambda returns the
             // operation.
             EXPECT_TRUE(operation->waitForMain());
             return operation;
         },
         {false, true, false, false, false, OperationStatus::executing, didNotFinish}},
        {"success while executing",
         [](const auto& queue) {
             auto operation = std::make_shared<IntOperation>("succeeds", 7);
             queue->addOperation(operation);
             EXPECT_TRUE(operation->waitUntilFinished(operationDeadline));
             return operation;
         },
         {false, false, true, false, false, OperationStatus::finished, std::nullopt}},
        {"failure while executing",
         [](const auto& queue) {
             // A failing result also marks the operation as cancelled, hence three true flags in a
             // row in the expected values.
             auto operation = std::make_shared<IntOperation>(
                 "fails", common::Result<int, BusinessError>(std::unexpected(BusinessError::unsupported("lost"))));
             queue->addOperation(operation);
             EXPECT_TRUE(operation->waitUntilFinished(operationDeadline));
             return operation;
         },
         {false, false, true, true, true, OperationStatus::finished, lost}},
        {"cancelled before the queue started it",
         [](const auto& queue) {
             auto operation = std::make_shared<IntOperation>("cancelled");
             operation->cancel();
             queue->addOperation(operation);
             EXPECT_TRUE(operation->waitUntilFinished(operationDeadline));
             // The queue finishes a cancelled operation without running main(), so no result is
             // ever set and the default error remains.
             EXPECT_EQ(operation->mainCalls.load(), 0);
             return operation;
         },
         // Not failed: its dependants are not held back by it.
         {false, false, true, false, true, OperationStatus::finished, didNotFinish}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto queue = serialQueue();
        const auto operation = each.scenario(queue);
        // Taken before the cleanup below, which changes the same flags.
        const Observed seen = observe(*operation);
        EXPECT_EQ(seen.ready, each.expected.ready);
        EXPECT_EQ(seen.executing, each.expected.executing);
        EXPECT_EQ(seen.finished, each.expected.finished);
        EXPECT_EQ(seen.failed, each.expected.failed);
        EXPECT_EQ(seen.cancelled, each.expected.cancelled);
        EXPECT_EQ(seen.status, each.expected.status);
        EXPECT_EQ(seen.error, each.expected.error);
        // Leave nothing behind in the queue.
        operation->cancel();
        // Nobody else would start these dependencies, so they are finished by hand: starting a
        // cancelled operation ends it without its work. That frees the waiting operation, itself
        // cancelled by now, to leave the queue.
        for (const auto& dependency : operation->unfinishedDependencies()) {
            dependency->cancel();
            dependency->start();
        }
        // Ends an operation that is still executing after cancel(). The value is irrelevant
        // because the checks are done.
        if (operation->isExecuting()) {
            operation->setResult(0);
        }
        // The wait has no deadline, so everything on the queue must have been released above. The
        // fresh case never used the queue and skips it.
        if (queue->operationCount() != 0) {
            queue->waitUntilAllOperationsAreFinished();
        }
    }
}

TEST(AsynchronousOperation, DependantStartsOnceItsDependencySucceeded)
{
    const auto queue = serialQueue();
    auto first = std::make_shared<IntOperation>("first");
    auto second = std::make_shared<IntOperation>("second", 2);
    second->addDependency(first);
    // The dependant goes in first, so the queue has to pass over it to reach the operation it
    // depends on.
    queue->addOperations({second, first}, false);
    ASSERT_TRUE(first->waitForMain());
    EXPECT_EQ(second->mainCalls.load(), 0);
    EXPECT_FALSE(second->isReady());
    EXPECT_EQ(second->unfinishedDependencies(), std::vector<std::shared_ptr<Operation>>{first});

    // Set from the test's thread. Finishing the first operation lets the second start, which then
    // receives its own 2 from a pool thread.
    first->setResult(1);
    ASSERT_TRUE(second->waitUntilFinished(operationDeadline));
    EXPECT_EQ(second->result(), (common::Result<int, BusinessError>(2)));
}

TEST(AsynchronousOperation, AFailureStopsDependantsOfTheSameResultTypeOnly)
{
    const auto queue = serialQueue();
    // The chain is failing, then sameType, then sameTypeOnceRemoved, with otherType hanging
    // directly on failing. The dependants carry automatic results, so they would finish by
    // themselves if the queue ever started them.
    auto failing = std::make_shared<IntOperation>("failing");
    auto sameType = std::make_shared<IntOperation>("same type", 1);
    auto sameTypeOnceRemoved = std::make_shared<IntOperation>("same type, once removed", 1);
    auto otherType = std::make_shared<TextOperation>("other type", std::string("ran"));
    sameType->addDependency(failing);
    sameTypeOnceRemoved->addDependency(sameType);
    otherType->addDependency(failing);
    queue->addOperations({failing, sameType, sameTypeOnceRemoved, otherType}, false);
    ASSERT_TRUE(failing->waitForMain());

    failing->setResult(std::unexpected(BusinessError::noConnection()));
    EXPECT_TRUE(failing->isCancelled());
    EXPECT_TRUE(failing->isFailed());
    EXPECT_TRUE(failing->isFinished());

    // The other result type sees a finished dependency and runs.
    ASSERT_TRUE(otherType->waitUntilFinished(operationDeadline));
    EXPECT_EQ(otherType->result(), (common::Result<std::string, BusinessError>(std::string("ran"))));
    drainOperations(queue);

    // The held-back operation counts as failed although it has not finished, and it stays on the
    // queue in that state.
    EXPECT_EQ(sameType->failedDependencies(), std::vector<std::shared_ptr<Operation>>{failing});
    EXPECT_TRUE(sameType->isFailed());
    EXPECT_FALSE(sameType->isReady());
    EXPECT_EQ(sameType->mainCalls.load(), 0);
    // The failure reaches further down only through operations that failed
    // and were cancelled themselves.
    EXPECT_TRUE(sameTypeOnceRemoved->failedDependencies().empty());
    EXPECT_FALSE(sameTypeOnceRemoved->isReady());

    // Giving up on the held-back operation finishes it, and with it the rest.
    sameType->setFailed(false);
    EXPECT_TRUE(sameType->isFinished());
    EXPECT_TRUE(sameType->isCancelled());
    // Now that sameType is finished and cancelled, it counts as a failed dependency itself. The
    // next operation is therefore held back in turn and needs its own setFailed(false) before the
    // wait without a deadline.
    EXPECT_EQ(sameTypeOnceRemoved->failedDependencies(), std::vector<std::shared_ptr<Operation>>{sameType});
    sameTypeOnceRemoved->setFailed(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(sameTypeOnceRemoved->mainCalls.load(), 0);
}

TEST(AsynchronousOperation, AResultSetBeforeADependencyFinishedCountsOnceItHas)
{
    auto dependency = std::make_shared<IntOperation>("dependency");
    auto early = std::make_shared<IntOperation>("early");
    early->addDependency(dependency);
    // Started by hand, without a queue, so the unfinished dependency does not keep it from
    // executing.
    early->start();
    EXPECT_TRUE(early->isExecuting());
    early->setResult(3);
    // The two answers differ on purpose: the status follows the operation's own result, while
    // isFinished() also requires its dependencies to be finished.
    EXPECT_EQ(early->operationStatus(), OperationStatus::finished);
    EXPECT_FALSE(early->isFinished());

    dependency->start();
    dependency->setResult(1);
    // Its finishing is seen without anything else touching it.
    EXPECT_TRUE(early->waitUntilFinished(operationDeadline));
    EXPECT_TRUE(early->isFinished());
}

TEST(AsynchronousOperation, ResetReadyStateMakesTheQueueAskANarrowedRuleAgain)
{
    /// Ready only once it was given its input (as a step whose item arrives
    /// from an earlier step).
    class NeedsInput final : public AsynchronousOperation<int> {
    public:
        std::atomic<bool> hasInput{false};
        bool isAsynchronousOperationReady() const override
        {
            // The override adds a condition and keeps the inherited one, so unfinished
            // dependencies still hold the step back once the input is there.
            return hasInput.load() && AsynchronousOperation<int>::isAsynchronousOperationReady();
        }
        void main() override
        {
            AsynchronousOperation<int>::main();
            // The result is set inside main(), so this operation needs no second thread to finish.
            setResult(5);
        }
    };
    const auto queue = serialQueue();
    auto step = std::make_shared<NeedsInput>();
    queue->addOperation(step);
    drainOperations(queue);
    EXPECT_EQ(step->operationStatus(), OperationStatus::ready);

    step->hasInput = true;
    // Gives the queue another chance to start the step, so that the check below does not pass
    // merely because it came too early.
    drainOperations(queue);
    EXPECT_FALSE(step->isFinished()) << "the queue keeps its answer until told";
    step->resetReadyState();
    ASSERT_TRUE(step->waitUntilFinished(operationDeadline));
    EXPECT_EQ(step->result(), (common::Result<int, BusinessError>(5)));
    // Started operations are left alone.
    step->resetReadyState();
    EXPECT_EQ(step->operationStatus(), OperationStatus::finished);
}

/// Three children: two that run side by side and a third after both; the
/// result is the sum of theirs.
class SumOfThree final : public AsynchronousContainerOperation<int> {
public:
    explicit SumOfThree(int base, bool failToCreate = false)
        : base_(base)
        , failToCreate_(failToCreate)
    {
    }

    // Lets the tests prove that children are created once at most, and not at all after a
    // cancellation.
    std::atomic<int> creations{0};

protected:
    void createDependencies() override
    {
        ++creations;
        if (failToCreate_) {
            // Thrown before any child exists; the error becomes the container's own result and
            // marks it as failed.
            throw BusinessError::cryptoError("no key");
        }
        first_ = std::make_shared<IntOperation>("first", base_);
        second_ = std::make_shared<IntOperation>("second", base_ + 1);
        third_ = std::make_shared<IntOperation>("third", base_ + 2);
        // The third child runs last, so its completion block finds the results of all three. With
        // a base of 10 they are 10, 11 and 12, which gives 33.
        third_->addDependency(first_);
        third_->addDependency(second_);
        // The block holds a plain `this`, so the container must still exist when it runs. A
        // shared_ptr here would form a cycle, since the container owns `third_` and `third_` holds
        // the block.
        third_->setCompletionBlock([this] {
            int sum = 0;
            for (const auto& child : {first_, second_, third_}) {
                // A child without a value pulls the sum far off: with base 0 and the third missing
                // it is -999 instead of 3.
                sum += child->result().value_or(-1000);
            }
            setResult(sum);
        });
    }

    std::vector<std::shared_ptr<Operation>> allDependencies() const override
    {
        // The null entry checks that gaps in the list are ignored. Before createDependencies() has
        // run, all four entries are null.
        return {first_, nullptr, second_, third_};
    }

private:
    int base_;
    bool failToCreate_;
    std::shared_ptr<IntOperation> first_;
    std::shared_ptr<IntOperation> second_;
    std::shared_ptr<IntOperation> third_;
};

TEST(AsynchronousContainerOperation, SixtyFourContainersOfThreeChildrenAllFinishOnTheBusinessQueue)
{
    // More containers than the queue has threads: every container waits
    // for children on the same queue.
    const int containers = 64;
    // With at least as many threads as containers, the test would pass even if each container
    // blocked a thread while waiting for its children.
    ASSERT_GT(static_cast<std::size_t>(containers), platform::ThreadPool::size());
    const auto& queue = KorvanaDispatchQueue::businessProcessingOperationQueue();
    std::vector<std::shared_ptr<SumOfThree>> all;
    for (int index = 0; index < containers; ++index) {
        all.push_back(std::make_shared<SumOfThree>(index * 10));
    }
    queue->addOperations(std::vector<std::shared_ptr<Operation>>(all.begin(), all.end()), false);
    for (int index = 0; index < containers; ++index) {
        // Fatal, so that a stuck queue costs one deadline and not up to 64 of them.
        ASSERT_TRUE(all[index]->waitUntilFinished(operationDeadline)) << index;
        const auto result = all[index]->result();
        ASSERT_TRUE(result.has_value()) << index << ": " << result.error().description();
        // The base is index * 10 and the children add 0, 1 and 2 to it: index 2 gives 20 + 21 + 22
        // = 63, which is 2 * 30 + 3.
        EXPECT_EQ(*result, index * 30 + 3);
        EXPECT_EQ(all[index]->creations.load(), 1);
    }
}

TEST(AsynchronousContainerOperation, FinishesWithoutChildrenWhenCancelledAndFailsWhenCreatingThemThrows)
{
    const auto queue = serialQueue();
    auto cancelled = std::make_shared<SumOfThree>(0);
    cancelled->cancel();
    auto throwing = std::make_shared<SumOfThree>(0, true);
    queue->addOperations({cancelled, throwing}, false);
    ASSERT_TRUE(cancelled->waitUntilFinished(operationDeadline));
    ASSERT_TRUE(throwing->waitUntilFinished(operationDeadline));

    EXPECT_EQ(cancelled->creations.load(), 0);
    EXPECT_EQ(cancelled->result().error(), BusinessError::unsupported("operation did not finish"));
    EXPECT_EQ(throwing->creations.load(), 1);
    EXPECT_EQ(throwing->result().error(), BusinessError::cryptoError("no key"));
    // A throwing createDependencies() is a real failure, unlike a cancellation before the start,
    // which the lifecycle table expects not to be marked as failed.
    EXPECT_TRUE(throwing->isFailed());

    // A container that made no children finishes with its result.
    class Empty final : public AsynchronousContainerOperation<int> {
    protected:
        // There is no child whose completion block could deliver a result, so it has to be set
        // here.
        void createDependencies() override { setResult(0); }
        std::vector<std::shared_ptr<Operation>> allDependencies() const override { return {nullptr}; }
    };
    auto empty = std::make_shared<Empty>();
    // Having no children to wait for does not make a container finished; it has to be started
    // first.
    EXPECT_FALSE(empty->isFinished());
    queue->addOperation(empty);
    ASSERT_TRUE(empty->waitUntilFinished(operationDeadline));
    EXPECT_EQ(empty->result(), (common::Result<int, BusinessError>(0)));
}

} // namespace
} // namespace korvana::business
