#pragma once

#include <KorvanaCaching/CachingManager.h>

#include <filesystem>
#include <memory>

namespace korvana::caching {

/// A cache that stores nothing and finds nothing: every write completes at
/// once without error, every read answers empty, every filter builder is an
/// EmptyFilterBuilder. Completions are called synchronously on the calling
/// thread, before the call returns. It holds no state, so any number may
/// exist and each is safe on any thread. Open to subclasses that store part
/// of what a cache holds and leave the rest empty; one that keeps item
/// records says so by answering true from storesItems().
class EmptyCachingManager : public CachingManager {
public:
    EmptyCachingManager() = default;
    /// Accepts and discards both directories.
    EmptyCachingManager(const std::filesystem::path& permanentBaseDirectory,
                        const std::filesystem::path& lossyBaseDirectory);

    /// A CachingManagerFactory: makes an EmptyCachingManager; never fails.
    static Result<std::shared_ptr<CachingManager>, KvCachingError> make(
        const std::filesystem::path& permanentBaseDirectory, const std::filesystem::path& lossyBaseDirectory);

    std::shared_ptr<FilterBuilder> makeFilterBuilder() override;
    Result<std::vector<CacheableBaseItem>, KvCachingError> items(const Filter& matching,
                                                                  const std::vector<OrderOption>& orderedBy) override;
    Result<std::optional<CacheableBaseItem>, KvCachingError> item(const Filter& matching) override;
    void cache(const std::vector<CacheableBaseItem>& items, CachingErrorCompletion completion) override;
    /// False: nobody need make records for this cache.
    bool storesItems() const override;
    void cacheThumbnailData(const std::optional<Data>& data, const std::string& forKey,
                            CachingErrorCompletion completion) override;
    void thumbnailData(const std::string& forKey, ThumbnailDataCompletion completion) override;
    void markContentsFetched(const std::string& identifier, DirectoryFetchType fetchType,
                             CachingResultCompletion completion) override;
    void unmarkContentsFetched(const std::vector<std::string>& identifiers, DirectoryFetchType fetchType,
                               CachingResultCompletion completion) override;
    Result<bool, KvCachingError> hasFetchedContents(const std::string& ofDirectory,
                                                    DirectoryFetchType fetchType) override;
    void clearCache(bool includingOfflineData, CachingErrorCompletion completion) override;
    void invalidateItem(const std::string& identifier, const std::vector<std::string>& thumbnailKeys,
                        CachingErrorCompletion completion) override;
    void invalidateItems(const std::vector<std::string>& identifiers, const std::vector<std::string>& thumbnailKeys,
                         CachingErrorCompletion completion) override;
    void removeThumbnailData(const std::string& forKey, CachingErrorCompletion completion) override;
    void removeData(Date olderThan, CachingErrorCompletion completion) override;
    void storeOfflineFile(const CacheableOfflineFile& file, CachingErrorCompletion completion) override;
    void removeOfflineFile(const CacheableOfflineFile& file, CachingErrorCompletion completion) override;
    std::optional<std::vector<CacheableOfflineFile>> offlineFiles() override;
    std::optional<CacheableOfflineFile> offlineFile(const std::string& identifier) override;
    void addWorkingSetItems(const std::vector<WorkingSetItem>& items, CachingResultCompletion completion) override;
    void updateWorkingSetItems(const std::vector<WorkingSetItem>& items, CachingResultCompletion completion) override;
    void removeWorkingSetItems(const std::vector<std::string>& identifiers,
                               CachingResultCompletion completion) override;
    void removeWorkingSetChildren(const std::string& ofParent, CachingResultCompletion completion) override;
    WorkingSetItem workingSetItem(const std::string& identifier) override;
    Result<std::vector<WorkingSetItem>, KvCachingError> workingSetItems(Date changedSince) override;
    Result<std::optional<Date>, KvCachingError> workingSetAnchorDate() override;
    void setWorkingSetAnchorDate(Date date, CachingResultCompletion completion) override;
    void expireWorkingSetItems(Date olderThan, CachingResultCompletion completion) override;
    void cacheDirectoryPreview(const CacheableDirectoryPreview& preview, CachingResultCompletion completion) override;
    Result<std::optional<CacheableDirectoryPreview>, KvCachingError> directoryPreview(
        const std::string& identifier, OrderOption orderOption) override;
    void removeDirectoryPreview(const std::string& identifier, CachingResultCompletion completion) override;
    void removeDirectoryPreviews(const std::vector<std::string>& identifiers,
                                 CachingResultCompletion completion) override;
};

} // namespace korvana::caching
