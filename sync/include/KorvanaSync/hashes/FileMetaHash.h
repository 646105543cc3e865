#pragma once

#include <KorvanaSync/persistence/PersistableSingleLevelHash.h>

#include <memory>
#include <string>

namespace korvana::sync {

/// One record of "single_level_hash": the meta hash of a file.
/// A row read through this class gets the type `fileMetaHash` whatever its type
/// column holds.
class FileMetaHash final : public PersistableSingleLevelHash {
public:
    FileMetaHash(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString)
        : PersistableSingleLevelHash("FileMetaHash", HashType::fileMetaHash, false, std::move(itemIdentifier), location,
                                     std::move(hashString))
    {
    }

    static std::shared_ptr<FileMetaHash> fromRow(const platform::Row& row)
    {
        auto values = persistence_detail::readSingleLevelHashRow(row);
        return std::make_shared<FileMetaHash>(std::move(values.itemIdentifier), values.location, std::move(values.hash));
    }
};

} // namespace korvana::sync
