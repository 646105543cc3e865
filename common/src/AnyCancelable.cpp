#include "KorvanaCommon/AnyCancelable.h"

#include <utility>

namespace korvana::common {

AnyCancelable::AnyCancelable(std::function<void()> action)
    : action_(std::move(action))
{
}

void AnyCancelable::cancel()
{
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // Only the first caller gets here, so it may take the action out alone;
    // dropping it afterwards releases whatever the action captured.
    auto action = std::move(action_);
    action_ = nullptr;
    if (action) {
        action();
    }
}

bool AnyCancelable::isCancelled() const
{
    return cancelled_.load(std::memory_order_acquire);
}

} // namespace korvana::common
