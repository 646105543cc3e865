/*
 * Holds the values that describe an upload and turns metadata changes into request parameters.
 * Upload elements gather a content source, names, method and progress callback, and can be hashed
 * and compared. The two parameter builders address an item by either "pid" or "path" and share one
 * conversion of dates to whole seconds.
 */
#include <KorvanaAPI/UploadModels.h>

#include <functional>

namespace korvana::api {

std::int64_t mtimeSeconds(Date date) noexcept
{
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

UploadElementsForRequest::UploadElementsForRequest(std::optional<Bytes> data, std::optional<FileURL> fileURL,
                                                   std::string name, std::string identifier,
                                                   std::optional<std::string> onExist, HTTPMethod method,
                                                   UploadProgressHandler percentageProgress)
    : data_(std::move(data))
    , url_(std::move(fileURL))
    , name_(std::move(name))
    , identifier_(std::move(identifier))
    , method_(method)
    , percentageProgress_(std::move(percentageProgress))
    , onExist_(std::move(onExist))
{
}

UploadElementsForRequest::UploadElementsForRequest(const FileUploadInfoProtocol& fileToUpload, HTTPMethod method,
                                                   UploadProgressHandler percentageProgress)
    : UploadElementsForRequest(fileToUpload.data(), fileToUpload.url(), fileToUpload.name(), fileToUpload.identifier(),
                               fileToUpload.onExist(), method, std::move(percentageProgress))
{
    // The constructor delegated to takes no file part, so it is filled in afterwards. Elements
    // built directly from data or a file URL do not get one here.
    filePart_ = fileToUpload.filePart();
}

// Covers data, file URL, name and identifier; method, on_exist and the file part do not enter it.
// All bytes held in memory are read, so the cost grows with their size.
std::size_t UploadElementsForRequest::hashValue() const
{
    std::size_t seed = 0;
    auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6U) + (seed >> 2U); };
    // The presence flag is mixed in before the content, so absent data and empty data follow
    // different steps.
    mix(data_ ? 1 : 0);
    if (data_) {
        // The view lets the bytes be hashed in place, with no copy into a string.
        mix(std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(data_->data()), data_->size()))); // NOLINT
    }
    mix(url_ ? 1 : 0);
    if (url_) {
        mix(std::hash<std::string>{}(url_->string()));
    }
    mix(std::hash<std::string>{}(name_));
    mix(std::hash<std::string>{}(identifier_));
    return seed;
}

bool operator==(const UploadedFileInfo& a, const UploadedFileInfo& b)
{
    auto elementsA = std::dynamic_pointer_cast<const UploadElementsForRequest>(a.uploadElements_);
    auto elementsB = std::dynamic_pointer_cast<const UploadElementsForRequest>(b.uploadElements_);
    // Elements of another concrete type cast to null. Two such sides count as alike at this step,
    // while one null against one non-null makes the infos unequal.
    if (static_cast<bool>(elementsA) != static_cast<bool>(elementsB) || (elementsA && !(*elementsA == *elementsB))) {
        return false;
    }
    if (a.fileinfo_.has_value() != b.fileinfo_.has_value()) {
        return false;
    }
    return !a.fileinfo_ || a.fileinfo_->size() == b.fileinfo_->size();
}

JSONObject PatchMetadata::parameters() const
{
    return JSONObject{{kind == Kind::pid ? "pid" : "path", value}, {"mtime", mtimeSeconds(modifiedTime)}};
}

JSONObject TruncateFile::parameters() const
{
    JSONObject parameters{{kind == Kind::pid ? "pid" : "path", value}, {"size", size}};
    // A relative path is sent only beside a pid. With the pid "7", relative path "a/b" and size 10
    // the result is {"pid":"7","path":"a/b","size":10}. For the other kind "path" already holds
    // the item itself, and writing it here would overwrite that.
    if (kind == Kind::pid && relativePath) {
        parameters["path"] = *relativePath;
    }
    if (modifiedTime) {
        parameters["mtime"] = mtimeSeconds(*modifiedTime);
    }
    return parameters;
}

} // namespace korvana::api
