#include <KorvanaPlatform/Progress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvana::platform {
namespace {

TEST(Progress, FractionAndFinishFollowTheCounts)
{
    struct Case {
        std::int64_t completed;
        std::int64_t total;
        double fraction;
        bool finished;
    };
    for (const auto& c : {
             Case{0, -1, 0.0, false},      // total not known yet
             Case{512, -1, 0.0, false},    // bytes moved, total still unknown
             Case{0, 0, 0.0, true},        // an empty file is done at once
             Case{50, 200, 0.25, false},
             Case{200, 200, 1.0, true},
             Case{300, 200, 1.0, true},    // a server that sends more than it said
         }) {
        Progress progress;
        progress.update(c.completed, c.total);
        EXPECT_EQ(progress.completedUnitCount(), c.completed);
        EXPECT_EQ(progress.totalUnitCount(), c.total);
        EXPECT_DOUBLE_EQ(progress.fractionCompleted(), c.fraction) << c.completed << "/" << c.total;
        EXPECT_EQ(progress.isFinished(), c.finished) << c.completed << "/" << c.total;
    }
}

TEST(Progress, ReadersNeverSeeCountsOfTwoReports)
{
    // The writer's reports always have completed == total / 2: a reader that
    // mixed two reports would see another ratio.
    Progress progress(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::int64_t step = 1; step <= 20000; ++step) {
            progress.update(step, 2 * step);
        }
        done = true;
    });
    int mixed = 0;
    while (!done) {
        const double fraction = progress.fractionCompleted();
        mixed += (fraction != 0.0 && fraction != 0.5) ? 1 : 0;
    }
    writer.join();
    EXPECT_EQ(mixed, 0);
}

} // namespace
} // namespace korvana::platform
