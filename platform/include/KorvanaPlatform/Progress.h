#pragma once

#include <cstdint>
#include <mutex>

namespace korvana::platform {

/// The progress of one piece of work that is reported while it runs, such as
/// a transfer: a total and a completed unit count (bytes, for transfers). One
/// object stands for one piece of work and is updated in place, so whoever
/// holds it sees the latest counts. The worker writes on its own thread while
/// others read: every member is safe to call from any thread.
class Progress {
public:
    /// A total of -1 means the total is not known yet.
    explicit Progress(std::int64_t totalUnitCount = -1) noexcept;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const;
    std::int64_t completedUnitCount() const;
    /// The completed share from 0 to 1: 0 while the total is below 1, and
    /// never above 1.
    double fractionCompleted() const;
    /// True once a known total has been completed.
    bool isFinished() const;

    /// Sets both counts at once, so that a reader never sees the completed
    /// count of one report with the total of another.
    void update(std::int64_t completedUnitCount, std::int64_t totalUnitCount);

private:
    mutable std::mutex mutex_;
    std::int64_t total_;
    std::int64_t completed_ = 0;
};

} // namespace korvana::platform
