/*
 * Delivers the first items of a directory together with its total item count, from the cache when
 * possible and from the server otherwise. KorvanaDirectory::preview creates the cancel handle and
 * calls fetchPreview, which looks in the cache; a cached preview is used only while its size and
 * hashes match the directory. A stale one is removed before the server is asked, and a fresh
 * answer is checked, cut to the page size, stored if the cache takes it, and then delivered. A
 * FetchInfo carries the request through these callbacks, and a shared Parts gives them the
 * services they need.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/BusinessConstants.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/DirectoryPreviewManager.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>

#include <KorvanaCaching/CacheableDirectoryPreview.h>
#include <KorvanaCaching/CachingManager.h>

#include "MainDelivery.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace korvana::business {

// Held through a shared pointer that the callbacks capture, so a request under way can finish
// after the manager itself is gone.
struct DirectoryPreviewManager::Parts {
    std::shared_ptr<const KvCachingHelper> cachingHelper;
    KorvanaCacheableItemConverter converter;
    std::shared_ptr<APIFacade> apiFacade;
    std::function<ItemContext()> context;

    ItemContext itemContext() const { return context ? context() : ItemContext{}; }
    /// The helper's caching manager; none without a helper or a cache.
    caching::CachingManager* cachingManager() const
    {
        return cachingHelper ? cachingHelper->cachingManager().get() : nullptr;
    }
    /// Whether a fetched preview is worth storing: its children are item
    /// records, and a cache that keeps none is handed none.
    bool storesPreviews() const { return cachingHelper && cachingHelper->storesItems(); }
};

namespace {

using PreviewResult = common::Result<KvDirectoryPreview, BusinessError>;

/// One request: what was asked and where the answer goes. The work keeps
/// the cancel handle alive until the server request is sent; from then on
/// the handle holds the request, so the request's copy of this holds the
/// handle only weakly (a handle nobody keeps can no longer be cancelled).
struct FetchInfo {
    std::shared_ptr<KorvanaDirectory> directory;
    // Kept as requested, even when negative; pageSize turns a negative value into the default
    // limit only where a number of items is needed.
    std::int64_t size = 0;
    DirectoryListing::SortOption sortOption = DirectoryListing::SortOption::nameAscending;
    std::shared_ptr<CancelableWrapper> heldCancelObject;
    std::weak_ptr<CancelableWrapper> cancelObject;
    std::function<void(PreviewResult)> completion;

    // If the handle has already been destroyed, lock() returns null and the request counts as not
    // cancelled.
    bool isCancelled() const
    {
        const auto wrapper = cancelObject.lock();
        return wrapper && wrapper->isCanceled();
    }
};

// Raw value 3 becomes 4. Lookup and storing both go through this function, so a preview is found
// again under the order it was saved with.
caching::OrderOption orderOption(DirectoryListing::SortOption sortOption)
{
    // The cache's orders put `type` first, then the six sort orders.
    return static_cast<caching::OrderOption>(static_cast<int>(sortOption) + 1);
}

std::int64_t pageSize(std::int64_t size)
{
    return size < 0 ? KvFacadeConstants::defaultDirectoryFetchLimit : size;
}

void logWarning(const std::string& text)
{
    BusinessLog::channel(BusinessLogChannel::directoryListing).warning(text);
}

} // namespace

DirectoryPreviewManager::DirectoryPreviewManager(std::shared_ptr<const KvCachingHelper> cachingHelper,
                                                 KorvanaCacheableItemConverter cacheableItemConverter,
                                                 std::shared_ptr<APIFacade> apiFacade,
                                                 std::function<ItemContext()> context)
    : parts_(std::make_shared<const Parts>(Parts{std::move(cachingHelper), cacheableItemConverter,
                                                 std::move(apiFacade), std::move(context)}))
{
}

nlohmann::json DirectoryPreviewManager::requestParameters(const KorvanaDirectory& directory, std::int64_t size,
                                                          DirectoryListing::SortOption sortOption)
{
    // The directory's own parameters go in first; update() replaces keys that occur in both, and
    // the limit is set last so nothing overrides it. A size of 20 gives "0,20", offset and count.
    auto parameters = directory.queryParameters();
    // The full listing's parameters, files before directories.
    parameters.update(DirectoryListing::queryParameters(DirectoryListing::Kind::full, sortOption,
                                                        DirectoryListing::TypeSortOption::descending));
    parameters["limit"] = "0," + std::to_string(pageSize(size));
    return parameters;
}

namespace {

using PartsPointer = std::shared_ptr<const DirectoryPreviewManager::Parts>;

// Checks for cancellation once more, since the handle may have been cancelled while the server
// answered or the cache was storing.
void deliverFetched(const std::shared_ptr<FetchInfo>& fetch, KvDirectoryPreview preview)
{
    if (fetch->isCancelled()) {
        fetch->completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    fetch->completion(std::move(preview));
}

void handleFetchResult(const PartsPointer& parts, const std::shared_ptr<FetchInfo>& fetch,
                       BusinessResult<api::JSONObject> result)
{
    if (!result) {
        fetch->completion(std::unexpected(result.error()));
        return;
    }
    const auto& answer = *result;
    // For an answer that isn't an object both iterators are set to end(), so the check below
    // rejects it. An empty members array passes and gives a preview with no items, while a single
    // member that isn't an object fails the whole answer.
    const auto members = answer.is_object() ? answer.find("members") : answer.end();
    const auto total = answer.is_object() ? answer.find("nmembers") : answer.end();
    if (members == answer.end() || !members->is_array() ||
        !std::all_of(members->begin(), members->end(), [](const auto& member) { return member.is_object(); }) ||
        total == answer.end() || !total->is_number_integer()) {
        fetch->completion(std::unexpected(BusinessError::formatError(FormatError::missingJSONValue)));
        return;
    }
    // A server that answers more than the page asked for is cut to the page.
    const auto limit = static_cast<std::size_t>(pageSize(fetch->size));
    api::JSONObject page = members->size() > limit
                               ? api::JSONObject(members->begin(), members->begin() + static_cast<std::ptrdiff_t>(limit))
                               : *members;
    // An unsigned count above INT64_MAX doesn't fit the signed type, so it is capped there instead
    // of being converted.
    const auto totalItemCount = total->is_number_unsigned() && total->get<std::uint64_t>() > INT64_MAX
                                    ? INT64_MAX
                                    : total->get<std::int64_t>();
    KvDirectoryPreview preview{totalItemCount,
                               InternalBasicItemFactory::makeItems(page, fetch->directory, parts->itemContext())};

    // Both hashes are what isStillValid later compares, so an answer without them is delivered but
    // not stored.
    const auto hashes = ItemHashContainer::fromAPI(&answer);
    if (!hashes) {
        logWarning("Hash container missing from directory preview API response, skipping cache");
        deliverFetched(fetch, std::move(preview));
        return;
    }
    if (!parts->storesPreviews()) {
        deliverFetched(fetch, std::move(preview));
        return;
    }
    std::vector<caching::CacheableBaseItem> records;
    records.reserve(preview.items.size());
    for (const auto& item : preview.items) {
        if (auto record = parts->converter.cacheableRepresentation(static_cast<const BasicItem&>(*item))) {
            records.push_back(std::move(*record));
        }
    }
    // Stores the size as requested, not the page size, because isStillValid compares it with the
    // next request's raw size: a preview requested with -1 matches another request with -1. The
    // total count is the server's, not the number of records.
    const caching::CacheableDirectoryPreview stored(fetch->directory->identifier().value,
                                                    orderOption(fetch->sortOption), hashes->contentHash,
                                                    hashes->metadataHash, fetch->size, totalItemCount,
                                                    std::move(records));
    // Storing may fail; the preview is delivered all the same.
    parts->cachingManager()->cacheDirectoryPreview(
        stored, [fetch, preview = std::move(preview)](common::Result<void, caching::KvCachingError>) mutable {
            deliverFetched(fetch, std::move(preview));
        });
}

void fetchDirectoryContents(const PartsPointer& parts, const std::shared_ptr<FetchInfo>& fetch)
{
    const auto wrapper = fetch->heldCancelObject;
    if (wrapper->isCanceled()) {
        fetch->completion(std::unexpected(BusinessError::cancelled()));
        return;
    }
    if (!parts->apiFacade) {
        fetch->completion(std::unexpected(missingService("API facade")));
        return;
    }
    APIFacadeCommonParameter parameter{
        DirectoryPreviewManager::requestParameters(*fetch->directory, fetch->size, fetch->sortOption),
        KorvanaDispatchQueue::businessProcessingQueue(), fetch->directory->accessTokenScope()};
    // Only the copy drops its strong reference. If the callback kept it, handle, request and
    // callback would own one another and might never be freed.
    auto sent = std::make_shared<FetchInfo>(*fetch);
    sent->heldCancelObject.reset();
    wrapper->setCancelable(parts->apiFacade->directoriesInformation(
        std::move(parameter),
        [parts, sent](BusinessResult<api::JSONObject> result) { handleFetchResult(parts, sent, std::move(result)); }));
}

// Sizes must be equal: a preview cached for a size of 20 is not reused for a request of 10. The
// hashes come from the directory's metadata, so a directory without them, or a preview without a
// metadata hash, counts as stale.
bool isStillValid(const caching::CacheableDirectoryPreview& cached, const FetchInfo& fetch)
{
    const auto& hashes = fetch.directory->metaData().itemHashContainer;
    return cached.size() == fetch.size && hashes && cached.metaHash() && *cached.metaHash() == hashes->metadataHash &&
           cached.contentHash() == hashes->contentHash;
}

// Chooses between three paths: no cached preview fetches at once, a valid one is converted and
// delivered without contacting the server, and a stale one is removed first. The fetch then starts
// from the removal's callback, so the removal can't hit the preview that the new fetch stores.
void handleCachedPreview(const PartsPointer& parts, const std::optional<caching::CacheableDirectoryPreview>& cached,
                         const std::shared_ptr<FetchInfo>& fetch)
{
    if (!cached) {
        fetchDirectoryContents(parts, fetch);
        return;
    }
    if (isStillValid(*cached, *fetch)) {
        fetch->completion(KvDirectoryPreview{
            cached->totalItemCount(),
            parts->converter.convertIntoInternalBasicItems(cached->previewItems(), fetch->directory,
                                                           parts->itemContext())});
        return;
    }
    if (!parts->cachingManager()) {
        fetchDirectoryContents(parts, fetch);
        return;
    }
    // The stale preview goes first; whether that worked does not matter.
    parts->cachingManager()->removeDirectoryPreview(
        fetch->directory->identifier().value,
        [parts, fetch](common::Result<void, caching::KvCachingError>) { fetchDirectoryContents(parts, fetch); });
}

} // namespace

void DirectoryPreviewManager::fetchPreview(const std::shared_ptr<KorvanaDirectory>& directory, std::int64_t size,
                                           DirectoryListing::SortOption sortOption,
                                           const std::shared_ptr<CancelableWrapper>& cancelObject,
                                           DirectoryPreviewCompletion completion) const
{
    // Wrapped once at the start, so early errors, cached previews and server answers all reach the
    // caller by the same route.
    auto deliver = deliveredOnMain<KvDirectoryPreview>(std::move(completion));
    if (!directory || !cancelObject) {
        deliver(std::unexpected(BusinessError::unfulfilledRequirement("Directory doesn't conform to required types")));
        return;
    }
    // Refused before the cache is consulted, so not even a stored preview is returned for a
    // directory that can't be decrypted.
    if (directory->isEncrypted() && !directory->cryptoItemInfo()) {
        deliver(std::unexpected(
            BusinessError::unsupported("Previews aren't supported for encrypted directories we can't decrypt")));
        return;
    }
    auto fetch = std::make_shared<FetchInfo>(FetchInfo{directory, size, sortOption, cancelObject, cancelObject, std::move(deliver)});
    auto* const cache = parts_->cachingManager();
    if (!cache) {
        handleCachedPreview(parts_, std::nullopt, fetch);
        return;
    }
    auto cached = cache->directoryPreview(directory->identifier().value, orderOption(sortOption));
    // A failed lookup is logged and doesn't fail the request; an empty but successful one goes on
    // to handleCachedPreview as a miss.
    if (!cached) {
        logWarning("Failed fetching directory preview from the cache " + cached.error().description());
        fetchDirectoryContents(parts_, fetch);
        return;
    }
    handleCachedPreview(parts_, *cached, fetch);
}

// Returns a handle on both paths, even when the missing service is reported as an error, so
// callers needn't check for null. shared_from_this() requires the directory to be owned by a
// shared_ptr.
std::shared_ptr<CancelableWrapper> KorvanaDirectory::preview(
    std::int64_t size, DirectoryListing::SortOption sortOption,
    std::function<void(common::Result<KvDirectoryPreview, BusinessError>)> completion)
{
    auto wrapper = std::make_shared<CancelableWrapper>();
    const auto services = this->services();
    if (!services || !services->directoryPreviews) {
        deliveredOnMain<KvDirectoryPreview>(std::move(completion))(
            std::unexpected(missingService("directory preview manager")));
        return wrapper;
    }
    services->directoryPreviews->fetchPreview(std::static_pointer_cast<KorvanaDirectory>(shared_from_this()), size,
                                              sortOption, wrapper, std::move(completion));
    return wrapper;
}

} // namespace korvana::business
