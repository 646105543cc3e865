// Store operations on hashes: saving and reading both hash tables, the
// searches for missing hashes, and the invalidation of directory content
// hashes up the tree with the badge reports it causes.

#include <KorvanaSync/persistence/PersistenceManager.h>

#include "persistence/StoreSupport.h"
#include "persistence/TableDefinitions.h"

#include <KorvanaSync/core/SyncLog.h>

#include <algorithm>
#include <array>
#include <bit>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <unordered_map>
#include <type_traits>
#include <unordered_set>

namespace korvana::sync {

using namespace persistence_detail;
using platform::Database;

namespace {

template <class Record>
std::shared_ptr<Record> fetchSingleLevel(Database& db, const ItemIdentifier& identifier, HashLocation location,
                                         HashType type)
{
    auto row = db.fetchOne("SELECT * FROM single_level_hash WHERE lr = ? AND item_id = ? AND type = ?",
                           toStoredString(location), identifier.string(), toStoredString(type));
    return row ? PersistableSingleLevelHash::fromRow<Record>(*row) : nullptr;
}

// Deletes the directory content hashes at `location` stored for any of
// `directories`; returns the identifiers of the rows deleted, in the order read.
std::vector<ItemIdentifier> deleteStoredDirectoryContentHashes(Database& db, const std::vector<std::string>& directories,
                                                               HashLocation location)
{
    std::vector<ItemIdentifier> hashed;
    if (directories.empty()) {
        return hashed;
    }
    const std::vector<platform::DatabaseValue> where{toStoredString(location),
                                                     toStoredString(HashType::directoryContentHash)};
    const std::vector<platform::DatabaseValue> directoryValues(directories.begin(), directories.end());
    for (const auto& slice : parameterSlices(db, where, directoryValues)) {
        const std::string condition = "lr = ? AND type = ? AND item_id IN (" + slice.inList + ")";
        bool found = false;
        for (const auto& row :
             db.prepare("SELECT * FROM single_level_hash WHERE " + condition).setArguments(slice.arguments).fetchAll()) {
            hashed.push_back(PersistableSingleLevelHash::fromRow<DirectoryContentHash>(row)->itemIdentifier());
            found = true;
        }
        if (found) {
            db.executeWithArguments("DELETE FROM single_level_hash WHERE " + condition, slice.arguments);
        }
    }
    return hashed;
}

// The partial and top-level content hash rows of one file. Usually the file
// has none (it is about to be hashed for the first time): one look through
// the primary key for any row of the item on that side answers that, for
// about a third of what the two deletions cost when they find nothing.
void deleteOwnFileContentHashes(Database& db, const ItemIdentifier& identifier, HashLocation location)
{
    if (!db.fetchOne("SELECT 1 FROM multi_level_hash WHERE lr = ? AND item_id = ? LIMIT 1", toStoredString(location),
                     identifier.string())) {
        return;
    }
    for (const auto type : {HashType::filePartialContentHash, HashType::fileTopLevelContentHash}) {
        db.execute("DELETE FROM multi_level_hash WHERE item_id = ? AND type = ? AND lr = ?", identifier.string(),
                   toStoredString(type), toStoredString(location));
    }
}

// The local ancestors of items that have a local directory content hash,
// found by walking up local_item one row at a time through its primary key.
// For the few levels of a tree this costs far less than the recursive
// statement, which builds temporary tables on each run; files of one folder
// share the walk above their parent. Like the recursive statement, the walk
// counts only ancestors that have a row and stops at a repeated one, so a
// cycle of parent links ends it.
class AncestorDirectoryContentHashes {
public:
    explicit AncestorDirectoryContentHashes(Database& db)
        : db_(db)
    {
    }

    // The ancestors of `identifier` with a directory content hash, nearest
    // first; `link` is the item's own parent link (`parentLink`'s answer for
    // it, read with those of its batch).
    std::vector<std::string> of(const std::string& identifier, std::optional<std::optional<std::string>> link)
    {
        std::vector<std::string> chain; // ancestors whose answer is not known yet, nearest first
        std::unordered_set<std::string> seen{identifier};
        std::vector<std::string> above;
        auto next = link ? std::move(*link) : std::nullopt;
        while (next && seen.insert(*next).second) {
            if (auto known = known_.find(*next); known != known_.end()) {
                above = known->second;
                break;
            }
            auto upper = parentLink(db_, HashLocation::local, *next);
            if (!upper) {
                break;
            }
            chain.push_back(*next);
            next = std::move(*upper);
        }
        // From the top of the walk down, each ancestor's answer is its own hash
        // followed by the answer above it.
        for (auto ancestor = chain.rbegin(); ancestor != chain.rend(); ++ancestor) {
            if (db_.fetchOne("SELECT 1 FROM single_level_hash WHERE lr = ? AND item_id = ? AND type = ?",
                             toStoredString(HashLocation::local), *ancestor,
                             toStoredString(HashType::directoryContentHash))) {
                above.insert(above.begin(), *ancestor);
            }
            known_[*ancestor] = above;
        }
        return above;
    }

private:
    Database& db_;
    std::unordered_map<std::string, std::vector<std::string>> known_;
};

} // namespace

namespace {

// The local item whose listeners hear of a stored single-level hash: the item
// itself for a local hash, the local item linked to the remote item for a
// remote one. Read in the write that stored the hash: no access of its own.
std::optional<LocalItem> linkedLocalItem(Database& db, HashLocation location, const ItemIdentifier& linkedTo)
{
    switch (location) {
    case HashLocation::local:
        return localItemByIdentifier(db, linkedTo.string());
    case HashLocation::remote:
        return localItemLinkedTo(db, linkedTo.string());
    case HashLocation::unknown:
        break;
    }
    return std::nullopt;
}

// Whether `item` is the local item whose listeners hear of a stored hash of
// `location` for `linkedTo`.
bool isLinkedLocalItem(const LocalItem& item, HashLocation location, const ItemIdentifier& linkedTo)
{
    switch (location) {
    case HashLocation::local:
        return item.identifier() == linkedTo;
    case HashLocation::remote:
        return item.remoteIdentifier() == linkedTo;
    case HashLocation::unknown:
        break;
    }
    return false;
}

} // namespace

template <class Store>
Result<void> PersistenceManager::storeAndTell(const PersistableSingleLevelHash& hash,
                                              const ItemIdentifier& linkedToItemIdentifier, const LocalItem* linkedItem,
                                              std::optional<LocalItem>* toldOf, const Store& store)
{
    if (toldOf != nullptr) {
        toldOf->reset();
    }
    // The item to tell about is read right after the hash is written, in the
    // same write. A failed read keeps the hash stored and fails the call, as
    // a read of its own after the write would. One the caller read in this
    // batch is what that read would give: writing a hash changes no item.
    const bool known = linkedItem != nullptr && insideBatchOf(*databasePool_) &&
                       isLinkedLocalItem(*linkedItem, hash.location(), linkedToItemIdentifier);
    std::optional<LocalItem> item;
    std::optional<platform::DatabaseError> unreadable;
    // A store that tells whether it wrote (`bool`) tells nobody when it did not.
    bool written = true;
    auto saved = write([&](Database& db) {
        if constexpr (std::is_same_v<std::invoke_result_t<const Store&, Database&>, bool>) {
            written = store(db);
        } else {
            store(db);
        }
        if (known || !written) {
            return;
        }
        try {
            item = linkedLocalItem(db, hash.location(), linkedToItemIdentifier);
        } catch (const platform::DatabaseError& error) {
            unreadable = error;
        }
    });
    if (!saved) {
        return saved;
    }
    if (unreadable) {
        return std::unexpected(databaseError(*unreadable));
    }
    if (!written) {
        return {};
    }
    if (known) {
        item = *linkedItem;
    }
    tellOfStoredHash(hash, linkedToItemIdentifier, item);
    if (toldOf != nullptr) {
        *toldOf = std::move(item);
    }
    return {};
}

Result<void> PersistenceManager::persist(const PersistableSingleLevelHash& hash, const ItemIdentifier& linkedToItemIdentifier,
                                         const LocalItem* linkedItem, std::optional<LocalItem>* toldOf)
{
    return storeAndTell(hash, linkedToItemIdentifier, linkedItem, toldOf, [&](Database& db) { saveHash(db, hash); });
}

namespace {

const std::array<std::string_view, 4> singleLevelColumns = {"lr", "type", "item_id", "hash"};

// The upsert `saveHash` runs for a single-level hash, for runs of hashes in
// one statement.
const InsertsOfRowRuns& singleLevelUpserts()
{
    static const InsertsOfRowRuns texts("single_level_hash", singleLevelColumns,
                                        " ON CONFLICT (\"lr\", \"item_id\", \"type\") DO UPDATE SET \"hash\" = "
                                        "excluded.\"hash\"");
    return texts;
}
// The local items of `identifiers` (of one kind of column: "id" or
// "remote_id"), by that column's text.
std::unordered_map<std::string, LocalItem> localItemsBy(Database& db, std::string_view column,
                                                        const std::vector<ItemIdentifier>& identifiers)
{
    std::unordered_map<std::string, LocalItem> items;
    if (identifiers.empty()) {
        return items;
    }
    const std::string select = "SELECT * FROM local_item WHERE " + std::string(column) + " IN (";
    for (auto& item : localItemsFromRows(rowsForIdentifiers(db, select, identifiers))) {
        auto key = column == "id" ? item.identifier().string() : item.remoteIdentifier()->string();
        items.try_emplace(std::move(key), std::move(item));
    }
    return items;
}

} // namespace

Result<void> PersistenceManager::persistAll(std::span<const HashOfItem> hashes)
{
    const bool inBatch = insideBatchOf(*databasePool_);
    std::vector<std::optional<LocalItem>> items(hashes.size());
    auto saved = write([&](Database& db) {
        forEachRowRun(db, hashes.size(), 0, singleLevelColumns.size(), InsertsOfRowRuns::longest,
                      [&](std::size_t begin, std::size_t length) {
                          platform::Statement statement = db.prepare(singleLevelUpserts().ofRows(length));
                          int index = 0;
                          for (const auto& entry : hashes.subspan(begin, length)) {
                              const auto columns = entry.hash->encode();
                              for (const auto name : singleLevelColumns) {
                                  const auto column = std::ranges::find_if(
                                      columns, [&](const auto& value) { return value.first == name; });
                                  statement.bind(++index, column->second);
                              }
                          }
                          statement.execute();
                      });
        // The items told of, read as each store's own read after its write
        // would read them: writing a hash changes no item. The local hashes'
        // items first, by identifier; then the linked items of the remote
        // hashes that the item before does not serve.
        std::vector<ItemIdentifier> byIdentifier;
        for (const auto& entry : hashes) {
            if (entry.hash->location() == HashLocation::local) {
                byIdentifier.push_back(*entry.linkedToItemIdentifier);
            }
        }
        const auto local = localItemsBy(db, "id", byIdentifier);
        const auto servedByPrevious = [&](std::size_t index) {
            return inBatch && index > 0 && hashes[index].linkedToPrevious &&
                   hashes[index - 1].hash->location() == HashLocation::local && items[index - 1] &&
                   isLinkedLocalItem(*items[index - 1], hashes[index].hash->location(),
                                     *hashes[index].linkedToItemIdentifier);
        };
        std::vector<ItemIdentifier> byRemote;
        for (std::size_t index = 0; index < hashes.size(); ++index) {
            const auto& entry = hashes[index];
            if (entry.hash->location() == HashLocation::local) {
                if (const auto found = local.find(entry.linkedToItemIdentifier->string()); found != local.end()) {
                    items[index] = found->second;
                }
            } else if (entry.hash->location() == HashLocation::remote && !servedByPrevious(index)) {
                byRemote.push_back(*entry.linkedToItemIdentifier);
            }
        }
        const auto linked = localItemsBy(db, "remote_id", byRemote);
        for (std::size_t index = 0; index < hashes.size(); ++index) {
            if (hashes[index].hash->location() != HashLocation::remote) {
                continue;
            }
            if (servedByPrevious(index)) {
                items[index] = items[index - 1];
            } else if (const auto found = linked.find(hashes[index].linkedToItemIdentifier->string());
                       found != linked.end()) {
                items[index] = found->second;
            }
        }
    });
    if (!saved) {
        return saved;
    }
    for (std::size_t index = 0; index < hashes.size(); ++index) {
        tellOfStoredHash(*hashes[index].hash, *hashes[index].linkedToItemIdentifier, items[index]);
    }
    return {};
}

namespace {

// Adds `hash` when its item has none of its type, and updates the stored
// one unless it holds `unlessHolding` already (the hash's own text when
// none is given; compared with the stored text as it is). Returns whether a
// row was written: one left as it is fires no trigger.
bool saveHashUnlessHolding(Database& db, const PersistableSingleLevelHash& hash,
                           std::optional<std::string_view> unlessHolding = std::nullopt)
{
    const auto columns = hash.encode();
    const auto text = std::find_if(columns.begin(), columns.end(), [](const auto& column) {
        return column.first == "hash";
    });
    db.execute("INSERT INTO single_level_hash (lr, type, item_id, hash) VALUES (?, ?, ?, ?) "
               "ON CONFLICT (lr, item_id, type) DO UPDATE SET hash = excluded.hash WHERE hash IS NOT ?",
               toStoredString(hash.location()), toStoredString(hash.type()), hash.itemIdentifier().string(),
               text->second, unlessHolding ? platform::DatabaseValue(*unlessHolding) : text->second);
    return db.changes() > 0;
}

} // namespace

Result<void> PersistenceManager::persistUnlessStored(const PersistableSingleLevelHash& hash,
                                                     const ItemIdentifier& linkedToItemIdentifier,
                                                     const LocalItem* linkedItem)
{
    const bool metaHash = hash.type() == HashType::directoryMetaHash || hash.type() == HashType::fileMetaHash;
    // Added when the item has none of this type, updated when it holds
    // another text, left alone when it holds this one; told in every case.
    return storeAndTell(hash, linkedToItemIdentifier, linkedItem, nullptr, [&](Database& db) {
        saveHashUnlessHolding(db, hash);
        if (metaHash) {
            // The item holds a meta hash of this side now, whichever way the
            // statement went: the next sweep would only empty its record.
            // Emptied in this write, it leaves a sweep with nothing else
            // recorded nothing to take.
            forgetMetaCandidate(db, hash.location(), hash.itemIdentifier());
        }
    });
}

Result<bool> PersistenceManager::persistUnlessHolding(const PersistableSingleLevelHash& hash, std::string_view text,
                                                      const ItemIdentifier& linkedToItemIdentifier,
                                                      const LocalItem* linkedItem)
{
    bool written = false;
    auto stored = storeAndTell(hash, linkedToItemIdentifier, linkedItem, nullptr, [&](Database& db) {
        written = saveHashUnlessHolding(db, hash, text);
        return written;
    });
    if (!stored) {
        return std::unexpected(stored.error());
    }
    return written;
}

void PersistenceManager::tellOfStoredHash(const PersistableSingleLevelHash& hash,
                                          const ItemIdentifier& linkedToItemIdentifier,
                                          const std::optional<LocalItem>& item)
{
    if (hash.location() == HashLocation::unknown) {
        SyncLog::persistence()->error("Hash with unknown location found: {}", hash.debugDescription());
    }
    if (item) {
        notify(*item);
    } else {
        SyncLog::persistence()->info("Updated hash for {} but cannot find local item. {}",
                                     linkedToItemIdentifier.string(), hash.debugDescription());
    }
}

Result<PersistenceManager::LinkedItems>
PersistenceManager::fetchLinkedItemsForLocalIdentifier(const ItemIdentifier& localIdentifier)
{
    return read([&](Database& db) {
        LinkedItems items;
        items.local = localItemByIdentifier(db, localIdentifier.string());
        if (items.local && items.local->remoteIdentifier()) {
            items.remote = remoteItemByIdentifier(db, items.local->remoteIdentifier()->string());
        }
        return items;
    });
}

Result<PersistenceManager::LinkedItems>
PersistenceManager::fetchLinkedItemsForRemoteIdentifier(const ItemIdentifier& remoteIdentifier)
{
    return read([&](Database& db) {
        LinkedItems items;
        items.remote = remoteItemByIdentifier(db, remoteIdentifier.string());
        if (items.remote) {
            items.local = localItemLinkedTo(db, remoteIdentifier.string());
        }
        return items;
    });
}

Result<void> PersistenceManager::persist(const PersistableMultiLevelHash& hash)
{
    if (auto saved = write([&](Database& db) { saveHash(db, hash); }); !saved) {
        return saved;
    }
    if (hash.type() != HashType::fileTopLevelContentHash || hash.location() != HashLocation::local) {
        return {};
    }
    auto item = fetchLocalItem(hash.itemIdentifier());
    if (!item) {
        return std::unexpected(item.error());
    }
    if (*item) {
        notify(**item);
    }
    return {};
}

Result<void> PersistenceManager::persist(const FileContentHashTree& tree)
{
    std::optional<LocalItem> item;
    return persistTree(tree, false, item);
}

Result<void> PersistenceManager::persist(const FileContentHashTree& tree, std::optional<LocalItem>& storedItem)
{
    return persistTree(tree, true, storedItem);
}

Result<void> PersistenceManager::persist(const FileContentHashTree& tree, const std::optional<BatchMark>& deletedAt)
{
    std::optional<LocalItem> item;
    // Nobody else writes while the batch runs: an unchanged mark means the
    // deletion would find what the last one left, nothing.
    const bool deleted = deletedAt && currentBatchMark(*this) == deletedAt;
    return persistTree(tree, false, item, deleted);
}

Result<void> PersistenceManager::persistTree(const FileContentHashTree& tree, bool readItem,
                                             std::optional<LocalItem>& storedItem, bool oldNodesDeleted)
{
    const FileContentHash& top = tree.topLevelHash();
    // The item is read in the same access, and only when someone is told or
    // the caller asks for it.
    const bool tellsDelegate = top.location() == HashLocation::local && delegate() != nullptr;
    readItem = readItem || tellsDelegate;
    std::optional<LocalItem> item;
    auto saved = write([&](Database& db) {
        // The old tree goes first: a shorter file leaves fewer levels and
        // blocks, and none of its old nodes may survive next to the new ones.
        // The same statements as when a file's hashes are deleted alone: the
        // list form ("type IN (?, ?)") cost twice the two of them for the usual
        // case of a file with nothing stored, and deleted the same rows in the
        // same order (partial nodes first, the top-level node last).
        if (!oldNodesDeleted) {
            deleteOwnFileContentHashes(db, top.itemIdentifier(), top.location());
        }
        for (const auto& node : tree.nodes()) {
            // Nothing of the file is left at these keys now: no update to try
            // first.
            db.insert(PersistableMultiLevelHash::databaseTableName, node.encode());
        }
        if (readItem) {
            item = localItemByIdentifier(db, top.itemIdentifier().string());
        }
    });
    if (!saved) {
        return saved;
    }
    if (item && tellsDelegate) {
        notify(*item);
    }
    storedItem = std::move(item);
    return {};
}

namespace {

// The multi-level insert of `rows` rows of `columns`.
std::string multiLevelInsertOfRows(const platform::DatabaseColumns& columns, std::size_t rows)
{
    std::vector<std::string_view> names;
    names.reserve(columns.size());
    for (const auto& column : columns) {
        names.emplace_back(column.first);
    }
    return insertOfRows(PersistableMultiLevelHash::databaseTableName, names, rows);
}

constexpr std::size_t longestMultiLevelInsert = 64;

bool sameColumnNames(const platform::DatabaseColumns& left, const platform::DatabaseColumns& right)
{
    return std::ranges::equal(left, right, [](const auto& a, const auto& b) { return a.first == b.first; });
}

} // namespace

Result<bool> PersistenceManager::persistAll(std::span<const FileContentHashTree* const> trees,
                                            std::vector<std::optional<LocalItem>>& storedItems)
{
    if (trees.empty()) {
        return false;
    }
    const HashLocation location = trees.front()->topLevelHash().location();
    // The nodes in the order the stores one by one insert them; all of one
    // set of columns, so that one statement text serves every run.
    std::vector<platform::DatabaseColumns> rows;
    std::vector<ItemIdentifier> identifiers;
    std::unordered_set<std::string> seen;
    identifiers.reserve(trees.size());
    for (const auto* tree : trees) {
        const auto& top = tree->topLevelHash();
        if (top.location() != location || !seen.insert(top.itemIdentifier().string()).second) {
            return false;
        }
        identifiers.push_back(top.itemIdentifier());
        for (const auto& node : tree->nodes()) {
            rows.push_back(node.encode());
            if (!sameColumnNames(rows.front(), rows.back())) {
                return false;
            }
        }
    }
    if (rows.empty()) {
        return false;
    }
    const bool tellsDelegate = location == HashLocation::local && delegate() != nullptr;
    std::vector<std::optional<LocalItem>> items(trees.size());
    auto saved = write([&](Database& db) {
        // A file with nodes stored has them deleted first by its own store,
        // which this form does not do: such a round is stored one by one.
        const std::string anyStored = "SELECT item_id FROM multi_level_hash WHERE lr = '" +
                                      std::string(toStoredString(location)) + "' AND item_id IN (";
        if (!rowsForIdentifiers(db, anyStored, identifiers).empty()) {
            return false;
        }
        const auto& columns = rows.front();
        forEachRowRun(db, rows.size(), 0, columns.size(), longestMultiLevelInsert,
                      [&](std::size_t begin, std::size_t length) {
                          platform::Statement statement = db.prepare(multiLevelInsertOfRows(columns, length));
                          int index = 0;
                          for (std::size_t row = begin; row < begin + length; ++row) {
                              for (const auto& column : rows[row]) {
                                  statement.bind(++index, column.second);
                              }
                          }
                          statement.execute();
                      });
        // Storing nodes changes no item: read after all the inserts, each
        // item is what its own store's read would find.
        const auto byIdentifier = localItemsBy(db, "id", identifiers);
        for (std::size_t index = 0; index < trees.size(); ++index) {
            if (const auto found = byIdentifier.find(identifiers[index].string()); found != byIdentifier.end()) {
                items[index] = found->second;
            }
        }
        return true;
    });
    if (!saved || !*saved) {
        return saved;
    }
    for (std::size_t index = 0; index < trees.size(); ++index) {
        if (items[index] && tellsDelegate) {
            notify(*items[index]);
        }
    }
    storedItems = std::move(items);
    return true;
}

Result<std::shared_ptr<DirectoryContentHash>> PersistenceManager::fetchDirectoryContentHash(const ItemIdentifier& identifier,
                                                                                            HashLocation location)
{
    return read([&](Database& db) {
        return fetchSingleLevel<DirectoryContentHash>(db, identifier, location, HashType::directoryContentHash);
    });
}

Result<std::shared_ptr<DirectoryMetaHash>> PersistenceManager::fetchDirectoryMetaHash(const ItemIdentifier& identifier,
                                                                                      HashLocation location)
{
    return read([&](Database& db) {
        return fetchSingleLevel<DirectoryMetaHash>(db, identifier, location, HashType::directoryMetaHash);
    });
}

Result<std::shared_ptr<FileMetaHash>> PersistenceManager::fetchFileMetaHash(const ItemIdentifier& identifier,
                                                                            HashLocation location)
{
    return read(
        [&](Database& db) { return fetchSingleLevel<FileMetaHash>(db, identifier, location, HashType::fileMetaHash); });
}

Result<std::shared_ptr<FileContentHash>> PersistenceManager::fetchTopLevelFileContentHash(const ItemIdentifier& forIdentifier,
                                                                                          HashLocation location)
{
    return read([&](Database& db) -> std::shared_ptr<FileContentHash> {
        auto row = db.fetchOne("SELECT * FROM multi_level_hash WHERE item_id = ? AND lr = ? AND type = ? LIMIT 1",
                               forIdentifier.string(), toStoredString(location),
                               toStoredString(HashType::fileTopLevelContentHash));
        return row ? FileContentHash::fromRow(*row) : nullptr;
    });
}

Result<std::shared_ptr<FileContentHash>> PersistenceManager::fetchFileContentHash(const ItemIdentifier& identifier,
                                                                                  HashLocation location,
                                                                                  std::int64_t level,
                                                                                  std::int64_t blockNumber)
{
    return read([&](Database& db) -> std::shared_ptr<FileContentHash> {
        auto row = db.fetchOne("SELECT * FROM multi_level_hash WHERE lr = ? AND item_id = ? AND level = ? AND block = ?",
                               toStoredString(location), identifier.string(), level, blockNumber);
        return row ? FileContentHash::fromRow(*row) : nullptr;
    });
}

Result<std::vector<std::shared_ptr<FileContentHash>>> PersistenceManager::fetchChildFileContentHashes(
    const ItemIdentifier& identifier, HashLocation location, std::int64_t level, std::int64_t forParentHashBlockNumber)
{
    return read([&](Database& db) {
        std::vector<std::shared_ptr<FileContentHash>> hashes;
        for (const auto& row : db.fetchAll("SELECT * FROM multi_level_hash WHERE item_id = ? AND lr = ? AND level = ? "
                                           "AND block >= ? AND block <= ?",
                                           identifier.string(), toStoredString(location), level,
                                           forParentHashBlockNumber * 256, forParentHashBlockNumber * 256 + 255)) {
            hashes.push_back(FileContentHash::fromRow(row));
        }
        return hashes;
    });
}

Result<std::int64_t> PersistenceManager::fetchCountForItemWithContentHash(const ItemIdentifier& forParentIdentifier)
{
    return read([&](Database& db) {
        return LocalItemTableDefinition::requestCountForFilesWithTopLevelContentHash(forParentIdentifier, db)
            .fetchValue<std::int64_t>()
            .value_or(0);
    });
}

Result<PersistenceManager::ChildContentHashCount> PersistenceManager::fetchChildContentHashCount(
    const ItemIdentifier& forParentIdentifier)
{
    return read([&](Database& db) {
        ChildContentHashCount count;
        if (const auto row =
                LocalItemTableDefinition::requestCountOfChildrenAndThoseWithContentHash(forParentIdentifier, db)
                    .fetchOne()) {
            count.children = row->get<std::int64_t>(0);
            count.withContentHash = row->get<std::int64_t>(1);
        }
        return count;
    });
}

Result<bool> PersistenceManager::fetchWhetherEveryChildHasContentHash(const ItemIdentifier& forParentIdentifier)
{
    return read([&](Database& db) {
        return LocalItemTableDefinition::requestWhetherAChildLacksContentHash(forParentIdentifier, db)
                   .fetchValue<std::int64_t>()
                   .value_or(0) == 0;
    });
}

Result<std::vector<LocalItem>> PersistenceManager::fetchFileLocalItemsWithoutContentHash(std::int64_t maxItemCount,
                                                                                         bool excludingMarkedForDeletation)
{
    return read([&](Database& db) {
        return localItemsFromRows(LocalItemTableDefinition::requestFilesWithoutTopLevelContentHash(
                                      maxItemCount, excludingMarkedForDeletation, db)
                                      .fetchAll());
    });
}

Result<void> PersistenceManager::deleteParentContentHashesAndNotify(const ItemIdentifier& fromItemIdentifier,
                                                                    HashLocation location)
{
    if (location == HashLocation::unknown) {
        return std::unexpected(
            SyncResolverError::unexpectedSituation("Cannot delete parentContentHashes for an .unknown location"));
    }
    auto deleted = write([&](Database& db) {
        return deleteStoredDirectoryContentHashes(db, ancestorsOf(db, location, fromItemIdentifier.string()), location);
    });
    if (!deleted) {
        return std::unexpected(deleted.error());
    }
    return notifyDirectoryContentHashesDeleted(*deleted, location);
}

Result<void> PersistenceManager::notifyDirectoryContentHashesDeleted(const std::vector<ItemIdentifier>& identifiers,
                                                                     HashLocation location)
{
    for (const auto& identifier : identifiers) {
        // The deleted rows name items of `location`; the badge belongs to the
        // local item, which for a remote ancestor is the one linked to it.
        auto item = location == HashLocation::local ? fetchLocalItem(identifier)
                                                    : fetchLocalItemForRemoteIdentifier(identifier);
        if (!item) {
            return std::unexpected(item.error());
        }
        if (*item) {
            notify(**item);
        }
    }
    return {};
}

Result<void> PersistenceManager::deleteFileContentHashes(const ItemIdentifier& itemIdentifier, HashLocation location,
                                                         bool deleteParentsContentHash)
{
    if (deleteParentsContentHash) {
        if (auto invalidated = deleteParentContentHashesAndNotify(itemIdentifier, location); !invalidated) {
            return invalidated;
        }
    }
    return write([&](Database& db) { deleteOwnFileContentHashes(db, itemIdentifier, location); });
}

Result<void> PersistenceManager::deleteLocalFileContentHashes(const std::vector<ItemIdentifier>& fileIdentifiers)
{
    struct Stored {
        std::vector<ItemIdentifier> files;
        std::vector<std::string> directories;
    };
    auto stored = read([&](Database& db) {
        // Which files have content hash rows, and the parent of each, are
        // read for the whole list in a few statements rather than two for
        // each file; the walks above the parents, which siblings share, go
        // on row by row.
        const auto values = identifierValues(fileIdentifiers);
        std::unordered_set<std::string> hashed;
        for (const auto& slice : parameterSlices(db,
                                                 {toStoredString(HashLocation::local),
                                                  toStoredString(HashType::filePartialContentHash),
                                                  toStoredString(HashType::fileTopLevelContentHash)},
                                                 values)) {
            for (const auto& row : db.prepare("SELECT DISTINCT item_id FROM multi_level_hash WHERE lr = ? AND type "
                                              "IN (?, ?) AND item_id IN (" + slice.inList + ")")
                                       .setArguments(slice.arguments)
                                       .fetchAll()) {
                hashed.insert(row.get<std::string>(0));
            }
        }
        std::unordered_map<std::string, std::optional<std::string>> parentOf;
        for (const auto& slice : parameterSlices(db, {}, values)) {
            for (const auto& row : db.prepare("SELECT id, parent_id FROM local_item WHERE id IN (" + slice.inList + ")")
                                       .setArguments(slice.arguments)
                                       .fetchAll()) {
                parentOf.emplace(row.get<std::string>(0), row.value(1).isNull()
                                                              ? std::optional<std::string>()
                                                              : std::optional(row.get<std::string>(1)));
            }
        }
        Stored found;
        AncestorDirectoryContentHashes ancestors(db);
        std::unordered_set<std::string> directories;
        for (const auto& identifier : fileIdentifiers) {
            if (hashed.contains(identifier.string())) {
                found.files.push_back(identifier);
            }
            const auto link = parentOf.find(identifier.string());
            for (const auto& directory :
                 ancestors.of(identifier.string(), link == parentOf.end()
                                                          ? std::nullopt
                                                          : std::optional<std::optional<std::string>>(link->second))) {
                if (directories.insert(directory).second) {
                    found.directories.push_back(directory);
                }
            }
        }
        return found;
    });
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (stored->files.empty() && stored->directories.empty()) {
        return {};
    }
    auto deleted = write([&](Database& db) {
        // The ancestors go first, as for a single file.
        auto directories = deleteStoredDirectoryContentHashes(db, stored->directories, HashLocation::local);
        for (const auto& identifier : stored->files) {
            deleteOwnFileContentHashes(db, identifier, HashLocation::local);
        }
        return directories;
    });
    if (!deleted) {
        return std::unexpected(deleted.error());
    }
    return notifyDirectoryContentHashesDeleted(*deleted, HashLocation::local);
}

Result<void> PersistenceManager::deleteDirectoryContentHashes(const ItemIdentifier& itemIdentifier, HashLocation location,
                                                              bool deleteParentsContentHash)
{
    auto deleted = write([&](Database& db) {
        db.execute("DELETE FROM single_level_hash WHERE item_id = ? AND type = ? AND lr = ?", itemIdentifier.string(),
                   toStoredString(HashType::directoryContentHash), toStoredString(location));
    });
    if (!deleted || !deleteParentsContentHash) {
        return deleted;
    }
    return deleteParentContentHashesAndNotify(itemIdentifier, location);
}

Result<void> PersistenceManager::deleteLocalDirectoryContentHashes(const ItemIdentifier& localIdentifier,
                                                                   bool includingParents)
{
    if (!includingParents) {
        return deleteDirectoryContentHashes(localIdentifier, HashLocation::local, false);
    }
    auto chain = fetchAllParentLocalIdentifiers(localIdentifier);
    if (!chain) {
        return std::unexpected(chain.error());
    }
    chain->push_back(localIdentifier);
    auto deleted = write([&](Database& db) {
        for (const auto& slice : parameterSlices(db,
                                                 {toStoredString(HashType::directoryContentHash),
                                                  toStoredString(HashLocation::local)},
                                                 identifierValues(*chain))) {
            db.executeWithArguments(
                "DELETE FROM single_level_hash WHERE type = ? AND lr = ? AND item_id IN (" + slice.inList + ")",
                slice.arguments);
        }
    });
    if (!deleted) {
        return deleted;
    }
    auto items = fetchLocalItems(*chain);
    if (!items) {
        return std::unexpected(items.error());
    }
    for (const auto& item : *items) {
        notify(item);
    }
    return {};
}

Result<void> PersistenceManager::deleteMetaHash(const ItemIdentifier& identifier, HashLocation location)
{
    return write([&](Database& db) {
        db.execute("DELETE FROM single_level_hash WHERE item_id = ? AND lr = ?", identifier.string(),
                   toStoredString(location));
    });
}

Result<void> PersistenceManager::deleteOrphanHashes()
{
    return write([](Database& db) {
        // Each deletion looks its item up for every hash row of its side; it
        // runs only when the merge of both identifier lists finds a hash
        // without its item (a deletion that deletes nothing changes nothing
        // and fires no trigger). In the same order as always, each probe
        // sees what its deletion would.
        const auto deleteWhenFound = [](platform::Statement probe, platform::Statement deletion) {
            if (probe.fetchOne()) {
                deletion.execute();
            }
        };
        deleteWhenFound(SingleLevelHashTableDefinition::requestFirstOrphanLocalHash(db),
                        SingleLevelHashTableDefinition::requestDeleteOrphanLocalHashes(db));
        deleteWhenFound(SingleLevelHashTableDefinition::requestFirstOrphanRemoteHash(db),
                        SingleLevelHashTableDefinition::requestDeleteOrphanRemoteHashes(db));
        deleteWhenFound(FileContentHashTableDefinition::requestFirstOrphanLocalHash(db),
                        FileContentHashTableDefinition::requestDeleteOrphanLocalHashes(db));
        deleteWhenFound(FileContentHashTableDefinition::requestFirstOrphanRemoteHash(db),
                        FileContentHashTableDefinition::requestDeleteOrphanRemoteHashes(db));
    });
}

} // namespace korvana::sync
