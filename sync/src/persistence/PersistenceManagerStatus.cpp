// Store operations for badges: non-readable items, error propagation, the
// stored item status and the tracked uploads; and the directory creations
// whose answer never came.

#include <KorvanaSync/persistence/PersistenceManager.h>

#include "persistence/StoreSupport.h"
#include "persistence/TableDefinitions.h"
#include "hashes/HashRecordSupport.h"

#include <KorvanaSync/core/SyncLog.h>
#include <KorvanaSync/persistence/LocalPersistableContainer.h>

#include <algorithm>
#include <array>
#include <bit>
#include <set>
#include <string_view>

namespace korvana::sync {

using namespace persistence_detail;
using platform::Database;

namespace {

// Serves each query below that answers a list. The order of the rows is kept, and no rows give an
// empty vector.
std::vector<NonReadableItem> nonReadableItemsFromRows(const std::vector<platform::Row>& rows)
{
    std::vector<NonReadableItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        items.push_back(NonReadableItem::fromRow(row));
    }
    return items;
}

} // namespace

namespace persistence_detail {

// Takes the open database instead of starting a read, so it can run inside the caller's own block;
// the fetch by parent and the delete by parent both use it that way. The parent is a remote
// identifier. Without a category the records of every category are answered.
std::vector<NonReadableItem> nonReadableItemsOfParent(Database& db, const ItemIdentifier& parent,
                                                      std::optional<NonReadableItemCategory> category)
{
    if (category) {
        return nonReadableItemsFromRows(db.fetchAll("SELECT * FROM non_readable_item WHERE parent_remote_id = ? AND "
                                                    "category = ?",
                                                    parent.string(), toStoredString(*category)));
    }
    return nonReadableItemsFromRows(
        db.fetchAll("SELECT * FROM non_readable_item WHERE parent_remote_id = ?", parent.string()));
}

} // namespace persistence_detail

// ----------------------------------------------------------- non-readable

Result<void> PersistenceManager::persist(NonReadableItem& nonReadableItem)
{
    // The remote identifier is the key, so storing the same item again replaces its record instead
    // of adding a second one.
    auto first = write([&](Database& db) { db.save("non_readable_item", nonReadableItem.encode(), {"remote_id"}); });
    if (first) {
        return {};
    }
    // Most often the local item it names is gone (foreign key); keep the record without it.
    nonReadableItem.setLocalIdentifier(std::nullopt);
    // The record is encoded again, now without the local identifier, and the caller's object stays
    // changed that way. This second try follows a failure of whatever cause; if the cause was
    // something else, the error of this write is what the caller gets.
    return write([&](Database& db) { db.save("non_readable_item", nonReadableItem.encode(), {"remote_id"}); });
}

Result<std::vector<NonReadableItem>> PersistenceManager::fetchNonReadableItems(
    const Item& forParentItem, std::optional<NonReadableItemCategory> forCategory)
{
    // The records hang on remote parents, so the side of the item decides where the identifier
    // comes from: a remote item gives its own, a local item gives that of its link.
    switch (forParentItem.hashLocation()) {
    case HashLocation::remote:
        return read([&](Database& db) { return nonReadableItemsOfParent(db, forParentItem.identifier(), forCategory); });
    case HashLocation::local: {
        // The location is merely what the item says of itself, while the link can be read from a
        // `LocalItem` alone. An item that claims the local side without being one is answered with
        // an error.
        const auto* local = dynamic_cast<const LocalItem*>(&forParentItem);
        if (local == nullptr) {
            const std::string text = "Tried to fetch local non readable children items for a non local item: " +
                                     forParentItem.debugDescription();
            SyncLog::persistence()->warning("{}", text);
            return std::unexpected(SyncResolverError::unexpectedSituation(text));
        }
        // A folder without a link has no remote identifier to search under. That is an ordinary
        // state and gives an empty list, not an error.
        if (!local->remoteIdentifier()) {
            SyncLog::persistence()->debug("Cannot fetch non readable children items: No remoteIdentifier for {}",
                                          local->debugDescription());
            return std::vector<NonReadableItem>{};
        }
        return read([&](Database& db) { return nonReadableItemsOfParent(db, *local->remoteIdentifier(), forCategory); });
    }
    // Leaves the switch for the error below. Without a default branch, a compiler that warns about
    // unhandled enumerators can point here when a location is added.
    case HashLocation::unknown:
        break;
    }
    const std::string text = "Tried to fetch item with an unknown location for " + forParentItem.debugDescription();
    SyncLog::persistence()->error("{}", text);
    return std::unexpected(SyncResolverError::unexpectedSituation(text));
}

Result<std::vector<NonReadableItem>> PersistenceManager::fetchAllNonReadableItems()
{
    return read([](Database& db) { return nonReadableItemsFromRows(db.fetchAll("SELECT * FROM non_readable_item")); });
}

Result<std::optional<NonReadableItem>> PersistenceManager::fetchNonReadableItem(const ItemIdentifier& forRemoteIdentifier)
{
    return read([&](Database& db) -> std::optional<NonReadableItem> {
        // Looks the record up by the remote identifier, the key under which `persist` stores it.
        if (auto row = db.fetchOne("SELECT * FROM non_readable_item WHERE remote_id = ? LIMIT 1",
                                   forRemoteIdentifier.string())) {
            return NonReadableItem::fromRow(*row);
        }
        return std::nullopt;
    });
}

Result<bool> PersistenceManager::hasNonReadableItems()
{
    // Asks whether a first row exists instead of counting, so the cost does not grow with the
    // number of records.
    return read([](Database& db) { return db.fetchOne("SELECT 1 FROM non_readable_item LIMIT 1").has_value(); });
}

Result<std::optional<NonReadableItem>> PersistenceManager::fetchNonReadableItem(const LocalItem& forLocalItem)
{
    return read([&](Database& db) -> std::optional<NonReadableItem> {
        // Finds the record by the local item it names. A record that `persist` had to store
        // without its local identifier cannot be found this way, but still can by its remote
        // identifier.
        if (auto row = db.fetchOne("SELECT * FROM non_readable_item WHERE local_identifier = ? LIMIT 1",
                                   forLocalItem.identifier().string())) {
            return NonReadableItem::fromRow(*row);
        }
        return std::nullopt;
    });
}

Result<void> PersistenceManager::deleteNonReadableItem(const ItemIdentifier& forRemoteIdentifier,
                                                       bool deleteParentsContentHash)
{
    // The record is read first so that an item without one ends the call early as a success. The
    // content hashes of its parents then stay as they are, since nothing below them changes.
    auto record = fetchNonReadableItem(forRemoteIdentifier);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (!*record) {
        return {};
    }
    if (deleteParentsContentHash) {
        // The parents' hashes go before the record does, and if that fails the record stays. A
        // repeated call then finds the record and tries both steps again.
        if (auto invalidated = deleteParentContentHashesAndNotify((*record)->remoteIdentifier(), HashLocation::remote);
            !invalidated) {
            return invalidated;
        }
    }
    return write([&](Database& db) {
        db.execute("DELETE FROM non_readable_item WHERE remote_id = ?", (*record)->remoteIdentifier().string());
    });
}

Result<void> PersistenceManager::deleteNonReadableItems(const ItemIdentifier& forParentRemoteIdentifier,
                                                        bool deleteParentsContentHash)
{
    // The records are read in full beforehand; the list is needed for the deletes and again
    // afterwards, to decide whether the hashes have to go.
    auto records = read([&](Database& db) { return nonReadableItemsOfParent(db, forParentRemoteIdentifier, std::nullopt); });
    if (!records) {
        return std::unexpected(records.error());
    }
    auto deleted = write([&](Database& db) {
        for (const auto& record : *records) {
            // The exception is caught inside the loop, so it does not reach `write` and undo the
            // rows that did go. Caught outside the loop, it would end the deletes at the first
            // refused row.
            try {
                db.execute("DELETE FROM non_readable_item WHERE remote_id = ?", record.remoteIdentifier().string());
            } catch (const platform::DatabaseError&) {
                // One row that cannot go does not keep the others.
            }
        }
    });
    if (!deleted) {
        return deleted;
    }
    // Hashes are dropped here after the deletes; this works because the parent is given by the
    // caller and need not be found through a record. With no records under the parent nothing has
    // changed, and its hashes are kept.
    if (!records->empty() && deleteParentsContentHash) {
        return deleteParentContentHashesAndNotify(forParentRemoteIdentifier, HashLocation::remote);
    }
    return {};
}

Result<void> PersistenceManager::deleteAllNonReadableItemsAndCleanupParentHashes(NonReadableItemCategory forCategory)
{
    // The parents, their ancestors, the deletes and the dropped hashes share one write, so a
    // content hash does not outlive the records it was made with. The identifiers collected here
    // leave the block to serve the notifications.
    auto collected = write([&](Database& db) {
        std::vector<ItemIdentifier> identifiers;
        // Answers a parent once for each of its records, so it can come up several times; `add`
        // below filters that. It has to run before the delete, which takes away the rows it reads.
        const auto parents = db.fetchValues<std::string>(
            "SELECT parent_remote_id FROM non_readable_item WHERE category = ?", toStoredString(forCategory));
        // No record of this category means nothing to delete and no hash to drop; the empty list
        // also makes the refresh at the end do nothing.
        if (parents.empty()) {
            return identifiers;
        }
        std::set<std::string> seen;
        auto add = [&](const std::string& identifier) {
            // The set notices repeats while the vector keeps the order of arrival. With the
            // parents B, B and A, where A contains B, the list becomes B, A and then the ancestors
            // of A that are not in it yet.
            if (seen.insert(identifier).second) {
                identifiers.emplace_back(identifier);
            }
        };
        for (const auto& parent : parents) {
            add(parent);
        }
        for (const auto& parent : parents) {
            // A folder's content hash depends on what lies below it, so the hashes up the whole
            // chain are out of date, not just that of the direct parent.
            for (const auto& ancestor : ancestorsOf(db, HashLocation::remote, parent)) {
                add(ancestor);
            }
        }
        db.execute("DELETE FROM non_readable_item WHERE category = ?", toStoredString(forCategory));
        // The list of identifiers may be longer than one statement can bind, so it is cut into
        // slices. Each slice repeats the hash type as its first argument, matching the first
        // placeholder, and the identifiers follow for the list after "IN".
        for (const auto& slice :
             parameterSlices(db, {toStoredString(HashType::directoryContentHash)}, identifierValues(identifiers))) {
            db.executeWithArguments("DELETE FROM single_level_hash WHERE type = ? AND item_id IN (" + slice.inList + ")",
                                    slice.arguments);
        }
        return identifiers;
    });
    if (!collected) {
        return std::unexpected(collected.error());
    }
    // Runs after the write, so whoever is notified and reads the store finds the records and
    // hashes gone.
    return refreshLocalItemsByRemoteIdentifier(*collected);
}

Result<void> PersistenceManager::deleteDirtyItems()
{
    auto deleted = write([](Database& db) {
        db.execute("DELETE FROM non_readable_item WHERE state = -1");
        // Read directly after the DELETE and inside the same write, since the count belongs to the
        // latest statement and another one would replace it.
        return db.changes();
    });
    if (!deleted) {
        return std::unexpected(deleted.error());
    }
    // The log stays quiet when there was nothing to clean up.
    if (*deleted > 0) {
        SyncLog::persistence()->info("Cleaned up {} dirty non-readable-item(s)", *deleted);
    }
    return {};
}

Result<void> PersistenceManager::refreshLocalItemsByRemoteIdentifier(const std::vector<ItemIdentifier>& remoteIdentifiers)
{
    // Notifies about the local items linked to the given remote ones. A remote item without a
    // local counterpart is passed over in silence, while a failed read ends the loop and leaves
    // the rest without a notification.
    for (const auto& identifier : remoteIdentifiers) {
        auto item = fetchLocalItemForRemoteIdentifier(identifier);
        if (!item) {
            return std::unexpected(item.error());
        }
        if (*item) {
            notify(**item);
        }
    }
    return {};
}

// ------------------------------------------------------ error propagation

Result<void> PersistenceManager::refreshLocalItems(const std::vector<ItemIdentifier>& localIdentifiers)
{
    // Works on local identifiers, where a missing row is logged and skipped: the item may have
    // been deleted since its identifier was collected. A read that fails ends the loop with its
    // error.
    for (const auto& identifier : localIdentifiers) {
        auto item = fetchLocalItem(identifier);
        if (!item) {
            return std::unexpected(item.error());
        }
        if (!*item) {
            SyncLog::persistence()->info("No localItem for identifier {}", identifier.string());
            continue;
        }
        notify(**item);
    }
    return {};
}

Result<void> PersistenceManager::propagateErrorStatus(const ItemIdentifier& fromLocalIdentifier, const SyncError& forError)
{
    // The parents come first, so that an error deep in the tree shows on the folders above it.
    // Descendants are added below for some kinds of error, and the item itself goes in last.
    auto affected = fetchAllParentLocalIdentifiers(fromLocalIdentifier);
    if (!affected) {
        return std::unexpected(affected.error());
    }
    const auto kind = forError.kind();
    // These three kinds spread downwards as well: what keeps a folder from being written concerns
    // the items in it too. Other kinds reach the parents and the item alone.
    if (kind == SyncError::Kind::itemIsReadonlyOnRemote || kind == SyncError::Kind::itemIsReadonlyOnLocalFS ||
        kind == SyncError::Kind::itemIsInReadonlyDirectory) {
        auto descendants = fetchAllChildrenLocalIdentifiers(fromLocalIdentifier);
        if (!descendants) {
            return std::unexpected(descendants.error());
        }
        affected->insert(affected->end(), descendants->begin(), descendants->end());
    }
    affected->push_back(fromLocalIdentifier);
    // Must run before the rows are saved, since afterwards each of these items would have at least
    // one row. If a folder already carries an error from another item, its count is 1 and it is
    // not notified again; an item with a count of 0 is new and is.
    auto newlyAffected = read([&](Database& db) {
        std::vector<ItemIdentifier> fresh;
        for (const auto& identifier : *affected) {
            if (db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM error_propagation WHERE affected_local_id = ?",
                                            identifier.string())
                    .value_or(0) == 0) {
                fresh.push_back(identifier);
            }
        }
        return fresh;
    });
    if (!newlyAffected) {
        return std::unexpected(newlyAffected.error());
    }
    auto saved = write([&](Database& db) {
        for (const auto& identifier : *affected) {
            // The source and the affected item together form the key. An item can so carry errors
            // from several sources at once, and the same source reporting again adds no second
            // row.
            db.save("error_propagation",
                    {{"error_source_local_id", fromLocalIdentifier.string()}, {"affected_local_id", identifier.string()}},
                    {"error_source_local_id", "affected_local_id"});
        }
    });
    if (!saved) {
        return saved;
    }
    // Notifies the items that had no error before this call; for the others the answer of
    // `isTherePropagatedError` has not changed.
    return refreshLocalItems(*newlyAffected);
}

Result<void> PersistenceManager::removeErrorStatus(const ItemIdentifier& fromLocalIdentifier)
{
    // The affected items are known through the rows deleted below, so they have to be read first.
    auto affected = read([&](Database& db) {
        return identifiersFromTexts(db.fetchValues<std::string>(
            "SELECT affected_local_id FROM error_propagation WHERE error_source_local_id = ? GROUP BY affected_local_id",
            fromLocalIdentifier.string()));
    });
    if (!affected) {
        return std::unexpected(affected.error());
    }
    // The item was not the source of an error, so there is nothing to delete and nobody to notify.
    if (affected->empty()) {
        return {};
    }
    auto deleted = write([&](Database& db) {
        db.execute("DELETE FROM error_propagation WHERE error_source_local_id = ?", fromLocalIdentifier.string());
    });
    if (!deleted) {
        return deleted;
    }
    // Counted again after the delete, because an item may still be affected by another source. A
    // folder above two failing files has two rows; removing the first file's error leaves a count
    // of 1 and the folder is not notified. Removing the second brings it to 0, and now it is.
    auto cleared = read([&](Database& db) {
        std::vector<ItemIdentifier> result;
        for (const auto& identifier : *affected) {
            if (db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM error_propagation WHERE affected_local_id = ?",
                                            identifier.string())
                    .value_or(0) == 0) {
                result.push_back(identifier);
            }
        }
        return result;
    });
    if (!cleared) {
        return std::unexpected(cleared.error());
    }
    return refreshLocalItems(*cleared);
}

Result<bool> PersistenceManager::isTherePropagatedError(const ItemIdentifier& forLocalIdentifier)
{
    // `propagateErrorStatus` lists the source among its affected items, so this is also true for
    // the item where the error arose, not just for those around it.
    return read([&](Database& db) {
        return db.fetchOne("SELECT 1 FROM error_propagation WHERE affected_local_id = ? LIMIT 1",
                           forLocalIdentifier.string())
            .has_value();
    });
}

// ---------------------------------------------------------- item status

Result<void> PersistenceManager::persist(const ItemSyncStatus& itemSyncStatus)
{
    // Compares with the stored case first, so that an unchanged status costs a read and no write.
    // A missing row counts as changed and goes on to be stored.
    auto stored = fetchItemSyncStatus(itemSyncStatus.localIdentifier);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (*stored && (*stored)->itemSyncStatusCase == itemSyncStatus.itemSyncStatusCase) {
        return {};
    }
    return replaceItemSyncStatus(itemSyncStatus);
}

Result<void> PersistenceManager::replaceItemSyncStatus(const ItemSyncStatus& itemSyncStatus)
{
    // The item's status row alone: the table has no trigger, and its link to
    // the local row only checks that the row is there. Inside a batch the
    // write is kept as confined to no item (`ConfinedBatchWrite`).
    ConfinedBatchWrite confined;
    auto written = write([&](Database& db) {
        // The connection's running total is read before and after the statement, and the two
        // values bound the changes that belong to this write. If the total stands at 120 and one
        // row is stored, the range goes from 120 to 121.
        confined.from = db.totalChanges();
        db.save("item_sync_status",
                {{"local_id", itemSyncStatus.localIdentifier.string()},
                 {"item_sync_status_case", storedValue(itemSyncStatus.itemSyncStatusCase)}},
                {"local_id"});
        confined.to = db.totalChanges();
    });
    // A write that failed has no range worth keeping, so nothing is recorded for it.
    if (written) {
        persistence_detail::recordConfinedWrite(*databasePool_, std::move(confined));
    }
    return written;
}

Result<bool> PersistenceManager::updateStoredItemSyncStatus(const ItemSyncStatus& itemSyncStatus)
{
    // The row alone, as `replaceItemSyncStatus` writes it (kept as confined
    // to no item inside a batch); an update that finds the case stored
    // already changes nothing.
    ConfinedBatchWrite confined;
    auto written = write([&](Database& db) {
        confined.from = db.totalChanges();
        const auto stored = storedValue(itemSyncStatus.itemSyncStatusCase);
        // The condition on the case makes the update match no row when the value is the same, and
        // the comparison of the totals below relies on that: without it SQLite would count the row
        // as changed.
        db.execute("UPDATE item_sync_status SET item_sync_status_case = ? WHERE local_id = ? AND "
                   "item_sync_status_case != ?",
                   stored, itemSyncStatus.localIdentifier.string(), stored);
        confined.to = db.totalChanges();
    });
    if (!written) {
        return std::unexpected(written.error());
    }
    // An unmoved total covers two situations: the case was stored already, or the item has no
    // status row. This method does not insert one; a caller that needs the row uses
    // `replaceItemSyncStatus`.
    if (confined.to == confined.from) {
        return false;
    }
    persistence_detail::recordConfinedWrite(*databasePool_, std::move(confined));
    return true;
}

Result<std::optional<ItemSyncStatus>> PersistenceManager::fetchItemSyncStatus(const ItemIdentifier& forLocalIdentifier)
{
    return read([&](Database& db) -> std::optional<ItemSyncStatus> {
        // An item without a status row is answered with none, which `persist` takes as a reason to
        // write.
        auto row = db.fetchOne("SELECT * FROM item_sync_status WHERE local_id = ?", forLocalIdentifier.string());
        if (!row) {
            return std::nullopt;
        }
        return ItemSyncStatus{ItemIdentifier(row->get<std::string>("local_id")),
                              itemSyncStatusCaseFromStoredValue(row->get<std::int64_t>("item_sync_status_case"))};
    });
}

Result<bool> PersistenceManager::areThereSyncingItems()
{
    return read([](Database& db) {
        // The number is written out here and in the overload below instead of coming from
        // `storedValue`. If the stored values of the cases change, these statements have to
        // follow.
        return db.fetchOne("SELECT 1 FROM item_sync_status WHERE item_sync_status_case = 2 LIMIT 1").has_value();
    });
}

// Looks at the status rows of the direct children. An item further down counts only through the
// status of the child that contains it.
Result<bool> PersistenceManager::areThereSyncingItems(const ItemIdentifier& forChildrenOf)
{
    return read([&](Database& db) {
        // Whether anything syncs at all is one look into the index of the
        // statuses; only then are the children's statuses read, one by one
        // (the "+" keeps that index out of it: with many items syncing, going
        // through them all would cost more than the folder's children). One
        // statement for both, the children walked in their index and each
        // joined with its status ("CROSS" keeps that order) rather than
        // gathered into a list first.
        return db.fetchOne("SELECT 1 WHERE EXISTS (SELECT 1 FROM item_sync_status WHERE item_sync_status_case = 2) "
                           "AND EXISTS (SELECT 1 FROM local_item l CROSS JOIN item_sync_status s ON s.local_id = l.id "
                           "WHERE l.parent_id = ? AND +s.item_sync_status_case = 2)",
                           forChildrenOf.string())
            .has_value();
    });
}

namespace {

/// The local item with its local hashes (the columns the local container
/// statement reads, under the same names), whether an error is propagated to
/// it, its stored case, the linked remote item's name and type with its
/// hashes (each read as the remote containers read it, under the prefix
/// "k_remote_"). The remote hashes are compared only with both local ones:
/// where the item lacks one of its own they are left NULL, not looked up
/// (the remote item's row is still read, its type decides too). Arguments:
/// ?1 to ?5 as for the local container statement, ?6 the remote location,
/// then `length` items. Several items come as rows of values joined with
/// their local items: a list after "IN" would be built into a temporary
/// index on each run first.
std::string itemStatusFactsStatement(std::size_t length)
{
    // The aliases come from `localContainerJoins`: this text fits the statement only as long as
    // the names stay the same there. The content hash is the file's or the directory's, whichever
    // the item has.
    static const std::string withLocalHashes = "l_m.hash IS NOT NULL AND COALESCE(l_fc.hash, l_dc.hash) IS NOT NULL";
    // Parameters 1 to 6 are taken by the fixed values, so the items start at 7. The numbers are
    // written into the text because the joins refer to ?1 to ?6 more than once and out of order.
    constexpr std::size_t firstItem = 7;
    std::string items;
    if (length == 1) {
        items = "local_item l ";
    } else {
        items = "(VALUES ";
        // For two items this makes "(VALUES (?7), (?8)) AS v". SQLite names the single column of
        // such a list column1, which the join then uses, and CROSS JOIN keeps the list as the
        // outer loop, so the rows of one item follow each other.
        for (std::size_t index = 0; index < length; ++index) {
            items += (index == 0 ? "(?" : ", (?") + std::to_string(firstItem + index) + ")";
        }
        items += ") AS v CROSS JOIN local_item l ON l.id = v.column1 ";
    }
    // The status and the remote item are joined from the left, so an item without either still
    // gives its row, with NULL in those columns. The single form needs a WHERE to pick its item,
    // while the list form has already done so in its join.
    return "SELECT " + localContainerColumns() + ", "
           "EXISTS (SELECT 1 FROM error_propagation WHERE affected_local_id = l.id) AS k_propagated, "
           "s.item_sync_status_case AS k_stored_case, "
           "r.id AS k_remote_id, r.name AS k_remote_name, r.type AS k_remote_type, " +
           itemHashColumns("r", "k_remote_") + " FROM " + items + localContainerJoins() +
           "LEFT JOIN item_sync_status s ON s.local_id = l.id "
           "LEFT JOIN remote_item r ON r.id = l.remote_id " + itemHashJoins("r", "?6", withLocalHashes) +
           (length == 1 ? "WHERE l.id = ?" + std::to_string(firstItem) : std::string());
}

/// The text of `itemStatusFactsStatement` for `length` items: made once for
/// each power of two up to 256 (the lengths a read uses), since the text is
/// long and the connection finds its prepared statement by it; in `other`
/// for another length (a connection that binds fewer parameters).
const std::string& itemStatusFactsStatementOfLength(std::size_t length, std::string& other)
{
    // Nine texts, for the lengths 1, 2, 4 and so on up to 256, built together on first use.
    static const std::vector<std::string> powersOfTwo = [] {
        std::vector<std::string> statements;
        for (std::size_t each = 1; each <= 256; each *= 2) {
            statements.push_back(itemStatusFactsStatement(each));
        }
        return statements;
    }();
    // The position in the list is the exponent: length 1 is at 0, length 64 at 6 and length 256 at
    // 8. The check for a single bit also keeps 0 away from the lookup.
    if (std::has_single_bit(length) && length <= 256) {
        return powersOfTwo[static_cast<std::size_t>(std::countr_zero(length))];
    }
    // The text is placed in the caller's string because a reference is returned. That string must
    // live as long as the reference is in use.
    other = itemStatusFactsStatement(length);
    return other;
}

/// Where a facts statement's rows hold their columns, found once a run.
struct FactsColumns {
    // The names repeat the aliases of `itemStatusFactsStatement` and the prefix it passes to
    // `itemHashColumns`, so a change there has to be made here as well. Looking a name up once per
    // run leaves plain positions for the rows.
    explicit FactsColumns(const platform::Row& row)
        : local(row)
        , propagated(row.indexOf("k_propagated"))
        , storedCase(row.indexOf("k_stored_case"))
        , remoteId(row.indexOf("k_remote_id"))
        , remoteName(row.indexOf("k_remote_name"))
        , remoteType(row.indexOf("k_remote_type"))
        , remoteFileMetaHash(row.indexOf("k_remote_file_meta_hash"))
        , remoteFileContentHash(row.indexOf("k_remote_file_content_hash"))
        , remoteDirectoryMetaHash(row.indexOf("k_remote_directory_meta_hash"))
        , remoteDirectoryContentHash(row.indexOf("k_remote_directory_content_hash"))
    {
    }
    LocalContainerColumns local;
    std::size_t propagated, storedCase, remoteId, remoteName, remoteType, remoteFileMetaHash, remoteFileContentHash,
        remoteDirectoryMetaHash, remoteDirectoryContentHash;
};

/// The remote item of a facts row as the remote container of its type
/// answers its hashes.
PersistenceManager::ItemStatusFacts::Remote remoteFactsOfRow(const platform::Row& row, const FactsColumns& columns)
{
    // Call it for rows whose remote identifier is not NULL, as `fetchItemStatusFacts` does, since
    // the identifier, name and type are read as plain strings. A hash that is NULL leaves its
    // field unset. An item that is neither file nor directory gets its name and type, and no
    // hashes.
    PersistenceManager::ItemStatusFacts::Remote remote;
    const ItemIdentifier identifier(row.get<std::string>(columns.remoteId));
    remote.name = row.get<std::string>(columns.remoteName);
    remote.type = itemTypeFromStoredString(row.get<std::string>(columns.remoteType));
    if (remote.type == ItemType::file) {
        if (auto text = row.get<std::optional<std::string>>(columns.remoteFileContentHash)) {
            // The stored text passes through the hash class instead of being used directly, so
            // that the value has the form a container would answer. It is then lowercased, which
            // keeps a difference in case from looking like a different hash.
            const FileContentHash hash(identifier, HashLocation::remote, ContentHashType::topLevel, std::move(*text), 0,
                                       0);
            remote.topLevelContentHashValue = detail::lowercased(hash.currentLevelHashString());
        }
        if (auto text = row.get<std::optional<std::string>>(columns.remoteFileMetaHash)) {
            remote.metaHashValue = detail::lowercased(
                FileMetaHash::fromStored(identifier, HashLocation::remote, std::move(*text)).hashString());
        }
    } else if (remote.type == ItemType::directory) {
        if (auto text = row.get<std::optional<std::string>>(columns.remoteDirectoryContentHash)) {
            // The directory's content hash is taken as its class writes it, without the
            // lowercasing that the other three values get.
            remote.topLevelContentHashValue =
                DirectoryContentHash::fromStored(identifier, HashLocation::remote, std::move(*text)).string();
        }
        if (auto text = row.get<std::optional<std::string>>(columns.remoteDirectoryMetaHash)) {
            remote.metaHashValue = detail::lowercased(
                DirectoryMetaHash::fromStored(identifier, HashLocation::remote, std::move(*text)).hashString());
        }
    }
    return remote;
}

} // namespace

const LocalItem& PersistenceManager::ItemStatusFacts::localItem() const
{
    // One of the two is set: `fetchItemStatusFacts` fills `itemWithoutContainer` exactly when
    // there is no container, and facts built elsewhere have to keep to that, since the optional is
    // not checked. The reference points into these facts and ends with them.
    return localContainer ? localContainer->item() : *itemWithoutContainer;
}

// Gathers in few statements what the status of many items depends on, keyed by local identifier.
// An identifier without a local row gets no entry, so callers have to expect gaps; one given twice
// has a single entry. The list is worked through in chunks, each with a statement of a matching
// length.
Result<std::unordered_map<std::string, PersistenceManager::ItemStatusFacts>> PersistenceManager::fetchItemStatusFacts(
    const std::vector<ItemIdentifier>& localIdentifiers)
{
    return read([&](Database& db) {
        std::unordered_map<std::string, ItemStatusFacts> facts;
        if (localIdentifiers.empty()) {
            return facts;
        }
        // The same six values lead every statement's arguments.
        static const std::string localSide(toStoredString(HashLocation::local));
        static const std::string fileMetaType(toStoredString(HashType::fileMetaHash));
        static const std::string directoryMetaType(toStoredString(HashType::directoryMetaHash));
        static const std::string directoryContentType(toStoredString(HashType::directoryContentHash));
        static const std::string fileContentType(toStoredString(HashType::fileTopLevelContentHash));
        static const std::string remoteSide(toStoredString(HashLocation::remote));
        // The order is that of the statement's numbered parameters: the local side is ?1, the four
        // hash types are ?2 to ?5 and the remote side is ?6. The branch for a single item below
        // repeats the same order by hand.
        static const std::vector<platform::DatabaseValue> fixed{localSide,           fileMetaType,    directoryMetaType,
                                                                directoryContentType, fileContentType, remoteSide};
        facts.reserve(localIdentifiers.size());
        // A few lengths of the list, each padded with NULL (which no item
        // matches), so that the statement of each length is prepared once
        // and cached instead of again for every count of items.
        const std::size_t limit = db.maximumParameterCount();
        // What remains for items after the six fixed values, and at least 1. The comparison comes
        // first because the sizes are unsigned and a smaller limit would wrap around to a huge
        // number. With a limit of 999 the room is 993 and the chunk stays at 256; with a limit of
        // 100 both are 94.
        const std::size_t room = std::max<std::size_t>(limit > fixed.size() ? limit - fixed.size() : 1, 1);
        const std::size_t largest = std::min<std::size_t>(room, 256);
        for (std::size_t start = 0; start < localIdentifiers.size(); start += largest) {
            const std::size_t count = std::min(largest, localIdentifiers.size() - start);
            std::size_t length = 1;
            // Rounds up to the next power of two. For 300 identifiers the first chunk has 256 and
            // uses that length, and the second has 44 and is run with length 64.
            while (length < count) {
                length *= 2;
            }
            // Needed when the room itself is no power of two. With chunks of 94 a count of 80
            // would round up to 128, more than can be bound, and is brought back to 94.
            length = std::min(length, largest);
            // Declared before the statement, so it is destroyed after it and the text stays in
            // place for as long as the statement is used.
            std::string otherStatement;
            platform::Statement statement = db.prepare(itemStatusFactsStatementOfLength(length, otherStatement));
            if (length == 1) {
                // Most often a single item: the texts are bound from where
                // they are, without an argument list copied first.
                statement.arguments(localSide, fileMetaType, directoryMetaType, directoryContentType, fileContentType,
                                    remoteSide, localIdentifiers[start].string());
            } else {
                std::vector<platform::DatabaseValue> arguments = fixed;
                arguments.reserve(fixed.size() + length);
                for (std::size_t index = start; index < start + count; ++index) {
                    arguments.emplace_back(localIdentifiers[index].string());
                }
                // Fills the rest with NULL. For 44 identifiers at length 64 the list grows from 6
                // + 44 = 50 to 70 values, and the 20 added rows match no item.
                arguments.resize(fixed.size() + length);
                statement.setArguments(arguments);
            }
            std::optional<FactsColumns> columns;
            const std::string* previous = nullptr;
            statement.forEachRow([&](const platform::Row& row) {
                // The positions are taken from the first row of each run; a run without rows has
                // no need of them.
                if (!columns) {
                    columns = columnsOfLayout<FactsColumns>(row);
                }
                // The joins can answer more than one row for an item, and the first is the one
                // kept. The check compares with the item before, so it counts on the rows of an
                // item standing next to each other.
                if (isFurtherRowOfItem(row, columns->local.item.id, previous)) {
                    return true;
                }
                ItemStatusFacts fact{.localContainer = localContainerOfRow(row, columns->local),
                                     .itemWithoutContainer = std::nullopt,
                                     .hasPropagatedError = row.get<bool>(columns->propagated),
                                     .storedCase = row.get<std::optional<std::int64_t>>(columns->storedCase),
                                     .remote = std::nullopt};
                // The facts still need the item's own data when the row gives no container, and
                // `localItem` falls back to this copy.
                if (!fact.localContainer) {
                    fact.itemWithoutContainer = localItemFromRow(row, columns->local.item);
                }
                // A NULL identifier means that the left join found no remote row, either because
                // the item has no link or because nothing is stored under it. The remote part then
                // stays empty.
                if (!row.value(columns->remoteId).isNull()) {
                    fact.remote = remoteFactsOfRow(row, *columns);
                }
                // A copy of the identifier, taken before the facts are moved into the map; a
                // reference into them would be left pointing at a moved object.
                auto key = fact.localItem().identifier().string();
                // Points at the key inside the map. An unordered map keeps its elements in place
                // when it grows, so the pointer remains good while further items are added.
                previous = &facts.insert_or_assign(std::move(key), std::move(fact)).first->first;
                return true;
            });
        }
        return facts;
    });
}

namespace {

// The order is the one in which `storeItemSyncStatuses` binds its values, and the size is the
// number of parameters a row takes there.
const std::array<std::string_view, 2> statusColumns = {"local_id", "item_sync_status_case"};

// The cases of runs of items in one statement each: a row already stored
// under the item takes the new case in place, as its update alone would; any
// other is inserted. The rows are written in the order of the values.
const InsertsOfRowRuns& statusUpserts()
{
    // Built once, on first use. The conflict clause makes one text serve stored and new rows
    // alike, so a run may mix them.
    static const InsertsOfRowRuns texts("item_sync_status", statusColumns,
                                        " ON CONFLICT (\"local_id\") DO UPDATE SET \"item_sync_status_case\" = "
                                        "excluded.\"item_sync_status_case\"");
    return texts;
}

} // namespace

// Stores many statuses in one write, in runs where possible and row by row where a run is refused.
// The flag beside each status says whether its row is stored already; the row-by-row path uses it
// to choose between update and insert, while the runs leave that to their conflict clause.
Result<std::vector<std::optional<SyncResolverError>>> PersistenceManager::storeItemSyncStatuses(
    const std::vector<std::pair<ItemSyncStatus, bool>>& statusesAndIsStored)
{
    return write([&](Database& db) {
        // A statement a row: a refused one is undone alone and the write goes
        // on with the next.
        const auto storeAlone = [&](std::size_t index) {
            const auto& [status, isStored] = statusesAndIsStored[index];
            const platform::DatabaseColumns columns{{"local_id", status.localIdentifier.string()},
                                                    {"item_sync_status_case", storedValue(status.itemSyncStatusCase)}};
            // A row said to be stored is updated first, and if the update finds none the row is
            // inserted after all. A row said to be new goes straight to the insert, where a row
            // already stored under the item is a conflict and an error for that entry.
            if (!isStored || !db.update("item_sync_status", columns, {"local_id"})) {
                db.insert("item_sync_status", columns);
            }
        };
        // Runs of rows in one statement each, which writes them as the
        // statements of its rows would: an item told stored is stored (the
        // caller read it in this transaction), its row is updated in place;
        // any other is inserted. The table has no trigger: a refused run wrote
        // nothing else, and its rows are written again one by one.
        return writeInRowRuns(
            db, statusesAndIsStored.size(), statusColumns.size(),
            [&](std::size_t begin, std::size_t length) {
                platform::Statement statement = db.prepare(statusUpserts().ofRows(length));
                int parameter = 0;
                // Two parameters a row, counted from 1: a run of 3 statuses binds 1 to 6, each
                // identifier directly before its case. The index runs over the whole list, so the
                // run starts at `begin`, not at 0.
                for (std::size_t index = begin; index < begin + length; ++index) {
                    const auto& status = statusesAndIsStored[index].first;
                    statement.bind(++parameter, status.localIdentifier.string());
                    statement.bind(++parameter, storedValue(status.itemSyncStatusCase));
                }
                statement.execute();
            },
            storeAlone);
    });
}

// ------------------------------------------------------- tracked uploads

Result<std::optional<TrackedUpload>> PersistenceManager::fetchTrackedUpload(const ItemIdentifier& remoteIdentifier)
{
    return read([&](Database& db) -> std::optional<TrackedUpload> {
        // An upload that is not tracked is none, not an error.
        auto row = db.fetchOne("SELECT * FROM tracked_upload WHERE remote_id = ?", remoteIdentifier.string());
        if (!row) {
            return std::nullopt;
        }
        return TrackedUpload{ItemIdentifier(row->get<std::string>("remote_id")),
                             row->get<std::string>("local_top_level_content_hash"),
                             row->get<std::int64_t>("upload_count")};
    });
}

Result<void> PersistenceManager::persistTrackedUpload(const TrackedUpload& trackedUpload)
{
    return write([&](Database& db) {
        // Replaces the whole row of the remote item. The count is stored as it is given and not
        // added to the stored one, so raising it is up to the caller.
        db.save("tracked_upload",
                {{"remote_id", trackedUpload.remoteIdentifier.string()},
                 {"local_top_level_content_hash", trackedUpload.localTopLevelContentHash},
                 {"upload_count", trackedUpload.uploadCount}},
                {"remote_id"});
    });
}

Result<void> PersistenceManager::deleteTrackedUpload(const TrackedUpload& trackedUpload)
{
    return write([&](Database& db) {
        // Of the record passed in, the remote identifier alone matters: the row goes even if its
        // hash or count has changed since the record was read.
        db.execute("DELETE FROM tracked_upload WHERE remote_id = ?", trackedUpload.remoteIdentifier.string());
    });
}

Result<void> PersistenceManager::resetTrackedUploads()
{
    // Empties the table; the counts of later uploads start from nothing stored.
    return write([](Database& db) { db.execute("DELETE FROM tracked_upload"); });
}

// ------------------------------------- directory creations without answer

namespace {

std::int64_t storedSeconds(common::Date date)
{
    // Whole seconds since the epoch; the fraction is dropped. The methods below also use it for a
    // length of time, by wrapping the lifetime in a date that far after the epoch: a lifetime of
    // one hour would give 3600.
    return std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count();
}

} // namespace

Result<void> PersistenceManager::persist(const UnansweredDirectoryCreation& creation)
{
    const std::int64_t sentAt = storedSeconds(creation.sentAt);
    return write([&](Database& db) {
        // Clears out expired records of other items on the way, measured from the moment the new
        // one was sent and not from the clock. With a lifetime of 600 seconds and a creation sent
        // at 10000, records sent before 9400 go. As this runs in the same write, a failed save
        // brings them back.
        db.execute("DELETE FROM unanswered_directory_creation WHERE sent_at < ?",
                   sentAt - storedSeconds(common::Date(unansweredDirectoryCreationLifetime)));
        // The local identifier is the key, so a new attempt for the same directory takes the place
        // of the earlier one, with its parent, name and time.
        db.save("unanswered_directory_creation",
                {{"local_id", creation.localIdentifier.string()},
                 {"parent_remote_id", creation.parentRemoteIdentifier.string()},
                 {"name", creation.name},
                 {"sent_at", sentAt}},
                {"local_id"});
    });
}

Result<std::optional<UnansweredDirectoryCreation>> PersistenceManager::fetchUnansweredDirectoryCreation(
    const ItemIdentifier& localIdentifier, common::Date now)
{
    // The oldest time that still counts. A record sent exactly then is found here and is also
    // spared by the delete in `persist`, which takes strictly older ones. Expired rows may still
    // be in the table, so this condition, not the cleaning, is what keeps them out of the answer.
    const std::int64_t notBefore = storedSeconds(now) - storedSeconds(common::Date(unansweredDirectoryCreationLifetime));
    return read([&](Database& db) -> std::optional<UnansweredDirectoryCreation> {
        auto row = db.fetchOne("SELECT * FROM unanswered_directory_creation WHERE local_id = ? AND sent_at >= ?",
                               localIdentifier.string(), notBefore);
        if (!row) {
            return std::nullopt;
        }
        // The time comes back in whole seconds, so it can be up to a second earlier than the one
        // that was passed to `persist`.
        return UnansweredDirectoryCreation{
            ItemIdentifier(row->get<std::string>("local_id")), ItemIdentifier(row->get<std::string>("parent_remote_id")),
            row->get<std::string>("name"), common::Date(std::chrono::seconds(row->get<std::int64_t>("sent_at")))};
    });
}

Result<void> PersistenceManager::deleteUnansweredDirectoryCreation(const ItemIdentifier& localIdentifier)
{
    return write([&](Database& db) {
        // Deleting a record that is not there is a success, so callers need not look first.
        db.execute("DELETE FROM unanswered_directory_creation WHERE local_id = ?", localIdentifier.string());
    });
}

} // namespace korvana::sync
