#pragma once

#include <KorvanaSync/transfers/TransferProgress.h>

#include <cstdint>
#include <mutex>

namespace korvana::sync {

/// The transfer counts of one direction for the progress display: how many
/// transfers were scheduled, started and finished since the last reset. A
/// transfer scheduled while nothing is in flight is held back in a hidden
/// count until some transfer of the batch is in flight, so an idle engine
/// shows no unfinished total. Reports may come from any thread.
class TransferStatus {
public:
    /// Which counts a report goes to.
    enum class Source { upload, download };

    TransferStatus();

    TransferStatus(const TransferStatus&) = delete;
    TransferStatus& operator=(const TransferStatus&) = delete;

    /// Finished transfers of the visible total.
    TransferProgress progress() const;

    void scheduled();
    void started();
    void completed(bool success);
    void unscheduled();
    /// All counts 0; new scheduled transfers are hidden again.
    void reset();

    struct Counts {
        std::int64_t scheduledCount = 0;
        std::int64_t hiddenScheduledCount = 0;
        std::int64_t startedCount = 0;
        std::int64_t finishedCount = 0;
        bool shouldHideNewScheduledTransfers = true;

        friend bool operator==(const Counts&, const Counts&) = default;
    };
    Counts counts() const;

private:
    void validate();

    mutable std::mutex mutex_;
    Counts counts_;
};

} // namespace korvana::sync
