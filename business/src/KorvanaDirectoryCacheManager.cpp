/*
 * Rebuilds a directory listing from the local cache and reports whether a directory's contents
 * were ever fetched. A listing needs two reads: the child records matching the options, and the
 * directory's own record, which becomes the parent the child items are converted with. If either
 * cannot be had, the caller gets an empty optional rather than a partial listing. The cache does
 * the filtering, paging and ordering; only names that it cannot order as shown are sorted again
 * here.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/DirectoryListing.h>
#include <KorvanaBusiness/KorvanaDirectoryCacheManager.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/KvCachingHelper.h>

#include "ListingFetchType.h"

#include <KorvanaCaching/CachingManager.h>

#include <algorithm>

namespace korvana::business {

// ------------------------------------------------------- cached listings

KorvanaDirectoryCacheManager::KorvanaDirectoryCacheManager(std::shared_ptr<const KvCachingHelper> cachingHelper,
                                                           KorvanaCacheableItemConverter converter,
                                                           std::function<ItemContext()> context)
    : cachingHelper_(std::move(cachingHelper)), converter_(converter), context_(std::move(context))
{
}

std::optional<DirectoryInfo> KorvanaDirectoryCacheManager::cachedContents(
    const std::shared_ptr<KorvanaDirectory>& directory, const DirectoryListing::Options& options,
    DirectoryListing::SortOption sortOption, bool filterOutNonEncryptedItems)
{
    const auto& cache = cachingHelper_->cachingManager();
    if (!cache || !directory) {
        return std::nullopt;
    }
    auto& log = BusinessLog::channel(BusinessLogChannel::directoryListing);
    const auto& identifier = directory->identifier().value;
    // Offset and limit go into the query itself, so the type and encryption filters below apply
    // before the page is cut, not to an already cut page.
    auto builder = cache->makeFilterBuilder()
                       ->parentIdentifier(identifier)
                       ->offset(options.limits.offset)
                       ->limit(options.limits.amount);
    using Members = DirectoryListing::Options::Members;
    if (options.members != Members::all) {
        builder = builder->itemType(options.members == Members::directoriesOnly ? caching::ItemType::directory
                                                                                : caching::ItemType::file);
    }
    if (filterOutNonEncryptedItems) {
        builder = builder->isEncrypted(true);
    }
    // The two enums are tied by their numbers: a sort option with value 0 becomes order option 1,
    // value 3 becomes 4. Reordering or inserting a value in one of them without the other changes
    // the order silently.
    const auto order = static_cast<caching::OrderOption>(static_cast<int>(sortOption) + 1);
    // Type is the first sort key, so records are grouped by type and the chosen order applies
    // within each group.
    auto records = cache->items(*builder->build(), {caching::OrderOption::type, order});
    if (!records) {
        log.error("error " + records.error().description() + " while fetching cached contents of: " +
                  directory->debugDescription());
        return std::nullopt;
    }
    const ItemContext context = context_ ? context_() : ItemContext{};
    const auto stored =
        cache->item(*cache->makeFilterBuilder()->itemType(caching::ItemType::directory)->identifier(identifier)->build());
    std::shared_ptr<KorvanaDirectory> cached;
    // The lookup can fail or can succeed with no record; both leave cached null and end below as a
    // missing directory, even though child records were read.
    if (stored && *stored) {
        cached = KorvanaDirectory::make(**stored, directory->parentDirectory(), context);
    }
    if (!cached) {
        log.info("no cached dir with identifier: " + identifier);
        return std::nullopt;
    }
    log.debug("found cached dir with identifier: " + identifier);
    auto items = converter_.convertIntoInternalBasicItems(*records, cached, context);
    log.debug("Items from cache raw: " + std::to_string(items.size()));

    // The cache orders by the stored name; names of encrypted items are
    // ordered as shown only here, for a whole listing by name.
    const bool byName =
        sortOption == DirectoryListing::SortOption::nameAscending || sortOption == DirectoryListing::SortOption::nameDescending;
    // Sorting here is right only for an unlimited listing: re-sorting one page of 50 would order
    // those 50 among themselves while the page boundaries still follow the stored names.
    if (byName && options.limits.amount == -1) {
        bool sortHere = directory->isEncrypted();
        if (!sortHere && options.limits.offset <= 0) {
            // The records read are every child the query could find: whether
            // one is encrypted is known without asking the cache again.
            sortHere = std::any_of(records->begin(), records->end(),
                                   [](const caching::CacheableBaseItem& record) { return record.isEncrypted(); });
        } else if (!sortHere) {
            // With an offset of 20, say, the first 20 children are not in records and one of them
            // may be encrypted. One match is enough, hence limit 1 from offset 0. A failed query
            // counts as no match and keeps the cache's order.
            const auto encrypted = cache->items(*builder->isEncrypted(true)->limit(1)->offset(0)->build(), {});
            sortHere = encrypted && !encrypted->empty();
        }
        if (sortHere) {
            items = sorted(items, sortOption);
        }
    }
    return DirectoryInfo{std::move(items), std::nullopt, std::move(cached)};
}

bool KorvanaDirectoryCacheManager::hasFetchedDirectoryContents(const std::string& identifier,
                                                               DirectoryListing::Kind kind)
{
    const auto& cache = cachingHelper_->cachingManager();
    const auto fetchType = fetchTypeOf(kind);
    if (!cache || !fetchType) {
        return false;
    }
    // A failed query reads as not fetched, the same as a plain no.
    const auto fetched = cache->hasFetchedContents(identifier, *fetchType);
    return fetched && *fetched;
}

} // namespace korvana::business
