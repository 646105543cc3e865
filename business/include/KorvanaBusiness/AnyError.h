#pragma once

#include <KorvanaBusiness/UploadError.h>

#include <KorvanaAPI/APIError.h>
#include <KorvanaBackup/KvBackupError.h>
#include <KorvanaPlatform/PropertyValue.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace korvana::business {

class BusinessError;

/// An error in the platform's general form: a domain, a code, and user
/// information (the "msg" and "error_description" texts a server sent, for
/// example).
struct PlatformError {
    /// The domain of the URL-loading errors (transport failures).
    static constexpr std::string_view urlErrorDomain = "NSURLErrorDomain";
    /// URL-loading codes the business layer looks at.
    static constexpr std::int64_t urlCancelled = -999;
    static constexpr std::int64_t urlTimedOut = -1001;
    static constexpr std::int64_t urlNetworkConnectionLost = -1005;
    static constexpr std::int64_t urlNotConnectedToInternet = -1009;
    static constexpr std::int64_t urlFileDoesNotExist = -1100;

    std::string domain;
    std::int64_t code = 0;
    platform::PropertyValue::Dictionary userInfo;
    std::string message;

    std::string description() const;
};

/// A failed file-system operation (an `errno` value in the generic category).
struct FileSystemFailure {
    std::error_code code;
    std::string message;

    std::string description() const;
};

/// Any error that reaches the business layer from below, kept as what it is,
/// so that the conversion into `BusinessError` can tell the kinds apart in a
/// fixed order. A value type; copies share nothing that can change.
class AnyError {
public:
    AnyError(const BusinessError& error);            // NOLINT(google-explicit-constructor)
    AnyError(api::APIError error);                   // NOLINT(google-explicit-constructor)
    AnyError(UploadError error);                     // NOLINT(google-explicit-constructor)
    AnyError(FileSystemFailure error);               // NOLINT(google-explicit-constructor)
    AnyError(PlatformError error);                   // NOLINT(google-explicit-constructor)
    AnyError(backup::KvBackupError error);           // NOLINT(google-explicit-constructor)

    /// The error when it is of that kind, else null.
    const BusinessError* businessError() const noexcept;
    const api::APIError* apiError() const noexcept { return std::get_if<api::APIError>(&value_); }
    const UploadError* uploadError() const noexcept { return std::get_if<UploadError>(&value_); }
    const FileSystemFailure* fileSystemFailure() const noexcept { return std::get_if<FileSystemFailure>(&value_); }
    const PlatformError* platformError() const noexcept { return std::get_if<PlatformError>(&value_); }
    const backup::KvBackupError* backupError() const noexcept
    {
        return std::get_if<backup::KvBackupError>(&value_);
    }

    /// The error in the platform's general form: domain, code and user
    /// information. An `APIError::error` yields its underlying transport error.
    PlatformError asPlatformError() const;

    std::string description() const;

private:
    std::variant<std::shared_ptr<const BusinessError>, api::APIError, UploadError, FileSystemFailure, PlatformError,
                 backup::KvBackupError>
        value_;
};

} // namespace korvana::business
