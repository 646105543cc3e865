#pragma once

#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

class InternalBasicItem;
class KorvanaDirectory;
class KvCachingHelper;

/// Brings the item cache in step with a listing fetched from the server: the
/// listed directory and its new or changed children are stored, children the
/// server no longer lists are dropped, the directory's contents of that kind
/// are recorded as fetched, and that record is withdrawn from child
/// directories whose contents changed on the server, so their next listing
/// asks the server. Cache failures are logged as warnings; the update never
/// fails its caller.
class DirectoryCacheUpdater {
public:
    DirectoryCacheUpdater(std::shared_ptr<const KvCachingHelper> cachingHelper,
                          KorvanaCacheableItemConverter converter);

    /// `remoteItems` in server order; `cachedDirectoryInfo` is what the cache
    /// held for the same page before the fetch. Only a `complete` listing
    /// (every member of the kind, not one page of several) drops cached
    /// children it does not name and is recorded as fetched: a page says
    /// nothing about the members of the other pages. A listing equal to the
    /// cached one, under an equal directory and parent, writes nothing unless
    /// it is empty. Kinds without members cannot be recorded: the items are
    /// cached all the same and a warning says "Unsupported Kind <kind>".
    /// `completion` runs once, on the thread the last cache answer arrives on;
    /// at once when there is no cache or it keeps no item records, which
    /// then is not called at all.
    void updateCache(const std::shared_ptr<KorvanaDirectory>& directory,
                     const std::optional<DirectoryInfo>& cachedDirectoryInfo, DirectoryListing::Kind kind,
                     const std::vector<std::shared_ptr<InternalBasicItem>>& remoteItems, bool complete,
                     std::function<void()> completion) const;

    /// The identifiers of the fetched child directories that the cache holds
    /// with other server hashes (one side without hashes counts as changed).
    /// New directories and files are never named.
    static std::vector<std::string> directoriesWithChangedContents(
        const std::vector<std::shared_ptr<InternalBasicItem>>& remoteItems,
        const std::optional<DirectoryInfo>& cachedDirectoryInfo);

private:
    std::shared_ptr<const KvCachingHelper> cachingHelper_;
    KorvanaCacheableItemConverter converter_;
};

} // namespace korvana::business
