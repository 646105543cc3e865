#pragma once

#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>

#include <KorvanaCommon/Result.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace korvana::business {

class APIFacade;
class CancelableWrapper;
class InternalBasicItem;
class KorvanaDirectory;
class KvCachingHelper;
struct ItemContext;

/// The first children of a directory in one order, with the number of
/// children the directory has on the server, as a folder tile shows them.
struct KvDirectoryPreview {
    /// The listing's "nmembers".
    std::int64_t totalItemCount = 0;
    /// The first children, in the order asked for.
    std::vector<std::shared_ptr<InternalBasicItem>> items;
};

using DirectoryPreviewCompletion = std::function<void(common::Result<KvDirectoryPreview, BusinessError>)>;

/// Answers preview requests from the item cache while the stored preview
/// still matches the directory (same size asked for, same meta and content
/// hashes as the directory has now), else with one page of the server's
/// listing, which it then stores for the next request.
///
/// Stateless apart from what it was made with; a request lives in its
/// closures and its cancel handle. Any thread.
class DirectoryPreviewManager {
public:
    /// Of `cachingHelper` only its caching manager is used; without a helper
    /// or without a cache every preview comes from the server and nothing is
    /// stored. A cache that keeps no item records is asked for stored
    /// previews but handed none (no record is made for it). `context` gives the account's view for the items made from
    /// answers; it is asked on every answer.
    DirectoryPreviewManager(std::shared_ptr<const KvCachingHelper> cachingHelper,
                            KorvanaCacheableItemConverter cacheableItemConverter,
                            std::shared_ptr<APIFacade> apiFacade, std::function<ItemContext()> context);

    /// The preview of the first `size` children of `directory` in
    /// `sortOption` order (files before directories). A negative size asks
    /// for the default page (5000) and is stored as given. The stored preview
    /// is read on the calling thread; the completion runs exactly once, on
    /// the main queue. Cancelling before the request is sent, or before a
    /// fetched preview is delivered, gives `cancelled` (a fetched preview is
    /// still stored).
    void fetchPreview(const std::shared_ptr<KorvanaDirectory>& directory, std::int64_t size,
                      DirectoryListing::SortOption sortOption, const std::shared_ptr<CancelableWrapper>& cancelObject,
                      DirectoryPreviewCompletion completion) const;

    /// The request parameters of a preview: the directory's own, the full
    /// listing's fields, members and sort (files first), and "limit".
    static nlohmann::json requestParameters(const KorvanaDirectory& directory, std::int64_t size,
                                            DirectoryListing::SortOption sortOption);

    /// What the manager was made with, shared with the requests it runs
    /// (defined with the manager).
    struct Parts;

private:
    std::shared_ptr<const Parts> parts_;
};

} // namespace korvana::business
