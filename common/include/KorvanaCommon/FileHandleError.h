#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace korvana::common {

/// A failed operation of ThrowingFileHandle: the operation, the file's path
/// and the system error (errno). what() reads "<operation> <path>: <system
/// error text>", e.g. "open /tmp/a.txt: No such file or directory".
class FileHandleError : public std::system_error {
public:
    FileHandleError(int errorNumber, std::string operation, std::filesystem::path path);

    /// The name of the operation that failed ("open", "read", "write", ...).
    const std::string& operation() const noexcept { return operation_; }
    /// The path the handle was opened with.
    const std::filesystem::path& path() const noexcept { return path_; }
    /// The system error number.
    int errorNumber() const noexcept { return code().value(); }

private:
    std::string operation_;
    std::filesystem::path path_;
};

} // namespace korvana::common
