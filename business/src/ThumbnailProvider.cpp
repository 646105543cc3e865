// Thumbnails of files in the user's storage: served from the item cache
// while they are newer than the file, otherwise asked of the server (or, for
// content only the client can read, made here), with the stale cached bytes
// as the answer when the server fails.

#include <KorvanaBusiness/ThumbnailProvider.h>

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include "MainDelivery.h"
#include "StandardThumbnail.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <string>

namespace korvana::business {

namespace {

using ThumbnailBytes = std::vector<std::uint8_t>;
using ThumbnailCacheDate = std::chrono::system_clock::time_point;

/// "2026-12-17 09:30:00 +0000", the form dates take in the cache's log lines.
std::string thumbnailLogDate(std::chrono::system_clock::time_point date)
{
    // Fractions of a second are lost here, so two dates can look equal in the log although one
    // compares as newer.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm parts{};
    char text[40] = {};
    // The time is converted to UTC, which is what makes the fixed "+0000" true. The text takes 25
    // characters and its terminator, well within the buffer; if either call fails, the plain count
    // of seconds is logged instead.
    if (::gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S +0000", &parts) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

/// The item cache's side of one file's thumbnails: files of the user's
/// storage are stored by the cache as files, the files of share links by
/// their identifier alone.
void lookUpCachedThumbnail(ItemCache& cache, const InternalBasicItem& file, ThumbnailSize size, ThumbnailMode mode,
                           ItemCache::CachedThumbnailCompletion completion)
{
    if (const auto* korvanaFile = dynamic_cast<const KorvanaFile*>(&file)) {
        cache.cachedThumbnailData(*korvanaFile, size, mode, std::move(completion));
    } else {
        cache.cachedItemThumbnail(file.identifier(), size, mode, std::move(completion));
    }
}

// Must choose between the two cache entries exactly as lookUpCachedThumbnail does, or a stored
// thumbnail would not be found again.
void storeThumbnail(ItemCache& cache, const std::vector<std::uint8_t>& data, const InternalBasicItem& file,
                    ThumbnailSize size, ThumbnailMode mode)
{
    if (const auto* korvanaFile = dynamic_cast<const KorvanaFile*>(&file)) {
        cache.cacheThumbnailData(data, *korvanaFile, size, mode);
    } else {
        cache.cacheItemThumbnail(data, file.identifier(), size, mode);
    }
}

/// The server's thumbnail of a plain file; `fallback` is the cached one
/// that was too old to serve, delivered when the server has none.
std::shared_ptr<common::Cancelable> fetchRemoteThumbnail(const std::shared_ptr<InternalBasicItem>& file,
                                                         const StandardThumbnailTraits& traits, ThumbnailSize size,
                                                         std::optional<ThumbnailBytes> fallback,
                                                         const ThumbnailResultCompletion& completion)
{
    // Wraps the completion so that the outcomes decided in this function reach the caller on the
    // main queue, whichever thread finds them.
    const auto deliver = deliveredOnMain<ThumbnailBytes>(completion);
    // Comes before the encryption branch, so an empty encrypted file is refused as well, and no
    // request is made even when a stale thumbnail exists.
    if (traits.checksZeroByteFiles && file->metaData().size < 1) {
        deliver(std::unexpected(BusinessError::unsupported("Thumbnail not supported for zero byte file")));
        return nullptr;
    }
    if (const auto korvanaFile = std::dynamic_pointer_cast<KorvanaFile>(file); korvanaFile && file->isEncrypted()) {
        // Made from the decrypted content, which already delivers on the
        // main queue; the server is not asked and the fallback not used.
        auto wrapper = std::make_shared<CancelableWrapper>();
        korvanaFile->fetchCryptedThumbnailFromBackend(size, wrapper, completion);
        return wrapper;
    }
    // The item must also be a thumbnail provider to be asked for one; any other item gets an
    // error, and a null return means there is no request to cancel.
    auto* provider = dynamic_cast<InternalThumbnailProvider*>(file.get());
    if (provider == nullptr) {
        deliver(std::unexpected(BusinessError::unsupported("Thumbnail not supported for this item")));
        return nullptr;
    }
    auto parameters = file->queryParameters();
    // Setting a key on a JSON value that is an array, a text or a number throws, so anything but
    // an object is replaced by an empty one.
    if (!parameters.is_object()) {
        parameters = nlohmann::json::object();
    }
    // Added after the item's own parameters and therefore replaces a "width" or "mode" among them;
    // the medium size, for example, asks for a width of 600.
    parameters["width"] = thumbnailWidth(size);
    parameters["mode"] = std::string(thumbnailModeRawValue(APIThumbnail::defaultMode));
    // The pending answer does not keep the file alive. If the file is gone when it arrives, the
    // caller gets an invalid data error, even when there is a fallback.
    std::weak_ptr<InternalBasicItem> weak = file;
    return provider->fetchThumbnailFromBackend(
        parameters, KorvanaDispatchQueue::businessProcessingQueue(), nullptr,
        [weak, size, typeName = std::string(traits.typeName), fallback = std::move(fallback),
         deliver](ThumbnailResult answer) {
            const auto held = weak.lock();
            if (!held) {
                deliver(std::unexpected(BusinessError::invalidData(typeName)));
                return;
            }
            if (!answer) {
                // A failed request still counts as a success for the caller when stale bytes are
                // at hand; the server's error is passed on only without them.
                deliver(fallback ? ThumbnailResult(*fallback) : ThumbnailResult(std::unexpected(answer.error())));
                return;
            }
            // An empty answer is handled like a failure and never stored, so it cannot replace a
            // usable thumbnail in the cache.
            if (answer->empty()) {
                deliver(fallback ? ThumbnailResult(*fallback)
                                 : ThumbnailResult(std::unexpected(BusinessError::invalidData(typeName))));
                return;
            }
            // Storing comes before delivery because the bytes are moved out below. Without
            // services or a cache the thumbnail is still delivered, just not kept.
            if (const auto services = held->services(); services && services->cache) {
                storeThumbnail(*services->cache, *answer, *held, size, APIThumbnail::defaultMode);
            }
            deliver(std::move(*answer));
        });
}

} // namespace

// The base cache keeps no thumbnails: it reports a miss at once, within the call, which sends
// standardThumbnail on to the fetch.
void ItemCache::cachedThumbnailData(const KorvanaFile&, ThumbnailSize, ThumbnailMode,
                                    CachedThumbnailCompletion completion)
{
    if (completion) {
        completion(std::nullopt, std::nullopt);
    }
}

void ItemCache::cachedItemThumbnail(const ItemIdentifier&, ThumbnailSize, ThumbnailMode,
                                    CachedThumbnailCompletion completion)
{
    if (completion) {
        completion(std::nullopt, std::nullopt);
    }
}

// Storing does nothing here, in line with the lookup above that always misses.
void ItemCache::cacheItemThumbnail(const std::vector<std::uint8_t>&, const ItemIdentifier&, ThumbnailSize,
                                   ThumbnailMode)
{
}

void ItemCache::removeItemThumbnail(const ItemIdentifier&, ThumbnailSize, ThumbnailMode) {}

// Looks in the cache first and goes on in `answered`, which either delivers the cached bytes or
// starts the fetch. The returned wrapper exists before either has happened, so the caller can
// cancel during the lookup too.
std::shared_ptr<common::Cancelable> standardThumbnail(const std::shared_ptr<InternalBasicItem>& file,
                                                      const StandardThumbnailTraits& traits, ThumbnailSize size,
                                                      ThumbnailResultCompletion completion)
{
    // Only files of the user's storage can be encrypted; the files of share
    // links always take the server's thumbnail.
    const bool encrypted = dynamic_cast<const KorvanaFile*>(file.get()) != nullptr && file->isEncrypted();
    // For plain files this must be the mode that fetchRemoteThumbnail requests and stores under,
    // or the lookup would miss what was fetched earlier.
    const ThumbnailMode mode = encrypted ? APIThumbnail::modeForEncrypted : APIThumbnail::defaultMode;
    auto wrapper = std::make_shared<CancelableWrapper>();
    // Holds the file and the wrapper strongly, so both outlive a cache that answers later.
    auto answered = [file, traits, size, wrapper, completion = std::move(completion)](
                        std::optional<ThumbnailBytes> data, std::optional<ThumbnailCacheDate> cacheDate) {
        // A cancel during the lookup is noticed here, before any request starts, and is reported
        // as an error rather than left unanswered.
        if (wrapper->isCanceled()) {
            deliveredOnMain<ThumbnailBytes>(completion)(std::unexpected(BusinessError::cancelled()));
            return;
        }
        // Log lines leave in error reports: the file is named by its
        // identifier, never by a name that may be a decrypted one.
        const auto modificationDate = file->metaData().modificationDate;
        auto& channel = BusinessLog::channel(BusinessLogChannel::caching);
        // The cached thumbnail must be strictly newer than the file: with both dates at 09:30:00
        // it is fetched again. Bytes that are too old or have no date are not dropped but become
        // the fallback of the fetch.
        if (data && cacheDate && *cacheDate > modificationDate) {
            channel.debug("returning cached thumbnail (thumbnail size: " + std::string(thumbnailSizeName(size)) +
                          ", data size: " + std::to_string(data->size()) + " B) for file " + file->identifier().value +
                          ", mod date: " + thumbnailLogDate(modificationDate) +
                          ", cache date: " + thumbnailLogDate(*cacheDate));
            deliveredOnMain<ThumbnailBytes>(completion)(std::move(*data));
            return;
        }
        channel.debug("fetching thumbnail from remote for file " + file->identifier().value +
                      ", size: " + std::string(thumbnailSizeName(size)) +
                      ", mod date: " + thumbnailLogDate(modificationDate) + ", cache date: " +
                      (cacheDate ? "Optional(" + thumbnailLogDate(*cacheDate) + ")" : std::string("nil")));
        // Ties the request to the wrapper the caller already holds. The value is null when the
        // fetch was refused without a request, as for an empty file.
        wrapper->setCancelable(fetchRemoteThumbnail(file, traits, size, std::move(data), completion));
    };
    const auto services = file->services();
    if (services && services->cache) {
        lookUpCachedThumbnail(*services->cache, *file, size, mode, std::move(answered));
    } else {
        // No services or no cache is treated as a miss, so the same closure carries on with the
        // fetch and nothing to fall back on.
        answered(std::nullopt, std::nullopt);
    }
    return wrapper;
}

// Sends the parameters as given, so width and mode must already be in them. The file is only read
// before this function returns; the request does not hold on to it.
std::shared_ptr<common::Cancelable> requestFileThumbnail(const InternalBasicItem& file,
                                                         const nlohmann::json& parameters,
                                                         std::shared_ptr<platform::DispatchQueue> completionQueue,
                                                         std::function<void(const platform::HttpProgress&)> progress,
                                                         ThumbnailResultCompletion completion)
{
    const auto services = file.services();
    if (!services || !services->apiFacade) {
        // The error goes to the caller's queue, not the main one, and so must be sent before the
        // queue is moved into the request parameter below.
        deliver(completionQueue, std::move(completion), ThumbnailResult(std::unexpected(missingService("API facade"))));
        return nullptr;
    }
    APIFacadeCommonParameter parameter{parameters, std::move(completionQueue), file.accessTokenScope()};
    return services->apiFacade->fileThumbnail(std::move(parameter), std::move(progress),
                                              [completion = std::move(completion)](BusinessResult<api::Bytes> answer) {
                                                  if (!answer) {
                                                      completion(std::unexpected(answer.error()));
                                                      return;
                                                  }
                                                  completion(std::move(*answer));
                                              });
}

std::shared_ptr<common::Cancelable> KorvanaFile::thumbnail(ThumbnailSize size, ThumbnailResultCompletion completion)
{
    // The file must be owned by a shared pointer, since shared_from_this throws otherwise. The
    // `true` turns on the refusal of zero byte files.
    return standardThumbnail(std::static_pointer_cast<InternalBasicItem>(shared_from_this()),
                             {BusinessError::korvanaFileTypeName, true}, size, std::move(completion));
}

std::shared_ptr<common::Cancelable> KorvanaFile::fetchThumbnailFromBackend(
    const nlohmann::json& parameters, std::shared_ptr<platform::DispatchQueue> completionQueue,
    std::function<void(const platform::HttpProgress&)> progress, ThumbnailResultCompletion completion)
{
    return requestFileThumbnail(*this, parameters, std::move(completionQueue), std::move(progress),
                                std::move(completion));
}

} // namespace korvana::business
