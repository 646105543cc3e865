#pragma once

#include <KorvanaCaching/CacheableBaseItem.h>
#include <KorvanaCaching/CacheableDirectoryPreview.h>
#include <KorvanaCaching/CacheableOfflineFile.h>
#include <KorvanaCaching/CachingTypes.h>
#include <KorvanaCaching/DirectoryFetchType.h>
#include <KorvanaCaching/FileProviderWorkingSetData.h>
#include <KorvanaCaching/Filter.h>
#include <KorvanaCaching/FilterBuilder.h>
#include <KorvanaCaching/KvCachingError.h>
#include <KorvanaCaching/OrderOption.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::caching {

class CachingManager;

/// A completion that may be absent (an empty function): receives no error on
/// success, the failure otherwise. When absent the manager does its work
/// without reporting.
using CachingErrorCompletion = std::function<void(std::optional<KvCachingError>)>;

/// A required completion receiving success without a value or the failure.
using CachingResultCompletion = std::function<void(Result<void, KvCachingError>)>;

/// The completion of a thumbnail read: the stored bytes and the date they
/// were stored, both absent when nothing is stored under the key.
using ThumbnailDataCompletion = std::function<void(std::optional<Data>, std::optional<Date>)>;

/// A working-set entry as the working-set requirements hand it around.
using WorkingSetItem = std::shared_ptr<const FileProviderWorkingSetData>;

/// Makes a caching manager over a permanent and a lossy cache base directory
/// (in that order). A failure is handed to the caller unchanged. This is how
/// the application chooses the cache implementation the business layer
/// builds.
using CachingManagerFactory = std::function<Result<std::shared_ptr<CachingManager>, KvCachingError>(
    const std::filesystem::path& permanentBaseDirectory, const std::filesystem::path& lossyBaseDirectory)>;

/// The contract through which the business layer stores, queries and removes
/// cached records: listings and item details, thumbnails, directory previews
/// and offline-available files.
///
/// Queries answer synchronously. Writes report through a completion, which
/// an implementation may call on any thread, exactly once. Invalidation is
/// two steps: invalidateItem() and, only when it reports no error,
/// removeDirectoryPreview() with the same identifier (likewise
/// invalidateItems() and removeDirectoryPreviews()).
class CachingManager {
public:
    virtual ~CachingManager() = default;

    /// A new builder; the start of every query.
    virtual std::shared_ptr<FilterBuilder> makeFilterBuilder() = 0;

    /// The records matching the filter, ordered by the options in turn (an
    /// empty list leaves the order to the implementation).
    virtual Result<std::vector<CacheableBaseItem>, KvCachingError> items(const Filter& matching,
                                                                          const std::vector<OrderOption>& orderedBy) = 0;

    /// One record matching the filter, or none (which one when several match
    /// is the implementation's choice).
    virtual Result<std::optional<CacheableBaseItem>, KvCachingError> item(const Filter& matching) = 0;

    /// Stores records of listings and item details.
    virtual void cache(const std::vector<CacheableBaseItem>& items, CachingErrorCompletion completion) = 0;

    /// Whether records handed to cache() are kept for later queries. A cache
    /// answering false is never handed item records: writers do not make
    /// them, nor record listings as fetched, nor store directory previews
    /// (their children are such records). Asked on every write, so the
    /// answer should not change while the cache is in use.
    virtual bool storesItems() const { return true; }

    /// Stores a thumbnail under a key (opaque text to the manager).
    virtual void cacheThumbnailData(const std::optional<Data>& data, const std::string& forKey,
                                    CachingErrorCompletion completion) = 0;

    /// Reads the thumbnail stored under a key.
    virtual void thumbnailData(const std::string& forKey, ThumbnailDataCompletion completion) = 0;

    /// Records that a listing of that kind of the directory was stored
    /// completely.
    virtual void markContentsFetched(const std::string& identifier, DirectoryFetchType fetchType,
                                     CachingResultCompletion completion) = 0;

    /// Withdraws that record from every listed directory.
    virtual void unmarkContentsFetched(const std::vector<std::string>& identifiers, DirectoryFetchType fetchType,
                                       CachingResultCompletion completion) = 0;

    /// Whether a listing of that kind of the directory was stored completely.
    virtual Result<bool, KvCachingError> hasFetchedContents(const std::string& ofDirectory,
                                                            DirectoryFetchType fetchType) = 0;

    /// Empties the cache; the offline-available files too when the flag is set.
    virtual void clearCache(bool includingOfflineData, CachingErrorCompletion completion) = 0;

    /// Drops one record and the thumbnails under the given keys.
    virtual void invalidateItem(const std::string& identifier, const std::vector<std::string>& thumbnailKeys,
                                CachingErrorCompletion completion) = 0;

    /// Drops several records and the thumbnails under the given keys.
    virtual void invalidateItems(const std::vector<std::string>& identifiers,
                                 const std::vector<std::string>& thumbnailKeys,
                                 CachingErrorCompletion completion) = 0;

    /// Drops one thumbnail.
    virtual void removeThumbnailData(const std::string& forKey, CachingErrorCompletion completion) = 0;

    /// Drops what was stored before that instant.
    virtual void removeData(Date olderThan, CachingErrorCompletion completion) = 0;

    /// Records a file as available offline.
    virtual void storeOfflineFile(const CacheableOfflineFile& file, CachingErrorCompletion completion) = 0;

    /// Ends a file's offline availability.
    virtual void removeOfflineFile(const CacheableOfflineFile& file, CachingErrorCompletion completion) = 0;

    /// The offline-available files; absent when there are none or the cache
    /// cannot tell.
    virtual std::optional<std::vector<CacheableOfflineFile>> offlineFiles() = 0;

    /// The offline-available file with that identifier, or none.
    virtual std::optional<CacheableOfflineFile> offlineFile(const std::string& identifier) = 0;

    // The working set: entries a file-manager integration enumerates, with an
    // anchor date for asking what changed. Nothing in the client uses these
    // yet; they are part of the contract so an implementation can offer them.

    virtual void addWorkingSetItems(const std::vector<WorkingSetItem>& items, CachingResultCompletion completion) = 0;
    virtual void updateWorkingSetItems(const std::vector<WorkingSetItem>& items,
                                       CachingResultCompletion completion) = 0;
    virtual void removeWorkingSetItems(const std::vector<std::string>& identifiers,
                                       CachingResultCompletion completion) = 0;
    virtual void removeWorkingSetChildren(const std::string& ofParent, CachingResultCompletion completion) = 0;
    /// The entry with that identifier, or null.
    virtual WorkingSetItem workingSetItem(const std::string& identifier) = 0;
    /// The entries changed since the date.
    virtual Result<std::vector<WorkingSetItem>, KvCachingError> workingSetItems(Date changedSince) = 0;
    /// The working set's anchor date, absent when none was set.
    virtual Result<std::optional<Date>, KvCachingError> workingSetAnchorDate() = 0;
    virtual void setWorkingSetAnchorDate(Date date, CachingResultCompletion completion) = 0;
    virtual void expireWorkingSetItems(Date olderThan, CachingResultCompletion completion) = 0;

    /// Stores a directory preview under its identifier and order option,
    /// replacing an older one.
    virtual void cacheDirectoryPreview(const CacheableDirectoryPreview& preview,
                                       CachingResultCompletion completion) = 0;

    /// The preview stored for the directory in that order, or none.
    virtual Result<std::optional<CacheableDirectoryPreview>, KvCachingError> directoryPreview(
        const std::string& identifier, OrderOption orderOption) = 0;

    /// Drops the previews stored under the identifier.
    virtual void removeDirectoryPreview(const std::string& identifier, CachingResultCompletion completion) = 0;

    /// Drops the previews stored under the identifiers.
    virtual void removeDirectoryPreviews(const std::vector<std::string>& identifiers,
                                         CachingResultCompletion completion) = 0;

protected:
    CachingManager() = default;
    CachingManager(const CachingManager&) = default;
    CachingManager& operator=(const CachingManager&) = default;
};

} // namespace korvana::caching
