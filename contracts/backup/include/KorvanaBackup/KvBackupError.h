#pragma once

#include <KorvanaBackup/AnyError.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvana::backup {

/// The error of the backup contract, given to every failed completion of a
/// `BackupManager`.
class KvBackupError {
public:
    /// The cases, in this order.
    enum class Kind {
        /// An object handed to the manager does not come from the same
        /// implementation; the optional text says which.
        incompatibleImplementation,
        /// An error of the backup engine, wrapped unchanged.
        backupEngineError,
        /// An operation ended without a result; optional text.
        emptyResult,
        /// The engine ended an operation with neither a result nor an error.
        cancelled,
        /// The user has not granted access to the contacts.
        contactsAccessDenied,
        /// The user has not granted access to the photo library.
        photosAccessDenied,
        /// The user has not granted access to the calendars.
        calendarsAccessDenied,
        /// Not enough free local disk space.
        insufficientLocalStorage,
    };

    /// The domain of the backup engine's own errors.
    static constexpr std::string_view engineErrorDomain = "BackupSDKError";

    static KvBackupError incompatibleImplementation(std::optional<std::string> text = std::nullopt);
    static KvBackupError backupEngineError(AnyError error);
    static KvBackupError emptyResult(std::optional<std::string> text = std::nullopt);
    static KvBackupError cancelled();
    static KvBackupError contactsAccessDenied();
    static KvBackupError photosAccessDenied();
    static KvBackupError calendarsAccessDenied();
    static KvBackupError insufficientLocalStorage();

    /// The backup bridge's conversion of an engine error: in the domain
    /// "BackupSDKError" code 201 gives `contactsAccessDenied`, 301
    /// `photosAccessDenied`, 801 `calendarsAccessDenied` and 602
    /// `insufficientLocalStorage`; every other error (another code, or the same
    /// code in another domain) gives `backupEngineError` carrying it unchanged.
    static KvBackupError fromEngineError(AnyError error);

    Kind kind() const noexcept { return kind_; }

    /// The text of `incompatibleImplementation` and `emptyResult` when one was
    /// given; none for the other cases.
    const std::optional<std::string>& text() const noexcept { return text_; }

    /// The engine's error of `backupEngineError`; null for the other cases.
    const AnyError* engineError() const noexcept { return engineError_ ? &*engineError_ : nullptr; }

    /// For logs: the case's name, followed by ": " and the text or the engine
    /// error's description when the case carries one, e.g. "cancelled",
    /// "emptyResult: no backups listed", "backupEngineError: BackupSDKError error 17".
    std::string description() const;

    /// The name of a case as written above, e.g. "photosAccessDenied".
    static std::string_view name(Kind kind) noexcept;

private:
    explicit KvBackupError(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_;
    std::optional<std::string> text_;
    std::optional<AnyError> engineError_;
};

} // namespace korvana::backup
