#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace korvana::sync {

/// What waits, from any thread, for the next round of a transfer manager's
/// bookkeeping: a round takes everything added by then, in the order added.
template <class T>
class WaitingRound {
public:
    void add(T value)
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(value));
    }

    /// Everything added since the last take; empty when another round took it.
    std::vector<T> take()
    {
        std::vector<T> round;
        std::lock_guard lock(mutex_);
        round.swap(waiting_);
        return round;
    }

private:
    std::mutex mutex_;
    std::vector<T> waiting_;
};

} // namespace korvana::sync
