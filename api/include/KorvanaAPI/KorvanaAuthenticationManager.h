#pragma once

#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/KorvanaAuthenticationManageable.h>

namespace korvana::api {

/// The OAuth2 flow of the service's own accounts: the authorization-code
/// exchange (with PKCE when the login controller sent a challenge), the
/// refresh grant, revocation and reset. Tokens are stored as
/// `korvanaRefresh` and `korvanaAccess`.
///
/// Requests answer on the REST layer's response queue; early exits answer on
/// the caller's thread.
class KorvanaAuthenticationManager final : public KorvanaAuthenticationManageable {
public:
    static KorvanaAuthenticationManager& shared();

    std::optional<std::string> authenticationURL() const override;
    std::string accessCodeURLParameter() const override;
    std::string backupRestoreGranTypeValue() const override { return "refresh_token"; }
    std::string idOrRefreshTokenKeyForBackupToken() const override { return "refresh_token"; }
    std::optional<std::string> idOrRefreshTokenForBackupToken() const override { return refreshToken(); }
    std::optional<std::string> refreshToken() const override;
    void setRefreshToken(std::optional<std::string> token) override;

    void refreshAuthentication(BoolCompletion completion) override;
    void revokeAuthentication(VoidCompletion completion) override;
    void resetAuthentication() override;
    void validateAuthentication(BoolCompletion completion) override;
    void handleRetrievedAccessCode(std::optional<std::string> code,
                                   std::shared_ptr<KvLoginWebViewController> webViewController) override;

    /// Posts the refresh grant; reports (refreshed, error).
    void updateAccessTokenWithRefreshToken(const std::string& refreshToken,
                                           std::function<void(bool, std::optional<APIError>)> completionBlock);
    /// Stores both tokens of a token answer: the refresh token first, then the
    /// access token. False when one is missing or the store refuses a write.
    bool handleKorvanaTokenResponseData(const std::optional<JSONObject>& data);
    /// Writes the refresh and then the access token (results ignored).
    void resetAuthenticationWithTokens(const std::string& accessToken, const std::string& refreshToken);

private:
    KorvanaAuthenticationManager() = default;
};

} // namespace korvana::api
