/*
 * Checks what a meta hash needs and builds the hash of a file or a directory from a MetaHashItem.
 * An unmet requirement is returned as a HashError, whereas a builder that gets no hash returns an
 * empty optional, so its caller learns that there is none but not why.
 */
#include "MetaHashCalculation.h"

#include "HashRecordSupport.h"

#include <KorvanaSync/core/SyncLog.h>

#include <string>

namespace korvana::sync::detail {

common::Result<void, HashError> checkMetaHashRequirements(ItemType type, std::string_view itemText,
                                                          const std::optional<std::string>& nameHash,
                                                          const std::optional<std::int64_t>& size)
{
    // Tested first, so an item of unknown type that also lacks a name hash is reported for its
    // type.
    if (type != ItemType::file && type != ItemType::directory) {
        return std::unexpected(HashError::unfulfilledRequirement(
            "Trying to calculate metaHash for an unknown item type " + std::string(itemText)));
    }
    if (!nameHash) {
        return std::unexpected(HashError::unfulfilledRequirement("Trying to calculate metaHash without nameHash"));
    }
    // A directory passes without a size, as its hash takes none. A file of size 0 passes too: only
    // an absent size fails.
    if (type == ItemType::file && !size) {
        return std::unexpected(
            HashError::unfulfilledRequirement("Trying to calculate metaHash for a file without its size"));
    }
    return {};
}

std::optional<FileMetaHash> fileMetaHash(const MetaHashItem& item, const std::string& nameHash)
{
    // The size is dereferenced below, so an absent one has to end here.
    if (!item.size) {
        SyncLog::hash()->warning("Tried to calculate metaHash without a size. Item: {}.", item.debugDescription);
        return std::nullopt;
    }
    // A failure only means there is no hash; the debug line below shows it.
    auto hash = FileMetaHash::make(item.identifier, nameHash, item.modificationTime, *item.size, item.location);
    // Runs before hash is moved from, and also after a failure, which is logged as nil. Only the
    // logged name hash is lowercased; make() gets it as passed.
    SyncLog::metaHashCalculation()->debug("{} ({}): metaHash {} from nameHash {}, size {}, modifiedTime {}",
                                          item.name, item.identifier.string(),
                                          hash ? hash->string() : std::string("nil"), detail::lowercased(nameHash),
                                          *item.size, common::secondsSince1970(item.modificationTime));
    return common::resultValue(std::move(hash));
}

std::optional<DirectoryMetaHash> directoryMetaHash(const MetaHashItem& item, const std::string& nameHash)
{
    // The size is not passed on, so a change of item.size alone leaves these inputs the same.
    auto hash = DirectoryMetaHash::make(item.identifier, nameHash, item.modificationTime, item.location);
    SyncLog::metaHashCalculation()->debug("{} ({}): metaHash {} from nameHash {}, modifiedTime {}", item.name,
                                          item.identifier.string(), hash ? hash->string() : std::string("nil"),
                                          detail::lowercased(nameHash),
                                          common::secondsSince1970(item.modificationTime));
    return common::resultValue(std::move(hash));
}

} // namespace korvana::sync::detail
