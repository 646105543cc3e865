#pragma once

// What the engine hands to the host's upload calls: where a new file goes,
// the new file itself, and one byte range of a file the server already has.

#include <KorvanaSync/core/FileSystemError.h>
#include <KorvanaSync/transfers/FileBlock.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvana::sync {

/// The parent directory of a new file: by a URL (relative to the sync root),
/// or by its server identifier, each with the parent's modification date.
/// The engine only builds `pid`; `url` is for other hosts' callers.
class LocalItemParentUploadInfo {
public:
    struct Url {
        std::filesystem::path url;
        std::optional<common::Date> modificationDate;
        friend bool operator==(const Url&, const Url&) = default;
    };
    struct Pid {
        std::string pid;
        std::optional<common::Date> modificationDate;
        friend bool operator==(const Pid&, const Pid&) = default;
    };

    static LocalItemParentUploadInfo url(std::filesystem::path url,
                                         std::optional<common::Date> modificationDate = std::nullopt)
    {
        return LocalItemParentUploadInfo(Url{std::move(url), modificationDate});
    }
    static LocalItemParentUploadInfo pid(std::string pid, std::optional<common::Date> modificationDate = std::nullopt)
    {
        return LocalItemParentUploadInfo(Pid{std::move(pid), modificationDate});
    }

    const std::variant<Url, Pid>& value() const noexcept { return value_; }
    /// The date of whichever case is held.
    std::optional<common::Date> modificationDate() const;

    friend bool operator==(const LocalItemParentUploadInfo&, const LocalItemParentUploadInfo&) = default;

private:
    explicit LocalItemParentUploadInfo(std::variant<Url, Pid> value)
        : value_(std::move(value))
    {
    }

    std::variant<Url, Pid> value_;
};

/// Bytes of the local file at `path` sent as a request body: read from the
/// file while the request is sent, never held whole in memory.
struct UploadFilePart {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const UploadFilePart&, const UploadFilePart&) = default;
};

/// A file to create on the server: its name, the bytes sent with the
/// creation request, its parent and the modification time to give it.
struct NewLocalItemUploadable {
    virtual ~NewLocalItemUploadable() = default;

    virtual const std::string& name() const = 0;
    virtual const std::vector<std::uint8_t>& data() const = 0;
    /// When present, the bytes to send instead of `data()` (which is then
    /// empty), streamed from the file by the host.
    virtual std::optional<UploadFilePart> filePart() const { return std::nullopt; }
    virtual const LocalItemParentUploadInfo& parent() const = 0;
    virtual common::Date modificationDate() const = 0;

protected:
    NewLocalItemUploadable() = default;
    NewLocalItemUploadable(const NewLocalItemUploadable&) = default;
    NewLocalItemUploadable& operator=(const NewLocalItemUploadable&) = default;
};

/// A file of the sync folder opened once for its upload: every byte sent is
/// read from this one descriptor, so a file swapped for another (or for a
/// symbolic link) while the upload runs changes nothing of what is sent.
class UploadSourceFile {
public:
    /// Opens the regular file `url` below `root` for reading, reached from
    /// the root one folder at a time without following a symbolic link, and
    /// checks that it is the recorded file: its file number is
    /// `recordedIdentifier`. Fails with the walk's refusal, the system error,
    /// or `fileReadUnknown` for another file under the recorded name.
    static common::Result<std::shared_ptr<const UploadSourceFile>, FileSystemError>
    open(const std::filesystem::path& root, const std::filesystem::path& url, const std::string& recordedIdentifier);

    UploadSourceFile(const UploadSourceFile&) = delete;
    UploadSourceFile& operator=(const UploadSourceFile&) = delete;
    ~UploadSourceFile();

    int descriptor() const noexcept { return descriptor_; }
    /// The path the file was opened at, for log lines.
    const std::filesystem::path& url() const noexcept { return url_; }
    /// A path naming the opened file itself ("/proc/self/fd/N"), never the
    /// name in its folder: for a host that opens what it sends by path.
    const std::filesystem::path& openedFilePath() const noexcept { return openedFilePath_; }
    /// The file's size in bytes when it was opened.
    std::int64_t sizeWhenOpened() const noexcept { return sizeWhenOpened_; }

private:
    UploadSourceFile(int descriptor, std::filesystem::path url, std::int64_t sizeWhenOpened);

    int descriptor_;
    std::filesystem::path url_;
    std::filesystem::path openedFilePath_;
    std::int64_t sizeWhenOpened_;
};

/// The engine's new-file record: it owns its bytes, or it keeps open the
/// file whose part it names.
class NewLocalItemUploadInfo final : public NewLocalItemUploadable {
public:
    NewLocalItemUploadInfo(std::string name, std::vector<std::uint8_t> data, LocalItemParentUploadInfo parent,
                           common::Date modificationDate);

    /// The record of the opened `file`, holding none of its bytes: its
    /// `filePart()` names the first min(`chunkSize`, `fileSize`, size on
    /// disk when `file` was opened) bytes of that file (none when that is 0), for the host to send
    /// straight from it. The part's path names the opened file itself, valid
    /// while `file` is open: keep the record or `file` until the request has
    /// ended (a request may be sent again). The name is its URL's last
    /// component.
    static common::Result<NewLocalItemUploadInfo, FileSystemError>
    make(std::shared_ptr<const UploadSourceFile> file, std::uint64_t chunkSize, std::uint64_t fileSize,
         LocalItemParentUploadInfo parent, common::Date modificationDate);

    /// Reads the first min(`chunkSize`, `fileSize`) bytes of the file at
    /// `url`; `fileSize` is the size recorded for the local item, so a file
    /// that is shorter on disk yields fewer bytes. The name is the URL's last
    /// component. Fails with the file's error when it cannot be read.
    static common::Result<NewLocalItemUploadInfo, FileSystemError>
    make(const std::filesystem::path& url, std::uint64_t chunkSize, std::uint64_t fileSize,
         LocalItemParentUploadInfo parent, common::Date modificationDate);

    const std::string& name() const override { return name_; }
    const std::vector<std::uint8_t>& data() const override { return data_; }
    std::optional<UploadFilePart> filePart() const override { return part_; }
    const LocalItemParentUploadInfo& parent() const override { return parent_; }
    common::Date modificationDate() const override { return modificationDate_; }

private:
    std::string name_;
    std::vector<std::uint8_t> data_;
    LocalItemParentUploadInfo parent_;
    common::Date modificationDate_;
    std::shared_ptr<const UploadSourceFile> source_;
    std::optional<UploadFilePart> part_;
};

/// One half-open byte range of a file the server already has, with the local
/// file's modification time. Carries no bytes: `dataChunk()` reads them from
/// the file when the host asks, one range at a time.
struct ExistingLocalItemPartialInfo {
    std::filesystem::path localURL;
    std::string remoteID;
    ByteRange range;
    common::Date modificationTime;

    /// The range's lower bound; a negative one reads as 0.
    std::uint64_t offset() const noexcept;

    /// The bytes of the range as they are on disk now, up to the file's
    /// current end (block ranges may reach past it). A range that starts at
    /// or past the end fails with `FileManagerErrorCode::fileReadUnknown`.
    common::Result<std::vector<std::uint8_t>, FileSystemError> dataChunk() const;

    /// How many bytes `dataChunk()` would read now, with its errors, without
    /// reading them: for a host that sends the range straight from the file.
    common::Result<std::uint64_t, FileSystemError> chunkLength() const;
};

} // namespace korvana::sync
