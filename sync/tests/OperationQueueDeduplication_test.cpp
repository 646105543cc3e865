// Filtering new hash operations against a queue's waiting and running work.

#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/core/OperationQueueDeduplication.h>

#include <KorvanaPlatform/OperationQueue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace korvana::sync {
namespace {

using platform::Operation;
using platform::OperationQueue;

// Bounds each wait on a gate, so that a missed start or release lets the test go on and fail
// instead of hanging.
constexpr auto workWaitLimit = std::chrono::seconds(60);

/// An identified operation that, once started, holds its slot until released.
class GatedWork final : public Operation, public Identifiable {
public:
    explicit GatedWork(std::string identifier)
        : identifier_(std::move(identifier))
    {
    }
    const ItemIdentifier& identifier() const override { return identifier_; }
    void main() override
    {
        // One mutex and one condition variable serve both directions: main reports the start
        // through started_, the test opens the gate through released_.
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
        // Waiting gives up the lock, which lets waitUntilStarted and release get in. The predicate
        // is checked first, so a release that came before the start is not lost.
        changed_.wait_for(lock, workWaitLimit, [&] { return released_; });
    }
    bool waitUntilStarted()
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, workWaitLimit, [&] { return started_; });
    }
    void release()
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    ItemIdentifier identifier_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool started_ = false;
    bool released_ = false;
};

std::shared_ptr<GatedWork> work(const std::string& identifier)
{
    return std::make_shared<GatedWork>(identifier);
}

// Compares the objects, not their identifiers: two separate works named A2 are different
// dependencies.
bool dependsOn(const Operation& operation, const std::shared_ptr<Operation>& on)
{
    for (const auto& dependency : operation.dependencies()) {
        if (dependency == on) {
            return true;
        }
    }
    return false;
}

using List = std::vector<std::shared_ptr<Operation>>;

// Nothing runs in this test until its end; the queue is held so that each duplicate is met while
// it waits.
TEST(OperationQueueDeduplicationTest, WaitingDuplicatesCutTheListAndContinueIt)
{
    auto queue = OperationQueue::create("dedup-waiting");
    const List empty = adaptOperationsToPreventDuplicates(*queue, List{work("A1"), work("A2"), work("A3")});
    EXPECT_EQ(empty.size(), 3U) << "an empty queue keeps the whole list";
    for (const auto& operation : empty) {
        EXPECT_TRUE(operation->dependencies().empty());
    }

    // Must come before the adds, or the two operations would start and count as running
    // duplicates, which are treated differently.
    queue->setSuspended(true);
    auto waitingA2 = work("A2");
    auto waitingOther = work("B");
    queue->addOperations({waitingOther, waitingA2}, false);

    auto a1 = work("A1");
    // A1 is new and kept, A2 already waits and ends the list, and A3 is dropped with it although
    // it has no duplicate of its own. The waiting A2 then gets a1 as a dependency, so the order
    // A1, A2 survives.
    const List kept = adaptOperationsToPreventDuplicates(*queue, List{a1, work("A2"), work("A3")});
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept.front(), a1);
    EXPECT_TRUE(dependsOn(*waitingA2, a1)) << "the waiting chain continues the new one";

    // The first operation already waits: nothing is kept, nothing depends.
    const List none = adaptOperationsToPreventDuplicates(*queue, List{work("A2"), work("A4")});
    EXPECT_TRUE(none.empty());
    // The one dependency is a1 from the step above; a list cut at its very first operation has
    // nothing to wait for.
    EXPECT_EQ(waitingA2->dependencies().size(), 1U);

    // Cancelled duplicates neither drop nor delay.
    waitingA2->cancel();
    // The cancelled A2 is still in the held queue, so this shows that it is skipped for being
    // cancelled and not for being gone.
    auto again = work("A2");
    const List afterCancel = adaptOperationsToPreventDuplicates(*queue, List{again});
    ASSERT_EQ(afterCancel.size(), 1U);
    EXPECT_TRUE(again->dependencies().empty());

    // Cancelling comes before resuming: otherwise B would sit in its gate, and A2 would wait for
    // a1, which was never queued.
    queue->cancelAllOperations();
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueueDeduplicationTest, NewWorkWaitsForARunningDuplicate)
{
    auto queue = OperationQueue::create("dedup-running");
    auto running = work("A1");
    queue->addOperation(running);
    // The filter must find A1 already started; while still waiting it would cut the list to
    // nothing.
    ASSERT_TRUE(running->waitUntilStarted());

    auto a1 = work("A1");
    auto a2 = work("A2");
    const List kept = adaptOperationsToPreventDuplicates(*queue, List{a1, a2});
    // A running duplicate does not cut the list, as its result may predate the new request: both
    // are kept, and only a1, which shares its identifier, has to wait for it.
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_TRUE(dependsOn(*a1, running));
    EXPECT_TRUE(a2->dependencies().empty());

    running->release();
    queue->waitUntilAllOperationsAreFinished();

    // A finished duplicate is ignored.
    auto later = work("A1");
    // The same identifier as before, but its operation has finished, so the new one is kept and
    // free to start at once.
    EXPECT_EQ(adaptOperationsToPreventDuplicates(*queue, List{later}).size(), 1U);
    EXPECT_TRUE(later->dependencies().empty());
}

TEST(OperationQueueDeduplicationTest, OperationsWithoutIdentifierAreKeptAsTheyAre)
{
    auto queue = OperationQueue::create("dedup-plain");
    queue->setSuspended(true);
    // Neither block operation has an identifier, so the one waiting in the queue is no duplicate
    // of the new one.
    auto plain = platform::BlockOperation::create([] {});
    queue->addOperation(platform::BlockOperation::create([] {}));
    const List kept = adaptOperationsToPreventDuplicates(*queue, List{plain});
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_TRUE(plain->dependencies().empty());
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
}

/// An operation whose state the test sets while its queue is held: waiting,
/// executing or ended (finished and gone from the queue). Identified unless
/// its identifier is empty.
class StagedWork final : public Operation, public Identifiable {
public:
    enum class Stage { waiting, executing, ended };

    StagedWork(std::string identifier, int number)
        : identifier_(std::move(identifier))
        , number_(number)
    {
    }
    const ItemIdentifier& identifier() const override { return identifier_; }
    int number() const { return number_; }
    // The filters ask these two for an operation's state, so setting a stage is enough to pose as
    // running or ended. The base's own finished state counts as well, for operations that a queue
    // really runs to their end.
    bool isExecuting() const override { return stage_ == Stage::executing; }
    bool isFinished() const override { return stage_ == Stage::ended || Operation::isFinished(); }
    Stage stage() const { return stage_; }
    void setStage(Stage stage)
    {
        // The stage is stored before the notification, so whoever reacts to it already sees the
        // operation as finished. Without the notification the queue would keep an ended operation.
        stage_ = stage;
        if (stage == Stage::ended) {
            notifyStateChanged();
        }
    }

private:
    ItemIdentifier identifier_;
    int number_;
    std::atomic<Stage> stage_{Stage::waiting};
};

// Lacks an identifier by not being Identifiable at all; the number only serves to compare the two
// worlds.
class PlainWork final : public Operation {
public:
    explicit PlainWork(int number)
        : number_(number)
    {
    }
    int number() const { return number_; }

private:
    int number_;
};

// Knows the two numbered kinds only; the cast to a reference throws std::bad_cast for another one.
int numberOf(const std::shared_ptr<Operation>& operation)
{
    if (const auto* staged = dynamic_cast<const StagedWork*>(operation.get())) {
        return staged->number();
    }
    return dynamic_cast<const PlainWork&>(*operation).number();
}

std::vector<int> numbersOf(const List& operations)
{
    std::vector<int> numbers;
    for (const auto& operation : operations) {
        numbers.push_back(numberOf(operation));
    }
    return numbers;
}

/// One held queue and the operations made for it; the filter is either the
/// look at the whole queue or the index of what was added.
class FilterWorld {
public:
    // The same script is played to one world of each kind. Their operations are separate objects,
    // so results are compared by number.
    explicit FilterWorld(bool indexed)
        : indexed_(indexed)
    {
        // Held for the whole life of the world, so no operation starts by itself and the stages
        // set by the test decide alone.
        queue_->setSuspended(true);
    }
    ~FilterWorld()
    {
        // An executing stage is only played, and no thread would ever end it. Such operations go
        // back to waiting so that the queue can finish them once it is cancelled and resumed;
        // ended ones have left the queue already.
        for (const auto& [number, operation] : operations_) {
            auto* staged = dynamic_cast<StagedWork*>(operation.get());
            if (staged != nullptr && staged->stage() != StagedWork::Stage::ended) {
                staged->setStage(StagedWork::Stage::waiting);
            }
        }
        queue_->cancelAllOperations();
        queue_->setSuspended(false);
        queue_->waitUntilAllOperationsAreFinished();
        // Operations hold what they wait for, and a decision may have closed
        // a circle through operations that had ended.
        for (const auto& made : made_) {
            // Goes through made_ and not operations_, because a released operation can still be
            // alive inside such a circle.
            if (const auto operation = made.lock()) {
                for (const auto& dependency : operation->dependencies()) {
                    operation->removeDependency(dependency);
                }
            }
        }
    }
    FilterWorld(const FilterWorld&) = delete;
    FilterWorld& operator=(const FilterWorld&) = delete;

    /// Makes the chain (each waiting for the one before, as directory chains
    /// do), filters it and queues what is kept; answers the kept numbers.
    std::vector<int> schedule(const std::vector<std::pair<std::string, int>>& chain)
    {
        List operations;
        for (const auto& [identifier, number] : chain) {
            std::shared_ptr<Operation> operation;
            if (identifier.empty()) {
                operation = std::make_shared<PlainWork>(number);
            } else {
                operation = std::make_shared<StagedWork>(identifier, number);
            }
            // The chain is linked before filtering, so the filters meet operations that already
            // have dependencies: for numbers 0, 1, 2 operation 1 waits for 0 and 2 waits for 1.
            if (!operations.empty()) {
                operation->addDependency(operations.back());
            }
            // Dropped operations are recorded too, so later steps can draw their numbers and their
            // dependencies are compared as well.
            operations_.emplace(number, operation);
            made_.push_back(operation);
            operations.push_back(std::move(operation));
        }
        const List kept = indexed_ ? index_.adaptOperationsToPreventDuplicates(operations)
                                   : adaptOperationsToPreventDuplicates(*queue_, operations);
        // The index knows only what it is told, while the other filter reads the queue itself. It
        // is told the kept operations alone: a dropped one recorded here would pass for a waiting
        // duplicate.
        if (indexed_) {
            index_.added(kept);
        }
        queue_->addOperations(kept, false);
        return numbersOf(kept);
    }

    // Null for a number that was released or that belongs to an operation without identifier.
    StagedWork* staged(int number)
    {
        const auto found = operations_.find(number);
        return found == operations_.end() ? nullptr : dynamic_cast<StagedWork*>(found->second.get());
    }
    void cancel(int number) { operations_.at(number)->cancel(); }
    /// Lets go of the test's hold on an ended operation (the queue let go when
    /// it ended; operations depending on it may still hold it).
    void release(int number) { operations_.erase(number); }

    /// Every operation still held, with the numbers of its dependencies.
    std::map<int, std::vector<int>> dependencies() const
    {
        // The numbers stay in the order of the dependencies, so a comparison also catches the same
        // ones added in another order.
        std::map<int, std::vector<int>> all;
        for (const auto& [number, operation] : operations_) {
            all[number] = numbersOf(operation->dependencies());
        }
        return all;
    }
    std::vector<int> queued() const { return numbersOf(queue_->operations()); }
    const OperationDeduplicationIndex& index() const { return index_; }

private:
    const bool indexed_;
    std::shared_ptr<OperationQueue> queue_ = OperationQueue::create("dedup-world");
    OperationDeduplicationIndex index_;
    std::map<int, std::shared_ptr<Operation>> operations_;
    // Weak, so that this list does not keep a released operation alive.
    std::vector<std::weak_ptr<Operation>> made_;
};

// The index decides as the look at the whole queue does: which operations are
// kept, which dependencies are added, on random schedules, starts, ends and
// cancellations over a few identifiers.
TEST(OperationQueueDeduplicationTest, TheIndexDecidesAsTheWholeQueueDoes)
{
    // Few identifiers make duplicates frequent; the empty one makes an operation without
    // identifier.
    const std::vector<std::string> identifiers{"A", "B", "C", "D", "E", ""};
    for (const unsigned seed : {1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Each value is drawn once and used for both worlds, so any difference comes from the
        // filters and not from the script.
        const auto below = [&](int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random); };
        FilterWorld whole(false);
        FilterWorld indexed(true);
        int made = 0;
        for (int step = 0; step < 300; ++step) {
            // Of the ten values 0 to 3 schedule a chain, 4 and 5 start an operation, 6 and 7 end
            // one, 8 cancels and 9 only compares. A 4 or 5 that finds its operation already
            // executing falls through to the second branch and ends it.
            const int action = below(10);
            if (action < 4 || made == 0) {
                std::vector<std::pair<std::string, int>> chain;
                const int length = 1 + below(4);
                for (int index = 0; index < length; ++index) {
                    const auto pick = static_cast<std::size_t>(below(static_cast<int>(identifiers.size())));
                    chain.emplace_back(identifiers[pick], made++);
                }
                // The step ends here without comparing dependencies; a later step that reaches the
                // bottom of the loop does so, or the check after the loop.
                ASSERT_EQ(whole.schedule(chain), indexed.schedule(chain)) << "step " << step;
                continue;
            }
            const int number = below(made);
            auto* left = whole.staged(number);
            auto* right = indexed.staged(number);
            ASSERT_EQ(left == nullptr, right == nullptr);
            if (left == nullptr) {
                continue;
            }
            // As a queue would: only what is ready starts, and what waits
            // ends only when cancelled.
            ASSERT_EQ(left->isReady(), right->isReady());
            // Readiness was just found equal, so looking at the left operation is enough to choose
            // the same branch for both.
            if (action < 6 && left->stage() == StagedWork::Stage::waiting && left->isReady()) {
                left->setStage(StagedWork::Stage::executing);
                right->setStage(StagedWork::Stage::executing);
            } else if (action < 8 && (left->stage() == StagedWork::Stage::executing ||
                                      (left->stage() == StagedWork::Stage::waiting && left->isCancelled()))) {
                left->setStage(StagedWork::Stage::ended);
                right->setStage(StagedWork::Stage::ended);
                // About half of the ended operations are let go, so the filters meet ended ones
                // that are still held as well as ones that may be gone.
                if (below(2) == 0) {
                    whole.release(number);
                    indexed.release(number);
                }
            } else if (action == 8) {
                whole.cancel(number);
                indexed.cancel(number);
            }
            ASSERT_EQ(whole.dependencies(), indexed.dependencies()) << "step " << step;
            ASSERT_EQ(whole.queued(), indexed.queued()) << "step " << step;
        }
        // The last steps may have been schedules or draws without a usable operation, which skip
        // the comparison in the loop.
        EXPECT_EQ(whole.dependencies(), indexed.dependencies());
    }
}

TEST(OperationQueueDeduplicationTest, TheIndexNamesTheWaitingDuplicateThatEndedAList)
{
    OperationDeduplicationIndex index;
    auto waitingA2 = work("A2");
    auto running = work("R");
    // The index takes waitingA2 as waiting although no queue holds it: an operation that has not
    // started is enough. R needs a real queue, because it has to be running.
    index.added({waitingA2, running});
    auto queue = OperationQueue::create("dedup-ended-at");
    queue->addOperation(running);
    ASSERT_TRUE(running->waitUntilStarted());

    struct Case {
        std::string name;
        List operations;
        std::size_t kept;
        std::shared_ptr<Operation> endedAt;
    };
    // Kept by name because the check after the loop looks for this very object.
    auto a1 = work("A1");
    for (const Case& testCase : std::vector<Case>{
             {"cut after the first", {a1, work("A2"), work("A3")}, 1, waitingA2},
             {"cut at the first", {work("A2"), work("A4")}, 0, waitingA2},
             {"no duplicate", {work("B")}, 1, nullptr},
             {"a running duplicate only", {work("R")}, 1, nullptr},
         }) {
        // Starts as a non-null pointer, so the cases that expect nullptr prove that the filter
        // clears it and does not just leave it alone.
        std::shared_ptr<Operation> endedAt = work("placeholder");
        const List kept = index.adaptOperationsToPreventDuplicates(testCase.operations, &endedAt);
        EXPECT_EQ(kept.size(), testCase.kept) << testCase.name;
        EXPECT_EQ(endedAt, testCase.endedAt) << testCase.name;
    }
    // Only a cut after the first makes the waiting duplicate continue the
    // list.
    ASSERT_EQ(waitingA2->dependencies().size(), 1U);
    EXPECT_TRUE(dependsOn(*waitingA2, a1));

    running->release();
    queue->waitUntilAllOperationsAreFinished();
}

// The waiting operation of an identifier, as the filter would find it at the
// front of a list: running, cancelled and unknown ones name none.
TEST(OperationQueueDeduplicationTest, TheIndexNamesTheWaitingOperationOfAnIdentifier)
{
    OperationDeduplicationIndex index;
    auto running = work("R");
    auto waiting = work("W");
    auto cancelled = work("C");
    cancelled->cancel();
    auto runningFirst = work("RW");
    auto waitingSecond = work("RW");
    // RW is recorded twice, the running one first, to show that the look does not stop at the
    // first operation of an identifier.
    index.added({running, waiting, cancelled, runningFirst, waitingSecond});
    auto queue = OperationQueue::create("dedup-waiting");
    // Both gated operations hold a slot until released. With a single slot the second could not
    // start, and waiting for its start would run into the time limit.
    queue->setMaxConcurrentOperationCount(2);
    // W, C and the second RW are never queued, so they cannot start while the cases are checked.
    queue->addOperations({running, runningFirst}, false);
    ASSERT_TRUE(running->waitUntilStarted());
    ASSERT_TRUE(runningFirst->waitUntilStarted());
    const std::vector<std::pair<std::string, std::shared_ptr<Operation>>> cases = {
        {"R", nullptr}, {"W", waiting}, {"C", nullptr}, {"RW", waitingSecond}, {"unknown", nullptr},
    };
    for (const auto& [identifier, expected] : cases) {
        EXPECT_EQ(index.waitingOperation(ItemIdentifier(identifier)), expected) << identifier;
    }
    // Both gates must open before the wait, or the queue would stay busy until their time limit.
    running->release();
    runningFirst->release();
    queue->waitUntilAllOperationsAreFinished();
}

// Operations that ended leave the record, so that it stays within a bound
// while a long stream of work passes through the queue.
TEST(OperationQueueDeduplicationTest, TheIndexForgetsWhatEnded)
{
    auto queue = OperationQueue::create("dedup-forget");
    OperationDeduplicationIndex index;
    std::size_t most = 0;
    for (int number = 0; number < 3000; ++number) {
        // Each identifier is new, so the filter never looks at an older entry again; only the
        // sweep made while adding can keep the count down.
        auto operation = std::make_shared<StagedWork>("item-" + std::to_string(number), number);
        const List kept = index.adaptOperationsToPreventDuplicates(List{operation});
        ASSERT_EQ(kept.size(), 1U);
        index.added(kept);
        queue->addOperations(kept, false);
        // The operation ends before the next is added, so what is counted is almost entirely ended
        // entries that await a sweep.
        operation->waitUntilFinished();
        most = std::max(most, index.recordedCount());
    }
    EXPECT_LE(most, 512U) << "swept as the adds go on";
    queue->waitUntilAllOperationsAreFinished();
    // The sweeps may leave some ended entries behind; by now all 3000 have ended, so an explicit
    // call must empty the record.
    index.forgetEnded();
    EXPECT_EQ(index.recordedCount(), 0U);

    // The filter itself forgets the ended ones of an identifier it looks at.
    auto first = std::make_shared<StagedWork>("same", 0);
    index.added(List{first});
    queue->addOperations(List{first}, false);
    // Has to end before the second is filtered; while running it would be kept and become a
    // dependency.
    first->waitUntilFinished();
    auto second = std::make_shared<StagedWork>("same", 1);
    EXPECT_EQ(index.adaptOperationsToPreventDuplicates(List{second}).size(), 1U);
    EXPECT_TRUE(second->dependencies().empty());
    // The second was filtered but not reported through added(), so the only entry there could be
    // is the first, which the filter has dropped.
    EXPECT_EQ(index.recordedCount(), 0U);
}

} // namespace
} // namespace korvana::sync
