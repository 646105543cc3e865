#pragma once

namespace korvana::platform {

/// How urgent a queue's or an operation's work is, from most to least urgent.
/// The runtime records it for diagnostics; the worker pool does not reorder
/// work by it.
enum class QualityOfService {
    userInteractive,
    userInitiated,
    defaultQoS,
    utility,
    background,
};

} // namespace korvana::platform
