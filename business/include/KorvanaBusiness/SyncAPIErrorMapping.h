#pragma once

// How the failures the sync communicator meets (business errors, REST
// errors, transport errors, anything else) become the engine's
// `SyncAPIError`. Pure functions apart from one error log line for the
// errors without a rule; callable from any thread.

#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaSync/remote/SyncAPIError.h>

namespace korvana::business {

/// A business error: `apiError` through the REST-error rules,
/// `unfulfilledRequirement` keeps its message, `cancelled` is `canceled`,
/// `noConnection` is `offline`, `timeout` is `timeout`; any other case is
/// logged and becomes `unknown` with its description.
sync::SyncAPIError syncAPIError(const BusinessError& error);

/// A REST error (never logs). A transport error wrapped in `error` maps by
/// its URL-loading code: cancelled (-999) is `canceled`, timed out (-1001)
/// `timeout`, connection lost (-1005) and not connected (-1009) `offline`.
sync::SyncAPIError syncAPIError(const api::APIError& error);

/// Any error: a business error or REST error as above, a URL-loading
/// cancellation as `canceled`; anything else is logged and becomes `unknown`
/// with its description.
sync::SyncAPIError syncAPIError(const AnyError& error);

/// An engine error passes unchanged.
inline sync::SyncAPIError syncAPIError(const sync::SyncAPIError& error)
{
    return error;
}

} // namespace korvana::business
