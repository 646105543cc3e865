// Filtering new hash operations against a queue's waiting and running work.

#include <KorvanaSync/core/Identifiable.h>
#include <KorvanaSync/core/OperationQueueDeduplication.h>

#include <KorvanaPlatform/OperationQueue.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvana::sync {
namespace {

using platform::Operation;
using platform::OperationQueue;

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
        std::unique_lock lock(mutex_);
        started_ = true;
        changed_.notify_all();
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

TEST(OperationQueueDeduplicationTest, WaitingDuplicatesCutTheListAndContinueIt)
{
    auto queue = OperationQueue::create("dedup-waiting");
    const List empty = adaptOperationsToPreventDuplicates(*queue, List{work("A1"), work("A2"), work("A3")});
    EXPECT_EQ(empty.size(), 3U) << "an empty queue keeps the whole list";
    for (const auto& operation : empty) {
        EXPECT_TRUE(operation->dependencies().empty());
    }

    queue->setSuspended(true);
    auto waitingA2 = work("A2");
    auto waitingOther = work("B");
    queue->addOperations({waitingOther, waitingA2}, false);

    auto a1 = work("A1");
    const List kept = adaptOperationsToPreventDuplicates(*queue, List{a1, work("A2"), work("A3")});
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept.front(), a1);
    EXPECT_TRUE(dependsOn(*waitingA2, a1)) << "the waiting chain continues the new one";

    // The first operation already waits: nothing is kept, nothing depends.
    const List none = adaptOperationsToPreventDuplicates(*queue, List{work("A2"), work("A4")});
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(waitingA2->dependencies().size(), 1U);

    // Cancelled duplicates neither drop nor delay.
    waitingA2->cancel();
    auto again = work("A2");
    const List afterCancel = adaptOperationsToPreventDuplicates(*queue, List{again});
    ASSERT_EQ(afterCancel.size(), 1U);
    EXPECT_TRUE(again->dependencies().empty());

    queue->cancelAllOperations();
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
}

TEST(OperationQueueDeduplicationTest, NewWorkWaitsForARunningDuplicate)
{
    auto queue = OperationQueue::create("dedup-running");
    auto running = work("A1");
    queue->addOperation(running);
    ASSERT_TRUE(running->waitUntilStarted());

    auto a1 = work("A1");
    auto a2 = work("A2");
    const List kept = adaptOperationsToPreventDuplicates(*queue, List{a1, a2});
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_TRUE(dependsOn(*a1, running));
    EXPECT_TRUE(a2->dependencies().empty());

    running->release();
    queue->waitUntilAllOperationsAreFinished();

    // A finished duplicate is ignored.
    auto later = work("A1");
    EXPECT_EQ(adaptOperationsToPreventDuplicates(*queue, List{later}).size(), 1U);
    EXPECT_TRUE(later->dependencies().empty());
}

TEST(OperationQueueDeduplicationTest, OperationsWithoutIdentifierAreKeptAsTheyAre)
{
    auto queue = OperationQueue::create("dedup-plain");
    queue->setSuspended(true);
    auto plain = platform::BlockOperation::create([] {});
    queue->addOperation(platform::BlockOperation::create([] {}));
    const List kept = adaptOperationsToPreventDuplicates(*queue, List{plain});
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_TRUE(plain->dependencies().empty());
    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
}

} // namespace
} // namespace korvana::sync
