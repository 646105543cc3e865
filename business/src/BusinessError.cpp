/*
 * Turns the errors of the API, uploads, file system, backup engine and platform into the one error
 * type of the business layer. Conversion starts in from(), which looks at what the given error
 * holds and passes it to the matching mapping; whatever has no special meaning is wrapped and not
 * lost. The factories set a kind together with the payload that belongs to it, and description()
 * and the comparison rely on that pairing. Numeric codes link the kinds to status codes in both
 * directions, though not without loss.
 */
#include <KorvanaBusiness/BusinessError.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace korvana::business {

namespace {

// A static list lets errors() return a reference even when the error has no list of its own.
const std::vector<BusinessError>& emptyErrors()
{
    static const std::vector<BusinessError> none;
    return none;
}

// Codes are only meaningful within their domain, so this is asked before a code is interpreted.
bool isURLError(const PlatformError& error)
{
    return error.domain == PlatformError::urlErrorDomain;
}

/// The additional information a platform error carries for the reverse
/// mapping: its "msg" text, else its "error_description" text.
std::optional<std::string> additionalInformation(const PlatformError& error)
{
    for (const char* key : {"msg", "error_description"}) {
        const auto found = error.userInfo.find(key);
        if (found != error.userInfo.end()) {
            // An entry that is not a text does not end the search: a numeric "msg" still lets
            // "error_description" be used.
            if (const std::string* text = found->second.asString()) {
                return *text;
            }
        }
    }
    return std::nullopt;
}

BusinessError transformUploadError(const UploadError& error)
{
    // A business error wrapped for its way through the upload code comes out as it went in. Any
    // other inner error stays inside the upload error.
    if (error.kind() == UploadError::Kind::error && error.inner() != nullptr) {
        if (const BusinessError* business = error.inner()->businessError()) {
            return *business;
        }
    }
    // Reported as an API error, so it compares equal to the same failure met outside an upload.
    if (error.kind() == UploadError::Kind::insufficientStorage) {
        return BusinessError::apiError(api::APIError::insufficientStorage());
    }
    return BusinessError::upload(error);
}

BusinessError transformBackupError(const backup::KvBackupError& error)
{
    using Kind = backup::KvBackupError::Kind;
    switch (error.kind()) {
    case Kind::incompatibleImplementation:
        // The description stands in when the error has no text, because dependency() needs one.
        return BusinessError::dependency(error.text().value_or(error.description()));
    case Kind::backupEngineError:
        if (const backup::AnyError* inner = error.engineError()) {
            // The business layer's own error travels through the backup engine
            // unchanged inside the engine's error.
            if (const BusinessError* business = inner->as<BusinessError>()) {
                return *business;
            }
            // A foreign engine error is reduced to domain, code and description, and its original
            // type is gone afterwards.
            return BusinessError::error(PlatformError{inner->domain(), inner->code(), {}, inner->description()});
        }
        // Without an inner error the backup error itself is wrapped, so its description survives.
        return BusinessError::error(error);
    case Kind::emptyResult:
        return BusinessError::error(error);
    case Kind::cancelled:
        return BusinessError::cancelled();
    case Kind::contactsAccessDenied:
        return BusinessError::plain(BusinessError::Kind::contactsAccessDenied);
    case Kind::photosAccessDenied:
        return BusinessError::plain(BusinessError::Kind::photosAccessDenied);
    case Kind::calendarsAccessDenied:
        return BusinessError::plain(BusinessError::Kind::calendarsAccessDenied);
    case Kind::insufficientLocalStorage:
        return BusinessError::insufficientLocalStorage();
    }
    return BusinessError::error(error);
}

} // namespace

BusinessError BusinessError::error(AnyError error)
{
    BusinessError result(Kind::error);
    // Wrapped errors lie behind a shared pointer to a constant, which lets the two error types
    // contain each other and makes copies cheap.
    result.wrapped_ = std::make_shared<const AnyError>(std::move(error));
    return result;
}

BusinessError BusinessError::apiError(api::APIError error)
{
    BusinessError result(Kind::apiError);
    result.apiError_ = std::move(error);
    return result;
}

// The common path of the kinds that carry just a text. The kind is not checked, so the caller must
// pass one of those.
BusinessError BusinessError::withText(Kind kind, std::optional<std::string> text)
{
    BusinessError result(kind);
    result.text_ = std::move(text);
    return result;
}

BusinessError BusinessError::invalidData(std::string itemTypeName)
{
    return withText(Kind::invalidData, std::move(itemTypeName));
}

BusinessError BusinessError::formatError(FormatError error)
{
    BusinessError result(Kind::formatError);
    result.formatError_ = error;
    return result;
}

BusinessError BusinessError::unableToDownload(std::optional<std::string> text)
{
    return withText(Kind::unableToDownload, std::move(text));
}

BusinessError BusinessError::unableToSave(std::optional<std::string> text, std::optional<AnyError> error)
{
    // This kind can carry both a text and a cause, so it does not go through withText().
    BusinessError result(Kind::unableToSave);
    result.text_ = std::move(text);
    if (error) {
        result.wrapped_ = std::make_shared<const AnyError>(std::move(*error));
    }
    return result;
}

BusinessError BusinessError::setup(std::optional<std::string> text)
{
    return withText(Kind::setup, std::move(text));
}

BusinessError BusinessError::dependency(std::string text)
{
    return withText(Kind::dependency, std::move(text));
}

BusinessError BusinessError::cryptoError(std::optional<std::string> text)
{
    return withText(Kind::cryptoError, std::move(text));
}

BusinessError BusinessError::unsupported(std::optional<std::string> text)
{
    return withText(Kind::unsupported, std::move(text));
}

BusinessError BusinessError::unfulfilledRequirement(std::optional<std::string> text)
{
    return withText(Kind::unfulfilledRequirement, std::move(text));
}

BusinessError BusinessError::upload(UploadError error)
{
    BusinessError result(Kind::upload);
    result.uploadError_ = std::move(error);
    return result;
}

BusinessError BusinessError::multiple(std::vector<BusinessError> errors)
{
    BusinessError result(Kind::multiple);
    // The list is shared and immutable; copies of this error refer to the same one.
    result.errors_ = std::make_shared<const std::vector<BusinessError>>(std::move(errors));
    return result;
}

// Sets no payload, so it is meant for kinds that have none. Kind::upload made this way would have
// no upload error to describe or compare.
BusinessError BusinessError::plain(Kind kind)
{
    return BusinessError(kind);
}

const std::vector<BusinessError>& BusinessError::errors() const noexcept
{
    // The reference to a real list is valid as long as this error or a copy of it holds the list.
    return errors_ ? *errors_ : emptyErrors();
}

// The numbers must stay distinct, since operator== tells most kinds apart by them alone. They must
// also match the table in byStatusCode().
std::optional<int> BusinessError::errorCode() const noexcept
{
    switch (kind_) {
    case Kind::error: return 1;
    // An API error has no single number; its own content identifies it.
    case Kind::apiError: return std::nullopt;
    case Kind::invalidData: return 2;
    case Kind::formatError: return 4;
    case Kind::unableToDownload: return -1100;
    case Kind::unableToSave: return 6;
    case Kind::setup: return 11;
    case Kind::dependency: return 12;
    case Kind::cryptoError: return 15;
    case Kind::unsupported: return 17;
    case Kind::unfulfilledRequirement: return 21;
    case Kind::upload: return 22;
    case Kind::multiple: return 23;
    case Kind::directoryNameEmpty: return 9;
    case Kind::directoryUnknown: return 10;
    case Kind::noConnection: return -1009;
    case Kind::insufficientLocalStorage: return 24;
    case Kind::notLoggedIn: return 8;
    case Kind::timeout: return -1001;
    case Kind::passwordNeeded: return 18;
    case Kind::invalidExternalShareToken: return 19;
    case Kind::unavailableFeatureForEncryptedItem: return 14;
    case Kind::cryptoKeyMatch: return 16;
    case Kind::cancelled: return 20;
    case Kind::contactsAccessDenied: return 25;
    case Kind::photosAccessDenied: return 26;
    case Kind::calendarsAccessDenied: return 27;
    }
    return std::nullopt;
}

// The way back from errorCode(), as far as a number allows. Code 23 has no entry, because a list
// of errors cannot be rebuilt from it, and gives no value like any unlisted code. The info is used
// only by the kinds that carry a text.
std::optional<BusinessError> BusinessError::byStatusCode(int code, std::optional<std::string> info)
{
    switch (code) {
    // The number does not say what was wrapped, so a default platform error fills the place.
    case 1: return error(PlatformError{});
    case 2: return invalidData(korvanaFileTypeName);
    case 4: return formatError(FormatError::fromStatusCode);
    case 6: return unableToSave(std::move(info), std::nullopt);
    case 8: return plain(Kind::notLoggedIn);
    case 9: return plain(Kind::directoryNameEmpty);
    case 10: return plain(Kind::directoryUnknown);
    case 11: return setup(std::move(info));
    // This kind requires a text, so a missing info becomes an empty one.
    case 12: return dependency(info.value_or(std::string()));
    case 14: return plain(Kind::unavailableFeatureForEncryptedItem);
    case 15: return cryptoError(std::move(info));
    case 16: return plain(Kind::cryptoKeyMatch);
    case 17: return unsupported(std::move(info));
    case 18: return plain(Kind::passwordNeeded);
    case 19: return plain(Kind::invalidExternalShareToken);
    case 20: return plain(Kind::cancelled);
    case 21: return unfulfilledRequirement(std::move(info));
    // The original upload error is not known from the number, so 22 comes back as notFound
    // whatever it was before.
    case 22: return upload(UploadError::notFound());
    case 24: return plain(Kind::insufficientLocalStorage);
    case 25: return plain(Kind::contactsAccessDenied);
    case 26: return plain(Kind::photosAccessDenied);
    case 27: return plain(Kind::calendarsAccessDenied);
    case -1100: return unableToDownload(std::move(info));
    case -1009: return plain(Kind::noConnection);
    case -1001: return plain(Kind::timeout);
    default: return std::nullopt;
    }
}

BusinessError BusinessError::fromAPIError(const api::APIError& error, const api::AccessTokenScope& scope)
{
    using APIKind = api::APIError::Kind;
    // With a custom scope the request was made with its own token, so a refusal speaks against
    // that token and not against the user's login.
    if (scope.isCustom() && error == api::APIError::unauthorized()) {
        return invalidExternalShareToken();
    }
    if (error.kind() == APIKind::error) {
        const auto& underlying = error.underlyingError();
        // Only codes of the URL domain are compared; the same number in another domain keeps the
        // general API error.
        if (underlying && underlying->domain == PlatformError::urlErrorDomain) {
            switch (underlying->code) {
            case PlatformError::urlCancelled: return cancelled();
            case PlatformError::urlFileDoesNotExist: return unableToDownload();
            case PlatformError::urlTimedOut: return timeout();
            case PlatformError::urlNotConnectedToInternet:
            // A connection that was lost and one that never existed are reported alike.
            case PlatformError::urlNetworkConnectionLost: return noConnection();
            default: break;
            }
        }
        return apiError(error);
    }
    if (error.kind() == APIKind::multiple) {
        std::vector<BusinessError> mapped;
        for (const api::APIError& element : error.errors()) {
            // Only elements of the unknown kind are looked up by their status and text; the others
            // are left out of the result.
            if (element.kind() != APIKind::unknown) {
                continue;
            }
            // A missing status becomes -1, which the table does not list. Elements with status 8
            // and 404 thus give a list with just notLoggedIn, as 404 is not listed either.
            if (auto business = byStatusCode(element.httpStatusCode().value_or(-1), element.text())) {
                mapped.push_back(std::move(*business));
            }
        }
        // When nothing could be translated, the original error is kept whole instead of an empty
        // list.
        if (mapped.empty()) {
            return apiError(error);
        }
        // A single translated element is still returned as a list of one.
        return multiple(std::move(mapped));
    }
    return apiError(error);
}

// The held value has one type at a time, so at most one of these outer branches applies. The scope
// matters only for errors that came from the API.
BusinessError BusinessError::from(const AnyError& error, const api::AccessTokenScope& scope)
{
    if (const BusinessError* business = error.businessError()) {
        // An API error already wrapped as a business error gets the same treatment of a refused
        // custom token as a bare one. Other business errors pass unchanged, so converting twice
        // does no harm.
        if (scope.isCustom() && business->kind() == Kind::apiError && business->apiError_ &&
            *business->apiError_ == api::APIError::unauthorized()) {
            return invalidExternalShareToken();
        }
        return *business;
    }
    if (const api::APIError* apiError = error.apiError()) {
        return fromAPIError(*apiError, scope);
    }
    if (const UploadError* upload = error.uploadError()) {
        return transformUploadError(*upload);
    }
    if (const FileSystemFailure* failure = error.fileSystemFailure()) {
        // Comparing with std::errc matches by meaning, so a system-specific code for a full disk
        // is recognised too.
        if (failure->code == std::errc::no_space_on_device) {
            return insufficientLocalStorage();
        }
        // Wraps the error as received, so its path to the file system failure and its code stays
        // open.
        return BusinessError::error(error);
    }
    if (const backup::KvBackupError* backupError = error.backupError()) {
        return transformBackupError(*backupError);
    }
    if (const PlatformError* platform = error.platformError()) {
        // Tested by its own constant before the table is asked, so a cancelled request does not
        // depend on an entry there.
        if (isURLError(*platform) && platform->code == PlatformError::urlCancelled) {
            return cancelled();
        }
        // The range is checked before the cast. Cut to 32 bits, 4294967304 would become 8 and pass
        // for notLoggedIn.
        if (isURLError(*platform) && platform->code >= INT32_MIN && platform->code <= INT32_MAX) {
            if (auto mapped = byStatusCode(static_cast<int>(platform->code), additionalInformation(*platform))) {
                return std::move(*mapped);
            }
        }
    }
    // Also reached by platform errors of other domains and by URL codes without an entry in the
    // table.
    return BusinessError::error(error);
}

const char* BusinessError::caseName(Kind kind) noexcept
{
    switch (kind) {
    case Kind::error: return "error";
    case Kind::apiError: return "apiError";
    case Kind::invalidData: return "invalidData";
    case Kind::formatError: return "formatError";
    case Kind::unableToDownload: return "unableToDownload";
    case Kind::unableToSave: return "unableToSave";
    case Kind::setup: return "setup";
    case Kind::dependency: return "dependency";
    case Kind::cryptoError: return "cryptoError";
    case Kind::unsupported: return "unsupported";
    case Kind::unfulfilledRequirement: return "unfulfilledRequirement";
    case Kind::upload: return "upload";
    case Kind::multiple: return "multiple";
    case Kind::directoryNameEmpty: return "directoryNameEmpty";
    case Kind::directoryUnknown: return "directoryUnknown";
    case Kind::noConnection: return "noConnection";
    case Kind::insufficientLocalStorage: return "insufficientLocalStorage";
    case Kind::notLoggedIn: return "notLoggedIn";
    case Kind::timeout: return "timeout";
    case Kind::passwordNeeded: return "passwordNeeded";
    case Kind::invalidExternalShareToken: return "invalidExternalShareToken";
    case Kind::unavailableFeatureForEncryptedItem: return "unavailableFeatureForEncryptedItem";
    case Kind::cryptoKeyMatch: return "cryptoKeyMatch";
    case Kind::cancelled: return "cancelled";
    case Kind::contactsAccessDenied: return "contactsAccessDenied";
    case Kind::photosAccessDenied: return "photosAccessDenied";
    case Kind::calendarsAccessDenied: return "calendarsAccessDenied";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "unknown";
}

// Gives the case name with the payload in brackets, and recurses into wrapped and listed errors. A
// setup error without text is just "setup", while one with the text "x" is "setup(x)".
std::string BusinessError::description() const
{
    std::string result = caseName(kind_);
    std::string payload;
    if (apiError_) {
        payload = apiError_->description();
    } else if (uploadError_) {
        payload = uploadError_->description();
    } else if (formatError_) {
        // Format errors appear as their number.
        payload = std::to_string(static_cast<int>(*formatError_));
    } else if (errors_) {
        for (const BusinessError& inner : *errors_) {
            payload += (payload.empty() ? "" : ", ") + inner.description();
        }
    } else {
        if (text_) {
            payload = *text_;
        }
        // Text and cause are joined when both exist, giving "unableToSave(text, cause)"; the comma
        // is dropped when the text is missing or empty.
        if (wrapped_) {
            payload += (payload.empty() ? "" : ", ") + wrapped_->description();
        }
    }
    // A list keeps its brackets even when empty, so it reads "multiple()".
    if (!payload.empty() || kind_ == Kind::multiple) {
        result += "(" + payload + ")";
    }
    return result;
}

// API and upload errors are compared by content, all others by kind alone: two unableToSave errors
// with different texts are equal, and so are two lists with different elements.
bool operator==(const BusinessError& a, const BusinessError& b) noexcept
{
    using Kind = BusinessError::Kind;
    // Handled first because API errors have no code to compare.
    if (a.kind_ == Kind::apiError || b.kind_ == Kind::apiError) {
        return a.kind_ == b.kind_ && a.apiError_ == b.apiError_;
    }
    if (a.kind_ == Kind::upload && b.kind_ == Kind::upload) {
        return a.uploadError_ == b.uploadError_;
    }
    // An upload error against another kind also ends here and differs by its code, 22.
    return a.errorCode() == b.errorCode();
}

bool operator==(const std::optional<BusinessError>& a, const std::optional<BusinessError>& b) noexcept
{
    // Two absent errors are equal; an absent and a present one are not.
    if (!a || !b) {
        return a.has_value() == b.has_value();
    }
    return *a == *b;
}

} // namespace korvana::business
