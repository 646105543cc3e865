/*
 * Builds meta hashes for items as the server describes them. The factory make() validates the
 * input first, so a calculator exists only for an item that passed the requirements check, and
 * metaHash() then picks the file or the directory calculation. Both calculations go through the
 * shared detail functions, with the location set to remote.
 */
#include <KorvanaSync/hashes/RemoteItemMetaHashCalculator.h>

#include "MetaHashCalculation.h"

namespace korvana::sync {

namespace {

detail::MetaHashItem metaHashItem(const RemoteItemMetaHashInput& item)
{
    return {item.identifier, item.name, item.size, item.modificationTime, item.debugDescription,
            HashLocation::remote};
}

} // namespace

common::Result<RemoteItemMetaHashCalculator, HashError>
RemoteItemMetaHashCalculator::make(RemoteItemMetaHashInput remoteItem)
{
    if (auto checked =
            detail::checkMetaHashRequirements(remoteItem.type, remoteItem.name, remoteItem.nameHash, remoteItem.size);
        !checked) {
        return std::unexpected(checked.error());
    }
    // The dereference relies on the check above having passed. The name hash and the type are read
    // out before the return statement because remoteItem is moved from there, and the order in
    // which arguments are evaluated is not fixed.
    std::string nameHash = *remoteItem.nameHash;
    const bool isFile = remoteItem.type == ItemType::file;
    return RemoteItemMetaHashCalculator(std::move(remoteItem), std::move(nameHash), isFile);
}

std::shared_ptr<PersistableSingleLevelHash> RemoteItemMetaHashCalculator::metaHash() const
{
    if (isFile_) {
        auto hash = metaHashForFile();
        return hash ? std::make_shared<FileMetaHash>(std::move(*hash)) : nullptr;
    }
    auto hash = metaHashForDirectory();
    return hash ? std::make_shared<DirectoryMetaHash>(std::move(*hash)) : nullptr;
}

std::optional<FileMetaHash> RemoteItemMetaHashCalculator::metaHashForFile() const
{
    return detail::fileMetaHash(metaHashItem(remoteItem_), nameHash_);
}

std::optional<DirectoryMetaHash> RemoteItemMetaHashCalculator::metaHashForDirectory() const
{
    return detail::directoryMetaHash(metaHashItem(remoteItem_), nameHash_);
}

} // namespace korvana::sync
