#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace korvana::sync {

/// Codes of the engine's own file-manager failures (category "KorvanaFileManager").
enum class FileManagerErrorCode {
    fileReadUnknown = 256,      ///< a file could not be read for a reason of the engine's own
    fileReadNoPermission = 257, ///< the permissions of an item cannot be read
    formatting = 2048,          ///< a value does not have the expected form
    outsideSyncRoot = 4096,     ///< a path leaves the sync root (by its text or through a symbolic link)
};

const std::error_category& fileManagerCategory() noexcept;
std::error_code make_error_code(FileManagerErrorCode code) noexcept;

/// A failed file-system operation: the system error (errno, generic category)
/// or a file-manager code, the file it concerns when known, and a description.
struct FileSystemError {
    std::error_code code;
    std::optional<std::filesystem::path> url;
    /// A description of its own; empty: the code's message is the description.
    std::string message;

    /// An error from `errno` for an operation on `path`.
    static FileSystemError fromErrno(int errorNumber, std::optional<std::filesystem::path> path)
    {
        return {std::error_code(errorNumber, std::generic_category()), std::move(path), {}};
    }

    bool isSystemError(int errorNumber) const noexcept
    {
        return code == std::error_code(errorNumber, std::generic_category());
    }

    /// "<description> (<path>)" when there is a path.
    std::string description() const;
};

} // namespace korvana::sync

template <>
struct std::is_error_code_enum<korvana::sync::FileManagerErrorCode> : std::true_type {};
