/*
 * Builds the error values for failed remote backup operations and renders them as log text. A
 * business error passes through the caller's classifier, and the case it returns picks one of the
 * three factories. Only the unknown case keeps the original error, which the description then
 * appends.
 */
#include <KorvanaBackup/BackupAPIDelegateError.h>

#include <utility>

namespace korvana::backup {

BackupAPIDelegateError BackupAPIDelegateError::unknown(AnyError error)
{
    BackupAPIDelegateError result(Kind::unknown);
    result.error_ = std::move(error);
    return result;
}

BackupAPIDelegateError BackupAPIDelegateError::notFound()
{
    return BackupAPIDelegateError(Kind::notFound);
}

BackupAPIDelegateError BackupAPIDelegateError::conflict()
{
    return BackupAPIDelegateError(Kind::conflict);
}

BackupAPIDelegateError BackupAPIDelegateError::fromBusinessError(AnyError businessError,
                                                                 const BusinessErrorClassifier& classify)
{
    // An empty classifier is not called; the error then counts as unknown.
    const Kind kind = classify ? classify(businessError) : Kind::unknown;
    switch (kind) {
    case Kind::notFound: return notFound();
    case Kind::conflict: return conflict();
    case Kind::unknown: break;
    }
    // The error is moved only here, after the classifier has read it.
    return unknown(std::move(businessError));
}

std::string BackupAPIDelegateError::description() const
{
    std::string text(name(kind_));
    if (error_) {
        text += ": " + error_->description();
    }
    return text;
}

std::string_view BackupAPIDelegateError::name(Kind kind) noexcept
{
    switch (kind) {
    case Kind::unknown: return "unknown";
    case Kind::notFound: return "notFound";
    case Kind::conflict: return "conflict";
    }
    return "unknown";
}

} // namespace korvana::backup
