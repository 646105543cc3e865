#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync::detail {

/// The fields of a local or remote item that a meta hash is made of.
struct MetaHashItem {
    const ItemIdentifier& identifier;
    std::string_view name;
    std::optional<std::int64_t> size;
    common::Date modificationTime;
    std::string_view debugDescription;
    HashLocation location;
};

/// The construction checks of both calculators, in their order; `itemText`
/// ends the message of an unknown item type.
common::Result<void, HashError> checkMetaHashRequirements(ItemType type, std::string_view itemText,
                                                          const std::optional<std::string>& nameHash,
                                                          const std::optional<std::int64_t>& size);

std::optional<FileMetaHash> fileMetaHash(const MetaHashItem& item, const std::string& nameHash);
std::optional<DirectoryMetaHash> directoryMetaHash(const MetaHashItem& item, const std::string& nameHash);

} // namespace korvana::sync::detail
