#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaCommon/Date.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvana::sync {

/// What the meta-hash calculators read of a stored remote item (a row of
/// `remote_item`): the sync database fills it from its remote item record.
struct RemoteItemMetaHashInput {
    /// The server's identifier.
    ItemIdentifier identifier;
    std::string name;
    /// The server's SHA-1 of the name, 40 hexadecimal digits; none until the
    /// server has sent it.
    std::optional<std::string> nameHash;
    ItemType type = ItemType::unknown;
    /// The size in bytes; directories may have none.
    std::optional<std::int64_t> size;
    common::Date modificationTime;
    /// The remote item's debug description, for log texts.
    std::string debugDescription;
};

} // namespace korvana::sync
