#pragma once

#include <string>

namespace korvana::sync {

/// Whether the second step of the sync loop asks for an item's hashes to be
/// computed again.
enum class HashCalculationAction { none, recalculate };

/// The top-level content hash and the meta hash of one item, as the sync loop
/// keeps them per subscription.
struct ItemHash {
    std::string contentHash;
    std::string metaHash;

    friend bool operator==(const ItemHash&, const ItemHash&) = default;
};

/// The local and the remote hashes of one item.
struct ItemHashPair {
    ItemHash localHash;
    ItemHash remoteHash;

    friend bool operator==(const ItemHashPair&, const ItemHashPair&) = default;
};

} // namespace korvana::sync
