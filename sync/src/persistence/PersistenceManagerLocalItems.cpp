// Store operations on the local side: local items, local containers, their
// writes, deletion marks and the purge of orphans marked for deletion.

#include <KorvanaSync/persistence/PersistenceManager.h>

#include "persistence/DatabaseDate.h"
#include "persistence/StoreSupport.h"
#include "persistence/TableDefinitions.h"

#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>

#include <KorvanaSync/core/SyncLog.h>

#include <KorvanaPlatform/sqlite/DatabaseBatch.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <variant>

namespace korvana::sync {

using namespace persistence_detail;
using platform::Database;

Result<std::optional<LocalItem>> PersistenceManager::fetchLocalItem(const ItemIdentifier& identifier)
{
    return read([&](Database& db) { return localItemByIdentifier(db, identifier.string()); });
}

Result<std::optional<LocalItem>> PersistenceManager::fetchLocalItem(const std::string& name,
                                                                    const std::optional<std::string>& parentDirectoryPath)
{
    return read([&](Database& db) -> std::optional<LocalItem> {
        std::optional<platform::Row> row;
        if (parentDirectoryPath) {
            row = db.fetchOne("SELECT * FROM local_item WHERE parent_path = ? AND name = ? LIMIT 1",
                              *parentDirectoryPath, name);
        } else {
            row = db.fetchOne("SELECT * FROM local_item WHERE parent_path IS NULL AND name = ? LIMIT 1", name);
        }
        if (row) {
            return localItemFromRow(*row);
        }
        return std::nullopt;
    });
}

Result<std::int64_t> PersistenceManager::fetchLocalItemCount()
{
    return read([](Database& db) { return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM local_item").value_or(0); });
}

Result<std::vector<LocalItem>> PersistenceManager::fetchLocalItems(const ItemIdentifier& forParentIdentifier)
{
    return read([&](Database& db) {
        return localItemsFromRows(db.fetchAll("SELECT * FROM local_item WHERE parent_id = ?", forParentIdentifier.string()));
    });
}

Result<std::vector<LocalItem>> PersistenceManager::fetchLocalItems(const std::vector<ItemIdentifier>& forLocalIdentifiers)
{
    if (forLocalIdentifiers.empty()) {
        return std::vector<LocalItem>{};
    }
    return read([&](Database& db) {
        return localItemsFromRows(rowsForIdentifiers(db, "SELECT * FROM local_item WHERE id IN (", forLocalIdentifiers));
    });
}

Result<std::vector<LocalItem>> PersistenceManager::fetchAllLocalItemsFromBottomToTopLevel()
{
    return read([](Database& db) {
        return localItemsFromRows(
            db.fetchAll("SELECT * FROM local_item WHERE parent_id IS NOT NULL ORDER BY tree_level DESC"));
    });
}

namespace {

/// `into` takes the text of the row's column `index` (decoded as
/// `Row::get<std::string>` decodes it), keeping its buffer.
void assignStoredText(std::string& into, const platform::Row& row, std::size_t index)
{
    if (const auto* text = std::get_if<std::string>(&row.value(index).storage())) {
        into.assign(*text);
    } else {
        into = row.get<std::string>(index);
    }
}

constexpr std::string_view placesOfItemsWithAParent =
    "SELECT id, parent_path, name, tree_level, is_marked_for_deletion FROM local_item WHERE parent_id IS NOT NULL";

/// Offers `keep` (when given) the place of every row of `statement`, a
/// `placesOfItemsWithAParent` statement, in its order, and holds the kept
/// ones in `into`. The rows are read one at a time into one place, whose
/// texts keep their buffers from row to row; only a place that is kept is
/// copied.
void offerPlaces(Database& db, const std::string& statement,
                 const std::function<bool(const PersistenceManager::LocalItemPlace&)>& keep,
                 std::vector<PersistenceManager::LocalItemPlace>& into)
{
    PersistenceManager::LocalItemPlace place;
    db.prepare(statement).forEachRow([&](const platform::Row& row) {
        place.identifier = ItemIdentifier(row.get<std::string>(0));
        assignStoredText(place.parentDirectoryPath, row, 1);
        assignStoredText(place.name, row, 2);
        place.treeLevel = row.get<std::int64_t>(3);
        place.isMarkedForDeletion = row.get<bool>(4);
        if (!keep || keep(place)) {
            into.push_back(place);
        }
        return true;
    });
}

} // namespace

Result<std::vector<PersistenceManager::LocalItemPlace>> PersistenceManager::fetchAllLocalItemPlacesFromBottomToTopLevel(
    const std::function<bool(const LocalItemPlace&)>& keep)
{
    return read([&keep](Database& db) {
        // Rows of one level come in the table's order, as a scan meets them.
        static const std::string deepestFirst =
            std::string(placesOfItemsWithAParent) + " ORDER BY tree_level DESC, rowid";
        std::vector<LocalItemPlace> places;
        offerPlaces(db, deepestFirst, keep, places);
        return places;
    });
}

Result<std::vector<PersistenceManager::LocalItemPlace>>
PersistenceManager::fetchLocalItemPlacesFromBottomToTopLevelKeptBy(const std::function<bool(const LocalItemPlace&)>& keep)
{
    return read([&keep](Database& db) {
        // The rows in the table's order, and only the kept ones ordered by
        // level: a stable sort leaves the rows of one level in the table's
        // order, as the deepest-first read does.
        static const std::string inTableOrder = std::string(placesOfItemsWithAParent) + " ORDER BY rowid";
        std::vector<LocalItemPlace> places;
        offerPlaces(db, inTableOrder, keep, places);
        std::ranges::stable_sort(places, std::ranges::greater{}, &LocalItemPlace::treeLevel);
        return places;
    });
}

Result<std::vector<LocalItem>> PersistenceManager::fetchLocalItemReadyForRemoteDeletion()
{
    return read([](Database& db) {
        return localItemsFromRows(
            db.fetchAll("SELECT * FROM local_item WHERE is_marked_for_deletion = 1 AND remote_id IS NOT NULL"));
    });
}

Result<std::vector<LocalItem>> PersistenceManager::fetchLocalItemResourceForks(const ItemIdentifier& forParentIdentifier)
{
    return read([&](Database& db) {
        return localItemsFromRows(LocalItemTableDefinition::requestGetResourceForks(forParentIdentifier, db).fetchAll());
    });
}

Result<std::vector<ItemIdentifier>> PersistenceManager::fetchAllChildrenLocalIdentifiers(
    const ItemIdentifier& forParentLocalIdentifier)
{
    return read([&](Database& db) {
        return identifiersFromTexts(
            LocalItemTableDefinition::requestGetAllChildrenOrderedByTreeLevel(forParentLocalIdentifier, db)
                .fetchValues<std::string>());
    });
}

Result<std::vector<ItemIdentifier>> PersistenceManager::fetchAllParentLocalIdentifiers(
    const ItemIdentifier& forLocalIdentifier)
{
    return read([&](Database& db) {
        return identifiersFromTexts(ancestorsOf(db, HashLocation::local, forLocalIdentifier.string()));
    });
}

Result<std::shared_ptr<Item>> PersistenceManager::fetchItem(const ItemIdentifier& forIdentifier, HashLocation location)
{
    switch (location) {
    case HashLocation::local: {
        auto item = fetchLocalItem(forIdentifier);
        if (!item) {
            return std::unexpected(item.error());
        }
        return *item ? std::make_shared<LocalItem>(std::move(**item)) : std::shared_ptr<Item>{};
    }
    case HashLocation::remote: {
        auto item = fetchRemoteItem(forIdentifier);
        if (!item) {
            return std::unexpected(item.error());
        }
        return *item ? std::make_shared<RemoteItem>(std::move(**item)) : std::shared_ptr<Item>{};
    }
    case HashLocation::unknown:
        break;
    }
    const std::string text = "Tried to fetch item with an unknown location for identifier " + forIdentifier.string();
    SyncLog::persistence()->error("{}", text);
    return std::unexpected(SyncResolverError::unexpectedSituation(text));
}

struct StoredItemChains::Known {
    /// The chain that starts at an item, by location and identifier.
    std::map<std::pair<HashLocation, std::string>, std::vector<std::shared_ptr<Item>>> from;
};

StoredItemChains::StoredItemChains()
    : known_(std::make_unique<Known>())
{
}

StoredItemChains::~StoredItemChains() = default;

void StoredItemChains::forget()
{
    known_->from.clear();
}

namespace {

// The walk of `fetchItemWithParents`. With `known`, a chain read before is
// taken from where the walk meets its first item: it continues exactly as the
// walk would, up to an item this walk met already. A walk that ended on no
// row or at the top keeps every part of it that starts at one of its items;
// one that ended on a loop keeps nothing, as the parts would end elsewhere
// when walked from their own start.
std::vector<std::shared_ptr<Item>> walkItemWithParents(
    Database& db, const ItemIdentifier& forIdentifier, HashLocation location,
    std::map<std::pair<HashLocation, std::string>, std::vector<std::shared_ptr<Item>>>* known)
{
    const char* const query = location == HashLocation::remote ? "SELECT * FROM remote_item WHERE id = ?"
                                                               : "SELECT * FROM local_item WHERE id = ?";
    std::vector<std::shared_ptr<Item>> chain;
    // The identifiers met: a chain is a few items long, so they are looked
    // through in a list rather than hashed into a set.
    std::vector<std::string> seen;
    const auto meet = [&seen](const std::string& identifier) {
        if (std::ranges::find(seen, identifier) != seen.end()) {
            return false;
        }
        seen.push_back(identifier);
        return true;
    };
    bool looped = false;
    for (std::optional<std::string> next = forIdentifier.string(); next;) {
        if (!meet(*next)) {
            looped = true;
            break;
        }
        if (known != nullptr) {
            if (const auto found = known->find({location, *next}); found != known->end()) {
                seen.pop_back();
                for (const auto& item : found->second) {
                    if (!meet(item->identifier().string())) {
                        looped = true;
                        break;
                    }
                    chain.push_back(item);
                }
                break;
            }
        }
        const auto row = db.fetchOne(query, *next);
        if (!row) {
            break;
        }
        std::shared_ptr<Item> item;
        if (location == HashLocation::remote) {
            item = std::make_shared<RemoteItem>(RemoteItem::fromRow(*row));
        } else {
            item = std::make_shared<LocalItem>(localItemFromRow(*row));
        }
        next = item->parentIdentifier() ? std::optional(item->parentIdentifier()->string()) : std::nullopt;
        chain.push_back(std::move(item));
    }
    if (known != nullptr && !looped) {
        for (std::size_t start = 0; start < chain.size(); ++start) {
            auto key = std::pair(location, chain[start]->identifier().string());
            if (known->contains(key)) {
                break;
            }
            known->emplace(std::move(key), std::vector<std::shared_ptr<Item>>(
                                               chain.begin() + static_cast<std::ptrdiff_t>(start), chain.end()));
        }
    }
    return chain;
}

} // namespace

Result<std::vector<std::shared_ptr<Item>>> PersistenceManager::fetchItemWithParents(const ItemIdentifier& forIdentifier,
                                                                                    HashLocation location)
{
    if (location == HashLocation::unknown) {
        return std::unexpected(fetchItem(forIdentifier, location).error());
    }
    return read([&](Database& db) { return walkItemWithParents(db, forIdentifier, location, nullptr); });
}

Result<std::vector<std::shared_ptr<Item>>> PersistenceManager::fetchItemWithParents(const ItemIdentifier& forIdentifier,
                                                                                    HashLocation location,
                                                                                    StoredItemChains& chains)
{
    if (location == HashLocation::unknown) {
        return std::unexpected(fetchItem(forIdentifier, location).error());
    }
    auto chain = read([&](Database& db) { return walkItemWithParents(db, forIdentifier, location, &chains.known_->from); });
    if (!chain) {
        // The next read sees another snapshot.
        chains.forget();
    }
    return chain;
}

Result<std::optional<ItemIdentifier>> PersistenceManager::fetchRemoteIdentifier(const ItemIdentifier& forLocalIdentifier,
                                                                         const StoredItemChains& chains)
{
    if (const auto found = chains.known_->from.find({HashLocation::local, forLocalIdentifier.string()});
        found != chains.known_->from.end() && !found->second.empty()) {
        if (const auto* item = dynamic_cast<const LocalItem*>(found->second.front().get()); item != nullptr) {
            return item->remoteIdentifier();
        }
    }
    return fetchRemoteIdentifier(forLocalIdentifier);
}

Result<std::vector<std::shared_ptr<Item>>> PersistenceManager::fetchItems(const ItemIdentifier& forParentIdentifier,
                                                                          HashLocation location)
{
    std::vector<std::shared_ptr<Item>> items;
    switch (location) {
    case HashLocation::local: {
        auto found = fetchLocalItems(forParentIdentifier);
        if (!found) {
            return std::unexpected(found.error());
        }
        for (auto& item : *found) {
            items.push_back(std::make_shared<LocalItem>(std::move(item)));
        }
        return items;
    }
    case HashLocation::remote: {
        auto found = fetchRemoteItems(forParentIdentifier);
        if (!found) {
            return std::unexpected(found.error());
        }
        for (auto& item : *found) {
            items.push_back(std::make_shared<RemoteItem>(std::move(item)));
        }
        return items;
    }
    case HashLocation::unknown:
        break;
    }
    const std::string text =
        "Tried to fetch items with an unknown location for parent identifier " + forParentIdentifier.string();
    SyncLog::persistence()->error("{}", text);
    return std::unexpected(SyncResolverError::unexpectedSituation(text));
}

Result<std::shared_ptr<LocalFileContainer>> PersistenceManager::fetchLocalFileContainer(const LocalItem& forLocalItem)
{
    const platform::DatabaseReadSession reads(*databasePool_);
    auto metaHash = fetchFileMetaHash(forLocalItem.identifier(), HashLocation::local);
    if (!metaHash) {
        return std::unexpected(metaHash.error());
    }
    auto contentHash = fetchTopLevelFileContentHash(forLocalItem.identifier(), HashLocation::local);
    if (!contentHash) {
        return std::unexpected(contentHash.error());
    }
    return std::make_shared<LocalFileContainer>(forLocalItem, std::move(*contentHash), std::move(*metaHash));
}

Result<std::shared_ptr<LocalDirectoryContainer>> PersistenceManager::fetchLocalDirectoryContainer(
    const LocalItem& forLocalItem)
{
    const platform::DatabaseReadSession reads(*databasePool_);
    auto metaHash = fetchDirectoryMetaHash(forLocalItem.identifier(), HashLocation::local);
    if (!metaHash) {
        return std::unexpected(metaHash.error());
    }
    auto contentHash = fetchDirectoryContentHash(forLocalItem.identifier(), HashLocation::local);
    if (!contentHash) {
        return std::unexpected(contentHash.error());
    }
    return std::make_shared<LocalDirectoryContainer>(forLocalItem, std::move(*contentHash), std::move(*metaHash));
}

Result<std::shared_ptr<LocalDirectoryContainer>> PersistenceManager::fetchLocalDirectoryContainer(
    const ItemIdentifier& forItemIdentifier)
{
    const platform::DatabaseReadSession reads(*databasePool_);
    auto item = fetchLocalItem(forItemIdentifier);
    if (!item) {
        return std::unexpected(item.error());
    }
    if (!*item || (*item)->type() != ItemType::directory) {
        return std::shared_ptr<LocalDirectoryContainer>{};
    }
    return fetchLocalDirectoryContainer(**item);
}

namespace {

/// The item and its local hashes in one statement: the meta hash of its
/// kind, a directory's content hash, and a file's top-level content hash
/// (the row the lookup of that hash alone finds). `where` picks the items by
/// the sixth argument.
std::string localContainerStatement(const std::string& where)
{
    return "SELECT " + localContainerColumns() + " FROM local_item l " + localContainerJoins() + "WHERE " + where;
}

/// `localContainerStatement` without the content hashes (the fourth and
/// fifth arguments are not used): each item is joined with the one meta hash
/// its kind reads, given as the one column `kept_meta_hash`, and no content
/// hash column is read.
std::string localContainerWithoutContentHashStatement(const std::string& where)
{
    return "SELECT l.*, l_m.hash AS kept_meta_hash FROM local_item l " + itemMetaHashJoin("l", "?1") + "WHERE " + where;
}

platform::Statement localContainerQuery(Database& db, const std::string& statement, const std::string& key)
{
    return itemHashQuery(db, statement, HashLocation::local, key);
}

/// The container a row of `localContainerStatement` describes, its columns
/// where `columns` says; none for an item of unknown type.
std::shared_ptr<LocalPersistableContainer> localContainerFromRow(const platform::Row& row,
                                                                 const LocalContainerColumns& columns)
{
    LocalItem item = localItemFromRow(row, columns.item);
    const ItemIdentifier& identifier = item.identifier();
    switch (item.type()) {
    case ItemType::file: {
        auto metaHash = keptHashOfRow<FileMetaHash>(row, columns.fileMetaHash, identifier, HashLocation::local);
        std::shared_ptr<FileContentHash> contentHash;
        if (auto text = columns.fileContentHash ? row.get<std::optional<std::string>>(*columns.fileContentHash)
                                                : std::nullopt) {
            contentHash = std::make_shared<FileContentHash>(
                identifier, HashLocation::local, ContentHashType::topLevel, std::move(*text),
                row.get<std::uint64_t>(*columns.fileContentBlock), row.get<std::uint64_t>(*columns.fileContentLevel));
        }
        return std::make_shared<LocalFileContainer>(std::move(item), std::move(contentHash), std::move(metaHash));
    }
    case ItemType::directory: {
        auto metaHash =
            keptHashOfRow<DirectoryMetaHash>(row, columns.directoryMetaHash, identifier, HashLocation::local);
        auto contentHash = columns.directoryContentHash
                               ? keptHashOfRow<DirectoryContentHash>(row, *columns.directoryContentHash, identifier,
                                                                     HashLocation::local)
                               : nullptr;
        return std::make_shared<LocalDirectoryContainer>(std::move(item), std::move(contentHash), std::move(metaHash));
    }
    case ItemType::unknown:
        break;
    }
    return nullptr;
}

std::shared_ptr<LocalPersistableContainer> localContainerFromRow(const platform::Row& row)
{
    return localContainerFromRow(row, columnsOfLayout<LocalContainerColumns>(row));
}

/// The container of `Container`'s kind the statement's one row describes;
/// none without a row or for an item of another kind.
template <class Container>
std::shared_ptr<Container> localContainerOfKind(Database& db, const std::string& statement, const ItemIdentifier& key)
{
    const auto row = localContainerQuery(db, statement, key.string()).fetchOne();
    return row ? std::dynamic_pointer_cast<Container>(localContainerFromRow(*row)) : nullptr;
}

} // namespace

std::string persistence_detail::itemHashColumns(std::string_view alias, std::string_view prefix)
{
    const std::string item(alias);
    const std::string name(prefix);
    const std::string isFile = item + ".type = '" + std::string(toStoredString(ItemType::file)) + "'";
    return "CASE WHEN " + isFile + " THEN " + item + "_m.hash END AS " + name + "file_meta_hash, " +
           "CASE WHEN " + isFile + " THEN NULL ELSE " + item + "_m.hash END AS " + name + "directory_meta_hash, " +
           item + "_dc.hash AS " + name + "directory_content_hash, " + item + "_fc.level AS " + name +
           "file_content_level, " + item + "_fc.block AS " + name + "file_content_block, " + item + "_fc.hash AS " +
           name + "file_content_hash";
}

std::string persistence_detail::itemMetaHashJoin(std::string_view alias, std::string_view side,
                                                 std::string_view onlyWhen)
{
    // A file reads its file meta hash, anything else the directory meta hash.
    const std::string item(alias);
    const std::string hash = item + "_m";
    const std::string key =
        onlyWhen.empty() ? item + ".id" : "CASE WHEN " + std::string(onlyWhen) + " THEN " + item + ".id END";
    return "LEFT JOIN single_level_hash " + hash + " ON " + hash + ".lr = " + std::string(side) + " AND " + hash +
           ".item_id = " + key + " AND " + hash + ".type = CASE WHEN " + item + ".type = '" +
           std::string(toStoredString(ItemType::file)) + "' THEN ?2 ELSE ?3 END ";
}

std::string persistence_detail::itemHashJoins(std::string_view alias, std::string_view side, std::string_view onlyWhen)
{
    // The key of a content hash the item's kind does not read is NULL: no
    // look-up is made for it. A file's top-level content hash is joined
    // through the hashes' index by item and type, which holds the rows of
    // one item and type in rowid order: the first one of the side is the row
    // the look-up of that hash alone finds (the first of that index's). A
    // side holding several such rows for one file (the table's key allows
    // them) gives the item as many rows, its first one that row: readers of
    // many items take the first row of each (`isFurtherRowOfItem`). Joined
    // so, the row is found once; found by a statement of its own for each
    // item, its rowid was looked up in the index first and the row then by
    // that rowid.
    const std::string item(alias);
    const std::string on(side);
    const std::string also = onlyWhen.empty() ? std::string() : " AND " + std::string(onlyWhen);
    const auto isOfKind = [&](ItemType type) {
        return "CASE WHEN " + item + ".type = '" + std::string(toStoredString(type)) + "'" + also + " THEN ";
    };
    const std::string directoryContent = item + "_dc";
    const std::string fileContent = item + "_fc";
    return itemMetaHashJoin(alias, side, onlyWhen) + "LEFT JOIN single_level_hash " + directoryContent + " ON " +
           directoryContent + ".lr = " + on + " AND " + directoryContent + ".item_id = " +
           isOfKind(ItemType::directory) + item + ".id END AND " + directoryContent + ".type = ?4 " +
           "LEFT JOIN multi_level_hash " + fileContent + " INDEXED BY " +
           std::string(FileContentHashTableDefinition::itemIndexName) + " ON " + fileContent + ".item_id = " +
           isOfKind(ItemType::file) + item + ".id END AND " + fileContent + ".type = ?5 AND " + fileContent +
           ".lr = " + on + " ";
}

bool persistence_detail::isFurtherRowOfItem(const platform::Row& row, std::size_t identifierColumn,
                                            const std::string* previous)
{
    if (previous == nullptr) {
        return false;
    }
    const auto* identifier = std::get_if<std::string>(&row.value(identifierColumn).storage());
    return identifier != nullptr && *identifier == *previous;
}

platform::Statement persistence_detail::itemHashQuery(Database& db, const std::string& statement, HashLocation side,
                                                      const std::string& key)
{
    return db.prepare(statement).arguments(toStoredString(side), toStoredString(HashType::fileMetaHash),
                                           toStoredString(HashType::directoryMetaHash),
                                           toStoredString(HashType::directoryContentHash),
                                           toStoredString(HashType::fileTopLevelContentHash), key);
}

const std::string& persistence_detail::localContainerColumns()
{
    static const std::string columns = "l.*, " + itemHashColumns("l", "kept_");
    return columns;
}

const std::string& persistence_detail::localContainerJoins()
{
    static const std::string joins = itemHashJoins("l", "?1");
    return joins;
}

namespace {

std::optional<std::size_t> columnIfAny(const platform::Row& row, std::string_view column)
{
    return row.hasColumn(column) ? std::optional(row.indexOf(column)) : std::nullopt;
}

} // namespace

persistence_detail::LocalContainerColumns::LocalContainerColumns(const platform::Row& row)
    : item(row)
    , fileMetaHash(row.indexOf(row.hasColumn("kept_meta_hash") ? "kept_meta_hash" : "kept_file_meta_hash"))
    , directoryMetaHash(row.indexOf(row.hasColumn("kept_meta_hash") ? "kept_meta_hash" : "kept_directory_meta_hash"))
    , fileContentHash(columnIfAny(row, "kept_file_content_hash"))
    , fileContentBlock(fileContentHash ? std::optional(row.indexOf("kept_file_content_block")) : std::nullopt)
    , fileContentLevel(fileContentHash ? std::optional(row.indexOf("kept_file_content_level")) : std::nullopt)
    , directoryContentHash(columnIfAny(row, "kept_directory_content_hash"))
{
}

std::shared_ptr<LocalPersistableContainer> persistence_detail::localContainerOfRow(const platform::Row& row)
{
    return localContainerFromRow(row);
}

std::shared_ptr<LocalPersistableContainer> persistence_detail::localContainerOfRow(const platform::Row& row,
                                                                                   const LocalContainerColumns& columns)
{
    return localContainerFromRow(row, columns);
}

Result<std::shared_ptr<LocalPersistableContainer>> PersistenceManager::fetchLocalPersistableContainer(
    const ItemIdentifier& forItemIdentifier)
{
    static const std::string statement = localContainerStatement("l.id = ?6");
    return read([&](Database& db) -> std::shared_ptr<LocalPersistableContainer> {
        // The identifier is the table's key: one row at most, and no step
        // after it to find there is none.
        const auto row = localContainerQuery(db, statement, forItemIdentifier.string()).fetchOne();
        if (!row) {
            return nullptr;
        }
        if (auto container = localContainerFromRow(*row)) {
            return container;
        }
        throw ResolverFailure{SyncResolverError::unfulfilledRequirement("Unknown type for localItem " +
                                                                        localItemFromRow(*row).rootRelativePath())};
    });
}

Result<std::shared_ptr<LocalFileContainer>> PersistenceManager::fetchLocalFileContainer(
    const ItemIdentifier& forItemIdentifier)
{
    // The item and its hashes in one statement, as the container of any kind
    // is read (a file's joins look up a file's hashes alone); anything but a
    // file answers none (its row is still read and decoded, as the
    // container's).
    static const std::string statement = localContainerStatement("l.id = ?6");
    return read([&](Database& db) { return localContainerOfKind<LocalFileContainer>(db, statement, forItemIdentifier); });
}

Result<std::shared_ptr<LocalDirectoryContainer>> PersistenceManager::fetchLocalDirectoryContainerForRemoteIdentifier(
    const ItemIdentifier& remoteIdentifier)
{
    // The linked item and its two directory hashes in one statement (the
    // column is unique: one row at most); an item of any other kind answers
    // none, as when its row was read alone first.
    static const std::string statement = localContainerStatement("l.remote_id = ?6");
    return read(
        [&](Database& db) { return localContainerOfKind<LocalDirectoryContainer>(db, statement, remoteIdentifier); });
}

Result<std::vector<PersistenceManager::LocalChildFileContainer>> PersistenceManager::fetchLocalFileContainersOfChildren(
    const ItemIdentifier& forParentLocalIdentifier, const std::vector<std::string>& names)
{
    // The statement of `fetchLocalFileContainer` for those children at once,
    // found through the folder's index on its children's names.
    static const std::string head = localContainerStatement("l.parent_id = ?6 AND l.name IN (");
    return read([&](Database& db) {
        std::vector<LocalChildFileContainer> children;
        const std::vector<platform::DatabaseValue> fixed{
            toStoredString(HashLocation::local), toStoredString(HashType::fileMetaHash),
            toStoredString(HashType::directoryMetaHash), toStoredString(HashType::directoryContentHash),
            toStoredString(HashType::fileTopLevelContentHash), forParentLocalIdentifier.string()};
        const std::vector<platform::DatabaseValue> values(names.begin(), names.end());
        std::optional<LocalContainerColumns> columns;
        for (const auto& slice : parameterSlices(db, fixed, values)) {
            db.prepare(head + slice.inList + ")").setArguments(slice.arguments).forEachRow([&](const platform::Row& row) {
                if (!columns) {
                    columns = columnsOfLayout<LocalContainerColumns>(row);
                }
                if (isFurtherRowOfItem(row, columns->item.id,
                                       children.empty() ? nullptr : &children.back().identifier.string())) {
                    return true;
                }
                LocalChildFileContainer child{.identifier = ItemIdentifier(row.get<std::string>(columns->item.id)),
                                              .container = nullptr};
                child.container = std::dynamic_pointer_cast<LocalFileContainer>(localContainerFromRow(row, *columns));
                children.push_back(std::move(child));
                return true;
            });
        }
        return children;
    });
}

Result<std::vector<std::shared_ptr<LocalPersistableContainer>>> PersistenceManager::fetchLocalPersistableContainers(
    const std::string& parentDirectoryPath)
{
    static const std::string statement = localContainerStatement("l.parent_path = ?6");
    return fetchLocalContainersOfFolder(statement, parentDirectoryPath);
}

Result<std::vector<std::shared_ptr<LocalPersistableContainer>>>
PersistenceManager::fetchLocalPersistableContainersWithoutContentHashes(const std::string& parentDirectoryPath)
{
    static const std::string statement = localContainerWithoutContentHashStatement("l.parent_path = ?6");
    return fetchLocalContainersOfFolder(statement, parentDirectoryPath);
}

Result<std::vector<std::shared_ptr<LocalPersistableContainer>>> PersistenceManager::fetchLocalContainersOfFolder(
    const std::string& statement, const std::string& parentDirectoryPath)
{
    return read([&](Database& db) {
        std::vector<std::shared_ptr<LocalPersistableContainer>> containers;
        // Each row becomes its container as it is read: no list of rows.
        std::optional<LocalContainerColumns> columns;
        localContainerQuery(db, statement, parentDirectoryPath).forEachRow([&](const platform::Row& row) {
            if (!columns) {
                columns = columnsOfLayout<LocalContainerColumns>(row);
            }
            // Only a file may have further rows, and a file always has its
            // container.
            if (isFurtherRowOfItem(row, columns->item.id,
                                   containers.empty() ? nullptr : &containers.back()->item().identifier().string())) {
                return true;
            }
            if (auto container = localContainerFromRow(row, *columns)) {
                containers.push_back(std::move(container));
            }
            return true;
        });
        return containers;
    });
}

Result<std::shared_ptr<LocalPersistableContainer>> PersistenceManager::fetchLocalPersistableContainer(
    const std::string& name, const std::optional<std::string>& parentDirectoryPath)
{
    auto item = fetchLocalItem(name, parentDirectoryPath);
    if (!item) {
        return std::unexpected(item.error());
    }
    if (!*item) {
        return std::shared_ptr<LocalPersistableContainer>{};
    }
    return fetchLocalPersistableContainer((*item)->identifier());
}

Result<std::vector<CachedLocalHashesAndIdentifiersContainer>>
PersistenceManager::fetchCachedLocalHashesAndIdentifiersContainers(const ItemIdentifier& forParentLocalIdentifier)
{
    return read([&](Database& db) {
        std::vector<CachedLocalHashesAndIdentifiersContainer> rows;
        for (const auto& row :
             CachedLocalHashesAndIdentifiersContainer::fetchFilesRequest(forParentLocalIdentifier, db).fetchAll()) {
            rows.push_back(CachedLocalHashesAndIdentifiersContainer::fromRow(row));
        }
        return rows;
    });
}

Result<void> PersistenceManager::persist(LocalPersistableContainer* localContainer,
                                         RemotePersistableContainer* remoteContainer, bool shouldNotifyListener)
{
    // A file and its server file, neither to be deleted, written inside a
    // batch: the rows the write changes are those two items' own (the
    // remote row, its content hash, the local row) unless one of the record
    // writes removes another row (at the same place, linked to the same
    // server item, set aside), which the watch notes. What the triggers do
    // to those rows stays on them: the remote row's meta and name hashes,
    // the local row's meta hashes, and, through the local row's link, the
    // name hash of the remote row it links to; besides, they only write the change
    // journal, the bookkeeping of missing content hashes and of unanswered
    // creations. Such a write is kept as confined to the two items
    // (`ConfinedBatchWrite`): the batch's records of other items read before
    // it answer as before. So is a server file's record written alone (a
    // download queued for a file new on the server), which is the remote
    // half of that write.
    const auto* const localFile = dynamic_cast<const LocalFileContainer*>(localContainer);
    const auto* const remoteFile = dynamic_cast<const RemoteFileContainer*>(remoteContainer);
    const bool localMayBeConfined =
        localContainer == nullptr || (localFile != nullptr && !localFile->isMarkedForDeletion());
    const bool mayBeConfined = localMayBeConfined && remoteFile != nullptr && !remoteFile->isMarkedForDeletion() &&
                               persistence_detail::insideBatchOf(*databasePool_);
    persistence_detail::OtherRowsWatch watch;
    ConfinedBatchWrite confined;
    auto writeInOrder = [&](bool remoteFirst) {
        watch.reset();
        return databasePool_->write([&](Database& db) {
            confined.from = db.totalChanges();
            if (remoteFirst && remoteContainer != nullptr) {
                remoteContainer->persist(db);
            }
            if (localContainer != nullptr) {
                localContainer->persist(db);
            }
            if (!remoteFirst && remoteContainer != nullptr) {
                remoteContainer->persist(db);
            }
            confined.to = db.totalChanges();
        });
    };
    auto notifyIfAsked = [&] {
        if (localContainer != nullptr && shouldNotifyListener) {
            notify(localContainer->item());
        }
    };

    auto first = writeInOrder(true);
    if (first) {
        if (mayBeConfined && !watch.otherRowsChanged()) {
            confined.remoteIdentifiers = {remoteFile->item().identifier().string()};
            if (localFile != nullptr) {
                confined.localIdentifiers = {localFile->item().identifier().string()};
                // The server item the local row links to now, if another one.
                if (const auto& linkedTo = localFile->item().remoteIdentifier()) {
                    confined.remoteIdentifiers.push_back(linkedTo->string());
                }
            }
            persistence_detail::recordConfinedWrite(*databasePool_, std::move(confined));
        }
        notifyIfAsked();
        return {};
    }
    if (first.error().code() != platform::DatabaseError::constraintForeignKey) {
        return std::unexpected(databaseError(first.error()));
    }
    if (remoteContainer != nullptr) {
        // A remote row deleted before the local row that still links to it:
        // the local row goes first, then the deletion clears its link.
        auto second = writeInOrder(false);
        if (!second) {
            return std::unexpected(databaseError(second.error()));
        }
        notifyIfAsked();
        return {};
    }
    if (localContainer != nullptr) {
        localContainer->linkToRemoteContainer(nullptr);
    }
    SyncLog::persistence()->error("LocalItem persistence failed with error: {}. Removing the link to its remoteItem "
                                  "and retying to persist",
                                  first.error().description());
    auto second = writeInOrder(true);
    if (!second) {
        return std::unexpected(databaseError(second.error()));
    }
    return {};
}

Result<std::optional<LocalItem>> PersistenceManager::recordNewLocalItem(LocalPersistableContainer& container)
{
    const LocalItem& item = container.item();
    auto linked = write([&](Database& db) -> std::optional<LocalItem> {
        if (const auto row = db.fetchOne("SELECT * FROM local_item WHERE id = ?", item.identifier().string())) {
            LocalItem stored = localItemFromRow(*row);
            if (stored.remoteIdentifier() && !stored.isMarkedForDeletion() && stored.type() == item.type() &&
                stored.birthTime() == item.birthTime()) {
                return stored;
            }
        }
        container.persist(db);
        return std::nullopt;
    });
    if (!linked) {
        // A missing parent row and the like: the ordinary write handles it.
        if (auto persisted = persist(&container, nullptr, true); !persisted) {
            return std::unexpected(std::move(persisted).error());
        }
        return std::optional<LocalItem>{};
    }
    if (*linked) {
        SyncLog::persistence()->info("{} was recorded and linked to the server item {} meanwhile: its record is kept",
                                     (*linked)->rootRelativePath(), (*linked)->remoteIdentifier()->string());
    } else {
        notify(item);
    }
    return std::move(*linked);
}

Result<void> PersistenceManager::updateModificationTime(common::Date date, const ItemIdentifier& forLocalIdentifier)
{
    auto updated = write([&](Database& db) -> std::optional<LocalItem> {
        auto row = db.fetchOne("SELECT * FROM local_item WHERE id = ?", forLocalIdentifier.string());
        if (!row) {
            return std::nullopt;
        }
        LocalItem item = localItemFromRow(*row);
        item.setModificationTime(date);
        db.execute("UPDATE local_item SET mtime = ?, local_mtime_ns = ? WHERE id = ?", encodeDate(item.modificationTime()),
                   encodedLocalModificationTime(item), item.identifier().string());
        return item;
    });
    if (!updated) {
        return std::unexpected(updated.error());
    }
    if (*updated) {
        notify(**updated);
    }
    return {};
}

Result<void> PersistenceManager::markLocalItemForDeletion(LocalItem& item)
{
    item.setMarkedForDeletion(true);
    return write([&](Database& db) {
        db.execute("UPDATE local_item SET is_marked_for_deletion = 1 WHERE id = ?", item.identifier().string());
    });
}

Result<LocalItem> PersistenceManager::retireLocalItem(const LocalItem& item)
{
    const std::string old = item.identifier().string();
    const std::string retired = persistence_detail::retiredIdentifier(item.identifier());
    auto stored = write([&](Database& db) {
        persistence_detail::retireLocalItemRow(db, old, retired, true);
        db.execute("DELETE FROM multi_level_hash WHERE lr = ? AND item_id = ?", "local", old);
        db.execute("DELETE FROM single_level_hash WHERE lr = ? AND item_id = ?", "local", old);
        db.execute("DELETE FROM local_file_without_content_hash WHERE item_id = ?", old);
    });
    if (!stored) {
        return std::unexpected(stored.error());
    }
    LocalItem moved = item;
    moved.setIdentifier(ItemIdentifier(retired));
    moved.setMarkedForDeletion(true);
    return moved;
}

Result<void> PersistenceManager::deleteLocalItemMarkedForDeletion(const ItemIdentifier& remoteIdentifier,
                                                                  bool cascadeToRemoteItem)
{
    std::vector<ItemIdentifier> remoteRows;
    if (cascadeToRemoteItem) {
        auto rows = remoteItemWithDescendants(remoteIdentifier);
        if (!rows) {
            return std::unexpected(rows.error());
        }
        remoteRows = std::move(*rows);
    }
    // Found and deleted in one statement: the marked row may let go of its
    // inode number at any moment (a new item takes it), and deleting by a
    // number read before would reach the new item's row instead.
    return write([&](Database& db) {
        db.execute("DELETE FROM local_item WHERE remote_id = ? AND is_marked_for_deletion = 1",
                   remoteIdentifier.string());
        if (db.changes() > 0) {
            deleteRemoteItemRows(db, remoteRows);
        }
    });
}

Result<void> PersistenceManager::deleteOrphanMarkedForDeletionLocalItems(bool deleteParentsContentHash)
{
    auto parents = write([&](Database& db) {
        std::vector<ItemIdentifier> parentIdentifiers;
        const auto items = localItemsFromRows(
            db.fetchAll("SELECT * FROM local_item WHERE is_marked_for_deletion = 1 AND remote_id IS NULL"));
        if (items.empty()) {
            return parentIdentifiers;
        }
        std::vector<ItemIdentifier> identifiers;
        std::set<ItemIdentifier> seen;
        for (const auto& item : items) {
            identifiers.push_back(item.identifier());
            if (deleteParentsContentHash && item.parentIdentifier() && seen.insert(*item.parentIdentifier()).second) {
                parentIdentifiers.push_back(*item.parentIdentifier());
            }
        }
        for (const auto& slice : parameterSlices(db, {}, identifierValues(identifiers))) {
            db.executeWithArguments("DELETE FROM local_item WHERE id IN (" + slice.inList + ")", slice.arguments);
        }
        return parentIdentifiers;
    });
    if (!parents) {
        return std::unexpected(parents.error());
    }
    for (const auto& parent : *parents) {
        (void)deleteLocalDirectoryContentHashes(parent, true); // a failure here leaves the purge done
    }
    return {};
}

} // namespace korvana::sync
