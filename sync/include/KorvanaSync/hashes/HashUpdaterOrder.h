#pragma once

#include <KorvanaSync/persistence/ItemIdentifier.h>

namespace korvana::sync {

/// Where a hash update starts: at a local item (`localFirst`) or at a remote
/// item (`remoteFirst`), named by its identifier.
struct HashUpdaterOrder {
    enum class Kind { localFirst, remoteFirst };

    static HashUpdaterOrder localFirst(ItemIdentifier localIdentifier)
    {
        return {Kind::localFirst, std::move(localIdentifier)};
    }
    static HashUpdaterOrder remoteFirst(ItemIdentifier remoteIdentifier)
    {
        return {Kind::remoteFirst, std::move(remoteIdentifier)};
    }

    Kind kind;
    ItemIdentifier identifier;

    friend bool operator==(const HashUpdaterOrder&, const HashUpdaterOrder&) = default;
};

} // namespace korvana::sync
