#pragma once

namespace korvana::common {

/// A handle through which the caller of long-running work (a
/// request, a transfer, a sync task, a backup operation) can cancel it.
class Cancelable {
public:
    virtual ~Cancelable() = default;

    /// Asks the work to stop. Calling it on work that has already finished, or
    /// calling it again, has no further effect.
    virtual void cancel() = 0;

protected:
    Cancelable() = default;
    Cancelable(const Cancelable&) = default;
    Cancelable& operator=(const Cancelable&) = default;
};

} // namespace korvana::common
