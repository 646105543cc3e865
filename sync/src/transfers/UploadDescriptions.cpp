/*
 * Describes the bytes an upload sends, either read into memory from a path or named as a range of
 * an already opened file. UploadSourceFile::open() checks that the file is still the one recorded
 * and keeps its descriptor; a NewLocalItemUploadInfo made from it refers to that file and holds it
 * open instead of copying bytes. ExistingLocalItemPartialInfo works out which part of its range
 * the file can supply and reads it. File handle errors are turned into FileSystemError results.
 */
#include <KorvanaSync/transfers/UploadDescriptions.h>

#include <KorvanaSync/core/PathBelowRoot.h>
#include <KorvanaSync/core/PathSafety.h>

#include <KorvanaCommon/FileHandleError.h>
#include <KorvanaCommon/ThrowingFileHandle.h>
#include <KorvanaPlatform/OpenedFilePath.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace korvana::sync {

namespace {

FileSystemError fromHandleError(const common::FileHandleError& error)
{
    return FileSystemError{error.code(), error.path(), {}};
}

/// Bytes [offset, min(offset + size, actualFileSize)) of the file.
std::vector<std::uint8_t> readChunk(std::uint64_t offset, std::uint64_t size, std::uint64_t actualFileSize,
                                    const std::filesystem::path& localFileURL)
{
    auto handle = common::ThrowingFileHandle::forReadingFrom(localFileURL);
    // The sum is capped so that it cannot wrap, then cut to the file size: offset 8 and size 8 in
    // a file of 10 bytes end at 10, which leaves two bytes to read. An offset at or past the end
    // yields no bytes.
    const std::uint64_t end = std::min(size > UINT64_MAX - offset ? UINT64_MAX : offset + size, actualFileSize);
    std::vector<std::uint8_t> bytes;
    if (end > offset) {
        handle.seek(offset);
        bytes = handle.read(static_cast<std::size_t>(end - offset));
    }
    handle.close();
    return bytes;
}

} // namespace

std::optional<common::Date> LocalItemParentUploadInfo::modificationDate() const
{
    return std::visit([](const auto& held) { return held.modificationDate; }, value_);
}

NewLocalItemUploadInfo::NewLocalItemUploadInfo(std::string name, std::vector<std::uint8_t> data,
                                               LocalItemParentUploadInfo parent, common::Date modificationDate)
    : name_(std::move(name))
    , data_(std::move(data))
    , parent_(std::move(parent))
    , modificationDate_(modificationDate)
{
}

// Reads the first chunkSize bytes at once, or only fileSize bytes when that is smaller, so the
// record does not need the file afterwards.
common::Result<NewLocalItemUploadInfo, FileSystemError>
NewLocalItemUploadInfo::make(const std::filesystem::path& url, std::uint64_t chunkSize, std::uint64_t fileSize,
                             LocalItemParentUploadInfo parent, common::Date modificationDate)
{
    try {
        auto data = readChunk(0, chunkSize, fileSize, url);
        return NewLocalItemUploadInfo(url.filename().string(), std::move(data), std::move(parent), modificationDate);
    } catch (const common::FileHandleError& error) {
        return std::unexpected(fromHandleError(error));
    }
}

common::Result<std::shared_ptr<const UploadSourceFile>, FileSystemError>
UploadSourceFile::open(const std::filesystem::path& root, const std::filesystem::path& url,
                       const std::string& recordedIdentifier)
{
    // The status read to check the file is a regular one also tells which file it is.
    struct stat status {};
    auto opened = PathBelowRoot::openRegularFile(root, url, O_RDONLY, &status);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // The object owns the descriptor before the inode number is compared, so the early return
    // below closes it through the destructor.
    std::shared_ptr<const UploadSourceFile> file(
        new UploadSourceFile(*opened, normalizedPath(url), static_cast<std::int64_t>(status.st_size)));
    // Another file may have taken this path since the upload was recorded; a different inode
    // number reveals it.
    if (std::to_string(status.st_ino) != recordedIdentifier) {
        return std::unexpected(FileSystemError{make_error_code(FileManagerErrorCode::fileReadUnknown), url,
                                               url.string() + " is no longer the file recorded for its upload"});
    }
    return file;
}

UploadSourceFile::UploadSourceFile(int descriptor, std::filesystem::path url, std::int64_t sizeWhenOpened)
    : descriptor_(descriptor)
    , url_(std::move(url))
    , openedFilePath_(platform::openedFilePath(descriptor))
    , sizeWhenOpened_(sizeWhenOpened)
{
}

UploadSourceFile::~UploadSourceFile()
{
    ::close(descriptor_);
}

common::Result<NewLocalItemUploadInfo, FileSystemError>
NewLocalItemUploadInfo::make(std::shared_ptr<const UploadSourceFile> file, std::uint64_t chunkSize,
                             std::uint64_t fileSize, LocalItemParentUploadInfo parent, common::Date modificationDate)
{
    // A file shorter on disk than recorded sends what it held when it was opened
    // for its upload, an instant before.
    const std::uint64_t length =
        std::min({chunkSize, fileSize, static_cast<std::uint64_t>(std::max<std::int64_t>(file->sizeWhenOpened(), 0))});
    NewLocalItemUploadInfo record(file->url().filename().string(), {}, std::move(parent), modificationDate);
    // With nothing to send, the record gets neither part nor source. Otherwise the source pointer
    // keeps the descriptor open while the record holds it. The path is taken first because the
    // move empties file.
    if (length > 0) {
        record.part_ = UploadFilePart{file->openedFilePath(), 0, length};
        record.source_ = std::move(file);
    }
    return record;
}

std::uint64_t ExistingLocalItemPartialInfo::offset() const noexcept
{
    return range.lowerBound < 0 ? 0 : static_cast<std::uint64_t>(range.lowerBound);
}

common::Result<std::uint64_t, FileSystemError> ExistingLocalItemPartialInfo::chunkLength() const
{
    std::error_code lookupError;
    const auto status = std::filesystem::status(localURL, lookupError);
    if (lookupError) {
        return std::unexpected(FileSystemError{lookupError, localURL, {}});
    }
    // Anything but a regular file keeps size 0 and so fails the offset check below, as an empty
    // file does even at offset 0.
    std::uintmax_t fileSize = 0;
    if (std::filesystem::is_regular_file(status)) {
        fileSize = std::filesystem::file_size(localURL, lookupError);
        if (lookupError) {
            return std::unexpected(FileSystemError{lookupError, localURL, {}});
        }
    }
    if (offset() >= fileSize) {
        return std::unexpected(FileSystemError{make_error_code(FileManagerErrorCode::fileReadUnknown), localURL,
                                               "Offset (" + std::to_string(range.lowerBound) +
                                                   " is bigger than fileSize (" + std::to_string(fileSize) +
                                                   ") for " + localURL.string()});
    }
    // Range 4 to 10 in a file of 8 bytes gives 8 - 4 = 4. Limiting the offset to upper as well
    // makes a reversed range, such as 12 to 10 in a file of 20 bytes, give 10 - 10 = 0 instead of
    // wrapping.
    const std::uint64_t upper = range.upperBound < 0 ? 0 : static_cast<std::uint64_t>(range.upperBound);
    return std::min<std::uint64_t>(upper, fileSize) - std::min<std::uint64_t>(offset(), upper);
}

// The length is worked out first, so an offset past the end is reported before the file is opened.
common::Result<std::vector<std::uint8_t>, FileSystemError> ExistingLocalItemPartialInfo::dataChunk() const
{
    const auto length = chunkLength();
    if (!length) {
        return std::unexpected(length.error());
    }
    try {
        // The size just read bounds the read; a file that shrank since yields fewer bytes.
        return readChunk(offset(), *length, offset() + *length, localURL);
    } catch (const common::FileHandleError& error) {
        return std::unexpected(fromHandleError(error));
    }
}

} // namespace korvana::sync
