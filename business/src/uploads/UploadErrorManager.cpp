/*
 * Decides what follows a failed upload: whether it is worth another try, whether it was a lost
 * connection, and how long to wait before a repeat. A package is classified first and asked to
 * restart only if its error may pass, so a permanent failure uses up none of its permitted
 * retries.
 */
#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/uploads/UploadErrorManager.h>
#include <KorvanaBusiness/uploads/UploadPackage.h>

#include <algorithm>

namespace korvana::business {

bool KvUploadErrorManager::handleError(InternalUploadable& package)
{
    const auto status = package.status();
    if (status.base() != UploadStatus::Base::failed) {
        return false;
    }
    if (!isRetryable(status.error(), package.accessTokenScope().apiScope())) {
        return false;
    }
    return package.retryIfPermitted();
}

bool KvUploadErrorManager::isRetryable(const std::optional<UploadError>& reason, const api::AccessTokenScope& scope)
{
    // Without an inner error there is nothing to classify, so the failure counts as permanent.
    if (!reason || reason->kind() != UploadError::Kind::error || !reason->inner()) {
        return false;
    }
    const auto mapped = BusinessError::from(*reason->inner(), scope);
    if (mapped.kind() == BusinessError::Kind::timeout) {
        return true;
    }
    if (mapped.kind() != BusinessError::Kind::apiError || !mapped.apiErrorValue()) {
        return false;
    }
    switch (mapped.apiErrorValue()->kind()) {
    case api::APIError::Kind::serverError:
    case api::APIError::Kind::badGateway:
    case api::APIError::Kind::serviceUnavailable:
    case api::APIError::Kind::gatewayTimeout:
        return true;
    default:
        return false;
    }
}

bool KvUploadErrorManager::isConnectionRelatedError(const BusinessError& error)
{
    if (error.kind() == BusinessError::Kind::noConnection) {
        return true;
    }
    if (error.kind() != BusinessError::Kind::apiError || !error.apiErrorValue()) {
        return false;
    }
    const auto& apiError = *error.apiErrorValue();
    if (apiError.kind() != api::APIError::Kind::error || !apiError.underlyingError()) {
        return false;
    }
    // The domain is compared along with the code, since the same number in another domain means
    // something else.
    const auto& underlying = *apiError.underlyingError();
    return underlying.domain == PlatformError::urlErrorDomain &&
           underlying.code == PlatformError::urlNetworkConnectionLost;
}

std::chrono::milliseconds ConnectionRetryBackoff::next() noexcept
{
    const int repeat = repeats_++;
    if (repeat == 0) {
        return std::chrono::milliseconds(0);
    }
    // Repeat 0 has returned no wait; repeat 1 waits first, repeat 2 twice that, repeat 3 four
    // times. The loop stops doubling at longest, so a high count cannot overflow.
    auto wait = first;
    for (int step = 1; step < repeat && wait < longest; ++step) {
        wait *= 2;
    }
    return std::min(wait, longest);
}

} // namespace korvana::business
