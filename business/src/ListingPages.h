#pragma once

#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/ItemServices.h>

#include <functional>
#include <memory>

namespace korvana::business {

class CancelableWrapper;
class InternalBasicItem;

/// What the server listed of a directory: its last answer without "members",
/// and the member records of every page read, in order.
struct ListedPages {
    api::JSONObject answer;
    api::JSONObject members;
};

/// Reads a directory's members page by page, as the listing reads a
/// directory of the user's storage: the directory's query parameters and
/// token scope, the kind's fields, members and sort, and "limit" windows of
/// the options. For directories whose items are made elsewhere (the folders
/// of share links). The completion runs once, on the business processing
/// queue once a request was sent; `cancelled` once the wrapper is.
void readListingPages(const std::shared_ptr<APIFacade>& apiFacade, const std::shared_ptr<InternalBasicItem>& directory,
                      DirectoryListing::Kind kind, const DirectoryListing::Options& options,
                      DirectoryListing::SortOption sortOption, const std::weak_ptr<CancelableWrapper>& cancelObject,
                      std::function<void(common::Result<ListedPages, BusinessError>)> completion);

} // namespace korvana::business
