#pragma once

#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/operations/ItemSorting.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace korvana::business {

class APIFacade;
class DirectoryCacheUpdater;

/// The listing of a directory, as the directory defaults hand it on.
namespace KorvanaDirectoryManager {

/// Runs on the caller's queue: a cancelled handle ends it with `cancelled`;
/// unless the cache is skipped, the cached listing (an empty one when
/// nothing is cached) goes to `dataHandler` when it has items or the server
/// is skipped; then, unless the server is skipped, the server's listing goes
/// to `dataHandler` unless it equals the listing already handed over. Only
/// a listing that was handed over counts: a server listing equal to an
/// empty cached one that was held back is still delivered. `completion`
/// runs once at the end.
void directoryContents(const std::shared_ptr<KorvanaDirectory>& directory, const DirectoryListingOptions& options,
                       DirectorySortOption sortOption, const std::shared_ptr<const ItemServices>& services,
                       const std::shared_ptr<CancelableWrapper>& cancelObject, DirectoryInfoHandler dataHandler,
                       ItemDoneCompletion completion);

} // namespace KorvanaDirectoryManager

/// The server side of listings over the API facade: one page per listing
/// (the options' offset and amount; a negative amount asks for the default
/// page size), hidden companion files of encryption left out unless asked
/// otherwise, the page in the asked order. A cached listing that is still current by the
/// directory's fresh record is answered instead of the new one.
class APIDirectoryLister final : public RemoteDirectorySource {
public:
    /// `context` gives the account's view for the items made from answers;
    /// it is asked on every answer.
    /// `cacheUpdater`, when given, receives every listing fetched from the
    /// server before it is answered. `filterHiddenCryptoFiles`: leave the
    /// hidden companion files of encryption out of the answers.
    APIDirectoryLister(std::shared_ptr<APIFacade> apiFacade, std::function<ItemContext()> context,
                       std::shared_ptr<const DirectoryCacheUpdater> cacheUpdater = nullptr,
                       bool filterHiddenCryptoFiles = true);

    void fetchRemoteContentsOfDirectoryIfOutdated(
        const std::shared_ptr<KorvanaDirectory>& directory, const DirectoryListingOptions& options,
        DirectorySortOption sortOption, const std::optional<DirectoryInfo>& cachedDirectoryInfo,
        const std::shared_ptr<CancelableWrapper>& cancelObject,
        std::function<void(common::Result<DirectoryInfo, BusinessError>)> completion) override;

private:
    std::shared_ptr<APIFacade> apiFacade_;
    std::function<ItemContext()> context_;
    std::shared_ptr<const DirectoryCacheUpdater> cacheUpdater_;
    bool filterHiddenCryptoFiles_ = true;
};

} // namespace korvana::business
