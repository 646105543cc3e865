#pragma once

#include <KorvanaSync/core/Item.h>
#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/hashes/RemoteItemMetaHashInput.h>
#include <KorvanaSync/transfers/PendingTransfer.h>

#include <KorvanaCommon/Date.h>
#include <KorvanaCommon/Result.h>
#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/Row.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::sync {

class LocalItem;
class PersistenceManager;
class SyncAPIItem;
class SyncAPIItemWithHash;

/// The engine's row of one server item linked into the synced tree (table
/// "remote_item"). Every change makes a new item, except the in-place
/// modification time and pending transfer updates of its container. The
/// modification time always holds whole seconds (cut toward zero).
class RemoteItem final : public Item {
public:
    static constexpr std::string_view databaseTableName = "remote_item";

    RemoteItem(ItemIdentifier identifier, std::optional<ItemIdentifier> parentIdentifier, std::string name,
               std::optional<std::string> nameHash, ItemType type, std::optional<std::int64_t> size,
               common::Date modificationTime, PendingTransfer pendingTransfer, bool writable);

    /// Reads a row by column name (the first column of a name wins, so a join
    /// that lists remote_item first reads the remote values). Throws
    /// `DatabaseError` for a missing or unreadable required column.
    static RemoteItem fromRow(const platform::Row& row);
    /// The same from a row that holds the remote item's columns under the
    /// names `linkedColumns` gives them, beside another item's columns.
    static RemoteItem fromLinkedRow(const platform::Row& row);
    /// The columns of the remote item `rn` of a statement, for
    /// `fromLinkedRow`: "rn.id AS rn_id, rn.parent_id AS rn_parent_id, ...".
    static const std::string& linkedColumns();
    /// id, parent_id, name, name_hash, type, size, mtime, pending_transfer, writable.
    platform::DatabaseColumns encode() const;

    const ItemIdentifier& identifier() const override { return identifier_; }
    const std::optional<ItemIdentifier>& parentIdentifier() const override { return parentIdentifier_; }
    ItemType type() const override { return type_; }
    HashLocation hashLocation() const override { return HashLocation::remote; }
    /// "RemoteItem: Identifier: <id> - Name: <name>".
    std::string debugDescription() const override;

    const std::string& name() const noexcept { return name_; }
    const std::optional<std::string>& nameHash() const noexcept { return nameHash_; }
    const std::optional<std::int64_t>& size() const noexcept { return size_; }
    common::Date modificationTime() const noexcept { return modificationTime_; }
    PendingTransfer pendingTransfer() const noexcept { return pendingTransfer_; }
    bool writable() const noexcept { return writable_; }

    /// What the meta-hash calculators read of this row.
    RemoteItemMetaHashInput metaHashInput() const;

    /// Keeps whole seconds only (toward zero).
    void setModificationTime(common::Date date);
    void setPendingTransfer(PendingTransfer transfer) { pendingTransfer_ = transfer; }

    /// The item after the server listed it again: identity, name, type, size,
    /// time and writability from the server item; the pending transfer kept.
    /// A server item with hashes brings its name hash; a plain one keeps the
    /// current name hash only while the name is unchanged.
    RemoteItem updatedWith(const SyncAPIItem& syncAPIItem) const;
    /// The item after an upload or a local change of `localItem`.
    RemoteItem updatedWith(const LocalItem& localItem, const SyncAPIItemWithHash& apiItem) const;

    /// True for an item without parent or whose parent has no row; else the
    /// parent's writability. A read failure is passed on.
    common::Result<bool, SyncResolverError> isParentWritable(PersistenceManager& persistenceManager) const;
    /// Whether the server lets the user write into the stored folder
    /// `folder`: its writability, or true when it has no row. A read failure
    /// is passed on.
    static common::Result<bool, SyncResolverError> isFolderWritable(const ItemIdentifier& folder,
                                                                    PersistenceManager& persistenceManager);

    /// Every stored field but the hash location.
    friend bool operator==(const RemoteItem& lhs, const RemoteItem& rhs);

private:
    ItemIdentifier identifier_;
    std::optional<ItemIdentifier> parentIdentifier_;
    std::string name_;
    std::optional<std::string> nameHash_;
    ItemType type_;
    std::optional<std::int64_t> size_;
    bool writable_;
    common::Date modificationTime_;
    PendingTransfer pendingTransfer_;
};

} // namespace korvana::sync
