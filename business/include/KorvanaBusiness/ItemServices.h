#pragma once

#include <KorvanaBusiness/ItemExistBehavior.h>
#include <KorvanaBusiness/BasicItemType.h>
#include <KorvanaBusiness/BusinessError.h>
#include <KorvanaBusiness/Identifier.h>
#include <KorvanaBusiness/Thumbnail.h>

#include <KorvanaCommon/Result.h>

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::settings {
class SettingsManagerProtocol;
}

namespace korvana::business {

class APIFacade;
class CancelableWrapper;
class CryptoHelper;
class InternalBasicItem;
class KorvanaDirectory;
class KorvanaFile;
struct DirectoryInfo;
struct KorvanaCacheableItemConverter;
class DirectoryPreviewManager;
class ItemExistManager;
class SearchManager;

/// The small values every directory listing, cache lookup, preview and
/// search passes around.
namespace DirectoryListing {

/// What a caller asks of one listing.
struct Options {
    /// The window of the listing. Its text form is "offset,amount".
    struct Limits {
        /// The index of the first item.
        std::int64_t offset = 0;
        /// The number of items; a negative amount sets none (a request then
        /// asks for `KvFacadeConstants::defaultDirectoryFetchLimit`, and
        /// reads on while more members are wanted).
        std::int64_t amount = 5000;

        /// Reads "offset,amount": the first part before a comma is the
        /// offset, the last part after one the amount (a text without a
        /// comma gives the same number for both). None when either part is
        /// empty or not a decimal integer with an optional sign, or when no
        /// text is given.
        static std::optional<Limits> from(const std::optional<std::string_view>& text);

        friend bool operator==(const Limits&, const Limits&) = default;
    };
    /// `none` reads the cache, then the server; `cache` skips the cache;
    /// `cloud` skips the server.
    enum class SkipOption { none, cache, cloud };
    /// Which children are listed.
    enum class Members { all, directoriesOnly, filesOnly };

    Limits limits;
    SkipOption skipOption = SkipOption::none;
    Members members = Members::all;
    /// Only encrypted children are wanted.
    bool onlyEncryptedItems = false;
};

/// The user's order of a listing; the raw values are persisted under the
/// settings key "sortOption".
enum class SortOption {
    nameAscending = 0,
    nameDescending = 1,
    dateAscending = 2,
    dateDescending = 3,
    sizeAscending = 4,
    sizeDescending = 5,
};

inline constexpr SortOption defaultSortOption = SortOption::nameAscending;
/// Every sort option in raw-value order.
inline constexpr std::array<SortOption, 6> allSortOptions = {
    SortOption::nameAscending, SortOption::nameDescending, SortOption::dateAscending,
    SortOption::dateDescending, SortOption::sizeAscending,  SortOption::sizeDescending};

/// The option of that raw value; none outside 0 to 5.
std::optional<SortOption> sortOptionFromRawValue(std::int64_t rawValue) noexcept;
std::int64_t rawValue(SortOption option) noexcept;
/// The field the server sorts by: "name", "-name", "mtime", "-mtime",
/// "size" or "-size".
std::string_view sortField(SortOption option) noexcept;
/// The option stored in the settings; `defaultSortOption` when none, or
/// none within 0 to 5, is stored.
SortOption sortOptionFromSettings(const settings::SettingsManagerProtocol& settingsManager);

/// Directories before files (`ascending`, sort prefix "type") or files
/// before directories (`descending`, "-type").
enum class TypeSortOption { ascending, descending };

/// What a request lists: which fields, which members and which order the
/// server is asked for.
enum class Kind { basic, directoriesOnly, filesOnly, fileMHashOnly, full, search };

/// "basic", "directoriesOnly", "filesOnly", "fileMHashOnly", "full" or
/// "search".
std::string_view kindName(Kind kind) noexcept;
/// The kind of a full listing of these members: `full`, `directoriesOnly`
/// or `filesOnly`.
Kind kindOfMembers(Options::Members members) noexcept;

/// The request parameters of a kind, every value a text: "fields",
/// "members" and "sort" as the kind needs them. The callers add the
/// directory's own parameters and "limit".
nlohmann::json queryParameters(Kind kind, SortOption sortOption, TypeSortOption typeSortOption);

} // namespace DirectoryListing

/// The directory work the directory's own operations hand on: creating a
/// sub-directory. Completions run exactly
/// once, on any queue; the work sets the handle of each request it starts on
/// `cancelObject`, and fails with `cancelled` when it is cancelled already.
class DirectoryOperations {
public:
    using DirectoryCompletion = std::function<void(common::Result<std::shared_ptr<KorvanaDirectory>, BusinessError>)>;
    virtual ~DirectoryOperations() = default;
    virtual void create(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent, bool encrypted,
                        ItemExistBehavior onExist, DirectoryCompletion completion) = 0;
    /// The existing child of that name, or a new one (encrypted when asked
    /// or when the parent is).
    virtual void createIfNotExist(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
                                  bool encrypted, const std::shared_ptr<CancelableWrapper>& cancelObject,
                                  DirectoryCompletion completion) = 0;
};

/// The cached side of a listing: the listing stored for a directory, or none
/// when nothing is stored. Answers synchronously.
class DirectoryCacheSource {
public:
    virtual ~DirectoryCacheSource() = default;
    virtual std::optional<DirectoryInfo> cachedContents(const std::shared_ptr<KorvanaDirectory>& directory,
                                                        const DirectoryListing::Options& options,
                                                        DirectoryListing::SortOption sortOption,
                                                        bool filterOutNonEncryptedItems) = 0;
    /// Whether the cache once completed a listing of that kind of the
    /// directory with this identifier. A source that keeps no such record
    /// answers false.
    virtual bool hasFetchedDirectoryContents(const std::string& identifier, DirectoryListing::Kind kind);
};

/// The server side of listings. Completions run exactly once, on any queue
/// (on the business processing queue once a request was sent); the source
/// sets the handle of every request it starts on `cancelObject` and ends
/// with `cancelled` once that is cancelled.
class RemoteDirectorySource {
public:
    using DirectoryInfoCompletion = std::function<void(common::Result<DirectoryInfo, BusinessError>)>;
    using DirectoryCompletion = std::function<void(common::Result<std::shared_ptr<KorvanaDirectory>, BusinessError>)>;

    virtual ~RemoteDirectorySource() = default;
    /// The directory's contents from the server, unless the cached listing
    /// is still current: then that one is answered unchanged.
    virtual void fetchRemoteContentsOfDirectoryIfOutdated(
        const std::shared_ptr<KorvanaDirectory>& directory, const DirectoryListing::Options& options,
        DirectoryListing::SortOption sortOption, const std::optional<DirectoryInfo>& cachedDirectoryInfo,
        const std::shared_ptr<CancelableWrapper>& cancelObject, DirectoryInfoCompletion completion) = 0;
    /// The directory as the server describes it now (its own fields only).
    virtual void fetchRemoteDirectory(const std::shared_ptr<KorvanaDirectory>& directory,
                                      const std::shared_ptr<CancelableWrapper>& cancelObject,
                                      DirectoryCompletion completion) = 0;
    /// The sub-directory of `parent` whose full name equals `name` (compared
    /// in NFC form, letter case counts); null when there is none. Every page
    /// of the parent's sub-directories is read until it is found.
    virtual void findDirectory(const std::string& name, const std::shared_ptr<KorvanaDirectory>& parent,
                               const std::shared_ptr<CancelableWrapper>& cancelObject,
                               DirectoryCompletion completion) = 0;
    /// The same, by identifier.
    virtual void findDirectory(const ItemIdentifier& identifier, const std::shared_ptr<KorvanaDirectory>& parent,
                               const std::shared_ptr<CancelableWrapper>& cancelObject,
                               DirectoryCompletion completion) = 0;
};

/// What the item operations need of the item cache. Completions run exactly
/// once, on any queue.
class ItemCache {
public:
    virtual ~ItemCache() = default;
    /// Drops the cached records of these identifiers and their thumbnails.
    virtual void invalidateCachedItems(const std::vector<std::string>& identifiers,
                                       std::function<void(std::optional<BusinessError>)> completion) = 0;
    /// The identifiers of the cached items of that kind whose parent is
    /// `parentIdentifier` (direct children only).
    virtual common::Result<std::vector<ItemIdentifier>, BusinessError> cachedChildren(
        const std::string& parentIdentifier, BasicItemType type) = 0;
    /// Stores the items' records.
    virtual void cacheItems(const std::vector<std::shared_ptr<InternalBasicItem>>& items,
                            std::function<void(std::optional<BusinessError>)> completion) = 0;
    /// Stores a thumbnail of a file; nobody waits for it.
    virtual void cacheThumbnailData(const std::vector<std::uint8_t>& data, const KorvanaFile& file, ThumbnailSize size,
                                    ThumbnailMode mode) = 0;
    /// The stored thumbnail of the file and the instant it was stored, both
    /// absent when there is none; on any queue, at once when nothing can be
    /// cached.
    using CachedThumbnailCompletion = std::function<void(std::optional<std::vector<std::uint8_t>>,
                                                         std::optional<std::chrono::system_clock::time_point>)>;
    virtual void cachedThumbnailData(const KorvanaFile& file, ThumbnailSize size, ThumbnailMode mode,
                                     CachedThumbnailCompletion completion);
    /// The same three for an item known by its identifier alone (the files
    /// of share links): the stored thumbnail, storing one, and dropping one
    /// (nobody waits for the last two). Nothing is stored by default.
    virtual void cachedItemThumbnail(const ItemIdentifier& identifier, ThumbnailSize size, ThumbnailMode mode,
                                     CachedThumbnailCompletion completion);
    virtual void cacheItemThumbnail(const std::vector<std::uint8_t>& data, const ItemIdentifier& identifier,
                                    ThumbnailSize size, ThumbnailMode mode);
    virtual void removeItemThumbnail(const ItemIdentifier& identifier, ThumbnailSize size, ThumbnailMode mode);
    /// The cached copy of the directory or file with that identifier, made
    /// again under `parent`; none when nothing usable is cached.
    virtual std::shared_ptr<KorvanaDirectory> cachedDirectory(const ItemIdentifier& identifier,
                                                              std::shared_ptr<KorvanaDirectory> parent);
    virtual std::shared_ptr<KorvanaFile> cachedFile(const ItemIdentifier& identifier,
                                                    std::shared_ptr<KorvanaDirectory> parent);
};

/// The results of the last search, kept in step with deletions and rotations.
class SearchResults {
public:
    virtual ~SearchResults() = default;
    virtual void removeItems(const std::vector<ItemIdentifier>& identifiers) = 0;
    virtual void replaceItem(const ItemIdentifier& identifier, std::shared_ptr<InternalBasicItem> replacement) = 0;
};

/// Writes the decrypted content of a file to `destination`, a file that
/// already exists, empty, with mode 0600 in a folder only this user can
/// enter; the content replaces what is there without changing the mode. The
/// completion runs exactly once, on any queue.
class DecryptedContentSource {
public:
    virtual ~DecryptedContentSource() = default;
    virtual void writeDecryptedContent(const std::shared_ptr<KorvanaFile>& file,
                                       const std::filesystem::path& destination,
                                       std::function<void(common::Result<void, BusinessError>)> completion) = 0;
};

/// What the encryption glue knows about an encrypted file's companions.
class CryptoFileHelper {
public:
    virtual ~CryptoFileHelper() = default;
    /// The server paths of the key and overflow files beside the file; empty
    /// for an unencrypted file.
    virtual std::vector<std::string> additionalEncryptionFilePaths(const KorvanaFile& file) const = 0;
};

/// The services an item reaches for the work it does on the server and in
/// the cache. The component provider fills in what it has; an operation that
/// needs a service that is absent fails with `dependency` naming it, never
/// with a silent success. Absent cache and search results are legitimate (an
/// account without a cache): there is then nothing to keep in step.
struct ItemServices {
    std::shared_ptr<APIFacade> apiFacade;
    std::shared_ptr<DirectoryCacheSource> directoryCache;
    std::shared_ptr<RemoteDirectorySource> remoteDirectories;
    std::shared_ptr<DirectoryOperations> directoryOperations;
    /// Looks a child of a directory up by name.
    std::shared_ptr<const ItemExistManager> itemExistManager;
    std::shared_ptr<ItemCache> cache;
    std::shared_ptr<SearchResults> searchResults;
    /// Searches below directories; none: searching fails with `dependency`.
    std::shared_ptr<SearchManager> searchManager;
    std::shared_ptr<DecryptedContentSource> decryptedContent;
    std::shared_ptr<CryptoFileHelper> cryptoFiles;
    /// The account's crypto helper: ranged reads of encrypted files map and
    /// decrypt through it.
    std::shared_ptr<const CryptoHelper> cryptoHelper;
    /// How items are turned into cache records and back; none: the default
    /// converter (hidden crypto files not cacheable).
    std::shared_ptr<const KorvanaCacheableItemConverter> cacheableItemConverter;
    /// Answers directory previews from the cache or the server.
    std::shared_ptr<const DirectoryPreviewManager> directoryPreviews;
    /// The sort option the user chose, used when a listing names none.
    std::function<DirectoryListing::SortOption()> storedSortOption;
    /// The settings store: the passwords of opened share links live there.
    /// None: no password is ever stored.
    std::shared_ptr<settings::SettingsManagerProtocol> settingsManager;
    /// Where private working folders for decrypted content are made.
    std::filesystem::path temporaryDirectory = std::filesystem::temp_directory_path();
};

/// The error of an operation that needs a service nobody installed.
BusinessError missingService(const char* name);

} // namespace korvana::business
