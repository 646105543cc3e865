#pragma once

#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/sharing/ExternalSharedItem.h>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvana::business {

class KorvanaExternalSharedItem;

/// One listing of a folder reached through a share link: its items and the
/// folder as the server described it, carrying the name it was listed under.
struct ExternalSharedDirectoryInfo {
    std::vector<std::shared_ptr<InternalBasicItem>> internalItems;
    std::optional<bool> hasEncryptedChild;
    std::shared_ptr<KorvanaExternalSharedItem> directory;
};
using ExternalSharedDirectoryInfoHandler = std::function<void(ExternalSharedDirectoryInfo)>;

/// The base of every item of an opened share link: the root (a shared folder
/// or a single shared file) and the folders and files listed below a shared
/// folder. Every request about such an item names the share beside the item
/// (`queryParameters`) and is sent in the item's own token scope, which for
/// the items of a shared folder holds the share's access token.
///
/// Items below a root hold the folder that listed them as their parent
/// (`sharedParentDirectory`); the parent of the user-storage item model
/// (`parentDirectory`) stays null.
class KorvanaExternalSharedItem : public InternalBasicItem, public InternalExternalSharedItem {
public:
    /// The item's name; a listing of a folder puts back the name the folder
    /// was listed under.
    ItemNameComponents name() const override;
    void setName(ItemNameComponents name);
    /// The item's path inside the share; none when the listing gave none.
    std::optional<std::string> path() const override;
    void setPath(std::optional<std::string> path);
    BasicItemType itemType() const noexcept override { return itemType_; }
    std::int64_t cacheWeightAsChildItem() const override { return 1; }
    /// The folder the item was listed in; null for roots.
    const std::shared_ptr<KorvanaExternalSharedItem>& sharedParentDirectory() const noexcept { return sharedParent_; }
    /// The account's sharing defaults the item was made with.
    const std::optional<Features::Sharing>& sharingDefaults() const noexcept { return sharingDefaults_; }

    /// A root sends its path inside the share ("path"), every other item its
    /// identifier ("pid") when it has one; then the share's identifier ("id")
    /// when the item has share information.
    nlohmann::json queryParameters() const final;

    /// Over the identifier, the full name, the metadata and the token
    /// scope's description.
    std::size_t hashValue() const noexcept override;
    /// "<" + class name + ": name=" + full name + ", size=" + size +
    /// ", identifier=" + identifier + ">".
    std::string debugDescription() const override;
    /// The same class and equal identifier, full name, metadata and scope.
    bool isEqual(const BasicItem& other) const override;

    /// The unqualified name of the item's class, as errors and log lines
    /// name it.
    virtual const char* typeName() const noexcept = 0;
    /// Whether the item is the root of its share (a folder or a single file).
    virtual bool isShareRoot() const noexcept { return false; }

protected:
    /// An absent scope is the user's own.
    KorvanaExternalSharedItem(BasicItemType itemType, ItemIdentifier identifier, const std::string& name,
                              std::optional<std::string> path, KorvanaMetaData metaData,
                              std::optional<BusinessTokenScope> accessTokenScope, std::optional<ShareInfo> shareInfo,
                              std::shared_ptr<KorvanaExternalSharedItem> parentDirectory, const ItemContext& context);

    /// What a root takes from an entry of the account's list of external
    /// shares.
    struct RootFields {
        ItemIdentifier identifier;
        std::string label;
        KorvanaMetaData metaData;
        std::optional<ShareInfo> shareInfo;
    };
    /// An entry whose kind ("type" "sharedir" for a folder, anything else
    /// for a file) is `itemType` and which has a text "id", a text "label"
    /// that can be percent-decoded and a number "created" (seconds since
    /// 1970); none otherwise. Its metadata: dated "created", size 0,
    /// readable, writable as its "writable" says.
    static std::optional<RootFields> rootFields(const nlohmann::json& share, BasicItemType itemType,
                                                const ItemContext& context);

private:
    const BasicItemType itemType_;
    std::optional<std::string> path_;
    const std::shared_ptr<KorvanaExternalSharedItem> sharedParent_;
    const std::optional<Features::Sharing> sharingDefaults_;
};

} // namespace korvana::business
