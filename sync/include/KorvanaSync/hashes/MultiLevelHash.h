#pragma once

#include <KorvanaSync/hashes/Hash.h>
#include <KorvanaSync/hashes/HashType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace korvana::sync {

class PersistableMultiLevelHash;

/// One node of a file content hash tree; a row of `multi_level_hash`.
class MultiLevelHash : public Hash {
public:
    virtual const ItemIdentifier& itemIdentifier() const = 0;
    virtual HashLocation location() const = 0;
    virtual HashType type() const = 0;
    virtual std::uint64_t hashLevel() const = 0;
    virtual std::uint64_t blockNumber() const = 0;
    virtual std::optional<std::vector<std::shared_ptr<const MultiLevelHash>>> lowerLevelHashes() const = 0;
    /// The node as the record the sync database stores.
    virtual std::shared_ptr<PersistableMultiLevelHash> toPersistable() const = 0;

    /// True when the server's node at `level` and `block` has exactly this
    /// node's text: level, block number and text are compared in this order,
    /// the text exactly (no case folding, no trimming).
    bool isSameHash(std::uint64_t level, std::uint64_t block, std::string_view serverString) const
    {
        return hashLevel() == level && blockNumber() == block && string() == serverString;
    }
};

} // namespace korvana::sync
