#include "support/RemoteOpsFakes.h"

namespace korvana::sync::testing {

// Out of line, so that each double's virtual functions and table are
// compiled here once instead of in every test source that makes one.
RemoteOpsFakeHost::~RemoteOpsFakeHost() = default;
RemoteOpsRequestRegistry::~RemoteOpsRequestRegistry() = default;
RemoteOpsNameHashRecorder::~RemoteOpsNameHashRecorder() = default;

} // namespace korvana::sync::testing
