/*
 * Translates directories, files, share details and image details into cache records and back. On
 * the way out, an encrypted item's key is exported under its parent's key, or under the account
 * key pair for the top-level directory, and is stored beside both its decrypted and its stored
 * name. On the way back, the item is first built from its stored name and metadata, and its crypto
 * information is then rebuilt from that key. This needs the parent's crypto information, so
 * parents must be restored before their children. The factories at the end pick the converter from
 * the item services and check the record's kind.
 */
#include <KorvanaBusiness/BusinessLog.h>
#include <KorvanaBusiness/ImageDetails.h>
#include <KorvanaBusiness/KorvanaCacheableItemConverter.h>
#include <KorvanaBusiness/KorvanaItems.h>
#include <KorvanaBusiness/ShareInfo.h>

#include <KorvanaCaching/CacheableBaseItem.h>
#include <KorvanaCaching/CacheableDirectory.h>
#include <KorvanaCaching/CacheableFile.h>
#include <KorvanaCaching/CacheableImageDetails.h>
#include <KorvanaCaching/CacheableShareDetails.h>

#include <KorvanaCrypto/CryptoDirectoryInfoHelper.h>
#include <KorvanaCrypto/CryptoItemInfo.h>
#include <KorvanaCrypto/Key.h>
#include <KorvanaCrypto/KeyPair.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace korvana::business {

namespace {

using caching::Date;
using std::chrono::sys_seconds;

// A record date and a metadata date are the same instant at different
// resolutions; a metadata date beyond what the cache's clock can hold (a
// hostile "mtime") is clamped rather than overflowing.
Date toRecordDate(sys_seconds seconds)
{
    // The limit is in whole seconds, rounded down, so multiplying it back into the clock's ticks
    // still fits. With a 64-bit nanosecond clock, for example, it would be 9223372036 seconds.
    constexpr auto limit = std::chrono::floor<std::chrono::seconds>(Date::max()).time_since_epoch().count();
    // The clamp has to come before the cast to the clock's duration, because the cast is where a
    // large count would overflow.
    const auto count = std::clamp<std::int64_t>(seconds.time_since_epoch().count(), -limit, limit);
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(count)));
}

// Rounds down rather than toward zero, so dates before 1970 follow the same rule as later ones:
// 1.9 s becomes 1 and -0.5 s becomes -1. A whole-second date within the clamp range survives the
// round trip unchanged.
sys_seconds fromRecordDate(Date date)
{
    return std::chrono::floor<std::chrono::seconds>(date);
}

// Names the server hands out never contain these; a record that does was not
// written by this converter.
bool isUsableName(const std::string& name)
{
    // Both the stored and the decrypted name go through this check before an item is built. An
    // empty name passes it.
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The record of a directory or a file, read field by field in place (a
// listing reads thousands: none is copied whole).
template <class Record>
KorvanaMetaData metaDataOf(const Record& record, std::optional<std::string> metaOnlyHash)
{
    // The meta-only hash is a parameter because file records are written without one: the
    // directory caller passes the record's value, the file caller passes nothing.
    KorvanaMetaData metaData;
    metaData.modificationDate = fromRecordDate(record.modificationDate());
    metaData.size = record.size();
    // Bit 0 fills the first permission and bit 1 the second, so 3 grants both, 1 only the first
    // and 0 neither. Higher bits are ignored.
    metaData.permissions = AccessPermission{(record.permissions() & 1) != 0, (record.permissions() & 2) != 0};
    metaData.itemHashContainer =
        ItemHashContainer::make(record.metaHash(), record.contentHash(), record.nameHash(), std::move(metaOnlyHash));
    return metaData;
}

// A parent supplied by the caller wins over the identifier in the record. Passing the real parent
// matters for encrypted children, since their keys are opened with the crypto information that
// this object carries.
template <class Record>
std::shared_ptr<KorvanaDirectory> parentOf(const Record& record, std::shared_ptr<KorvanaDirectory> parent,
                                           const ItemContext& context)
{
    if (parent) {
        return parent;
    }
    // With no parent at hand, a stub carrying just the recorded identifier keeps the link to the
    // parent. Null is left for records that name no parent at all.
    if (record.parentIdentifier()) {
        return KorvanaDirectory::stub(ItemIdentifier{*record.parentIdentifier()}, context);
    }
    return nullptr;
}

/// The parent's crypto information, when the parent is an encrypted
/// directory whose information is known.
std::shared_ptr<crypto::CryptoDirectoryInfo> parentCryptoInfo(const InternalBasicItem& item)
{
    // Null covers two cases alike: no parent, and a parent without crypto information. Callers
    // that must tell them apart also ask isTopLevel.
    const auto& parent = item.parentDirectory();
    return parent ? parent->cryptoItemInfo() : nullptr;
}

/// The item's key exported under its parent's key, for its decrypted name.
std::optional<caching::Data> exportedKey(const std::shared_ptr<crypto::CryptoItemInfo>& info,
                                         const InternalBasicItem& item)
{
    const auto parentInfo = parentCryptoInfo(item);
    // Missing crypto information on either side becomes a null key here, so the one test below
    // covers all the incomplete cases.
    const auto key = info ? info->key() : nullptr;
    const auto parentKey = parentInfo ? parentInfo->key() : nullptr;
    if (!key || !parentKey) {
        return std::nullopt;
    }
    // The export is tied to the full decrypted name, which is also what the record stores as its
    // name. Reading back passes that same name to makeFromKeyData, so the two must stay in step.
    auto exported = key->exportData(*parentKey, ItemNameComponents(info->decryptedName(), item.itemType()).fullName);
    // A failed export is not logged here. The directory conversion reports a missing key itself,
    // while a file record is simply written without one.
    if (!exported) {
        return std::nullopt;
    }
    return std::move(*exported);
}

/// The account's top-level encrypted directory: encrypted without an
/// encrypted parent (the account's crypto helper knew it by its name).
bool isTopLevel(const KorvanaDirectory& directory)
{
    const auto& parent = directory.parentDirectory();
    // True for an encrypted directory with no parent or with a plain one. An encrypted parent
    // whose crypto information is unknown gives false, so such a child is not mistaken for the top
    // level and sealed with the account's key pair.
    return directory.isEncrypted() && !(parent && parent->isEncrypted());
}

/// The top-level directory's key sealed with the account's key pair, for its
/// decrypted name and its stored (random) name.
std::optional<caching::Data> topLevelKey(const crypto::CryptoItemInfo& info,
                                         const std::shared_ptr<const crypto::KeyPair>& keyPair)
{
    const auto key = info.key();
    if (!key || !keyPair) {
        return std::nullopt;
    }
    // Unlike exportedKey, this binds the key to two names, the decrypted one and the encrypted
    // one, and uses the account's key pair because no parent key exists at this level.
    auto exported = key->exportAsTopLevelData(
        *keyPair, ItemNameComponents(info.decryptedName(), BasicItemType::directory).fullName, info.encryptedName());
    if (!exported) {
        BusinessLog::channel(BusinessLogChannel::crypto).error("directory key export error: " +
                                                               exported.error().description());
        return std::nullopt;
    }
    return std::move(*exported);
}

// Logs leave the machine in error reports: an encrypted item is named in
// them by its identifier alone, never by its names or path.
template <class Record>
std::string recordDescription(const Record& record, caching::ItemType type)
{
    // The path is added for unencrypted records only. Works for directory, file and base records
    // alike, as it needs just an identifier, an encryption flag and a path.
    return "<cached " + std::string(type == caching::ItemType::directory ? "directory" : "file") +
           ": Identifier=" + record.identifier() + (record.isEncrypted() ? "" : ", Path=" + record.path()) + ">";
}

std::string recordDescription(const caching::CacheableBaseItem& record)
{
    return recordDescription(record, record.itemType());
}

std::string itemDescription(const BasicItem& item)
{
    // A failed cast means the encryption state cannot be asked, so the item is treated like an
    // encrypted one and described by its identifier alone.
    const auto* internal = dynamic_cast<const InternalBasicItem*>(&item);
    if (internal != nullptr && !internal->isEncrypted()) {
        return item.debugDescription();
    }
    return "<encrypted or unknown item: Identifier=" + item.identifier().value + ">";
}

} // namespace

// ----------------------------------------------------------- item to record

caching::CacheableDirectory KorvanaCacheableItemConverter::cacheableRepresentation(
    const KorvanaDirectory& directory) const
{
    // Builds a record even when the key cannot be exported. Such an encrypted directory is stored
    // without a key, and makeKorvanaDirectory later marks it with a cryptoKeyMatch error.
    const auto& metaData = directory.metaData();
    const auto& hashes = metaData.itemHashContainer;
    const auto info = directory.cryptoItemInfo();
    std::optional<caching::Data> key;
    if (directory.isEncrypted() && info) {
        // The parent's key is preferred, and the account's key pair serves just the top level. An
        // encrypted parent without known information matches neither branch, so the key stays
        // empty and the error below is logged.
        if (parentCryptoInfo(directory)) {
            key = exportedKey(info, directory);
        } else if (isTopLevel(directory)) {
            // The key pair provider may be unset. The null passed on in that case makes
            // topLevelKey return no key.
            key = topLevelKey(*info, userKeyPair ? userKeyPair() : nullptr);
        }
        if (!key) {
            BusinessLog::channel(BusinessLogChannel::crypto).error("unable to export directory key");
        }
    }
    const auto shareInfo = directory.shareInfo();
    // Two names go into the record: the plain name, which is the stored one, and the decrypted
    // name. Without crypto information both hold the plain name, so a plain directory named "docs"
    // is recorded as "docs" twice.
    return caching::CacheableDirectory(
        directory.identifier().value,
        directory.parentDirectory() ? std::optional(directory.parentDirectory()->identifier().value) : std::nullopt,
        hashes ? std::optional(hashes->metadataHash) : std::nullopt,
        hashes ? std::optional(hashes->contentHash) : std::nullopt,
        hashes ? std::optional(hashes->nameHash) : std::nullopt, directory.plainName().fullName,
        info ? info->overflowData() : std::nullopt, toRecordDate(metaData.modificationDate),
        info ? ItemNameComponents(info->decryptedName(), BasicItemType::directory).fullName
             : directory.plainName().fullName,
        *directory.path(), metaData.permissions.octalRepresentation(),
        shareInfo ? std::optional(cacheableRepresentation(*shareInfo)) : std::nullopt, metaData.size,
        directory.isEncrypted(), std::move(key), hashes ? hashes->metaOnlyHash : std::nullopt, directory.itemCount());
}

std::optional<caching::CacheableFile> KorvanaCacheableItemConverter::cacheableRepresentation(
    const KorvanaFile& file) const
{
    // Hidden crypto files are left out unless the converter is set to cache them. The empty result
    // means "deliberately not cached" and is not an error.
    if (!areHiddenCryptoFilesCacheable && file.flags().contains(FileFlags::hiddenCryptoFileBit)) {
        return std::nullopt;
    }
    const auto& metaData = file.metaData();
    const auto& hashes = metaData.itemHashContainer;
    const auto info = file.cryptoItemInfo();
    const auto imageDetails = file.imageDetails();
    const auto shareInfo = file.shareInfo();
    // The key is exported only for an encrypted file with known crypto information; otherwise the
    // record is written without one. As with directories, the plain name is the stored name and
    // the other is the decrypted name when it is known.
    return caching::CacheableFile(
        file.identifier().value,
        file.parentDirectory() ? std::optional(file.parentDirectory()->identifier().value) : std::nullopt,
        hashes ? std::optional(hashes->metadataHash) : std::nullopt,
        hashes ? std::optional(hashes->contentHash) : std::nullopt,
        hashes ? std::optional(hashes->nameHash) : std::nullopt, file.plainName().fullName,
        info ? info->overflowData() : std::nullopt, toRecordDate(metaData.modificationDate),
        info ? ItemNameComponents(info->decryptedName(), BasicItemType::file).fullName : file.plainName().fullName,
        file.path().value_or(""), metaData.permissions.octalRepresentation(),
        shareInfo ? std::optional(cacheableRepresentation(*shareInfo)) : std::nullopt, metaData.size,
        file.isEncrypted(), file.mimeType(), file.isEncrypted() && info ? exportedKey(info, file) : std::nullopt,
        imageDetails ? cacheableRepresentation(*imageDetails) : std::nullopt, file.flags().rawValue);
}

std::optional<caching::CacheableBaseItem> KorvanaCacheableItemConverter::cacheableRepresentation(
    const BasicItem& item) const
{
    // Tries the two kinds that have a record type. An item that is neither is logged and yields
    // nothing.
    if (const auto* directory = dynamic_cast<const KorvanaDirectory*>(&item)) {
        return caching::CacheableBaseItem(cacheableRepresentation(*directory));
    }
    if (const auto* file = dynamic_cast<const KorvanaFile*>(&item)) {
        if (auto record = cacheableRepresentation(*file)) {
            return caching::CacheableBaseItem(std::move(*record));
        }
        // A file withheld by the hidden-file rule ends here quietly, without reaching the error
        // log below.
        return std::nullopt;
    }
    BusinessLog::channel(BusinessLogChannel::caching)
        .error("Failed to convert BasicItem to cacheable directory or file " + itemDescription(item));
    return std::nullopt;
}

std::optional<caching::CacheableImageDetails> KorvanaCacheableItemConverter::cacheableRepresentation(
    const ImageDetails& details)
{
    // Arguments go by position and their order is uneven: the EXIF height comes before the EXIF
    // width, but the image width comes before the image height. Swapping neighbours of the same
    // type would still compile.
    return caching::CacheableImageDetails::make(
        details.dateTimeOriginal, details.make, details.model, details.aperture, details.bitsPerSample,
        details.exifImageHeight, details.exifImageWidth, details.exposureTime, details.focalLength,
        details.gpsAltitude, details.gpsLatitude, details.gpsLongitude, details.iso, details.orientation,
        details.resolutionUnit, details.imageWidth, details.imageHeight, details.xResolution, details.yResolution);
}

caching::CacheableShareDetails KorvanaCacheableItemConverter::cacheableRepresentation(const ShareInfo& info)
{
    // Cut toward zero; a lifetime that is not finite or does not fit is
    // stored as the nearest value that does (none for NaN).
    std::int64_t ttl = 0;
    // Casting a double outside the 64-bit range is undefined, so the value is clamped first. The
    // limit of 9.2e18 lies just under 2^63, about 9.223e18. A lifetime of 3.9 is stored as 3, and
    // -3.9 as -3.
    if (std::isfinite(info.ttl)) {
        constexpr double limit = 9.2e18;
        ttl = static_cast<std::int64_t>(std::trunc(std::clamp(info.ttl, -limit, limit)));
    } else if (!std::isnan(info.ttl)) {
        ttl = info.ttl > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    // An absent expiry is stored as the start of 1970, which no real share
    // link carries, and read back as absent.
    const Date validUntil = info.validUntil ? toRecordDate(sys_seconds(std::chrono::seconds(*info.validUntil))) : Date{};
    // Of the permissions only the writable flag is kept; makeShareInfo sets the other one to true
    // when reading back.
    return caching::CacheableShareDetails(info.identifier, validUntil, info.maxDownloads, info.remainingDownloads,
                                          info.downloadCount, info.hasPassword, static_cast<std::int64_t>(info.status),
                                          ttl, info.permissions.isWritable, info.path);
}

// ----------------------------------------------------------- record to item

std::shared_ptr<KorvanaDirectory> KorvanaCacheableItemConverter::makeKorvanaDirectory(
    const caching::CacheableDirectory& record, std::shared_ptr<KorvanaDirectory> parent,
    const ItemContext& context) const
{
    // A lambda, so the description is built only on the paths that log it.
    const auto describe = [&record] { return recordDescription(record, caching::ItemType::directory); };
    // Both names are checked before anything is built, and null tells the caller to drop the
    // record.
    if (!isUsableName(record.plainName()) || !isUsableName(record.name())) {
        BusinessLog::channel(BusinessLogChannel::caching).error("unusable cached directory " + describe());
        return nullptr;
    }
    // -1 stands for an unknown member count; nothing below it means anything.
    const auto itemCount = std::max<std::int64_t>(record.itemCount(), -1);
    auto directory = KorvanaDirectory::make(ItemIdentifier{record.identifier()}, parentOf(record, std::move(parent), context),
                                            record.plainName(), record.path(), itemCount,
                                            metaDataOf(record, record.metaOnlyHash()),
                                            context);
    directory->setShareInfo(makeShareInfo(record.shareDetails(), BasicItemType::directory, context.sharingDefaults));
    // Everything below concerns keys, so a plain directory is complete at this point.
    if (!directory->isEncrypted()) {
        return directory;
    }
    const auto& keyData = record.metaDataEncryptionKey();
    if (!keyData) {
        BusinessLog::channel(BusinessLogChannel::crypto)
            .warning("Encrypted directory from cache: metaDataEncryptionKey is nil in " + describe());
        // The directory is still returned, with the error attached, so it keeps its place in the
        // listing although its key is missing.
        directory->setError(BusinessError::plain(BusinessError::Kind::cryptoKeyMatch));
        return directory;
    }
    const auto& type = context.cryptoDirectoryInfoType;
    // A known parent settles the matter: whether or not the key opens, the function returns here
    // and does not go on to try the account's key pair.
    if (const auto parentInfo = parentCryptoInfo(*directory)) {
        if (type) {
            // Takes the decrypted name first and the stored name second, matching the name the key
            // was exported under.
            auto info = type->makeFromKeyData(*keyData, record.name(), directory->plainName().fullName,
                                              record.overflowData(), *parentInfo);
            if (info) {
                directory->setCryptoItemInfo(std::dynamic_pointer_cast<crypto::CryptoDirectoryInfo>(*info));
            }
        }
        return directory;
    }
    // The top-level directory opens with the account's key pair. Without it,
    // or when the key does not open, it keeps no crypto information and is
    // fetched again by the next listing.
    const auto keyPair = userKeyPair ? userKeyPair() : nullptr;
    // Four conditions must hold: a key pair, a crypto type in the context, a directory without an
    // encrypted parent, and a stored name the crypto type accepts as a root directory. The
    // structural test alone would also admit other encrypted directories below a plain parent.
    if (keyPair && type && isTopLevel(*directory) && type->isRootDirectory(directory->plainName().fullName)) {
        if (auto info = type->topLevelDirectoryInfo(directory->plainName().fullName, *keyPair, *keyData)) {
            directory->setCryptoItemInfo(std::move(*info));
        }
    }
    return directory;
}

std::shared_ptr<KorvanaFile> KorvanaCacheableItemConverter::makeKorvanaFile(const caching::CacheableFile& record,
                                                                            std::shared_ptr<KorvanaDirectory> parent,
                                                                            const ItemContext& context) const
{
    // Same rule as for directories: one unusable name, stored or decrypted, rejects the whole
    // record with null.
    if (!isUsableName(record.plainName()) || !isUsableName(record.name())) {
        BusinessLog::channel(BusinessLogChannel::caching)
            .error("unusable cached file " + recordDescription(record, caching::ItemType::file));
        return nullptr;
    }
    // The record's name is the decrypted one for an encrypted file; until
    // its crypto information is back the file is known by its stored name
    // (for a plain file the two are the same).
    auto file = KorvanaFile::make(ItemIdentifier{record.identifier()}, parentOf(record, std::move(parent), context),
                                  record.plainName(), record.mimeType(),
                                  metaDataOf(record, std::nullopt), context);
    file->setShareInfo(makeShareInfo(record.shareDetails(), BasicItemType::file, context.sharingDefaults));
    if (record.imageDetails()) {
        // Image details that hold no values are dropped, so the file does not report an empty set
        // as if it had details.
        file->setImageDetails(makeImageDetails(*record.imageDetails()).orNilIfEmpty());
    }
    if (file->isEncrypted()) {
        auto& log = BusinessLog::channel(BusinessLogChannel::crypto);
        const auto parentInfo = parentCryptoInfo(*file);
        const auto& keyData = record.contentEncryptionKey();
        // Both the stored key and the parent's crypto information are needed to open the file. If
        // either is missing, the file is returned all the same, known by its stored name and
        // without crypto information.
        if (!keyData || !parentInfo) {
            log.warning("Encrypted file from CACHE: incomplete infos " + itemDescription(*file));
        } else {
            // The record's name is the decrypted one, its plain name the
            // stored one. Information that cannot be built leaves the file
            // to be fetched again.
            if (context.cryptoFileInfoType) {
                auto info = context.cryptoFileInfoType->makeFromKeyData(*keyData, record.name(), record.plainName(),
                                                                        record.overflowData(), *parentInfo);
                if (info) {
                    file->setCryptoItemInfo(std::move(*info));
                }
            }
            log.debug("Encrypted file created from CACHE: " + itemDescription(*file));
        }
    }
    // Restores the raw bits as they were written, including the one that marks hidden crypto
    // files, so a later conversion to a record applies the same filter.
    file->setFlags(FileFlags{record.flags()});
    return file;
}

// Copies field by field by name, so the uneven argument order of the writing side plays no part
// here. Some names differ: the record's maker, width and height become make, imageWidth and
// imageHeight.
ImageDetails KorvanaCacheableItemConverter::makeImageDetails(const caching::CacheableImageDetails& record)
{
    ImageDetails details;
    details.aperture = record.aperture();
    details.bitsPerSample = record.bitsPerSample();
    details.dateTimeOriginal = record.dateTimeOriginal();
    details.exifImageWidth = record.exifImageWidth();
    details.exifImageHeight = record.exifImageHeight();
    details.exposureTime = record.exposureTime();
    details.focalLength = record.focalLength();
    details.gpsAltitude = record.gpsAltitude();
    details.gpsLatitude = record.gpsLatitude();
    details.gpsLongitude = record.gpsLongitude();
    details.iso = record.iso();
    details.imageWidth = record.width();
    details.imageHeight = record.height();
    details.make = record.maker();
    details.model = record.model();
    details.orientation = record.orientation();
    details.resolutionUnit = record.resolutionUnit();
    details.xResolution = record.xResolution();
    details.yResolution = record.yResolution();
    return details;
}

std::optional<ShareInfo> KorvanaCacheableItemConverter::makeShareInfo(
    const std::optional<caching::CacheableShareDetails>& record, BasicItemType itemType,
    const std::optional<Features::Sharing>& sharingDefaults)
{
    // The status is checked before it is cast to the enum. Values 0 to 2 are accepted; with 3 or
    // -1 the item gets no share information at all, rather than a share in an undefined state.
    if (!record || record->status() < 0 || record->status() > 2) {
        return std::nullopt;
    }
    ShareInfo info;
    info.identifier = record->identifier();
    info.itemType = itemType;
    info.status = static_cast<ShareStatus>(record->status());
    // The fraction cut off when writing does not come back: a lifetime of 3.9 returns as 3.0. An
    // infinite one returns as a very large finite number, about 9.22e18.
    info.ttl = static_cast<double>(record->ttl());
    // The default date marks "no expiry", so validUntil is left unset for it. Other dates become
    // whole seconds since 1970.
    if (record->validUntilDate() != Date{}) {
        info.validUntil = fromRecordDate(record->validUntilDate()).time_since_epoch().count();
    }
    info.maxDownloads = record->maxDownloads();
    info.remainingDownloads = record->remainingDownloads();
    info.downloadCount = record->performedDownloads();
    info.hasPassword = record->isPasswordProtected();
    // Only the writable flag was recorded, so the first permission is taken as granted.
    info.permissions = AccessPermission{true, record->isWriteable()};
    info.path = record->path();
    // The sharing defaults are not part of the record; they come from the current context.
    info.sharingDefaults = sharingDefaults;
    return info;
}

// Keeps the order of the records but may return fewer items, so an index into the result need not
// match one into the input. All items share the given parent, whose crypto information should
// already be set if they are encrypted.
std::vector<std::shared_ptr<InternalBasicItem>> KorvanaCacheableItemConverter::convertIntoInternalBasicItems(
    const std::vector<caching::CacheableBaseItem>& records, const std::shared_ptr<KorvanaDirectory>& parent,
    const ItemContext& context) const
{
    std::vector<std::shared_ptr<InternalBasicItem>> items;
    items.reserve(records.size());
    for (const auto& record : records) {
        std::shared_ptr<InternalBasicItem> item;
        if (const auto* file = record.file()) {
            item = makeKorvanaFile(*file, parent, context);
        } else if (const auto* directory = record.directory()) {
            item = makeKorvanaDirectory(*directory, parent, context);
        }
        // Null stands for a record rejected for its names or one that holds neither a file nor a
        // directory. Skipping it lets the rest of the listing load.
        if (item) {
            items.push_back(std::move(item));
        }
    }
    return items;
}

// ---------------------------------------------------- the items' own side

namespace {

// Falls back to a default-constructed converter when there are no services or none is configured.
// Returned by value, so the caller's converter does not depend on the services object staying
// alive.
KorvanaCacheableItemConverter converterOf(const std::shared_ptr<const ItemServices>& services)
{
    return services && services->cacheableItemConverter ? *services->cacheableItemConverter
                                                        : KorvanaCacheableItemConverter{};
}

void logWrongKind(const caching::CacheableBaseItem& record, std::string_view expected)
{
    BusinessLog::channel(BusinessLogChannel::caching)
        .error(recordDescription(record) + " does not conform to " + std::string(expected));
}

} // namespace

// Null has two causes: a record of another kind, or one whose names makeKorvanaDirectory rejects.
// Both are logged.
std::shared_ptr<KorvanaDirectory> KorvanaDirectory::make(const caching::CacheableBaseItem& record,
                                                         std::shared_ptr<KorvanaDirectory> parent,
                                                         const ItemContext& context)
{
    const auto* directory = record.directory();
    if (directory == nullptr) {
        logWrongKind(record, "CacheableDirectory");
        return nullptr;
    }
    return converterOf(context.services).makeKorvanaDirectory(*directory, std::move(parent), context);
}

std::optional<caching::CacheableBaseItem> KorvanaDirectory::cacheableRepresentation() const
{
    // A directory is not filtered, so this result holds a value. The optional return type has its
    // use on the file side, where a record can be withheld.
    return caching::CacheableBaseItem(converterOf(services()).cacheableRepresentation(*this));
}

std::shared_ptr<KorvanaFile> KorvanaFile::make(const caching::CacheableBaseItem& record,
                                               std::shared_ptr<KorvanaDirectory> parent, const ItemContext& context)
{
    // Asks for the file part of the record; a directory record gives null here and is logged as
    // the wrong kind.
    const auto* file = record.file();
    if (file == nullptr) {
        logWrongKind(record, "CacheableFile");
        return nullptr;
    }
    return converterOf(context.services).makeKorvanaFile(*file, std::move(parent), context);
}

std::optional<caching::CacheableBaseItem> KorvanaFile::cacheableRepresentation() const
{
    auto record = converterOf(services()).cacheableRepresentation(*this);
    // Passes on the converter's decision not to cache a hidden crypto file, so callers must expect
    // an empty result for a valid file.
    if (!record) {
        return std::nullopt;
    }
    return caching::CacheableBaseItem(std::move(*record));
}

} // namespace korvana::business
