#pragma once

#include <KorvanaBusiness/BusinessError.h>

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::business {

/// A short, stable fingerprint of a secret for log lines: "#" and the first
/// eight hexadecimal digits of its SHA-1. Tells two tokens apart without
/// showing either.
std::string secretFingerprint(std::string_view secret);

/// Where a share link's token comes from: the share root directory that opened
/// the link. Its description must not contain the link's password or token.
class ShareTokenSource {
public:
    using FetchCompletion = std::function<void(common::Result<std::string, BusinessError>)>;

    virtual ~ShareTokenSource() = default;
    /// The password of a protected link, read at the moment of the call.
    virtual std::optional<std::string> password() const = 0;
    /// Asks the service for a fresh token of the link; the completion gets it
    /// exactly once, on any queue.
    virtual void fetchToken(std::optional<std::string> password, FetchCompletion completion) = 0;
    virtual std::string description() const = 0;
};

/// The token of an opened share link, shared by every request about the link
/// and by the share root directory that fetched it (held weakly).
///
/// The token text is guarded, and a refresh is shared: requests whose token
/// expires while a refresh runs wait for that refresh instead of starting
/// their own, and a request whose token was already replaced just repeats.
class ExternalShareAccessToken : public std::enable_shared_from_this<ExternalShareAccessToken> {
public:
    using RefreshCompletion = std::function<void(common::Result<void, BusinessError>)>;

    ExternalShareAccessToken(std::string token, std::weak_ptr<ShareTokenSource> source);

    std::string token() const;
    /// The share root directory, while it exists.
    std::shared_ptr<ShareTokenSource> source() const;

    /// Renews the token after a request sent with `expiredToken` was refused.
    /// When the token has been replaced since, succeeds at once; when a
    /// renewal is under way, joins it; else starts one through the source.
    /// Fails when the source has gone or its fetch fails. The completion runs
    /// exactly once.
    void refresh(const std::string& expiredToken, RefreshCompletion completion);

    /// Replaces the token in place: every request of every item that holds
    /// this object is sent with the new token from now on.
    void reset(std::string token);

    /// "ExternalShareAccessToken(#fingerprint)".
    std::string description() const;

private:
    mutable std::mutex mutex_;
    std::string token_;
    const std::weak_ptr<ShareTokenSource> source_;
    bool refreshing_ = false;
    std::vector<RefreshCompletion> waiting_;
};

/// The token a business request is sent with: the user's, the backup token,
/// or a custom one (a share link's token object, or a plain token text).
class BusinessTokenScope {
public:
    static BusinessTokenScope userSpace() { return BusinessTokenScope(api::AccessTokenScope::Kind::userSpace); }
    static BusinessTokenScope backup() { return BusinessTokenScope(api::AccessTokenScope::Kind::backup); }
    static BusinessTokenScope custom(std::shared_ptr<ExternalShareAccessToken> token);
    static BusinessTokenScope customText(std::string token);

    api::AccessTokenScope::Kind kind() const noexcept { return kind_; }
    bool isCustom() const noexcept { return kind_ == api::AccessTokenScope::Kind::custom; }
    /// The share link's token object of a custom scope; null otherwise.
    const std::shared_ptr<ExternalShareAccessToken>& shareToken() const noexcept { return shareToken_; }

    /// The scope as the REST client sends it, with the token of this moment.
    api::AccessTokenScope apiScope() const;
    /// The token text a custom scope sends now; empty for the others.
    std::string currentToken() const;

    /// "userSpace", "backup", "custom(ExternalShareAccessToken(#…))" or
    /// "custom(#…)": never the token itself.
    std::string description() const;

private:
    explicit BusinessTokenScope(api::AccessTokenScope::Kind kind) : kind_(kind) {}

    api::AccessTokenScope::Kind kind_;
    std::shared_ptr<ExternalShareAccessToken> shareToken_;
    std::string customText_;
};

} // namespace korvana::business
