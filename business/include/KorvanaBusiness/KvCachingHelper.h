#pragma once

#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>
#include <KorvanaBusiness/Thumbnail.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::platform {
class DispatchQueue;
}
namespace korvana::caching {
class CacheableDirectory;
class CacheableFile;
class CacheableOfflineFile;
class CachingManager;
class KvCachingError;
} // namespace korvana::caching

namespace korvana::business {

class InternalBasicItem;
class KorvanaDirectory;
class KorvanaFile;
class KorvanaFileManager;
struct KvFacadeConfiguration;

/// The layer's access to the cache: the queue its completions run on and the
/// caching manager, when the application installed one. Without a caching
/// manager every write succeeds at once and nothing is found.
class KvCachingHelper {
public:
    KvCachingHelper(std::shared_ptr<platform::DispatchQueue> completionQueue,
                    std::shared_ptr<caching::CachingManager> cachingManager);

    const std::shared_ptr<platform::DispatchQueue>& completionQueue() const noexcept { return completionQueue_; }
    const std::shared_ptr<caching::CachingManager>& cachingManager() const noexcept { return cachingManager_; }
    /// Whether there is a cache that keeps item records: without one, making
    /// records or recording listings as fetched is wasted work.
    bool storesItems() const;

    /// With offline data the container is reset, without only the temporary
    /// folder is emptied; then the caching manager (if any) clears itself.
    /// The completion, when given, runs once on the completion queue when all
    /// of that has finished.
    void clearCache(KorvanaFileManager& fileManager, bool includeOfflineData, std::function<void()> completion);

    /// Every `checkInterval` after the previous check has finished, drops
    /// what the cache stored more than the configuration's `cacheLifeTime`
    /// ago (errors are ignored); without a cache only the next check is
    /// scheduled. The checks run on the global utility queue, the scheduling
    /// of the next on the completion queue; they hold the helper weakly and
    /// end once its owner lets it go.
    static void startClearTimer(const std::shared_ptr<const KvCachingHelper>& helper,
                                const KvFacadeConfiguration& configuration,
                                std::chrono::duration<double> checkInterval);

    /// The key a thumbnail of the item is stored under: "thumb__", the size's
    /// raw value, "_cover" for that mode only, "_", the identifier.
    static std::string thumbnailCacheKey(const std::string& identifier, ThumbnailSize size, ThumbnailMode mode);
    /// The six keys of an item: sizes in declaration order, cover before
    /// contain.
    static std::vector<std::string> allThumbnailDataKeys(const std::string& identifier);

    using ErrorCompletion = std::function<void(std::optional<caching::KvCachingError>)>;

    /// Stores the records of the directories and files among `items` (others
    /// are logged and skipped, as are files the converter does not cache),
    /// in order, also when none is left. The completion, when given, gets the
    /// cache's error on the completion queue; without a cache, or for no
    /// items, at once with none. A cache that keeps no item records is not
    /// called and no record is made: the completion gets no error on the
    /// completion queue, as that cache would have answered.
    void cacheItems(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                    const KorvanaCacheableItemConverter& converter, ErrorCompletion completion) const;
    /// Drops the records of the identifiers with all their thumbnails, then
    /// their stored previews (skipped when the first step fails). The
    /// completion, when given, gets the error of the failing step, on the
    /// thread the cache answers on; without a cache at once with none.
    void invalidateCachedItems(const std::vector<std::string>& identifiers, ErrorCompletion completion) const;
    /// Stores thumbnail bytes of the item; storing failures are not reported.
    /// The completion, when given, runs on the completion queue once stored,
    /// at once without bytes or without a cache.
    void cacheThumbnailData(const std::optional<std::vector<std::uint8_t>>& data, const std::string& identifier,
                            ThumbnailSize size, ThumbnailMode mode, std::function<void()> completion) const;

    /// The stored thumbnail bytes of the item and the instant they were
    /// stored, both absent when none are; on the completion queue, or at once
    /// without a cache.
    using ThumbnailCompletion =
        std::function<void(std::optional<std::vector<std::uint8_t>>, std::optional<std::chrono::system_clock::time_point>)>;
    void cachedThumbnailData(const std::string& identifier, ThumbnailSize size, ThumbnailMode mode,
                             ThumbnailCompletion completion) const;
    /// Drops one thumbnail of the item; a failure is ignored. The completion,
    /// when given, runs on the thread the cache answers on; nothing happens
    /// without a cache.
    void invalidateThumbnailData(const std::string& identifier, ThumbnailSize size, ThumbnailMode mode,
                                 std::function<void()> completion) const;

    /// The cached record of the directory or file with that identifier; none
    /// without a cache, on a failed query, or for a record of the other kind.
    std::optional<caching::CacheableDirectory> directory(const std::string& identifier) const;
    std::optional<caching::CacheableFile> file(const std::string& identifier) const;
    /// The item made again from its record, under `parent` (a stand-in for
    /// the record's parent when none is given); none, with a debug line, when
    /// nothing usable is cached.
    std::shared_ptr<KorvanaDirectory> cachedDirectory(const std::string& identifier,
                                                      std::shared_ptr<KorvanaDirectory> parent,
                                                      const KorvanaCacheableItemConverter& converter,
                                                      const ItemContext& context) const;
    std::shared_ptr<KorvanaFile> cachedFile(const std::string& identifier, std::shared_ptr<KorvanaDirectory> parent,
                                            const KorvanaCacheableItemConverter& converter,
                                            const ItemContext& context) const;

    /// The offline record of a file: identifier, parent identifier, its
    /// server hashes (empty texts without them), modification date, the
    /// displayed full name, size and MIME type.
    static caching::CacheableOfflineFile offlineRecord(const KorvanaFile& file);
    using DoneCompletion = std::function<void(common::Result<void, BusinessError>)>;
    /// Records the file as available offline. Without a cache the completion
    /// gets `dependency("CachingManager is nil")` at once; a cache failure
    /// becomes `unableToSave` with the file's name and the cache's error. The
    /// completion runs on the thread the cache answers on.
    void makeOfflineAvailable(const KorvanaFile& file, DoneCompletion completion) const;
    /// Ends the file's offline availability; a file without a record
    /// succeeds at once. Failures as for `makeOfflineAvailable`, and logged.
    void removeFromOfflineAvailable(const KorvanaFile& file, DoneCompletion completion) const;

private:
    std::shared_ptr<platform::DispatchQueue> completionQueue_;
    std::shared_ptr<caching::CachingManager> cachingManager_;
};

/// The item cache as items reach it, over the caching helper: what the item
/// operations store, invalidate and look up. `context` gives the account's
/// view for items made from records; it is asked on every lookup.
class KvItemCache final : public ItemCache {
public:
    KvItemCache(std::shared_ptr<const KvCachingHelper> cachingHelper, KorvanaCacheableItemConverter converter,
                std::function<ItemContext()> context);

    void invalidateCachedItems(const std::vector<std::string>& identifiers,
                               std::function<void(std::optional<BusinessError>)> completion) override;
    /// The cached children of that kind that can be made into items; a
    /// failed query is the caching error as a `BusinessError`.
    common::Result<std::vector<ItemIdentifier>, BusinessError> cachedChildren(const std::string& parentIdentifier,
                                                                              BasicItemType type) override;
    void cacheItems(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                    std::function<void(std::optional<BusinessError>)> completion) override;
    void cacheThumbnailData(const std::vector<std::uint8_t>& data, const KorvanaFile& file, ThumbnailSize size,
                            ThumbnailMode mode) override;
    /// Through the caching helper: on its completion queue, at once without
    /// a cache.
    void cachedThumbnailData(const KorvanaFile& file, ThumbnailSize size, ThumbnailMode mode,
                             CachedThumbnailCompletion completion) override;
    void cachedItemThumbnail(const ItemIdentifier& identifier, ThumbnailSize size, ThumbnailMode mode,
                             CachedThumbnailCompletion completion) override;
    void cacheItemThumbnail(const std::vector<std::uint8_t>& data, const ItemIdentifier& identifier,
                            ThumbnailSize size, ThumbnailMode mode) override;
    void removeItemThumbnail(const ItemIdentifier& identifier, ThumbnailSize size, ThumbnailMode mode) override;
    std::shared_ptr<KorvanaDirectory> cachedDirectory(const ItemIdentifier& identifier,
                                                      std::shared_ptr<KorvanaDirectory> parent) override;
    std::shared_ptr<KorvanaFile> cachedFile(const ItemIdentifier& identifier,
                                            std::shared_ptr<KorvanaDirectory> parent) override;

private:
    std::shared_ptr<const KvCachingHelper> cachingHelper_;
    KorvanaCacheableItemConverter converter_;
    std::function<ItemContext()> context_;
};

/// A caching error as the layer reports it.
BusinessError businessError(const caching::KvCachingError& error);

} // namespace korvana::business
