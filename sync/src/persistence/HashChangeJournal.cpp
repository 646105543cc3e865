// The hash change journal: what changed since the hash updaters last looked,
// so that the meta-hash sweeps and the directory content sums visit the
// changed rows instead of every stored item.
//
// The journal lives in temporary tables of the writing connection, filled by
// temporary triggers on the stored tables. Nothing of it reaches the database
// file; it belongs to the pool's one writer, so every manager of the pool sees
// the same journal, and every write of the engine is recorded in it. A write of
// another connection (seen through `PRAGMA data_version`), or a journal that
// lost its tables or triggers, makes it forget everything it knew: the next
// sweep visits every item again and every directory is summed from all its
// children again.
//
// The same journal keeps the remote items that may have become orphans (no
// local item links to them, no download pending) since the orphan clean-up
// last ran, so that the clean-up of every second step looks at those instead
// of every remote item.

#include <KorvanaSync/persistence/PersistenceManager.h>

#include "persistence/StoreSupport.h"
#include "persistence/TableDefinitions.h"

#include <KorvanaSync/core/ItemType.h>
#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/hashes/HashArithmetic.h>

#include <algorithm>
#include <array>
#include <bit>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace korvana::sync {

using namespace persistence_detail;
using platform::Database;

namespace {

using Blob = platform::DatabaseValue::Blob;

constexpr std::string_view journalStateTable = "hash_journal_state";

// Items whose meta hash may be missing now: inserted items, items of which a
// column the meta hash is made of changed (local items also when such a
// column of their remote item changed) and items whose meta hash row was
// deleted. A stored meta hash never makes an item eligible, so inserts of
// meta hashes are not recorded.
//
// Directory sums: for each directory summed before, its children's
// contributions (content and meta digest as added to the sum, or a mark that
// one of them was malformed) and the sum itself; and the children that came,
// went, moved, changed kind or identifier or whose contributing hash rows
// changed since (`dirty`). Only children of summed directories are recorded;
// a deleted directory's sum is forgotten.
//
// Orphan candidates: every remote item that is an orphan is in `orphan`
// unless a full clean-up is due. A remote item becomes one only when it is
// inserted, when its pending transfer or identifier changes, or when a local
// item stops linking to it (deleted, also by a conflict's replacement, or its
// link changed, also by a foreign key's action); each of these records it.
const std::array<std::string_view, 6> journalTables = {
    "CREATE TEMP TABLE hash_journal_state (name TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    "CREATE TEMP TABLE hash_journal_meta (lr TEXT NOT NULL, item_id TEXT NOT NULL, "
    "PRIMARY KEY (lr, item_id)) WITHOUT ROWID",
    "CREATE TEMP TABLE hash_journal_sum (lr TEXT NOT NULL, dir_id TEXT NOT NULL, sum BLOB NOT NULL, "
    "children INTEGER NOT NULL, malformed INTEGER NOT NULL, PRIMARY KEY (lr, dir_id)) WITHOUT ROWID",
    "CREATE TEMP TABLE hash_journal_child (lr TEXT NOT NULL, dir_id TEXT NOT NULL, child_id TEXT NOT NULL, "
    "content BLOB NOT NULL, meta BLOB NOT NULL, malformed INTEGER NOT NULL, "
    "PRIMARY KEY (lr, dir_id, child_id)) WITHOUT ROWID",
    "CREATE TEMP TABLE hash_journal_dirty (lr TEXT NOT NULL, dir_id TEXT NOT NULL, child_id TEXT NOT NULL, "
    "PRIMARY KEY (lr, dir_id, child_id)) WITHOUT ROWID",
    "CREATE TEMP TABLE hash_journal_orphan (id TEXT PRIMARY KEY) WITHOUT ROWID",
};

// Ends each statement of the triggers that records a key: a key recorded
// already stays as it is. The record's tables hold nothing but their keys,
// so keeping the row is all a second record could do. An upsert clause and
// not a conflict clause (OR IGNORE): the conflict clause of the statement
// that fired the trigger would take the place of the trigger's own, and an
// explicit OR ABORT there would fail it. Nor a look for the key first (AND
// NOT EXISTS): an INSERT whose SELECT reads the table it writes fills a
// temporary table with the rows first, a b-tree opened, begun and closed on
// every firing even when no row comes.
constexpr char keepRecorded[] = " ON CONFLICT DO NOTHING;";

std::string quotedDownload()
{
    std::string download = "'";
    download += toStoredString(PendingTransfer::download);
    download += '\'';
    return download;
}

// Records the remote item `item` (an expression of the trigger) as an orphan
// candidate when it is one now.
std::string orphanCandidate(std::string_view item, std::string_view when = "1")
{
    // Appended piece by piece: GCC 12 warns, wrongly, about the copy a
    // literal + temporary concatenation inlines in optimised builds.
    std::string text = "INSERT INTO hash_journal_orphan (id) SELECT r.id FROM remote_item r WHERE r.id = ";
    text += item;
    text += " AND (";
    text += when;
    text += ") AND ";
    text += RemoteItemTableDefinition::orphanCondition("r", quotedDownload());
    text += keepRecorded;
    return text;
}

// The same for the remote item just inserted: after its insert, which no
// trigger of the table follows with a change of its own, its row is NEW.
std::string insertedOrphanCandidate()
{
    std::string text = "INSERT INTO hash_journal_orphan (id) SELECT NEW.id WHERE NEW.id IS NOT NULL AND ";
    text += RemoteItemTableDefinition::orphanCondition("NEW", quotedDownload());
    text += keepRecorded;
    return text;
}

// A changed child of a summed directory. `side` is a quoted text, the others
// are expressions of the trigger. The sum's own row gives the directory's
// key, so that an expression for it is worked out once.
std::string dirtyChild(std::string_view side, std::string_view directory, std::string_view child,
                       std::string_view when = {})
{
    const std::string s(side);
    const std::string d(directory);
    const std::string c(child);
    std::string text = "INSERT INTO hash_journal_dirty (lr, dir_id, child_id) SELECT lr, dir_id, " + c +
                       " FROM hash_journal_sum WHERE lr = " + s + " AND dir_id = " + d;
    if (!when.empty()) {
        text += " AND (";
        text += when;
        text += ')';
    }
    return text + keepRecorded;
}

// Whether the hash row `row` (OLD or NEW) is of one of `types`. Compared one
// by one: a list (IN) makes SQLite fill a temporary table with it every time
// the trigger runs.
std::string typeIsOneOf(std::string_view row, std::initializer_list<std::string_view> types)
{
    std::string text = "(";
    for (const auto type : types) {
        if (text.size() > 1) {
            text += " OR ";
        }
        text += row;
        text += ".type = '";
        text += type;
        text += '\'';
    }
    return text + ")";
}

// The second half of an update's record (the row as it is now) adds nothing
// to the first (the row as it was) unless the row moved to another item or
// side: the same item has the same parent.
constexpr std::string_view movedToAnotherItem = "NEW.lr IS NOT OLD.lr OR NEW.item_id IS NOT OLD.item_id";

// An item whose meta hash may be missing, under the condition `when`.
std::string metaCandidate(std::string_view side, std::string_view item, std::string_view when = "1")
{
    const std::string s(side);
    const std::string i(item);
    if (when == "1") {
        return "INSERT INTO hash_journal_meta (lr, item_id) VALUES (" + s + ", " + i + ")" + keepRecorded;
    }
    return "INSERT INTO hash_journal_meta (lr, item_id) SELECT " + s + ", " + i + " WHERE (" + std::string(when) +
           ")" + keepRecorded;
}

std::string forgetDirectory(std::string_view side, std::string_view directory)
{
    const std::string where = " WHERE lr = " + std::string(side) + " AND dir_id = " + std::string(directory) + ";";
    return "DELETE FROM hash_journal_sum" + where + " DELETE FROM hash_journal_child" + where +
           " DELETE FROM hash_journal_dirty" + where;
}

// The parent of a hash row's item on the row's side.
std::string parentOfHashItem(std::string_view row)
{
    const std::string r(row);
    return "(CASE " + r + ".lr WHEN 'local' THEN (SELECT parent_id FROM local_item WHERE id = " + r +
           ".item_id) WHEN 'remote' THEN (SELECT parent_id FROM remote_item WHERE id = " + r +
           ".item_id) END)";
}

// The event of a trigger on the updates of an item's row that move it, change
// its kind or its identifier: what it adds to a directory's sum depends on
// its row through these alone (its hashes are found by its identifier and
// kind, and their rows have triggers of their own). An update that sets
// none of them starts no such trigger at all.
std::string placeChanged(std::string_view table)
{
    return "AFTER UPDATE OF id, parent_id, type ON main." + std::string(table) +
           " WHEN OLD.id IS NOT NEW.id OR OLD.parent_id IS NOT NEW.parent_id OR OLD.type IS NOT NEW.type BEGIN ";
}

// Whether an update changed any of `columns` of its row.
std::string anyChanged(std::initializer_list<std::string_view> columns)
{
    std::string text;
    for (const auto column : columns) {
        if (!text.empty()) {
            text += " OR ";
        }
        text += "OLD.";
        text += column;
        text += " IS NOT NEW.";
        text += column;
    }
    return text;
}

// The columns of an item's row that its meta hash, or whether it gets one, is
// made of: the identifier, the kind, the size and the modification time (the
// name too, which the hash does not read but which tells of the item). On the
// server side also the name's hash; on this side the link to the server item,
// whose name hash both sides' hashes are made with. An update that changes
// none of them leaves the item as eligible or not as it was, with the same
// hash to compute: the sweep has nothing new to find for it, and it is not
// recorded (its other columns, such as the pending transfer or the path, are
// updated often).
const std::string& localMetaColumnsChanged()
{
    static const std::string text = anyChanged({"id", "name", "type", "size", "mtime", "remote_id"});
    return text;
}

const std::string& remoteMetaColumnsChanged()
{
    static const std::string text = anyChanged({"id", "name", "name_hash", "type", "size", "mtime"});
    return text;
}

std::vector<std::string> journalTriggers()
{
    const std::string markLocalMeta = metaCandidate("'local'", "NEW.id");
    const std::string markRemoteMeta =
        metaCandidate("'remote'", "NEW.id") +
        " INSERT INTO hash_journal_meta (lr, item_id) SELECT 'local', l.id FROM local_item l "
        "WHERE l.remote_id = NEW.id" +
        keepRecorded;
    // The same on an update, only when a column of the meta hash changed.
    const std::string markChangedRemoteMeta =
        metaCandidate("'remote'", "NEW.id", remoteMetaColumnsChanged()) +
        " INSERT INTO hash_journal_meta (lr, item_id) SELECT 'local', l.id FROM local_item l "
        "WHERE l.remote_id = NEW.id AND (" +
        remoteMetaColumnsChanged() + ")" + keepRecorded;
    const std::string markDroppedMeta = metaCandidate("OLD.lr", "OLD.item_id", typeIsOneOf("OLD", {"d_mhash", "f_mhash"}));
    const auto contributing = [](std::string_view row) { return typeIsOneOf(row, {"d_chash", "d_mhash", "f_mhash"}); };
    const std::string unlinked = orphanCandidate("OLD.remote_id", "OLD.remote_id IS NOT NEW.remote_id");
    return {
        "CREATE TEMP TRIGGER hash_journal_local_insert AFTER INSERT ON main.local_item BEGIN " + markLocalMeta + " " +
            dirtyChild("'local'", "NEW.parent_id", "NEW.id") + " END",
        // The link is one of the meta hash's columns: a changed link, which
        // may leave an orphan, starts it too.
        "CREATE TEMP TRIGGER hash_journal_local_update AFTER UPDATE OF id, name, type, size, mtime, remote_id ON "
        "main.local_item WHEN " +
            localMetaColumnsChanged() + " BEGIN " + markLocalMeta + " " + unlinked + " END",
        "CREATE TEMP TRIGGER hash_journal_local_place " + placeChanged("local_item") +
            dirtyChild("'local'", "OLD.parent_id", "OLD.id") + " " +
            dirtyChild("'local'", "NEW.parent_id", "NEW.id") + " END",
        "CREATE TEMP TRIGGER hash_journal_local_delete AFTER DELETE ON main.local_item BEGIN " +
            dirtyChild("'local'", "OLD.parent_id", "OLD.id") + " " + forgetDirectory("'local'", "OLD.id") + " " +
            orphanCandidate("OLD.remote_id") + " END",
        "CREATE TEMP TRIGGER hash_journal_remote_insert AFTER INSERT ON main.remote_item BEGIN " + markRemoteMeta +
            " " + dirtyChild("'remote'", "NEW.parent_id", "NEW.id") + " " + insertedOrphanCandidate() + " END",
        "CREATE TEMP TRIGGER hash_journal_remote_update AFTER UPDATE OF id, name, name_hash, type, size, mtime, "
        "pending_transfer ON main.remote_item WHEN " +
            remoteMetaColumnsChanged() + " OR OLD.pending_transfer IS NOT NEW.pending_transfer BEGIN " +
            markChangedRemoteMeta + " " +
            orphanCandidate("NEW.id", "OLD.id IS NOT NEW.id OR OLD.pending_transfer IS NOT NEW.pending_transfer") +
            " END",
        "CREATE TEMP TRIGGER hash_journal_remote_place " + placeChanged("remote_item") +
            dirtyChild("'remote'", "OLD.parent_id", "OLD.id") + " " +
            dirtyChild("'remote'", "NEW.parent_id", "NEW.id") + " END",
        "CREATE TEMP TRIGGER hash_journal_remote_delete AFTER DELETE ON main.remote_item BEGIN " +
            dirtyChild("'remote'", "OLD.parent_id", "OLD.id") + " " + forgetDirectory("'remote'", "OLD.id") +
            " END",
        "CREATE TEMP TRIGGER hash_journal_single_insert AFTER INSERT ON main.single_level_hash WHEN " +
            contributing("NEW") + " BEGIN " + dirtyChild("NEW.lr", parentOfHashItem("NEW"), "NEW.item_id") + " END",
        "CREATE TEMP TRIGGER hash_journal_single_update AFTER UPDATE ON main.single_level_hash BEGIN " +
            markDroppedMeta + " " + dirtyChild("OLD.lr", parentOfHashItem("OLD"), "OLD.item_id") + " " +
            dirtyChild("NEW.lr", parentOfHashItem("NEW"), "NEW.item_id", movedToAnotherItem) + " END",
        "CREATE TEMP TRIGGER hash_journal_single_delete AFTER DELETE ON main.single_level_hash WHEN " +
            contributing("OLD") +
            " BEGIN " + markDroppedMeta + " " + dirtyChild("OLD.lr", parentOfHashItem("OLD"), "OLD.item_id") + " END",
        "CREATE TEMP TRIGGER hash_journal_multi_insert AFTER INSERT ON main.multi_level_hash "
        "WHEN NEW.type = 'f_top_level_chash' BEGIN " +
            dirtyChild("NEW.lr", parentOfHashItem("NEW"), "NEW.item_id") + " END",
        "CREATE TEMP TRIGGER hash_journal_multi_update AFTER UPDATE ON main.multi_level_hash "
        "WHEN OLD.type = 'f_top_level_chash' OR NEW.type = 'f_top_level_chash' BEGIN " +
            dirtyChild("OLD.lr", parentOfHashItem("OLD"), "OLD.item_id") + " " +
            dirtyChild("NEW.lr", parentOfHashItem("NEW"), "NEW.item_id", movedToAnotherItem) + " END",
        "CREATE TEMP TRIGGER hash_journal_multi_delete AFTER DELETE ON main.multi_level_hash "
        "WHEN OLD.type = 'f_top_level_chash' BEGIN " +
            dirtyChild("OLD.lr", parentOfHashItem("OLD"), "OLD.item_id") + " END",
    };
}

std::int64_t stateValue(Database& db, std::string_view name)
{
    return db.fetchValue<std::int64_t>("SELECT value FROM hash_journal_state WHERE name = ?", std::string(name))
        .value_or(1);
}

void setStateValue(Database& db, std::string_view name, std::int64_t value)
{
    db.execute("INSERT OR REPLACE INTO hash_journal_state (name, value) VALUES (?, ?)", std::string(name), value);
}

constexpr std::string_view fullOrphanCleanupFlag = "full_orphan_cleanup";

std::string fullSweepFlag(HashLocation location)
{
    return std::string("full_meta_sweep_") + std::string(toStoredString(location));
}

// Forgets what the journal knew: both sweeps visit every item next time and
// every directory is summed from all its children again.
void resetJournal(Database& db)
{
    db.execute("DELETE FROM hash_journal_meta");
    db.execute("DELETE FROM hash_journal_sum");
    db.execute("DELETE FROM hash_journal_child");
    db.execute("DELETE FROM hash_journal_dirty");
    db.execute("DELETE FROM hash_journal_orphan");
    setStateValue(db, fullSweepFlag(HashLocation::local), 1);
    setStateValue(db, fullSweepFlag(HashLocation::remote), 1);
    setStateValue(db, fullOrphanCleanupFlag, 1);
    setStateValue(db, "data_version", db.fetchValue<std::int64_t>("PRAGMA data_version").value_or(0));
}

// The state the journal keeps of itself: the data version it last saw and
// the temporary schema's version when it last found itself whole. It names
// the state table, so on a connection without the journal it cannot be
// prepared.
const std::string& journalLook()
{
    static const std::string text = "SELECT (SELECT value FROM temp.hash_journal_state WHERE name = 'data_version'), "
                                    "(SELECT value FROM temp.hash_journal_state WHERE name = 'temp_schema')";
    return text;
}

// How many of the journal's tables and triggers are there. Its names are its
// own lower-case ones: a range of names finds them without a pattern match on
// every temporary object, but the temporary schema is read row by row.
std::int64_t journalObjectCount(Database& db)
{
    return db
        .fetchValue<std::int64_t>(
            "SELECT COUNT(*) FROM sqlite_temp_master WHERE name >= 'hash_journal_' AND name < 'hash_journal`'")
        .value_or(0);
}

// The temporary schema's version: every table or trigger made or dropped
// there, by anyone, moves it on, and a rolled-back change takes it back.
std::int64_t temporarySchemaVersion(Database& db)
{
    return db.fetchValue<std::int64_t>("PRAGMA temp.schema_version").value_or(0);
}

// Inside a write: makes sure the journal is complete and saw every write since
// its last use. On the writing connection only. Inside a batch (`checked`, the
// batch's mark) it looks once: found whole and current, it stays so until the
// batch ends. Found whole, it notes the temporary schema's version: while that
// stays, nothing of the journal can have gone, and its objects are not
// counted again.
void prepareJournal(Database& db, bool* checked)
{
    if (checked != nullptr && *checked) {
        return;
    }
    static const std::vector<std::string> triggers = journalTriggers();
    std::optional<platform::Row> look;
    try {
        look = db.fetchOne(journalLook());
    } catch (const platform::DatabaseError&) {
        // No journal on this connection yet, or it lost its state table.
    }
    const auto expected = static_cast<std::int64_t>(journalTables.size() + triggers.size());
    bool whole = false;
    if (look) {
        const auto schema = temporarySchemaVersion(db);
        whole = look->get<std::optional<std::int64_t>>(1) == schema;
        if (!whole && journalObjectCount(db) == expected) {
            whole = true;
            setStateValue(db, "temp_schema", schema);
        }
    }
    if (!whole) {
        for (const auto& row : db.fetchAll("SELECT type, name FROM sqlite_temp_master "
                                           "WHERE name LIKE 'hash\\_journal\\_%' ESCAPE '\\' AND type IN ('table', 'trigger')")) {
            db.execute("DROP " + row.get<std::string>(0) + " IF EXISTS temp." + row.get<std::string>(1));
        }
        for (const auto table : journalTables) {
            db.execute(table);
        }
        for (const auto& trigger : triggers) {
            db.execute(trigger);
        }
        resetJournal(db);
        setStateValue(db, "temp_schema", temporarySchemaVersion(db));
        return;
    }
    // Read with its own cached statement: the table-valued form prepares a
    // statement of its own on every look.
    const auto kept = look->get<std::optional<std::int64_t>>(0);
    if (db.fetchValue<std::int64_t>("PRAGMA data_version").value_or(0) != kept.value_or(1)) {
        resetJournal(db);
        return;
    }
    // Made or reset just now, it is looked at again by the next access: the
    // savepoint of this one may still roll that back.
    if (checked != nullptr) {
        *checked = true;
    }
}

} // namespace

namespace persistence_detail {

void forgetMetaCandidate(Database& db, HashLocation location, const ItemIdentifier& item)
{
    // The journal is not looked at first: the item is not eligible now
    // whatever the journal knows. A journal left behind by another
    // connection's write, or missing a part, is emptied with a full sweep
    // due at its next use; one not made yet has no record to forget.
    std::optional<platform::Statement> forget;
    try {
        forget.emplace(db.prepare("DELETE FROM temp.hash_journal_meta WHERE lr = ? AND item_id = ?"));
    } catch (const platform::DatabaseError&) {
        return;
    }
    forget->arguments(std::string(toStoredString(location)), item.string()).execute();
}

} // namespace persistence_detail

namespace {

// ------------------------------------------------------------ meta hashes

// Rows of local items with the columns of their remote items
// (`RemoteItem::linkedColumns`).
std::vector<LocalItemMetaHashCalculator> localMetaHashCalculatorsFromRows(const std::vector<platform::Row>& rows)
{
    std::vector<LocalItemMetaHashCalculator> calculators;
    for (const auto& row : rows) {
        // An item the calculator refuses (unknown type, no name hash, a file
        // without size) is left out without a log.
        if (auto calculator =
                LocalItemMetaHashCalculator::make(localItemFromRow(row), RemoteItem::fromLinkedRow(row).metaHashInput())) {
            calculators.push_back(std::move(*calculator));
        }
    }
    return calculators;
}

std::vector<RemoteItemMetaHashCalculator> remoteMetaHashCalculatorsFromRows(const std::vector<platform::Row>& rows)
{
    std::vector<RemoteItemMetaHashCalculator> calculators;
    for (const auto& row : rows) {
        if (auto calculator = RemoteItemMetaHashCalculator::make(RemoteItem::fromRow(row).metaHashInput())) {
            calculators.push_back(std::move(*calculator));
        }
    }
    return calculators;
}

// No meta hash of either type stored for `item` on `side`: one look by the
// whole key per type. A list of types ("type IN (...)") on the key's last
// column would build a temporary table of the list on every execution.
std::string withoutMetaHash(std::string_view side, std::string_view item)
{
    std::string text;
    for (const auto type : {HashType::directoryMetaHash, HashType::fileMetaHash}) {
        text += "\nAND NOT EXISTS (SELECT 1 FROM single_level_hash WHERE lr = '";
        text += side;
        text += "' AND item_id = ";
        text += item;
        text += " AND type = '";
        text += toStoredString(type);
        text += "')";
    }
    return text;
}

const std::string& changedLocalItemsEligibleForMetaHash()
{
    static const std::string columns = "SELECT ln.*, " + RemoteItem::linkedColumns() + " FROM hash_journal_meta c";
    static const std::string text = joinLines({
                                        {0, columns},
                                        {0, "CROSS JOIN local_item ln ON ln.id = c.item_id"},
                                        {0, "INNER JOIN remote_item rn ON ln.remote_id = rn.id"},
                                        {0, "WHERE c.lr = 'local' AND rn.name_hash IS NOT NULL"},
                                    }) +
                                    withoutMetaHash("local", "ln.id");
    return text;
}

const std::string& changedRemoteItemsEligibleForMetaHash()
{
    static const std::string text = joinLines({
                                        {0, "SELECT rn.* FROM hash_journal_meta c"},
                                        {0, "CROSS JOIN remote_item rn ON rn.id = c.item_id"},
                                        {0, "WHERE c.lr = 'remote' AND rn.name_hash IS NOT NULL"},
                                    }) +
                                    withoutMetaHash("remote", "rn.id");
    return text;
}

// How the journal stands for each side's sweep: whether a full sweep is due
// and whether any item is recorded. Both sides in one statement; taking one
// side changes neither of the other's.
struct MetaJournalSides {
    struct Side {
        bool full = true;
        bool recorded = true;
    };
    Side local;
    Side remote;

    const Side& of(HashLocation location) const { return location == HashLocation::local ? local : remote; }
};

MetaJournalSides metaJournalSides(Database& db)
{
    // A flag that is not there asks for a full sweep, as `stateValue` reads it.
    // Appended piece by piece: GCC 12 warns, wrongly, about the copy a
    // literal + temporary concatenation inlines in optimised builds.
    static const std::string text = [] {
        std::string statement = "SELECT (SELECT value FROM hash_journal_state WHERE name = '";
        statement += fullSweepFlag(HashLocation::local);
        statement += "'), (SELECT value FROM hash_journal_state WHERE name = '";
        statement += fullSweepFlag(HashLocation::remote);
        statement += "'), EXISTS (SELECT 1 FROM hash_journal_meta WHERE lr = 'local'), "
                     "EXISTS (SELECT 1 FROM hash_journal_meta WHERE lr = 'remote')";
        return statement;
    }();
    MetaJournalSides sides;
    if (const auto row = db.fetchOne(text)) {
        sides.local.full = row->get<std::optional<std::int64_t>>(0).value_or(1) != 0;
        sides.remote.full = row->get<std::optional<std::int64_t>>(1).value_or(1) != 0;
        sides.local.recorded = row->get<std::int64_t>(2) != 0;
        sides.remote.recorded = row->get<std::int64_t>(3) != 0;
    }
    return sides;
}

// The eligible rows of one side: all of them when the journal asks for a full
// sweep, otherwise those of the recorded items; the record is emptied. A side
// with no full sweep due and nothing recorded has nothing to read or empty.
// After `prepareJournal` in the same write, with `sides` read there.
std::vector<platform::Row> takeMetaHashRows(Database& db, HashLocation location, const MetaJournalSides& sides)
{
    const auto& side = sides.of(location);
    std::vector<platform::Row> rows;
    if (side.full) {
        rows = location == HashLocation::local
                   ? LocalItemTableDefinition::requestEligibleForMetaHashCalculation(db).fetchAll()
                   : RemoteItemTableDefinition::requestEligibleForMetaHashCalculation(db).fetchAll();
        setStateValue(db, fullSweepFlag(location), 0);
    } else if (side.recorded) {
        rows = db.fetchAll(location == HashLocation::local ? changedLocalItemsEligibleForMetaHash()
                                                           : changedRemoteItemsEligibleForMetaHash());
    } else {
        return rows;
    }
    db.execute("DELETE FROM hash_journal_meta WHERE lr = ?", std::string(toStoredString(location)));
    return rows;
}

// ------------------------------------------------------- directory sums

const std::string localPlaceholderText(40, 'f');
const std::string remotePlaceholderText(40, 'e');

struct ChildContribution {
    Blob content;
    Blob meta;
    bool malformed = false;
};

Blob digestOf(const common::Result<HashBytes, HashError>& bytes, bool& malformed)
{
    if (!bytes) {
        malformed = true;
        return Blob(20, 0);
    }
    return *bytes;
}

// The digest of a side's placeholder, parsed once.
const Blob& placeholderDigest(HashLocation location)
{
    static const Blob local = *hashBytesFromString(localPlaceholderText);
    static const Blob remote = *hashBytesFromString(remotePlaceholderText);
    return location == HashLocation::remote ? remote : local;
}

// The children of a directory on one side with the stored hashes each adds
// to the directory's content sum, in one statement: the item's identifier and
// type, then for a file its top-level content hash and file meta hash, for a
// directory its directory content and meta hash (NULL where none is stored).
// The hashes are read with the same keys the directory content hash
// operation reads them by. `changed` reads instead the children recorded as
// changed since the sum was kept (bound: side, directory), in the order of the
// record, each followed by its identifier and what it added before (NULL when
// nothing); the child's own columns are NULL when it is no longer there.
const std::string& childContributionsQuery(HashLocation location, bool changed)
{
    const auto build = [](std::string_view table, std::string_view side, bool changedOnly) {
        const std::string s(side);
        const auto single = [&](HashType type) {
            return "(SELECT hash FROM single_level_hash WHERE lr = '" + s + "' AND item_id = c.id AND type = '" +
                   std::string(toStoredString(type)) + "')";
        };
        const std::string file(toStoredString(ItemType::file));
        const std::string directory(toStoredString(ItemType::directory));
        const std::string columns =
            "SELECT c.id, c.type, CASE c.type WHEN '" + file +
            "' THEN (SELECT hash FROM multi_level_hash WHERE item_id = c.id AND lr = '" + s + "' AND type = '" +
            std::string(toStoredString(HashType::fileTopLevelContentHash)) + "' LIMIT 1) WHEN '" + directory +
            "' THEN " + single(HashType::directoryContentHash) + " END, CASE c.type WHEN '" + file + "' THEN " +
            single(HashType::fileMetaHash) + " WHEN '" + directory + "' THEN " + single(HashType::directoryMetaHash) +
            " END";
        if (!changedOnly) {
            return columns + " FROM " + std::string(table) + " c WHERE c.parent_id = ?";
        }
        return columns + ", d.child_id, o.content, o.meta, o.malformed FROM hash_journal_dirty d LEFT JOIN " +
               std::string(table) + " c ON c.id = d.child_id AND c.parent_id = d.dir_id " +
               "LEFT JOIN hash_journal_child o ON o.lr = d.lr AND o.dir_id = d.dir_id AND o.child_id = d.child_id " +
               "WHERE d.lr = ? AND d.dir_id = ? ORDER BY d.child_id";
    };
    static const std::array<std::string, 4> texts = {
        build("local_item", toStoredString(HashLocation::local), false),
        build("local_item", toStoredString(HashLocation::local), true),
        build("remote_item", toStoredString(HashLocation::remote), false),
        build("remote_item", toStoredString(HashLocation::remote), true),
    };
    return texts[(location == HashLocation::remote ? 2 : 0) + (changed ? 1 : 0)];
}

// A column of a row read where the row holds it, without a copy: its text or
// bytes when it holds a value of that kind; any other value is read into
// `converted` as `Row::get` reads it.
template <class T>
const T& storedAt(const platform::Row& row, std::size_t index, T& converted)
{
    if (const auto* stored = std::get_if<T>(&row.value(index).storage())) {
        return *stored;
    }
    converted = row.get<T>(index);
    return converted;
}

// The same for a column that may be NULL: none for NULL.
template <class T>
const T* storedOrNullAt(const platform::Row& row, std::size_t index, T& converted)
{
    return row.value(index).isNull() ? nullptr : &storedAt(row, index, converted);
}

// What a child of a row of `childContributionsQuery` adds to its directory's
// content sum, as the directory content hash operation reads it: the stored
// hashes of the child on its side, or the side's placeholder for one that is
// not stored. None for a child of unknown type.
std::optional<ChildContribution> contributionOf(const platform::Row& row, HashLocation location)
{
    std::string convertedType;
    const ItemType type = itemTypeFromStoredString(storedAt(row, 1, convertedType));
    const bool file = type == ItemType::file;
    if (!file && type != ItemType::directory) {
        return std::nullopt;
    }
    std::string convertedContent;
    std::string convertedMeta;
    const std::string* const content = storedOrNullAt(row, 2, convertedContent);
    const std::string* const meta = storedOrNullAt(row, 3, convertedMeta);
    ChildContribution contribution;
    // The bytes each record's `bytes()` gives for the text. A file's content
    // and meta hash and a directory's meta hash are the digits themselves,
    // parsed without building the record; a directory's content hash (its
    // empty text reads as zeros) through its record.
    if (!content) {
        contribution.content = placeholderDigest(location);
    } else if (file) {
        contribution.content = digestOf(hashBytesFromString(*content), contribution.malformed);
    } else {
        contribution.content = digestOf(DirectoryContentHash::fromStored(ItemIdentifier(row.get<std::string>(0)), location,
                                                                         *content)
                                            .bytes(),
                                        contribution.malformed);
    }
    contribution.meta = meta ? digestOf(hashBytesFromString(*meta), contribution.malformed) : placeholderDigest(location);
    if (contribution.malformed) {
        contribution.content = Blob(20, 0);
        contribution.meta = Blob(20, 0);
    }
    return contribution;
}

// What one sum of a directory leaves in the journal for its children: the
// contributions it took in and the children it let go. They are written once
// the sum has read everything, many children to a statement: a child's write
// costs about a quarter less than in a statement of its own. Each child comes
// at most once in one sum, so the order of the writes does not matter.
class ContributionRecord {
public:
    ContributionRecord(Database& db, const std::string& side, const ItemIdentifier& directory)
        : db_(db)
        , side_(side)
        , directory_(directory.string())
    {
    }

    void keep(std::string childIdentifier, ChildContribution contribution)
    {
        kept_.push_back({std::move(childIdentifier), std::move(contribution)});
    }

    void forget(std::string childIdentifier) { forgotten_.push_back(std::move(childIdentifier)); }

    void write()
    {
        for (const auto& child : forgotten_) {
            db_.execute("DELETE FROM hash_journal_child WHERE lr = ? AND dir_id = ? AND child_id = ?", side_,
                        directory_, child);
        }
        forEachRowRun(db_, kept_.size(), 2, 4, largestLength,
                      [&](std::size_t begin, std::size_t length) { writeKept(begin, length); });
        forgotten_.clear();
        kept_.clear();
    }

private:
    static constexpr std::size_t largestLength = 64;

    // The side and the directory are the first two parameters of every row.
    static const std::string& statementOfLength(std::size_t length)
    {
        static const std::array<std::string, 4> texts = [] {
            std::array<std::string, 4> made;
            std::size_t rows = 1;
            for (auto& text : made) {
                text = "INSERT OR REPLACE INTO hash_journal_child (lr, dir_id, child_id, content, meta, malformed) "
                       "VALUES ";
                for (std::size_t row = 0; row < rows; ++row) {
                    const std::size_t first = 3 + row * 4;
                    text += row == 0 ? "(?1, ?2, ?" : ", (?1, ?2, ?";
                    text += std::to_string(first);
                    text += ", ?";
                    text += std::to_string(first + 1);
                    text += ", ?";
                    text += std::to_string(first + 2);
                    text += ", ?";
                    text += std::to_string(first + 3);
                    text += ')';
                }
                rows *= 4;
            }
            return made;
        }();
        return texts[static_cast<std::size_t>(std::countr_zero(length)) / 2];
    }

    void writeKept(std::size_t begin, std::size_t length)
    {
        platform::Statement statement = db_.prepare(statementOfLength(length));
        statement.bind(1, side_).bind(2, directory_);
        int index = 3;
        for (std::size_t entry = begin; entry < begin + length; ++entry) {
            // Moved into the values bound: the record is emptied once written.
            auto& [child, contribution] = kept_[entry];
            statement.bind(index, platform::DatabaseValue(std::move(child)))
                .bind(index + 1, platform::DatabaseValue(std::move(contribution.content)))
                .bind(index + 2, platform::DatabaseValue(std::move(contribution.meta)))
                .bind(index + 3, std::int64_t{contribution.malformed ? 1 : 0});
            index += 4;
        }
        statement.execute();
    }

    Database& db_;
    const std::string& side_;
    const std::string directory_;
    std::vector<std::pair<std::string, ChildContribution>> kept_;
    std::vector<std::string> forgotten_;
};

void addContribution(PersistenceManager::ChildHashSum& result, ContributionRecord& record,
                     std::string childIdentifier, ChildContribution contribution)
{
    addTo(result.sum, contribution.content);
    addTo(result.sum, contribution.meta);
    result.children += 1;
    result.malformed += contribution.malformed ? 1 : 0;
    record.keep(std::move(childIdentifier), std::move(contribution));
}

PersistenceManager::ChildHashSum sumFromAllChildren(Database& db, const std::string& side, const ItemIdentifier& directory,
                                                    HashLocation location)
{
    db.execute("DELETE FROM hash_journal_child WHERE lr = ? AND dir_id = ?", side, directory.string());
    db.execute("DELETE FROM hash_journal_dirty WHERE lr = ? AND dir_id = ?", side, directory.string());
    PersistenceManager::ChildHashSum result{Blob(20, 0), 0, 0};
    ContributionRecord record(db, side, directory);
    db.prepare(childContributionsQuery(location, false))
        .arguments(directory.string())
        .forEachRow([&](const platform::Row& row) {
            if (auto contribution = contributionOf(row, location)) {
                addContribution(result, record, row.get<std::string>(0), std::move(*contribution));
            }
            return true;
        });
    record.write();
    return result;
}

// One row of the changed children: what the child added before leaves the
// sum with its record, what it adds now enters it. A child that adds what it
// added before (its hash rows deleted and written again with the same texts,
// as a record of its item does) leaves both as they are: the sum is modular,
// so taking a digest out and putting it back gives the same bytes.
void applyChangedChild(PersistenceManager::ChildHashSum& result, ContributionRecord& record, HashLocation location,
                       const platform::Row& row)
{
    std::optional<ChildContribution> contribution;
    if (!row.value(0).isNull()) {
        contribution = contributionOf(row, location);
    }
    // What it added before is read where the row holds it; the record's
    // columns are never NULL one without the other.
    Blob convertedBefore;
    Blob convertedMeta;
    const Blob* const before = storedOrNullAt(row, 5, convertedBefore);
    const Blob* const beforeMeta = before != nullptr ? &storedAt(row, 6, convertedMeta) : nullptr;
    if (before != nullptr && contribution && contribution->content == *before && contribution->meta == *beforeMeta &&
        std::int64_t{contribution->malformed ? 1 : 0} == row.get<std::int64_t>(7)) {
        return;
    }
    std::string childIdentifier = row.get<std::string>(4);
    if (before != nullptr) {
        subtractFrom(result.sum, *before);
        subtractFrom(result.sum, *beforeMeta);
        result.children -= 1;
        result.malformed -= row.get<std::int64_t>(7);
    }
    if (contribution) {
        addContribution(result, record, std::move(childIdentifier), std::move(*contribution));
    } else if (before != nullptr) {
        record.forget(std::move(childIdentifier));
    }
}

} // namespace

namespace {

// The directories summed before with a child that changed since, each once,
// ordered by side and identifier. Inside a write, after `prepareJournal`.
std::vector<DirectoryOnSide> directoriesWithChangedChildren(Database& db)
{
    std::vector<DirectoryOnSide> found;
    for (const auto& row : db.fetchAll("SELECT DISTINCT lr, dir_id FROM hash_journal_dirty ORDER BY lr, dir_id")) {
        found.push_back({ItemIdentifier(row.get<std::string>(1)), hashLocationFromStoredString(row.get<std::string>(0))});
    }
    return found;
}

} // namespace

Result<std::vector<LocalItemMetaHashCalculator>> PersistenceManager::fetchLocalItemMetaHashCalculators()
{
    return read([](Database& db) {
        return localMetaHashCalculatorsFromRows(LocalItemTableDefinition::requestEligibleForMetaHashCalculation(db).fetchAll());
    });
}

Result<std::vector<RemoteItemMetaHashCalculator>> PersistenceManager::fetchRemoteItemMetaHashCalculators()
{
    return read([](Database& db) {
        return remoteMetaHashCalculatorsFromRows(RemoteItemTableDefinition::requestEligibleForMetaHashCalculation(db).fetchAll());
    });
}

Result<std::vector<LocalItemMetaHashCalculator>> PersistenceManager::takeLocalItemMetaHashCalculators()
{
    return write([check = journalCheckOfBatch(*databasePool_)](Database& db) {
        prepareJournal(db, check);
        return localMetaHashCalculatorsFromRows(takeMetaHashRows(db, HashLocation::local, metaJournalSides(db)));
    });
}

Result<std::vector<RemoteItemMetaHashCalculator>> PersistenceManager::takeRemoteItemMetaHashCalculators()
{
    return write([check = journalCheckOfBatch(*databasePool_)](Database& db) {
        prepareJournal(db, check);
        return remoteMetaHashCalculatorsFromRows(takeMetaHashRows(db, HashLocation::remote, metaJournalSides(db)));
    });
}

namespace {

// The directories with changed children when the journal stands whole and
// current with nothing to take on either side (no full sweep due, no item
// recorded); none otherwise. Read on the writer outside a write transaction:
// nothing but the journal's own tables and the data version is read, and
// the take, which would find the same, would change no row. Anything else
// (no journal yet, a write of another connection since, a part of the
// journal gone) is left to the take, which answers it as always.
std::optional<std::vector<DirectoryOnSide>> nothingToTake(Database& db)
{
    // The journal's own look and both sides' state in one statement: only a
    // journal with all its tables can prepare it. A flag that is not there
    // asks for a full sweep, as `metaJournalSides` reads it.
    static const std::string look = [] {
        std::string text = "SELECT (SELECT value FROM temp.hash_journal_state WHERE name = 'data_version'), "
                           "(SELECT value FROM temp.hash_journal_state WHERE name = 'temp_schema'), "
                           "(SELECT value FROM temp.hash_journal_state WHERE name = '";
        text += fullSweepFlag(HashLocation::local);
        text += "'), (SELECT value FROM temp.hash_journal_state WHERE name = '";
        text += fullSweepFlag(HashLocation::remote);
        text += "'), EXISTS (SELECT 1 FROM temp.hash_journal_meta)";
        return text;
    }();
    std::optional<platform::Row> row;
    try {
        row = db.fetchOne(look);
    } catch (const platform::DatabaseError&) {
        return std::nullopt;
    }
    const auto noFullSweep = [&](std::size_t column) {
        return row->get<std::optional<std::int64_t>>(column).value_or(1) == 0;
    };
    if (!row || !noFullSweep(2) || !noFullSweep(3) || row->get<std::int64_t>(4) != 0 ||
        row->get<std::optional<std::int64_t>>(1) != temporarySchemaVersion(db)) {
        return std::nullopt;
    }
    const auto kept = row->get<std::optional<std::int64_t>>(0);
    if (!kept || db.fetchValue<std::int64_t>("PRAGMA data_version").value_or(0) != *kept) {
        return std::nullopt;
    }
    return directoriesWithChangedChildren(db);
}

} // namespace

Result<PersistenceManager::MetaHashCalculators> PersistenceManager::takeMetaHashCalculators()
{
    // Most sweeps find nothing: the stores that answer each change empty
    // their items' records themselves. Such a sweep is answered without a
    // write transaction; inside a batch, which holds one anyway, the take
    // answers it.
    if (!insideBatchOf(*databasePool_)) {
        if (auto nothing = databasePool_->writeWithoutTransaction(nothingToTake); nothing && *nothing) {
            MetaHashCalculators taken;
            taken.changedDirectoriesAtEnd = std::move(**nothing);
            return taken;
        }
    }
    return write([check = journalCheckOfBatch(*databasePool_)](Database& db) {
        prepareJournal(db, check);
        const MetaJournalSides sides = metaJournalSides(db);
        MetaHashCalculators taken;
        taken.local = localMetaHashCalculatorsFromRows(takeMetaHashRows(db, HashLocation::local, sides));
        taken.remote = remoteMetaHashCalculatorsFromRows(takeMetaHashRows(db, HashLocation::remote, sides));
        if (taken.local.empty() && taken.remote.empty()) {
            // A sweep with nothing to store ends here: what its end reads
            // next is read in this write, as it stands after it.
            taken.changedDirectoriesAtEnd = directoriesWithChangedChildren(db);
        }
        return taken;
    });
}

Result<void> PersistenceManager::requireFullMetaHashSweep(HashLocation location)
{
    return write([&, check = journalCheckOfBatch(*databasePool_)](Database& db) {
        prepareJournal(db, check);
        setStateValue(db, fullSweepFlag(location), 1);
    });
}

Result<void> PersistenceManager::deleteOrphanRemoteItems()
{
    // The candidates' statement deletes what the statement over every remote
    // item would delete, in the same order (the identifiers of the IN list),
    // since every orphan is a candidate. The record then keeps only the
    // candidates that are orphans still (none, unless the deletion's own
    // triggers made new ones, which the next clean-up deletes as before).
    static const std::string candidates = joinLines({
        {0, "DELETE FROM remote_item WHERE id IN"},
        {0, "("},
        {1, "SELECT r.id FROM hash_journal_orphan c CROSS JOIN remote_item r ON r.id = c.id"},
        {1, "WHERE " + RemoteItemTableDefinition::orphanCondition("r", "?")},
        {0, ");"},
    });
    static const std::string keepOrphans =
        "DELETE FROM hash_journal_orphan WHERE NOT EXISTS (SELECT 1 FROM remote_item r WHERE r.id = "
        "hash_journal_orphan.id AND " + RemoteItemTableDefinition::orphanCondition("r", "?") + ")";
    return write([check = journalCheckOfBatch(*databasePool_)](Database& db) {
        prepareJournal(db, check);
        const std::string download(toStoredString(PendingTransfer::download));
        if (stateValue(db, fullOrphanCleanupFlag) != 0) {
            RemoteItemTableDefinition::requestDeleteAllOrphanItems(db).execute();
            setStateValue(db, fullOrphanCleanupFlag, 0);
        } else {
            db.execute(candidates, download);
        }
        db.execute(keepOrphans, download);
    });
}

namespace {

// The children's sum of a directory, kept in the journal and brought up to
// date from the children that changed since it was last read. Inside a write.
PersistenceManager::ChildHashSum childHashSum(Database& db, const ItemIdentifier& directory, HashLocation location,
                                              bool* journalCheck)
{
    prepareJournal(db, journalCheck);
    const std::string side(toStoredString(location));
    auto stored = db.fetchOne("SELECT sum, children, malformed FROM hash_journal_sum WHERE lr = ? AND dir_id = ?", side,
                              directory.string());
    PersistenceManager::ChildHashSum result;
    if (!stored) {
        result = sumFromAllChildren(db, side, directory, location);
    } else {
        result = {stored->get<Blob>(0), stored->get<std::int64_t>(1), stored->get<std::int64_t>(2)};
        // The changed children with what each added before and adds now, in
        // one statement read row by row; what they leave in the journal is
        // written once they are all read.
        const PersistenceManager::ChildHashSum kept = result;
        ContributionRecord record(db, side, directory);
        bool anyChanged = false;
        db.prepare(childContributionsQuery(location, true))
            .arguments(side, directory.string())
            .forEachRow([&](const platform::Row& row) {
                anyChanged = true;
                applyChangedChild(result, record, location, row);
                return true;
            });
        if (!anyChanged) {
            // Nothing to take in: the kept sum stands as it is written.
            return result;
        }
        db.execute("DELETE FROM hash_journal_dirty WHERE lr = ? AND dir_id = ?", side, directory.string());
        record.write();
        if (result.sum == kept.sum && result.children == kept.children && result.malformed == kept.malformed) {
            return result;
        }
    }
    db.execute("INSERT OR REPLACE INTO hash_journal_sum (lr, dir_id, sum, children, malformed) VALUES (?, ?, ?, ?, ?)",
               side, directory.string(), result.sum, result.children, result.malformed);
    return result;
}

} // namespace

Result<PersistenceManager::ChildHashSum> PersistenceManager::fetchChildHashSum(const ItemIdentifier& directory,
                                                                              HashLocation location)
{
    if (location == HashLocation::unknown) {
        return std::unexpected(SyncResolverError::unexpectedSituation(
            "Tried to fetch items with an unknown location for parent identifier " + directory.string()));
    }
    bool* const journalCheck = journalCheckOfBatch(*databasePool_);
    return write([&](Database& db) { return childHashSum(db, directory, location, journalCheck); });
}

Result<std::vector<PersistenceManager::DirectoryOnSide>> PersistenceManager::fetchDirectoriesWithChangedChildren()
{
    // The journal is the writer's: it is read in a write.
    return write([check = journalCheckOfBatch(*databasePool_)](Database& db) {
        prepareJournal(db, check);
        return directoriesWithChangedChildren(db);
    });
}

PersistenceManager::DirectoryContentHashInputs
PersistenceManager::fetchDirectoryContentHashInputs(const ItemIdentifier& directory, HashLocation location)
{
    using Part = DirectoryContentHashInputs::Part;
    DirectoryContentHashInputs inputs;
    if (location == HashLocation::unknown) {
        const std::string text = "Tried to fetch item with an unknown location for identifier " + directory.string();
        SyncLog::persistence()->error("{}", text);
        inputs.failedAt = Part::item;
        inputs.error = SyncResolverError::unexpectedSituation(text);
        return inputs;
    }
    Part reading = Part::item;
    bool* const journalCheck = journalCheckOfBatch(*databasePool_);
    auto done = write([&](Database& db) {
        std::shared_ptr<Item> item;
        const LocalItem* local = nullptr;
        if (location == HashLocation::remote) {
            if (auto remote = remoteItemByIdentifier(db, directory.string())) {
                item = std::make_shared<RemoteItem>(std::move(*remote));
            }
        } else if (auto found = localItemByIdentifier(db, directory.string())) {
            auto localItem = std::make_shared<LocalItem>(std::move(*found));
            local = localItem.get();
            item = std::move(localItem);
        }
        inputs.item = item;
        if (!item || item->type() != ItemType::directory) {
            return;
        }
        reading = Part::children;
        inputs.children = childHashSum(db, directory, location, journalCheck);
        if (inputs.children.malformed > 0) {
            return;
        }
        reading = Part::nonReadable;
        if (local == nullptr) {
            inputs.nonReadable = nonReadableItemsOfParent(db, directory, std::nullopt);
        } else if (local->remoteIdentifier()) {
            inputs.nonReadable = nonReadableItemsOfParent(db, *local->remoteIdentifier(), std::nullopt);
        } else {
            SyncLog::persistence()->debug("Cannot fetch non readable children items: No remoteIdentifier for {}",
                                          local->debugDescription());
        }
        reading = Part::none;
    });
    if (!done) {
        // Failing once everything was read, the write of the sum failed.
        inputs.failedAt = reading == Part::none ? Part::children : reading;
        inputs.error = done.error();
        if (inputs.failedAt == Part::item) {
            inputs.item.reset();
        }
    }
    return inputs;
}

} // namespace korvana::sync
