// Store operations on the remote side: remote items and containers, the link
// from local to remote items, and the stored server listing (api_item).

#include <KorvanaSync/persistence/PersistenceManager.h>

#include "persistence/DatabaseDate.h"
#include "persistence/StoreSupport.h"
#include "persistence/TableDefinitions.h"

#include <KorvanaSync/core/SyncLog.h>

#include <KorvanaPlatform/sqlite/DatabaseBatch.h>

#include <array>

namespace korvana::sync {

using namespace persistence_detail;
using platform::Database;

namespace {

// The answer keeps the order of the rows, and no rows give an empty vector rather than an error.
// The statements that feed it select whole remote_item rows, because `RemoteItem::fromRow` looks
// for its columns itself.
std::vector<RemoteItem> remoteItemsFromRows(const std::vector<platform::Row>& rows)
{
    std::vector<RemoteItem> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        items.push_back(RemoteItem::fromRow(row));
    }
    return items;
}

// Columns are read by name, so the constructor's order (name and type before path) may differ from
// the order in `apiItemColumns`. The parent, the size and the meta-only hash may be NULL and come
// back as empty optionals; the other texts are read as plain strings and so have to be present.
// The type and the time go back through the counterparts of the functions `bindAPIItem` stores
// them with.
APIItemWithHash apiItemFromRow(const platform::Row& row)
{
    return APIItemWithHash(row.get<std::string>("remote_id"), row.get<std::optional<std::string>>("parent_remote_id"),
                           row.get<std::string>("name"), itemTypeFromStoredString(row.get<std::string>("type")),
                           row.get<std::string>("path"), row.get<std::optional<std::int64_t>>("size"),
                           decodeDate(row.value("mtime")), row.get<std::string>("name_hash"),
                           row.get<std::string>("top_level_content_hash"), row.get<std::string>("meta_hash"),
                           row.get<std::optional<std::string>>("meta_only_hash"), row.get<bool>("writable"),
                           row.get<bool>("readable"), row.get<bool>("teamfolder"));
}

/// The row of an item, keyed by its remote identifier: a stored row keeps its
/// row id and takes every other column. The text `Database::upsert` makes of
/// these columns in this order, written out once, so that each value is bound
/// where it is instead of being copied with its column's name first.
constexpr std::string_view apiItemUpsert =
    "INSERT INTO \"api_item\" (\"remote_id\", \"parent_remote_id\", \"path\", \"name\", \"size\", \"type\", "
    "\"mtime\", \"name_hash\", \"top_level_content_hash\", \"meta_hash\", \"meta_only_hash\", \"writable\", "
    "\"readable\", \"teamfolder\") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (\"remote_id\") DO "
    "UPDATE SET \"parent_remote_id\" = excluded.\"parent_remote_id\", \"path\" = excluded.\"path\", "
    "\"name\" = excluded.\"name\", \"size\" = excluded.\"size\", \"type\" = excluded.\"type\", "
    "\"mtime\" = excluded.\"mtime\", \"name_hash\" = excluded.\"name_hash\", "
    "\"top_level_content_hash\" = excluded.\"top_level_content_hash\", \"meta_hash\" = excluded.\"meta_hash\", "
    "\"meta_only_hash\" = excluded.\"meta_only_hash\", \"writable\" = excluded.\"writable\", "
    "\"readable\" = excluded.\"readable\", \"teamfolder\" = excluded.\"teamfolder\"";

// Three places share this order: the single-row text above, this list and the calls in
// `bindAPIItem`. There are fourteen names, fourteen placeholders and fourteen bound values; a
// column added or moved in one place has to change in the others too, or values land under the
// wrong column. The size also tells `persistAll` how many parameters a row takes.
const std::array<std::string_view, 14> apiItemColumns = {
    "remote_id", "parent_remote_id", "path", "name", "size", "type", "mtime", "name_hash",
    "top_level_content_hash", "meta_hash", "meta_only_hash", "writable", "readable", "teamfolder"};

// The same upsert for runs of items in one statement each: SQLite writes a
// statement's rows in the order of its values, each as its own statement
// would, a later row of the same item taking the earlier one's place.
const InsertsOfRowRuns& apiItemUpserts()
{
    // Built on the first call and kept for the life of the process. The conflict clause is cut out
    // of the single-row text, from " ON CONFLICT" to its end, so both ways of writing resolve a
    // stored item by the same words.
    static const InsertsOfRowRuns texts("api_item", apiItemColumns,
                                        apiItemUpsert.substr(apiItemUpsert.find(" ON CONFLICT")));
    return texts;
}

/// Binds the values of `item` in the order of `apiItemColumns`, from
/// parameter `after` + 1 on, texts from where they are; answers the last
/// parameter bound.
int bindAPIItem(platform::Statement& statement, int after, const APIItemWithHash& item)
{
    // The counter is raised before it is used, since SQLite numbers parameters from 1. With
    // `after` = 0 the remote identifier is bound to parameter 1 and the team folder flag to 14; a
    // second item called with 14 takes 15 to 28.
    const auto bind = [&](const auto& value) { statement.bindArgumentAt(++after, value); };
    bind(item.remoteIdentifier());
    bind(item.parentRemoteIdentifier());
    bind(item.path());
    bind(item.name());
    bind(item.size());
    bind(toStoredString(item.type()));
    bind(encodeDate(item.modificationTime()));
    bind(item.nameHash());
    bind(item.topLevelContentHash());
    bind(item.metaHash());
    bind(item.metaOnlyHash());
    bind(item.writable());
    bind(item.readable());
    bind(item.teamfolder());
    return after;
}

// Writes one item with the fixed single-row text. It serves both the single `persist` and the
// row-by-row repeat in `persistAll`, so a row written again alone gets the same treatment as one
// stored on its own.
void storeAPIItem(Database& db, const APIItemWithHash& item)
{
    platform::Statement statement = db.prepare(apiItemUpsert);
    bindAPIItem(statement, 0, item);
    statement.execute();
}

} // namespace

// A missing row is a success that holds an empty optional; the error side of the result is left
// for a read that failed. Callers therefore check twice, first the result and then the optional.
Result<std::optional<RemoteItem>> PersistenceManager::fetchRemoteItem(const ItemIdentifier& identifier)
{
    return read([&](Database& db) { return remoteItemByIdentifier(db, identifier.string()); });
}

Result<std::optional<RemoteItem>> PersistenceManager::fetchRemoteItem(const LocalItem& forLocalItem)
{
    // A local item without a link has no remote side to look up, so the answer is none and the
    // database is not asked.
    if (!forLocalItem.remoteIdentifier()) {
        return std::optional<RemoteItem>{};
    }
    // The link comes from the object passed in, not from its stored row. When the object may be
    // older than the row, `fetchRemoteItemForLocalIdentifier` reads the link afresh.
    return fetchRemoteItem(*forLocalItem.remoteIdentifier());
}

Result<std::optional<RemoteItem>> PersistenceManager::fetchRemoteItemForLocalIdentifier(
    const ItemIdentifier& localIdentifier)
{
    // The link and the remote item are read inside the same read block, the link from the stored
    // local row. No link found ends in none, just as a link whose remote row is gone does.
    return read([&](Database& db) -> std::optional<RemoteItem> {
        const auto remote = db.fetchValue<std::string>("SELECT remote_id FROM local_item WHERE id = ?",
                                                       localIdentifier.string());
        if (!remote) {
            return std::nullopt;
        }
        return remoteItemByIdentifier(db, *remote);
    });
}

Result<std::vector<RemoteItem>> PersistenceManager::fetchRemoteItems(const ItemIdentifier& forParentIdentifier)
{
    // Goes one level down: the rows whose parent is the given identifier, without what lies below
    // them.
    return read([&](Database& db) {
        return remoteItemsFromRows(db.fetchAll("SELECT * FROM remote_item WHERE parent_id = ?",
                                               forParentIdentifier.string()));
    });
}

Result<std::vector<RemoteItem>> PersistenceManager::fetchRemoteItems(const std::vector<ItemIdentifier>& forIdentifiers)
{
    // Answers before any read, since there is nothing to put into the list after "IN".
    if (forIdentifiers.empty()) {
        return std::vector<RemoteItem>{};
    }
    return read([&](Database& db) {
        std::vector<RemoteItem> items;
        // The text ends at the open bracket and `rowsForIdentifiers` completes it with the list.
        // An identifier without a row leaves no gap or error, so the answer can be shorter than
        // the list, and nothing here puts the rows back into the list's order. Match them by
        // identifier, not by position.
        for (const auto& row : rowsForIdentifiers(db, "SELECT * FROM remote_item WHERE id IN (", forIdentifiers)) {
            items.push_back(RemoteItem::fromRow(row));
        }
        return items;
    });
}

Result<std::optional<ItemIdentifier>> PersistenceManager::fetchRemoteIdentifier(const ItemIdentifier& forLocalIdentifier)
{
    // Answers the link as it stands in the local row and does not look whether the remote row
    // exists. `deleteLocalItem` uses it to find where the remote side starts.
    return read([&](Database& db) -> std::optional<ItemIdentifier> {
        if (auto remote = db.fetchValue<std::string>("SELECT remote_id FROM local_item WHERE id = ?",
                                                     forLocalIdentifier.string())) {
            return ItemIdentifier(*remote);
        }
        return std::nullopt;
    });
}

Result<std::vector<ItemIdentifier>> PersistenceManager::fetchAllChildrenRemoteIdentifiers(
    const ItemIdentifier& forParentRemoteIdentifier)
{
    // Reads identifiers alone, without building items, which is enough for the deletes that use
    // it. The item asked about is not counted on here: `remoteItemWithDescendants` puts it in
    // front itself.
    return read([&](Database& db) {
        return identifiersFromTexts(
            RemoteItemTableDefinition::requestGetAllChildren(forParentRemoteIdentifier, db).fetchValues<std::string>());
    });
}

Result<std::vector<RemoteItem>> PersistenceManager::fetchOrphanRemoteItems(PendingTransfer forPendingTransfer)
{
    // Which rows count as orphans is settled by the request in `RemoteItemTableDefinition`; this
    // method runs it for the given transfer mark and turns the rows into items. The method below
    // asks for identifiers alone and narrows the request to one parent.
    return read([&](Database& db) {
        return remoteItemsFromRows(RemoteItemTableDefinition::requestGetOrphanChildren(forPendingTransfer, db).fetchAll());
    });
}

Result<std::vector<ItemIdentifier>> PersistenceManager::fetchOrphanRemoteIdentifiers(
    const ItemIdentifier& forParentIdentifier, PendingTransfer withPendingTransfer)
{
    return read([&](Database& db) {
        return identifiersFromTexts(RemoteItemTableDefinition::requestGetOrphanChildrenIdentifiers(
                                        forParentIdentifier, withPendingTransfer, db)
                                        .fetchValues<std::string>());
    });
}

namespace {

// The containers around a remote item already read: its hashes only.
/// The container of `item` with its stored hashes; a hash not asked for is
/// left out (none).
Result<std::shared_ptr<RemoteFileContainer>> remoteFileContainerOf(PersistenceManager& store, RemoteItem item,
                                                                   bool withMetaHash = true,
                                                                   bool withContentHash = true)
{
    const ItemIdentifier identifier = item.identifier();
    std::shared_ptr<FileMetaHash> metaHash;
    // Where the hash is not wanted the pointer stays null and the lookup is saved. A caller that
    // leaves a hash out must not take the null pointer for the news that none is stored.
    if (withMetaHash) {
        auto stored = store.fetchFileMetaHash(identifier, HashLocation::remote);
        if (!stored) {
            return std::unexpected(stored.error());
        }
        metaHash = std::move(*stored);
    }
    std::shared_ptr<FileContentHash> contentHash;
    if (withContentHash) {
        // A failed lookup ends the whole container with that error, so a container handed out does
        // not hide a hash that could not be read.
        auto stored = store.fetchTopLevelFileContentHash(identifier, HashLocation::remote);
        if (!stored) {
            return std::unexpected(stored.error());
        }
        contentHash = std::move(*stored);
    }
    auto container = std::make_shared<RemoteFileContainer>(std::move(item), std::move(contentHash), std::move(metaHash));
    // Each container this file builds from stored rows is marked like this before it is handed
    // out, here and in both directory variants. Another way of building one from the store has to
    // do the same.
    container->markReadFromStore();
    return container;
}

// The directory counterpart reads both hashes without a choice. It serves
// `fetchRemotePersistableContainer`, which has the item in hand already;
// `fetchRemoteDirectoryContainer` gets the same three parts from one statement instead.
Result<std::shared_ptr<RemoteDirectoryContainer>> remoteDirectoryContainerOf(PersistenceManager& store,
                                                                             RemoteItem item)
{
    const ItemIdentifier identifier = item.identifier();
    auto metaHash = store.fetchDirectoryMetaHash(identifier, HashLocation::remote);
    if (!metaHash) {
        return std::unexpected(metaHash.error());
    }
    auto contentHash = store.fetchDirectoryContentHash(identifier, HashLocation::remote);
    if (!contentHash) {
        return std::unexpected(contentHash.error());
    }
    // The constructor takes the content hash before the meta hash, the reverse of the order in
    // which they are read above.
    auto container =
        std::make_shared<RemoteDirectoryContainer>(std::move(item), std::move(*contentHash), std::move(*metaHash));
    container->markReadFromStore();
    return container;
}

} // namespace

Result<std::shared_ptr<RemoteFileContainer>> PersistenceManager::fetchRemoteFileContainer(
    const ItemIdentifier& forItemIdentifier)
{
    // Held over the read of the item and the hash reads after it. `fetchRemoteFileContainerOf`
    // opens a session again, because it is also called directly with an item read elsewhere.
    const platform::DatabaseReadSession reads(*databasePool_);
    auto item = fetchRemoteItem(forItemIdentifier);
    if (!item) {
        return std::unexpected(item.error());
    }
    return fetchRemoteFileContainerOf(std::move(*item));
}

Result<std::shared_ptr<RemoteFileContainer>> PersistenceManager::fetchRemoteFileContainerOf(
    std::optional<RemoteItem> storedItem)
{
    // No item and an item of another kind both answer a null pointer inside a success. The check
    // on the type keeps a directory from being wrapped as a file and looked up under file hashes.
    if (!storedItem || storedItem->type() != ItemType::file) {
        return std::shared_ptr<RemoteFileContainer>{};
    }
    const platform::DatabaseReadSession reads(*databasePool_);
    return remoteFileContainerOf(*this, std::move(*storedItem));
}

Result<std::shared_ptr<RemoteFileContainer>>
PersistenceManager::fetchRemoteFileContainerToRecordDownload(const ItemIdentifier& forItemIdentifier,
                                                             bool withContentHash)
{
    const platform::DatabaseReadSession reads(*databasePool_);
    auto item = fetchRemoteItem(forItemIdentifier);
    if (!item) {
        return std::unexpected(item.error());
    }
    // The same two cases as in `fetchRemoteFileContainerOf` answer a null pointer; they are
    // checked here because the hashes to read differ from that method's.
    if (!*item || (*item)->type() != ItemType::file) {
        return std::shared_ptr<RemoteFileContainer>{};
    }
    // The `false` leaves the meta hash out whatever the caller asks; the content hash follows
    // `withContentHash`. With that false as well, the container holds the item alone and no hash
    // is looked up.
    return remoteFileContainerOf(*this, std::move(**item), false, withContentHash);
}

Result<std::shared_ptr<RemoteDirectoryContainer>> PersistenceManager::fetchRemoteDirectoryContainer(
    const ItemIdentifier& forItemIdentifier)
{
    // The item and its two directory hashes on the remote side in one
    // statement; an item of any other kind answers none.
    static const std::string statement = "SELECT r.*, " + itemHashColumns("r", "kept_") + " FROM remote_item r " +
                                         itemHashJoins("r", "?1") + "WHERE r.id = ?6";
    return read([&](Database& db) -> std::shared_ptr<RemoteDirectoryContainer> {
        // The text numbers its parameters itself: the joins take the location from ?1 and the item
        // is ?6, so the query has to bind the identifier in sixth place. Moving a parameter in the
        // joins means moving this one too.
        const auto row = itemHashQuery(db, statement, HashLocation::remote, forItemIdentifier.string()).fetchOne();
        if (!row) {
            return nullptr;
        }
        RemoteItem item = RemoteItem::fromRow(*row);
        // The statement does not filter on the type, so a file's row arrives here as well and is
        // dropped. The caller sees the same null pointer as for an item that is not stored.
        if (item.type() != ItemType::directory) {
            return nullptr;
        }
        const ItemIdentifier identifier = item.identifier();
        // The "kept_" names come from the prefix given to `itemHashColumns` in the text above. The
        // prefix keeps the hash columns apart from those of `r.*`, and both places have to use the
        // same one.
        auto metaHash = keptHashOfRow<DirectoryMetaHash>(*row, row->indexOf("kept_directory_meta_hash"), identifier,
                                                         HashLocation::remote);
        auto contentHash = keptHashOfRow<DirectoryContentHash>(*row, row->indexOf("kept_directory_content_hash"),
                                                               identifier, HashLocation::remote);
        auto container =
            std::make_shared<RemoteDirectoryContainer>(std::move(item), std::move(contentHash), std::move(metaHash));
        container->markReadFromStore();
        return container;
    });
}

Result<std::shared_ptr<RemotePersistableContainer>> PersistenceManager::fetchRemotePersistableContainer(
    const ItemIdentifier& forItemIdentifier)
{
    const platform::DatabaseReadSession reads(*databasePool_);
    // One read of the item serves both the type and the container.
    auto item = fetchRemoteItem(forItemIdentifier);
    if (!item) {
        return std::unexpected(item.error());
    }
    // An item that is not stored is a null pointer, while a stored item that is neither file nor
    // directory is an error at the end. Callers can so tell absence from a row they cannot handle.
    if (!*item) {
        return std::shared_ptr<RemotePersistableContainer>{};
    }
    // Read before either branch moves the item into its container.
    const ItemType type = (*item)->type();
    if (type == ItemType::file) {
        auto container = remoteFileContainerOf(*this, std::move(**item));
        if (!container) {
            return std::unexpected(container.error());
        }
        return std::shared_ptr<RemotePersistableContainer>(std::move(*container));
    }
    if (type == ItemType::directory) {
        auto container = remoteDirectoryContainerOf(*this, std::move(**item));
        if (!container) {
            return std::unexpected(container.error());
        }
        return std::shared_ptr<RemotePersistableContainer>(std::move(*container));
    }
    // The item still has its name here: the branches that move it away have both returned by now.
    return std::unexpected(SyncResolverError::unfulfilledRequirement("Unknown type for remoteItem " + (*item)->name()));
}

Result<std::optional<LocalItem>> PersistenceManager::fetchLocalItemForRemoteIdentifier(const ItemIdentifier& remoteIdentifier)
{
    // Follows the link backwards, from the remote identifier to the local row that carries it.
    return read([&](Database& db) { return localItemLinkedTo(db, remoteIdentifier.string()); });
}

Result<std::vector<LocalItem>> PersistenceManager::fetchLocalItemsLinkedTo(
    const std::vector<ItemIdentifier>& remoteIdentifiers)
{
    // Nothing asked for means nothing read, and no empty list after "IN".
    if (remoteIdentifiers.empty()) {
        return std::vector<LocalItem>{};
    }
    return read([&](Database& db) {
        // Remote identifiers without a linked local item are simply absent from the answer. To
        // pair the items up, use the remote identifier that each of them carries, not its place in
        // the list.
        return localItemsFromRows(
            rowsForIdentifiers(db, "SELECT * FROM local_item WHERE remote_id IN (", remoteIdentifiers));
    });
}

Result<std::optional<LocalItem>> PersistenceManager::fetchLocalItem(const RemoteItem& forRemoteItem)
{
    return fetchLocalItemForRemoteIdentifier(forRemoteItem.identifier());
}

Result<std::shared_ptr<LocalFileContainer>> PersistenceManager::fetchLocalFileContainer(const RemoteItem& forRemoteItem)
{
    // Two steps: find the linked local item, then build the container from it. A failed lookup is
    // passed on as an error; a missing link is left to `fetchLocalFileContainerOfLinked`, which
    // answers a null pointer for it.
    auto local = fetchLocalItem(forRemoteItem);
    if (!local) {
        return std::unexpected(local.error());
    }
    return fetchLocalFileContainerOfLinked(*local);
}

Result<std::shared_ptr<LocalFileContainer>> PersistenceManager::fetchLocalFileContainerOfLinked(
    const std::optional<LocalItem>& linkedItem)
{
    // The type looked at here is the local item's own. A link from a directory to a remote file
    // therefore gives a null pointer instead of a file container.
    if (!linkedItem || linkedItem->type() != ItemType::file) {
        return std::shared_ptr<LocalFileContainer>{};
    }
    return fetchLocalFileContainer(*linkedItem);
}

Result<std::shared_ptr<LocalDirectoryContainer>> PersistenceManager::fetchLocalDirectoryContainer(
    const RemoteItem& forRemoteItem)
{
    return fetchLocalDirectoryContainerForRemoteIdentifier(forRemoteItem.identifier());
}

Result<std::shared_ptr<LocalPersistableContainer>> PersistenceManager::fetchLocalPersistableContainerForRemoteIdentifier(
    const ItemIdentifier& remoteIdentifier)
{
    // The remote row decides which kind of local container is wanted, although the answer is
    // local. If that row is gone the answer is a null pointer, even where a local item still
    // carries the identifier.
    auto remote = fetchRemoteItem(remoteIdentifier);
    if (!remote) {
        return std::unexpected(remote.error());
    }
    if (!*remote) {
        return std::shared_ptr<LocalPersistableContainer>{};
    }
    if ((*remote)->type() == ItemType::file) {
        // Goes through the linked local item, whose own type is checked again there. A remote file
        // linked to a local directory ends as a null pointer, not as an error.
        auto container = fetchLocalFileContainer(**remote);
        if (!container) {
            return std::unexpected(container.error());
        }
        return std::shared_ptr<LocalPersistableContainer>(std::move(*container));
    }
    if ((*remote)->type() == ItemType::directory) {
        auto container = fetchLocalDirectoryContainer(**remote);
        if (!container) {
            return std::unexpected(container.error());
        }
        return std::shared_ptr<LocalPersistableContainer>(std::move(*container));
    }
    return std::unexpected(
        SyncResolverError::unfulfilledRequirement("Unknown type for remoteIdentifier " + remoteIdentifier.string()));
}

Result<void> PersistenceManager::persist(RemotePersistableContainer& remoteContainer,
                                         const ItemIdentifier& linkedToLocalIdentifier)
{
    // Without a local item to compare with, `persistLinked` skips the check for a later item and
    // links whatever row has the identifier.
    return persistLinked(remoteContainer, linkedToLocalIdentifier, nullptr);
}

Result<void> PersistenceManager::persist(RemotePersistableContainer& remoteContainer, const LocalItem& linkedToLocalItem)
{
    // The item goes along as well as its identifier, so that `persistLinked` can refuse the link
    // when the stored row belongs to a later item.
    return persistLinked(remoteContainer, linkedToLocalItem.identifier(), &linkedToLocalItem);
}

Result<void> PersistenceManager::persist(RemotePersistableContainer& remoteContainer, const LocalItem& linkedToLocalItem,
                                         const std::optional<LocalItem>& storedRow)
{
    // The row read by the caller is taken over only inside a batch on this pool. Outside one,
    // another write could come between that read and this one, so a null pointer is passed and
    // `persistLinked` checks and reads the row itself.
    return persistLinked(remoteContainer, linkedToLocalItem.identifier(), &linkedToLocalItem, nullptr,
                         insideBatchOf(*databasePool_) ? &storedRow : nullptr);
}

Result<void> PersistenceManager::persistKeepingPendingTransfer(RemotePersistableContainer& remoteContainer,
                                                               const ItemIdentifier& linkedToLocalIdentifier,
                                                               const ItemIdentifier& pendingTransferOf)
{
    // The mark to keep is looked up under `pendingTransferOf`, which need not be the identifier of
    // the container being stored.
    return persistLinked(remoteContainer, linkedToLocalIdentifier, nullptr, &pendingTransferOf);
}

// Stores a remote container and links a local row to it in one write, then notifies. A null
// `storedRow` means that the row is still to be read, while a pointer to an empty optional means
// that the caller looked and found none. A null `expectedLocalItem` turns the check for a later
// item off, and a null `pendingTransferOf` leaves the container's own mark alone.
Result<void> PersistenceManager::persistLinked(RemotePersistableContainer& remoteContainer,
                                               const ItemIdentifier& linkedToLocalIdentifier,
                                               const LocalItem* expectedLocalItem,
                                               const ItemIdentifier* pendingTransferOf,
                                               const std::optional<LocalItem>* storedRow)
{
    // The write block answers an empty optional both when the link is refused and when there is no
    // local row. This flag tells the two apart afterwards: the first becomes an error, the second
    // a success.
    bool superseded = false;
    auto linked = write([&](Database& db) -> std::optional<LocalItem> {
        // A row the caller read in this batch, with nothing written since,
        // was checked there; the container's write below changes nothing of
        // it but its link (through the link's foreign key), which is set
        // anyway.
        if (storedRow == nullptr && expectedLocalItem != nullptr && isRowOfALaterItem(db, *expectedLocalItem)) {
            superseded = true;
            return std::nullopt;
        }
        if (pendingTransferOf != nullptr) {
            // Read in the write's own transaction: a mark changed after the
            // container was read still wins.
            if (const auto stored = db.fetchOne("SELECT pending_transfer FROM remote_item WHERE id = ?",
                                                pendingTransferOf->string())) {
                // Changes the caller's container, so the mark in memory matches what is stored
                // next. With no stored row the container keeps the mark it came with.
                remoteContainer.setPendingTransfer(
                    pendingTransferFromStoredString(stored->get<std::string>("pending_transfer")));
            }
        }
        // Has to come before the link is set: the local row refers to the remote one by foreign
        // key, so the remote row must be there first.
        remoteContainer.persist(db);
        std::optional<LocalItem> stored;
        if (storedRow != nullptr) {
            stored = *storedRow;
        } else if (auto row = db.fetchOne("SELECT * FROM local_item WHERE id = ?", linkedToLocalIdentifier.string())) {
            stored = localItemFromRow(*row);
        }
        // The remote item stays stored without a link, and the call succeeds without a
        // notification.
        if (!stored) {
            return std::nullopt;
        }
        LocalItem item = std::move(*stored);
        // The link is set on the copy in memory too, so the notification below carries it without
        // reading the row again.
        item.setRemoteIdentifier(remoteContainer.item().identifier());
        db.execute("UPDATE local_item SET remote_id = ? WHERE id = ?", remoteContainer.item().identifier().string(),
                   item.identifier().string());
        return item;
    });
    if (!linked) {
        return std::unexpected(linked.error());
    }
    if (superseded) {
        SyncLog::persistence()->info("Not linking {} to the remote item {}: its inode number belongs to a newer item",
                                     expectedLocalItem->rootRelativePath(), remoteContainer.item().identifier().string());
        // Neither the container nor the link was written in this case. The caller gets the same
        // error as for a local item that is not in the store.
        return std::unexpected(SyncResolverError::notFoundInDB());
    }
    if (*linked) {
        // Runs after the write has come back successfully, so observers are not told of a link
        // that failed to be stored.
        notify(**linked);
    }
    return {};
}

Result<void> PersistenceManager::updatePendingTransfer(PendingTransfer pendingTransfer,
                                                       const ItemIdentifier& forRemoteIdentifier)
{
    return write([&](Database& db) {
        // Touches this one column. An identifier without a row changes nothing and still counts as
        // success, unlike in `updateNameAndNameHash`, which reports it.
        db.execute("UPDATE remote_item SET pending_transfer = ? WHERE id = ?", toStoredString(pendingTransfer),
                   forRemoteIdentifier.string());
    });
}

Result<void> PersistenceManager::updateNameAndNameHash(const RemoteItem& forRemoteItem)
{
    auto named = write([&](Database& db) {
        db.execute("UPDATE remote_item SET name = ? WHERE id = ?", forRemoteItem.name(),
                   forRemoteItem.identifier().string());
        // SQLite takes an UPDATE that matches no row as a success, so the count is what reveals a
        // missing item. It counts matched rows even where the name was the same already, so
        // storing an unchanged name is no error. The exception comes out of `write` as an error
        // result.
        if (db.changes() == 0) {
            throw platform::DatabaseError(platform::DatabaseError::error,
                                          "Record not found: remote_item " + forRemoteItem.identifier().string());
        }
    });
    if (!named) {
        return named;
    }
    // Reached once the name has been stored; a missing row has already ended the method above,
    // which is why the count is not looked at again.
    return write([&](Database& db) {
        db.execute("UPDATE remote_item SET name_hash = ? WHERE id = ?", forRemoteItem.nameHash(),
                   forRemoteItem.identifier().string());
    });
}

Result<void> PersistenceManager::deleteRemoteItem(const ItemIdentifier& remoteItemWithIdentifier, bool recursive,
                                                  bool deleteParentsContentHash)
{
    // Comes before the deletes, while the item's row is still there to find its parents from. If
    // the hashes cannot be dropped, nothing is deleted.
    if (deleteParentsContentHash) {
        if (auto invalidated = deleteParentContentHashesAndNotify(remoteItemWithIdentifier, HashLocation::remote);
            !invalidated) {
            return invalidated;
        }
    }
    std::vector<ItemIdentifier> descendants;
    if (recursive) {
        // Collected before a row goes, since descendants are found through the parent links of the
        // stored rows.
        auto found = fetchAllChildrenRemoteIdentifiers(remoteItemWithIdentifier);
        if (!found) {
            return std::unexpected(found.error());
        }
        descendants = std::move(*found);
    }
    auto deleted = write([&](Database& db) {
        db.execute("DELETE FROM remote_item WHERE id = ?", remoteItemWithIdentifier.string());
    });
    // Without `recursive` the list is empty and the method ends with the result of the item's own
    // delete. A failed delete also ends here and leaves the descendants untouched.
    if (!deleted || descendants.empty()) {
        return deleted;
    }
    return write([&](Database& db) {
        for (const auto& descendant : descendants) {
            db.execute("DELETE FROM remote_item WHERE id = ?", descendant.string());
        }
    });
}

Result<std::vector<ItemIdentifier>> PersistenceManager::remoteItemWithDescendants(const ItemIdentifier& remoteIdentifier)
{
    auto rows = fetchAllChildrenRemoteIdentifiers(remoteIdentifier);
    if (!rows) {
        return std::unexpected(rows.error());
    }
    // The item itself comes first and its descendants follow, so the list names the whole subtree
    // even when the item has no children.
    rows->insert(rows->begin(), remoteIdentifier);
    return rows;
}

Result<void> PersistenceManager::deleteLocalItem(const ItemIdentifier& localItemWithIdentifier, bool cascadeToRemoteItem)
{
    std::vector<ItemIdentifier> remoteRows;
    if (cascadeToRemoteItem) {
        // The link is in the local row that is about to go, so the remote side has to be worked
        // out first. A local item without a link leaves the list empty and loses its own row
        // alone.
        auto found = fetchRemoteIdentifier(localItemWithIdentifier);
        if (!found) {
            return std::unexpected(found.error());
        }
        if (*found) {
            auto rows = remoteItemWithDescendants(**found);
            if (!rows) {
                return std::unexpected(rows.error());
            }
            remoteRows = std::move(*rows);
        }
    }
    return write([&](Database& db) {
        // The remote rows and the local row go in the same write, so either both sides are gone or
        // neither is. Without the cascade the list is empty at this point.
        deleteRemoteItemRows(db, remoteRows);
        db.execute("DELETE FROM local_item WHERE id = ?", localItemWithIdentifier.string());
    });
}

Result<void> PersistenceManager::persist(const APIItemWithHash& item)
{
    // One statement: the listing is emptied at the end of every loop run, so
    // an UPDATE tried first would find no row for nearly every listed item.
    // The table has no triggers; an item stored already keeps its row id, as
    // the UPDATE kept it.
    return write([&](Database& db) { storeAPIItem(db, item); });
}

Result<std::vector<std::optional<SyncResolverError>>> PersistenceManager::persistAll(
    std::span<const APIItemWithHash> items)
{
    // A refused row is left out alone, as its own write would be: the run
    // that held it is undone whole by the database (the table has no
    // trigger, so the run wrote nothing else) and written again row by row.
    // When the database gave up the whole transaction instead, nothing is
    // kept.
    return write([&](Database& db) {
        return writeInRowRuns(
            db, items.size(), apiItemColumns.size(),
            [&](std::size_t begin, std::size_t length) {
                // The text depends on the length of the run alone, so runs of equal length share
                // it. A run of 3 items has 3 x 14 = 42 parameters.
                platform::Statement statement = db.prepare(apiItemUpserts().ofRows(length));
                int parameter = 0;
                for (const auto& item : items.subspan(begin, length)) {
                    // The last parameter of one item is where the next one starts from: 0, then
                    // 14, then 28, and 42 after the third. The items are bound in the order of the
                    // list, so where an item is listed twice in a run the later entry wins.
                    parameter = bindAPIItem(statement, parameter, item);
                }
                statement.execute();
            },
            [&](std::size_t index) { storeAPIItem(db, items[index]); });
    });
}

Result<std::optional<APIItemWithHash>> PersistenceManager::fetchAPIItemWithHash(const std::string& remoteIdentifier)
{
    return read([&](Database& db) -> std::optional<APIItemWithHash> {
        if (auto row = db.fetchOne("SELECT * FROM api_item WHERE remote_id = ?", remoteIdentifier)) {
            return apiItemFromRow(*row);
        }
        return std::nullopt;
    });
}

Result<std::optional<APIItemWithHash>> PersistenceManager::fetchAPIItemWithHashForPath(const std::string& path)
{
    // Stored paths are looked up without a leading slash: "/a/b" becomes "a/b", and "a/b" stays as
    // it is. One slash is taken off, not several.
    const std::string key = path.starts_with('/') ? path.substr(1) : path;
    return read([&](Database& db) -> std::optional<APIItemWithHash> {
        // The paths are compared under the Unicode canonical collation instead of byte by byte, so
        // more than one stored path can match the key; the limit takes one of them. The
        // collation's name is a constant of the platform class and the path itself is bound as a
        // parameter.
        if (auto row = db.fetchOne("SELECT * FROM api_item WHERE path = ? COLLATE " +
                                       std::string(platform::Database::unicodeCanonicalCollation) + " LIMIT 1",
                                   key)) {
            return apiItemFromRow(*row);
        }
        return std::nullopt;
    });
}

Result<std::vector<APIItemWithHash>> PersistenceManager::fetchAPIItemWithHashes(const std::string& forParentIdentifier)
{
    return read([&](Database& db) {
        std::vector<APIItemWithHash> items;
        // Answers the listed entries directly below the parent. A parent that is not listed and
        // one without children look the same: an empty vector.
        for (const auto& row : db.fetchAll("SELECT * FROM api_item WHERE parent_remote_id = ?", forParentIdentifier)) {
            items.push_back(apiItemFromRow(row));
        }
        return items;
    });
}

Result<void> PersistenceManager::deleteAPIItemWithHash(const ItemIdentifier& forRemoteIdentifier)
{
    return write([&](Database& db) {
        // An identifier that is not in the listing leaves the table as it is and is no error.
        db.execute("DELETE FROM api_item WHERE remote_id = ?", forRemoteIdentifier.string());
    });
}

Result<void> PersistenceManager::deleteAllAPIItemsWithHash()
{
    return write([](Database& db) { db.execute("DELETE FROM api_item"); });
}

Result<bool> PersistenceManager::areThereListedFilesMarkedByOtherDevices(common::Date markedAt)
{
    // Rounds down to the whole second, which opens a window of one second. A mark at 12:00:05.7
    // looks for listed times from 12:00:05 up to, but not including, 12:00:06.
    const auto second = std::chrono::floor<std::chrono::seconds>(markedAt);
    return read([&](Database& db) {
        // True when a listed file has its time in that second and no remote row of the same
        // identifier waits for an upload; a file whose own upload is pending here is left out. The
        // bounds go through `encodeDate` like the stored times, so the comparison relies on
        // encoded dates sorting as the times do.
        return db.fetchOne("SELECT 1 FROM api_item a WHERE a.type = ? AND a.mtime >= ? AND a.mtime < ? AND NOT EXISTS "
                           "(SELECT 1 FROM remote_item r WHERE r.id = a.remote_id AND r.pending_transfer = ?) LIMIT 1",
                           toStoredString(ItemType::file), encodeDate(second), encodeDate(second + std::chrono::seconds(1)),
                           toStoredString(PendingTransfer::upload))
            .has_value();
    });
}

} // namespace korvana::sync
