#pragma once

#include <KorvanaBusiness/sharing/KorvanaExternalSharedItem.h>

#include <memory>
#include <optional>

namespace korvana::business {

/// Lists a folder of a share link (a shared root or a folder below one) on
/// the calling queue, "BusinessProcessing": nothing is cached, so a listing
/// that skips the server ends at once; otherwise the server's pages are read
/// as the listing reads a directory of the user's storage, the folder is
/// rebuilt from the answer (in its parent's scope when it has a parent of the
/// share, else in its own), named `listedName`, and the members are made in
/// the folder's scope below the folder. One `dataHandler` call with the
/// listing, then one `completion`; `cancelled` once `cancelObject` is.
void listExternalSharedDirectory(const std::shared_ptr<KorvanaExternalSharedItem>& directory,
                                 ItemNameComponents listedName, const DirectoryListing::Options& options,
                                 std::optional<DirectoryListing::SortOption> sortOption,
                                 const std::shared_ptr<CancelableWrapper>& cancelObject,
                                 ExternalSharedDirectoryInfoHandler dataHandler, ItemDoneCompletion completion);

/// The handler made to hand each listing to the caller on the main queue.
ExternalSharedDirectoryInfoHandler externalListingOnMain(ExternalSharedDirectoryInfoHandler handler);

/// The items made of a share folder's member records below `parent`, in
/// `parent`'s scope: folders for "dir", files for "file"; other records are
/// left out.
std::vector<std::shared_ptr<InternalBasicItem>> makeExternalSharedItems(
    const nlohmann::json& records, const std::shared_ptr<KorvanaExternalSharedItem>& parent,
    const ItemContext& context);

/// What the items of a share link are made with: the services `item` uses,
/// their crypto helper and the sharing defaults `item` was made with.
ItemContext externalSharedItemContext(const KorvanaExternalSharedItem& item);

} // namespace korvana::business
