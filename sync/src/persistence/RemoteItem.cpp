/*
 * Holds what is known of one server item and converts it between API items, database rows and meta
 * hash input. Rows come in two layouts, the table's own columns and prefixed ones for joined
 * queries, and one template reads both. The updatedWith methods leave the item as it is and return
 * a new one, deciding field by field which side to believe. Modification times are cut to seconds
 * wherever they enter, so an item compares equal to its stored copy. The write permission checks
 * look folders up through the persistence manager.
 */
#include <KorvanaSync/persistence/RemoteItem.h>

#include "persistence/DatabaseDate.h"
#include "persistence/StoreSupport.h"

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <string>
#include <string_view>
#include <utility>

namespace korvana::sync {

using persistence_detail::decodeDate;
using persistence_detail::encodeDate;
using persistence_detail::truncatedToSeconds;

// Each way of building an item from its fields ends here, so the time is cut to seconds no matter
// whether it came from a row, the server or a local file.
RemoteItem::RemoteItem(ItemIdentifier identifier, std::optional<ItemIdentifier> parentIdentifier, std::string name,
                       std::optional<std::string> nameHash, ItemType type, std::optional<std::int64_t> size,
                       common::Date modificationTime, PendingTransfer pendingTransfer, bool writable)
    : identifier_(std::move(identifier))
    , parentIdentifier_(std::move(parentIdentifier))
    , name_(std::move(name))
    , nameHash_(std::move(nameHash))
    , type_(type)
    , size_(size)
    , writable_(writable)
    , modificationTime_(truncatedToSeconds(modificationTime))
    , pendingTransfer_(pendingTransfer)
{
}

// Parent, pending transfer and write permission are left out, so a move to another folder under
// the same name does not change this input.
RemoteItemMetaHashInput RemoteItem::metaHashInput() const
{
    return {identifier_, name_, nameHash_, type_, size_, modificationTime_, debugDescription()};
}

namespace {

// The names under which a row holds the columns of a remote item.
struct RemoteItemColumnNames {
    std::string_view id;
    std::string_view parent;
    std::string_view name;
    std::string_view nameHash;
    std::string_view type;
    std::string_view size;
    std::string_view modificationTime;
    std::string_view pendingTransfer;
    std::string_view writable;
};

// The names are matched by position to the members of RemoteItemColumnNames. All of them are
// string views, so two swapped names would still compile and fill the wrong fields.
constexpr RemoteItemColumnNames ownColumns{"id",   "parent_id", "name",  "name_hash",       "type",
                                           "size", "mtime",     "pending_transfer", "writable"};
// The prefix keeps these columns apart from equally named ones, such as id or name, of another
// table in the same row.
constexpr RemoteItemColumnNames linkedColumnNames{"rn_id",   "rn_parent_id", "rn_name",  "rn_name_hash",
                                                  "rn_type", "rn_size",      "rn_mtime", "rn_pending_transfer",
                                                  "rn_writable"};

/// Where the rows of one statement hold the columns named by `names`: found
/// by name once for all of them (`columnsOfLayout`), not for every row.
template <const RemoteItemColumnNames& names>
struct RemoteItemColumnPlaces {
    explicit RemoteItemColumnPlaces(const platform::Row& row)
        : id(row.indexOf(names.id))
        , parent(row.indexOf(names.parent))
        , name(row.indexOf(names.name))
        , nameHash(row.indexOf(names.nameHash))
        , type(row.indexOf(names.type))
        , size(row.indexOf(names.size))
        , modificationTime(row.indexOf(names.modificationTime))
        , pendingTransfer(row.indexOf(names.pendingTransfer))
        , writable(row.indexOf(names.writable))
    {
    }
    std::size_t id, parent, name, nameHash, type, size, modificationTime, pendingTransfer, writable;
};

// The names are a template argument, so each layout has its own type of places and the positions
// found for one are never used for the other.
template <const RemoteItemColumnNames& names>
RemoteItem remoteItemOfColumns(const platform::Row& row)
{
    const auto places = persistence_detail::columnsOfLayout<RemoteItemColumnPlaces<names>>(row);
    const auto parent = row.get<std::optional<std::string>>(places.parent);
    // Only parent, name hash and size may be missing in a row; the other columns are read as plain
    // values and must be filled.
    return RemoteItem(ItemIdentifier(row.get<std::string>(places.id)),
                      parent ? std::optional<ItemIdentifier>(ItemIdentifier(*parent)) : std::nullopt,
                      row.get<std::string>(places.name), row.get<std::optional<std::string>>(places.nameHash),
                      itemTypeFromStoredString(row.get<std::string>(places.type)),
                      row.get<std::optional<std::int64_t>>(places.size), decodeDate(row.value(places.modificationTime)),
                      pendingTransferFromStoredString(row.get<std::string>(places.pendingTransfer)),
                      row.get<bool>(places.writable));
}

} // namespace

RemoteItem RemoteItem::fromRow(const platform::Row& row)
{
    return remoteItemOfColumns<ownColumns>(row);
}

// For rows of a query that selects linkedColumns(). The row must really hold a remote item, as its
// identifier, name and type are not read as optional.
RemoteItem RemoteItem::fromLinkedRow(const platform::Row& row)
{
    return remoteItemOfColumns<linkedColumnNames>(row);
}

// Gives the select list "rn.id AS rn_id, rn.parent_id AS rn_parent_id, ..." for joined queries,
// which must name the remote item table rn. The text is built on the first call and shared from
// then on; initialization of a local static is thread-safe.
const std::string& RemoteItem::linkedColumns()
{
    static const std::string text = [] {
        const auto pairs = {std::pair{ownColumns.id, linkedColumnNames.id},
                            {ownColumns.parent, linkedColumnNames.parent},
                            {ownColumns.name, linkedColumnNames.name},
                            {ownColumns.nameHash, linkedColumnNames.nameHash},
                            {ownColumns.type, linkedColumnNames.type},
                            {ownColumns.size, linkedColumnNames.size},
                            {ownColumns.modificationTime, linkedColumnNames.modificationTime},
                            {ownColumns.pendingTransfer, linkedColumnNames.pendingTransfer},
                            {ownColumns.writable, linkedColumnNames.writable}};
        std::string columns;
        for (const auto& [own, linked] : pairs) {
            // The separator goes before each entry but the first, so the list has no trailing
            // comma.
            if (!columns.empty()) {
                columns += ", ";
            }
            columns += "rn.";
            columns += own;
            columns += " AS ";
            columns += linked;
        }
        return columns;
    }();
    return text;
}

// The keys must stay the names in ownColumns, because fromRow finds the values by them. An item
// without a parent is stored with an empty database value, which is read back as no parent.
platform::DatabaseColumns RemoteItem::encode() const
{
    return {{"id", identifier_.string()},
            {"parent_id", parentIdentifier_ ? platform::DatabaseValue(parentIdentifier_->string())
                                            : platform::DatabaseValue()},
            {"name", name_},
            {"name_hash", nameHash_},
            {"type", toStoredString(type_)},
            {"size", size_},
            {"mtime", encodeDate(modificationTime_)},
            {"pending_transfer", toStoredString(pendingTransfer_)},
            {"writable", writable_}};
}

std::string RemoteItem::debugDescription() const
{
    return "RemoteItem: Identifier: " + identifier_.string() + " - Name: " + name_;
}

// Cut like in the constructor; a finer time would make the item differ from its stored copy.
void RemoteItem::setModificationTime(common::Date date)
{
    modificationTime_ = truncatedToSeconds(date);
}

// Takes all fields from the server except the pending transfer, which is local knowledge.
RemoteItem RemoteItem::updatedWith(const SyncAPIItem& syncAPIItem) const
{
    std::optional<std::string> nameHash;
    if (const auto* withHash = dynamic_cast<const SyncAPIItemWithHash*>(&syncAPIItem)) {
        nameHash = withHash->nameHash();
    } else if (syncAPIItem.name() == name_) {
        nameHash = nameHash_;
    }
    const auto& parent = syncAPIItem.parentRemoteIdentifier();
    return RemoteItem(ItemIdentifier(syncAPIItem.remoteIdentifier()),
                      parent ? std::optional<ItemIdentifier>(ItemIdentifier(*parent)) : std::nullopt,
                      syncAPIItem.name(), std::move(nameHash), syncAPIItem.type(), syncAPIItem.size(),
                      syncAPIItem.modificationTime(), pendingTransfer_, syncAPIItem.writable());
}

// Merges a local item with the server's answer: type, size and time are local, while identifier,
// parent and write permission are the server's. The name stays if the local item bears it too,
// even if the API reports another; otherwise the API's name is taken.
RemoteItem RemoteItem::updatedWith(const LocalItem& localItem, const SyncAPIItemWithHash& apiItem) const
{
    std::string name = name_ == localItem.name() ? name_ : apiItem.name();
    // The hash has to fit the name chosen above. With stored a, local b and API b, the result is b
    // with the API's hash. With stored a, local b and API c, it is c without a hash, as local and
    // server disagree.
    std::optional<std::string> nameHash;
    if (name_ == localItem.name()) {
        nameHash = nameHash_;
    } else if (localItem.name() == apiItem.name()) {
        nameHash = apiItem.nameHash();
    }
    const auto& parent = apiItem.parentRemoteIdentifier();
    return RemoteItem(ItemIdentifier(apiItem.remoteIdentifier()),
                      parent ? std::optional<ItemIdentifier>(ItemIdentifier(*parent)) : std::nullopt, std::move(name),
                      std::move(nameHash), localItem.type(), localItem.size(), localItem.modificationTime(),
                      pendingTransfer_, apiItem.writable());
}

// An item without a parent counts as having a writable one, and no lookup is made.
common::Result<bool, SyncResolverError> RemoteItem::isParentWritable(PersistenceManager& persistenceManager) const
{
    if (!parentIdentifier_) {
        return true;
    }
    return isFolderWritable(*parentIdentifier_, persistenceManager);
}

// Keeps a failed lookup apart from a folder that is not stored: the first is returned as an error,
// the second counts as writable.
common::Result<bool, SyncResolverError> RemoteItem::isFolderWritable(const ItemIdentifier& folder,
                                                                     PersistenceManager& persistenceManager)
{
    auto stored = persistenceManager.fetchRemoteItem(folder);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    return !*stored || (*stored)->writable();
}

// Compares every field the constructor sets, bookkeeping such as the pending transfer included. A
// new field has to be added here too, or changes to it would go unnoticed by comparisons.
bool operator==(const RemoteItem& lhs, const RemoteItem& rhs)
{
    return lhs.identifier_ == rhs.identifier_ && lhs.parentIdentifier_ == rhs.parentIdentifier_ &&
           lhs.name_ == rhs.name_ && lhs.nameHash_ == rhs.nameHash_ && lhs.type_ == rhs.type_ &&
           lhs.size_ == rhs.size_ && lhs.modificationTime_ == rhs.modificationTime_ &&
           lhs.pendingTransfer_ == rhs.pendingTransfer_ && lhs.writable_ == rhs.writable_;
}

} // namespace korvana::sync
