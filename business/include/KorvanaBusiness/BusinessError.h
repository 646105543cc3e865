#pragma once

#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/FormatError.h>
#include <KorvanaBusiness/UploadError.h>

#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/AccessTokenScope.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

/// The one error type of the business layer. Every lower error (the REST
/// client's, upload, file-system, network and backup errors) is turned into one
/// by `from` before it leaves the layer; a lower error is kept as a payload
/// unless a fixed translation applies. Carries no user-facing text.
///
/// Errors compare by their error code (payloads are ignored); two `apiError`
/// compare by the API error's own equality and two `upload` by the upload
/// error's case. `apiError` has no code and equals nothing else.
class BusinessError {
public:
    /// The cases, in this order: those with payloads first.
    enum class Kind {
        error,
        apiError,
        invalidData,
        formatError,
        unableToDownload,
        unableToSave,
        setup,
        dependency,
        cryptoError,
        unsupported,
        unfulfilledRequirement,
        upload,
        multiple,
        directoryNameEmpty,
        directoryUnknown,
        noConnection,
        insufficientLocalStorage,
        notLoggedIn,
        timeout,
        passwordNeeded,
        invalidExternalShareToken,
        unavailableFeatureForEncryptedItem,
        cryptoKeyMatch,
        cancelled,
        contactsAccessDenied,
        photosAccessDenied,
        calendarsAccessDenied,
    };

    /// The item type `invalidData` names when the reverse mapping makes one.
    static constexpr const char* korvanaFileTypeName = "KorvanaFile";

    static BusinessError error(AnyError error);
    static BusinessError apiError(api::APIError error);
    /// `itemTypeName`: the item type that could not be built ("KorvanaFile", ...).
    static BusinessError invalidData(std::string itemTypeName);
    static BusinessError formatError(FormatError error);
    static BusinessError unableToDownload(std::optional<std::string> text = std::nullopt);
    static BusinessError unableToSave(std::optional<std::string> text = std::nullopt,
                                      std::optional<AnyError> error = std::nullopt);
    static BusinessError setup(std::optional<std::string> text = std::nullopt);
    static BusinessError dependency(std::string text);
    static BusinessError cryptoError(std::optional<std::string> text = std::nullopt);
    static BusinessError unsupported(std::optional<std::string> text = std::nullopt);
    static BusinessError unfulfilledRequirement(std::optional<std::string> text = std::nullopt);
    static BusinessError upload(UploadError error);
    static BusinessError multiple(std::vector<BusinessError> errors);
    /// The cases without payload (`directoryNameEmpty` ... `calendarsAccessDenied`).
    static BusinessError plain(Kind kind);

    static BusinessError noConnection() { return plain(Kind::noConnection); }
    static BusinessError notLoggedIn() { return plain(Kind::notLoggedIn); }
    static BusinessError timeout() { return plain(Kind::timeout); }
    static BusinessError cancelled() { return plain(Kind::cancelled); }
    static BusinessError invalidExternalShareToken() { return plain(Kind::invalidExternalShareToken); }
    static BusinessError insufficientLocalStorage() { return plain(Kind::insufficientLocalStorage); }

    /// Converts any lower error, given the token scope of the request that
    /// failed (the first rule that matches decides):
    /// 1. a business error passes unchanged, except `apiError(unauthorized)`
    ///    under a `custom` scope, which becomes `invalidExternalShareToken`;
    /// 2. an API error: see `fromAPIError`;
    /// 3. an upload error: `error` holding a business error gives that error,
    ///    `insufficientStorage` gives `apiError(insufficientStorage)`, any other
    ///    gives `upload`;
    /// 4. a file-system error: out of space gives `insufficientLocalStorage`,
    ///    any other `error`;
    /// 5. a URL-loading error with the cancel code gives `cancelled`;
    /// 6. a backup error: its fixed translation;
    /// 7. a URL-loading error whose code is a business error code gives that
    ///    error (with the "msg", else "error_description" text); anything else
    ///    gives `error` holding it.
    static BusinessError from(const AnyError& error, const api::AccessTokenScope& scope);

    /// The API error's translation: unauthorized under a `custom` scope is
    /// `invalidExternalShareToken`; a wrapped URL error that is cancelled, a
    /// missing file, a time-out or no connection becomes that business case; a
    /// `multiple` maps its `unknown` elements by status code; anything else is
    /// `apiError`.
    static BusinessError fromAPIError(const api::APIError& error, const api::AccessTokenScope& scope);

    /// The business error whose error code is `code` (text-carrying cases take
    /// `additionalInformation`); none for a code that belongs to no case.
    static std::optional<BusinessError> byStatusCode(int code,
                                                     std::optional<std::string> additionalInformation = std::nullopt);

    Kind kind() const noexcept { return kind_; }
    /// The fixed code of the case; none for `apiError`.
    std::optional<int> errorCode() const noexcept;

    /// The text of the text-carrying cases (and the item type of `invalidData`).
    const std::optional<std::string>& text() const noexcept { return text_; }
    /// The wrapped error of `error` and of `unableToSave`; null when absent.
    const AnyError* wrappedError() const noexcept { return wrapped_.get(); }
    const std::optional<api::APIError>& apiErrorValue() const noexcept { return apiError_; }
    const std::optional<UploadError>& uploadErrorValue() const noexcept { return uploadError_; }
    const std::optional<FormatError>& formatErrorValue() const noexcept { return formatError_; }
    /// The errors of `multiple`; empty for the other cases.
    const std::vector<BusinessError>& errors() const noexcept;

    static const char* caseName(Kind kind) noexcept;
    /// The case name with its payload, e.g. "setup(no user)"; for log lines.
    std::string description() const;

    friend bool operator==(const BusinessError& a, const BusinessError& b) noexcept;

private:
    explicit BusinessError(Kind kind) : kind_(kind) {}
    static BusinessError withText(Kind kind, std::optional<std::string> text);

    Kind kind_;
    std::optional<std::string> text_;
    std::shared_ptr<const AnyError> wrapped_;
    std::optional<api::APIError> apiError_;
    std::optional<UploadError> uploadError_;
    std::optional<FormatError> formatError_;
    std::shared_ptr<const std::vector<BusinessError>> errors_;
};

/// Optional errors: two absent are equal, absent and present differ.
bool operator==(const std::optional<BusinessError>& a, const std::optional<BusinessError>& b) noexcept;

} // namespace korvana::business
