/*
 * Sorts the outcome of an API call made with a share token. Success and unrelated errors go
 * straight to tokenNotRefreshed, while an invalid external share token starts a refresh, after
 * which either retry or tokenNotRefreshed is called.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CustomAccessTokenExpirationHandler.h>

namespace korvana::business {

void CustomAccessTokenExpirationHandler::check(const std::optional<api::APIError>& error,
                                               const BusinessTokenScope& scope, const std::string& sentToken,
                                               std::function<void(common::Result<void, BusinessError>)> tokenNotRefreshed,
                                               std::function<void()> retry)
{
    if (!error) {
        tokenNotRefreshed({});
        return;
    }
    BusinessError converted = BusinessError::fromAPIError(*error, scope.apiScope());
    // Both tests must pass before a refresh: the same error in a scope that is not custom is
    // reported like any other.
    if (!scope.isCustom() || converted != BusinessError::invalidExternalShareToken()) {
        tokenNotRefreshed(std::unexpected(std::move(converted)));
        return;
    }
    const auto& token = scope.shareToken();
    const auto source = token ? token->source() : nullptr;
    if (!source) {
        // Log lines describe the scope by its fingerprint, never its token.
        BusinessLog::channel(BusinessLogChannel::sharing)
            .error("unable to unwrap externalSharedRootDirectory from " + scope.description());
        tokenNotRefreshed(std::unexpected(std::move(converted)));
        return;
    }
    token->refresh(sentToken, [converted, token, tokenNotRefreshed = std::move(tokenNotRefreshed),
                               retry = std::move(retry)](common::Result<void, BusinessError> refreshed) {
        if (!refreshed) {
            // The caller receives the refresh's own error here, not the invalid token error that
            // led to it.
            tokenNotRefreshed(std::unexpected(refreshed.error()));
            return;
        }
        // Read again after the refresh, with the token's own description as fallback when there is
        // no source.
        const auto current = token->source();
        BusinessLog::channel(BusinessLogChannel::sharing)
            .info("refresh custom access token success: " + converted.description() +
                  ", for: " + (current ? current->description() : token->description()));
        retry();
    });
}

} // namespace korvana::business
