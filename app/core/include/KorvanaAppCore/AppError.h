#pragma once

#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaSync/core/SyncError.h>

#include <string>
#include <variant>

namespace korvana::app {

/// Why the quota controller has no quota to give.
enum class QuotaError { quotaUnavailable, invalidUser };

/// The selective-sync node store's failure.
enum class StoreError { invalidRootNode };

/// Why a backup cannot start.
enum class BackupError { notEnoughQuota, notEnoughFreeSpace };

/// Why a restore did not finish.
enum class RestoreError { incompleteRestore };

const char* caseName(QuotaError error) noexcept;
const char* caseName(StoreError error) noexcept;
const char* caseName(BackupError error) noexcept;
const char* caseName(RestoreError error) noexcept;

/// Any error that is none of the kinds the application tells apart: a lower
/// layer's error or the sync engine's.
using OtherError = std::variant<business::AnyError, sync::SyncError>;

/// The error inside, for log lines ("setupFailure").
std::string describe(const OtherError& error);

/// How the application treats an error that reaches the interface: the
/// business errors with a text of their own, the store and the restore errors
/// are shown; the others are only logged. It has no texts of its own.
class AppError {
public:
    /// The cases, in this order.
    enum class Kind {
        notHandledBusinessError,
        handledBusinessError,
        quotaError,
        backupError,
        unknown,
        selectiveSyncError,
        restoreError,
    };

    /// Sorts an error into its case (never fails): a business error by its
    /// case (those whose description is the generic business text are not
    /// handled), then quota, store, backup and restore errors; anything else
    /// is `unknown`, carrying the error.
    static AppError from(const business::BusinessError& error);
    static AppError from(QuotaError error);
    static AppError from(StoreError error);
    static AppError from(BackupError error);
    static AppError from(RestoreError error);
    static AppError from(const AppError& error) { return error; }
    /// A lower layer's error: a business error inside is sorted as one; any
    /// other is `unknown`.
    static AppError from(const business::AnyError& error);
    static AppError from(const sync::SyncError& error);

    Kind kind() const noexcept;
    /// The business error of the two business cases; null otherwise.
    const business::BusinessError* businessError() const noexcept;
    const QuotaError* quotaError() const noexcept { return std::get_if<QuotaError>(&payload_); }
    const StoreError* storeError() const noexcept { return std::get_if<StoreError>(&payload_); }
    const BackupError* backupError() const noexcept { return std::get_if<BackupError>(&payload_); }
    const RestoreError* restoreError() const noexcept { return std::get_if<RestoreError>(&payload_); }
    const OtherError* otherError() const noexcept { return std::get_if<OtherError>(&payload_); }

    /// The case with its payload, for log lines ("quotaError(invalidUser)").
    std::string description() const;

private:
    struct Handled {
        business::BusinessError error;
    };
    struct NotHandled {
        business::BusinessError error;
    };
    using Payload = std::variant<NotHandled, Handled, QuotaError, BackupError, OtherError, StoreError, RestoreError>;
    explicit AppError(Payload payload) : payload_(std::move(payload)) {}

    Payload payload_;
};

} // namespace korvana::app
