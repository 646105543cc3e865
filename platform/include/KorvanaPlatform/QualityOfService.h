#pragma once

namespace korvana::platform {

/// How important the work is to the user. Operations and operation
/// queues carry it for information and for logging; the process-wide pool
/// runs all work at the same priority.
enum class QualityOfService : int {
    background = 0x09,
    utility = 0x11,
    defaultLevel = -1,
    userInitiated = 0x19,
    userInteractive = 0x21,
};

} // namespace korvana::platform
