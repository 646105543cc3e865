#pragma once

#include "ApiHandler.h"

#include <KorvanaEmulator/OAuthClient.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace korvana::emulator {

// The OAuth2 server: "oauth2/authorize" (GET, auto-approving), "oauth2/token"
// (authorization_code with PKCE, refresh_token, id_token), "oauth2/tokeninfo"
// and "oauth2/revoke". Acting as an identity provider it also hands out
// signed id tokens. Not thread-safe; `ApiHandler` serialises access.
class OAuthHandler {
public:
    explicit OAuthHandler(Accounts& accounts);

    ApiResponse handle(const ApiRequest& request);

    void registerClient(const OAuthClient& client);
    // The user the authorize page signs in when the request names none ("login_hint").
    void setApprovingUser(std::optional<std::string> userId);
    // The next authorization is refused with "access_denied".
    void denyNextAuthorization();
    void setAccessTokenLifetime(std::optional<std::chrono::seconds> lifetime);
    // Identity-provider mode: token answers carry an "id_token" signed with this secret.
    void actAsIdentityProvider(const std::string& issuer, const std::string& secret);
    // Accepts the "id_token" grant for id tokens signed with this secret.
    void trustIdentityProvider(const std::string& secret);
    // A finished sign-in of `userId` with the client, as the code exchange
    // ends one: a refresh token and an access token issued under it.
    std::pair<std::string, std::string> signIn(const std::string& clientId, const std::string& userId,
                                               const std::string& scope);
    // Ends the sign-in of a refresh token and every access token issued under it.
    void endSignIn(const std::string& refreshToken);
    // Keeps the sign-ins (refresh tokens) in `file` from now on, after taking
    // those it already holds, so that they survive a restart. A file that
    // cannot be read is left out (and replaced at the next sign-in).
    void keepSignInsIn(std::filesystem::path file);

private:
    struct Code {
        std::string clientId;
        std::string userId;
        std::string scope;
        std::string redirectURI;
        std::optional<std::string> challenge;
        std::string challengeMethod;
        std::chrono::steady_clock::time_point expires;
    };
    struct Refresh {
        std::string clientId;
        std::string userId;
        std::string scope;
    };

    ApiResponse authorize(const ApiRequest& request);
    ApiResponse token(const ApiRequest& request);
    ApiResponse tokenInfo(const ApiRequest& request);
    ApiResponse revoke(const ApiRequest& request);
    ApiResponse issue(const std::string& clientId, const std::string& userId, const std::string& scope,
                      bool withRefresh, std::optional<std::string> refresh = std::nullopt);
    // The client named by HTTP Basic or "client_id"/"client_secret"; an error answer otherwise.
    std::expected<const OAuthClient*, ApiResponse> authenticateClient(const ApiRequest& request) const;
    [[nodiscard]] bool redirectAllowed(const OAuthClient& client, const std::string& uri) const;
    [[nodiscard]] std::string signIdToken(const std::string& userId, const std::string& audience) const;
    [[nodiscard]] std::optional<std::string> verifyIdToken(const std::string& token, const std::string& secret) const;
    // Writes the refresh tokens to the sign-ins file, when there is one.
    void saveSignIns() const;

    Accounts& accounts_;
    std::map<std::string, OAuthClient> clients_;
    std::map<std::string, Code> codes_;
    std::map<std::string, Refresh> refreshTokens_;
    std::optional<std::filesystem::path> signInsFile_;
    std::optional<std::string> approvingUser_;
    bool denyNext_ = false;
    std::optional<std::chrono::seconds> accessLifetime_ = std::chrono::seconds(3600);
    std::optional<std::string> issuer_;
    std::string signingSecret_;
    std::optional<std::string> trustedSecret_;
};

} // namespace korvana::emulator
