#pragma once

#include <KorvanaAPI/APIError.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

class TokenPersistenceDelegate;
class KvLoginWebViewController;

/// The completion of a sign-in: (success, error, cancelled).
using DidLoginBlock = std::function<void(bool success, std::optional<APIError> error, bool cancelled)>;

/// One OAuth2 sign-in flow: the service's own (`KorvanaAuthenticationManager`)
/// or an external identity provider's (`KorvanaExternalIDMAuthenticationManager`).
/// Each flow is one process-wide object; `active()` is the one the facade
/// uses: the external flow while `KorvanaManager::shared()` holds an external
/// identity-provider configuration, the service's otherwise.
///
/// No token is held in memory: every read asks the token store of
/// `KorvanaManager::tokenPersistenceDelegate()` at that moment. All members may
/// be called from any thread.
class KorvanaAuthenticationManageable {
public:
    using BoolCompletion = std::function<void(common::Result<bool, APIError>)>;
    using VoidCompletion = std::function<void(common::Result<void, APIError>)>;

    virtual ~KorvanaAuthenticationManageable() = default;

    /// The flow the facade uses now.
    static KorvanaAuthenticationManageable& active();

    /// The token store (the facade's); none while none is set.
    std::shared_ptr<TokenPersistenceDelegate> tokenPersistenceDelegate() const;

    /// The authorize URL of this flow's configuration; none without one.
    virtual std::optional<std::string> authenticationURL() const = 0;
    /// The redirect URI of the authorize end point; "localhost" when missing.
    virtual std::string accessCodeURLParameter() const = 0;
    /// Grant type, token key and token of the backup-token request.
    virtual std::string backupRestoreGranTypeValue() const = 0;
    virtual std::string idOrRefreshTokenKeyForBackupToken() const = 0;
    virtual std::optional<std::string> idOrRefreshTokenForBackupToken() const = 0;

    virtual std::optional<std::string> refreshToken() const = 0;
    /// A value writes it, none deletes it; nothing happens without a store.
    virtual void setRefreshToken(std::optional<std::string> token) = 0;

    /// Renews the service's access token. Success true: renewed; false: not
    /// renewed (nothing to renew with); failure: the renewal failed.
    virtual void refreshAuthentication(BoolCompletion completion) = 0;
    /// Revokes the sign-in at the server and then forgets every token.
    virtual void revokeAuthentication(VoidCompletion completion) = 0;
    /// Forgets every token (the store's `deleteAll`).
    virtual void resetAuthentication() = 0;
    /// Checks the access token and renews it when the service refuses it.
    virtual void validateAuthentication(BoolCompletion completion) = 0;
    /// Exchanges the authorization code the login controller received.
    virtual void handleRetrievedAccessCode(std::optional<std::string> code,
                                           std::shared_ptr<KvLoginWebViewController> webViewController) = 0;

    /// The stored access token of the service (`korvanaAccess`).
    std::optional<std::string> accessToken() const;
    /// A value writes it, none deletes it; nothing happens without a store.
    void setAccessToken(std::optional<std::string> token);
    bool canAuthenticate() const { return accessToken().has_value(); }
    bool canRefreshAuthentication() const { return refreshToken().has_value(); }

    /// The browser sign-in of this flow: a controller that opens the
    /// authorize page and hands the code it receives to
    /// `handleRetrievedAccessCode`. None without an authorize URL. Call
    /// `viewDidLoad()` on it to start. The outcome reaches the did-login
    /// block (see `setDidLoginBlock`).
    std::shared_ptr<KvLoginWebViewController> loginViewController(std::function<void(bool)> processingBlock,
                                                                   bool scrollWebViewToTopOnFinish,
                                                                   bool disableNavigationMenuItems);

    /// The completion of the sign-in in progress, replacing an earlier one.
    /// It is called at most once: the first outcome of a sign-in takes it, so
    /// a later refresh or a repeated redirect never reports to a finished
    /// sign-in.
    static void setDidLoginBlock(DidLoginBlock block);
    /// Calls and clears the did-login block; false when none was set.
    static bool reportLogin(bool success, std::optional<APIError> error, bool cancelled);
    /// Whether a did-login block waits for an outcome.
    static bool hasDidLoginBlock();
};

} // namespace korvana::api
