#pragma once

#include <KorvanaBusiness/BasicItemType.h>
#include <KorvanaBusiness/Features.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvana::caching {
class CacheableBaseItem;
class CacheableDirectory;
class CacheableFile;
class CacheableImageDetails;
class CacheableShareDetails;
} // namespace korvana::caching
namespace korvana::crypto {
class KeyPair;
}

namespace korvana::business {

class BasicItem;
class InternalBasicItem;
class KorvanaDirectory;
class KorvanaFile;
struct ImageDetails;
struct ItemContext;
struct ShareInfo;

/// Maps the layer's remote items to the item cache's records and back: a
/// directory to a `CacheableDirectory`, a file to a `CacheableFile`, share
/// information and image details to their records.
///
/// Cache records are read from disk and treated as untrusted: a record whose
/// names could not have come from the server (a "/" or a NUL in them) makes
/// no item, permission bits other than read (1) and write (2) are ignored,
/// and dates and lifetimes out of the representable range are clamped.
///
/// An encrypted item's record carries the item's key exported under its
/// parent's key, so an item made again from it under a parent whose crypto
/// information is known gets its own back without asking the server (a
/// file's information is built by the account's file-information type). The
/// account's top-level encrypted directory has no encrypted parent: its key
/// is sealed with the account's key pair and opened with it again. Without
/// the key pair (no crypto implementation, or the key not opened) such a
/// directory is cached without a key and comes back with `cryptoKeyMatch`
/// recorded; an item whose information cannot be rebuilt comes back without
/// it. Either way listings fetch it again; no item gets a wrong key.
///
/// A value without state of its own; any thread.
struct KorvanaCacheableItemConverter {
    /// When false, files flagged `hiddenCryptoFile` get no record.
    bool areHiddenCryptoFilesCacheable = false;
    /// The signed-in account's key pair at the time of the call; none (or an
    /// empty function) when there is none.
    std::function<std::shared_ptr<const crypto::KeyPair>()> userKeyPair;

    caching::CacheableDirectory cacheableRepresentation(const KorvanaDirectory& directory) const;
    /// None for a hidden crypto file unless such files are cacheable.
    std::optional<caching::CacheableFile> cacheableRepresentation(const KorvanaFile& file) const;
    /// The record of a directory or a file; none, with an error logged, for
    /// any other item.
    std::optional<caching::CacheableBaseItem> cacheableRepresentation(const BasicItem& item) const;
    /// None when no field of the details is present.
    static std::optional<caching::CacheableImageDetails> cacheableRepresentation(const ImageDetails& details);
    /// The lifetime is stored in whole seconds (cut toward zero); the link
    /// itself ("uri") is not stored.
    static caching::CacheableShareDetails cacheableRepresentation(const ShareInfo& info);

    /// The directory of a record, under `parent` when given, else under a
    /// stand-in for the record's parent identifier (none without one). None
    /// for a record that cannot be used.
    std::shared_ptr<KorvanaDirectory> makeKorvanaDirectory(const caching::CacheableDirectory& record,
                                                           std::shared_ptr<KorvanaDirectory> parent,
                                                           const ItemContext& context) const;
    /// The file of a record, with its flags; parent as for directories.
    std::shared_ptr<KorvanaFile> makeKorvanaFile(const caching::CacheableFile& record,
                                                 std::shared_ptr<KorvanaDirectory> parent,
                                                 const ItemContext& context) const;
    static ImageDetails makeImageDetails(const caching::CacheableImageDetails& record);
    /// None without a record or for a status other than 0, 1 or 2.
    static std::optional<ShareInfo> makeShareInfo(const std::optional<caching::CacheableShareDetails>& record,
                                                  BasicItemType itemType,
                                                  const std::optional<Features::Sharing>& sharingDefaults);
    /// One item per usable record, in the records' order.
    std::vector<std::shared_ptr<InternalBasicItem>> convertIntoInternalBasicItems(
        const std::vector<caching::CacheableBaseItem>& records, const std::shared_ptr<KorvanaDirectory>& parent,
        const ItemContext& context) const;
};

} // namespace korvana::business
