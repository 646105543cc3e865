/*
 * Holds a completed and a total count behind one mutex; `update` replaces both together, so no
 * single call computes from a half-written pair.
 */
#include <KorvanaPlatform/Progress.h>

#include <algorithm>

namespace korvana::platform {

Progress::Progress(std::int64_t totalUnitCount) noexcept
    : total_(totalUnitCount)
{
}

std::int64_t Progress::totalUnitCount() const
{
    std::lock_guard lock(mutex_);
    return total_;
}

std::int64_t Progress::completedUnitCount() const
{
    std::lock_guard lock(mutex_);
    return completed_;
}

double Progress::fractionCompleted() const
{
    std::lock_guard lock(mutex_);
    if (total_ < 1) {
        return 0.0;
    }
    // The completed count may overshoot: 12 of 10 gives 1.0, not 1.2.
    return std::clamp(static_cast<double>(completed_) / static_cast<double>(total_), 0.0, 1.0);
}

bool Progress::isFinished() const
{
    std::lock_guard lock(mutex_);
    // 0 of 0 is finished, though its fraction is 0.0; a negative total never finishes.
    return total_ >= 0 && completed_ >= total_;
}

void Progress::update(std::int64_t completedUnitCount, std::int64_t totalUnitCount)
{
    std::lock_guard lock(mutex_);
    completed_ = completedUnitCount;
    total_ = totalUnitCount;
}

} // namespace korvana::platform
