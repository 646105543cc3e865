#pragma once

#include <KorvanaAPI/APIError.h>

#include <KorvanaCommon/Result.h>

#include <functional>

namespace korvana::api {

/// The access token of the device backup (scope "backup"), obtained from the
/// token endpoint with the active flow's long-lived token and stored as
/// `backupAccess`.
class KorvanaBackupAuthenticationManager {
public:
    using Completion = std::function<void(common::Result<bool, APIError>)>;

    /// Requests and stores a backup token. Success true: a token was received
    /// and stored; false: the answer carried none (any stored one stays).
    /// Failure `unwrapping` ("requestBackupToken(_:)") without configuration
    /// or long-lived token, `unfulfilledRequirement` when the token could not
    /// be stored, else the request's error.
    static void requestBackupToken(Completion completion);
    /// Forgets the stored backup token locally; sends nothing.
    static void revokeBackupAuthentication();
};

} // namespace korvana::api
