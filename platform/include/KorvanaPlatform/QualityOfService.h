#pragma once

namespace korvana::platform {

/// How urgent the work of a queue or an operation is, from most to least
/// urgent. The runtime records it for diagnostics; the worker pool runs all
/// work at the same priority and does not reorder it.
enum class QualityOfService {
    userInteractive,
    userInitiated,
    defaultQoS,
    utility,
    background,
};

} // namespace korvana::platform
