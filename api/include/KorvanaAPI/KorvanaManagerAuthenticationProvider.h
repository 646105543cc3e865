#pragma once

#include <KorvanaAPI/APICompletion.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

class KvLoginWebViewController;

/// What the facade asks of the sign-in flows: the network side of signing
/// in, renewing, checking and revoking, and the backup-scoped token. The
/// authentication layer installs one with
/// `KorvanaManager::setAuthenticationProvider`; it answers for the active
/// flow (the external identity provider's while the facade holds its
/// configuration, the service's otherwise). Token reads and writes that need
/// no request the facade does itself, through the token store.
class KorvanaManagerAuthenticationProvider {
public:
    virtual ~KorvanaManagerAuthenticationProvider() = default;

    virtual void refreshAuthentication(APICompletion<bool> completion) = 0;
    virtual void revokeAuthentication(APICompletion<void> completion) = 0;
    virtual void validateAuthentication(APICompletion<bool> completion) = 0;
    /// Forgets every token of the active flow.
    virtual void resetAuthentication() = 0;
    /// Starts the browser sign-in of the active flow; its outcome goes to
    /// `KorvanaManager::reportLogin`. None when it cannot start.
    virtual std::shared_ptr<KvLoginWebViewController> loginViewController(std::function<void(bool)> processing,
                                                                          bool scrollWebViewToTopOnFinish,
                                                                          bool disableNavigationMenuItems) = 0;
    /// Obtains and stores the backup-scoped token.
    virtual void requestBackupToken(APICompletion<bool> completion) = 0;
    /// Forgets the backup-scoped token.
    virtual void revokeBackupAuthentication() = 0;
};

} // namespace korvana::api
