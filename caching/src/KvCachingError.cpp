/*
 * Defines the cache's error value: a kind, with an underlying exception or a message where the
 * kind has one. The factories fix which parts go with which kind, and description turns them into
 * text.
 */
#include <KorvanaCaching/KvCachingError.h>

#include <utility>

namespace korvana::caching {

namespace {

std::string underlyingText(const std::exception_ptr& error)
{
    if (!error) {
        return "unknown error";
    }
    // An exception_ptr cannot be read directly, so it is rethrown and caught here; what is thrown
    // need not derive from std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

KvCachingError::KvCachingError(Kind kind, std::exception_ptr underlyingError, std::optional<std::string> message)
    : kind_(kind)
    , underlyingError_(std::move(underlyingError))
    , message_(std::move(message))
{
}

KvCachingError KvCachingError::unknown(std::exception_ptr underlyingError)
{
    return KvCachingError(Kind::unknown, std::move(underlyingError), std::nullopt);
}

KvCachingError KvCachingError::persistenceError(std::optional<std::string> message)
{
    return KvCachingError(Kind::persistenceError, nullptr, std::move(message));
}

KvCachingError KvCachingError::directoryMissing()
{
    return KvCachingError(Kind::directoryMissing, nullptr, std::nullopt);
}

std::string KvCachingError::description() const
{
    switch (kind_) {
    case Kind::unknown:
        return "unknown: " + underlyingText(underlyingError_);
    case Kind::persistenceError:
        // The message "disk full" gives "persistenceError: disk full"; without a message, the kind
        // stands alone with no colon.
        return message_ ? "persistenceError: " + *message_ : std::string("persistenceError");
    case Kind::directoryMissing:
        return "directoryMissing";
    }
    return "directoryMissing";
}

} // namespace korvana::caching
