#pragma once

#include <KorvanaSync/hashes/PersistableSingleLevelHash.h>

#include <KorvanaCommon/Result.h>

#include <string>

namespace korvana::sync {

/// A stored record of type "d_mohash". The engine computes no such hash; the
/// record only carries a stored text, read as a directory content hash is:
/// the empty text is the zero hash and 20 zero bytes. Immutable.
class DirectoryMetaOnlyHash final : public PersistableSingleLevelHash {
public:
    DirectoryMetaOnlyHash(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString)
        : hashString_(std::move(hashString))
        , itemIdentifier_(std::move(itemIdentifier))
        , location_(location)
    {
    }

    /// A record read from `single_level_hash`.
    static DirectoryMetaOnlyHash fromStored(ItemIdentifier itemIdentifier, HashLocation location,
                                            std::string hashString)
    {
        return {std::move(itemIdentifier), location, std::move(hashString)};
    }

    // Hash: as `DirectoryContentHash` ("Cannot transform <text> into bytes").
    common::Result<HashBytes, HashError> bytes() const override;
    std::string string() const override;

    // SingleLevelHash
    const ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    HashLocation location() const override { return location_; }
    HashType type() const override { return HashType::directoryMetaOnlyHash; }
    std::string debugDescription() const override;

private:
    std::string hashString_;
    ItemIdentifier itemIdentifier_;
    HashLocation location_;
};

} // namespace korvana::sync
