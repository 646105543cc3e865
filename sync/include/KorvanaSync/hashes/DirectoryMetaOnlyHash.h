#pragma once

#include <KorvanaSync/persistence/PersistableSingleLevelHash.h>

#include <memory>
#include <string>

namespace korvana::sync {

/// One record of "single_level_hash": the meta-only hash of a directory.
/// A row read through this class gets the type `directoryMetaOnlyHash` whatever its type
/// column holds.
class DirectoryMetaOnlyHash final : public PersistableSingleLevelHash {
public:
    DirectoryMetaOnlyHash(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString)
        : PersistableSingleLevelHash("DirectoryMetaOnlyHash", HashType::directoryMetaOnlyHash, true, std::move(itemIdentifier), location,
                                     std::move(hashString))
    {
    }

    static std::shared_ptr<DirectoryMetaOnlyHash> fromRow(const platform::Row& row)
    {
        auto values = persistence_detail::readSingleLevelHashRow(row);
        return std::make_shared<DirectoryMetaOnlyHash>(std::move(values.itemIdentifier), values.location, std::move(values.hash));
    }
};

} // namespace korvana::sync
