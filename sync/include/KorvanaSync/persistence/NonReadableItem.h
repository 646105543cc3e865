#pragma once

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/SimpleHash.h>
#include <KorvanaSync/persistence/ItemIdentifier.h>

#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/Row.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync {

class SyncAPIItemWithHash;

/// Why the engine does not mirror a server item.
enum class NonReadableItemCategory { unknown, nonReadableRemotely, unsupportedItem, selectivelyNotSynced, duplicatedNameRemotely };
/// The case name.
std::string_view toStoredString(NonReadableItemCategory category) noexcept;
/// An exact case name after `unknown`; anything else is `unknown`.
NonReadableItemCategory nonReadableItemCategoryFromString(std::string_view text) noexcept;

/// `dirty` marks rows written before the state column existed.
enum class DatabaseItemState { clean, dirty };

/// A server item inside a synced directory that is not mirrored locally (a
/// row of "non_readable_item", key remote_id). It keeps the item's name and
/// server hashes for the parent's directory hash and the free-name search.
class NonReadableItem {
public:
    static constexpr std::string_view databaseTableName = "non_readable_item";

    NonReadableItem(ItemIdentifier remoteIdentifier, ItemIdentifier parentRemoteIdentifier, std::string name,
                    ItemType type, NonReadableItemCategory category, std::optional<ItemIdentifier> localIdentifier,
                    DatabaseItemState state, std::string metaHashString, std::string contentHashString);

    /// Fails with `unexpectedSituation` ("Got a non readable item without
    /// parent: <description>") for a server item without parent.
    static common::Result<NonReadableItem, SyncResolverError> make(const SyncAPIItemWithHash& apiItem,
                                                                   NonReadableItemCategory category,
                                                                   std::optional<ItemIdentifier> localIdentifier);
    /// Throws `DatabaseError` for a missing or unreadable required column.
    static NonReadableItem fromRow(const platform::Row& row);
    /// The row; state is always written 0.
    platform::DatabaseColumns encode() const;

    const ItemIdentifier& remoteIdentifier() const noexcept { return remoteIdentifier_; }
    const ItemIdentifier& parentRemoteIdentifier() const noexcept { return parentRemoteIdentifier_; }
    const std::string& name() const noexcept { return name_; }
    ItemType type() const noexcept { return type_; }
    NonReadableItemCategory category() const noexcept { return category_; }
    const std::optional<ItemIdentifier>& localIdentifier() const noexcept { return localIdentifier_; }
    void setLocalIdentifier(std::optional<ItemIdentifier> value) { localIdentifier_ = std::move(value); }
    DatabaseItemState state() const noexcept { return state_; }
    const std::string& metaHashString() const noexcept { return metaHashString_; }
    const std::string& contentHashString() const noexcept { return contentHashString_; }
    /// The hash texts in lower case.
    SimpleHash contentHash() const;
    SimpleHash metaHash() const;
    std::string debugDescription() const;

private:
    ItemIdentifier remoteIdentifier_;
    ItemIdentifier parentRemoteIdentifier_;
    std::string name_;
    ItemType type_;
    NonReadableItemCategory category_;
    std::optional<ItemIdentifier> localIdentifier_;
    DatabaseItemState state_;
    std::string metaHashString_;
    std::string contentHashString_;
};

} // namespace korvana::sync
