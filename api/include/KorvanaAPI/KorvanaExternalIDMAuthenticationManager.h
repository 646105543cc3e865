#pragma once

#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/KorvanaAuthenticationManageable.h>

namespace korvana::api {

/// The sign-in through an external identity provider: the provider's code
/// is exchanged for its tokens (`externalIdmAccess`, `externalIdmTokenId`,
/// `externalIdmRefresh`), then the provider's id token for the service's
/// access token (`korvanaAccess`, grant "id_token"). A refresh renews the
/// provider's tokens and then the service's token. Active while
/// `KorvanaManager::shared().externalIDMConfig()` is set.
///
/// The service's bearer token never goes to the provider (the request layer
/// attaches it only to the service's own origins); the provider's client
/// credentials go either as parameters or, when the configuration says so,
/// as the request's own Basic credentials.
class KorvanaExternalIDMAuthenticationManager final : public KorvanaAuthenticationManageable {
public:
    static KorvanaExternalIDMAuthenticationManager& shared();

    std::optional<std::string> authenticationURL() const override;
    std::string accessCodeURLParameter() const override;
    std::string backupRestoreGranTypeValue() const override { return "id_token"; }
    std::string idOrRefreshTokenKeyForBackupToken() const override { return "id_token"; }
    std::optional<std::string> idOrRefreshTokenForBackupToken() const override;
    std::optional<std::string> refreshToken() const override;
    void setRefreshToken(std::optional<std::string> token) override;

    void refreshAuthentication(BoolCompletion completion) override;
    void revokeAuthentication(VoidCompletion completion) override;
    /// Forgets every stored token, then every cookie of the process-wide jar.
    void resetAuthentication() override;
    void validateAuthentication(BoolCompletion completion) override;
    void handleRetrievedAccessCode(std::optional<std::string> code,
                                   std::shared_ptr<KvLoginWebViewController> webViewController) override;

    /// Writes the provider's access, id and refresh tokens and the service's
    /// access token, in this order.
    void resetAuthenticationWithTokens(const std::string& externalAccessToken, const std::string& externalId,
                                       const std::string& externalRefreshToken, const std::string& accessToken);

    /// Stores the provider's tokens of an answer; a first sign-in needs a
    /// refresh token too. False when they are missing or not stored.
    bool handleExternalIDMTokensResponseData(const std::optional<JSONObject>& data, bool isTokenRefresh);
    /// Stores the service's access token of an answer; refused without one
    /// or when its comma-separated "scope" has the part "ro".
    bool handleKorvanaTokenResponseData(const std::optional<JSONObject>& data);

private:
    KorvanaExternalIDMAuthenticationManager() = default;
    void fetchKorvanaAccessToken(std::function<void(common::Result<JSONObject, APIError>)> completion);
};

} // namespace korvana::api
