#include "support/HttpTestServer.h"
#include "support/HttpTestSupport.h"

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpSession.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace korvana::platform;
using namespace korvana::platform::testing;
using namespace std::chrono_literals;

namespace {

/// How a retrier gives its answer.
enum class Answering {
    withinTheCall,   // before `retry` returns, on the session's I/O thread
    fromAnotherThread,
    twiceWithinTheCall, // a second, contrary answer right after the first
};

/// Answers with `decide(retryCount)`, as `answering` says; keeps a held
/// answer for a test to give (or not) itself.
class AnsweringRetrier final : public HttpRetrier {
public:
    AnsweringRetrier(Answering answering, std::function<HttpRetryDecision(std::size_t)> decide)
        : answering_(answering)
        , decide_(std::move(decide))
    {
    }
    ~AnsweringRetrier() override
    {
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    void retry(const HttpTask& task, const HttpError&, std::function<void(HttpRetryDecision)> completion) override
    {
        const auto decision = decide_(task.retryCount());
        std::lock_guard lock(mutex_);
        ++asked_;
        switch (answering_) {
        case Answering::withinTheCall: completion(decision); break;
        case Answering::twiceWithinTheCall:
            completion(decision);
            completion(decision.shouldRetry ? HttpRetryDecision::doNotRetry() : HttpRetryDecision::retryAfter(0ms));
            break;
        case Answering::fromAnotherThread:
            threads_.emplace_back([completion = std::move(completion), decision] { completion(decision); });
            break;
        }
    }

    int asked() const
    {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    const Answering answering_;
    const std::function<HttpRetryDecision(std::size_t)> decide_;
    mutable std::mutex mutex_;
    std::vector<std::thread> threads_;
    int asked_ = 0;
};

/// Keeps the first answer it is asked for, for the test to give.
class WithholdingRetrier final : public HttpRetrier {
public:
    void retry(const HttpTask&, const HttpError&, std::function<void(HttpRetryDecision)> completion) override
    {
        std::lock_guard lock(mutex_);
        held_ = std::move(completion);
        asked_.notify_all();
    }

    std::function<void(HttpRetryDecision)> waitForQuestion()
    {
        std::unique_lock lock(mutex_);
        asked_.wait_for(lock, 20s, [this] { return static_cast<bool>(held_); });
        return held_;
    }

private:
    std::mutex mutex_;
    std::condition_variable asked_;
    std::function<void(HttpRetryDecision)> held_;
};

/// Records each completion and whether it ran on `queue`.
struct QueueCheckingBox {
    explicit QueueCheckingBox(std::shared_ptr<DispatchQueue> on)
        : queue(std::move(on))
    {
    }
    HttpCompletion completion()
    {
        return [this, inner = box.completion()](HttpResult result) mutable {
            if (!queue->isCurrent()) {
                offQueue = true;
            }
            inner(std::move(result));
        };
    }
    std::shared_ptr<DispatchQueue> queue;
    ResultBox box;
    std::atomic<bool> offQueue{false};
};

HttpSessionConfiguration sessionConfiguration(std::shared_ptr<Clock> clock)
{
    HttpSessionConfiguration configuration;
    configuration.identifier = "retry answers";
    configuration.httpCookieStorage = nullptr;
    configuration.clock = std::move(clock);
    return configuration;
}

} // namespace

// However the retrier answers (within the call on the I/O thread, later from
// another thread, or twice), a failed request is sent again as often as it
// decides and its completion runs once, on the queue it was given.
TEST(HttpRetryAnswers, EachWayOfAnsweringSendsAgainAsDecidedAndCompletesOnceOnTheQueue)
{
    struct Case {
        Answering answering;
        std::size_t retries;
    };
    const Case cases[] = {
        {Answering::withinTheCall, 0},     {Answering::withinTheCall, 2},
        {Answering::fromAnotherThread, 0}, {Answering::fromAnotherThread, 2},
        {Answering::twiceWithinTheCall, 0}, {Answering::twiceWithinTheCall, 1},
    };
    HttpTestServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(c.answering) << " / " << c.retries);
        auto retrier = std::make_shared<AnsweringRetrier>(c.answering, [limit = c.retries](std::size_t sent) {
            return sent < limit ? HttpRetryDecision::retryAfter(0ms) : HttpRetryDecision::doNotRetry();
        });
        auto session = HttpSession::create(sessionConfiguration(std::make_shared<ManualClock>()), retrier);
        const int before = server.hits("/status/503");
        QueueCheckingBox checked(completionQueue());
        auto task = session->dataRequest(get(server.url("/status/503")), checked.queue, checked.completion());
        auto result = checked.box.wait();
        ASSERT_TRUE(result && !result->has_value());
        EXPECT_EQ(result->error().statusCode(), 503);
        checked.queue->sync([] {});
        EXPECT_EQ(checked.box.calls(), 1);
        EXPECT_FALSE(checked.offQueue);
        EXPECT_EQ(task->retryCount(), c.retries);
        EXPECT_EQ(server.hits("/status/503") - before, static_cast<int>(c.retries) + 1);
        EXPECT_EQ(retrier->asked(), static_cast<int>(c.retries) + 1);
    }
}

// A task cancelled while its retrier holds the answer ends once, cancelled;
// the answer given afterwards sends nothing and completes nothing.
TEST(HttpRetryAnswers, AnAnswerAfterTheTaskWasCancelledChangesNothing)
{
    HttpTestServer server;
    auto retrier = std::make_shared<WithholdingRetrier>();
    auto session = HttpSession::create(sessionConfiguration(std::make_shared<ManualClock>()), retrier);
    QueueCheckingBox checked(completionQueue());
    auto task = session->dataRequest(get(server.url("/status/500")), checked.queue, checked.completion());
    auto answer = retrier->waitForQuestion();
    ASSERT_TRUE(answer);
    task->cancel();
    auto result = checked.box.wait();
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_EQ(result->error().kind(), HttpError::Kind::cancelled);
    answer(HttpRetryDecision::retryAfter(0ms));

    // A request sent after the late answer is the session's next one.
    ResultBox next;
    session->dataRequest(get(server.url("/status/200")), completionQueue(), next.completion());
    ASSERT_TRUE(next.wait());
    checked.queue->sync([] {});
    EXPECT_EQ(checked.box.calls(), 1);
    EXPECT_FALSE(checked.offQueue);
    EXPECT_EQ(server.hits("/status/500"), 1);
    EXPECT_EQ(task->retryCount(), 0u);
}

// Requests handed in from many threads at once, while the I/O thread is busy
// with the others' answers and failures, all go out and each completes once:
// a command that comes while the I/O thread works is taken before it waits.
TEST(HttpRetryAnswers, RequestsFromManyThreadsWhileTheEngineWorksAllCompleteOnce)
{
    HttpTestServer server;
    auto retrier = std::make_shared<AnsweringRetrier>(Answering::withinTheCall, [](std::size_t sent) {
        return sent < 1 ? HttpRetryDecision::retryAfter(0ms) : HttpRetryDecision::doNotRetry();
    });
    auto session = HttpSession::create(sessionConfiguration(std::make_shared<ManualClock>()), retrier);
    constexpr int threadCount = 6;
    constexpr int perThread = 20;
    std::vector<std::unique_ptr<QueueCheckingBox>> boxes;
    for (int index = 0; index < threadCount * perThread; ++index) {
        boxes.push_back(std::make_unique<QueueCheckingBox>(completionQueue()));
    }
    std::vector<std::thread> submitters;
    for (int thread = 0; thread < threadCount; ++thread) {
        submitters.emplace_back([&, thread] {
            for (int index = 0; index < perThread; ++index) {
                auto& checked = *boxes[static_cast<std::size_t>(thread * perThread + index)];
                const char* path = index % 2 == 0 ? "/status/200" : "/status/503";
                session->dataRequest(get(server.url(path)), checked.queue, checked.completion());
            }
        });
    }
    for (auto& submitter : submitters) {
        submitter.join();
    }
    for (std::size_t index = 0; index < boxes.size(); ++index) {
        auto result = boxes[index]->box.wait();
        ASSERT_TRUE(result) << index;
        EXPECT_EQ(result->has_value(), (index % perThread) % 2 == 0) << index;
        boxes[index]->queue->sync([] {});
        EXPECT_EQ(boxes[index]->box.calls(), 1) << index;
        EXPECT_FALSE(boxes[index]->offQueue) << index;
    }
    EXPECT_EQ(server.hits("/status/200"), threadCount * perThread / 2);
    EXPECT_EQ(server.hits("/status/503"), threadCount * perThread);
}
