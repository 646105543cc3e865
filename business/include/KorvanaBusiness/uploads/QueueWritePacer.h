#pragma once

// When the writes of "upload.queue" may run.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace korvana::business {

/// Spaces the writes of an account's queue file by what the last one cost.
///
/// The file holds the whole queue, finished uploads too, so every write
/// costs more as the queue grows; with a fixed spacing a long run of small
/// uploads rewrites a file that keeps growing several times a second. Here
/// the next write waits, from the end of the last one, the longest of:
/// - `minimumSpacing`;
/// - `durationFactor` times the last write's duration (encoding, writing
///   and flushing), so the writes take at most about a tenth of the time;
/// - the last write's bytes at `bytesPerSecond`, so the bytes written per
///   second stay bounded as the queue grows, up to `maximumSpacingForBytes`
///   (a queue of 5 MiB, some ten thousand packages). The ceiling is there
///   because a process that is killed loses the changes since the last
///   write: the next start sends again what was confirmed meanwhile (the
///   data files of items that ended meanwhile wait for a write that records
///   it, see `KvUploadManager`).
///
/// A new upload only waits for the first two: it is in no file before its
/// write, and the time until then is the time a process that ends loses it.
///
/// Holds no clock: callers hand in the times, so a test controls them.
class QueueWritePacer {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds minimumSpacing{100};
    static constexpr std::int64_t durationFactor = 10;
    static constexpr std::uint64_t bytesPerSecond = 1024 * 1024;
    static constexpr std::chrono::seconds maximumSpacingForBytes{5};

    /// The wait after a write that took `duration` and wrote `bytes`; a new
    /// upload waits only for the part set by the duration.
    static Clock::duration spacingAfter(Clock::duration duration, std::uint64_t bytes, bool newUpload = false)
    {
        Clock::duration spacing = std::max<Clock::duration>(minimumSpacing, duration * durationFactor);
        if (!newUpload) {
            const auto forBytes = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(bytesPerSecond)));
            spacing = std::max<Clock::duration>(spacing, std::min<Clock::duration>(forBytes, maximumSpacingForBytes));
        }
        return spacing;
    }

    /// The earliest start of the next write; a new upload's write may come
    /// sooner than one of status changes only.
    Clock::time_point nextAllowed(bool newUpload = false) const
    {
        if (!wrote_) {
            return Clock::time_point{};
        }
        return lastEnd_ + spacingAfter(lastDuration_, lastBytes_, newUpload);
    }

    /// A write ran from `started` to `ended` and wrote `bytes`.
    void wrote(Clock::time_point started, Clock::time_point ended, std::uint64_t bytes)
    {
        wrote_ = true;
        lastEnd_ = ended;
        lastDuration_ = ended > started ? ended - started : Clock::duration::zero();
        lastBytes_ = bytes;
    }

private:
    bool wrote_ = false;
    Clock::time_point lastEnd_{};
    Clock::duration lastDuration_{};
    std::uint64_t lastBytes_ = 0;
};

} // namespace korvana::business
