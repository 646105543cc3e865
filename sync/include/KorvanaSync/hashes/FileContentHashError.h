#pragma once

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/HashError.h>

#include <string>
#include <variant>

namespace korvana::sync {

/// Why a file's content hash could not be computed: a hash rule that failed
/// (`HashError`) or the file could not be opened or read (`FileSystemError`).
class FileContentHashError {
public:
    FileContentHashError(HashError error) // NOLINT(google-explicit-constructor)
        : cause_(std::move(error))
    {
    }
    FileContentHashError(FileSystemError error) // NOLINT(google-explicit-constructor)
        : cause_(std::move(error))
    {
    }

    /// The hash error, or null when the file failed.
    const HashError* hashError() const noexcept { return std::get_if<HashError>(&cause_); }
    /// The file-system error, or null when a hash rule failed.
    const FileSystemError* fileSystemError() const noexcept { return std::get_if<FileSystemError>(&cause_); }

    /// The error's own description, for log lines.
    std::string description() const;

    /// The engine's form: `badHash` carrying the hash error, or the wrapping
    /// of the file-system error (`SyncResolverError::from`).
    SyncResolverError toSyncResolverError() const;

private:
    std::variant<HashError, FileSystemError> cause_;
};

} // namespace korvana::sync
