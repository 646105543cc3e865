#pragma once

#include <KorvanaSync/persistence/PersistableSingleLevelHash.h>

#include <memory>
#include <string>

namespace korvana::sync {

/// One record of "single_level_hash": the content hash of a directory, over its children's hashes.
/// A row read through this class gets the type `directoryContentHash` whatever its type
/// column holds.
class DirectoryContentHash final : public PersistableSingleLevelHash {
public:
    DirectoryContentHash(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString)
        : PersistableSingleLevelHash("DirectoryContentHash", HashType::directoryContentHash, true, std::move(itemIdentifier), location,
                                     std::move(hashString))
    {
    }

    static std::shared_ptr<DirectoryContentHash> fromRow(const platform::Row& row)
    {
        auto values = persistence_detail::readSingleLevelHashRow(row);
        return std::make_shared<DirectoryContentHash>(std::move(values.itemIdentifier), values.location, std::move(values.hash));
    }
};

} // namespace korvana::sync
