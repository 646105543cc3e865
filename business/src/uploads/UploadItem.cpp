/*
 * Holds the state of one file in an upload and gives access to the data file its content is read
 * from. The path of that file is put together on demand from a folder and a plain name, and both
 * reading and removing go through that one check. Reaching the completed or cancelled status also
 * disposes of the data file, so a status change here has an effect on disk.
 */
#include <KorvanaBusiness/uploads/UploadItem.h>

#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/FileURLHelpers.h>

#include <KorvanaCommon/ObjectDescriptor.h>

#include <KorvanaPlatform/LogLevel.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvana::business {

namespace {

// An item built with an unusable path starts out failed, whatever status was passed in: "a/b"
// gives a failed item, "b" keeps the given status.
UploadStatus storedStatusChecked(const std::string& relativePath, UploadStatus status)
{
    if (isPlainUploadFileName(relativePath)) {
        return status;
    }
    return UploadStatus::failed(UploadError::unexpectedSituation("data file path is not a plain name: " + relativePath));
}

UploadError fileError(const std::string& what, int code)
{
    return UploadError::unexpectedSituation(what + ": " + std::strerror(code));
}

} // namespace

// A slash or ".." could lead out of the upload folder, and an embedded null character would cut
// the name short once it is passed on through c_str().
bool isPlainUploadFileName(const std::string& relativePath) noexcept
{
    return !relativePath.empty() && relativePath != "." && relativePath != ".." &&
           relativePath.find('/') == std::string::npos && relativePath.find('\0') == std::string::npos;
}

std::shared_ptr<UploadItem> UploadItem::make(const std::filesystem::path& url,
                                             std::optional<std::filesystem::path> fileUploadDirectoryURL,
                                             std::string name, bool isUpdateToExistingItem, UploadStatus initialStatus)
{
    // Without a folder the whole path is kept, so "/tmp/a" contains slashes and the constructor
    // marks the item as failed.
    const auto relative = fileUploadDirectoryURL ? business::relativePath(url, *fileUploadDirectoryURL) : url;
    const auto size = fileSize(url);
    // A size that cannot be read counts as 0 bytes to send.
    return std::make_shared<UploadItem>(relative.string(), isUpdateToExistingItem, std::move(fileUploadDirectoryURL),
                                        std::move(name), std::nullopt, size ? *size : 0, 0, std::move(initialStatus),
                                        std::nullopt);
}

// The status check reads relativePath_ after the parameter has been moved into it, so
// relativePath_ has to be declared before status_ in the class.
UploadItem::UploadItem(std::string relativePath, bool isUpdateToExistingItem,
                       std::optional<std::filesystem::path> fileUploadDirectoryURL, std::string name,
                       std::optional<ItemIdentifier> fileIdentifier, std::uint64_t totalUnitCount,
                       std::uint64_t completedUnitCount, UploadStatus status,
                       std::optional<std::int64_t> taskIdentifier, bool createSent)
    : relativePath_(std::move(relativePath))
    , isUpdateToExistingItem_(isUpdateToExistingItem)
    , fileUploadDirectoryURL_(std::move(fileUploadDirectoryURL))
    , name_(std::move(name))
    , fileIdentifier_(std::move(fileIdentifier))
    , progress_(totalUnitCount, completedUnitCount)
    , taskIdentifier_(taskIdentifier)
    , status_(storedStatusChecked(relativePath_, std::move(status)))
    , createSent_(createSent)
{
}

void UploadItem::setFileUploadDirectoryURL(std::optional<std::filesystem::path> url)
{
    fileUploadDirectoryURL_.setValue(std::move(url));
}

void UploadItem::setStatus(UploadStatus status)
{
    // Compares the base alone, inside the lock-step modify call: a second failure does not replace
    // the error of the first, and setting the same status again has no effect.
    const bool changed = status_.modify([&](UploadStatus& current) {
        if (current.base() == status.base()) {
            return false;
        }
        current = status;
        return true;
    });
    if (changed) {
        revision_.advance();
    }
    // Cleanup runs once, on the change into a final status. Failed is not among them, because a
    // restart still needs the data file.
    if (!changed || (status.base() != UploadStatus::Base::completed && status.base() != UploadStatus::Base::cancelled)) {
        return;
    }
    if (auto& log = BusinessLog::channel(BusinessLogChannel::upload); log.isEnabled(platform::LogLevel::debug)) {
        log.debug("remove data file since status changed to " + status.description() + " for " + debugDescription());
    }
    // With a discarder the deletion is handed over and nothing is unlinked here, not even when the
    // path turns out to be unusable.
    if (const auto discarder = discarder_.value()) {
        if (auto url = dataFileURL()) {
            discarder->discardDataFile(std::move(*url));
        }
        return;
    }
    (void)removeDataFile();
}

// Resolved anew at each call, because setFileUploadDirectoryURL can supply the folder after the
// item was built.
common::Result<std::filesystem::path, UploadError> UploadItem::dataFileURL() const
{
    if (!isPlainUploadFileName(relativePath_)) {
        return std::unexpected(UploadError::unexpectedSituation("data file path is not a plain name: " + relativePath_));
    }
    const auto folder = fileUploadDirectoryURL();
    if (!folder) {
        return std::unexpected(UploadError::unexpectedSituation("no upload directory"));
    }
    return *folder / relativePath_;
}

// Returns fewer bytes than asked for near the end. With a file of 10 bytes, offset 8 and size 5
// give 2 bytes, offset 10 gives an empty success, and offset 11 gives an error.
common::Result<UploadItem::Bytes, UploadError> UploadItem::readChunk(std::uint64_t offset, std::uint64_t size) const
{
    const auto url = dataFileURL();
    if (!url) {
        return std::unexpected(url.error());
    }
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_CLOEXEC keeps the
    // descriptor from passing into programs started by exec.
    const int descriptor = ::open(url->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        const auto error = fileError("cannot open data file " + relativePath_, errno);
        BusinessLog::channel(BusinessLogChannel::upload).error(error.description());
        return std::unexpected(error);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        // The error is built before the close, which may change errno. If fstat worked but the
        // entry is no regular file, errno can be 0, and EINVAL takes its place.
        const auto error = fileError("cannot read the size of data file " + relativePath_, errno ? errno : EINVAL);
        ::close(descriptor);
        BusinessLog::channel(BusinessLogChannel::upload).error(error.description());
        return std::unexpected(error);
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    if (offset > fileSize) {
        ::close(descriptor);
        return std::unexpected(UploadError::unexpectedSituation("chunk offset " + std::to_string(offset) +
                                                                " lies past the end of data file " + relativePath_));
    }
    // The check above guarantees offset <= fileSize, so this subtraction cannot wrap around.
    const auto length = std::min(size, fileSize - offset);
    Bytes bytes(length);
    std::uint64_t done = 0;
    while (done < length) {
        const auto read = ::pread(descriptor, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
        // A signal interrupted the read before it delivered anything; the same range is asked for
        // again.
        if (read < 0 && errno == EINTR) {
            continue;
        }
        if (read <= 0) {
            // The file shrank under us: what is there is what is sent.
            bytes.resize(done);
            break;
        }
        // A read may deliver less than requested, so the loop goes on behind the bytes already
        // there.
        done += static_cast<std::uint64_t>(read);
    }
    ::close(descriptor);
    return bytes;
}

common::Result<void, UploadError> UploadItem::removeDataFile() const
{
    const auto url = dataFileURL();
    if (!url) {
        return std::unexpected(url.error());
    }
    // A file that is already gone is reported as an error as well; setStatus ignores the result.
    if (::unlink(url->c_str()) != 0) {
        return std::unexpected(fileError("cannot remove data file " + relativePath_, errno));
    }
    return {};
}

std::string UploadItem::debugDescription() const
{
    const auto identifier = fileIdentifier();
    const auto task = taskIdentifier();
    return common::ObjectDescriptor::describe(
        "UploadItem", {{"relativePath", relativePath_},
                       {"isUpdateToExistingItem", isUpdateToExistingItem_},
                       {"name", name()},
                       {"fileIdentifier", identifier ? identifier->value : std::string("nil")},
                       {"progress", progress_.debugDescription()},
                       {"taskIdentifier", task ? std::to_string(*task) : std::string("nil")},
                       {"status", status().description()}});
}

std::uint64_t totalUnitCount(const std::vector<std::shared_ptr<UploadItem>>& items)
{
    std::uint64_t sum = 0;
    for (const auto& item : items) {
        sum += item->progress().totalUnitCount();
    }
    return sum;
}

std::uint64_t completedUnitCount(const std::vector<std::shared_ptr<UploadItem>>& items)
{
    std::uint64_t sum = 0;
    for (const auto& item : items) {
        sum += item->progress().completedUnitCount();
    }
    return sum;
}

} // namespace korvana::business
