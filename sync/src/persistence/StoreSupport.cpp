#include "persistence/StoreSupport.h"

#include <unordered_set>

#include "persistence/DatabaseDate.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/HashType.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <iterator>

namespace korvana::sync::persistence_detail {

using platform::Database;
using platform::DatabaseColumns;

DatabaseColumns localItemColumns(const LocalItem& item)
{
    // In the table's order, the order of a row read with all its columns.
    return {{"id", item.identifier().string()},
            {"parent_id", item.parentIdentifier() ? platform::DatabaseValue(item.parentIdentifier()->string())
                                                  : platform::DatabaseValue()},
            {"parent_path", item.parentDirectoryPath()},
            {"name", item.name()},
            {"type", toStoredString(item.type())},
            {"size", item.size()},
            {"mtime", encodeDate(item.modificationTime())},
            {"tree_level", item.treeLevel()},
            {"remote_id", item.remoteIdentifier() ? platform::DatabaseValue(item.remoteIdentifier()->string())
                                                  : platform::DatabaseValue()},
            {"is_marked_for_deletion", item.isMarkedForDeletion()},
            {"local_mtime_ns", encodedLocalModificationTime(item)},
            {"birth_time_ns", item.birthTime() ? platform::DatabaseValue(static_cast<std::int64_t>(
                                                     item.birthTime()->time_since_epoch().count()))
                                               : platform::DatabaseValue()}};
}

platform::DatabaseValue encodedLocalModificationTime(const LocalItem& item)
{
    if (!item.localModificationTime()) {
        return {};
    }
    return platform::DatabaseValue(static_cast<std::int64_t>(item.localModificationTime()->time_since_epoch().count()));
}

LocalItemColumns::LocalItemColumns(const platform::Row& row)
    : id(row.indexOf("id"))
    , name(row.indexOf("name"))
    , parentId(row.indexOf("parent_id"))
    , parentPath(row.indexOf("parent_path"))
    , size(row.indexOf("size"))
    , type(row.indexOf("type"))
    , mtime(row.indexOf("mtime"))
    , remoteId(row.indexOf("remote_id"))
    , treeLevel(row.indexOf("tree_level"))
    , isMarkedForDeletion(row.indexOf("is_marked_for_deletion"))
    , localModificationTime(row.hasColumn("local_mtime_ns") ? std::optional(row.indexOf("local_mtime_ns")) : std::nullopt)
    , birthTime(row.hasColumn("birth_time_ns") ? std::optional(row.indexOf("birth_time_ns")) : std::nullopt)
{
}

LocalItem localItemFromRow(const platform::Row& row)
{
    return localItemFromRow(row, columnsOfLayout<LocalItemColumns>(row));
}

LocalItem localItemFromRow(const platform::Row& row, const LocalItemColumns& columns)
{
    const auto parent = row.get<std::optional<std::string>>(columns.parentId);
    const auto remote = row.get<std::optional<std::string>>(columns.remoteId);
    LocalItem item(ItemIdentifier(row.get<std::string>(columns.id)), row.get<std::string>(columns.name),
                   parent ? std::optional<ItemIdentifier>(ItemIdentifier(*parent)) : std::nullopt,
                   row.get<std::string>(columns.parentPath), row.get<std::optional<std::int64_t>>(columns.size),
                   itemTypeFromStoredString(row.get<std::string>(columns.type)), decodeDate(row.value(columns.mtime)),
                   remote ? std::optional<ItemIdentifier>(ItemIdentifier(*remote)) : std::nullopt,
                   row.get<std::int64_t>(columns.treeLevel), row.get<bool>(columns.isMarkedForDeletion));
    if (columns.localModificationTime) {
        if (const auto nanoseconds = row.get<std::optional<std::int64_t>>(*columns.localModificationTime)) {
            const common::Date exact{common::Date::duration(*nanoseconds)};
            // A value that does not fall in the recorded second is not trusted.
            if (truncatedToSeconds(exact) == item.modificationTime()) {
                item.setLocalModificationTime(exact);
            }
        }
    }
    if (columns.birthTime) {
        if (const auto nanoseconds = row.get<std::optional<std::int64_t>>(*columns.birthTime)) {
            item.setBirthTime(common::Date{common::Date::duration(*nanoseconds)});
        }
    }
    return item;
}

std::vector<LocalItem> localItemsFromRows(const std::vector<platform::Row>& rows)
{
    std::vector<LocalItem> items;
    if (rows.empty()) {
        return items;
    }
    // The rows of one statement hold their columns in the same places.
    const auto columns = columnsOfLayout<LocalItemColumns>(rows.front());
    items.reserve(rows.size());
    for (const auto& row : rows) {
        items.push_back(localItemFromRow(row, columns));
    }
    return items;
}

std::optional<LocalItem> localItemByIdentifier(Database& db, const std::string& identifier)
{
    if (auto row = db.fetchOne("SELECT * FROM local_item WHERE id = ?", identifier)) {
        return localItemFromRow(*row);
    }
    return std::nullopt;
}

std::optional<RemoteItem> remoteItemByIdentifier(Database& db, const std::string& identifier)
{
    if (auto row = db.fetchOne("SELECT * FROM remote_item WHERE id = ?", identifier)) {
        return RemoteItem::fromRow(*row);
    }
    return std::nullopt;
}

std::optional<LocalItem> localItemLinkedTo(Database& db, const std::string& remoteIdentifier)
{
    if (auto row = db.fetchOne("SELECT * FROM local_item WHERE remote_id = ? LIMIT 1", remoteIdentifier)) {
        return localItemFromRow(*row);
    }
    return std::nullopt;
}

bool isRowOfALaterItem(Database& db, const LocalItem& item)
{
    if (!item.birthTime()) {
        return false;
    }
    const auto row = db.fetchOne("SELECT * FROM local_item WHERE id = ?", item.identifier().string());
    return row && item.isSupersededBy(localItemFromRow(*row));
}

bool deleteLocalItemRow(Database& db, const LocalItem& item)
{
    if (isRowOfALaterItem(db, item)) {
        return false;
    }
    db.execute("DELETE FROM local_item WHERE id = ?", item.identifier().string());
    return true;
}

namespace {
thread_local OtherRowsWatch* otherRowsWatchOfThisThread = nullptr;
} // namespace

OtherRowsWatch::OtherRowsWatch()
    : outer_(otherRowsWatchOfThisThread)
{
    otherRowsWatchOfThisThread = this;
}

OtherRowsWatch::~OtherRowsWatch()
{
    otherRowsWatchOfThisThread = outer_;
}

void noteOtherRowsChanged(platform::Database& db)
{
    if (otherRowsWatchOfThisThread != nullptr && db.changes() > 0) {
        otherRowsWatchOfThisThread->markChanged();
    }
}

std::string retiredIdentifier(const ItemIdentifier& identifier)
{
    return identifier.string() + "-deleted-" +
           std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

void retireLocalItemRow(Database& db, const std::string& identifier, const std::string& retired, bool withRowsBelow)
{
    db.execute("DELETE FROM error_propagation WHERE error_source_local_id = ? OR affected_local_id = ?", identifier,
               identifier);
    db.execute("DELETE FROM item_sync_status WHERE local_id = ?", identifier);
    db.execute("UPDATE local_item SET id = ?, is_marked_for_deletion = 1 WHERE id = ?", retired, identifier);
    if (withRowsBelow) {
        db.execute("UPDATE local_item SET parent_id = ? WHERE parent_id = ?", retired, identifier);
    }
}

namespace {

/// Sets aside `stored`, the row under `item`'s identifier, when it records
/// another object: one deleted from another place, whose inode number `item`
/// took before the deletion was handled, and that is still linked to its
/// server item. Written over, that server item would lose its record and
/// come back on the next pass instead of being removed. Kept under a retired
/// identifier and marked for deletion, it is removed like any deleted item.
/// Answers whether it did.
bool setAsideTheRowOfADeletedItem(Database& db, const LocalItem& item, const LocalItem& stored)
{
    if (stored.isRoot() || stored.isMarkedForDeletion() || !stored.remoteIdentifier() ||
        stored.remoteIdentifier() == item.remoteIdentifier()) {
        return false;
    }
    // At its own place the row is the item's, edited or replaced there.
    if (stored.parentIdentifier() == item.parentIdentifier() && stored.name() == item.name()) {
        return false;
    }
    const bool anotherKind = stored.type() != item.type();
    const bool bornBefore = stored.birthTime() && item.birthTime() && *stored.birthTime() < *item.birthTime();
    if (!anotherKind && !bornBefore) {
        return false;
    }
    const std::string id = item.identifier().string();
    SyncLog::persistence()->info("{} holds the inode number {} of the deleted {}: its record is set aside for its "
                                 "removal",
                                 item.rootRelativePath(), id, stored.rootRelativePath());
    // The rows below a deleted folder go with it, unless a new folder took its
    // number: what its own walk recorded below it may lie there already.
    const bool withRowsBelow = stored.type() == ItemType::directory && item.type() != ItemType::directory;
    retireLocalItemRow(db, id, retiredIdentifier(item.identifier()), withRowsBelow);
    // The deleted item's meta hashes; the new item's are computed once it is
    // recorded, its content hashes may be stored already.
    db.execute("DELETE FROM single_level_hash WHERE lr = ? AND item_id = ? AND type IN (?, ?)", "local", id,
               toStoredString(HashType::fileMetaHash), toStoredString(HashType::directoryMetaHash));
    return true;
}

/// Whether the stored row holds the value of `columns[index]` as it is: the
/// same kind and the same bytes, which SQLite's column affinity stores as
/// they are again. A row read in the table's order has it at the same place.
bool holds(const platform::Row& row, const DatabaseColumns& columns, std::size_t index)
{
    const auto& [name, value] = columns[index];
    if (index < row.count() && row.columnNames()[index] == name) {
        return row.value(index) == value;
    }
    return row.hasColumn(name) && row.value(name) == value;
}

std::size_t columnIndex(const DatabaseColumns& columns, std::string_view name)
{
    const auto found =
        std::ranges::find(columns, name, [](const auto& column) -> std::string_view { return column.first; });
    return static_cast<std::size_t>(found - columns.begin());
}

/// The value of the column `name`, which `columns` holds.
const platform::DatabaseValue& valueOf(const DatabaseColumns& columns, std::string_view name)
{
    const std::size_t index = columnIndex(columns, name);
    if (index == columns.size()) {
        throw platform::DatabaseError(platform::DatabaseError::misuse,
                                      "record has no value for column \"" + std::string(name) + "\"");
    }
    return columns[index].second;
}

bool holds(const platform::Row& row, const DatabaseColumns& columns, std::string_view name)
{
    const std::size_t index = columnIndex(columns, name);
    return index < columns.size() && holds(row, columns, index);
}

/// Whether every column of `columns` but the link to the server item holds
/// its value in the stored row already.
bool differsAtMostInLink(const platform::Row& row, const DatabaseColumns& columns)
{
    for (std::size_t index = 0; index < columns.size(); ++index) {
        if (columns[index].first != "remote_id" && !holds(row, columns, index)) {
            return false;
        }
    }
    return true;
}

} // namespace

void saveLocalItem(Database& db, const LocalItem& item)
{
    const std::string id = item.identifier().string();
    // A record read before its inode number passed to a new object (a stale
    // copy held by a task while the item was deleted) never overwrites the
    // row of the object that holds the number now; nor does a new object's
    // record overwrite the row of a deleted one whose removal is still due.
    const auto row = db.fetchOne("SELECT * FROM local_item WHERE id = ?", id);
    bool setAside = false;
    if (row) {
        const LocalItem stored = localItemFromRow(*row);
        if (item.isSupersededBy(stored)) {
            throw platform::DatabaseError(platform::DatabaseError::constraint,
                                          "The row " + id + " belongs to an item made after " + item.rootRelativePath());
        }
        setAside = setAsideTheRowOfADeletedItem(db, item, stored);
        if (setAside && otherRowsWatchOfThisThread != nullptr) {
            otherRowsWatchOfThisThread->markChanged();
        }
    }
    const DatabaseColumns columns = localItemColumns(item);
    // The row read, when it still stands under the identifier. The deletions
    // below take other rows, and what their triggers do to a local row is
    // delete it: the row stands as read or no longer at all (the update
    // that finds it gone inserts the record, as the full write does).
    const platform::Row* const kept = row && !setAside ? &*row : nullptr;
    // Another row at the item's place, or linked to its server item, goes.
    // Both are unique in the table (a place with a parent): when the row
    // holds them already, no other row can, and there is nothing to delete.
    if (item.parentIdentifier() &&
        !(kept != nullptr && holds(*kept, columns, "parent_id") && holds(*kept, columns, "name"))) {
        db.execute("DELETE FROM local_item WHERE parent_id = ? AND name = ? AND id != ?", item.parentIdentifier()->string(),
                   item.name(), id);
        noteOtherRowsChanged(db);
    }
    if (item.remoteIdentifier() && !(kept != nullptr && holds(*kept, columns, "remote_id"))) {
        db.execute("DELETE FROM local_item WHERE remote_id = ? AND id != ?", item.remoteIdentifier()->string(), id);
        noteOtherRowsChanged(db);
    }
    // No row under the identifier was read: the deletions above keep rows of
    // other identifiers only, so the record is new and goes in without the
    // update that would find nothing to change.
    if (!row) {
        db.insert("local_item", columns);
        return;
    }
    // A row that differs at most in its link (a file linked to its server
    // item, a record stored again as it is) takes the link alone. SQLite
    // writes the whole row either way, with the same values, and every
    // trigger sees the same old and new row: those on any update fire alike,
    // so does the one on updates of the link, which is set either way, and
    // those on updates of other columns (the change journal's) find them
    // unchanged when the full write sets them, which is all they ask. The
    // place, not written, is not checked for uniqueness, which no other row
    // can break (see above). Only the link's index is written.
    if (kept != nullptr && differsAtMostInLink(*kept, columns)) {
        const auto& link = columns[columnIndex(columns, "remote_id")].second;
        db.execute("UPDATE local_item SET remote_id = ? WHERE id = ?", link, id);
        if (db.changes() > 0) {
            return;
        }
        db.insert("local_item", columns);
        return;
    }
    db.save("local_item", columns, {"id"});
}

namespace {

/// Writes the record over the row under its identifier when that row stands
/// at the record's place (folder and name) with the record's kind; answers
/// whether it did. Another row at that place cannot exist then (the place is
/// unique in the table), so the deletion of one would delete nothing; the
/// row takes every other column as the upsert would set it, with the same
/// old and new row for every trigger on updates. The triggers on updates of
/// the place or the kind (the journal's) see neither changed when the upsert
/// sets them, which is all they ask; not set, they do not start. Only the
/// indexes of the columns set are written.
bool updateRemoteItemInPlace(Database& db, const platform::DatabaseColumns& columns)
{
    // `RemoteItem::encode`'s order: id, parent_id, name, name_hash, type,
    // size, mtime, pending_transfer, writable.
    static constexpr std::string_view statement =
        "UPDATE remote_item SET name_hash = ?1, size = ?2, mtime = ?3, pending_transfer = ?4, writable = ?5 "
        "WHERE id = ?6 AND parent_id IS ?7 AND name = ?8 AND type = ?9";
    platform::Statement update = db.prepare(statement);
    int parameter = 0;
    for (const auto name :
         {"name_hash", "size", "mtime", "pending_transfer", "writable", "id", "parent_id", "name", "type"}) {
        update.bind(++parameter, valueOf(columns, name));
    }
    update.execute();
    return db.changes() > 0;
}

/// The whole write of a remote_item record (`RemoteItem::encode`): another row
/// at its place goes, then one upsert by id.
void saveWholeRemoteItem(Database& db, const platform::DatabaseColumns& columns)
{
    if (const auto& parent = valueOf(columns, "parent_id"); !parent.isNull()) {
        db.execute("DELETE FROM remote_item WHERE parent_id = ? AND name = ? AND id != ?", parent,
                   valueOf(columns, "name"), valueOf(columns, "id"));
        noteOtherRowsChanged(db);
    }
    // One statement for a new row and an existing one alike. Another row of
    // the same folder and name, the one uniqueness constraint besides the
    // key, has just gone (a row without folder is bound by none).
    db.upsert("remote_item", columns, {"id"});
}

} // namespace

void saveRemoteItem(Database& db, const RemoteItem& item, bool overStoredRow)
{
    const platform::DatabaseColumns columns = item.encode();
    if (overStoredRow && updateRemoteItemInPlace(db, columns)) {
        return;
    }
    saveWholeRemoteItem(db, columns);
}

// The hash tables have no uniqueness constraint besides their key: one
// statement stores a new hash and replaces a kept one alike.
void saveHash(Database& db, const PersistableSingleLevelHash& hash)
{
    db.upsert(PersistableSingleLevelHash::databaseTableName, hash.encode(),
              PersistableSingleLevelHash::primaryKeyColumns());
}

void saveHash(Database& db, const PersistableMultiLevelHash& hash)
{
    db.upsert(PersistableMultiLevelHash::databaseTableName, hash.encode(),
              PersistableMultiLevelHash::primaryKeyColumns());
}

void deleteHash(Database& db, const PersistableSingleLevelHash& hash)
{
    db.deleteWhere(PersistableSingleLevelHash::databaseTableName,
                   PersistableSingleLevelHash::dictionaryPrimaryKey(hash.location(), hash.itemIdentifier(), hash.type()));
}

void deleteHash(Database& db, const PersistableMultiLevelHash& hash)
{
    db.deleteWhere(PersistableMultiLevelHash::databaseTableName,
                   PersistableMultiLevelHash::dictionaryPrimaryKey(hash.location(), hash.itemIdentifier(),
                                                                   static_cast<std::int64_t>(hash.hashLevel()),
                                                                   static_cast<std::int64_t>(hash.blockNumber())));
}

std::string placeholders(std::size_t count)
{
    std::string text;
    for (std::size_t index = 0; index < count; ++index) {
        text += index == 0 ? "?" : ", ?";
    }
    return text;
}

std::vector<ParameterSlice> parameterSlices(const platform::Database& db,
                                            const std::vector<platform::DatabaseValue>& fixed,
                                            const std::vector<platform::DatabaseValue>& listValues)
{
    constexpr std::size_t largestSlice = 500;
    const std::size_t limit = db.maximumParameterCount();
    const std::size_t room = limit > fixed.size() ? limit - fixed.size() : 1;
    const std::size_t sliceSize = std::min(room, largestSlice);

    std::vector<ParameterSlice> slices;
    slices.reserve((listValues.size() + sliceSize - 1) / sliceSize);
    for (std::size_t start = 0; start < listValues.size(); start += sliceSize) {
        const std::size_t count = std::min(sliceSize, listValues.size() - start);
        ParameterSlice slice{placeholders(count), fixed};
        const auto first = listValues.begin() + static_cast<std::ptrdiff_t>(start);
        slice.arguments.insert(slice.arguments.end(), first, first + static_cast<std::ptrdiff_t>(count));
        slices.push_back(std::move(slice));
    }
    return slices;
}

std::vector<platform::DatabaseValue> identifierValues(const std::vector<ItemIdentifier>& identifiers)
{
    std::vector<platform::DatabaseValue> values;
    values.reserve(identifiers.size());
    for (const auto& identifier : identifiers) {
        values.emplace_back(identifier.string());
    }
    return values;
}

std::vector<platform::Row> rowsForIdentifiers(platform::Database& db, const std::string& selectUpToInList,
                                              const std::vector<ItemIdentifier>& identifiers)
{
    std::vector<platform::Row> rows;
    for (const auto& slice : parameterSlices(db, {}, identifierValues(identifiers))) {
        auto some = db.prepare(selectUpToInList + slice.inList + ")").setArguments(slice.arguments).fetchAll();
        std::move(some.begin(), some.end(), std::back_inserter(rows));
    }
    return rows;
}

void deleteRemoteItemRows(platform::Database& db, const std::vector<ItemIdentifier>& identifiers)
{
    for (const auto& slice : parameterSlices(db, {}, identifierValues(identifiers))) {
        db.executeWithArguments("DELETE FROM remote_item WHERE id IN (" + slice.inList + ")", slice.arguments);
    }
}

std::string insertOfRows(std::string_view table, std::span<const std::string_view> columns, std::size_t rows)
{
    std::string text = "INSERT INTO \"";
    text += table;
    text += "\" (";
    for (std::size_t index = 0; index < columns.size(); ++index) {
        text += index == 0 ? "\"" : ", \"";
        text += columns[index];
        text += '"';
    }
    text += ") VALUES ";
    for (std::size_t row = 0; row < rows; ++row) {
        text += row == 0 ? "(" : ", (";
        for (std::size_t index = 0; index < columns.size(); ++index) {
            text += index == 0 ? "?" : ", ?";
        }
        text += ')';
    }
    return text;
}

InsertsOfRowRuns::InsertsOfRowRuns(std::string_view table, std::span<const std::string_view> columns,
                                   std::string_view tail)
{
    for (std::size_t rows = 1; rows <= longest; rows *= 4) {
        texts_.push_back(insertOfRows(table, columns, rows) + std::string(tail));
    }
}

const std::string& InsertsOfRowRuns::ofRows(std::size_t rows) const
{
    return texts_.at(static_cast<std::size_t>(std::countr_zero(rows)) / 2);
}

void forEachRowRun(const platform::Database& db, std::size_t count, std::size_t fixed, std::size_t perRow,
                   std::size_t longest, const std::function<void(std::size_t, std::size_t)>& run)
{
    while (longest > 1 && fixed + perRow * longest > db.maximumParameterCount()) {
        longest /= 4;
    }
    std::size_t begin = 0;
    while (begin < count) {
        std::size_t length = longest;
        while (length > count - begin) {
            length /= 4;
        }
        run(begin, length);
        begin += length;
    }
}

std::vector<std::optional<SyncResolverError>> writeInRowRuns(
    platform::Database& db, std::size_t count, std::size_t perRow,
    const std::function<void(std::size_t, std::size_t)>& writeRun, const std::function<void(std::size_t)>& writeAlone)
{
    std::vector<std::optional<SyncResolverError>> failures(count);
    forEachRowRun(db, count, 0, perRow, InsertsOfRowRuns::longest, [&](std::size_t begin, std::size_t length) {
        try {
            writeRun(begin, length);
            return;
        } catch (const platform::DatabaseError&) {
            if (!db.isInsideTransaction()) {
                throw;
            }
        }
        for (std::size_t index = begin; index < begin + length; ++index) {
            try {
                writeAlone(index);
            } catch (const platform::DatabaseError& error) {
                if (!db.isInsideTransaction()) {
                    throw;
                }
                failures[index] = databaseError(error);
            }
        }
    });
    return failures;
}

std::vector<ItemIdentifier> identifiersFromTexts(const std::vector<std::string>& texts)
{
    std::vector<ItemIdentifier> identifiers;
    identifiers.reserve(texts.size());
    for (const auto& text : texts) {
        identifiers.emplace_back(text);
    }
    return identifiers;
}

std::optional<std::optional<std::string>> parentLink(platform::Database& db, HashLocation location, const std::string& identifier)
{
    auto row = db.fetchOne(location == HashLocation::remote ? "SELECT parent_id FROM remote_item WHERE id = ?"
                                                            : "SELECT parent_id FROM local_item WHERE id = ?",
                           identifier);
    if (!row) {
        return std::nullopt;
    }
    return row->value(0).isNull() ? std::optional<std::string>() : std::optional(row->get<std::string>(0));
}

std::vector<std::string> ancestorsOf(platform::Database& db, HashLocation location, const std::string& identifier)
{
    std::vector<std::string> ancestors;
    auto link = parentLink(db, location, identifier);
    if (!link) {
        return ancestors;
    }
    std::unordered_set<std::string> seen{identifier};
    for (auto next = std::move(*link); next && seen.insert(*next).second;) {
        auto above = parentLink(db, location, *next);
        if (!above) {
            break;
        }
        ancestors.push_back(std::move(*next));
        next = std::move(*above);
    }
    return ancestors;
}

} // namespace korvana::sync::persistence_detail
