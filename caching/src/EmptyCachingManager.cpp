/*
 * Acts as a cache that keeps nothing. Writes drop their arguments and report success through one
 * of the two succeed overloads, picked by the completion's type; reads answer at once with an
 * empty result. Completions run inside the call, before it returns, so a caller that holds a lock
 * its completion also takes would block itself. As success here does not mean stored, storesItems
 * is the way for a caller to tell.
 */
#include <KorvanaCaching/EmptyCachingManager.h>

#include <KorvanaCaching/EmptyFilterBuilder.h>

namespace korvana::caching {

namespace {

// Every write of the empty cache succeeds at once, on the calling thread.
void succeed(const CachingErrorCompletion& completion)
{
    // A caller may pass an empty completion when it does not want the outcome.
    if (completion) {
        // No value in the error slot means the write succeeded.
        completion(std::nullopt);
    }
}

// Same contract for completions that take a Result: the default-constructed Result<void> is the
// success value.
void succeed(const CachingResultCompletion& completion)
{
    if (completion) {
        completion(Result<void, KvCachingError>{});
    }
}

} // namespace

// Both directories are ignored, so paths that do not exist are accepted too.
EmptyCachingManager::EmptyCachingManager(const std::filesystem::path&, const std::filesystem::path&)
{
}

// The return type can carry an error, but this body never produces one; the new manager converts
// to a pointer to its base and then to a successful Result.
Result<std::shared_ptr<CachingManager>, KvCachingError> EmptyCachingManager::make(
    const std::filesystem::path& permanentBaseDirectory, const std::filesystem::path& lossyBaseDirectory)
{
    return std::make_shared<EmptyCachingManager>(permanentBaseDirectory, lossyBaseDirectory);
}

// The builder discards its criteria, which fits items and item below: neither looks at the filter
// it is given.
std::shared_ptr<FilterBuilder> EmptyCachingManager::makeFilterBuilder()
{
    return EmptyFilterBuilder::make();
}

// Finding nothing is a success with an empty list, not an error, whatever the filter or order.
Result<std::vector<CacheableBaseItem>, KvCachingError> EmptyCachingManager::items(const Filter&,
                                                                                  const std::vector<OrderOption>&)
{
    return std::vector<CacheableBaseItem>{};
}

Result<std::optional<CacheableBaseItem>, KvCachingError> EmptyCachingManager::item(const Filter&)
{
    // The type is spelled out so that the emptiness belongs to the inner optional: the lookup
    // succeeded and found no item.
    return std::optional<CacheableBaseItem>{};
}

// The items are gone once this returns, so a later call to items still gives an empty list.
void EmptyCachingManager::cache(const std::vector<CacheableBaseItem>&, CachingErrorCompletion completion)
{
    succeed(completion);
}

// Lets a caller learn that a successful cache call has kept nothing.
bool EmptyCachingManager::storesItems() const
{
    return false;
}

void EmptyCachingManager::cacheThumbnailData(const std::optional<Data>&, const std::string&,
                                             CachingErrorCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::thumbnailData(const std::string&, ThumbnailDataCompletion completion)
{
    if (completion) {
        // Both slots are empty, so a missing thumbnail is not reported as a failure.
        completion(std::nullopt, std::nullopt);
    }
}

void EmptyCachingManager::markContentsFetched(const std::string&, DirectoryFetchType,
                                              CachingResultCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::unmarkContentsFetched(const std::vector<std::string>&, DirectoryFetchType,
                                                CachingResultCompletion completion)
{
    succeed(completion);
}

// Stays false even after markContentsFetched has reported success for the same identifier, since
// the mark is not kept.
Result<bool, KvCachingError> EmptyCachingManager::hasFetchedContents(const std::string&, DirectoryFetchType)
{
    return false;
}

// There is nothing to clear, so the flag changes nothing.
void EmptyCachingManager::clearCache(bool, CachingErrorCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::invalidateItem(const std::string&, const std::vector<std::string>&,
                                         CachingErrorCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::invalidateItems(const std::vector<std::string>&, const std::vector<std::string>&,
                                          CachingErrorCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::removeThumbnailData(const std::string&, CachingErrorCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::removeData(Date, CachingErrorCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::storeOfflineFile(const CacheableOfflineFile&, CachingErrorCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::removeOfflineFile(const CacheableOfflineFile&, CachingErrorCompletion completion)
{
    succeed(completion);
}

std::optional<std::vector<CacheableOfflineFile>> EmptyCachingManager::offlineFiles()
{
    // Absent, not an empty list: the empty cache cannot tell.
    return std::nullopt;
}

std::optional<CacheableOfflineFile> EmptyCachingManager::offlineFile(const std::string&)
{
    return std::nullopt;
}

void EmptyCachingManager::addWorkingSetItems(const std::vector<WorkingSetItem>&, CachingResultCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::updateWorkingSetItems(const std::vector<WorkingSetItem>&,
                                                CachingResultCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::removeWorkingSetItems(const std::vector<std::string>&, CachingResultCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::removeWorkingSetChildren(const std::string&, CachingResultCompletion completion)
{
    succeed(completion);
}

WorkingSetItem EmptyCachingManager::workingSetItem(const std::string&)
{
    // Null stands for no such item, so the caller has to test the result before using it.
    return nullptr;
}

Result<std::vector<WorkingSetItem>, KvCachingError> EmptyCachingManager::workingSetItems(Date)
{
    return std::vector<WorkingSetItem>{};
}

// Reports a successful read with no date, even after setWorkingSetAnchorDate has succeeded.
Result<std::optional<Date>, KvCachingError> EmptyCachingManager::workingSetAnchorDate()
{
    return std::optional<Date>{};
}

void EmptyCachingManager::setWorkingSetAnchorDate(Date, CachingResultCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::expireWorkingSetItems(Date, CachingResultCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::cacheDirectoryPreview(const CacheableDirectoryPreview&, CachingResultCompletion completion)
{
    succeed(completion);
}

Result<std::optional<CacheableDirectoryPreview>, KvCachingError> EmptyCachingManager::directoryPreview(
    const std::string&, OrderOption)
{
    // As in item, the Result is a success and only the optional inside it is empty.
    return std::optional<CacheableDirectoryPreview>{};
}

void EmptyCachingManager::removeDirectoryPreview(const std::string&, CachingResultCompletion completion)
{
    succeed(completion);
}

void EmptyCachingManager::removeDirectoryPreviews(const std::vector<std::string>&, CachingResultCompletion completion)
{
    succeed(completion);
}

} // namespace korvana::caching
