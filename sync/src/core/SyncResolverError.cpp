/*
 * Turns API errors, file system errors and other exceptions into one sync error type and answers
 * questions about it. An error is a kind plus a variant payload, and the accessors pick the
 * payload out by its type. API errors without a kind of their own are wrapped whole, while
 * unmatched file system errors and exceptions are logged and become unknown. The kind drives the
 * numeric code, the comparison and the cleanup decision, with the payload consulted for a few
 * kinds.
 */
#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaSync/core/SyncLog.h>

#include <cerrno>

namespace korvana::sync {

// The switch has no default label, so compilers that warn about unhandled enum values will point
// here when a kind is added. The final return covers values outside the enum.
std::string_view toString(SyncResolverError::Kind kind) noexcept
{
    using Kind = SyncResolverError::Kind;
    switch (kind) {
    case Kind::databaseError: return "databaseError";
    case Kind::apiNotReady: return "apiNotReady";
    case Kind::unfulfilledRequirement: return "unfulfilledRequirement";
    case Kind::unexpectedSituation: return "unexpectedSituation";
    case Kind::notFoundOnFileSystem: return "notFoundOnFileSystem";
    case Kind::remoteItemIsReadOnly: return "remoteItemIsReadOnly";
    case Kind::localItemIsReadOnly: return "localItemIsReadOnly";
    case Kind::ignoredItem: return "ignoredItem";
    case Kind::badHash: return "badHash";
    case Kind::localChanges: return "localChanges";
    case Kind::remoteChanges: return "remoteChanges";
    case Kind::insufficientLocalStorage: return "insufficientLocalStorage";
    case Kind::apiError: return "apiError";
    case Kind::anotherItemWithSameNameOnFileSystem: return "anotherItemWithSameNameOnFileSystem";
    case Kind::tooManyRepeatedUploads: return "tooManyRepeatedUploads";
    case Kind::unknown: return "unknown";
    case Kind::canceled: return "canceled";
    case Kind::offline: return "offline";
    case Kind::alreadyRunning: return "alreadyRunning";
    case Kind::notFoundOnAPI: return "notFoundOnAPI";
    case Kind::notFoundInDB: return "notFoundInDB";
    }
    return "unknown";
}

SyncResolverError SyncResolverError::from(const SyncAPIError& error)
{
    using APIKind = SyncAPIError::Kind;
    // Kinds with a direct counterpart drop the API error object, and unfulfilledRequirement passes
    // on its message. The rest keep the whole error as payload: a timeout becomes apiError with
    // code 13, and shouldCleanupOngoingRequest() can still see that it was a timeout.
    switch (error.kind()) {
    case APIKind::unknown: return unknown();
    case APIKind::unfulfilledRequirement: return unfulfilledRequirement(error.message());
    case APIKind::offline: return offline();
    case APIKind::canceled: return canceled();
    case APIKind::notFound: return notFoundOnAPI();
    default: return apiError(error);
    }
}

// Answers false for unknown and offline, and for an apiError wrapping unknown, offline, timeout or
// server. Every other kind answers true, including canceled, and so does an apiError whose value
// is null.
bool SyncResolverError::shouldCleanupOngoingRequest() const noexcept
{
    switch (kind_) {
    case Kind::unknown:
    case Kind::offline: return false;
    case Kind::apiError:
        if (const auto* api = apiErrorValue()) {
            switch (api->kind()) {
            case SyncAPIError::Kind::unknown:
            case SyncAPIError::Kind::offline:
            case SyncAPIError::Kind::timeout:
            case SyncAPIError::Kind::server: return false;
            default: return true;
            }
        }
        return true;
    default: return true;
    }
}

SyncResolverError SyncResolverError::from(const FileSystemError& error)
{
    // The errno constants are compared only within the generic category, because the same number
    // can mean something else in another category. Codes that match no case leave the switch and
    // go on to the checks below.
    if (error.code.category() == std::generic_category()) {
        switch (error.code.value()) {
        case EACCES:
        case EPERM:
        case EROFS: return localItemIsReadOnly(error.url);
        case ENOSPC:
        case EDQUOT: return insufficientLocalStorage(error.url);
        case ENOENT: return notFoundOnFileSystem(error.url);
        default: break;
        }
    }
    if (error.code == make_error_code(FileManagerErrorCode::outsideSyncRoot)) {
        // A refusal of the engine's own: its text says which path and why.
        return unexpectedSituation(error.description());
    }
    // Logged here because unknown() takes no details, so the description would otherwise be lost.
    SyncLog::errorConversion()->info("Found an unhandled CocoaError case: {}", error.description());
    return unknown();
}

SyncResolverError SyncResolverError::fromUnhandled(const std::exception& error)
{
    SyncLog::errorConversion()->info("Found unhandled error case {}", error.what());
    return unknown();
}

// The text may be stored as a plain string or as an optional one, depending on the kind, so both
// alternatives are tried. An empty result can mean either a payload of another type or an optional
// that was left unset.
std::optional<std::string> SyncResolverError::text() const
{
    if (const auto* text = std::get_if<std::string>(&payload_)) {
        return *text;
    }
    if (const auto* text = std::get_if<std::optional<std::string>>(&payload_)) {
        return *text;
    }
    return std::nullopt;
}

// Works like text(), for the two URL alternatives.
std::optional<SyncResolverError::URL> SyncResolverError::url() const
{
    if (const auto* url = std::get_if<URL>(&payload_)) {
        return *url;
    }
    if (const auto* url = std::get_if<std::optional<URL>>(&payload_)) {
        return *url;
    }
    return std::nullopt;
}

// The numbers are assigned by hand and do not follow the order of the cases. Values 1 to 20 and -1
// are all taken, so a new kind needs a number outside them to stay distinct.
int SyncResolverError::code() const noexcept
{
    switch (kind_) {
    case Kind::databaseError: return 3;
    case Kind::apiNotReady: return 4;
    case Kind::unfulfilledRequirement: return 5;
    case Kind::unexpectedSituation: return 6;
    case Kind::notFoundOnFileSystem: return 7;
    case Kind::remoteItemIsReadOnly: return 14;
    case Kind::localItemIsReadOnly: return 16;
    case Kind::ignoredItem: return 15;
    case Kind::badHash: return 8;
    case Kind::localChanges: return 9;
    case Kind::remoteChanges: return 10;
    case Kind::insufficientLocalStorage: return 12;
    case Kind::apiError: return 13;
    case Kind::anotherItemWithSameNameOnFileSystem: return 19;
    case Kind::tooManyRepeatedUploads: return 20;
    case Kind::unknown: return -1;
    case Kind::canceled: return 1;
    case Kind::offline: return 11;
    case Kind::alreadyRunning: return 2;
    case Kind::notFoundOnAPI: return 17;
    case Kind::notFoundInDB: return 18;
    }
    return -1;
}

bool SyncResolverError::isSameError(const SyncResolverError& other) const noexcept
{
    if (kind_ != other.kind_) {
        return false;
    }
    switch (kind_) {
    // The payload pointers are dereferenced without a check, so an error of one of these four
    // kinds must carry its matching payload.
    case Kind::apiError: return apiErrorValue()->code() == other.apiErrorValue()->code();
    case Kind::badHash: return hashError()->isSameError(*other.hashError());
    case Kind::localChanges: return localChangesError()->isSameError(*other.localChangesError());
    case Kind::remoteChanges: return remoteChangesError()->isSameError(*other.remoteChangesError());
    // Since the kinds already match, this is true and the payload is ignored: two
    // notFoundOnFileSystem errors with different URLs count as the same error.
    default: return code() == other.code();
    }
}

std::string SyncResolverError::description() const
{
    std::string text(toString(kind_));
    // The visitor must accept every alternative of the payload variant, or std::visit does not
    // compile. For unexpectedSituation, a text of "x" gives "unexpectedSituation(x)", an unset
    // optional gives just the kind name, and an empty string still gives "()".
    struct Describe {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(const std::optional<std::string>& value) const
        {
            return value ? "(" + *value + ")" : std::string();
        }
        std::string operator()(const std::string& value) const { return "(" + value + ")"; }
        std::string operator()(const std::optional<URL>& value) const
        {
            return value ? "(" + value->string() + ")" : std::string();
        }
        std::string operator()(const URL& value) const { return "(" + value.string() + ")"; }
        std::string operator()(const HashError& value) const { return "(" + value.description() + ")"; }
        std::string operator()(const LocalChangesListenerError& value) const
        {
            return "(" + value.description() + ")";
        }
        std::string operator()(const RemoteChangesListenerError& value) const
        {
            return "(" + value.description() + ")";
        }
        std::string operator()(const SyncAPIError& value) const { return "(" + value.description() + ")"; }
    };
    return text + std::visit(Describe{}, payload_);
}

} // namespace korvana::sync
