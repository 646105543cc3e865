#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/OperationQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace korvana::business {
namespace {

using namespace std::chrono_literals;
using platform::DispatchQueue;

TEST(KorvanaDispatchQueue, SharedQueuesAreCreatedOnceWithTheirIdentities)
{
    const auto& processing = KorvanaDispatchQueue::businessProcessingQueue();
    EXPECT_EQ(processing, KorvanaDispatchQueue::businessProcessingQueue());
    EXPECT_EQ(processing->label(), "BusinessProcessing");
    EXPECT_TRUE(processing->isSerial());
    EXPECT_EQ(processing->qos(), platform::QualityOfService::userInitiated);
    EXPECT_EQ(processing->target(), nullptr);

    const auto& operations = KorvanaDispatchQueue::businessProcessingOperationQueue();
    EXPECT_EQ(operations, KorvanaDispatchQueue::businessProcessingOperationQueue());
    EXPECT_EQ(operations->name(), "BusinessProcessingOperation");
    EXPECT_EQ(operations->qualityOfService(), platform::QualityOfService::userInitiated);
    EXPECT_EQ(operations->maxConcurrentOperationCount(), platform::OperationQueue::defaultMaxConcurrentOperationCount);
}

// The test program's main thread runs the main queue through the run loop.
TEST(CompletionDelivery, MainToMainRunsBeforeTheCallReturns)
{
    ASSERT_TRUE(platform::isMainThread());
    std::vector<std::string> order;
    deliver(DispatchQueue::main(), std::function<void(int, std::string)>([&](int value, std::string text) {
                order.push_back(std::to_string(value) + text);
            }),
            1, std::string("a"));
    order.push_back("returned");
    EXPECT_EQ(order, (std::vector<std::string>{"1a", "returned"}));

    // An empty completion is skipped.
    deliver(DispatchQueue::main(), std::function<void(int)>(), 2);
}

TEST(CompletionDelivery, FromAnotherThreadToMainIsPostedToTheMainLoop)
{
    std::atomic<bool> delivered{false};
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> deliveredBeforeReturn{false};
    std::atomic<bool> returned{false};
    DispatchQueue::global()->async([&] {
        deliver(DispatchQueue::main(), std::function<void()>([&] {
                    ranOnMain = platform::isMainThread();
                    delivered = true;
                }));
        deliveredBeforeReturn = delivered.load();
        returned = true;
    });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return delivered.load() && returned.load(); }, 10s));
    EXPECT_TRUE(ranOnMain);
    EXPECT_FALSE(deliveredBeforeReturn);
}

TEST(CompletionDelivery, OnTheSameNonMainQueueItIsPostedAfterTheRunningTask)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;
    bool done = false;
    const auto& processing = KorvanaDispatchQueue::businessProcessingQueue();
    processing->async([&] {
        deliver(processing, std::function<void()>([&] {
                    std::lock_guard lock(mutex);
                    order.push_back("completion");
                    done = true;
                    changed.notify_all();
                }));
        std::lock_guard lock(mutex);
        order.push_back("task ends");
    });
    // From the main thread to a background queue: posted as well.
    bool fromMain = false;
    deliver(processing, std::function<void()>([&] {
                std::lock_guard lock(mutex);
                fromMain = true;
                changed.notify_all();
            }));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done && fromMain; }));
    EXPECT_EQ(order, (std::vector<std::string>{"task ends", "completion"}));
}

} // namespace
} // namespace korvana::business
