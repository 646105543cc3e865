/*
 * Brings the cached records of a directory in step with a fetched listing. updateCache returns
 * early when nothing differs; otherwise it removes vanished items, stores new or changed ones,
 * marks the directory's contents as fetched and finally withdraws that mark from child directories
 * whose hashes changed. The steps are chained through callbacks, each one starting the next. The
 * completion takes no result, so caching failures never reach the caller.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/DirectoryCacheUpdater.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>

#include "ListingFetchType.h"

#include <KorvanaCaching/CachingManager.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace korvana::business {

namespace {

std::string unsupportedKind(DirectoryListing::Kind kind)
{
    return caching::KvCachingError::persistenceError("Unsupported Kind " + std::string(DirectoryListing::kindName(kind)))
        .description();
}

// The comparison depends on order, and passing both end iterators makes lists of different length
// unequal instead of reading past the shorter one.
bool sameItems(const std::vector<std::shared_ptr<InternalBasicItem>>& a,
               const std::vector<std::shared_ptr<InternalBasicItem>>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return itemsEqual(x.get(), y.get()); });
}

void warnListing(const std::string& text)
{
    BusinessLog::channel(BusinessLogChannel::directoryListing).warning(text);
}

} // namespace

DirectoryCacheUpdater::DirectoryCacheUpdater(std::shared_ptr<const KvCachingHelper> cachingHelper,
                                             KorvanaCacheableItemConverter converter)
    : cachingHelper_(std::move(cachingHelper)), converter_(converter)
{
}

// Picks the directories known to both sides whose hashes differ. With A(h1) and B(h2) cached and
// A(h1), B(h3) and C listed, the result is B alone: C has no cached record to compare with. An
// empty or absent cache gives an empty result.
std::vector<std::string> DirectoryCacheUpdater::directoriesWithChangedContents(
    const std::vector<std::shared_ptr<InternalBasicItem>>& remoteItems,
    const std::optional<DirectoryInfo>& cachedDirectoryInfo)
{
    std::vector<std::string> changed;
    if (!cachedDirectoryInfo || cachedDirectoryInfo->internalItems.empty()) {
        return changed;
    }
    std::unordered_map<std::string, const InternalBasicItem*> cachedById;
    for (const auto& item : cachedDirectoryInfo->internalItems) {
        // For a repeated identifier the first cached item is kept and later ones are ignored.
        cachedById.try_emplace(item->identifier().value, item.get());
    }
    for (const auto& item : remoteItems) {
        if (item->itemType() != BasicItemType::directory) {
            continue;
        }
        const auto found = cachedById.find(item->identifier().value);
        if (found == cachedById.end()) {
            continue;
        }
        // Equality of the containers covers all four hashes, an absent
        // meta-only hash included.
        if (item->metaData().itemHashContainer != found->second->metaData().itemHashContainer) {
            changed.push_back(item->identifier().value);
        }
    }
    return changed;
}

void DirectoryCacheUpdater::updateCache(const std::shared_ptr<KorvanaDirectory>& directory,
                                        const std::optional<DirectoryInfo>& cachedDirectoryInfo,
                                        DirectoryListing::Kind kind,
                                        const std::vector<std::shared_ptr<InternalBasicItem>>& remoteItems,
                                        bool complete, std::function<void()> completion) const
{
    // A cache that keeps no item records has nothing to bring in step: no
    // record is made and no listing recorded as fetched.
    if (!cachingHelper_ || !cachingHelper_->storesItems()) {
        if (completion) {
            completion();
        }
        return;
    }
    // A static empty list gives the reference below something that outlives the expression, so the
    // cached items need not be copied.
    static const std::vector<std::shared_ptr<InternalBasicItem>> none;
    const auto& cachedItems = cachedDirectoryInfo ? cachedDirectoryInfo->internalItems : none;
    // The shortcut also compares the directory and its parent, since their own records may have
    // changed while the children did not. An empty remote listing never takes it: an empty
    // directory still has to be marked as fetched, and leftover cached items still have to go. A
    // listing that differs only in order goes on too, but then stores just the directory itself.
    if (!remoteItems.empty() && sameItems(remoteItems, cachedItems) && cachedDirectoryInfo &&
        cachedDirectoryInfo->directory && itemsEqual(directory.get(), cachedDirectoryInfo->directory.get()) &&
        itemsEqual(directory->parentDirectory().get(), cachedDirectoryInfo->directory->parentDirectory().get())) {
        if (completion) {
            completion();
        }
        return;
    }

    const auto helper = cachingHelper_;
    const auto identifier = directory->identifier().value;
    const auto fetchType = fetchTypeOf(kind);
    // The last steps: record the fetch (for a complete listing), withdraw the
    // record from the changed child directories, then report.
    auto finish = [helper, identifier, kind, fetchType, complete, completion = std::move(completion)](
                      std::optional<caching::KvCachingError> cachingError, std::vector<std::string> changed) {
        // A failed store ends the chain here. Marking the contents as fetched would claim records
        // that the cache may not hold.
        if (cachingError) {
            warnListing("Caching items failed with " + cachingError->description());
            if (completion) {
                completion();
            }
            return;
        }
        const auto cache = helper->cachingManager();
        // Kept as a separate callable because it runs either directly or from the marking
        // callback, so that marking is over before unmarking begins.
        auto unmark = [cache, kind, fetchType, changed = std::move(changed), completion]() {
            // A kind without a fetch type cannot be recorded. That is worth a warning only when
            // there are directories to unmark; the completion is still called below.
            if (cache && !changed.empty() && !fetchType) {
                warnListing("Unmarking directories contents as fetched failed with " + unsupportedKind(kind));
            }
            if (!cache || changed.empty() || !fetchType) {
                if (completion) {
                    completion();
                }
                return;
            }
            cache->unmarkContentsFetched(changed, *fetchType,
                                         [completion](common::Result<void, caching::KvCachingError> result) {
                                             if (!result) {
                                                 warnListing("Unmarking directories contents as fetched failed with " +
                                                             result.error().description());
                                             }
                                             if (completion) {
                                                 completion();
                                             }
                                         });
        };
        if (cache && complete && !fetchType) {
            warnListing("Marking directory contents as fetched failed with " + unsupportedKind(kind));
        }
        // A partial listing does not prove that the contents are fully known, so the mark is
        // skipped, yet changed children still lose theirs.
        if (!cache || !complete || !fetchType) {
            unmark();
            return;
        }
        cache->markContentsFetched(identifier, *fetchType,
                                   [unmark = std::move(unmark)](common::Result<void, caching::KvCachingError> result) {
                                       if (!result) {
                                           warnListing("Marking directory contents as fetched failed with " +
                                                       result.error().description());
                                       }
                                       // Reached after a failed marking as well: the outdated
                                       // marks on the children have to go regardless.
                                       unmark();
                                   });
    };

    // With nothing cached there is nothing to compare or remove, so the directory and all remote
    // items are stored and the list of changed children stays empty.
    if (cachedItems.empty()) {
        std::vector<std::shared_ptr<InternalBasicItem>> toCache;
        toCache.reserve(remoteItems.size() + 1);
        toCache.push_back(directory);
        toCache.insert(toCache.end(), remoteItems.begin(), remoteItems.end());
        helper->cacheItems(toCache, converter_, [finish = std::move(finish)](
                                                    std::optional<caching::KvCachingError> error) mutable {
            finish(std::move(error), {});
        });
        return;
    }

    auto changed = directoriesWithChangedContents(remoteItems, cachedDirectoryInfo);
    std::unordered_map<std::string, std::shared_ptr<InternalBasicItem>> cachedById;
    for (const auto& item : cachedItems) {
        cachedById.try_emplace(item->identifier().value, item);
    }
    std::unordered_set<std::string> remoteIds;
    // The directory itself is stored each time, even when none of its children needs to be.
    std::vector<std::shared_ptr<InternalBasicItem>> toCache{directory};
    for (const auto& item : remoteItems) {
        remoteIds.insert(item->identifier().value);
        const auto found = cachedById.find(item->identifier().value);
        // Unchanged items are left out to avoid rewriting their records. With A, B and C cached
        // and A, a changed B and D listed completely, the directory, B and D are stored and C is
        // removed.
        if (found == cachedById.end() || !itemsEqual(item.get(), found->second.get())) {
            toCache.push_back(item);
        }
    }
    std::vector<std::string> gone;
    // Only a complete listing shows that an item is gone; an item absent from a partial one may
    // simply lie outside the fetched range.
    if (complete) {
        for (const auto& item : cachedItems) {
            if (!remoteIds.contains(item->identifier().value)) {
                gone.push_back(item->identifier().value);
            }
        }
    }
    // Meant to run once, because it moves the changed list and finish onwards. The removal's error
    // is accepted but not used, so storing goes ahead either way.
    auto store = [helper, converter = converter_, toCache = std::move(toCache), changed = std::move(changed),
                  finish = std::move(finish)](std::optional<caching::KvCachingError>) mutable {
        // What could not be removed is left for the next listing.
        helper->cacheItems(toCache, converter, [changed = std::move(changed), finish = std::move(finish)](
                                                   std::optional<caching::KvCachingError> error) mutable {
            finish(std::move(error), std::move(changed));
        });
    };
    // Nothing to remove, so the removal step is skipped and storing starts with no error.
    if (gone.empty()) {
        store(std::nullopt);
        return;
    }
    helper->invalidateCachedItems(gone, std::move(store));
}

} // namespace korvana::business
