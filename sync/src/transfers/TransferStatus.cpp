/*
 * Keeps mutex-guarded counts of scheduled, started and finished transfers and turns them into
 * progress. Each event method changes the counts under the lock and ends in validate(), which
 * repairs them. While started equals finished, newly scheduled transfers are counted as hidden;
 * the next start folds them into the total.
 */
#include <KorvanaSync/transfers/TransferStatus.h>

namespace korvana::sync {

TransferStatus::TransferStatus()
{
    std::lock_guard lock(mutex_);
    validate();
}

TransferProgress TransferStatus::progress() const
{
    std::lock_guard lock(mutex_);
    return TransferProgress{counts_.finishedCount, counts_.scheduledCount};
}

TransferStatus::Counts TransferStatus::counts() const
{
    std::lock_guard lock(mutex_);
    return counts_;
}

void TransferStatus::scheduled()
{
    std::lock_guard lock(mutex_);
    if (counts_.shouldHideNewScheduledTransfers) {
        ++counts_.hiddenScheduledCount;
    } else {
        ++counts_.scheduledCount;
    }
    validate();
}

void TransferStatus::started()
{
    std::lock_guard lock(mutex_);
    ++counts_.startedCount;
    // A transfer that was never reported as scheduled still enters the total.
    if (counts_.scheduledCount + counts_.hiddenScheduledCount < counts_.startedCount) {
        ++counts_.scheduledCount;
    }
    validate();
}

void TransferStatus::completed(bool success)
{
    std::lock_guard lock(mutex_);
    // With scheduled 2, started 1 and finished 0, a failure leaves 1, 0 and 0. Neither count is
    // lowered below finished.
    if (success) {
        ++counts_.finishedCount;
    } else {
        // A failed transfer leaves the totals.
        if (counts_.scheduledCount - 1 >= counts_.finishedCount) {
            --counts_.scheduledCount;
        }
        if (counts_.startedCount - 1 >= counts_.finishedCount) {
            --counts_.startedCount;
        }
    }
    validate();
}

void TransferStatus::unscheduled()
{
    std::lock_guard lock(mutex_);
    // A started transfer is not taken out here: with scheduled 2, hidden 1 and started 2, the
    // hidden one goes, since 3 - 1 >= 2.
    if (counts_.scheduledCount - 1 >= counts_.startedCount) {
        --counts_.scheduledCount;
    } else if (counts_.scheduledCount + counts_.hiddenScheduledCount - 1 >= counts_.startedCount) {
        --counts_.hiddenScheduledCount;
    }
    validate();
}

void TransferStatus::reset()
{
    std::lock_guard lock(mutex_);
    counts_ = Counts{};
}

// Callers hold mutex_. Finished is cut down to started, so a finish counted before its start is
// lost.
void TransferStatus::validate()
{
    if (counts_.scheduledCount < 0) {
        counts_.scheduledCount = 0;
    }
    if (counts_.hiddenScheduledCount < 0) {
        counts_.hiddenScheduledCount = 0;
    }
    if (counts_.startedCount < 0) {
        counts_.startedCount = 0;
    }
    if (counts_.startedCount < counts_.finishedCount) {
        counts_.finishedCount = counts_.startedCount;
    }
    counts_.shouldHideNewScheduledTransfers = counts_.startedCount == counts_.finishedCount;
    if (!counts_.shouldHideNewScheduledTransfers) {
        counts_.scheduledCount += counts_.hiddenScheduledCount;
        counts_.hiddenScheduledCount = 0;
    }
}

} // namespace korvana::sync
