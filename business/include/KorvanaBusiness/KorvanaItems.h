#pragma once

#include <KorvanaBusiness/BasicItemType.h>
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/ExternalShareAccessToken.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/ImageDetails.h>
#include <KorvanaBusiness/ItemNameComponents.h>
#include <KorvanaBusiness/ItemServices.h>
#include <KorvanaBusiness/KorvanaMetaData.h>
#include <KorvanaBusiness/ShareInfo.h>
#include <KorvanaBusiness/ThumbnailProvider.h>
#include <KorvanaBusiness/crypto/CryptoItemInfoOption.h>
#include <KorvanaBusiness/crypto/Streamable.h>

#include <KorvanaCommon/Result.h>

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace korvana::caching {
class CacheableBaseItem;
}
namespace korvana::crypto {
class CryptoDirectoryInfo;
class CryptoDirectoryInfoType;
class CryptoItemInfo;
class CryptoItemInfoType;
} // namespace korvana::crypto

namespace korvana::business {

class CancelableWrapper;
class CryptoHelper;
class KorvanaDirectory;
class User;
struct DirectoryItemSibling;
struct KvDirectoryPreview;
class KorvanaFile;
struct APIFacadeCommonParameter;

/// What the signed-in account contributes to the items made now: a
/// directory learns from it whether it is the user's home or lies in the
/// automatic-upload folder. Without a signed-in user it is empty.
struct ItemContext {
    /// The identifier of the user's home directory, when a user is signed in.
    std::optional<ItemIdentifier> homeDirectoryIdentifier;
    /// The path of the user's home directory ("/users/anna"), when known.
    std::optional<std::string> homeDirectoryPath;
    /// Knows the stored name of the account's top-level encrypted directory;
    /// none for an account without client-side encryption.
    std::shared_ptr<const crypto::CryptoDirectoryInfoType> cryptoDirectoryInfoType;
    /// Builds the crypto information of encrypted files; none for an account
    /// without client-side encryption.
    std::shared_ptr<const crypto::CryptoItemInfoType> cryptoFileInfoType;
    /// The account's crypto helper, whose name test marks a directory without
    /// an encrypted parent as encrypted (the component provider's own).
    std::shared_ptr<const CryptoHelper> cryptoHelper;
    /// What the items made now reach for their work on the server and in the
    /// cache (held by its owner; items only borrow it); none leaves every
    /// such operation failing with `dependency`.
    std::shared_ptr<const ItemServices> services;
    /// The account's sharing defaults, for the items' share information.
    std::optional<Features::Sharing> sharingDefaults;
    /// The user signed in when the context was made (the crypto applicator
    /// opens the account's top-level encrypted directory with its key pair);
    /// none while nobody is.
    std::shared_ptr<User> currentUser;
};

/// The directories an account treats specially.
struct DirectoryFlags {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t homeDirectoryBit = 1;
    static constexpr std::int64_t rootDirectoryBit = 2;
    static constexpr std::int64_t autoUploadDirectoryBit = 4;

    constexpr bool contains(std::int64_t bit) const noexcept { return (rawValue & bit) == bit; }
    friend constexpr bool operator==(DirectoryFlags, DirectoryFlags) = default;
};

/// Anything the business layer hands out as an item: a directory or file of
/// the user's storage, a file kept offline, a local item of the sync folder.
/// Each kind compares by its own fields (`isEqual`); containers key items by
/// `identifier()` (see `ItemMap`), which never changes when crypto
/// information arrives later, while the displayed name and flags that the
/// equality covers do. The one change an identifier sees: a directory made
/// without one (known only by its path) takes it, once, when a listing
/// reveals it; a container that keyed it by the empty identifier keeps that
/// key.
class BasicItem : public std::enable_shared_from_this<BasicItem> {
public:
    virtual ~BasicItem();
    BasicItem(const BasicItem&) = delete;
    BasicItem& operator=(const BasicItem&) = delete;

    /// The reference stays valid, and keeps its value, for the item's
    /// lifetime, also when the item takes an identifier later: it then
    /// refers to the empty one the item was made with.
    const ItemIdentifier& identifier() const noexcept
    {
        const ItemIdentifier* adopted = adoptedIdentifier_.load(std::memory_order_acquire);
        return adopted != nullptr ? *adopted : identifier_;
    }
    /// The directory the item was listed in (or a stub carrying only its
    /// identifier); null for roots and items that are not listed.
    const std::shared_ptr<KorvanaDirectory>& parentDirectory() const noexcept { return parent_; }
    /// The name shown to the user.
    virtual ItemNameComponents name() const { return plainName_; }
    const KorvanaMetaData& metaData() const noexcept { return metaData_; }

    virtual std::size_t hashValue() const noexcept = 0;
    virtual std::string debugDescription() const = 0;
    /// Whether `other` is an item of the same kind with the same fields.
    virtual bool isEqual(const BasicItem& other) const = 0;

protected:
    BasicItem(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent, ItemNameComponents plainName,
              KorvanaMetaData metaData);

    /// Gives an item made with an empty identifier the non-empty
    /// `identifier`: once, safe against readers and other writers on any
    /// thread. True when this call set it.
    bool adoptIdentifier(ItemIdentifier identifier);

    std::shared_ptr<KorvanaDirectory> parent_;
    ItemNameComponents plainName_;
    KorvanaMetaData metaData_;

private:
    /// The identifier the item was made with; never changes.
    const ItemIdentifier identifier_;
    /// The identifier taken later, published once and then never changed or
    /// freed before the item (owned by it); null until then.
    std::atomic<const ItemIdentifier*> adoptedIdentifier_{nullptr};
};

/// Two items that may be absent: equal when both are absent, or when both are
/// present, of the same concrete kind and equal field by field. Never decided
/// by hash values alone, so two different items whose hashes collide stay
/// different.
bool itemsEqual(const BasicItem* a, const BasicItem* b);

/// What the business layer itself needs of an item it addresses on the server.
class InternalBasicItem : public BasicItem {
public:
    /// The name as the server lists it.
    const ItemNameComponents& plainName() const noexcept { return plainName_; }
    virtual std::optional<std::string> path() const = 0;
    virtual BasicItemType itemType() const noexcept = 0;

    const BusinessTokenScope& accessTokenScope() const noexcept { return scope_; }
    void setAccessTokenScope(BusinessTokenScope scope) { scope_ = std::move(scope); }

    bool isEncrypted() const noexcept { return isEncrypted_; }
    /// The crypto failure recorded on the item, if any. The encryption glue
    /// writes it from its own queue while others read, so it is guarded.
    std::optional<BusinessError> error() const;
    void setError(std::optional<BusinessError> error);

    /// How many cache entries the item stands for as a child of a directory.
    virtual std::int64_t cacheWeightAsChildItem() const = 0;
    /// An item with a crypto error, or an encrypted item whose crypto
    /// information is still missing, must be fetched again.
    bool needsToBeRefetched() const;

    /// The request parameters that address the item.
    virtual nlohmann::json queryParameters() const = 0;
    /// The item's query parameters and token scope, answered on the
    /// business processing queue.
    APIFacadeCommonParameter toAPIFacadeCommonParameter() const;

    /// The decrypted name once crypto information is attached, else the
    /// name as listed.
    ItemNameComponents name() const override;

    /// The services the item was made with; null when none were installed or
    /// their owner (the component provider) let go of them. Items only
    /// borrow them: services keep items (search results, caches), and an
    /// item must not keep its services alive in turn.
    std::shared_ptr<const ItemServices> services() const noexcept { return services_.lock(); }

    /// The item's share link, when it has one.
    std::optional<ShareInfo> shareInfo() const;
    void setShareInfo(std::optional<ShareInfo> info);

protected:
    InternalBasicItem(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent, ItemNameComponents plainName,
                      KorvanaMetaData metaData, std::shared_ptr<const ItemServices> services = nullptr);

    /// The crypto information the encryption glue attached; null until then
    /// and for items that never carry any.
    std::shared_ptr<crypto::CryptoItemInfo> attachedCryptoItemInfo() const;
    void attachCryptoItemInfo(std::shared_ptr<crypto::CryptoItemInfo> info);

    BusinessTokenScope scope_ = BusinessTokenScope::userSpace();
    bool isEncrypted_ = false;
    /// Guards what is written after the item was made: the error and crypto
    /// information here, and the flags and image details of files.
    mutable std::mutex stateMutex_;
    // The error and share link are rare: kept apart, so an item without them
    // (nearly every listed one) carries a null pointer instead of their room.
    std::unique_ptr<const BusinessError> error_;
    std::shared_ptr<crypto::CryptoItemInfo> cryptoItemInfo_;
    std::unique_ptr<const ShareInfo> shareInfo_;
    std::weak_ptr<const ItemServices> services_;
};

/// Items keyed by identifier: an item stays reachable when its displayed
/// name or flags change after crypto information arrived.
template <class Item = InternalBasicItem>
using ItemMap = std::unordered_map<ItemIdentifier, std::shared_ptr<Item>>;
using ItemIdentifierSet = std::unordered_set<ItemIdentifier>;

/// Listings hand each `DirectoryInfo` to a data handler and end with one
/// completion.
using DirectoryInfoHandler = std::function<void(DirectoryInfo)>;
using DirectoryInfoCompletion = std::function<void(common::Result<DirectoryInfo, BusinessError>)>;
using ItemDoneCompletion = std::function<void(common::Result<void, BusinessError>)>;

/// One directory of the user's storage.
class KorvanaDirectory final : public InternalBasicItem {
public:
    /// The identifier of the storage's root directory.
    static constexpr std::string_view rootIdentifier = "-999";

    /// The name of the folder below the user's home that receives automatic
    /// uploads.
    static constexpr std::string_view autoUploadFolderName = "Mobile Uploads";

    /// A directory at `path` (none for unknown), split as `splitPath` does.
    /// Its flags are decided now, with `context`, and never change: the home
    /// directory by identifier, the root by having neither path components nor
    /// parent, the automatic-upload folder and everything below it by whole
    /// path components.
    static std::shared_ptr<KorvanaDirectory> make(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent,
                                                  std::string plainName, const std::optional<std::string>& path,
                                                  std::int64_t itemCount, KorvanaMetaData metaData,
                                                  const ItemContext& context = {});
    /// A stand-in for a parent known only by its identifier.
    static std::shared_ptr<KorvanaDirectory> stub(ItemIdentifier identifier, const ItemContext& context = {});
    /// The storage's root: identifier "-999", plain name "root", path "/".
    static std::shared_ptr<KorvanaDirectory> root(const ItemContext& context = {});
    /// From a server item record of kind "dir": "id", "name", "path",
    /// "readable" and "writable" are required (name and path percent-decoded);
    /// "mtime", "size" and "nmembers" default to -1. A "parent_id" yields a
    /// stub parent when no parent is given, and is taken by a given parent
    /// that has no identifier. Null, with a log line, for a record that
    /// cannot be read.
    static std::shared_ptr<KorvanaDirectory> fromAPI(const nlohmann::json& record,
                                                     std::shared_ptr<KorvanaDirectory> parent,
                                                     const ItemContext& context = {});
    /// The same, then the crypto applicator of `context`'s crypto helper
    /// settles the directory's crypto information by `cryptoItemInfoOption`
    /// (`fetch` waits for the server: never on the main queue), finding
    /// companion files among `siblings`, the entries of the same listing.
    static std::shared_ptr<KorvanaDirectory> fromAPI(const nlohmann::json& record,
                                                     const std::vector<DirectoryItemSibling>& siblings,
                                                     std::shared_ptr<KorvanaDirectory> parent,
                                                     const CryptoItemInfoOption& cryptoItemInfoOption,
                                                     const ItemContext& context);

    /// A directory made without an identifier (known only by its path) takes
    /// `identifier` when a listing reveals it: once, and only a non-empty
    /// one. From then on it is addressed by it. True when this call set it.
    using InternalBasicItem::adoptIdentifier;

    /// From a cache record, through the converter of `context`'s services: a
    /// directory for a directory record; none, with an error logged, for a
    /// file record or a record that cannot be used.
    static std::shared_ptr<KorvanaDirectory> make(const caching::CacheableBaseItem& record,
                                                  std::shared_ptr<KorvanaDirectory> parent,
                                                  const ItemContext& context);
    /// The directory's cache record, made by its services' converter.
    std::optional<caching::CacheableBaseItem> cacheableRepresentation() const;

    /// The components of a server path: split at "/", empty parts dropped,
    /// and a leading "root" (the storage root's own name) dropped; a folder
    /// named "root" further down stays.
    static std::vector<std::string> splitPath(std::string_view path);

    const std::vector<std::string>& pathComponents() const noexcept { return pathComponents_; }
    /// "root", the directory's own path components, then `name`: where a
    /// companion file of the directory is fetched by path.
    std::vector<std::string> cryptoFilePathComponents(const std::string& name) const;
    /// "/" followed by the components joined with "/".
    std::optional<std::string> path() const override;
    BasicItemType itemType() const noexcept override { return BasicItemType::directory; }
    /// The server's member count; -1 when unknown.
    std::int64_t itemCount() const noexcept { return itemCount_; }
    DirectoryFlags flags() const noexcept { return flags_; }

    std::int64_t cacheWeightAsChildItem() const override { return 1; }
    /// How many server entries the directory itself adds to a cached count
    /// of its contents: 0 unless it is encrypted; then 1 for its key file, and
    /// 2 once its crypto information carries overflow data (the overflow-name
    /// file).
    std::int64_t cacheWeightAsParent() const;

    /// The decrypted crypto information, once the encryption glue attached it.
    std::shared_ptr<crypto::CryptoDirectoryInfo> cryptoItemInfo() const;
    void setCryptoItemInfo(std::shared_ptr<crypto::CryptoDirectoryInfo> info);

    /// The root is addressed by the path "/"; others by "pid" when they have
    /// an identifier and use the user's token, else by their path.
    nlohmann::json queryParameters() const override;

    /// Over the identifier, displayed name, path components, metadata and
    /// member count.
    std::size_t hashValue() const noexcept override;
    std::string debugDescription() const override;
    bool isEqual(const BasicItem& other) const override;

    friend bool operator==(const KorvanaDirectory& a, const KorvanaDirectory& b);

    /// Lists the directory: on "BusinessProcessing" it hands the work to the
    /// listing (`KorvanaDirectoryManager::directoryContents`); every listing
    /// it produces goes to `dataHandler` and its outcome to `completion`, both
    /// on the main queue. An absent sort option means the stored one.
    std::shared_ptr<CancelableWrapper> contents(DirectoryListing::Options options,
                                                std::optional<DirectoryListing::SortOption> sortOption,
                                                DirectoryInfoHandler dataHandler, ItemDoneCompletion completion);
    /// The same, with one call of `completion` per delivered listing (the
    /// cached one, then the server's when it differs) or one with the failure.
    std::shared_ptr<CancelableWrapper> contents(DirectoryListing::Options options,
                                                std::optional<DirectoryListing::SortOption> sortOption,
                                                DirectoryInfoCompletion completion);
    std::shared_ptr<CancelableWrapper> contents(DirectoryInfoCompletion completion);

    using DirectoryCompletion = std::function<void(common::Result<std::shared_ptr<KorvanaDirectory>, BusinessError>)>;
    /// Creates the sub-directory `name`; below an encrypted directory it is
    /// always created encrypted. Not cancellable. Once, on the main queue.
    void create(std::string name, bool encrypted, ItemExistBehavior onExist, DirectoryCompletion completion);
    void create(std::string name, bool encrypted, DirectoryCompletion completion);
    /// The existing sub-directory `name`, or a new one. Once, on the main queue.
    std::shared_ptr<CancelableWrapper> createIfNotExist(std::string name, bool encrypted,
                                                        DirectoryCompletion completion);
    /// The identifier of the child named `name`, none when there is none.
    /// Once, on the main queue.
    std::shared_ptr<CancelableWrapper> identifierOfChild(
        std::string name, DirectoryListing::Options::SkipOption skipOption,
        std::function<void(common::Result<std::optional<ItemIdentifier>, BusinessError>)> completion);

    /// The first `size` children in `sortOption` order (files first) and the
    /// number of children, from the cached preview while it matches this
    /// directory, else from the server. An encrypted directory whose crypto
    /// information is missing fails with `unsupported` at once. The stored
    /// preview is read on the calling thread; the completion runs once, on
    /// the main queue.
    std::shared_ptr<CancelableWrapper> preview(
        std::int64_t size, DirectoryListing::SortOption sortOption,
        std::function<void(common::Result<KvDirectoryPreview, BusinessError>)> completion);

private:
    KorvanaDirectory(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent, std::string plainName,
                     std::vector<std::string> pathComponents, std::int64_t itemCount, KorvanaMetaData metaData,
                     const ItemContext& context);

    std::vector<std::string> pathComponents_;
    std::int64_t itemCount_;
    DirectoryFlags flags_;
};

/// Marks on a file. `hiddenCryptoFile`: one of the companion files of
/// client-side encryption (a key or overflow file), left out of listings.
struct FileFlags {
    std::int64_t rawValue = 0;

    static constexpr std::int64_t hiddenCryptoFileBit = 1;

    constexpr bool contains(std::int64_t bits) const noexcept { return (rawValue & bits) == bits; }
    /// Whether any of `bits` was new.
    constexpr bool insert(std::int64_t bits) noexcept
    {
        const bool inserted = !contains(bits);
        rawValue |= bits;
        return inserted;
    }
    constexpr void remove(std::int64_t bits) noexcept { rawValue &= ~bits; }
    friend constexpr bool operator==(FileFlags, FileFlags) = default;
};

/// One file of the user's storage.
class KorvanaFile final : public InternalBasicItem, public Streamable, public InternalThumbnailProvider {
public:
    static std::shared_ptr<KorvanaFile> make(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent,
                                             std::string plainName, std::string mimeType, KorvanaMetaData metaData,
                                             const ItemContext& context = {});
    /// From a server item record of kind "file": "id", "name"
    /// (percent-decoded), "size", "readable", "writable", "mime_type" and
    /// "mtime" are required. A "parent_id" yields a stub parent when no
    /// parent is given. The "image" part gives the image details. Null, with
    /// a log line, for a record that cannot be read.
    static std::shared_ptr<KorvanaFile> fromAPI(const nlohmann::json& record, std::shared_ptr<KorvanaDirectory> parent,
                                                const ItemContext& context = {});
    /// The same, then the crypto applicator settles the file's crypto
    /// information as for directories; key and overflow files come out
    /// flagged `hiddenCryptoFile`.
    static std::shared_ptr<KorvanaFile> fromAPI(const nlohmann::json& record,
                                                const std::vector<DirectoryItemSibling>& siblings,
                                                std::shared_ptr<KorvanaDirectory> parent,
                                                const CryptoItemInfoOption& cryptoItemInfoOption,
                                                const ItemContext& context);

    /// From a cache record, through the converter of `context`'s services: a
    /// file, with its flags, for a file record; none, with an error logged,
    /// for a directory record or a record that cannot be used.
    static std::shared_ptr<KorvanaFile> make(const caching::CacheableBaseItem& record,
                                             std::shared_ptr<KorvanaDirectory> parent, const ItemContext& context);
    /// The file's cache record, made by its services' converter; none for a
    /// hidden crypto file the converter does not cache.
    std::optional<caching::CacheableBaseItem> cacheableRepresentation() const;

    const std::string& mimeType() const noexcept { return mimeType_; }
    FileFlags flags() const;
    void setFlags(FileFlags flags);

    /// The picture's details, when the record carried them or they were
    /// fetched later.
    std::optional<ImageDetails> imageDetails() const;
    void setImageDetails(std::optional<ImageDetails> details);

    /// The decrypted crypto information, once the encryption glue attached it.
    std::shared_ptr<crypto::CryptoItemInfo> cryptoItemInfo() const { return attachedCryptoItemInfo(); }
    void setCryptoItemInfo(std::shared_ptr<crypto::CryptoItemInfo> info) { attachCryptoItemInfo(std::move(info)); }
    /// The parent's path with the stored name appended; none without a
    /// parent path.
    std::optional<std::string> path() const override;
    BasicItemType itemType() const noexcept override { return BasicItemType::file; }
    /// 1, plus the key and overflow files an encrypted file has beside it on
    /// the server (the server's member count includes them).
    std::int64_t cacheWeightAsChildItem() const override;
    /// "pid" → identifier; empty for a file without identifier.
    nlohmann::json queryParameters() const override;

    /// Over the identifier, displayed name, MIME type, metadata and flags.
    /// (The displayed name changes when crypto information arrives: key
    /// containers by `identifier()`.)
    std::size_t hashValue() const noexcept override;
    std::string debugDescription() const override;
    bool isEqual(const BasicItem& other) const override;

    friend bool operator==(const KorvanaFile& a, const KorvanaFile& b);

    /// A temporary public download link of the file. Fails at once with
    /// `unavailableFeatureForEncryptedItem` for an encrypted file; an answer
    /// without a valid "url" text is `formatError(missingJSONValue)`. The
    /// completion runs once, on the main queue.
    void temporaryPublicURL(std::function<void(common::Result<std::string, BusinessError>)> completion);

    /// Fetches the picture's details from the server unless the file has
    /// them; stores them on the file and in the cache. Once, on the main queue.
    void fetchImageDetails(ItemDoneCompletion completion);

    /// Rotates the picture on the server by `degrees` (passed through as
    /// given) and answers the file as the server describes it afterwards.
    /// Once, on the main queue.
    void rotateImage(int degrees, std::function<void(common::Result<std::shared_ptr<KorvanaFile>, BusinessError>)>
                                      completion);

    /// The thumbnail of a file whose content only the client can read: the
    /// decrypted content is written to a private folder, scaled to the width
    /// of `size` (aspect kept) and stored in the thumbnail cache. Content
    /// that is no picture (or too large a one to decode) is delivered as it
    /// is. `cancelableWrapper` turns the result into `cancelled`; it does not
    /// stop the download. Once, on the main queue.
    void fetchCryptedThumbnailFromBackend(ThumbnailSize size, std::shared_ptr<CancelableWrapper> cancelableWrapper,
                                          std::function<void(common::Result<std::vector<std::uint8_t>, BusinessError>)>
                                              completion);

    /// The thumbnail at `size`. The cache is asked first, under `contain`
    /// for an encrypted file and `cover` otherwise; its bytes are served
    /// while they were stored after the file's modification date. Otherwise
    /// a plain file's thumbnail comes from the server (stored under `cover`,
    /// the stale cached bytes delivered when the server fails or answers
    /// nothing) and an encrypted file's is made here
    /// (`fetchCryptedThumbnailFromBackend`). An empty file fails with
    /// `unsupported` without a request. Once, on the main queue.
    std::shared_ptr<common::Cancelable> thumbnail(ThumbnailSize size, ThumbnailResultCompletion completion) override;
    /// "file/thumbnail" with `parameters`, in the file's token scope.
    std::shared_ptr<common::Cancelable> fetchThumbnailFromBackend(
        const nlohmann::json& parameters, std::shared_ptr<platform::DispatchQueue> completionQueue,
        std::function<void(const platform::HttpProgress&)> progress, ThumbnailResultCompletion completion) override;

    /// Reads `size` plain bytes from `offset` on without downloading the
    /// whole file (`EncryptedStreamManager::stream`).
    std::shared_ptr<common::Cancelable> stream(std::uint64_t offset, std::uint64_t size,
                                               StreamCompletion completion) const override;

private:
    KorvanaFile(ItemIdentifier identifier, std::shared_ptr<KorvanaDirectory> parent, std::string plainName,
                std::string mimeType, KorvanaMetaData metaData, std::shared_ptr<const ItemServices> services);

    std::string mimeType_;
    FileFlags flags_;
    /// Only pictures have them: kept apart like the error and share link.
    std::unique_ptr<const ImageDetails> imageDetails_;
};

/// Turns a server listing into items.
namespace InternalBasicItemFactory {

struct Result {
    std::vector<std::shared_ptr<InternalBasicItem>> items;
    bool hasEncryptedChild = false;
};

/// One item per readable record of `records` (a JSON array), in order.
/// Records of an unknown "type" (only "dir" and "file", exact case) and
/// records their kind cannot read are logged and left out. A listed
/// directory without an identifier takes the first "parent_id" it meets; a
/// record whose "parent_id" then differs from the listed directory's gets a
/// stub parent of its own. Each item's crypto information is settled by
/// `cryptoItemInfoOption` (see `KorvanaDirectory::fromAPI`), with the
/// records as siblings.
Result makeItemsAndCheckForEncryptedChild(const nlohmann::json& records,
                                          const std::shared_ptr<KorvanaDirectory>& parentDirectory,
                                          const ItemContext& context = {},
                                          const CryptoItemInfoOption& cryptoItemInfoOption =
                                              CryptoItemInfoOption::doNotFetch());
std::vector<std::shared_ptr<InternalBasicItem>> makeItems(const nlohmann::json& records,
                                                          const std::shared_ptr<KorvanaDirectory>& parentDirectory,
                                                          const ItemContext& context = {},
                                                          const CryptoItemInfoOption& cryptoItemInfoOption =
                                                              CryptoItemInfoOption::doNotFetch());

} // namespace InternalBasicItemFactory

/// The identifier and name of one listed item, as the server lists it: the
/// encryption glue finds an item's companion files among them by name.
struct DirectoryItemSibling {
    ItemIdentifier identifier;
    /// The listed name with the API's percent-encoding removed.
    std::string name;

    /// From a server item record: "id" and "name" as texts, the name
    /// decodable. None otherwise.
    static std::optional<DirectoryItemSibling> fromAPI(const nlohmann::json& record);
    /// One sibling per readable record of a JSON array, in order; records
    /// that cannot be read are skipped. Empty for anything but an array.
    static std::vector<DirectoryItemSibling> siblings(const nlohmann::json& records);

    /// "pid" → the identifier.
    nlohmann::json queryParameters() const;

    friend bool operator==(const DirectoryItemSibling&, const DirectoryItemSibling&) = default;
};

/// The first sibling with exactly this name (no case folding), or none.
const DirectoryItemSibling* itemWithName(const std::vector<DirectoryItemSibling>& siblings, std::string_view name);

/// One listing of a directory.
struct DirectoryInfo {
    std::vector<std::shared_ptr<InternalBasicItem>> internalItems;
    std::optional<bool> hasEncryptedChild;
    std::shared_ptr<KorvanaDirectory> directory;

    /// The server entries the listing stands for: the children's weights plus
    /// the listed directory's own weight.
    std::int64_t cacheItemCount() const;
    /// Whether this listing must be fetched again, given the directory as the
    /// server reports it now: differing hash containers (or only one side
    /// having one), then a differing member count, then any item that needs
    /// to be fetched again.
    bool isOutdated(const KorvanaDirectory& reference) const;

    /// Equal directories and pairwise equal items; `hasEncryptedChild` takes no part.
    friend bool operator==(const DirectoryInfo& a, const DirectoryInfo& b);
};

} // namespace korvana::business
