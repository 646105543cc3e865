#pragma once

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/KorvanaRequestTokenRefresherProvider.h>

#include <memory>
#include <mutex>
#include <vector>

namespace korvana::api {

/// The three outside operations the token refresher needs.
class KorvanaTokenRefresherClient {
public:
    using Completion = std::function<void(common::Result<bool, APIError>)>;

    virtual ~KorvanaTokenRefresherClient() = default;
    /// `KorvanaTokenUtils::isAccessTokenValid`.
    virtual void isAccessTokenValid(std::optional<std::string> token,
                                    std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                                    AccessTokenScope accessTokenScope, Completion completion) = 0;
    /// `refreshAuthentication` of the active flow.
    virtual void refreshAuthentication(Completion completion) = 0;
    /// `KorvanaBackupAuthenticationManager::requestBackupToken`.
    virtual void requestBackupToken(Completion completion) = 0;
};

/// The standard client: the real token check, the active flow's refresh and
/// the backup-token request.
class KorvanaTokenRefresherClientImplementation final : public KorvanaTokenRefresherClient {
public:
    void isAccessTokenValid(std::optional<std::string> token,
                            std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                            AccessTokenScope accessTokenScope, Completion completion) override;
    void refreshAuthentication(Completion completion) override;
    void requestBackupToken(Completion completion) override;
};

/// What a request refused as unauthorised asks: one token check per scope
/// and at most one user-token refresh at a time, shared by every request that
/// asks while it runs. The first request of a round starts it; the others
/// wait and all get the round's answer, in the order they asked. A request
/// that asks after the answers were handed out starts a new round.
///
/// Answers: true when the scope's token is usable now (still valid or
/// renewed), false when it was not renewed, or the renewal's error. A failed
/// token check counts as an invalid token. A backup round renews the user
/// token first (joining a running user renewal) and then fetches a backup
/// token. Every completion is called exactly once, on the queue the outside
/// operation answered on, never with the refresher's lock held.
///
/// The request builders hand `shared()` to every request
/// (`KorvanaManager::tokenRefresherProvider()`).
class KorvanaTokenRefresher final : public KorvanaRequestTokenRefresherProvider,
                                    public std::enable_shared_from_this<KorvanaTokenRefresher> {
    struct PrivateTag {};

public:
    KorvanaTokenRefresher(PrivateTag, std::shared_ptr<KorvanaTokenRefresherClient> client);

    static std::shared_ptr<KorvanaTokenRefresher> create(std::shared_ptr<KorvanaTokenRefresherClient> client);
    /// The process-wide refresher with the standard client.
    static std::shared_ptr<KorvanaTokenRefresher> shared();

    void checkAndRefreshUserToken(std::optional<std::string> accessToken,
                                  std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                                  APIError originalError, Completion completion) override;
    void checkAndRefreshBackupToken(std::optional<std::string> accessToken,
                                    std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                                    APIError originalError, Completion completion) override;

    /// The entries waiting in the user and backup rounds (for tests and logs).
    std::size_t waitingUserChecks() const;
    std::size_t waitingBackupChecks() const;

private:
    struct WaitingEntry {
        Completion completion;
        APIError originalError;
    };
    enum class List { userChecks, backupChecks };

    void refreshUserToken(Completion completion);
    void refreshBackupToken();
    void checkIfTokenIsValid(std::optional<std::string> token,
                             std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                             AccessTokenScope accessTokenScope, std::function<void(bool)> completion);
    /// Adds the entry; true when it started a round.
    bool enqueue(List list, WaitingEntry entry);
    void handOut(List list, const common::Result<bool, APIError>& answer);

    const std::shared_ptr<KorvanaTokenRefresherClient> client_;
    mutable std::mutex lock_;
    std::vector<WaitingEntry> checkBackupTokenAndRefreshCompletions_;
    std::vector<WaitingEntry> checkUserTokenAndRefreshCompletions_;
    std::vector<Completion> userTokenRefreshCompletions_;
};

} // namespace korvana::api
