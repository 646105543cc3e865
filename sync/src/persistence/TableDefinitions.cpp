/*
 * Builds the SQLite schema of the sync store and the statements that query it. The create
 * functions make tables with their triggers; the alter and add functions then extend tables that
 * already exist, so they must run after the matching create. The request functions return prepared
 * statements with their arguments bound and leave running them to the caller. Much of the
 * consistency lives in the triggers: changes to item rows discard stale hashes, and changes to
 * items or hashes keep the table of files without a content hash current. A change to a trigger or
 * a key therefore affects statements elsewhere that rely on those effects.
 */
#include "persistence/TableDefinitions.h"

#include <KorvanaSync/persistence/RemoteItem.h>

#include <string>

namespace korvana::sync::persistence_detail {

using platform::Database;
using platform::Statement;

// Joins the lines with a newline between them and none at the end, each indented by its own number
// of tabs: {0, "A"}, {1, "B"} gives A, a newline, a tab and B. An empty list gives an empty text,
// and a line with empty text still leaves a blank line.
std::string joinLines(std::initializer_list<SqlLine> lines)
{
    std::string text;
    bool first = true;
    for (const auto& line : lines) {
        if (!first) {
            text += '\n';
        }
        first = false;
        text.append(static_cast<std::size_t>(line.tabs), '\t');
        text += line.text;
    }
    return text;
}

// ---------------------------------------------------------------- local_item

std::string_view LocalItemTableDefinition::triggerName(Trigger trigger) noexcept
{
    switch (trigger) {
    case Trigger::cleanupAfterDelete:
        return "lhash_last_delete";
    case Trigger::resetMetaHash:
        return "lreset_mhash";
    case Trigger::resetNameHash:
        return "lreset_nhash";
    }
    // Reached only by a value without a case above. The answer is then the delete trigger's name,
    // while triggerText answers such a value with an empty text.
    return "lhash_last_delete";
}

std::string LocalItemTableDefinition::triggerText(Trigger trigger)
{
    switch (trigger) {
    case Trigger::cleanupAfterDelete:
        // Removes the item's hashes and then its direct children. The children's own hashes and
        // descendants go only if the trigger fires again for them, which SQLite does only with
        // recursive_triggers on. The double-quoted "local" is read as text because no column has
        // that name; adding such a column would change the meaning of the condition.
        return joinLines({
            {0, "CREATE TRIGGER lhash_last_delete AFTER DELETE ON local_item"},
            {1, "FOR EACH ROW WHEN (NOT EXISTS (SELECT id FROM local_item WHERE id = OLD.id))"},
            {2, "BEGIN"},
            {3, "DELETE FROM multi_level_hash"},
            {3, "WHERE lr = \"local\" AND item_id = OLD.id;"},
            {3, "DELETE FROM single_level_hash"},
            {3, "WHERE lr = \"local\" AND item_id = OLD.id;"},
            {3, "DELETE FROM local_item"},
            {3, "WHERE parent_id = OLD.id;"},
            {2, "END;"},
        });
    case Trigger::resetMetaHash:
        // A local meta hash is valid only for the time, size and name it was computed from, so a
        // change of one of them deletes it, whichever of the two types it has. The item then meets
        // the hash condition of requestEligibleForMetaHashCalculation again. Content hashes are
        // left alone here.
        return joinLines({
            {0, "CREATE TRIGGER lreset_mhash AFTER UPDATE ON local_item"},
            {1, "WHEN"},
            {2, "OLD.mtime <> NEW.mtime"},
            {2, "OR OLD.size <> NEW.size"},
            {2, "OR OLD.name <> NEW.name"},
            {1, "BEGIN"},
            {2, "DELETE FROM single_level_hash"},
            {2, "WHERE"},
            {3, "(type = \"d_mhash\""},
            {3, "OR type = \"f_mhash\")"},
            {2, "AND"},
            {3, "lr = \"local\""},
            {2, "AND"},
            {3, "item_id = OLD.id;"},
            {1, "END;"},
        });
    case Trigger::resetNameHash:
        // A local rename clears the name hash of the linked remote row. Both eligibility
        // statements for meta hashes require a name hash, so the pair waits until it has been
        // filled in again. For an item without a link NEW.remote_id is NULL, which matches no row.
        return joinLines({
            {0, "CREATE TRIGGER lreset_nhash AFTER UPDATE ON local_item"},
            {1, "WHEN"},
            {2, "OLD.name <> NEW.name"},
            {1, "BEGIN"},
            {2, "UPDATE remote_item SET name_hash = NULL WHERE id = NEW.remote_id;"},
            {1, "END;"},
        });
    }
    return {};
}

void LocalItemTableDefinition::dropTrigger(Trigger trigger, Database& db)
{
    // Without IF EXISTS, SQLite refuses the statement when the trigger is not there, so the
    // trigger must have been created before and not yet dropped.
    db.execute("DROP TRIGGER " + std::string(triggerName(trigger)));
}

void LocalItemTableDefinition::create(Database& db)
{
    // A new row silently displaces a stored one with the same id, the same remote_id or the same
    // parent and name, so one insert can remove up to three rows. NULLs never collide in a UNIQUE
    // constraint: many items may be unlinked, and items with a NULL parent_id may share a name.
    // The link to remote_item is set to NULL when the remote row goes and follows a change of its
    // id, provided foreign key enforcement is on.
    db.execute("CREATE TABLE \"local_item\" ("
               "\"id\" TEXT PRIMARY KEY ON CONFLICT REPLACE, "
               "\"parent_id\" TEXT, "
               "\"parent_path\" TEXT, "
               "\"name\" TEXT NOT NULL, "
               "\"type\" TEXT, "
               "\"size\" INTEGER, "
               "\"mtime\" DATETIME NOT NULL, "
               "\"tree_level\" INTEGER, "
               "\"remote_id\" TEXT UNIQUE ON CONFLICT REPLACE "
               "REFERENCES \"remote_item\"(\"id\") ON DELETE SET NULL ON UPDATE CASCADE, "
               "UNIQUE (\"parent_id\", \"name\") ON CONFLICT REPLACE)");
    // The triggers follow the table because SQLite creates a trigger only on an existing one. The
    // tables named in their bodies need to exist only when a trigger fires, so remote_item and the
    // hash tables may be created later.
    db.execute(triggerText(Trigger::cleanupAfterDelete));
    db.execute(triggerText(Trigger::resetMetaHash));
    db.execute(triggerText(Trigger::resetNameHash));
}

void LocalItemTableDefinition::alterForThirdStep(Database& db)
{
    // SQLite adds a NOT NULL column only with a default that is not NULL. Rows already stored take
    // the 0 and count as not marked.
    db.execute("ALTER TABLE \"local_item\" ADD COLUMN \"is_marked_for_deletion\" BOOLEAN NOT NULL DEFAULT 0");
}

void LocalItemTableDefinition::addLocalModificationTime(Database& db)
{
    // Nullable without a default, so rows stored before the column existed read as NULL, the form
    // an unknown exact time has, until they are saved again.
    db.execute("ALTER TABLE \"local_item\" ADD COLUMN \"local_mtime_ns\" INTEGER");
}

void LocalItemTableDefinition::addMarkedForDeletionIndex(Database& db)
{
    // Every loop run looks for the items whose removal waits for the server.
    // Only those rows are in the index (in row order, as a walk over the
    // table meets them): the other rows' writes do not touch it.
    db.execute("CREATE INDEX \"local_item_on_marked_for_deletion\" ON \"local_item\"(\"is_marked_for_deletion\") "
               "WHERE \"is_marked_for_deletion\" = 1");
}

void LocalItemTableDefinition::addBirthTime(Database& db)
{
    // Rows already stored have NULL here, so a reader must accept an item whose birth time is
    // absent.
    db.execute("ALTER TABLE \"local_item\" ADD COLUMN \"birth_time_ns\" INTEGER");
}

void LocalItemTableDefinition::addPathIndex(Database& db)
{
    // Serves a look-up of one item by parent path and name, and through its leading column also
    // one of all items below a path. The index is not unique: two rows may hold the same path and
    // name.
    db.execute("CREATE INDEX \"local_item_on_parent_path_and_name\" ON \"local_item\"(\"parent_path\", \"name\")");
}

Statement LocalItemTableDefinition::requestFilesWithoutTopLevelContentHash(std::int64_t maxItemCount,
                                                                           bool excludingMarkedForDeletion,
                                                                           Database& db)
{
    // The missing-hash table is walked in tree-level order through its index
    // and the walk stops at the limit: the cost follows the batch, not the
    // number of stored files. CROSS JOIN holds that order of the tables: left
    // to itself the planner scans every local item and sorts them all. The
    // hash check repeats what the triggers keep.
    const std::string limit = "LIMIT " + std::to_string(maxItemCount) + ";";
    // The limit and the marked-for-deletion line are part of the text, so each combination is a
    // statement of its own: a count of 50 ends in LIMIT 50. SQLite takes 0 as no rows and a
    // negative number as no limit. The variant that includes marked items tests for >= 0, which
    // both 0 and 1 satisfy, so the two texts differ in that comparison only.
    const std::string text = joinLines({
        {0, "SELECT ln.* FROM local_file_without_content_hash missing"},
        {0, "CROSS JOIN local_item ln ON ln.id = missing.item_id"},
        {0, "WHERE ln.type = ?"},
        {0, excludingMarkedForDeletion ? "AND ln.is_marked_for_deletion = 0" : "AND ln.is_marked_for_deletion >= 0"},
        {0, "AND NOT EXISTS ("},
        {1, "SELECT 1 FROM multi_level_hash"},
        {1, "WHERE lr = ?"},
        {1, "AND item_id = ln.id"},
        {1, "AND type = ?"},
        {0, ")"},
        {0, "ORDER BY missing.tree_level"},
        {0, limit},
    });
    // Bound in the order of the placeholders: the item type first, then the side and the hash type
    // of the NOT EXISTS check.
    return db.prepare(text).arguments("file", "local", "f_top_level_chash");
}

Statement LocalItemTableDefinition::requestCountForFilesWithTopLevelContentHash(const ItemIdentifier& parentIdentifier,
                                                                                Database& db)
{
    // Counts the direct children that have a content hash, directories included: a child qualifies
    // through a local top-level file hash or a local directory hash. With file A hashed, directory
    // B hashed and file C not, the answer is 2. Because the subqueries are only compared with
    // zero, a child with several matching hashes still counts once.
    static const std::string text = joinLines({
        {0, "SELECT COUNT(ln.id) FROM local_item ln"},
        {0, "WHERE parent_id = ?"},
        {0, "AND (("},
        {1, "SELECT COUNT(item_id) FROM multi_level_hash"},
        {1, "WHERE lr = ?"},
        {1, "AND type = ?"},
        {1, "AND item_id = ln.id"},
        {0, ") != 0"},
        {0, "OR ("},
        {1, "SELECT COUNT(item_id) FROM single_level_hash"},
        {1, "WHERE lr = ?"},
        {1, "AND type = ?"},
        {1, "AND item_id = ln.id"},
        {0, ") != 0)"},
        {0, ";"},
    });
    // The parent comes first, then side and type for the file hash, then side and type for the
    // directory hash. Changing the order of the conditions above means changing this list too.
    return db.prepare(text).arguments(parentIdentifier.string(), "local", "f_top_level_chash", "local", "d_chash");
}

namespace {

// Whether the local item `ln` has its content hash: a file's top-level node,
// a directory's own hash. Binds the side and type of each, in that order.
const std::string& localChildHasContentHash()
{
    // The text is two EXISTS terms joined by OR, without parentheses around the whole. Inside CASE
    // WHEN that is enough, but after NOT or next to AND the caller must add its own, or only the
    // first term is affected. It also depends on the surrounding statement naming the local item
    // ln.
    static const std::string text = joinLines({
        {0, "EXISTS ("},
        {1, "SELECT 1 FROM multi_level_hash"},
        {1, "WHERE lr = ?"},
        {1, "AND type = ?"},
        {1, "AND item_id = ln.id"},
        {0, ") OR EXISTS ("},
        {1, "SELECT 1 FROM single_level_hash"},
        {1, "WHERE lr = ?"},
        {1, "AND type = ?"},
        {1, "AND item_id = ln.id"},
        {0, ")"},
    });
    return text;
}

} // namespace

Statement LocalItemTableDefinition::requestCountOfChildrenAndThoseWithContentHash(const ItemIdentifier& parentIdentifier,
                                                                                 Database& db)
{
    // The second figure counts what `requestCountForFilesWithTopLevelContentHash`
    // counts; both come from one pass over the directory's children.
    static const std::string text = "SELECT COUNT(ln.id), COUNT(CASE WHEN " + localChildHasContentHash() +
                                    " THEN 1 END) FROM local_item ln\nWHERE parent_id = ?;";
    // The parent is bound last here because the hash conditions stand in the select list, before
    // the WHERE clause. A CASE without ELSE gives NULL for a child with no hash, and COUNT skips
    // NULLs: three children of which two have hashes give 3 and 2. An empty directory still gives
    // one row, 0 and 0.
    return db.prepare(text).arguments("local", "f_top_level_chash", "local", "d_chash", parentIdentifier.string());
}

Statement LocalItemTableDefinition::requestWhetherAChildLacksContentHash(const ItemIdentifier& parentIdentifier,
                                                                         Database& db)
{
    // The children the count above counts are those with an identifier.
    static const std::string text = "SELECT EXISTS (SELECT 1 FROM local_item ln\nWHERE ln.parent_id = ? AND ln.id IS "
                                    "NOT NULL\nAND NOT (" + localChildHasContentHash() + "));";
    // Here the parent is bound first, as its condition comes before the hash conditions. The
    // statement gives one row holding 1 or 0 and can stop at the first child without a hash, where
    // the counts must visit all of them. An empty directory gives 0, as no child lacks anything.
    return db.prepare(text).arguments(parentIdentifier.string(), "local", "f_top_level_chash", "local", "d_chash");
}

Statement LocalItemTableDefinition::requestEligibleForMetaHashCalculation(Database& db)
{
    // The remote columns are appended to those of the local item, so one row describes the pair.
    // They have to resolve against the aliases of this statement, ln and rn; renaming an alias
    // here means checking that text as well.
    static const std::string columns = "SELECT ln.*, " + RemoteItem::linkedColumns() + " FROM local_item ln";
    // An item qualifies when it is linked, its remote row has a name hash and no local meta hash
    // is stored for it. The inner join drops items without a link. Either of the two meta hash
    // types is enough to exclude an item, whatever its own type is.
    static const std::string text = joinLines({
        {0, columns},
        {0, "INNER JOIN remote_item rn ON ln.remote_id = rn.id"},
        {0, "WHERE rn.name_hash IS NOT NULL"},
        {0, "AND ("},
        {1, "SELECT COUNT(item_id) FROM single_level_hash"},
        {1, "WHERE lr = ?"},
        {1, "AND (type = ? OR type = ?)"},
        {1, "AND item_id = ln.id"},
        {1, ")"},
        {0, "= 0;"},
    });
    return db.prepare(text).arguments("local", "d_mhash", "f_mhash");
}

// The recursive walks use UNION rather than UNION ALL: parent links can form a
// cycle (remote parents come from the server, local rows can be stale), and
// UNION drops a row already produced, so the walk ends. On a tree every row is
// new and the results are the same.
std::string LocalItemTableDefinition::getAllParentsText()
{
    // Starts with the item itself and climbs one parent link per round until a parent_id is NULL
    // or names no stored row. For c below b below a, the walk produces c, b and a, and the last
    // line removes c. No ORDER BY is given, so a caller must not count on the nearest ancestor
    // coming first.
    return joinLines({
        {0, "WITH recursive all_parents (id, name, parent_id) as"},
        {0, "("},
        {1, "SELECT id,"},
        {1, "name,"},
        {1, "parent_id"},
        {1, "FROM local_item"},
        {1, "WHERE id = ?"},
        {0, ""},
        {1, "UNION"},
        {0, ""},
        {1, "SELECT parentItem.id, parentItem.name, parentItem.parent_id"},
        {1, "FROM all_parents childItem"},
        {1, "JOIN local_item parentItem on childItem.parent_id = parentItem.id"},
        {0, ")"},
        {0, ""},
        {0, "SELECT id FROM all_parents WHERE id != ?;"},
    });
}

Statement LocalItemTableDefinition::requestGetAllParents(const ItemIdentifier& localIdentifier, Database& db)
{
    static const std::string text = getAllParentsText();
    // The same identifier is bound twice: once as the start of the walk, once to keep that item
    // out of the result.
    return db.prepare(text).arguments(localIdentifier.string(), localIdentifier.string());
}

std::string LocalItemTableDefinition::getAllChildrenOrderedByTreeLevelText()
{
    // Walks down from the item and returns its descendants, deepest stored level first, so that a
    // caller working through the list meets children before their directory. With x at level 1, y
    // below it at 2 and z below that at 3, asking for x gives z, y. The order rests on the
    // tree_level column and not on the depth of the walk; rows with a NULL level come last.
    return joinLines({
        {0, "WITH recursive all_children (id, name, parent_id, tree_level) as"},
        {0, "("},
        {0, "SELECT id,"},
        {0, "name,"},
        {0, "parent_id,"},
        {0, "tree_level"},
        {0, "FROM local_item"},
        {0, "WHERE id = ?"},
        {0, ""},
        {0, "UNION"},
        {0, ""},
        {0, "SELECT childItem.id, childItem.name, childItem.parent_id, childItem.tree_level"},
        {0, "FROM all_children parentItem"},
        {0, "JOIN local_item childItem on parentItem.id = childItem.parent_id"},
        {0, ")"},
        {0, "SELECT id FROM all_children WHERE id != ? ORDER BY tree_level DESC;"},
    });
}

Statement LocalItemTableDefinition::requestGetAllChildrenOrderedByTreeLevel(const ItemIdentifier& parentLocalIdentifier,
                                                                            Database& db)
{
    static const std::string text = getAllChildrenOrderedByTreeLevelText();
    return db.prepare(text).arguments(parentLocalIdentifier.string(), parentLocalIdentifier.string());
}

Statement LocalItemTableDefinition::requestGetResourceForks(const ItemIdentifier& parentIdentifier, Database& db)
{
    // The names LIKE "._%" matches all begin with a dot, and in the text order
    // of the (parent_id, name) index every name that begins with a dot lies
    // from "." up to "/": the range reads only those entries of the folder
    // instead of every one of its children, in the same order.
    return db.prepare("SELECT * FROM local_item WHERE parent_id = ? AND name >= '.' AND name < '/' AND name LIKE ?;")
        .arguments(parentIdentifier.string(), "._%");
}

// --------------------------------------------------------------- remote_item

std::string_view RemoteItemTableDefinition::triggerName(Trigger trigger) noexcept
{
    switch (trigger) {
    case Trigger::cleanupAfterDelete:
        return "rhash_last_delete_fsobj";
    case Trigger::resetMetaHash:
        return "rreset_mhash";
    case Trigger::resetNameHash:
        return "rreset_nhash";
    }
    return "rhash_last_delete_fsobj";
}

std::string RemoteItemTableDefinition::triggerText(Trigger trigger)
{
    switch (trigger) {
    case Trigger::cleanupAfterDelete:
        // Removes only the item's own hashes. Unlike the local trigger it leaves the children's
        // rows in place, so whoever deletes a remote directory has to delete what lies below it as
        // well, for instance the items requestGetAllChildren lists.
        return joinLines({
            {0, "CREATE TRIGGER rhash_last_delete_fsobj AFTER DELETE ON remote_item"},
            {1, "FOR EACH ROW WHEN (NOT EXISTS (SELECT id FROM remote_item WHERE id = OLD.id))"},
            {2, "BEGIN"},
            {3, "DELETE FROM multi_level_hash"},
            {3, "WHERE lr = \"remote\" AND item_id = OLD.id;"},
            {3, "DELETE FROM single_level_hash"},
            {3, "WHERE lr = \"remote\" AND item_id = OLD.id;"},
            {2, "END;"},
        });
    case Trigger::resetMetaHash:
        // The name hash counts here too, besides time, size and name. A comparison with NULL is
        // not true, so filling a name hash that was NULL does not by itself delete a meta hash,
        // while replacing one value by another does.
        return joinLines({
            {0, "CREATE TRIGGER rreset_mhash AFTER UPDATE ON remote_item"},
            {1, "WHEN"},
            {2, "OLD.mtime <> NEW.mtime"},
            {2, "OR OLD.size <> NEW.size"},
            {2, "OR OLD.name <> NEW.name"},
            {2, "OR OLD.name_hash <> NEW.name_hash"},
            {1, "BEGIN"},
            {2, "DELETE FROM single_level_hash"},
            {2, "WHERE"},
            {3, "(type = \"d_mhash\""},
            {3, "OR type = \"f_mhash\")"},
            {2, "AND"},
            {3, "lr = \"remote\""},
            {2, "AND"},
            {3, "item_id = OLD.id;"},
            {1, "END;"},
        });
    case Trigger::resetNameHash:
        // A rename invalidates the hash of the old name. The row is cleared after the update, so a
        // name hash written together with the new name is lost as well and must be stored by a
        // later update. The inner UPDATE leaves the name as it is, so the condition is false for
        // it and the trigger cannot set itself off again.
        return joinLines({
            {0, "CREATE TRIGGER rreset_nhash AFTER UPDATE ON remote_item"},
            {1, "WHEN"},
            {2, "OLD.name <> NEW.name"},
            {1, "BEGIN"},
            {2, "UPDATE remote_item SET name_hash = NULL WHERE id = NEW.id;"},
            {1, "END;"},
        });
    }
    return {};
}

void RemoteItemTableDefinition::dropTrigger(Trigger trigger, Database& db)
{
    db.execute("DROP TRIGGER " + std::string(triggerName(trigger)));
}

void RemoteItemTableDefinition::create(Database& db)
{
    // The id has no conflict clause, unlike in local_item: a plain INSERT of a known id is
    // refused, and a writer needs an upsert or an update. A row with the same parent and name but
    // another id is displaced silently. Rows with a NULL parent_id never collide on that pair.
    db.execute("CREATE TABLE \"remote_item\" ("
               "\"id\" TEXT PRIMARY KEY, "
               "\"parent_id\" TEXT, "
               "\"name\" TEXT NOT NULL, "
               "\"name_hash\" TEXT, "
               "\"type\" TEXT NOT NULL, "
               "\"size\" INTEGER, "
               "\"mtime\" DATETIME NOT NULL, "
               "\"pending_transfer\" TEXT NOT NULL, "
               "UNIQUE (\"parent_id\", \"name\") ON CONFLICT REPLACE)");
    db.execute(triggerText(Trigger::cleanupAfterDelete));
    db.execute(triggerText(Trigger::resetMetaHash));
    db.execute(triggerText(Trigger::resetNameHash));
}

void RemoteItemTableDefinition::alterForSecondStep(Database& db)
{
    // Rows stored before the column existed take the default and count as writable until a save
    // says otherwise.
    db.execute("ALTER TABLE \"remote_item\" ADD COLUMN \"writable\" BOOLEAN NOT NULL DEFAULT 1");
}

void RemoteItemTableDefinition::addPendingTransferIndex(Database& db)
{
    // Every loop run looks for the remote items no local item links to, by
    // their pending transfer. The index holds both columns that look needs,
    // so it reads neither the rows of remote_item nor those of local_item
    // (whose index on remote_id answers whether a link exists).
    db.execute("CREATE INDEX \"remote_item_on_pending_transfer\" ON \"remote_item\"(\"pending_transfer\", \"id\")");
}

// Despite the word children, no parent is involved: the result covers the whole table and holds
// the items in the given transfer state whose id appears in no local remote_id.
Statement RemoteItemTableDefinition::requestGetOrphanChildren(PendingTransfer pendingTransfer, Database& db)
{
    // In the order of the rows: the callers take the first few.
    static const std::string text = joinLines({
        {0, "SELECT r.* FROM remote_item r"},
        {0, "WHERE r.pending_transfer = ? AND NOT EXISTS (SELECT 1 FROM local_item l WHERE l.remote_id = r.id)"},
        {0, "ORDER BY r.rowid;"},
    });
    return db.prepare(text).arguments(toStoredString(pendingTransfer));
}

Statement RemoteItemTableDefinition::requestGetOrphanChildrenIdentifiers(const ItemIdentifier& parentIdentifier,
                                                                         PendingTransfer pendingTransfer, Database& db)
{
    // The LEFT JOIN gives a remote item without a link a row of NULLs, and l.id IS NULL keeps just
    // those. Only direct children of the given parent are considered. As remote_id is unique in
    // local_item, the join cannot repeat a remote item.
    static const std::string text = joinLines({
        {0, "SELECT r.id FROM remote_item r LEFT JOIN local_item l ON l.remote_id = r.id"},
        {0, "WHERE l.id is NULL AND r.pending_transfer = ? AND r.parent_id = ?;"},
    });
    return db.prepare(text).arguments(toStoredString(pendingTransfer), parentIdentifier.string());
}

std::string RemoteItemTableDefinition::getAllChildrenText()
{
    // Collects the whole subtree below the item, without the item itself. Unlike the local walk it
    // has no level to sort by, so parents and children may come in any order.
    return joinLines({
        {0, "WITH recursive all_children (id, name, parent_id) as"},
        {0, "("},
        {0, "SELECT id,"},
        {0, "name,"},
        {0, "parent_id"},
        {0, "FROM remote_item"},
        {0, "WHERE id = ?"},
        {0, ""},
        {0, "UNION"},
        {0, ""},
        {0, "SELECT childItem.id, childItem.name, childItem.parent_id"},
        {0, "FROM all_children parentItem"},
        {0, "JOIN remote_item childItem on parentItem.id = childItem.parent_id"},
        {0, ")"},
        {0, "SELECT id FROM all_children WHERE id != ?;"},
    });
}

Statement RemoteItemTableDefinition::requestGetAllChildren(const ItemIdentifier& parentRemoteIdentifier, Database& db)
{
    static const std::string text = getAllChildrenText();
    return db.prepare(text).arguments(parentRemoteIdentifier.string(), parentRemoteIdentifier.string());
}

std::string RemoteItemTableDefinition::getAllParentsText()
{
    return joinLines({
        {0, "WITH recursive all_parents (id, name, parent_id) as"},
        {0, "("},
        {0, "SELECT id,"},
        {0, "name,"},
        {0, "parent_id"},
        {0, "FROM remote_item"},
        {0, "WHERE id = ?"},
        {0, ""},
        {0, "UNION"},
        {0, ""},
        {0, "SELECT parentItem.id, parentItem.name, parentItem.parent_id"},
        {0, "FROM all_parents childItem"},
        {0, "JOIN remote_item parentItem on childItem.parent_id = parentItem.id"},
        {0, ")"},
        {0, ""},
        {0, "SELECT id FROM all_parents WHERE id != ?;"},
    });
}

Statement RemoteItemTableDefinition::requestGetAllParents(const ItemIdentifier& remoteIdentifier, Database& db)
{
    static const std::string text = getAllParentsText();
    return db.prepare(text).arguments(remoteIdentifier.string(), remoteIdentifier.string());
}

Statement RemoteItemTableDefinition::requestEligibleForMetaHashCalculation(Database& db)
{
    // Needs no local link, in contrast to the local statement: a remote item with a name hash and
    // no stored remote meta hash of either type qualifies even while nothing local corresponds to
    // it.
    static const std::string text = joinLines({
        {0, "SELECT rn.* FROM remote_item rn"},
        {0, "WHERE rn.name_hash IS NOT NULL"},
        {0, "AND ("},
        {1, "SELECT COUNT(item_id) FROM single_level_hash"},
        {1, "WHERE lr = ?"},
        {1, "AND (type = ? OR type = ?)"},
        {1, "AND item_id = rn.id"},
        {0, ")"},
        {0, "= 0;"},
    });
    return db.prepare(text).arguments("remote", "d_mhash", "f_mhash");
}

Statement RemoteItemTableDefinition::requestDeleteAllOrphanItems(Database& db)
{
    // Unlinked items go unless they are still to be downloaded: those have no local item yet and
    // would otherwise be lost before their transfer. Deleting a row also fires the cleanup
    // trigger, which takes the item's remote hashes along.
    static const std::string text = joinLines({
        {0, "DELETE FROM remote_item WHERE id IN"},
        {0, "("},
        {1, "SELECT r.id FROM remote_item r"},
        {1, "WHERE " + orphanCondition("r", "?")},
        {0, ");"},
    });
    return db.prepare(text).arguments("download");
}

std::string RemoteItemTableDefinition::orphanCondition(std::string_view r, std::string_view download)
{
    // Both arguments are pasted into the SQL as they are. The first must be the table alias of the
    // enclosing statement, and not l, which the subquery uses itself; the second must be an SQL
    // expression such as a placeholder or a quoted text. The two terms are joined by AND without
    // outer parentheses, so a caller that negates the condition has to add them.
    const std::string name(r);
    return name + ".pending_transfer != " + std::string(download) +
           " AND NOT EXISTS (SELECT 1 FROM local_item l WHERE l.remote_id = " + name + ".id)";
}

// ------------------------------------------------------------------ api_item

void APIItemTableDefinition::create(Database& db)
{
    // Keyed by the remote identifier alone: a new record replaces the old one, and two items may
    // share a parent and a name, which remote_item does not allow. No foreign key ties the rows to
    // remote_item, so deleting an item there leaves its record here.
    db.execute("CREATE TABLE \"api_item\" ("
               "\"remote_id\" TEXT PRIMARY KEY ON CONFLICT REPLACE, "
               "\"parent_remote_id\" TEXT, "
               "\"path\" TEXT, "
               "\"name\" TEXT NOT NULL, "
               "\"type\" TEXT, "
               "\"size\" INTEGER, "
               "\"mtime\" DATETIME NOT NULL, "
               "\"name_hash\" TEXT, "
               "\"top_level_content_hash\" TEXT, "
               "\"meta_hash\" TEXT, "
               "\"meta_only_hash\" TEXT)");
}

void APIItemTableDefinition::alterForSecondStep(Database& db)
{
    // Existing rows take 1 for both columns, so they count as writable and readable until they are
    // written again.
    db.execute("ALTER TABLE \"api_item\" ADD COLUMN \"writable\" BOOLEAN NOT NULL DEFAULT 1");
    db.execute("ALTER TABLE \"api_item\" ADD COLUMN \"readable\" BOOLEAN NOT NULL DEFAULT 1");
}

void APIItemTableDefinition::addTeamfolder(Database& db)
{
    db.execute("ALTER TABLE \"api_item\" ADD COLUMN \"teamfolder\" BOOLEAN NOT NULL DEFAULT 0");
}

void APIItemTableDefinition::addPathIndex(Database& db)
{
    // Listed items are looked up by path, one look-up per item a first sync
    // links: without an index each of them reads the whole table. The index
    // compares as the look-up does, canonically equivalent paths as equal.
    db.execute("CREATE INDEX \"api_item_on_path\" ON \"api_item\"(\"path\" COLLATE \"" +
               std::string(Database::unicodeCanonicalCollation) + "\")");
}

// ------------------------------------------------------------ hash tables

namespace {

/// The first item identifier, in the order of the text, of the hashes of
/// side `side` in `hashTable` whose item has no row in `itemTable`: the
/// hashes an orphan deletion of that side would delete. Both identifier
/// lists are read in their indexes' order and compared in one merge (the
/// keys compare as the deletion's `id = item_id` does); a look-up in the
/// item table for each hash row costs several times that.
Statement firstOrphanHash(Database& db, std::string_view hashTable, std::string_view itemTable, std::string_view side)
{
    // No row means that this side has no orphans. EXCEPT also removes duplicates: hashes of a, b,
    // b and d against items a and d give b once. Only the side is bound; the table names become
    // part of the text, and the item table must be the one of that side, or hashes of existing
    // items would look like orphans.
    return db
        .prepare("SELECT item_id FROM " + std::string(hashTable) + " WHERE lr = ? EXCEPT SELECT id FROM " +
                 std::string(itemTable) + " ORDER BY 1 LIMIT 1")
        .arguments(std::string(side));
}

} // namespace

void FileContentHashTableDefinition::create(Database& db)
{
    // The type is not part of the key. An item has one hash for each side, level and block, so a
    // hash of another type at the same level and block replaces the stored one.
    db.execute("CREATE TABLE \"multi_level_hash\" ("
               "\"lr\" TEXT NOT NULL, "
               "\"type\" TEXT NOT NULL, "
               "\"item_id\" TEXT NOT NULL, "
               "\"level\" INTEGER NOT NULL, "
               "\"block\" INTEGER NOT NULL, "
               "\"hash\" TEXT NOT NULL, "
               "PRIMARY KEY (\"lr\", \"item_id\", \"level\", \"block\") ON CONFLICT REPLACE)");
}

void FileContentHashTableDefinition::addItemIndex(Database& db)
{
    // The hashes of an item are also looked up without their side (the
    // cached hashes of a folder's files join on item and type only); the
    // primary key starts with the side and cannot serve those lookups.
    db.execute("CREATE INDEX \"" + std::string(itemIndexName) + "\" ON \"multi_level_hash\"(\"item_id\", \"type\")");
}

Statement FileContentHashTableDefinition::requestDeleteOrphanLocalHashes(Database& db)
{
    // The side has to be tested along with the missing item: both sides share this table, and a
    // remote hash must not be judged by whether local_item has its identifier.
    static const std::string text = joinLines({
        {1, "DELETE FROM multi_level_hash AS mh"},
        {1, "WHERE mh.lr = ? AND NOT EXISTS (SELECT 1 FROM local_item l WHERE l.id = mh.item_id);"},
    });
    return db.prepare(text).arguments("local");
}

Statement FileContentHashTableDefinition::requestDeleteOrphanRemoteHashes(Database& db)
{
    static const std::string text = joinLines({
        {1, "DELETE FROM multi_level_hash AS mh"},
        {1, "WHERE mh.lr = ? AND NOT EXISTS (SELECT 1 FROM remote_item r WHERE r.id = mh.item_id);"},
    });
    return db.prepare(text).arguments("remote");
}

Statement FileContentHashTableDefinition::requestFirstOrphanLocalHash(Database& db)
{
    // A read-only probe for the deletion above: when it finds no row,
    // requestDeleteOrphanLocalHashes would delete nothing, so a caller can spare itself the write.
    return firstOrphanHash(db, tableName, LocalItemTableDefinition::tableName, "local");
}

Statement FileContentHashTableDefinition::requestFirstOrphanRemoteHash(Database& db)
{
    return firstOrphanHash(db, tableName, RemoteItemTableDefinition::tableName, "remote");
}

void SingleLevelHashTableDefinition::create(Database& db)
{
    // Here the type belongs to the key, so an item can hold a meta hash and a directory content
    // hash on the same side, and storing one leaves the other alone. A second hash of the same
    // type replaces the first. Side and item lead the key, which lets the cleanup triggers find an
    // item's hashes through it.
    db.execute("CREATE TABLE \"single_level_hash\" ("
               "\"lr\" TEXT NOT NULL, "
               "\"type\" TEXT NOT NULL, "
               "\"item_id\" TEXT NOT NULL, "
               "\"hash\" TEXT NOT NULL, "
               "PRIMARY KEY (\"lr\", \"item_id\", \"type\") ON CONFLICT REPLACE)");
}

Statement SingleLevelHashTableDefinition::requestDeleteOrphanLocalHashes(Database& db)
{
    static const std::string text = joinLines({
        {0, "DELETE FROM single_level_hash AS sh"},
        {0, "WHERE sh.lr = ? AND NOT EXISTS (SELECT 1 FROM local_item l WHERE l.id = sh.item_id);"},
    });
    return db.prepare(text).arguments("local");
}

Statement SingleLevelHashTableDefinition::requestDeleteOrphanRemoteHashes(Database& db)
{
    static const std::string text = joinLines({
        {0, "DELETE FROM single_level_hash AS sh"},
        {0, "WHERE sh.lr = ? AND NOT EXISTS (SELECT 1 FROM remote_item r WHERE r.id = sh.item_id);"},
    });
    return db.prepare(text).arguments("remote");
}

Statement SingleLevelHashTableDefinition::requestFirstOrphanLocalHash(Database& db)
{
    return firstOrphanHash(db, tableName, LocalItemTableDefinition::tableName, "local");
}

Statement SingleLevelHashTableDefinition::requestFirstOrphanRemoteHash(Database& db)
{
    return firstOrphanHash(db, tableName, RemoteItemTableDefinition::tableName, "remote");
}

// ----------------------------------------------------------- status tables

void ItemSyncStatusTableDefinition::create(Database& db)
{
    // At most one status per local item; a new one replaces the old. With foreign key enforcement
    // on, a status needs an existing local item, disappears with it and follows a change of its
    // id, so nothing has to clean up after a deletion.
    db.execute("CREATE TABLE \"item_sync_status\" ("
               "\"local_id\" TEXT PRIMARY KEY ON CONFLICT REPLACE, "
               "\"item_sync_status_case\" INTEGER NOT NULL, "
               "FOREIGN KEY (\"local_id\") REFERENCES \"local_item\"(\"id\") ON DELETE CASCADE ON UPDATE CASCADE)");
}

void ItemSyncStatusTableDefinition::addCaseIndex(Database& db)
{
    // Every loop run and every item's badge ask whether any item is syncing:
    // without an index that reads every item's status row to find none.
    db.execute("CREATE INDEX \"item_sync_status_on_case\" ON \"item_sync_status\"(\"item_sync_status_case\")");
}

void NonReadableItemTableDefinition::create(Database& db)
{
    // One record per remote identifier, replaced on a new insert. All other columns are required,
    // the parent included, so an item without a parent cannot be recorded. No foreign key points
    // to remote_item, so the record outlives a deletion there.
    db.execute("CREATE TABLE \"non_readable_item\" ("
               "\"remote_id\" TEXT PRIMARY KEY ON CONFLICT REPLACE, "
               "\"parent_remote_id\" TEXT NOT NULL, "
               "\"name\" TEXT NOT NULL, "
               "\"type\" TEXT NOT NULL, "
               "\"content_hash\" TEXT NOT NULL, "
               "\"meta_hash\" TEXT NOT NULL)");
}

void NonReadableItemTableDefinition::addStateCategory(Database& db)
{
    // Rows stored before these columns existed get -1 and 'unknown', as does an insert that names
    // neither column, so readers must be prepared for both values.
    db.execute("ALTER TABLE \"non_readable_item\" ADD COLUMN \"state\" INTEGER NOT NULL DEFAULT -1");
    db.execute("ALTER TABLE \"non_readable_item\" ADD COLUMN \"category\" TEXT NOT NULL DEFAULT 'unknown'");
}

void NonReadableItemTableDefinition::addOptionalLocalIdentifier(Database& db)
{
    // The link is optional: existing rows have NULL, and deleting the local item clears the link
    // but keeps the record. With foreign keys on, SQLite accepts a new column with a REFERENCES
    // clause only if its default is NULL, so a default must not be added here.
    db.execute("ALTER TABLE \"non_readable_item\" ADD COLUMN \"local_identifier\" INTEGER "
               "REFERENCES \"local_item\"(\"id\") ON DELETE SET NULL");
}

void NonReadableItemTableDefinition::ensureParentIndex(Database& db)
{
    // Every directory content hash reads the non-readable items below its
    // directory: without an index each sum reads every row of the table.
    // The index adds no row and moves no rowid, and the rows of one parent
    // come from it in rowid order, as the walk over the table met them.
    db.execute("CREATE INDEX IF NOT EXISTS \"" + std::string(parentIndexName) +
               "\" ON \"non_readable_item\"(\"parent_remote_id\")");
}

void ErrorPropagationTableDefinition::create(Database& db)
{
    // Each row is a pair of local items: one source may affect many items, and one item may be
    // affected by many sources. Storing a known pair again replaces it and adds nothing. Deleting
    // the item at either end removes the pair.
    db.execute("CREATE TABLE \"error_propagation\" ("
               "\"error_source_local_id\" TEXT NOT NULL REFERENCES \"local_item\"(\"id\") ON DELETE CASCADE, "
               "\"affected_local_id\" TEXT NOT NULL REFERENCES \"local_item\"(\"id\") ON DELETE CASCADE, "
               "PRIMARY KEY (\"error_source_local_id\", \"affected_local_id\") ON CONFLICT REPLACE)");
    db.execute("CREATE INDEX \"error_propagation_on_error_source_local_id\" "
               "ON \"error_propagation\"(\"error_source_local_id\")");
    // The primary key starts with the source and cannot serve a search by the affected item. The
    // cascade from a deleted item needs that search as well.
    db.execute("CREATE INDEX \"error_propagation_on_affected_local_id\" "
               "ON \"error_propagation\"(\"affected_local_id\")");
}

void LocalFileWithoutContentHashTableDefinition::create(Database& db)
{
    // Holds the local files that have no local top-level content hash, with a copy of their tree
    // level. The triggers below keep that rule from both sides, for changes to items and for
    // changes to hashes, and the last statement fills in what was stored before. Both local_item
    // and multi_level_hash must exist by now, as triggers are created on each.
    db.execute("CREATE TABLE \"local_file_without_content_hash\" ("
               "\"item_id\" TEXT PRIMARY KEY ON CONFLICT REPLACE, "
               "\"tree_level\" INTEGER)");
    // Lets requestFilesWithoutTopLevelContentHash read the files level by level and stop at its
    // limit without sorting.
    db.execute("CREATE INDEX \"local_file_without_content_hash_on_tree_level\" "
               "ON \"local_file_without_content_hash\"(\"tree_level\")");
    // Every statement below uses single quotes for texts: a double-quoted
    // token would name a column of that name where one exists.
    const std::string topLevelHashOf = "SELECT 1 FROM multi_level_hash WHERE lr = 'local' "
                                       "AND type = 'f_top_level_chash' AND item_id = ";
    // The hash table has no foreign key to local_item, so a hash may be stored before its item's
    // row. The check keeps such a file out, as it lacks nothing.
    db.execute(joinLines({
        {0, "CREATE TRIGGER lmissing_chash_insert AFTER INSERT ON local_item"},
        {1, "WHEN NEW.type = 'file'"},
        {1, "BEGIN"},
        {2, "INSERT INTO local_file_without_content_hash (item_id, tree_level)"},
        {2, "SELECT NEW.id, NEW.tree_level"},
        {2, "WHERE NOT EXISTS (" + topLevelHashOf + "NEW.id);"},
        {1, "END;"},
    }));
    // Takes the old entry out and puts a new one in if the item still qualifies. A file without a
    // hash moving from level 2 to 3 ends with level 3; one that becomes a directory is only
    // removed. IS NOT treats NULL as a value, so a level going from NULL to 2 is noticed, which <>
    // would miss. Updates of other columns, such as the time or size, leave the table untouched.
    db.execute(joinLines({
        {0, "CREATE TRIGGER lmissing_chash_update AFTER UPDATE ON local_item"},
        {1, "WHEN OLD.type IS NOT NEW.type OR OLD.tree_level IS NOT NEW.tree_level OR OLD.id IS NOT NEW.id"},
        {1, "BEGIN"},
        {2, "DELETE FROM local_file_without_content_hash WHERE item_id = OLD.id;"},
        {2, "INSERT INTO local_file_without_content_hash (item_id, tree_level)"},
        {2, "SELECT NEW.id, NEW.tree_level"},
        {2, "WHERE NEW.type = 'file' AND NOT EXISTS (" + topLevelHashOf + "NEW.id);"},
        {1, "END;"},
    }));
    // Has no condition on the type: for a directory, or a file that has its hash, there is no
    // entry and the DELETE finds nothing.
    db.execute(joinLines({
        {0, "CREATE TRIGGER lmissing_chash_delete AFTER DELETE ON local_item"},
        {1, "BEGIN"},
        {2, "DELETE FROM local_file_without_content_hash WHERE item_id = OLD.id;"},
        {1, "END;"},
    }));
    // The file has its hash now and leaves the table. Remote hashes and hashes of other types do
    // not count, as only a local top-level hash completes a file.
    db.execute(joinLines({
        {0, "CREATE TRIGGER lmissing_chash_hash_insert AFTER INSERT ON multi_level_hash"},
        {1, "WHEN NEW.lr = 'local' AND NEW.type = 'f_top_level_chash'"},
        {1, "BEGIN"},
        {2, "DELETE FROM local_file_without_content_hash WHERE item_id = NEW.item_id;"},
        {1, "END;"},
    }));
    // A change of side, type or item can complete one file and leave another incomplete, so both
    // ends are handled. If a local top-level hash moves from item 7 to item 9, item 9 leaves the
    // table, and 7 enters it if it is a stored file with no other such hash. A change of the hash
    // value alone does not fire this. OR REPLACE covers an entry that is already there.
    db.execute(joinLines({
        {0, "CREATE TRIGGER lmissing_chash_hash_update AFTER UPDATE ON multi_level_hash"},
        {1, "WHEN OLD.lr IS NOT NEW.lr OR OLD.type IS NOT NEW.type OR OLD.item_id IS NOT NEW.item_id"},
        {1, "BEGIN"},
        {2, "DELETE FROM local_file_without_content_hash"},
        {2, "WHERE item_id = NEW.item_id AND NEW.lr = 'local' AND NEW.type = 'f_top_level_chash';"},
        {2, "INSERT OR REPLACE INTO local_file_without_content_hash (item_id, tree_level)"},
        {2, "SELECT id, tree_level FROM local_item"},
        {2, "WHERE OLD.lr = 'local' AND OLD.type = 'f_top_level_chash' AND id = OLD.item_id AND type = 'file'"},
        {2, "AND NOT EXISTS (" + topLevelHashOf + "OLD.item_id);"},
        {1, "END;"},
    }));
    // The file returns to the table only if it still has a row and no other top-level hash, since
    // it may have several. Reading it from local_item matters when the item itself is deleted: the
    // cleanup trigger removes the hashes after the row is gone, so the SELECT finds nothing and no
    // entry is left behind for a vanished file.
    db.execute(joinLines({
        {0, "CREATE TRIGGER lmissing_chash_hash_delete AFTER DELETE ON multi_level_hash"},
        {1, "WHEN OLD.lr = 'local' AND OLD.type = 'f_top_level_chash'"},
        {1, "BEGIN"},
        {2, "INSERT OR REPLACE INTO local_file_without_content_hash (item_id, tree_level)"},
        {2, "SELECT id, tree_level FROM local_item"},
        {2, "WHERE id = OLD.item_id AND type = 'file'"},
        {2, "AND NOT EXISTS (" + topLevelHashOf + "OLD.item_id);"},
        {1, "END;"},
    }));
    // The triggers see only changes made from now on, so the files already stored without a hash
    // are entered once here. On an empty local_item this adds nothing.
    db.execute("INSERT INTO local_file_without_content_hash (item_id, tree_level) "
               "SELECT id, tree_level FROM local_item WHERE type = 'file' AND NOT EXISTS (" +
               topLevelHashOf + "local_item.id)");
}

void TrackedUploadTableDefinition::create(Database& db)
{
    // IF NOT EXISTS makes a repeated call harmless, which the plain CREATE TABLE statements above
    // are not. There is one record per remote item, and a new insert replaces the whole row, the
    // count included, so a writer that wants to continue counting must supply the new total.
    // Nothing here ties the record to remote_item, so it stays when that row goes.
    db.execute("CREATE TABLE IF NOT EXISTS \"tracked_upload\" ("
               "\"remote_id\" TEXT PRIMARY KEY ON CONFLICT REPLACE, "
               "\"local_top_level_content_hash\" TEXT NOT NULL, "
               "\"upload_count\" INTEGER NOT NULL)");
}

void UnansweredDirectoryCreationTableDefinition::create(Database& db)
{
    // One entry per local directory; a newer one replaces it. An entry is meaningful only while
    // its local item exists under the same id without a remote link and the remote parent is
    // stored. The three triggers below remove it when one of these ends, in place of foreign keys.
    db.execute("CREATE TABLE \"unanswered_directory_creation\" ("
               "\"local_id\" TEXT PRIMARY KEY ON CONFLICT REPLACE, "
               "\"parent_remote_id\" TEXT NOT NULL, "
               "\"name\" TEXT NOT NULL, "
               "\"sent_at\" INTEGER NOT NULL)");
    db.execute(joinLines({
        {0, "CREATE TRIGGER unanswered_creation_local_delete AFTER DELETE ON local_item"},
        {1, "FOR EACH ROW"},
        {2, "BEGIN"},
        {3, "DELETE FROM unanswered_directory_creation WHERE local_id = OLD.id;"},
        {2, "END;"},
    }));
    // Fires only for updates that set id or remote_id. Once the item has a remote link the
    // question of its creation is settled, and under a new id the entry would no longer be found.
    // An update that leaves remote_id NULL and the id unchanged keeps the entry. OLD.id is used
    // because the entry was stored under the former id.
    db.execute(joinLines({
        {0, "CREATE TRIGGER unanswered_creation_local_link AFTER UPDATE OF id, remote_id ON local_item"},
        {1, "FOR EACH ROW WHEN NEW.remote_id IS NOT NULL OR NEW.id IS NOT OLD.id"},
        {2, "BEGIN"},
        {3, "DELETE FROM unanswered_directory_creation WHERE local_id = OLD.id;"},
        {2, "END;"},
    }));
    // With the remote parent gone, the entries for directories to be created in it no longer have
    // a place to match, so all of them go, however many share that parent.
    db.execute(joinLines({
        {0, "CREATE TRIGGER unanswered_creation_parent_delete AFTER DELETE ON remote_item"},
        {1, "FOR EACH ROW"},
        {2, "BEGIN"},
        {3, "DELETE FROM unanswered_directory_creation WHERE parent_remote_id = OLD.id;"},
        {2, "END;"},
    }));
}

// Gives the text only; the caller prepares it and binds the parent's local identifier. It covers
// the direct child files of one folder. The LEFT JOINs keep a file that lacks a hash or a status,
// with NULL in that column, so readers must accept NULL in all three. The content hash join
// matches on item and type alone, so a file with two matching hashes comes in two rows.
std::string cachedLocalHashesAndIdentifiersText()
{
    return joinLines({
        {0, "SELECT"},
        {1, "l.id as localIdentifier,"},
        {1, "l.parent_id as parentLocalIdentifier,"},
        {1, "l.remote_id as remoteIdentifier,"},
        {1, "mlh.hash as contentHash,"},
        {1, "slh.hash as metaHash,"},
        {1, "iss.item_sync_status_case as itemSyncStatus"},
        {0, "FROM local_item l"},
        {0, "LEFT JOIN multi_level_hash mlh"},
        {1, "ON"},
        {2, "l.id = mlh.item_id"},
        {2, "AND mlh.type = 'f_top_level_chash'"},
        {0, "LEFT JOIN single_level_hash slh"},
        {1, "ON"},
        {2, "l.id = slh.item_id"},
        {2, "AND slh.type = 'f_mhash'"},
        {2, "AND slh.lr = 'local'"},
        {0, "LEFT JOIN item_sync_status iss"},
        {1, "ON"},
        {2, "l.id = iss.local_id"},
        {0, "WHERE"},
        {1, "l.type = 'file'"},
        {1, "AND l.parent_id = ?;"},
    });
}

} // namespace korvana::sync::persistence_detail
