#pragma once

#include <KorvanaSync/core/FileSystemError.h>

#include <KorvanaCommon/Result.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvana::sync {

/// A file's bytes read front to back: the seam through which the content
/// hash tree reads. The real one reads an open file descriptor; tests put a
/// reader here that fails part-way or changes the file's length.
class FileContentReader {
public:
    virtual ~FileContentReader() = default;

    /// Reads up to `buffer.size()` bytes at the current position and moves on
    /// by as many. Fewer bytes than asked are fine; 0 means the end of the
    /// file. A failure is final for the whole read.
    virtual common::Result<std::size_t, FileSystemError> read(std::span<std::uint8_t> buffer) = 0;

protected:
    FileContentReader() = default;
    FileContentReader(const FileContentReader&) = default;
    FileContentReader& operator=(const FileContentReader&) = default;
};

} // namespace korvana::sync
