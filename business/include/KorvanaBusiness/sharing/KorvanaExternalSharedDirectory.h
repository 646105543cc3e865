#pragma once

#include <KorvanaBusiness/sharing/KorvanaExternalSharedItem.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace korvana::business {

/// A folder inside a shared folder, as the listing of its parent made it.
class KorvanaExternalSharedDirectory final : public KorvanaExternalSharedItem {
public:
    /// From a listing record of kind "dir", made in `accessTokenScope` below
    /// `parent`: "id", "name", "path" (both percent-decoded), "readable" and
    /// "writable" are required; "mtime", "size" and "nmembers" read as -1
    /// when absent. None for an absent record or scope, another kind, or a
    /// record that cannot be read (logged). A folder named as the account's
    /// encryption root is marked encrypted and carries
    /// `unavailableFeatureForEncryptedItem`.
    static std::shared_ptr<KorvanaExternalSharedDirectory> fromAPI(
        const nlohmann::json* record, std::shared_ptr<KorvanaExternalSharedItem> parent,
        const std::optional<BusinessTokenScope>& accessTokenScope, const ItemContext& context);

    const char* typeName() const noexcept override { return "KorvanaExternalSharedDirectory"; }

    std::int64_t cacheWeightAsParent() const noexcept { return 0; }
    /// The member count the server reported; -1 when it reported none.
    std::int64_t itemCount() const noexcept { return itemCount_; }
    /// The folders above the item: the path's "/"-separated parts less one.
    std::int64_t parentDirectoryCount() const noexcept { return parentDirectoryCount_; }
    DirectoryFlags flags() const noexcept { return {}; }

    /// Lists the folder with its share's token: on "BusinessProcessing" the
    /// members are read as a directory of the user's storage is read, made
    /// into folders and files of the share link in the folder's scope;
    /// nothing is cached. Each listing goes to `dataHandler`, carrying this
    /// folder's name of the moment of the call, and the outcome to
    /// `completion`, both on the main queue. An absent sort option means
    /// the stored one.
    std::shared_ptr<CancelableWrapper> contents(DirectoryListing::Options options,
                                                std::optional<DirectoryListing::SortOption> sortOption,
                                                ExternalSharedDirectoryInfoHandler dataHandler,
                                                ItemDoneCompletion completion);

private:
    KorvanaExternalSharedDirectory(ItemIdentifier identifier, const std::string& name, std::optional<std::string> path,
                                   KorvanaMetaData metaData, std::optional<BusinessTokenScope> accessTokenScope,
                                   std::optional<ShareInfo> shareInfo,
                                   std::shared_ptr<KorvanaExternalSharedItem> parentDirectory,
                                   std::int64_t itemCount, std::int64_t parentDirectoryCount,
                                   const ItemContext& context);

    const std::int64_t itemCount_;
    const std::int64_t parentDirectoryCount_;
};

} // namespace korvana::business
