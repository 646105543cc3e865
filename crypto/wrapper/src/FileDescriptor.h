#pragma once

#include "LibraryBridge.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace korvana::crypto {

/// An open file that closes itself.
class FileDescriptor {
public:
    /// Opens `path` with `flags` (close-on-exec always added); the file
    /// system's error when it cannot.
    static CryptoResult<FileDescriptor> open(const std::filesystem::path& path, int flags, unsigned mode = 0);

    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    CryptoResult<std::uint64_t> size() const;
    /// Exactly `length` bytes from `offset`; a short file is an error.
    CryptoResult<std::vector<std::uint8_t>> readAt(std::uint64_t offset, std::uint64_t length) const;
    CryptoResult<void> writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) const;
    CryptoResult<void> sync() const;

private:
    FileDescriptor(int fd, std::filesystem::path path);

    int fd_ = -1;
    std::filesystem::path path_;
};

} // namespace korvana::crypto
