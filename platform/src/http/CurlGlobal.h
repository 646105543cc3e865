#pragma once

namespace korvana::platform::detail {

/// Initialises libcurl once for the process (before the first handle).
void ensureCurlInitialized();

} // namespace korvana::platform::detail
