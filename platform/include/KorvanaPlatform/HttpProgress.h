#pragma once

#include <cstdint>

namespace korvana::platform {

/// Progress of one transfer: bytes sent (uploads) or received (data requests
/// and downloads) of the current attempt.
struct HttpProgress {
    std::int64_t completedUnitCount = 0;
    /// The expected total, or -1 when the server did not say.
    std::int64_t totalUnitCount = -1;

    /// The completed share from 0 to 1; 0 while the total is unknown.
    double fractionCompleted() const noexcept
    {
        return totalUnitCount > 0 ? static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount)
                                  : 0.0;
    }

    bool operator==(const HttpProgress&) const = default;
};

} // namespace korvana::platform
