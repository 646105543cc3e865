#include <KorvanaCommon/ThreadSafe.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <latch>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using korvana::common::ThreadSafe;

namespace {

// Runs `body(index)` on `count` threads released together, so that they
// really overlap, and joins them all.
template <class F>
void runThreads(int count, F body)
{
    std::latch start(count);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    for (int index = 0; index < count; ++index) {
        threads.emplace_back([&start, &body, index] {
            start.arrive_and_wait();
            body(index);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

} // namespace

TEST(ThreadSafe, HoldsItsInitialValueAndEncodesAsItsValue)
{
    ThreadSafe<int> box(5);
    EXPECT_EQ(box.value(), 5);
    EXPECT_EQ(box.debugDescription(), "5");

    const nlohmann::json encoded = box;
    EXPECT_EQ(encoded.dump(), "5");

    nlohmann::json::parse("7").get_to(box);
    EXPECT_EQ(box.value(), 7);

    // A value that does not decode leaves the box as it was.
    EXPECT_THROW(nlohmann::json::parse(R"("seven")").get_to(box), nlohmann::json::type_error);
    EXPECT_EQ(box.value(), 7);

    ThreadSafe<std::vector<std::string>> names({"a", "b"});
    EXPECT_EQ(nlohmann::json(names).dump(), R"(["a","b"])");
}

TEST(ThreadSafe, ConcurrentWritesOfLargeValuesNeverMix)
{
    // Each writer stores vectors whose elements all carry its own number; a
    // torn write would show as a vector with two different numbers.
    constexpr int writers = 4;
    constexpr int readers = 3;
    constexpr int rounds = 300;
    constexpr std::size_t length = 4096;
    ThreadSafe<std::vector<int>> box(std::vector<int>(length, -1));
    std::atomic<int> mixedReads{0};
    std::atomic<int> writersDone{0};

    const auto uniform = [](const std::vector<int>& values) {
        return values.size() == length && std::all_of(values.begin(), values.end(), [&](int element) {
                   return element == values.front();
               });
    };

    runThreads(writers + readers, [&](int index) {
        if (index < writers) {
            for (int round = 0; round < rounds; ++round) {
                if (round % 2 == 0) {
                    box.setValue(std::vector<int>(length, index));
                } else {
                    box.modify([&](std::vector<int>& values) { std::fill(values.begin(), values.end(), index); });
                }
            }
            writersDone.fetch_add(1);
            return;
        }
        // Readers keep reading until every writer has finished.
        while (writersDone.load() < writers) {
            if (!uniform(box.value()) || !box.withValue(uniform)) {
                mixedReads.fetch_add(1);
            }
        }
    });

    EXPECT_EQ(mixedReads.load(), 0);
    EXPECT_TRUE(uniform(box.value()));
}

TEST(ThreadSafe, ModifyIsOneAtomicStep)
{
    // A read-then-write in two steps loses increments under contention;
    // `modify` must not. Each change returns the count it produced, so every
    // count from 1 to N must come back exactly once.
    constexpr int threads = 8;
    constexpr int perThread = 20000;
    ThreadSafe<int> counter(0);
    std::vector<std::vector<int>> produced(threads);

    runThreads(threads, [&](int index) {
        auto& mine = produced[static_cast<std::size_t>(index)];
        mine.reserve(perThread);
        for (int step = 0; step < perThread; ++step) {
            mine.push_back(counter.modify([](int& value) { return ++value; }));
        }
    });

    EXPECT_EQ(counter.value(), threads * perThread);
    std::vector<int> all;
    for (const auto& mine : produced) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(static_cast<std::size_t>(threads * perThread));
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(all, expected);
}

TEST(ThreadSafe, BlocksMayUseOtherBoxes)
{
    ThreadSafe<int> source(3);
    ThreadSafe<int> target(0);
    target.modify([&](int& value) { value = source.withValue([](int other) { return other * 2; }); });
    EXPECT_EQ(target.value(), 6);
}

#ifndef NDEBUG
TEST(ThreadSafeDeathTest, ReenteringTheSameBoxAbortsInDebugBuilds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ThreadSafe<int> box(1);
    EXPECT_DEATH(box.modify([&](int& value) { value = box.value(); }), "accessed its own box again");
    EXPECT_DEATH(box.withValue([&](int) { box.setValue(2); }), "accessed its own box again");
}
#endif
