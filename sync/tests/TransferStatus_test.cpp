/*
 * Feeds a TransferStatus fixed series of reports and compares its counts after each one, so a
 * wrong transition shows at the step that caused it. Series are written as Step values, which
 * apply() turns into calls on the status. Progress is checked after one such series, and a last
 * test lets several threads report to one shared status and reads the totals once they have
 * finished.
 */
#include <KorvanaSync/transfers/TransferStatus.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvana::sync {
namespace {

using Counts = TransferStatus::Counts;

enum class Step { scheduled, started, succeeded, failed, unscheduled, reset };

// Success and failure both go through completed() and differ only in its argument.
void apply(TransferStatus& status, Step step)
{
    switch (step) {
    case Step::scheduled: status.scheduled(); break;
    case Step::started: status.started(); break;
    case Step::succeeded: status.completed(true); break;
    case Step::failed: status.completed(false); break;
    case Step::unscheduled: status.unscheduled(); break;
    case Step::reset: status.reset(); break;
    }
}

TEST(TransferStatusTest, CountsFollowEachStep)
{
    // Each row: the step, then scheduled / hidden / started / finished and
    // whether new scheduled transfers are hidden afterwards.
    struct Row {
        Step step;
        // Cumulative: the counts after this step and all the steps before it in the sequence.
        Counts expected;
    };
    // In the first sequence two transfers wait hidden, {0, 2, 0, 0}, and the first start moves
    // both into the visible total, {2, 0, 1, 0}. Its success makes finished equal started, so
    // hiding resumes and the next scheduled transfer counts as hidden: {2, 1, 1, 1}.
    const std::vector<std::vector<Row>> sequences{
        // Scheduled while idle stays hidden until something starts.
        {{Step::scheduled, {0, 1, 0, 0, true}},
         {Step::scheduled, {0, 2, 0, 0, true}},
         {Step::started, {2, 0, 1, 0, false}},
         {Step::succeeded, {2, 0, 1, 1, true}},
         {Step::scheduled, {2, 1, 1, 1, true}},
         {Step::started, {3, 0, 2, 1, false}},
         {Step::succeeded, {3, 0, 2, 2, true}}},
        // The only transfer in flight fails: back to the counts before it.
        {{Step::scheduled, {0, 1, 0, 0, true}},
         {Step::started, {1, 0, 1, 0, false}},
         {Step::failed, {0, 0, 0, 0, true}}},
        // A start without a schedule still enters the total.
        {{Step::started, {1, 0, 1, 0, false}}, {Step::succeeded, {1, 0, 1, 1, true}}},
        // Unscheduling never takes the totals below the started count.
        {{Step::scheduled, {0, 1, 0, 0, true}},
         {Step::started, {1, 0, 1, 0, false}},
         {Step::unscheduled, {1, 0, 1, 0, false}},
         {Step::scheduled, {2, 0, 1, 0, false}},
         {Step::unscheduled, {1, 0, 1, 0, false}}},
        // Hidden transfers can be unscheduled; counts never go negative.
        {{Step::scheduled, {0, 1, 0, 0, true}},
         {Step::unscheduled, {0, 0, 0, 0, true}},
         {Step::unscheduled, {0, 0, 0, 0, true}},
         {Step::failed, {0, 0, 0, 0, true}},
         {Step::succeeded, {0, 0, 0, 0, true}}},
        {{Step::scheduled, {0, 1, 0, 0, true}}, {Step::started, {1, 0, 1, 0, false}}, {Step::reset, {0, 0, 0, 0, true}}},
    };
    for (std::size_t index = 0; index < sequences.size(); ++index) {
        // A new status for each sequence, so no counts carry over from the one before.
        TransferStatus status;
        EXPECT_EQ(status.counts(), (Counts{0, 0, 0, 0, true}));
        for (std::size_t step = 0; step < sequences[index].size(); ++step) {
            apply(status, sequences[index][step].step);
            EXPECT_EQ(status.counts(), sequences[index][step].expected) << "sequence " << index << " step " << step;
        }
    }
}

TEST(TransferStatusTest, ProgressReadsFinishedOfVisibleTotal)
{
    TransferStatus status;
    EXPECT_EQ(status.progress(), (TransferProgress{0, 0}));
    // Ends at 3 scheduled, 2 started and 2 finished, hence 2 of 3: one of the first two transfers
    // never starts but stays in the total.
    for (Step step : {Step::scheduled, Step::scheduled, Step::started, Step::succeeded, Step::scheduled, Step::started,
                      Step::succeeded}) {
        apply(status, step);
    }
    EXPECT_EQ(status.progress(), (TransferProgress{2, 3}));
}

TEST(TransferStatusTest, ReportsFromManyThreadsBalanceOut)
{
    TransferStatus status;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([&status] {
            // Each thread starts a transfer before completing it, so however the threads
            // interleave, completions never outnumber starts.
            for (int round = 0; round < 500; ++round) {
                status.scheduled();
                status.started();
                status.completed(true);
            }
        });
    }
    // Joined before the counts are read, so all 4 x 500 = 2000 rounds are in them.
    for (auto& thread : threads) {
        thread.join();
    }
    const auto counts = status.counts();
    EXPECT_EQ(counts.startedCount, 2000);
    EXPECT_EQ(counts.finishedCount, 2000);
    // Nothing is in flight any more, so new transfers would be hidden again.
    EXPECT_TRUE(counts.shouldHideNewScheduledTransfers);
}

} // namespace
} // namespace korvana::sync
