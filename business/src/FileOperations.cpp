// The operations a file does on its own: a temporary public link, its
// picture's details and rotation, and the thumbnail of content only the
// client can read.

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "ImageThumbnail.h"
#include "MainDelivery.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace korvana::business {

namespace {

/// Decrypted content larger than this is not read into memory for a
/// thumbnail.
constexpr std::uint64_t maximumThumbnailSourceBytes = 256ull * 1024 * 1024;

// Null covers both an item without services and services without a facade; each caller turns it
// into a missing-service error before building a request.
std::shared_ptr<APIFacade> apiFacadeOf(const InternalBasicItem& item)
{
    const auto services = item.services();
    return services ? services->apiFacade : nullptr;
}

// Null covers missing services as well as a missing cache. The callers take it as nothing to
// store, never as a failure of the operation.
std::shared_ptr<ItemCache> cacheOf(const InternalBasicItem& item)
{
    const auto services = item.services();
    return services ? services->cache : nullptr;
}

/// A URL as the server must hand one out: a scheme, a colon and a rest of
/// visible ASCII characters, every "%" starting a two-digit escape.
bool isValidURL(const std::string& text)
{
    const auto colon = text.find(':');
    // "https:" is refused because nothing follows its colon, and ":x" because the scheme is empty.
    // The colon == 0 test runs before text[0] is looked at as a letter.
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() ||
        std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
        return false;
    }
    // Starts at 1 because the first character was already held to the stricter rule, a letter;
    // digits, "+", "-" and "." are allowed only after it.
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) == 0 && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            return false;
        }
        // The length test comes first so that both reads after the "%" stay inside the text. For
        // "a:%4" the "%" is at 2 and the size is 4, so 4 >= 4 refuses it; "a:%41" has size 5 and
        // goes on to the digit tests.
        if (c == '%' && (i + 2 >= text.size() || std::isxdigit(static_cast<unsigned char>(text[i + 1])) == 0 ||
                         std::isxdigit(static_cast<unsigned char>(text[i + 2])) == 0)) {
            return false;
        }
    }
    return true;
}

/// A folder only this user can enter, made below `base`, and removed with
/// everything in it when the last holder lets go: decrypted content never
/// outlives the operation that needed it, whichever way it ends.
class PrivateFolder {
public:
    static common::Result<std::shared_ptr<PrivateFolder>, BusinessError> make(const std::filesystem::path& base)
    {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and afterwards it holds the name of the folder really made.
        std::string pattern = (base / "korvana-thumbnail-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) { // made with mode 0700
            return std::unexpected(BusinessError::unableToSave("cannot make a private folder below " + base.string()));
        }
        return std::shared_ptr<PrivateFolder>(new PrivateFolder(pattern));
    }
    ~PrivateFolder() { remove(); }
    // A copy would have a destructor of its own and delete the folder while the other object still
    // used it; sharing goes through the shared_ptr from make() instead.
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // May be called early and is called again by the destructor; removing a path that is already
    // gone is no error. The error_code form keeps a failed removal from throwing out of the
    // destructor.
    void remove()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

private:
    // Private, so that an object exists only for a folder make() has just created; otherwise the
    // destructor could delete a folder that was there before. This is also why make() uses new, as
    // make_shared cannot reach the constructor.
    explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

/// Makes `path` as a new, empty file readable and writable by this user only.
bool createPrivateFile(const std::filesystem::path& path)
{
    // O_EXCL makes the call fail when anything already has this name, a symbolic link included, so
    // an existing file is never reused or emptied.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // The mode given to open is reduced by the process's umask, while fchmod sets it exactly. With
    // a umask of 0277 the file would start as 0400, which its owner could not open for writing
    // again.
    const bool tightened = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return tightened;
}

/// The whole content of a regular file, not following a symbolic link; none
/// when it cannot be read or is larger than `limit`.
std::optional<std::vector<std::uint8_t>> readWholeFile(const std::filesystem::path& path, std::uint64_t limit)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    std::optional<std::vector<std::uint8_t>> content;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below. The size is compared with the limit before the buffer is allocated.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) <= limit) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        // read may return fewer bytes than asked for, so the loop goes on from where it stopped.
        // An error or an early end of file leaves done short of the size, and the result is then
        // none rather than a partial content.
        while (done < bytes.size()) {
            const auto got = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        // An empty file also passes here, 0 == 0, and gives an empty vector, not none; the
        // thumbnail code tests for that case separately.
        if (done == bytes.size()) {
            content = std::move(bytes);
        }
    }
    ::close(fd);
    return content;
}

} // namespace

// Refuses encrypted files, asks the API facade for a link and accepts the answer only when its
// "url" is a string that passes isValidURL. Each branch calls deliver once and returns, so a new
// branch must do the same or the caller waits forever or hears twice.
void KorvanaFile::temporaryPublicURL(std::function<void(common::Result<std::string, BusinessError>)> completion)
{
    auto deliver = deliveredOnMain<std::string>(std::move(completion));
    auto self = std::static_pointer_cast<KorvanaFile>(shared_from_this());
    // The strong capture keeps the file alive until the queued block has run. The request's own
    // callback captures only deliver, as it needs nothing more from the file.
    KorvanaDispatchQueue::businessProcessingQueue()->async([self, deliver]() {
        if (self->isEncrypted()) {
            deliver(std::unexpected(BusinessError::plain(BusinessError::Kind::unavailableFeatureForEncryptedItem)));
            return;
        }
        const auto facade = apiFacadeOf(*self);
        if (!facade) {
            deliver(std::unexpected(missingService("API facade")));
            return;
        }
        facade->fileURL(self->toAPIFacadeCommonParameter(), [deliver](BusinessResult<api::JSONObject> answer) {
            if (!answer) {
                deliver(std::unexpected(answer.error()));
                return;
            }
            // An answer that is no object is mapped to end(), so the test below handles it like a
            // missing key. The type is tested before get<std::string>(), which throws for any
            // other type.
            const auto url = answer->is_object() ? answer->find("url") : answer->end();
            if (url == answer->end() || !url->is_string() || !isValidURL(url->get<std::string>())) {
                deliver(std::unexpected(BusinessError::formatError(FormatError::missingJSONValue)));
                return;
            }
            deliver(url->get<std::string>());
        });
    });
}

// Fills in the file's image details from its metadata, at most one request per call, then passes
// the file to the cache. Success means the details are set on this object, not that they were
// stored.
void KorvanaFile::fetchImageDetails(ItemDoneCompletion completion)
{
    auto deliver = deliveredOnMain<void>(std::move(completion));
    auto self = std::static_pointer_cast<KorvanaFile>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async([self, deliver]() {
        if (self->isEncrypted()) {
            deliver(std::unexpected(BusinessError::plain(BusinessError::Kind::unavailableFeatureForEncryptedItem)));
            return;
        }
        // Details that are already there end the call with success and no request, so this method
        // never refreshes them.
        if (self->imageDetails()) {
            deliver({});
            return;
        }
        const auto facade = apiFacadeOf(*self);
        if (!facade) {
            deliver(std::unexpected(missingService("API facade")));
            return;
        }
        auto parameter = self->toAPIFacadeCommonParameter();
        parameter.parameters["fields"] = APIQuerys::imageDetails();
        const std::string identifier = self->identifier().value;
        BusinessLog::channel(BusinessLogChannel::imageOperations)
            .info("fetching image details for file: " + identifier);
        // A pending request must not keep the file alive just to store details on it. If the file
        // is gone when the answer comes, details stays empty and the call ends in the same error
        // as an unusable answer.
        std::weak_ptr<KorvanaFile> weak = self;
        facade->metadata(std::move(parameter), [weak, deliver](BusinessResult<api::JSONObject> answer) {
            if (!answer) {
                deliver(std::unexpected(answer.error()));
                return;
            }
            const auto file = weak.lock();
            auto details = file ? ImageDetails::fromAPI(*answer) : std::nullopt;
            if (!details) {
                // The replace handler keeps dump from throwing on text that is not valid UTF-8,
                // and the cut at 2048 bytes bounds the log line. "nil" in the log tells a vanished
                // file from an answer that could not be read.
                BusinessLog::channel(BusinessLogChannel::imageOperations)
                    .error("unable to create image details: " +
                           (file ? "Optional(" + file->identifier().value + ")" : std::string("nil")) + " = " +
                           answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).substr(0, 2048));
                deliver(std::unexpected(BusinessError::formatError(FormatError::missingJSONValue)));
                return;
            }
            // Has to come before setImageDetails, since details is moved from there.
            BusinessLog::channel(BusinessLogChannel::imageOperations)
                .debug("setting image details for file: " + file->identifier().value + ": " + details->description());
            file->setImageDetails(std::move(details));
            const auto cache = cacheOf(*file);
            if (!cache) {
                deliver({});
                return;
            }
            // Delivery waits for the cache's callback, but its error is dropped: the details are
            // already set on the file, so a failed store does not make the fetch fail.
            cache->cacheItems({file}, [deliver](std::optional<BusinessError>) { deliver({}); });
        });
    });
}

// Has the server rotate the picture and builds a new file object from the answer; this object is
// left as it was. The new one then takes the old one's place in the cache and in the search
// results, and the caller gets it as the result.
void KorvanaFile::rotateImage(int degrees,
                              std::function<void(common::Result<std::shared_ptr<KorvanaFile>, BusinessError>)> completion)
{
    auto deliver = deliveredOnMain<std::shared_ptr<KorvanaFile>>(std::move(completion));
    auto self = std::static_pointer_cast<KorvanaFile>(shared_from_this());
    KorvanaDispatchQueue::businessProcessingQueue()->async([self, degrees, deliver]() {
        if (self->isEncrypted()) {
            deliver(std::unexpected(BusinessError::plain(BusinessError::Kind::unavailableFeatureForEncryptedItem)));
            return;
        }
        const auto facade = apiFacadeOf(*self);
        if (!facade) {
            deliver(std::unexpected(missingService("API facade")));
            return;
        }
        auto parameter = self->toAPIFacadeCommonParameter();
        parameter.parameters["degrees"] = degrees;
        // Holds the file strongly, unlike fetchImageDetails, because the callback needs the old
        // file's parent, services and identifier to build and place its successor.
        facade->rotateImageFile(std::move(parameter), [self, deliver](BusinessResult<api::JSONObject> answer) {
            if (!answer) {
                deliver(std::unexpected(answer.error()));
                return;
            }
            // The new file gets the same services as the old one, so that it can reach the facade
            // and the cache when its own operations are called.
            ItemContext context;
            context.services = self->services();
            auto rotated = KorvanaFile::fromAPI(*answer, self->parentDirectory(), context);
            if (!rotated) {
                deliver(std::unexpected(BusinessError::invalidData(BusinessError::korvanaFileTypeName)));
                return;
            }
            const std::string identifier = self->identifier().value;
            auto& caching = BusinessLog::channel(BusinessLogChannel::caching);
            caching.debug("invalidate cache for file: " + identifier);
            if (const auto cache = cacheOf(*self)) {
                // The new file is stored only from the invalidation's callback. Started side by
                // side, a late invalidation could delete the fresh entry when both files have the
                // same identifier. The lambda holds the cache, which must live until then.
                cache->invalidateCachedItems({identifier}, [cache, rotated, identifier](std::optional<BusinessError>) {
                    auto& channel = BusinessLog::channel(BusinessLogChannel::caching);
                    channel.debug("invalidated cache for file: " + identifier);
                    // No completion is passed, since nothing waits for this store; the caller's
                    // result is delivered without regard to it.
                    cache->cacheItems({rotated}, {});
                    channel.debug("caching file: " + rotated->identifier().value);
                });
            } else {
                caching.debug("invalidated cache for file: " + identifier);
            }
            // Looked up by the old identifier, as that is the one the results know; the rotated
            // file may have come back with another.
            if (const auto services = self->services(); services && services->searchResults) {
                services->searchResults->replaceItem(self->identifier(), rotated);
            }
            deliver(std::move(rotated));
        });
    });
}

// Makes a thumbnail on the client: the content is decrypted into a private folder, read into
// memory, deleted from disk, then scaled and cached on a utility queue. Unlike the other
// operations, the setup runs on the caller's thread. cancelableWrapper must not be null, since it
// is used without a test.
void KorvanaFile::fetchCryptedThumbnailFromBackend(
    ThumbnailSize size, std::shared_ptr<CancelableWrapper> cancelableWrapper,
    std::function<void(common::Result<std::vector<std::uint8_t>, BusinessError>)> completion)
{
    auto deliver = deliveredOnMain<std::vector<std::uint8_t>>(std::move(completion));
    const auto services = this->services();
    if (!services || !services->decryptedContent) {
        deliver(std::unexpected(missingService("source of decrypted content")));
        return;
    }
    auto folder = PrivateFolder::make(services->temporaryDirectory);
    if (!folder) {
        deliver(std::unexpected(folder.error()));
        return;
    }
    // A fixed name: nothing from the server goes into the local path.
    auto destination = (*folder)->path() / "content";
    // The file exists with its owner-only mode before the decrypting service is given the path. On
    // failure the return drops the last holder of the folder, which removes it.
    if (!createPrivateFile(destination)) {
        deliver(std::unexpected(BusinessError::unableToSave("cannot make " + destination.string())));
        return;
    }
    auto self = std::static_pointer_cast<KorvanaFile>(shared_from_this());
    std::weak_ptr<KorvanaFile> weak = self;
    // The callback's copy of folder keeps the directory in place while the content is written,
    // after this method has returned. The lambda is mutable because it resets that copy and moves
    // data out.
    services->decryptedContent->writeDecryptedContent(
        self, destination,
        [weak, folder = *folder, destination, size, wrapper = std::move(cancelableWrapper),
         deliver](common::Result<void, BusinessError> written) mutable {
            // The decrypted copy is read at most once and removed before
            // anything is delivered, whichever way this ends.
            auto file = weak.lock();
            std::optional<std::vector<std::uint8_t>> data;
            // A cancelled, failed or ownerless request skips the read, so up to 256 MiB are not
            // loaded for nothing.
            if (!wrapper->isCanceled() && written && file) {
                data = readWholeFile(destination, maximumThumbnailSourceBytes);
            }
            // remove() deletes the folder now even if another copy of this callback still holds
            // it; reset() alone would wait for the last holder.
            folder->remove();
            folder.reset();
            // Cancellation is tested before the write error, so a caller who cancelled is told so
            // even when the cancelling itself made the write fail.
            if (wrapper->isCanceled()) {
                deliver(std::unexpected(BusinessError::cancelled()));
                return;
            }
            if (!written) {
                deliver(std::unexpected(written.error()));
                return;
            }
            // Reached after a successful write when the file object is gone, the content could not
            // be read, it was over the size limit, or it was empty.
            if (!file || !data || data->empty()) {
                deliver(std::unexpected(BusinessError::invalidData(BusinessError::korvanaFileTypeName)));
                return;
            }
            // From here the file is held strongly, since the log line and the cache entry need it.
            platform::DispatchQueue::global(platform::QualityOfService::utility)
                ->async([file, data = std::move(*data), size, wrapper, deliver]() mutable {
                    auto thumbnail =
                        image::makeThumbnail(data, static_cast<std::uint32_t>(thumbnailWidth(size)));
                    // Content that is no picture, or too large a one, is kept as it is.
                    std::vector<std::uint8_t> result = thumbnail ? std::move(*thumbnail) : data;
                    // Logged while data still has its bytes: the fallback above copies data
                    // instead of moving it, so both sizes are right here.
                    BusinessLog::channel(BusinessLogChannel::crypto)
                        .debug("Resized thumbnail for (" + file->identifier().value + ") size " +
                               std::string(thumbnailSizeName(size)) + ". Original size: " + std::to_string(data.size()) +
                               ", new size: " + std::to_string(result.size()));
                    // Stored before the last cancellation test, so work that is already finished
                    // still reaches the cache when the caller has given up. It must also come
                    // before result is moved into deliver.
                    if (const auto cache = cacheOf(*file)) {
                        cache->cacheThumbnailData(result, *file, size, APIThumbnail::modeForEncrypted);
                    }
                    if (wrapper->isCanceled()) {
                        deliver(std::unexpected(BusinessError::cancelled()));
                        return;
                    }
                    deliver(std::move(result));
                });
        });
}

} // namespace korvana::business
