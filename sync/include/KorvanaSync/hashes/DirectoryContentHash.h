#pragma once

#include <KorvanaSync/hashes/PersistableSingleLevelHash.h>

#include <KorvanaCommon/Result.h>

#include <memory>
#include <string>
#include <vector>

namespace korvana::sync {

/// The content hash of a directory: a summary of the content and meta hashes
/// of its children, one level deep. It is the sum of all those digests as
/// 160-bit big-endian numbers modulo 2^160, so the children's order does not
/// matter, and the zero hash for a directory with nothing to summarise.
/// Stored as type "d_chash". Immutable.
class DirectoryContentHash final : public PersistableSingleLevelHash {
public:
    using Hashes = std::vector<std::shared_ptr<const Hash>>;

    /// Sums the bytes of the content hashes and then of the meta hashes.
    /// Fails with the first child's `HashError` (a text that is not 40
    /// hexadecimal digits); with both lists empty `hashString()` is empty.
    static common::Result<DirectoryContentHash, HashError> make(ItemIdentifier itemIdentifier,
                                                                HashLocation location,
                                                                const Hashes& allChildrenContentHashes,
                                                                const Hashes& allChildrenMetaHashes);

    /// A record read from `single_level_hash`: the stored text as it is.
    static DirectoryContentHash fromStored(ItemIdentifier itemIdentifier, HashLocation location,
                                           std::string hashString);

    /// The computed or stored text; empty when nothing was summarised.
    const std::string& hashString() const noexcept { return hashString_; }

    // Hash: for an empty `hashString()` the zero hash and 20 zero bytes;
    // otherwise the text in lower case, and its bytes or `invalidHashFormat`
    // ("Cannot transform <text> into bytes").
    common::Result<HashBytes, HashError> bytes() const override;
    std::string string() const override;

    // SingleLevelHash
    const ItemIdentifier& itemIdentifier() const override { return itemIdentifier_; }
    HashLocation location() const override { return location_; }
    HashType type() const override { return HashType::directoryContentHash; }
    std::string debugDescription() const override;

private:
    DirectoryContentHash(std::string hashString, ItemIdentifier itemIdentifier, HashLocation location)
        : hashString_(std::move(hashString))
        , itemIdentifier_(std::move(itemIdentifier))
        , location_(location)
    {
    }

    std::string hashString_;
    ItemIdentifier itemIdentifier_;
    HashLocation location_;
};

} // namespace korvana::sync
