#pragma once

#include <KorvanaCommon/FileHandleError.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace korvana::common {

/// An open file on which every operation reports failure by throwing
/// FileHandleError. The sync engine reads and writes local files through it.
///
/// The handle owns its file descriptor (opened with O_CLOEXEC) and closes it
/// when destroyed. Movable, not copyable; a moved-from handle behaves as closed.
/// One handle is used by one thread at a time.
class ThrowingFileHandle {
public:
    /// Opens an existing file for reading.
    static ThrowingFileHandle forReadingFrom(const std::filesystem::path& path);
    /// Opens an existing file for writing; the file is not created and not truncated.
    static ThrowingFileHandle forWritingTo(const std::filesystem::path& path);
    /// Opens an existing file for reading and writing.
    static ThrowingFileHandle forUpdating(const std::filesystem::path& path);

    ThrowingFileHandle(ThrowingFileHandle&& other) noexcept;
    ThrowingFileHandle& operator=(ThrowingFileHandle&& other) noexcept;
    ThrowingFileHandle(const ThrowingFileHandle&) = delete;
    ThrowingFileHandle& operator=(const ThrowingFileHandle&) = delete;
    ~ThrowingFileHandle();

    /// Kept for callers written against platforms with an older and a newer
    /// family of file calls, where it forced the older one. On Linux every
    /// call reports its error directly, so there is one path and this flag
    /// selects nothing; it is only stored and returned.
    bool useDeprecatedAPI() const noexcept { return useDeprecatedAPI_; }
    void setUseDeprecatedAPI(bool value) noexcept { useDeprecatedAPI_ = value; }

    /// Reads from the current offset to the end of the file; empty at the end.
    std::vector<std::uint8_t> readToEnd();
    /// Reads up to count bytes; fewer only at the end of the file, empty there.
    std::vector<std::uint8_t> read(std::size_t upToCount);
    /// Writes all the bytes at the current offset.
    void write(std::span<const std::uint8_t> data);
    /// The current offset.
    std::uint64_t offset();
    /// Moves to the end of the file and returns the new offset.
    std::uint64_t seekToEnd();
    /// Moves to the given offset.
    void seek(std::uint64_t toOffset);
    /// Cuts (or extends) the file to the given length and moves to that offset.
    void truncate(std::uint64_t atOffset);
    /// Flushes the file's data and metadata to the storage device (fsync).
    void synchronize();
    /// Closes the file. Closing a closed handle does nothing; every other
    /// operation on a closed handle throws (EBADF).
    void close();

    /// The path the handle was opened with.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    ThrowingFileHandle(int fd, std::filesystem::path path);
    static ThrowingFileHandle open(const std::filesystem::path& path, int flags);
    int openDescriptor(const char* operation) const;
    [[noreturn]] void fail(int errorNumber, const char* operation) const;

    int fd_ = -1;
    std::filesystem::path path_;
    bool useDeprecatedAPI_ = false;
};

} // namespace korvana::common
