/*
 * Folds errors from the business layer, the sync engine and the application into one AppError
 * value. The from overloads choose which alternative of the payload variant is filled, and kind
 * reads that choice back from the variant's index, so no separate tag has to be kept in step. The
 * description switches on the kind and prints it with its inner error, using the caseName
 * functions for the plain enums.
 */
#include <KorvanaAppCore/AppError.h>

#include <KorvanaAppCore/ErrorTexts.h>

#include <fmt/format.h>

namespace korvana::app {

const char* caseName(QuotaError error) noexcept
{
    switch (error) {
    case QuotaError::quotaUnavailable: return "quotaUnavailable";
    case QuotaError::invalidUser: return "invalidUser";
    }
    // Reached only by a value outside the listed cases. With no default label, the compiler can
    // still warn when a new case has no line above.
    return "?";
}

const char* caseName(StoreError error) noexcept
{
    switch (error) {
    case StoreError::invalidRootNode: return "invalidRootNode";
    }
    return "?";
}

const char* caseName(BackupError error) noexcept
{
    switch (error) {
    case BackupError::notEnoughQuota: return "notEnoughQuota";
    case BackupError::notEnoughFreeSpace: return "notEnoughFreeSpace";
    }
    return "?";
}

const char* caseName(RestoreError error) noexcept
{
    switch (error) {
    case RestoreError::incompleteRestore: return "incompleteRestore";
    }
    return "?";
}

AppError AppError::from(const business::BusinessError& error)
{
    // A business error is shown when it has a text of its own: exactly the
    // cases whose description is not the generic business one.
    if (!hasGenericBusinessTexts(error)) {
        return AppError(Handled{error});
    }
    return AppError(NotHandled{error});
}

AppError AppError::from(QuotaError error)
{
    return AppError(error);
}

AppError AppError::from(StoreError error)
{
    return AppError(error);
}

AppError AppError::from(BackupError error)
{
    return AppError(error);
}

AppError AppError::from(RestoreError error)
{
    return AppError(error);
}

// A business error inside the AnyError is unwrapped first, so it is sorted into handled or not
// handled just like one passed directly. Only the rest becomes OtherError.
AppError AppError::from(const business::AnyError& error)
{
    if (const business::BusinessError* businessError = error.businessError()) {
        return from(*businessError);
    }
    return AppError(OtherError(error));
}

AppError AppError::from(const sync::SyncError& error)
{
    return AppError(OtherError(error));
}

AppError::Kind AppError::kind() const noexcept
{
    // The payload's alternatives are in the order of the cases.
    return static_cast<Kind>(payload_.index());
}

// The pointer leads into the payload, so it is valid only while this AppError lives unchanged.
// Null means the error is of another kind.
const business::BusinessError* AppError::businessError() const noexcept
{
    if (const auto* handled = std::get_if<Handled>(&payload_)) {
        return &handled->error;
    }
    if (const auto* notHandled = std::get_if<NotHandled>(&payload_)) {
        return &notHandled->error;
    }
    return nullptr;
}

std::string AppError::description() const
{
    // Each branch dereferences the accessor of its own kind without a null check, which relies on
    // Kind and the variant's alternatives keeping the same order. A StoreError, for example,
    // prints as selectiveSyncError(invalidRootNode).
    switch (kind()) {
    case Kind::notHandledBusinessError:
        return fmt::format("notHandledBusinessError({})", businessError()->description());
    case Kind::handledBusinessError: return fmt::format("handledBusinessError({})", businessError()->description());
    case Kind::quotaError: return fmt::format("quotaError({})", caseName(*quotaError()));
    case Kind::backupError: return fmt::format("backupError({})", caseName(*backupError()));
    case Kind::selectiveSyncError: return fmt::format("selectiveSyncError({})", caseName(*storeError()));
    case Kind::restoreError: return fmt::format("restoreError({})", caseName(*restoreError()));
    case Kind::unknown: break;
    }
    return fmt::format("unknown({})", describe(*otherError()));
}

std::string describe(const OtherError& error)
{
    if (const auto* anyError = std::get_if<business::AnyError>(&error)) {
        return anyError->description();
    }
    return std::string(sync::toString(std::get<sync::SyncError>(error).kind()));
}

} // namespace korvana::app
