#pragma once

#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/HTTPMethod.h>
#include <KorvanaAPI/JSON.h>

#include <KorvanaPlatform/HttpProgress.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

class JSONAnswerReader;

using Date = std::chrono::system_clock::time_point;

/// Whole seconds since 1970-01-01 00:00:00 UTC, truncated toward zero (the
/// "mtime" of the service).
std::int64_t mtimeSeconds(Date date) noexcept;

/// A byte range of a local file sent as a request body: read from disk while
/// it is sent (and again when the request is sent again), never held whole
/// in memory.
struct FilePart {
    FileURL url;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const FilePart&, const FilePart&) = default;
};

/// One whole-file upload as the caller describes it.
class FileUploadInfoProtocol {
public:
    virtual ~FileUploadInfoProtocol() = default;
    virtual std::optional<Bytes> data() const = 0;
    /// The local file streamed as the body; wins over `data`.
    virtual std::optional<FileURL> url() const = 0;
    /// A part of a local file streamed as the body; wins over `data`, not
    /// over `url`.
    virtual std::optional<FilePart> filePart() const { return std::nullopt; }
    virtual std::optional<Date> modificationDate() const = 0;
    virtual std::optional<Date> parentModificationDate() const = 0;
    virtual std::string name() const = 0;
    virtual std::string identifier() const = 0;
    virtual std::optional<std::string> onExist() const = 0;
    virtual AccessTokenScope accessTokenScope() const = 0;
    /// Reads the upload's successful answer where it can (see
    /// `JSONAnswerReader`); none by default.
    virtual std::shared_ptr<JSONAnswerReader> answerReader() const { return nullptr; }
};

/// A PATCH of bytes into a file named by its identifier.
class PatchFileInfoProtocol {
public:
    virtual ~PatchFileInfoProtocol() = default;
    virtual std::string pathId() const = 0;
    virtual std::optional<Bytes> fileData() const = 0;
    virtual std::uint64_t offset() const = 0;
    virtual std::optional<Date> modificationDate() const = 0;
    /// The bytes to send as a part of a local file instead of `fileData`;
    /// used only when `fileData` gives none.
    virtual std::optional<FilePart> filePart() const { return std::nullopt; }
};

/// A PATCH of bytes into a file named by its path.
class PatchFileWithPathProtocol {
public:
    virtual ~PatchFileWithPathProtocol() = default;
    virtual std::string path() const = 0;
    virtual std::optional<Bytes> fileData() const = 0;
    virtual std::optional<FileURL> fileURL() const = 0;
    virtual std::uint64_t offset() const = 0;
    virtual std::optional<Date> modificationDate() const = 0;
};

class UploadElementsForRequestProtocol;
/// Upload progress: the client's progress and the upload it belongs to.
using UploadProgressHandler =
    std::function<void(const platform::HttpProgress&, const UploadElementsForRequestProtocol&)>;

/// What an upload request carries.
class UploadElementsForRequestProtocol {
public:
    virtual ~UploadElementsForRequestProtocol() = default;
    virtual const std::optional<Bytes>& data() const = 0;
    virtual const std::optional<FileURL>& url() const = 0;
    virtual const std::string& name() const = 0;
    virtual const std::string& identifier() const = 0;
    virtual HTTPMethod method() const = 0;
    virtual const UploadProgressHandler& percentageProgress() const = 0;
    virtual const std::optional<std::string>& onExist() const = 0;
    /// A part of a local file as the body: a PATCH's when `data` is absent,
    /// a whole-file upload's when `url` is.
    virtual const std::optional<FilePart>& filePart() const = 0;
};

/// The upload elements value. Equality looks at the data, the file URL, the
/// name and the identifier only (not the method, progress or on_exist).
struct UploadElementsForRequest : UploadElementsForRequestProtocol {
    UploadElementsForRequest(std::optional<Bytes> data, std::optional<FileURL> fileURL, std::string name,
                             std::string identifier, std::optional<std::string> onExist, HTTPMethod method,
                             UploadProgressHandler percentageProgress);
    /// Copies data, file URL, file part, name, identifier and on_exist of
    /// `fileToUpload`.
    UploadElementsForRequest(const FileUploadInfoProtocol& fileToUpload, HTTPMethod method,
                             UploadProgressHandler percentageProgress);

    const std::optional<Bytes>& data() const override { return data_; }
    const std::optional<FileURL>& url() const override { return url_; }
    const std::string& name() const override { return name_; }
    const std::string& identifier() const override { return identifier_; }
    HTTPMethod method() const override { return method_; }
    const UploadProgressHandler& percentageProgress() const override { return percentageProgress_; }
    const std::optional<std::string>& onExist() const override { return onExist_; }
    const std::optional<FilePart>& filePart() const override { return filePart_; }

    std::size_t hashValue() const;
    friend bool operator==(const UploadElementsForRequest& a, const UploadElementsForRequest& b)
    {
        return a.data_ == b.data_ && a.url_ == b.url_ && a.name_ == b.name_ && a.identifier_ == b.identifier_;
    }

    std::optional<Bytes> data_;
    std::optional<FileURL> url_;
    std::string name_;
    std::string identifier_;
    HTTPMethod method_;
    UploadProgressHandler percentageProgress_;
    std::optional<std::string> onExist_;
    std::optional<FilePart> filePart_;
};

/// The answer of one file of a batch upload.
class UploadedFileInfoProtocol {
public:
    virtual ~UploadedFileInfoProtocol() = default;
    virtual std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements() const = 0;
    virtual const std::optional<JSONObject>& fileinfo() const = 0;
};

/// Equality looks at the upload elements and the number of entries of the
/// server's dictionary (not its contents).
struct UploadedFileInfo : UploadedFileInfoProtocol {
    UploadedFileInfo(std::shared_ptr<const UploadElementsForRequestProtocol> elements,
                     std::optional<JSONObject> info)
        : uploadElements_(std::move(elements))
        , fileinfo_(std::move(info))
    {
    }
    std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements() const override { return uploadElements_; }
    const std::optional<JSONObject>& fileinfo() const override { return fileinfo_; }

    friend bool operator==(const UploadedFileInfo& a, const UploadedFileInfo& b);

    std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements_;
    std::optional<JSONObject> fileinfo_;
};

/// The parameters of a metadata PATCH.
struct PatchMetadata {
    enum class Kind { pid, path };
    Kind kind;
    std::string value;
    Date modifiedTime;

    static PatchMetadata pid(std::string id, Date modifiedTime) { return {Kind::pid, std::move(id), modifiedTime}; }
    static PatchMetadata path(std::string path, Date modifiedTime) { return {Kind::path, std::move(path), modifiedTime}; }
    /// "pid" or "path", and "mtime".
    JSONObject parameters() const;
};

/// The parameters of a truncate call.
struct TruncateFile {
    enum class Kind { pid, path };
    Kind kind;
    std::string value;
    std::optional<std::string> relativePath;
    std::int64_t size = 0;
    std::optional<Date> modifiedTime;

    static TruncateFile pid(std::string id, std::optional<std::string> relativePath, std::int64_t size,
                            std::optional<Date> modifiedTime)
    {
        return {Kind::pid, std::move(id), std::move(relativePath), size, modifiedTime};
    }
    static TruncateFile path(std::string path, std::int64_t size, std::optional<Date> modifiedTime)
    {
        return {Kind::path, std::move(path), std::nullopt, size, modifiedTime};
    }
    /// "pid" (with "path" when a relative path is given) or "path", "size",
    /// and "mtime" when a time is given.
    JSONObject parameters() const;
};

} // namespace korvana::api
