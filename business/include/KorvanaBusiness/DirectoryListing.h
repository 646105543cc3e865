#pragma once

#include <KorvanaBusiness/BusinessConstants.h>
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
/// to `dataHandler` unless it equals the cached listing, also an empty one
/// that was held back: an empty directory cached empty gets no call.
/// `completion` runs once at the end.
void directoryContents(const std::shared_ptr<KorvanaDirectory>& directory, const DirectoryListing::Options& options,
                       DirectoryListing::SortOption sortOption, const std::shared_ptr<const ItemServices>& services,
                       const std::shared_ptr<CancelableWrapper>& cancelObject, DirectoryInfoHandler dataHandler,
                       ItemDoneCompletion completion);

} // namespace KorvanaDirectoryManager

/// The server side of listings over the API facade. A read asks for the
/// options' window ("limit" offset,amount; a negative amount asks for
/// `pageSize`) and reads further pages, each at the first offset plus the
/// members gathered so far, while more than `pageSize` members are wanted
/// and fewer have come; a page that adds no member ends the read with what
/// came. Items are made from all pages together. Hidden companion files of
/// encryption are left out of every answer unless asked otherwise.
class APIDirectoryLister final : public RemoteDirectorySource {
public:
    /// The amount a read asks for when it is given none.
    static constexpr std::int64_t pageSize = KvFacadeConstants::defaultDirectoryFetchLimit;

    /// `context` gives the account's view for the items made from answers;
    /// it is asked on every answer. `cacheUpdater`, when given, receives
    /// every listing fetched from the server before it is answered;
    /// `directoryCache` tells whether a listing was once completed (none:
    /// never). `filterHiddenCryptoFiles`: leave the hidden companion files
    /// of encryption out of the answers.
    APIDirectoryLister(std::shared_ptr<APIFacade> apiFacade, std::function<ItemContext()> context,
                       std::shared_ptr<const DirectoryCacheUpdater> cacheUpdater = nullptr,
                       bool filterHiddenCryptoFiles = true,
                       std::shared_ptr<DirectoryCacheSource> directoryCache = nullptr);

    /// With cached items, the directory's own fields are asked first (limit
    /// 0,1); the members are listed again only when the cache never
    /// completed a listing of this kind or is outdated by those fields.
    void fetchRemoteContentsOfDirectoryIfOutdated(const std::shared_ptr<KorvanaDirectory>& directory,
                                                  const DirectoryListing::Options& options,
                                                  DirectoryListing::SortOption sortOption,
                                                  const std::optional<DirectoryInfo>& cachedDirectoryInfo,
                                                  const std::shared_ptr<CancelableWrapper>& cancelObject,
                                                  DirectoryInfoCompletion completion) override;
    void fetchRemoteDirectory(const std::shared_ptr<KorvanaDirectory>& directory,
                              const std::shared_ptr<CancelableWrapper>& cancelObject,
                              DirectoryCompletion completion) override;
    void findDirectory(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
                       const std::shared_ptr<CancelableWrapper>& cancelObject,
                       DirectoryCompletion completion) override;
    void findDirectory(const ItemIdentifier& identifier, const std::shared_ptr<KorvanaDirectory>& parent,
                       const std::shared_ptr<CancelableWrapper>& cancelObject,
                       DirectoryCompletion completion) override;

    /// One read of the directory's members of that kind under the options'
    /// window and the sort option (directories first), as a listing of the
    /// directory rebuilt from the server's fields. Kinds without members
    /// (`basic`, `fileMHashOnly`, `search`) give no items and no
    /// encrypted-child flag. Neither reads nor writes the cache.
    void fetchRemoteDirectoryContents(const std::shared_ptr<KorvanaDirectory>& directory, DirectoryListing::Kind kind,
                                      const DirectoryListing::Options& options,
                                      DirectoryListing::SortOption sortOption,
                                      const std::shared_ptr<CancelableWrapper>& cancelObject,
                                      DirectoryInfoCompletion completion) const;

private:
    void findDirectory(std::function<bool(const KorvanaDirectory&)> matches,
                       const std::shared_ptr<KorvanaDirectory>& parent,
                       const std::shared_ptr<CancelableWrapper>& cancelObject, DirectoryCompletion completion) const;
    void performFetchRemoteDirectory(const std::shared_ptr<KorvanaDirectory>& directory,
                                     const DirectoryListing::Options& options, DirectoryListing::SortOption sortOption,
                                     const std::optional<DirectoryInfo>& cachedDirectoryInfo,
                                     const std::weak_ptr<CancelableWrapper>& cancelObject,
                                     DirectoryInfoCompletion completion) const;
    /// The paged read. The wrapper is held weakly: it holds the request in
    /// flight, whose completion holds the read.
    void readContents(const std::shared_ptr<KorvanaDirectory>& directory, DirectoryListing::Kind kind,
                      const DirectoryListing::Options& options, DirectoryListing::SortOption sortOption,
                      const std::weak_ptr<CancelableWrapper>& cancelObject, bool filterHiddenCryptoFiles,
                      DirectoryInfoCompletion completion) const;

    std::shared_ptr<APIFacade> apiFacade_;
    std::function<ItemContext()> context_;
    std::shared_ptr<const DirectoryCacheUpdater> cacheUpdater_;
    bool filterHiddenCryptoFiles_ = true;
    std::shared_ptr<DirectoryCacheSource> directoryCache_;
};

} // namespace korvana::business
