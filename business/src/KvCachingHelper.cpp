/*
 * Stores and finds items, thumbnails and offline files through an optional caching manager, and
 * drops old data on a repeating timer. One class talks to the manager and works with plain
 * identifiers and caching errors; a thin second class adapts it to the item types, converters and
 * errors of the business layer. Without a manager, ordinary cache calls do nothing and report no
 * error, whereas the offline calls fail. Some results are delivered on the completion queue and
 * others directly from the manager's callback or the calling thread, so check each method before
 * relying on a thread.
 */
#include <KorvanaBusiness/AnyError.h>
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/FacadeConfiguration.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>

#include <KorvanaCaching/CacheableDirectory.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaCaching/CacheableOfflineFile.h>
#include <KorvanaCaching/CachingManager.h>
#include <KorvanaPlatform/DispatchQueue.h>

#include <algorithm>

namespace korvana::business {

// Keeps the kind of the caching error as the numeric code and its description as the text, so both
// can still be told after the conversion.
BusinessError businessError(const caching::KvCachingError& error)
{
    return BusinessError::error(
        PlatformError{"KvCachingError", static_cast<std::int64_t>(error.kind()), {}, error.description()});
}

KvCachingHelper::KvCachingHelper(std::shared_ptr<platform::DispatchQueue> completionQueue,
                                 std::shared_ptr<caching::CachingManager> cachingManager)
    : completionQueue_(std::move(completionQueue))
    , cachingManager_(std::move(cachingManager))
{
}

// Without a manager the answer is false, the same as for a manager that does not store items.
bool KvCachingHelper::storesItems() const
{
    return cachingManager_ && cachingManager_->storesItems();
}

// The file manager is dealt with before the cache. The completion carries no error, so its call
// means that clearing has ended, not that it succeeded.
void KvCachingHelper::clearCache(KorvanaFileManager& fileManager, bool includeOfflineData,
                                 std::function<void()> completion)
{
    // A full reset happens only when offline data goes too; otherwise just the temporary directory
    // is emptied.
    if (includeOfflineData) {
        fileManager.reset();
    } else {
        fileManager.clearTemporaryDirectory();
    }
    if (!cachingManager_) {
        deliver(completionQueue_, std::move(completion));
        return;
    }
    // The callback owns the queue and the completion and does not capture this, so it can still
    // run after the helper is gone.
    cachingManager_->clearCache(includeOfflineData,
                                [queue = completionQueue_, completion = std::move(completion)](
                                    std::optional<caching::KvCachingError>) mutable {
                                    deliver(queue, std::move(completion));
                                });
}

namespace {

using Seconds = std::chrono::duration<double>;

// Runs one check after the interval and then schedules the next one itself, which makes a chain
// and not a fixed timer. Only a weak pointer is carried along, so the chain does not keep the
// helper alive and ends at the first check after its destruction.
void scheduleClearCheck(std::weak_ptr<const KvCachingHelper> weakHelper, Seconds cacheLifeTime, Seconds checkInterval)
{
    platform::DispatchQueue::global(platform::QualityOfService::utility)
        ->asyncAfter(std::chrono::duration_cast<platform::DispatchQueue::Clock::duration>(checkInterval),
                     [weakHelper, cacheLifeTime, checkInterval] {
                         const auto helper = weakHelper.lock();
                         if (!helper) {
                             return;
                         }
                         // The reference points into the helper, which the strong pointer above
                         // keeps alive for the rest of this block.
                         const auto& cache = helper->cachingManager();
                         if (!cache) {
                             // The chain goes on even though there is nothing to clear in this
                             // round.
                             scheduleClearCheck(weakHelper, cacheLifeTime, checkInterval);
                             return;
                         }
                         // Worked out anew at each check. With a lifetime of 3600 seconds, a check
                         // at 12:00 gives a cut-off of 11:00.
                         const auto cutOff =
                             std::chrono::system_clock::now() -
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(cacheLifeTime);
                         // The next check is scheduled only once this removal has reported back,
                         // so two removals of one chain do not overlap. The real distance between
                         // checks is the interval plus the time the removal takes. An error is not
                         // passed on; the next round tries again.
                         cache->removeData(cutOff, [weakHelper, cacheLifeTime, checkInterval,
                                                    queue = helper->completionQueue()](
                                                       std::optional<caching::KvCachingError>) {
                             callAsynchronous(queue, [weakHelper, cacheLifeTime, checkInterval] {
                                 scheduleClearCheck(weakHelper, cacheLifeTime, checkInterval);
                             });
                         });
                     });
}

} // namespace

// The first check comes after one full interval, not at once. The lifetime is copied here, so
// later changes to the configuration do not reach a running chain. There is no guard against a
// second call, which would start a second chain.
void KvCachingHelper::startClearTimer(const std::shared_ptr<const KvCachingHelper>& helper,
                                      const KvFacadeConfiguration& configuration, Seconds checkInterval)
{
    scheduleClearCheck(helper, Seconds(configuration.cacheLifeTime), checkInterval);
}

// Storing, reading and removing build their keys here, so they agree on the form. For a size with
// raw value n and the identifier "abc", cover mode gives "thumb__n_cover_abc" and another mode
// gives "thumb__n_abc". Changing the form makes thumbnails stored under the old one unreachable.
std::string KvCachingHelper::thumbnailCacheKey(const std::string& identifier, ThumbnailSize size, ThumbnailMode mode)
{
    std::string key = "thumb__" + std::to_string(thumbnailSizeRawValue(size));
    if (mode == ThumbnailMode::cover) {
        key += "_cover";
    }
    return key + "_" + identifier;
}

// Builds the key for each pair of size and mode, since the cache is not asked which ones exist.
// With 3 sizes and 2 modes, for example, that makes 6 keys for one identifier.
std::vector<std::string> KvCachingHelper::allThumbnailDataKeys(const std::string& identifier)
{
    std::vector<std::string> keys;
    keys.reserve(allThumbnailSizes.size() * allThumbnailModes.size());
    for (const auto size : allThumbnailSizes) {
        for (const auto mode : allThumbnailModes) {
            keys.push_back(thumbnailCacheKey(identifier, size, mode));
        }
    }
    return keys;
}

// Converts what it can and stores that in a single call. Items that cannot be converted are left
// out and do not turn the result into an error.
void KvCachingHelper::cacheItems(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                                 const KorvanaCacheableItemConverter& converter, ErrorCompletion completion) const
{
    // Here the completion runs at once on the calling thread, while the exits below go through the
    // queue. A caller that holds a lock must expect both.
    if (!cachingManager_ || items.empty()) {
        if (completion) {
            completion(std::nullopt);
        }
        return;
    }
    if (!cachingManager_->storesItems()) {
        deliver(completionQueue_, std::move(completion), std::optional<caching::KvCachingError>());
        return;
    }
    std::vector<caching::CacheableBaseItem> records;
    records.reserve(items.size());
    for (const auto& item : items) {
        // A null pointer is caught here too, before the item is dereferenced below. Only
        // directories and files have a cached form.
        if (!item || (!dynamic_cast<const KorvanaDirectory*>(item.get()) && !dynamic_cast<const KorvanaFile*>(item.get()))) {
            BusinessLog::channel(BusinessLogChannel::caching).error("item does not conform to Cacheable");
            continue;
        }
        // The converter may decline an item by returning nothing; it is then skipped without a log
        // entry.
        if (auto record = converter.cacheableRepresentation(static_cast<const BasicItem&>(*item))) {
            records.push_back(std::move(*record));
        }
    }
    // The list may be empty by now if every item was skipped. The manager is still called, so the
    // completion takes the same path.
    cachingManager_->cache(records, [queue = completionQueue_, completion = std::move(completion)](
                                        std::optional<caching::KvCachingError> error) mutable {
        deliver(queue, std::move(completion), std::move(error));
    });
}

// Works in two steps, the second only after the first succeeded: the items with their thumbnails,
// then the directory previews. The completion is called once with the first error or with none,
// directly from the manager's callback and not through the completion queue.
void KvCachingHelper::invalidateCachedItems(const std::vector<std::string>& identifiers,
                                            ErrorCompletion completion) const
{
    if (!cachingManager_) {
        if (completion) {
            completion(std::nullopt);
        }
        return;
    }
    std::vector<std::string> keys;
    keys.reserve(identifiers.size() * allThumbnailSizes.size() * allThumbnailModes.size());
    // An item may have a thumbnail for each size and mode, so the identifiers alone would not be
    // enough to name the thumbnails.
    for (const auto& identifier : identifiers) {
        for (auto& key : allThumbnailDataKeys(identifier)) {
            keys.push_back(std::move(key));
        }
    }
    // The callback holds its own shared pointer to the manager, because the second step needs it
    // and the helper may be gone by then.
    cachingManager_->invalidateItems(
        identifiers, keys,
        [cache = cachingManager_, identifiers, completion = std::move(completion)](
            std::optional<caching::KvCachingError> error) mutable {
            // The previews stay as they are if the first step failed.
            if (error) {
                if (completion) {
                    completion(std::move(error));
                }
                return;
            }
            cache->removeDirectoryPreviews(identifiers, [completion = std::move(completion)](
                                                            common::Result<void, caching::KvCachingError> removed) {
                if (completion) {
                    completion(removed ? std::nullopt : std::optional(removed.error()));
                }
            });
        });
}

// Absent data stores nothing and does not remove an earlier thumbnail. The completion tells only
// that the attempt is over, as storage errors are dropped.
void KvCachingHelper::cacheThumbnailData(const std::optional<std::vector<std::uint8_t>>& data,
                                         const std::string& identifier, ThumbnailSize size, ThumbnailMode mode,
                                         std::function<void()> completion) const
{
    if (!data || !cachingManager_) {
        if (completion) {
            completion();
        }
        return;
    }
    cachingManager_->cacheThumbnailData(
        data, thumbnailCacheKey(identifier, size, mode),
        [queue = completionQueue_, completion = std::move(completion)](std::optional<caching::KvCachingError>) mutable {
            deliver(queue, std::move(completion));
        });
}

// ------------------------------------------------- thumbnails and records

void KvCachingHelper::cachedThumbnailData(const std::string& identifier, ThumbnailSize size, ThumbnailMode mode,
                                          ThumbnailCompletion completion) const
{
    if (!cachingManager_) {
        if (completion) {
            completion(std::nullopt, std::nullopt);
        }
        return;
    }
    cachingManager_->thumbnailData(
        thumbnailCacheKey(identifier, size, mode),
        [queue = completionQueue_, completion = std::move(completion)](std::optional<caching::Data> data,
                                                                       std::optional<caching::Date> date) mutable {
            // Testing the completion first saves a trip through the queue when nobody waits for
            // the result. The data is moved along, so the image bytes are not copied on the way.
            if (completion) {
                callAsynchronous(queue, [completion = std::move(completion), data = std::move(data), date]() mutable {
                    completion(std::move(data), date);
                });
            }
        });
}

void KvCachingHelper::invalidateThumbnailData(const std::string& identifier, ThumbnailSize size, ThumbnailMode mode,
                                              std::function<void()> completion) const
{
    if (!cachingManager_) {
        return;
    }
    // Removes the thumbnail of this one size and mode; others of the same item remain. An error
    // from the manager is not passed on.
    cachingManager_->removeThumbnailData(thumbnailCacheKey(identifier, size, mode),
                                         [completion = std::move(completion)](std::optional<caching::KvCachingError>) {
                                             if (completion) {
                                                 completion();
                                             }
                                         });
}

namespace {

// Looks up a single record and waits for the answer. A failed lookup and a record that does not
// exist both give no value, so callers cannot tell them apart.
std::optional<caching::CacheableBaseItem> recordOf(caching::CachingManager* cache, const std::string& identifier,
                                                   caching::ItemType type)
{
    if (cache == nullptr) {
        return std::nullopt;
    }
    // The filter asks for the type as well as the identifier, so a record of the other kind is not
    // returned in its place.
    auto found = cache->item(*cache->makeFilterBuilder()->itemType(type)->identifier(identifier)->build());
    if (!found || !*found) {
        return std::nullopt;
    }
    return std::move(**found);
}

} // namespace

std::optional<caching::CacheableDirectory> KvCachingHelper::directory(const std::string& identifier) const
{
    const auto record = recordOf(cachingManager_.get(), identifier, caching::ItemType::directory);
    // The record is a general one, so the typed part is checked for null before it is
    // dereferenced.
    if (!record || record->directory() == nullptr) {
        return std::nullopt;
    }
    // Returns a copy, since the pointer leads into the local record, which ends with this method.
    return *record->directory();
}

// The counterpart of directory() for files, with the same treatment of failed lookups.
std::optional<caching::CacheableFile> KvCachingHelper::file(const std::string& identifier) const
{
    const auto record = recordOf(cachingManager_.get(), identifier, caching::ItemType::file);
    if (!record || record->file() == nullptr) {
        return std::nullopt;
    }
    return *record->file();
}

// Null means no manager, no record, or a record the converter could not turn into a directory. The
// last two are logged alike.
std::shared_ptr<KorvanaDirectory> KvCachingHelper::cachedDirectory(const std::string& identifier,
                                                                   std::shared_ptr<KorvanaDirectory> parent,
                                                                   const KorvanaCacheableItemConverter& converter,
                                                                   const ItemContext& context) const
{
    if (!cachingManager_) {
        return nullptr;
    }
    const auto record = directory(identifier);
    auto made = record ? converter.makeKorvanaDirectory(*record, std::move(parent), context) : nullptr;
    if (!made) {
        BusinessLog::channel(BusinessLogChannel::caching).debug("No cache for Directory: " + identifier);
    }
    return made;
}

// Follows the same steps as cachedDirectory, with the file lookup and the file converter.
std::shared_ptr<KorvanaFile> KvCachingHelper::cachedFile(const std::string& identifier,
                                                         std::shared_ptr<KorvanaDirectory> parent,
                                                         const KorvanaCacheableItemConverter& converter,
                                                         const ItemContext& context) const
{
    if (!cachingManager_) {
        return nullptr;
    }
    const auto record = file(identifier);
    auto made = record ? converter.makeKorvanaFile(*record, std::move(parent), context) : nullptr;
    if (!made) {
        BusinessLog::channel(BusinessLogChannel::caching).debug("No cache for File: " + identifier);
    }
    return made;
}

// Collects what the offline store needs from the file. A missing parent stays absent, while
// missing hashes become empty strings.
caching::CacheableOfflineFile KvCachingHelper::offlineRecord(const KorvanaFile& file)
{
    const auto& metaData = file.metaData();
    const auto& hashes = metaData.itemHashContainer;
    const auto& parent = file.parentDirectory();
    // The hashes are passed in the order metadata, content, name. They are strings next to each
    // other, so the compiler would not notice a swap. The date's count is taken as seconds and
    // clamped to 9,000,000,000 either way before the conversion, because a larger value could
    // overflow a date counted in 64-bit nanoseconds.
    return caching::CacheableOfflineFile(
        file.identifier().value, parent ? std::optional(parent->identifier().value) : std::nullopt,
        hashes ? hashes->metadataHash : std::string(), hashes ? hashes->contentHash : std::string(),
        hashes ? hashes->nameHash : std::string(),
        caching::Date(std::chrono::duration_cast<caching::Date::duration>(
            std::chrono::seconds(std::clamp<std::int64_t>(metaData.modificationDate.time_since_epoch().count(),
                                                          -9'000'000'000LL, 9'000'000'000LL)))),
        file.name().fullName, metaData.size, file.mimeType());
}

namespace {

// Used by the offline methods, where a missing manager is an error: the caller asked for a file to
// be kept or released, and neither can be done.
BusinessError notCached()
{
    return BusinessError::dependency("CachingManager is nil");
}

BusinessError unableToSave(const std::string& name, const caching::KvCachingError& error)
{
    return BusinessError::unableToSave(
        name, AnyError(PlatformError{"KvCachingError", static_cast<std::int64_t>(error.kind()), {}, error.description()}));
}

} // namespace

// The completion is called directly, either at once when there is no manager or from the manager's
// callback, and not through the completion queue.
void KvCachingHelper::makeOfflineAvailable(const KorvanaFile& file, DoneCompletion completion) const
{
    if (!cachingManager_) {
        if (completion) {
            completion(std::unexpected(notCached()));
        }
        return;
    }
    // The record and the name are taken from the file before the callback runs. `file` is only a
    // reference and may no longer exist by then.
    cachingManager_->storeOfflineFile(
        offlineRecord(file),
        [name = file.name().fullName, completion = std::move(completion)](std::optional<caching::KvCachingError> error) {
            if (!completion) {
                return;
            }
            if (error) {
                completion(std::unexpected(unableToSave(name, *error)));
                return;
            }
            completion({});
        });
}

// Removing a file that is not stored counts as success, so the call can be repeated.
void KvCachingHelper::removeFromOfflineAvailable(const KorvanaFile& file, DoneCompletion completion) const
{
    if (!cachingManager_) {
        if (completion) {
            completion(std::unexpected(notCached()));
        }
        return;
    }
    // The manager removes a stored record and not an identifier, so the record has to be fetched
    // first.
    const auto stored = cachingManager_->offlineFile(file.identifier().value);
    if (!stored) {
        if (completion) {
            completion({});
        }
        return;
    }
    cachingManager_->removeOfflineFile(
        *stored,
        [name = file.name().fullName, completion = std::move(completion)](std::optional<caching::KvCachingError> error) {
            // Logged before the completion is tested, so a failure leaves a trace even when nobody
            // waits for the result.
            if (error) {
                BusinessLog::channel(BusinessLogChannel::caching).error(error->description());
            }
            if (!completion) {
                return;
            }
            if (error) {
                completion(std::unexpected(unableToSave(name, *error)));
                return;
            }
            completion({});
        });
}

// ------------------------------------------------------------- item cache

KvItemCache::KvItemCache(std::shared_ptr<const KvCachingHelper> cachingHelper, KorvanaCacheableItemConverter converter,
                         std::function<ItemContext()> context)
    : cachingHelper_(std::move(cachingHelper)), converter_(converter), context_(std::move(context))
{
}

// Passes the call on and translates only the error. The completion therefore runs on the thread
// the helper calls back on.
void KvItemCache::invalidateCachedItems(const std::vector<std::string>& identifiers,
                                        std::function<void(std::optional<BusinessError>)> completion)
{
    cachingHelper_->invalidateCachedItems(
        identifiers, [completion = std::move(completion)](std::optional<caching::KvCachingError> error) {
            if (completion) {
                completion(error ? std::optional(businessError(*error)) : std::nullopt);
            }
        });
}

// Lists the identifiers of the cached children of one kind. The list can be shorter than the
// number of records, because each record is tried out first.
common::Result<std::vector<ItemIdentifier>, BusinessError> KvItemCache::cachedChildren(
    const std::string& parentIdentifier, BasicItemType type)
{
    const auto& cache = cachingHelper_->cachingManager();
    // No manager gives an empty list and not an error, so a caller sees the same as for a
    // directory without cached children.
    if (!cache) {
        return std::vector<ItemIdentifier>{};
    }
    // Anything other than the directory type is looked up as a file.
    const bool directories = type == BasicItemType::directory;
    const auto filter = cache->makeFilterBuilder()
                            ->parentIdentifier(parentIdentifier)
                            ->itemType(directories ? caching::ItemType::directory : caching::ItemType::file)
                            ->build();
    auto records = cache->items(*filter, {});
    if (!records) {
        return std::unexpected(businessError(records.error()));
    }
    // Fetched once so that the records of one listing are judged by the same context. An empty
    // function must not be called, as that would throw, so a default context takes its place.
    const ItemContext context = context_ ? context_() : ItemContext{};
    std::vector<ItemIdentifier> identifiers;
    // Only children the layer can make into items count (a record of the
    // other kind, or one that cannot be used, is left out).
    for (const auto& record : *records) {
        // The item made here is thrown away at once; only whether it could be made matters. That
        // is why no parent is given.
        const bool made = directories ? KorvanaDirectory::make(record, nullptr, context) != nullptr
                                      : KorvanaFile::make(record, nullptr, context) != nullptr;
        if (made) {
            identifiers.push_back(ItemIdentifier{record.identifier()});
        }
    }
    return identifiers;
}

void KvItemCache::cacheItems(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                             std::function<void(std::optional<BusinessError>)> completion)
{
    cachingHelper_->cacheItems(items, converter_,
                               [completion = std::move(completion)](std::optional<caching::KvCachingError> error) {
                                   if (completion) {
                                       completion(error ? std::optional(businessError(*error)) : std::nullopt);
                                   }
                               });
}

// Nothing waits for the end of the store, and a failure is not reported to the caller.
void KvItemCache::cacheThumbnailData(const std::vector<std::uint8_t>& data, const KorvanaFile& file,
                                     ThumbnailSize size, ThumbnailMode mode)
{
    cachingHelper_->cacheThumbnailData(data, file.identifier().value, size, mode, nullptr);
}

void KvItemCache::cachedThumbnailData(const KorvanaFile& file, ThumbnailSize size, ThumbnailMode mode,
                                      CachedThumbnailCompletion completion)
{
    cachingHelper_->cachedThumbnailData(file.identifier().value, size, mode, std::move(completion));
}

// Uses the same keys as the method that takes a file, so a thumbnail stored by one route is found
// by the other as long as identifier, size and mode agree.
void KvItemCache::cachedItemThumbnail(const ItemIdentifier& identifier, ThumbnailSize size, ThumbnailMode mode,
                                      CachedThumbnailCompletion completion)
{
    cachingHelper_->cachedThumbnailData(identifier.value, size, mode, std::move(completion));
}

void KvItemCache::cacheItemThumbnail(const std::vector<std::uint8_t>& data, const ItemIdentifier& identifier,
                                     ThumbnailSize size, ThumbnailMode mode)
{
    cachingHelper_->cacheThumbnailData(data, identifier.value, size, mode, nullptr);
}

// Drops a single size and mode. invalidateCachedItems is the call that covers them all.
void KvItemCache::removeItemThumbnail(const ItemIdentifier& identifier, ThumbnailSize size, ThumbnailMode mode)
{
    cachingHelper_->invalidateThumbnailData(identifier.value, size, mode, nullptr);
}

// The context is asked for anew on each call, so the directory is built with the one valid now and
// not with one from when the cache was made.
std::shared_ptr<KorvanaDirectory> KvItemCache::cachedDirectory(const ItemIdentifier& identifier,
                                                               std::shared_ptr<KorvanaDirectory> parent)
{
    return cachingHelper_->cachedDirectory(identifier.value, std::move(parent), converter_,
                                           context_ ? context_() : ItemContext{});
}

std::shared_ptr<KorvanaFile> KvItemCache::cachedFile(const ItemIdentifier& identifier,
                                                     std::shared_ptr<KorvanaDirectory> parent)
{
    return cachingHelper_->cachedFile(identifier.value, std::move(parent), converter_,
                                      context_ ? context_() : ItemContext{});
}

} // namespace korvana::business
