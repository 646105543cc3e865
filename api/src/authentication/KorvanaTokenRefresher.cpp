/*
 * Checks access tokens and renews them so that callers arriving together share one request. Each
 * kind of check has a list of waiting completions: the entry that finds its list empty starts the
 * work, later ones just wait, and the one answer is handed to all. A third list merges the user
 * token refreshes that both kinds of check may trigger, since a backup token is requested after a
 * successful user refresh. One lock guards the three lists and is released before completions or
 * client calls run.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaAuthenticationManageable.h>
#include <KorvanaAPI/KorvanaBackupAuthenticationManager.h>
#include <KorvanaAPI/KorvanaTokenRefresher.h>
#include <KorvanaAPI/KorvanaTokenUtils.h>

namespace korvana::api {

void KorvanaTokenRefresherClientImplementation::isAccessTokenValid(
    std::optional<std::string> token, std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
    AccessTokenScope accessTokenScope, Completion completion)
{
    KorvanaTokenUtils::isAccessTokenValid(std::move(token), std::move(config), std::move(accessTokenScope),
                                          std::move(completion));
}

// The active flow is looked up at each call, so a refresh follows a change of the sign-in method.
void KorvanaTokenRefresherClientImplementation::refreshAuthentication(Completion completion)
{
    KorvanaAuthenticationManageable::active().refreshAuthentication(std::move(completion));
}

void KorvanaTokenRefresherClientImplementation::requestBackupToken(Completion completion)
{
    KorvanaBackupAuthenticationManager::requestBackupToken(std::move(completion));
}

KorvanaTokenRefresher::KorvanaTokenRefresher(PrivateTag, std::shared_ptr<KorvanaTokenRefresherClient> client)
    : client_(std::move(client))
{
}

// Instances must be held by a shared pointer, because the checks call shared_from_this to stay
// alive until their answers arrive. The tag steers construction through here.
std::shared_ptr<KorvanaTokenRefresher> KorvanaTokenRefresher::create(std::shared_ptr<KorvanaTokenRefresherClient> client)
{
    return std::make_shared<KorvanaTokenRefresher>(PrivateTag{}, std::move(client));
}

std::shared_ptr<KorvanaTokenRefresher> KorvanaTokenRefresher::shared()
{
    // Lives for the process: answers may arrive while statics are destroyed.
    static auto* refresher =
        new std::shared_ptr<KorvanaTokenRefresher>(create(std::make_shared<KorvanaTokenRefresherClientImplementation>()));
    return *refresher;
}

// Tells the caller whether it must start the work. Testing and adding happen under one lock, so of
// three callers arriving together the first gets true and the other two get false. Whoever gets
// true must see to it that handOut is called for this list, or its entries wait forever.
bool KorvanaTokenRefresher::enqueue(List list, WaitingEntry entry)
{
    std::lock_guard guard(lock_);
    auto& entries = list == List::userChecks ? checkUserTokenAndRefreshCompletions_ : checkBackupTokenAndRefreshCompletions_;
    const bool wasEmpty = entries.empty();
    entries.push_back(std::move(entry));
    return wasEmpty;
}

// Ends a round by giving one answer to all entries of the list, in the order they were added.
void KorvanaTokenRefresher::handOut(List list, const common::Result<bool, APIError>& answer)
{
    std::vector<WaitingEntry> taken;
    {
        std::lock_guard guard(lock_);
        auto& entries =
            list == List::userChecks ? checkUserTokenAndRefreshCompletions_ : checkBackupTokenAndRefreshCompletions_;
        // The list is emptied before any completion runs, so a completion that asks again finds it
        // empty and starts a new round. Calling completions under the lock would make such a
        // request meet a lock its own thread holds.
        taken.swap(entries);
    }
    for (auto& entry : taken) {
        if (entry.completion) {
            entry.completion(answer);
        }
    }
}

std::size_t KorvanaTokenRefresher::waitingUserChecks() const
{
    std::lock_guard guard(lock_);
    return checkUserTokenAndRefreshCompletions_.size();
}

std::size_t KorvanaTokenRefresher::waitingBackupChecks() const
{
    std::lock_guard guard(lock_);
    return checkBackupTokenAndRefreshCompletions_.size();
}

// Answers true if the token is still valid or has been renewed. A caller that joins a running
// round gets that round's answer, and its own token and configuration are not checked.
void KorvanaTokenRefresher::checkAndRefreshUserToken(std::optional<std::string> accessToken,
                                                     std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                                                     APIError originalError, Completion completion)
{
    if (!enqueue(List::userChecks, {std::move(completion), std::move(originalError)})) {
        return;
    }
    auto self = shared_from_this();
    // Shared by the two cases that need a new token: no configuration to check with, and a failed
    // check.
    auto renew = [self] {
        self->refreshUserToken([self](common::Result<bool, APIError> answer) { self->handOut(List::userChecks, answer); });
    };
    if (!config) {
        renew();
        return;
    }
    checkIfTokenIsValid(std::move(accessToken), std::move(config), AccessTokenScope::userSpace(),
                        [self, renew](bool valid) {
                            if (valid) {
                                self->handOut(List::userChecks, true);
                            } else {
                                renew();
                            }
                        });
}

// Works like the user check but with its own list and the backup scope, so the two kinds of check
// do not wait for each other's validity test.
void KorvanaTokenRefresher::checkAndRefreshBackupToken(std::optional<std::string> accessToken,
                                                       std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                                                       APIError originalError, Completion completion)
{
    if (!enqueue(List::backupChecks, {std::move(completion), std::move(originalError)})) {
        return;
    }
    auto self = shared_from_this();
    if (!config) {
        refreshBackupToken();
        return;
    }
    checkIfTokenIsValid(std::move(accessToken), std::move(config), AccessTokenScope::backup(), [self](bool valid) {
        if (valid) {
            self->handOut(List::backupChecks, true);
        } else {
            self->refreshBackupToken();
        }
    });
}

void KorvanaTokenRefresher::checkIfTokenIsValid(std::optional<std::string> token,
                                                std::shared_ptr<const KorvanaAuthenticationConfigurable> config,
                                                AccessTokenScope accessTokenScope, std::function<void(bool)> completion)
{
    // Reduces the client's three outcomes to two. A failed check leads to a refresh, whose own
    // answer then tells the caller whether the connection or the sign-in is at fault.
    client_->isAccessTokenValid(std::move(token), std::move(config), std::move(accessTokenScope),
                                [completion](common::Result<bool, APIError> result) {
                                    if (!result) {
                                        // A check that could not be made counts as an invalid token.
                                        Log::Channel::API::authorization().debug(result.error().description());
                                        completion(false);
                                        return;
                                    }
                                    completion(*result);
                                });
}

// Starts a refresh or joins the running one. If a user check and a backup check both find their
// tokens invalid, the second adds its completion here and refreshAuthentication runs once. The
// completion is called without a test, so it must not be empty.
void KorvanaTokenRefresher::refreshUserToken(Completion completion)
{
    {
        std::lock_guard guard(lock_);
        const bool wasEmpty = userTokenRefreshCompletions_.empty();
        userTokenRefreshCompletions_.push_back(std::move(completion));
        if (!wasEmpty) {
            return;
        }
    }
    auto self = shared_from_this();
    // The list stays filled until the answer is there, which is what marks a refresh as running.
    // It is swapped out under the lock and served outside it, as in handOut.
    client_->refreshAuthentication([self](common::Result<bool, APIError> answer) {
        std::vector<Completion> taken;
        {
            std::lock_guard guard(self->lock_);
            taken.swap(self->userTokenRefreshCompletions_);
        }
        for (auto& waiting : taken) {
            waiting(answer);
        }
    });
}

// Must be called by the one who started the backup round, since each path ends by handing out that
// list.
void KorvanaTokenRefresher::refreshBackupToken()
{
    auto self = shared_from_this();
    refreshUserToken([self](common::Result<bool, APIError> answer) {
        // The backup token is obtained with a token of the user's sign-in, so a failed or negative
        // user refresh ends the round, and its answer is passed on unchanged.
        if (!answer || !*answer) {
            self->handOut(List::backupChecks, answer);
            return;
        }
        self->client_->requestBackupToken(
            [self](common::Result<bool, APIError> backupAnswer) { self->handOut(List::backupChecks, backupAnswer); });
    });
}

} // namespace korvana::api
