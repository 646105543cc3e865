#pragma once

#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvana::business {

class KorvanaDirectory;
class KvCachingHelper;

/// The cached side of listings: the page of a directory's cached children
/// under the listing's options and order, under the directory as cached.
/// Nothing cached (no cache, no record of the directory, a failed query) is
/// none, so the listing goes to the server.
class KorvanaDirectoryCacheManager final : public DirectoryCacheSource {
public:
    KorvanaDirectoryCacheManager(std::shared_ptr<const KvCachingHelper> cachingHelper,
                                 KorvanaCacheableItemConverter converter, std::function<ItemContext()> context);

    std::optional<DirectoryInfo> cachedContents(const std::shared_ptr<KorvanaDirectory>& directory,
                                                const DirectoryListing::Options& options, DirectoryListing::SortOption sortOption,
                                                bool filterOutNonEncryptedItems) override;
    /// False without a cache, for kinds without members (`basic`,
    /// `fileMHashOnly`, `search`) and when the cache cannot tell.
    bool hasFetchedDirectoryContents(const std::string& identifier, DirectoryListing::Kind kind) override;

private:
    std::shared_ptr<const KvCachingHelper> cachingHelper_;
    KorvanaCacheableItemConverter converter_;
    std::function<ItemContext()> context_;
};

} // namespace korvana::business
