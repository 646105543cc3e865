/*
 * Holds a share's access token, renews it when a request finds it expired, and describes which
 * token a request should use. A caller passes refresh the token that failed; if the stored one
 * differs it can simply retry, otherwise one caller fetches a new token while the others wait for
 * the same result. The mutex guards the token, the refreshing flag and the waiting list.
 * BusinessTokenScope reads a share's token at the time it is needed, so it follows renewals.
 */
#include <KorvanaBusiness/ExternalShareAccessToken.h>

#include <KorvanaCommon/Sha1.h>

namespace korvana::business {

// Lets descriptions tell secrets apart without printing them: a "#" and the first eight characters
// of the SHA-1 string.
std::string secretFingerprint(std::string_view secret)
{
    return "#" + common::sha1String(secret).substr(0, 8);
}

ExternalShareAccessToken::ExternalShareAccessToken(std::string token, std::weak_ptr<ShareTokenSource> source)
    : token_(std::move(token))
    , source_(std::move(source))
{
}

std::string ExternalShareAccessToken::token() const
{
    std::lock_guard lock(mutex_);
    return token_;
}

std::shared_ptr<ShareTokenSource> ExternalShareAccessToken::source() const
{
    return source_.lock();
}

void ExternalShareAccessToken::refresh(const std::string& expiredToken, RefreshCompletion completion)
{
    // The decision is made under the lock but acted on after its release, because a completion may
    // itself call token() or refresh(), which take the same lock.
    enum class Step { repeat, wait, fetch, sourceGone } step = Step::wait;
    std::shared_ptr<ShareTokenSource> source;
    {
        std::lock_guard lock(mutex_);
        if (token_ != expiredToken) {
            step = Step::repeat; // renewed since this request was sent
        } else if (refreshing_) {
            waiting_.push_back(std::move(completion));
            step = Step::wait;
        } else if ((source = source_.lock())) {
            // Set together with queueing the caller's own completion, so later callers with the
            // same token take the waiting branch and only one fetch runs.
            refreshing_ = true;
            waiting_.push_back(std::move(completion));
            step = Step::fetch;
        } else {
            step = Step::sourceGone;
        }
    }
    switch (step) {
    case Step::repeat: completion({}); return;
    case Step::wait: return;
    case Step::sourceGone: completion(std::unexpected(BusinessError::invalidExternalShareToken())); return;
    case Step::fetch: break;
    }
    auto self = shared_from_this();
    source->fetchToken(source->password(), [self](common::Result<std::string, BusinessError> fetched) {
        std::vector<RefreshCompletion> waiting;
        {
            std::lock_guard lock(self->mutex_);
            // A failed fetch leaves the old token in place; clearing the flag afterwards lets a
            // later refresh try again.
            if (fetched) {
                self->token_ = std::move(*fetched);
            }
            self->refreshing_ = false;
            // Swapping empties the shared list under the lock, so each completion runs once and a
            // refresh started by one of them queues in a fresh list.
            waiting.swap(self->waiting_);
        }
        common::Result<void, BusinessError> outcome;
        if (!fetched) {
            outcome = std::unexpected(fetched.error());
        }
        for (auto& waiter : waiting) {
            waiter(outcome);
        }
    });
}

void ExternalShareAccessToken::reset(std::string token)
{
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
}

std::string ExternalShareAccessToken::description() const
{
    return "ExternalShareAccessToken(" + secretFingerprint(token()) + ")";
}

BusinessTokenScope BusinessTokenScope::custom(std::shared_ptr<ExternalShareAccessToken> token)
{
    BusinessTokenScope scope(api::AccessTokenScope::Kind::custom);
    scope.shareToken_ = std::move(token);
    return scope;
}

BusinessTokenScope BusinessTokenScope::customText(std::string token)
{
    BusinessTokenScope scope(api::AccessTokenScope::Kind::custom);
    scope.customText_ = std::move(token);
    return scope;
}

std::string BusinessTokenScope::currentToken() const
{
    // The share token, when set, wins over the fixed text.
    if (shareToken_) {
        return shareToken_->token();
    }
    return customText_;
}

api::AccessTokenScope BusinessTokenScope::apiScope() const
{
    switch (kind_) {
    case api::AccessTokenScope::Kind::userSpace: return api::AccessTokenScope::userSpace();
    case api::AccessTokenScope::Kind::backup: return api::AccessTokenScope::backup();
    case api::AccessTokenScope::Kind::custom: return api::AccessTokenScope::custom(currentToken());
    }
    return api::AccessTokenScope::userSpace();
}

std::string BusinessTokenScope::description() const
{
    switch (kind_) {
    case api::AccessTokenScope::Kind::userSpace: return "userSpace";
    case api::AccessTokenScope::Kind::backup: return "backup";
    case api::AccessTokenScope::Kind::custom:
        return "custom(" + (shareToken_ ? shareToken_->description() : secretFingerprint(customText_)) + ")";
    }
    return "unknown";
}

} // namespace korvana::business
