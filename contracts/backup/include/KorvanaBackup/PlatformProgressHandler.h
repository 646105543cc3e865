#pragma once

#include <functional>
#include <memory>

namespace korvana::platform {
/// The platform's progress object of a transfer or a preview (a total and a
/// completed unit count); defined by the platform layer. The contract only
/// passes it on, so a declaration is enough here.
class Progress;
} // namespace korvana::platform

namespace korvana::backup {

/// Receives the platform's progress object of a transfer or a preview, any
/// number of times. An empty function means the caller wants no progress.
using PlatformProgressHandler = std::function<void(const std::shared_ptr<platform::Progress>& progress)>;

} // namespace korvana::backup
