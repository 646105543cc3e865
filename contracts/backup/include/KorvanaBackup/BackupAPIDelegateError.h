#pragma once

#include <KorvanaBackup/AnyError.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::backup {

/// The error of the remote operations of `KvBackupAPIRequestDelegate`:
/// `notFound` and `conflict` stand for the service's not-found and conflict
/// answers, `unknown` for every other failure, carrying the underlying error.
class BackupAPIDelegateError {
public:
    enum class Kind { unknown, notFound, conflict };

    static BackupAPIDelegateError unknown(AnyError error);
    static BackupAPIDelegateError notFound();
    static BackupAPIDelegateError conflict();

    /// Tells which answer of the service a business error wraps: `notFound`
    /// when it wraps the REST client's not-found error, `conflict` when it
    /// wraps its conflict error, `unknown` otherwise. The business layer's
    /// errors are not visible to this library, so the business layer supplies
    /// the classification.
    using BusinessErrorClassifier = std::function<Kind(const AnyError& businessError)>;

    /// The business layer's mapping of a failed remote operation: `notFound`
    /// or `conflict` as `classify` says, else `unknown` carrying
    /// `businessError`. An empty classifier counts as `unknown`.
    static BackupAPIDelegateError fromBusinessError(AnyError businessError, const BusinessErrorClassifier& classify);

    Kind kind() const noexcept { return kind_; }

    /// The error of `unknown`; null for the other cases.
    const AnyError* underlyingError() const noexcept { return error_ ? &*error_ : nullptr; }

    /// For logs: "notFound", "conflict", or "unknown: " and the underlying
    /// error's description.
    std::string description() const;

    static std::string_view name(Kind kind) noexcept;

    /// Compares the case only: two `unknown` values are equal whatever errors
    /// they carry.
    friend bool operator==(const BackupAPIDelegateError& lhs, const BackupAPIDelegateError& rhs) noexcept
    {
        return lhs.kind_ == rhs.kind_;
    }

private:
    explicit BackupAPIDelegateError(Kind kind)
        : kind_(kind)
    {
    }

    Kind kind_;
    std::optional<AnyError> error_;
};

} // namespace korvana::backup
