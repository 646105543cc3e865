#pragma once

#include <KorvanaSync/persistence/PersistableSingleLevelHash.h>

#include <memory>
#include <string>

namespace korvana::sync {

/// One record of "single_level_hash": the meta hash of a directory.
/// A row read through this class gets the type `directoryMetaHash` whatever its type
/// column holds.
class DirectoryMetaHash final : public PersistableSingleLevelHash {
public:
    DirectoryMetaHash(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString)
        : PersistableSingleLevelHash("DirectoryMetaHash", HashType::directoryMetaHash, false, std::move(itemIdentifier), location,
                                     std::move(hashString))
    {
    }

    static std::shared_ptr<DirectoryMetaHash> fromRow(const platform::Row& row)
    {
        auto values = persistence_detail::readSingleLevelHashRow(row);
        return std::make_shared<DirectoryMetaHash>(std::move(values.itemIdentifier), values.location, std::move(values.hash));
    }
};

} // namespace korvana::sync
