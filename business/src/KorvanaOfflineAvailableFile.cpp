/*
 * Represents a file kept for offline use as a business item, built from its cache record instead
 * of a server answer. The make function translates the record into metadata, a name and an
 * identifier, and the locator handed in is later asked where the data lies. Equality and hashing
 * rest on the same identity fields.
 */
#include <KorvanaBusiness/KorvanaOfflineAvailableFile.h>
#include <KorvanaBusiness/OfflineStorageLocator.h>

#include <KorvanaCaching/CacheableOfflineFile.h>

#include "HashCombine.h"

#include <chrono>
#include <functional>

namespace korvana::business {

KorvanaOfflineAvailableFile::KorvanaOfflineAvailableFile(ItemIdentifier identifier, ItemNameComponents name,
                                                         KorvanaMetaData metaData, std::string mimeType,
                                                         std::shared_ptr<const OfflineStorageLocator> locator)
    : BasicItem(std::move(identifier), nullptr, std::move(name), std::move(metaData)),
      mimeType_(std::move(mimeType)),
      locator_(std::move(locator))
{
}

std::shared_ptr<KorvanaOfflineAvailableFile> KorvanaOfflineAvailableFile::make(
    const caching::CacheableOfflineFile& record, std::shared_ptr<const OfflineStorageLocator> locator)
{
    KorvanaMetaData metaData;
    // Metadata holds whole seconds; floor rounds toward the past, also before 1970, so -0.5 s
    // becomes -1 s.
    metaData.modificationDate = std::chrono::floor<std::chrono::seconds>(record.modificationDate());
    metaData.size = record.size();
    // Permissions do not come from the record: the item is always readable and writable.
    metaData.permissions = AccessPermission{true, true};
    metaData.itemHashContainer = ItemHashContainer{record.metaHash(), std::nullopt, record.contentHash(),
                                                   record.nameHash()};
    return std::shared_ptr<KorvanaOfflineAvailableFile>(new KorvanaOfflineAvailableFile(
        ItemIdentifier{record.identifier()}, ItemNameComponents(record.name(), BasicItemType::file),
        std::move(metaData), record.mimeType(), std::move(locator)));
}

std::optional<std::filesystem::path> KorvanaOfflineAvailableFile::offlineDataURL() const
{
    // Without a locator there is no path to give, so callers must handle an empty result.
    if (!locator_) {
        return std::nullopt;
    }
    return locator_->storageURL(identifier(), false);
}

std::size_t KorvanaOfflineAvailableFile::hashValue() const noexcept
{
    // Uses exactly the fields isEqual compares, so equal items hash equally. A field added to one
    // must be added to the other.
    std::size_t seed = 0;
    combineHash(seed, std::hash<std::string>{}(identifier().value));
    combineHash(seed, std::hash<std::string>{}(mimeType_));
    combineHash(seed, std::hash<std::string>{}(plainName_.fullName));
    return seed;
}

std::string KorvanaOfflineAvailableFile::debugDescription() const
{
    return "<KorvanaOfflineAvailableFile: Identifier=" + identifier().value + ", Name=" + plainName_.fullName +
           ", MimeType=" + mimeType_ + ">";
}

bool KorvanaOfflineAvailableFile::isEqual(const BasicItem& other) const
{
    // An item of another class is never equal, whatever its identifier. Size, dates and hashes are
    // not compared, so two states of one file count as equal.
    const auto* file = dynamic_cast<const KorvanaOfflineAvailableFile*>(&other);
    return file != nullptr && identifier() == file->identifier() && mimeType_ == file->mimeType_ &&
           plainName_.fullName == file->plainName_.fullName;
}

} // namespace korvana::business
