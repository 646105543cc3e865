/*
 * Builds the meta hash of a local item from its own fields and the name hash of its remote item.
 * make() checks the inputs first, so metaHash() can choose between file and directory by one flag.
 * Both paths hand a MetaHashItem to the shared detail functions, and a hash that cannot be built
 * comes back as null.
 */
#include <KorvanaSync/hashes/LocalItemMetaHashCalculator.h>

#include "MetaHashCalculation.h"

namespace korvana::sync {

namespace {

detail::MetaHashItem metaHashItem(const LocalItem& item, const std::string& description)
{
    // The result refers to the item's identifier and to description without owning them, so both
    // must outlive it.
    return {item.identifier(), item.name(), item.size(), item.modificationTime(), description, HashLocation::local};
}

} // namespace

common::Result<LocalItemMetaHashCalculator, HashError>
LocalItemMetaHashCalculator::make(LocalItem localItem, const RemoteItemMetaHashInput& remoteItem)
{
    if (auto checked = detail::checkMetaHashRequirements(localItem.type(), localItem.debugDescription(),
                                                         remoteItem.nameHash, localItem.size());
        !checked) {
        return std::unexpected(checked.error());
    }
    // Read before localItem is moved from in the next statement.
    const bool isFile = localItem.type() == ItemType::file;
    return LocalItemMetaHashCalculator(std::move(localItem), *remoteItem.nameHash, isFile);
}

std::shared_ptr<PersistableSingleLevelHash> LocalItemMetaHashCalculator::metaHash() const
{
    if (isFile_) {
        auto hash = metaHashForFile();
        return hash ? std::make_shared<FileMetaHash>(std::move(*hash)) : nullptr;
    }
    auto hash = metaHashForDirectory();
    return hash ? std::make_shared<DirectoryMetaHash>(std::move(*hash)) : nullptr;
}

std::optional<FileMetaHash> LocalItemMetaHashCalculator::metaHashForFile() const
{
    // Kept in a named variable because MetaHashItem holds only a view of it.
    const std::string description = localItem_.debugDescription();
    return detail::fileMetaHash(metaHashItem(localItem_, description), nameHash_);
}

std::optional<DirectoryMetaHash> LocalItemMetaHashCalculator::metaHashForDirectory() const
{
    const std::string description = localItem_.debugDescription();
    return detail::directoryMetaHash(metaHashItem(localItem_, description), nameHash_);
}

} // namespace korvana::sync
