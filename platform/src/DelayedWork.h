#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace korvana::platform::detail {

class QueueImpl;

/// The one timer thread of the process: holds work due at a later time and
/// hands it to its queue when due. Work due at the same instant is handed over
/// in the order it was scheduled, and earlier deadlines always go first.
class DelayedWork {
public:
    using Clock = std::chrono::steady_clock;
    /// Identifies one scheduled piece of work: its deadline and a sequence
    /// number that orders equal deadlines.
    using Key = std::pair<Clock::time_point, std::uint64_t>;

    /// `owner`, when given, names the work for `cancelOwnedBy` (the work
    /// must keep the owner alive).
    static Key schedule(Clock::time_point deadline, std::shared_ptr<QueueImpl> queue, std::function<void()> work,
                        const void* owner = nullptr);

    /// Drops the work if it has not been handed to its queue yet and returns
    /// it, so that the caller destroys it outside its own locks.
    static std::function<void()> cancel(const Key& key);

    /// Drops every piece of work of `owner` not handed to its queue yet, and
    /// returns them for the caller to destroy outside its own locks.
    static std::vector<std::function<void()>> cancelOwnedBy(const void* owner);
};

} // namespace korvana::platform::detail
