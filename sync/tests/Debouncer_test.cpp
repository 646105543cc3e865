#include <KorvanaSync/core/Debouncer.h>

#include <KorvanaPlatform/Clock.h>
#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/RunLoop.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using korvana::platform::DispatchQueue;
using korvana::platform::ManualClock;
using korvana::platform::RunLoop;
using korvana::sync::Debouncer;
using namespace std::chrono_literals;

namespace {

/// Runs every main-queue block posted so far (and what they post to the main
/// queue meanwhile, ahead of the marker).
void settle()
{
    bool reached = false;
    DispatchQueue::main()->async([&] { reached = true; });
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return reached; }, 10s));
}

/// A script step: a request named by any other text, "+<ms>" advancing the
/// clock, or "cancel". Every run is recorded as "<name>@<ms since start>".
/// The debouncer holds runs back for `delay` when one is given, for its
/// default otherwise.
struct Scenario {
    std::string name;
    std::vector<std::string> steps;
    std::vector<std::string> runs;
    std::optional<std::chrono::milliseconds> delay;
};

std::vector<std::string> burst(int from, int to)
{
    std::vector<std::string> requests;
    for (int i = from; i <= to; ++i) {
        requests.push_back("r" + std::to_string(i));
    }
    return requests;
}

std::vector<std::string> operator+(std::vector<std::string> lhs, const std::vector<std::string>& rhs)
{
    lhs.insert(lhs.end(), rhs.begin(), rhs.end());
    return lhs;
}

} // namespace

TEST(Debouncer, RunsRequestsAsScripted)
{
    const std::vector<Scenario> scenarios{
        {"a new debouncer runs the first request at once", {"a"}, {"a@0"}},
        {"two requests then silence: the second 5 s later, the next at once again",
         {"a", "+1000", "b", "+4999", "+1", "c"},
         {"a@0", "b@6000", "c@6000"}},
        {"the last held-back block wins, 5 s after it was made",
         {"a", "b", "+3000", "c", "+4999", "+1"},
         {"a@0", "c@8000"}},
        {"a burst of 20: the 1st and the 20th at once, the 21st held back",
         burst(1, 20) + std::vector<std::string>{"+10000", "r21", "+4999", "+1"},
         {"r1@0", "r20@0", "r21@15000"}},
        {"after the 20th the count starts again: the 40th runs at once",
         burst(1, 40) + std::vector<std::string>{"+5000"},
         {"r1@0", "r20@0", "r40@0"}},
        {"cancel drops the held-back request; the next runs at once",
         {"a", "b", "cancel", "+5000", "c"},
         {"a@0", "c@5000"}},
        {"cancel on a quiet debouncer changes nothing", {"cancel", "a", "b", "+5000"}, {"a@0", "b@5000"}},
        {"a delay given by the engine's configuration replaces the 5 s",
         {"a", "b", "+999", "+1", "c", "d", "+1000"},
         {"a@0", "b@1000", "c@1000", "d@2000"},
         1s},
    };

    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const auto clock = std::make_shared<ManualClock>();
        const auto start = clock->now();
        const auto debouncer =
            scenario.delay ? Debouncer::create(clock, *scenario.delay) : Debouncer::create(clock);
        std::vector<std::string> runs; // main thread only
        for (const auto& step : scenario.steps) {
            if (step == "cancel") {
                debouncer->cancel();
            } else if (step.starts_with('+')) {
                clock->advance(std::chrono::milliseconds(std::stoi(step.substr(1))));
            } else {
                debouncer->debounce([&runs, &clock, start, step] {
                    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
                    runs.push_back(step + "@" + std::to_string(at.count()));
                });
            }
            settle();
        }
        clock->advance(1h); // nothing else may still be waiting
        settle();
        EXPECT_EQ(runs, scenario.runs);
    }
}

TEST(Debouncer, ACancelOnTheMainQueueKeepsARequestStillOnItsWay)
{
    const auto clock = std::make_shared<ManualClock>();
    const auto debouncer = Debouncer::create(clock);
    std::vector<std::string> runs; // main thread only
    const auto request = [&](std::string name) {
        debouncer->debounce([&runs, name = std::move(name)] { runs.push_back(name); });
    };
    request("a");
    settle();
    request("held");
    settle();
    // A decision taken on the main queue: "late" was asked for after the facts
    // the decision saw, and its request has not reached the queue yet.
    request("late");
    debouncer->cancel();
    settle();
    clock->advance(1h);
    settle();
    EXPECT_EQ(runs, (std::vector<std::string>{"a", "late"}));
}

TEST(Debouncer, RequestsFromOtherThreadsRunOnTheMainQueueAndAHeldRunOutlivesTheDebouncer)
{
    const auto clock = std::make_shared<ManualClock>();
    auto debouncer = Debouncer::create(clock);
    std::vector<bool> onMain; // main thread only
    std::thread([&] {
        for (int i = 0; i < 2; ++i) {
            debouncer->debounce([&] { onMain.push_back(DispatchQueue::main()->isCurrent()); });
        }
    }).join();
    settle();
    EXPECT_EQ(onMain, (std::vector<bool>{true}));

    debouncer.reset();
    clock->advance(5s);
    settle();
    EXPECT_EQ(onMain, (std::vector<bool>{true, true})) << "the held-back run still runs its block";
}
