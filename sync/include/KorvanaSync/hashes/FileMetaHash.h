#pragma once

#include <KorvanaSync/hashes/PersistableSingleLevelHash.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvana::sync {

/// The meta hash of a file: the SHA-1 of 36 bytes, in this order
///
/// | offset | length | content                                                   |
/// |--------|--------|-----------------------------------------------------------|
/// | 0      | 20     | the name hash's bytes                                     |
/// | 20     | 8      | the size, signed 64-bit little-endian                     |
/// | 28     | 8      | the modification time in whole seconds since 1970, toward |
/// |        |        | zero, signed 64-bit little-endian                         |
///
/// The server computes the same value for the stored file. With the name hash
/// being the SHA-1 of the name's UTF-8 bytes, it equals
/// `common::HashManager::mhash(name, size, date)`. Stored as type "f_mhash".
/// Immutable.
class FileMetaHash final : public PersistableSingleLevelHash {
public:
    /// `modifiedTime` in seconds since 1970-01-01 00:00:00 UTC. Fails with
    /// `invalidHashFormat`: "Cannot generate metaHash: Wrong nameHash format"
    /// for a name hash that is not 40 hexadecimal digits (either case), or
    /// "Cannot generate metaHash: Invalid modification time <time>" for a time
    /// that is not finite or outside the signed 64-bit range of seconds.
    static common::Result<FileMetaHash, HashError> make(ItemIdentifier itemIdentifier, std::string_view nameHash,
                                                        double modifiedTime, std::int64_t size,
                                                        HashLocation location);
    /// The same for a date (its whole seconds, toward zero, without the
    /// rounding a double of nanosecond dates would bring).
    static common::Result<FileMetaHash, HashError> make(ItemIdentifier itemIdentifier, std::string_view nameHash,
                                                        common::Date modifiedTime, std::int64_t size,
                                                        HashLocation location);

    /// A record read from `single_level_hash`: the stored text as it is.
    static FileMetaHash fromStored(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString);

    const std::string& hashString() const noexcept { return hashString_; }

    // Hash: `string()` is `hashString()`; `bytes()` its 20 bytes or
    // `invalidHashFormat` ("Cannot transform <text> to bytes").
    common::Result<HashBytes, HashError> bytes() const override;
    std::string string() const override { return hashString_; }

    // SingleLevelHash
    const ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    HashLocation location() const override { return location_; }
    HashType type() const override { return HashType::fileMetaHash; }
    std::string debugDescription() const override;

private:
    FileMetaHash(ItemIdentifier itemIdentifier, HashLocation location, std::string hashString)
        : itemIdentifier_(std::move(itemIdentifier))
        , location_(location)
        , hashString_(std::move(hashString))
    {
    }

    static common::Result<FileMetaHash, HashError> makeWithSeconds(ItemIdentifier itemIdentifier,
                                                                   std::string_view nameHash, std::int64_t seconds,
                                                                   std::int64_t size, HashLocation location);

    ItemIdentifier itemIdentifier_;
    HashLocation location_;
    std::string hashString_;
};

} // namespace korvana::sync
