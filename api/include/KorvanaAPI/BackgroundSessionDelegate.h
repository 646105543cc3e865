#pragma once

#include <KorvanaAPI/APIError.h>

#include <cstdint>
#include <optional>

namespace korvana::api {

/// Receives uploads that finished in a background session (none on Linux:
/// every transfer runs in the foreground sessions of the session manager).
class BackgroundSessionDelegate {
public:
    virtual ~BackgroundSessionDelegate() = default;
    /// `error` is absent for an upload that succeeded.
    virtual void uploadTaskDidFinish(std::uint64_t taskIdentifier, std::optional<APIError> error) = 0;
};

} // namespace korvana::api
