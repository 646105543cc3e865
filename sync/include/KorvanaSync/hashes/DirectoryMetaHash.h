#pragma once

#include <KorvanaSync/hashes/PersistableSingleLevelHash.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <string>
#include <string_view>

namespace korvana::sync {

/// The meta hash of a directory: the SHA-1 of 28 bytes, the 20 bytes of the
/// directory's name hash followed by its modification time in whole seconds
/// since 1970 (toward zero) as signed 64-bit little-endian. Stored as type
/// "d_mhash". Immutable.
class DirectoryMetaHash final : public PersistableSingleLevelHash {
public:
    /// `modifiedTime` in seconds since 1970-01-01 00:00:00 UTC. Fails with
    /// `invalidHashFormat`: "Cannot generate metaHash: Wrong nameHash format"
    /// for a name hash that is not 40 hexadecimal digits (either case), or
    /// "Cannot generate metaHash: Invalid modification time <time>" for a time
    /// that is not finite or outside the signed 64-bit range of seconds.
    static common::Result<DirectoryMetaHash, HashError> make(ItemIdentifier itemIdentifier, std::string_view nameHash,
                                                             double modifiedTime, HashLocation location);
    /// The same for a date (its whole seconds, toward zero).
    static common::Result<DirectoryMetaHash, HashError> make(ItemIdentifier itemIdentifier, std::string_view nameHash,
                                                             common::Date modifiedTime, HashLocation location);

    /// A record read from `single_level_hash`: the stored text as it is.
    static DirectoryMetaHash fromStored(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString);

    const std::string& hashString() const noexcept { return hashString_; }

    // Hash: the text in lower case; its bytes or `invalidHashFormat`
    // ("Cannot transform <text> to bytes").
    common::Result<HashBytes, HashError> bytes() const override;
    std::string string() const override;

    // SingleLevelHash
    const ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    HashLocation location() const override { return location_; }
    HashType type() const override { return HashType::directoryMetaHash; }
    std::string debugDescription() const override;

private:
    DirectoryMetaHash(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString)
        : itemIdentifier_(std::move(itemIdentifier))
        , location_(location)
        , hashString_(std::move(hashString))
    {
    }

    ItemIdentifier itemIdentifier_;
    HashLocation location_;
    std::string hashString_;
};

} // namespace korvana::sync
