#pragma once

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/core/SyncResolverError.h>

#include <string>

namespace korvana::sync::detail {

/// Logs `what` on the local item channel and returns it as the error of an
/// unexpected situation.
inline SyncResolverError refusedLocalItem(const std::string& what)
{
    SyncLog::localItem()->warning("{}", what);
    return SyncResolverError::unexpectedSituation(what);
}

} // namespace korvana::sync::detail
