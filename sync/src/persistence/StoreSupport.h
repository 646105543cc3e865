#pragma once

// Shared pieces of the store: row mappings, saves by primary key, and the
// read and write accesses of `PersistenceManager` that turn database failures
// into the engine's error.

#include <KorvanaSync/local/LocalItem.h>
#include <KorvanaSync/hashes/PersistableMultiLevelHash.h>
#include <KorvanaSync/hashes/PersistableSingleLevelHash.h>
#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteItem.h>

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabaseError.h>
#include <KorvanaPlatform/sqlite/Row.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::sync::persistence_detail {

template <class T>
using Result = PersistenceManager::Result<T>;

/// Thrown inside a database block to leave it with an engine error; the
/// block's transaction rolls back.
struct ResolverFailure {
    SyncResolverError error;
};

inline SyncResolverError databaseError(const platform::DatabaseError& error)
{
    return SyncResolverError::databaseError(error.description());
}

/// id, parent_id, parent_path, name, size, type, mtime, remote_id, tree_level,
/// is_marked_for_deletion.
platform::DatabaseColumns localItemColumns(const LocalItem& item);
/// The stored form of the item's exact local modification time: nanoseconds
/// since 1970, or NULL when it is not known.
platform::DatabaseValue encodedLocalModificationTime(const LocalItem& item);
/// Throws `DatabaseError` for a missing or unreadable required column.
LocalItem localItemFromRow(const platform::Row& row);
/// `Columns` (where a statement's rows hold the columns one mapping reads,
/// made from a row) for `row`, looked up by name only when its column names
/// differ from those of the row this thread last asked about for `Columns`:
/// a statement run again and again for a row or two finds its columns by
/// name once, not on every run. A copy, so that a nested read of another
/// layout leaves it valid.
template <class Columns>
Columns columnsOfLayout(const platform::Row& row)
{
    thread_local std::vector<std::string> names;
    thread_local std::optional<Columns> columns;
    if (!columns || names != row.columnNames()) {
        columns.reset();
        columns.emplace(row);
        names = row.columnNames();
    }
    return *columns;
}
/// Where the columns `localItemFromRow` reads are in the rows of one
/// statement, found by name once for all of them (the exact local time and
/// the birth time only when the row has them). Throws `DatabaseError` for a
/// missing required column.
struct LocalItemColumns {
    explicit LocalItemColumns(const platform::Row& row);
    std::size_t id, name, parentId, parentPath, size, type, mtime, remoteId, treeLevel, isMarkedForDeletion;
    std::optional<std::size_t> localModificationTime, birthTime;
};
/// `localItemFromRow` for a row whose columns are where `columns` says.
LocalItem localItemFromRow(const platform::Row& row, const LocalItemColumns& columns);
/// The local container a row of the local container statement (the item's
/// columns and its `kept_` hash columns) describes; none for an unknown type.
std::shared_ptr<LocalPersistableContainer> localContainerOfRow(const platform::Row& row);
/// The columns of the local container statement, found once as above. A
/// statement that reads the meta hash alone may give it as one column,
/// `kept_meta_hash`, for either kind (a container reads the meta hash of its
/// own kind only), and leave the content hash columns out: its containers
/// have no content hash.
struct LocalContainerColumns {
    explicit LocalContainerColumns(const platform::Row& row);
    LocalItemColumns item;
    std::size_t fileMetaHash, directoryMetaHash;
    std::optional<std::size_t> fileContentHash, fileContentBlock, fileContentLevel, directoryContentHash;
};
std::shared_ptr<LocalPersistableContainer> localContainerOfRow(const platform::Row& row,
                                                               const LocalContainerColumns& columns);
/// The hash of `Hash`'s kind (a meta hash, or a directory's content hash)
/// that a row keeps for the item in `column`; none when the column is empty.
template <class Hash>
std::shared_ptr<Hash> keptHashOfRow(const platform::Row& row, std::size_t column, const ItemIdentifier& identifier,
                                    HashLocation location)
{
    auto text = row.get<std::optional<std::string>>(column);
    return text ? std::make_shared<Hash>(Hash::fromStored(identifier, location, std::move(*text))) : nullptr;
}
/// The columns (after "SELECT") and the joins (after "FROM local_item l") that
/// read a local item `l` with its local hashes for `localContainerOfRow`:
/// arguments ?1 the local location, ?2 to ?5 the file meta, directory meta,
/// directory content and file top-level content hash types.
const std::string& localContainerColumns();
const std::string& localContainerJoins();
/// The hash columns and joins of the item row `alias` (of local_item or
/// remote_item) on the side the parameter `side` names ("?1"; ?2 to ?5 as
/// above): the meta hash of the item's kind as `<prefix>file_meta_hash` or
/// `<prefix>directory_meta_hash`, a directory's content hash as
/// `<prefix>directory_content_hash`, a file's top-level content hash (the
/// row its look-up alone finds) as `<prefix>file_content_hash`, `..._level`
/// and `..._block`; the columns of the other kind are NULL, as its
/// container never reads them. An item looks up only the hashes of its kind
/// (a key made NULL for the others is not looked up), and one look-up serves
/// either meta hash. With `onlyWhen` (an SQL condition on the rows joined
/// before) the hashes are looked up only where it holds, NULL elsewhere. A
/// file with several top-level content hashes on the side comes in as many
/// rows, the first of them the one its look-up alone finds: a statement of
/// one item reads its first row, one of many items skips the others
/// (`isFurtherRowOfItem`).
std::string itemHashColumns(std::string_view alias, std::string_view prefix);
std::string itemHashJoins(std::string_view alias, std::string_view side, std::string_view onlyWhen = {});
/// Whether a row of a statement over `itemHashJoins` is a further row of the
/// item of the row taken before it (`previous`: that item's identifier, none
/// before the first): the rows of one item follow each other, the first of
/// them the one the look-up of that item alone reads, and a reader of many
/// items takes that one.
bool isFurtherRowOfItem(const platform::Row& row, std::size_t identifierColumn, const std::string* previous);
/// The meta hash's join of `itemHashJoins` alone (its hash is `<alias>_m.hash`).
std::string itemMetaHashJoin(std::string_view alias, std::string_view side, std::string_view onlyWhen = {});
/// A statement of those joins with its arguments bound: ?1 `side`, ?2 to ?5
/// the hash types as above, ?6 `key`.
platform::Statement itemHashQuery(platform::Database& db, const std::string& statement, HashLocation side,
                                  const std::string& key);
/// The local items of rows of one statement (their columns in the same places).
std::vector<LocalItem> localItemsFromRows(const std::vector<platform::Row>& rows);
/// Inside an access: the local item stored under `identifier`, the remote
/// item stored under `identifier`, and the local item linked to the remote
/// item `remoteIdentifier`.
std::optional<LocalItem> localItemByIdentifier(platform::Database& db, const std::string& identifier);
std::optional<RemoteItem> remoteItemByIdentifier(platform::Database& db, const std::string& identifier);
std::optional<LocalItem> localItemLinkedTo(platform::Database& db, const std::string& remoteIdentifier);
/// The non-readable items stored under the remote directory `parent`, of
/// `category` or of every category.
std::vector<NonReadableItem> nonReadableItemsOfParent(platform::Database& db, const ItemIdentifier& parent,
                                                      std::optional<NonReadableItemCategory> category);

/// Saves a local_item row: first deletes, with their triggers, other rows that
/// hold the same (parent_id, name) or the same remote_id (what the REPLACE
/// conflict clause would delete, but SQLite refuses that inside an UPDATE
/// whose trigger deletes more rows of the table: SQLITE_CONSTRAINT_PINNED),
/// then UPDATE by id, then INSERT when no row had the id. Throws
/// `DatabaseError` (constraint) when the row under the item's identifier
/// belongs to an object made after the item (`LocalItem::isSupersededBy`).
/// The row of a deleted item at another place whose number the item took
/// (another kind, or born before it) is not written over: it is retired,
/// marked for deletion, so that its server item is removed.
void saveLocalItem(platform::Database& db, const LocalItem& item);
/// Whether the row under the item's identifier belongs to an object made
/// after the item (`LocalItem::isSupersededBy`).
bool isRowOfALaterItem(platform::Database& db, const LocalItem& item);
/// An identifier for the row of a deleted item that let go of `identifier`:
/// no inode number holds a letter, so it is never met on disk.
std::string retiredIdentifier(const ItemIdentifier& identifier);
/// Moves the row under `identifier` to `retired`, marked for deletion, with
/// the rows below it when asked; its statuses and propagated errors go.
void retireLocalItemRow(platform::Database& db, const std::string& identifier, const std::string& retired,
                        bool withRowsBelow);
/// Deletes the item's row, unless it belongs to an object made after the
/// item: false then, and the row stays.
bool deleteLocalItemRow(platform::Database& db, const LocalItem& item);
/// The same for remote_item and its (parent_id, name) key. Told that a row
/// under the item's identifier is likely stored (the record was read from
/// it), the record is first written as an update in place: when that row
/// stands at the item's place with its kind, it takes the other columns in
/// one statement. Otherwise, or when the row is gone or elsewhere, the record
/// is written whole: another row at its place goes, then one upsert by id.
/// Every table ends as the whole write leaves it.
void saveRemoteItem(platform::Database& db, const RemoteItem& item, bool overStoredRow = false);
void saveHash(platform::Database& db, const PersistableSingleLevelHash& hash);
void saveHash(platform::Database& db, const PersistableMultiLevelHash& hash);
void deleteHash(platform::Database& db, const PersistableSingleLevelHash& hash);
void deleteHash(platform::Database& db, const PersistableMultiLevelHash& hash);

/// Inside a batch of `pool` on this thread (`performBatch`): the batch's mark
/// that the hash change journal was found whole and current in it. One write
/// transaction holds the whole batch, so no other connection writes until it
/// ends, and a write of the batch that is rolled back returns the journal to
/// a state it was found in. None outside such a batch.
bool* journalCheckOfBatch(const platform::DatabasePool& pool);
/// Whether this thread runs a batch (`performBatch`) of `pool`.
bool insideBatchOf(const platform::DatabasePool& pool);
/// Inside a write: forgets the hash change journal's record that `item` on
/// `location` may lack its meta hash, for a caller that has just stored one.
/// A sweep would find the item not eligible and only empty the record.
void forgetMetaCandidate(platform::Database& db, HashLocation location, const ItemIdentifier& item);

/// Inside a batch of `pool` on this thread: keeps `write` for
/// `confinedWriteAfter`. A write that changed no row is not kept.
void recordConfinedWrite(const platform::DatabasePool& pool, ConfinedBatchWrite write);

/// While one is alive on a thread, the record writes below (`saveLocalItem`,
/// `saveRemoteItem`) note when they changed rows other than the written
/// item's own: another row at its place or linked to its server item
/// deleted, its row set aside for a deleted item. A write that noted none
/// changed, with its triggers, only the item's rows (see `ConfinedBatchWrite`).
class OtherRowsWatch {
public:
    OtherRowsWatch();
    ~OtherRowsWatch();
    OtherRowsWatch(const OtherRowsWatch&) = delete;
    OtherRowsWatch& operator=(const OtherRowsWatch&) = delete;

    bool otherRowsChanged() const { return changed_; }
    /// Forgets what an earlier try of the same write noted.
    void reset() { changed_ = false; }
    void markChanged() { changed_ = true; }

private:
    OtherRowsWatch* outer_;
    bool changed_ = false;
};
/// Notes, for the thread's `OtherRowsWatch`, that the statement just run on
/// `db` changed rows when it did.
void noteOtherRowsChanged(platform::Database& db);

/// "?, ?, ?" for `count` parameters.
std::string placeholders(std::size_t count);

/// One statement's share of a long list of values bound into "IN (…)".
struct ParameterSlice {
    /// `placeholders` for the slice's values.
    std::string inList;
    /// The fixed arguments followed by the slice's values.
    std::vector<platform::DatabaseValue> arguments;
};

/// Splits `listValues` into slices that, together with the `fixed` arguments
/// bound before them, stay within the parameters one statement of `db` may
/// bind (and a moderate size, so that the statement text stays short and its
/// cached statement is reused). No slice for an empty list. The caller runs
/// all slices inside one block, so they commit or roll back together.
std::vector<ParameterSlice> parameterSlices(const platform::Database& db,
                                            const std::vector<platform::DatabaseValue>& fixed,
                                            const std::vector<platform::DatabaseValue>& listValues);
std::vector<platform::DatabaseValue> identifierValues(const std::vector<ItemIdentifier>& identifiers);
/// The rows of `selectUpToInList` (a statement ending in "… IN (") for the
/// identifiers, however many, in the order the statements give them; every
/// row has the statement's columns in the same places.
std::vector<platform::Row> rowsForIdentifiers(platform::Database& db, const std::string& selectUpToInList,
                                              const std::vector<ItemIdentifier>& identifiers);
/// Deletes the remote rows of `identifiers`, however many, inside the
/// caller's block.
void deleteRemoteItemRows(platform::Database& db, const std::vector<ItemIdentifier>& identifiers);
std::vector<ItemIdentifier> identifiersFromTexts(const std::vector<std::string>& texts);

/// "INSERT INTO <table> (<columns>) VALUES (?, …), …" for `rows` rows: the
/// rows are written, and their triggers run, in the order of the values, as
/// that many statements one after the other would.
std::string insertOfRows(std::string_view table, std::span<const std::string_view> columns, std::size_t rows);
/// The texts of one multi-row statement for the lengths of the runs of
/// `forEachRowRun` up to 64 rows: `insertOfRows` followed by `tail` (an
/// upsert's "ON CONFLICT …" clause), made once.
class InsertsOfRowRuns {
public:
    InsertsOfRowRuns(std::string_view table, std::span<const std::string_view> columns, std::string_view tail);
    /// The text for a run of `rows` rows: 1, 4, 16 or 64.
    const std::string& ofRows(std::size_t rows) const;
    static constexpr std::size_t longest = 64;

private:
    std::vector<std::string> texts_;
};
/// Splits `count` rows of a multi-row statement into runs of a few lengths
/// only (`longest`, a power of four, then a quarter of it, down to one), so
/// that each length is one statement cached by its text, none binding more
/// parameters than `db` allows (`fixed` parameters for the statement, `perRow`
/// for each row). Calls `run(begin, length)` for the runs in order.
void forEachRowRun(const platform::Database& db, std::size_t count, std::size_t fixed, std::size_t perRow,
                   std::size_t longest, const std::function<void(std::size_t, std::size_t)>& run);
/// Writes `count` rows of `perRow` parameters each in the runs of
/// `forEachRowRun`, a statement a run (`writeRun(begin, length)`). A run the
/// database refuses is undone whole (a statement's rows go together) and its
/// rows are written again one by one (`writeAlone(index)`), so that only a
/// refused row fails. Answers, for each row, the error that kept it out, or
/// none; when the database gave up the whole transaction, the error goes on.
std::vector<std::optional<SyncResolverError>> writeInRowRuns(
    platform::Database& db, std::size_t count, std::size_t perRow,
    const std::function<void(std::size_t, std::size_t)>& writeRun, const std::function<void(std::size_t)>& writeAlone);

/// The parent link of `identifier` among the items of `location`: none when
/// the item has no row, else its parent's identifier (none at the top).
std::optional<std::optional<std::string>> parentLink(platform::Database& db, HashLocation location,
                                                     const std::string& identifier);
/// The ancestors of `identifier` among the items of `location`, nearest
/// first, walked up one row at a time through the primary key (a recursive
/// statement builds temporary tables on each run, which for the few levels of
/// a tree costs far more). Nothing for an item without a row; only ancestors
/// that have a row count; a repeated one ends the walk, so a cycle of parent
/// links does too.
std::vector<std::string> ancestorsOf(platform::Database& db, HashLocation location, const std::string& identifier);

} // namespace korvana::sync::persistence_detail

namespace korvana::sync {

template <class F>
auto PersistenceManager::read(F&& block)
    -> Result<std::remove_cvref_t<std::invoke_result_t<F&, platform::Database&>>>
{
    try {
        auto result = databasePool_->read(std::forward<F>(block));
        if (!result) {
            return std::unexpected(persistence_detail::databaseError(result.error()));
        }
        if constexpr (std::is_void_v<std::remove_cvref_t<std::invoke_result_t<F&, platform::Database&>>>) {
            return {};
        } else {
            return std::move(*result);
        }
    } catch (const persistence_detail::ResolverFailure& failure) {
        return std::unexpected(failure.error);
    }
}

template <class F>
auto PersistenceManager::write(F&& block)
    -> Result<std::remove_cvref_t<std::invoke_result_t<F&, platform::Database&>>>
{
    try {
        auto result = databasePool_->write(std::forward<F>(block));
        if (!result) {
            return std::unexpected(persistence_detail::databaseError(result.error()));
        }
        if constexpr (std::is_void_v<std::remove_cvref_t<std::invoke_result_t<F&, platform::Database&>>>) {
            return {};
        } else {
            return std::move(*result);
        }
    } catch (const persistence_detail::ResolverFailure& failure) {
        return std::unexpected(failure.error);
    }
}

} // namespace korvana::sync
