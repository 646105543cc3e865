/*
 * Keeps the tree of selective-sync nodes in memory and mirrors it in an SQLite file. Opening reads
 * the rows and repairs links that form no tree; nodes then change in memory until save() writes
 * the difference, while batch deletion removes rows at once. registered_ owns the live nodes,
 * pathIndex_ finds them by path, and deleted_ and removed_ hold nodes that have left the store but
 * wait for save() to unlink them. Public operations belong to the main queue. Without a usable
 * file the store still works in memory, and writing returns an error.
 */
#include <KorvanaAppCore/StoreController.h>

#include <KorvanaAppCore/AppLog.h>
#include <KorvanaAppCore/KvConfigurationProvider.h>

#include <KorvanaPlatform/MainThread.h>
#include <KorvanaPlatform/sqlite/DatabaseMigrator.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace korvana::app {

namespace {

using platform::Database;
using platform::DatabaseError;
using platform::DatabaseValue;

platform::LogChannel& nodeStoreLog()
{
    return AppLog::channel(AppLogChannel::selectiveSyncBrowser);
}

// An assert, so the rule is checked in debug builds and costs nothing where NDEBUG is defined.
void assertMainQueue()
{
    assert(platform::isMainThread() && "the selective-sync store belongs to the main queue");
}

// parent_id carries no foreign key, so a row may name a parent that does not exist; loadRows() has
// to cope with that.
constexpr std::string_view nodeStoreSchema = R"(
CREATE TABLE FileSystemNode (
    id INTEGER PRIMARY KEY,
    parent_id INTEGER,
    bookmarkData BLOB,
    cachedRelativePath TEXT,
    initialSyncState INTEGER NOT NULL DEFAULT -2,
    isCached INTEGER NOT NULL DEFAULT 0,
    syncState INTEGER NOT NULL DEFAULT 0,
    remoteIdentifier TEXT
);
CREATE INDEX FileSystemNode_cachedRelativePath ON FileSystemNode (cachedRelativePath);
CREATE INDEX FileSystemNode_parent_id ON FileSystemNode (parent_id);
)";

// The order is shared: loadRows() reads the values by position, 0 for id up to 7 for
// remoteIdentifier, and writeRows() binds its INSERT in the same order.
constexpr std::string_view nodeColumns =
    "id, parent_id, bookmarkData, cachedRelativePath, initialSyncState, isCached, syncState, remoteIdentifier";

/// Failures after which the file is no usable store and is moved aside: a
/// damaged or foreign file, or a table that is not ours. Busy, locked and
/// permission failures leave the file alone.
bool isUnusableStoreFile(const DatabaseError& error)
{
    switch (error.primaryCode()) {
    case DatabaseError::error:
    case DatabaseError::corrupt:
    case DatabaseError::constraint:
    case DatabaseError::mismatch:
    case 24: // SQLITE_FORMAT
    case DatabaseError::notADatabase: return true;
    default: return false;
    }
}

DatabaseError storeWithoutFileError()
{
    return DatabaseError(DatabaseError::misuse, "The selective-sync store has no file");
}

/// A stored 16-bit state; anything else in the column reads as `fallback`.
std::int16_t storedNodeState(const DatabaseValue& value, std::int16_t fallback)
{
    // The range is tested before the cast, which would otherwise change the number: 40000 is above
    // the 16-bit maximum of 32767 and gives the fallback. NULL and text give it too.
    if (const auto* number = std::get_if<std::int64_t>(&value.storage());
        number != nullptr && *number >= std::numeric_limits<std::int16_t>::min()
        && *number <= std::numeric_limits<std::int16_t>::max()) {
        return static_cast<std::int16_t>(*number);
    }
    return fallback;
}

std::optional<std::string> storedNodeText(const DatabaseValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value.storage())) {
        return *text;
    }
    return std::nullopt;
}

std::filesystem::path nodeStoreDataHome()
{
    // A relative or empty XDG_DATA_HOME is ignored. With HOME set to "/home/u" the result is then
    // "/home/u/.local/share", and without an absolute HOME it lies below "/tmp".
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
        return std::filesystem::path(data);
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && home[0] == '/' ? home : "/tmp") / ".local" / "share";
}

std::filesystem::path withSuffix(const std::filesystem::path& path, std::string_view suffix)
{
    auto result = path;
    // += appends to the file name itself, where / would start a new path component.
    result += std::string(suffix);
    return result;
}

// The database file itself, its write-ahead log and its shared memory file. They are moved or
// removed together, so that a new database does not meet the log of an old one.
constexpr std::string_view nodeFileCompanions[] = {"", "-wal", "-shm"};

} // namespace

std::filesystem::path StoreController::defaultStorePath(std::string_view appBundleIdentifier)
{
    return nodeStoreDataHome() / "korvana" / std::string(appBundleIdentifier) / std::string(storeFileName);
}

// Returns a store even when loading fails: the failure goes to the log and to the handler, and the
// store starts empty, with or without a file.
std::shared_ptr<StoreController> StoreController::open(std::filesystem::path path, LoadErrorHandler onLoadError)
{
    assertMainQueue();
    auto store = std::make_shared<StoreController>(PrivateTag{}, std::move(path));
    store->loadFromFile(onLoadError);
    return store;
}

// The handler matters in the first call, which opens the store; later calls ignore theirs.
StoreController& StoreController::shared(LoadErrorHandler onLoadError)
{
    // Kept for the life of the process and never destroyed: the store is not
    // closed while the process runs.
    static auto* const instance = new std::shared_ptr<StoreController>(
        open(defaultStorePath(KvConfigurationProvider::shared().infoValue("AppBundleIdentifier")),
             std::move(onLoadError)));
    return **instance;
}

StoreController::StoreController(PrivateTag, std::filesystem::path path)
    : path_(std::move(path))
{
}

StoreController::~StoreController()
{
    // Callers may hold nodes longer than the store lives. Clearing their store_ pointers here
    // keeps them from pointing at a destroyed object.
    forgetAllNodes();
    if (pool_) {
        (void)pool_->close();
    }
}

// The result tells whether the old files are gone, not whether a new one could be created. Nodes
// that callers still hold are cut off from the store.
bool StoreController::deleteStore()
{
    assertMainQueue();
    forgetAllNodes();
    // Closed before the files are removed, so that the old connection does not go on using them.
    if (pool_) {
        (void)pool_->close();
        pool_.reset();
    }
    bool removed = true;
    for (const auto suffix : nodeFileCompanions) {
        std::error_code failure;
        std::filesystem::remove(withSuffix(path_, suffix), failure);
        // A file that does not exist sets no error, so a missing companion does not count as a
        // failure.
        removed = removed && !failure;
    }
    try {
        openFreshFile();
    } catch (const DatabaseError& error) {
        nodeStoreLog().error("Cannot create the selective-sync store: " + error.description());
        pool_.reset();
    }
    return removed;
}

// Opens, checks and reads the file. On failure it returns to an empty store first and then decides
// by the kind of error whether the file stays or is moved aside for a new one.
void StoreController::loadFromFile(const LoadErrorHandler& onLoadError)
{
    try {
        openFreshFile();
        if (!pool_) {
            return;
        }
        auto check = pool_->read([](Database& db) { return db.fetchValue<std::string>("PRAGMA quick_check"); });
        if (!check) {
            throw check.error();
        }
        // quick_check answers with the single text "ok" for a sound file. Other text is turned
        // into a corruption error, so that it takes the path below that moves the file aside.
        if (check->value_or("") != "ok") {
            throw DatabaseError(DatabaseError::corrupt, "Integrity check failed: " + check->value_or(""));
        }
        loadRows();
    } catch (const DatabaseError& error) {
        nodeStoreLog().error("Cannot load the selective-sync store " + path_.string() + ": " + error.description());
        if (onLoadError) {
            onLoadError(error);
        }
        // The failure may come from any step, so nodes and pool are both cleared before the file
        // is touched.
        forgetAllNodes();
        if (pool_) {
            (void)pool_->close();
            pool_.reset();
        }
        // A busy file, for example, may be sound and in use elsewhere. It stays in place, and with
        // pool_ empty save() returns an error instead of writing.
        if (!isUnusableStoreFile(error)) {
            nodeStoreLog().error("The selective-sync store keeps its file and works in memory only");
            return;
        }
        for (const auto suffix : nodeFileCompanions) {
            std::error_code ignored;
            const auto from = withSuffix(path_, suffix);
            if (std::filesystem::exists(from, ignored)) {
                // The corrupt suffix goes before the companion suffix, so the moved log still
                // carries the moved database's name plus "-wal". Files set aside earlier under
                // that name are replaced.
                std::filesystem::rename(from, withSuffix(withSuffix(path_, corruptSuffix), suffix), ignored);
                if (ignored) {
                    // If the file cannot be moved it is deleted, since a new store needs the name.
                    std::filesystem::remove(from, ignored);
                }
            }
        }
        nodeStoreLog().error("Moved the unreadable selective-sync store aside to " +
                             withSuffix(path_, corruptSuffix).string() + "; starting with an empty store");
        try {
            // No rows are read this time: the file is expected to be new, and the nodes were
            // cleared above.
            openFreshFile();
        } catch (const DatabaseError& again) {
            nodeStoreLog().error("Cannot create the selective-sync store: " + again.description());
            pool_.reset();
        }
    }
}

// Throws DatabaseError when the file cannot be opened or migrated. pool_ may be set by then, so
// the callers reset it when they catch the error.
void StoreController::openFreshFile()
{
    std::error_code failure;
    const auto folder = path_.parent_path();
    // The folder is restricted to its owner just when it is created here; an existing folder keeps
    // its permissions.
    if (!folder.empty() && !std::filesystem::exists(folder, failure)) {
        std::filesystem::create_directories(folder, failure);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, failure);
    }
    platform::DatabaseConfiguration configuration;
    configuration.maximumReaderCount = 1;
    auto pool = platform::DatabasePool::open(path_, configuration);
    if (!pool) {
        throw pool.error();
    }
    pool_ = *pool;
    // The file is limited to reading and writing by its owner. A failure to set this is ignored
    // and the store is used all the same.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 failure);
    platform::DatabaseMigrator migrator;
    migrator.registerMigration("1-file-system-node", [](Database& db) { db.execute(nodeStoreSchema); });
    if (auto migrated = migrator.migrate(*pool_); !migrated) {
        throw migrated.error();
    }
}

// Expects an empty store. It builds one node per row, then resolves parent ids to positions in
// `nodes`, then cuts cycles, and links and registers the nodes at the end. Until then the tree
// exists just as indexes, so a bad link never becomes a pointer. Throws DatabaseError when the
// rows cannot be read.
void StoreController::loadRows()
{
    auto rows = pool_->read([](Database& db) {
        return db.fetchAll("SELECT " + std::string(nodeColumns) + " FROM FileSystemNode ORDER BY id");
    });
    if (!rows) {
        throw rows.error();
    }
    // Marks "no parent" in parentIndex; it is no valid position in `nodes`.
    constexpr auto none = std::numeric_limits<std::size_t>::max();
    std::vector<Pointer> nodes;
    nodes.reserve(rows->size());
    std::vector<std::optional<std::int64_t>> parentIdentifiers;
    parentIdentifiers.reserve(rows->size());
    std::unordered_map<std::int64_t, std::size_t> indexOfIdentifier;
    for (const auto& row : *rows) {
        const auto& values = row.values();
        auto node = FileSystemNode::make();
        const auto identifier = values[0].as<std::int64_t>();
        node->storedIdentifier_ = identifier;
        // NULL, or a value that is no integer, means no parent.
        if (const auto* parent = std::get_if<std::int64_t>(&values[1].storage())) {
            parentIdentifiers.emplace_back(*parent);
        } else {
            parentIdentifiers.emplace_back();
        }
        if (const auto* blob = std::get_if<DatabaseValue::Blob>(&values[2].storage())) {
            node->bookmarkData_ = *blob;
        }
        node->cachedRelativePath_ = storedNodeText(values[3]);
        node->initialSyncState_ = storedNodeState(values[4], FileSystemNode::noBaseline);
        node->isCached_ = storedNodeState(values[5], 0) != 0;
        node->syncState_ = storedNodeState(values[6], FileSystemNode::defaultSyncState);
        node->remoteIdentifier_ = storedNodeText(values[7]);
        indexOfIdentifier.emplace(identifier, nodes.size());
        nodes.push_back(std::move(node));
    }

    // The file may hold anything: resolve parents by row, then break links
    // that make no tree. Every walk here is a loop over the rows.
    std::size_t missingParents = 0;
    std::size_t rootsWithParent = 0;
    std::size_t cycles = 0;
    std::vector<std::size_t> parentIndex(nodes.size(), none);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (!parentIdentifiers[i]) {
            continue;
        }
        const auto found = indexOfIdentifier.find(*parentIdentifiers[i]);
        if (found == indexOfIdentifier.end()) {
            ++missingParents;
            // Marked as updated, here and in the next two cases, so that the next save() writes
            // the row with a NULL parent and the repair lasts.
            nodes[i]->isUpdated_ = true;
        } else if (found->second == i) {
            ++cycles;
            nodes[i]->isUpdated_ = true;
        } else if (nodes[i]->cachedRelativePath_ == rootPath) {
            // The root path must stand at the top of the tree, so its parent link is dropped even
            // though that parent exists.
            ++rootsWithParent;
            nodes[i]->isUpdated_ = true;
        } else {
            parentIndex[i] = found->second;
        }
    }
    // 0: not seen, 1: on the chain being followed, 2: done.
    std::vector<std::uint8_t> seen(nodes.size(), 0);
    std::vector<std::size_t> chain;
    // Follows the parents from each row not yet seen. If row 0 has parent 1, 1 has 2 and 2 has 0,
    // the chain is 0, 1, 2 and comes back to 0, which is still marked 1. Row 2 then loses its
    // parent, and 0 below 1 below 2 remains.
    for (std::size_t start = 0; start < nodes.size(); ++start) {
        chain.clear();
        auto at = start;
        while (at != none && seen[at] == 0) {
            seen[at] = 1;
            chain.push_back(at);
            at = parentIndex[at];
        }
        if (at != none && seen[at] == 1) {
            // The last node of the chain leads back into the chain.
            parentIndex[chain.back()] = none;
            nodes[chain.back()]->isUpdated_ = true;
            ++cycles;
        }
        for (const auto index : chain) {
            // Later walks stop at a finished row, so each row is followed once and the time stays
            // linear in their number.
            seen[index] = 2;
        }
    }
    std::size_t parentless = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto& node = nodes[i];
        if (parentIndex[i] != none) {
            // The link down to a child owns it and the link up is weak, so a parent and its child
            // do not keep each other alive. Children are added in the order of their ids.
            node->parent_ = nodes[parentIndex[i]];
            nodes[parentIndex[i]]->children_.push_back(node);
        } else if (node->cachedRelativePath_ != rootPath) {
            // Includes the nodes whose link was dropped above, so one bad row can appear in two of
            // the logged counts.
            ++parentless;
        }
        node->store_ = this;
        registerNode(node);
    }
    std::size_t duplicatedPaths = 0;
    for (const auto& [path, holders] : pathIndex_) {
        duplicatedPaths += holders.size() > 1 ? 1 : 0;
    }
    if (missingParents + rootsWithParent + cycles + parentless + duplicatedPaths > 0) {
        nodeStoreLog().error(
            "The selective-sync store " + path_.string() + " holds no clean tree: " + std::to_string(missingParents) +
            " nodes with an unknown parent, " + std::to_string(rootsWithParent) + " root nodes with a parent, " +
            std::to_string(cycles) + " parent cycles (broken), " + std::to_string(parentless) +
            " nodes without a parent, " + std::to_string(duplicatedPaths) + " paths held by several nodes");
    }
    nodeStoreLog().debug("Loaded " + std::to_string(nodes.size()) + " selective-sync nodes");
}

void StoreController::registerNode(const Pointer& node)
{
    // registered_ holds the owning reference, while pathIndex_ holds raw pointers. A node
    // therefore has to enter and leave both together.
    registered_.emplace(node.get(), node);
    indexPath(node.get());
}

void StoreController::unregisterNode(FileSystemNode* node)
{
    // Comes before the erase below, which may release the last reference to the node.
    unindexPath(node);
    node->store_ = nullptr;
    registered_.erase(node);
}

void StoreController::indexPath(FileSystemNode* node)
{
    if (node->cachedRelativePath_) {
        pathIndex_[*node->cachedRelativePath_].push_back(node);
    }
}

void StoreController::unindexPath(FileSystemNode* node)
{
    if (!node->cachedRelativePath_) {
        return;
    }
    const auto found = pathIndex_.find(*node->cachedRelativePath_);
    if (found == pathIndex_.end()) {
        return;
    }
    // Keeps the order of the other holders, so the one indexed earliest remains the answer of
    // firstNodeWithPath().
    std::erase(found->second, node);
    if (found->second.empty()) {
        pathIndex_.erase(found);
    }
}

// Must run while the node still has its old path, because that is where unindexPath() looks for
// it. The node's own field is not changed here.
void StoreController::nodePathChanging(FileSystemNode* node, const std::optional<std::string>& newPath)
{
    unindexPath(node);
    if (newPath) {
        pathIndex_[*newPath].push_back(node);
    }
}

void StoreController::nodeChanged(FileSystemNode* node)
{
    // A node without an identifier has no row yet; save() inserts it whole, so it needs no mark.
    if (node->storedIdentifier_) {
        node->isUpdated_ = true;
    }
}

// Drops the nodes, saved or not, and leaves the file alone. Nodes that callers still hold lose
// their parent, children and store.
void StoreController::forgetAllNodes()
{
    std::vector<Pointer> work;
    // The references are copied first, so that clearing the containers below destroys no node
    // while it is still linked.
    work.reserve(registered_.size() + deleted_.size() + removed_.size());
    for (auto& [raw, node] : registered_) {
        work.push_back(node);
    }
    work.insert(work.end(), deleted_.begin(), deleted_.end());
    work.insert(work.end(), removed_.begin(), removed_.end());
    registered_.clear();
    pathIndex_.clear();
    deleted_.clear();
    removed_.clear();
    // Unlink without recursion: a deep tree must not destroy itself node by
    // node through its children.
    std::unordered_set<FileSystemNode*> visited;
    while (!work.empty()) {
        auto node = std::move(work.back());
        work.pop_back();
        // A node comes up more than once, from registered_ and again as the child of its parent.
        if (!visited.insert(node.get()).second) {
            continue;
        }
        for (auto& child : node->children_) {
            // Moving the children into the work list empties their parent before it is released,
            // so each destructor has no subtree left to descend into.
            work.push_back(std::move(child));
        }
        node->children_.clear();
        node->sortedChildren_.reset();
        node->parent_.reset();
        node->store_ = nullptr;
    }
}

// The new node has no row, and gets one at the next save() or saveInsertedNodes().
FileSystemNode::Pointer StoreController::insertNode()
{
    assertMainQueue();
    auto node = FileSystemNode::make();
    node->store_ = this;
    // Lets writeRows() restore the order of creation, which iterating over registered_ does not
    // give.
    node->insertSequence_ = nextInsertSequence_++;
    registerNode(node);
    return node;
}

// Takes the node out of the tree and the indexes at once; its row goes with the next save().
// Descendants stay linked to it and registered until then. Null, or a node that is not in this
// store, is ignored.
void StoreController::deleteObject(const Pointer& given)
{
    assertMainQueue();
    // A copy: `given` may be the store's own reference, which goes below.
    const Pointer node = given;
    if (!node || node->store_ != this) {
        return;
    }
    if (auto parent = node->parent_.lock()) {
        parent->removeChild(node.get());
        node->parent_.reset();
    }
    unregisterNode(node.get());
    node->isDeleted_ = true;
    deleted_.push_back(node);
}

// Nodes in removed_ do not count, because batchDeleteStoredNodes() has already deleted their rows.
bool StoreController::hasChanges() const noexcept
{
    if (!deleted_.empty()) {
        return true;
    }
    return std::any_of(registered_.begin(), registered_.end(),
                       [](const auto& entry) { return entry.first->isInserted() || entry.first->isUpdated_; });
}

// Gathers deleted subtrees, new nodes and changed nodes, writes them through writeRows(), and
// unlinks the departed nodes after that succeeded. If the write fails, deleted_ and the marks on
// the nodes stay, so a later call tries again.
std::expected<void, DatabaseError> StoreController::save()
{
    assertMainQueue();
    if (!pool_) {
        return std::unexpected(storeWithoutFileError());
    }
    // A deleted node takes the descendants still linked to it along.
    std::vector<Pointer> doomed;
    {
        std::unordered_set<FileSystemNode*> visited;
        std::vector<Pointer> work(deleted_.begin(), deleted_.end());
        while (!work.empty()) {
            auto node = std::move(work.back());
            work.pop_back();
            if (!visited.insert(node.get()).second) {
                continue;
            }
            for (const auto& child : node->children_) {
                if (child->store_ == this) {
                    unregisterNode(child.get());
                    child->isDeleted_ = true;
                }
                // Also true for a child that an earlier save() unregistered before its write
                // failed. Following the mark and not just the registration lets the next attempt
                // find the whole subtree again.
                if (child->isDeleted_) {
                    work.push_back(child);
                }
            }
            doomed.push_back(std::move(node));
        }
    }
    std::vector<FileSystemNode*> inserted;
    std::vector<FileSystemNode*> updated;
    for (const auto& [raw, node] : registered_) {
        // The missing identifier decides first, so a node goes into one list and is never both
        // inserted and updated.
        if (!raw->storedIdentifier_) {
            inserted.push_back(raw);
        } else if (raw->isUpdated_) {
            updated.push_back(raw);
        }
    }
    if (auto written = writeRows(doomed, std::move(inserted), updated); !written) {
        return written;
    }
    // Deleted and batch-removed nodes leave the tree for good now.
    for (auto& gone : {std::ref(doomed), std::ref(removed_)}) {
        for (const auto& node : gone.get()) {
            if (auto parent = node->parent_.lock()) {
                parent->removeChild(node.get());
            }
            for (const auto& child : node->children_) {
                // A child that was kept while its parent was removed in a batch becomes parentless
                // here.
                child->parent_.reset();
            }
            node->children_.clear();
            node->sortedChildren_.reset();
            node->parent_.reset();
            // The row is gone, so a node that a caller still holds no longer names it.
            node->storedIdentifier_.reset();
        }
    }
    deleted_.clear();
    removed_.clear();
    return {};
}

// Deletes first, then inserts, then updates. Identifiers and marks in memory change just when the
// whole write has succeeded, so a failed write leaves the nodes as they were.
std::expected<void, DatabaseError> StoreController::writeRows(const std::vector<Pointer>& doomed,
                                                               std::vector<FileSystemNode*> inserted,
                                                               const std::vector<FileSystemNode*>& updated)
{
    std::sort(inserted.begin(), inserted.end(),
              [](const FileSystemNode* lhs, const FileSystemNode* rhs) { return lhs->insertSequence_ < rhs->insertSequence_; });
    std::unordered_map<const FileSystemNode*, std::int64_t> newIdentifiers;
    auto written = pool_->write([&](Database& db) {
        // Starts with an empty map, so identifiers from an earlier run of this closure cannot mix
        // with new ones.
        newIdentifiers.clear();
        auto remove = db.prepare("DELETE FROM FileSystemNode WHERE id = ?");
        for (const auto& node : doomed) {
            // A node created and deleted between two saves never had a row.
            if (node->storedIdentifier_) {
                remove.arguments(*node->storedIdentifier_).execute();
            }
        }
        // New identifiers follow the highest one left after the deletions: with a maximum of 7,
        // two new nodes get 8 and 9, and an empty table starts at 1.
        auto next = db.fetchValue<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM FileSystemNode").value_or(0);
        for (const auto* node : inserted) {
            // All identifiers are given out before the first INSERT, so a child can name its
            // parent even when the parent was created later and its row comes after.
            newIdentifiers.emplace(node, ++next);
        }
        const auto parentIdentifier = [&](const FileSystemNode* node) -> std::optional<std::int64_t> {
            const auto parent = node->parent_.lock();
            // A parent that has left this store is written as NULL.
            if (!parent || parent->store_ != this) {
                return std::nullopt;
            }
            if (parent->storedIdentifier_) {
                return parent->storedIdentifier_;
            }
            // A new parent has to be part of the same write; otherwise at() throws.
            // saveInsertedNodes() adds new ancestors for this reason.
            return newIdentifiers.at(parent.get());
        };
        auto insert = db.prepare("INSERT INTO FileSystemNode (" + std::string(nodeColumns) +
                                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        for (const auto* node : inserted) {
            insert
                .arguments(newIdentifiers.at(node), parentIdentifier(node), node->bookmarkData_,
                           node->cachedRelativePath_, node->initialSyncState_, node->isCached_, node->syncState_,
                           node->remoteIdentifier_)
                .execute();
        }
        auto update = db.prepare("UPDATE FileSystemNode SET parent_id = ?, bookmarkData = ?, cachedRelativePath = ?, "
                                 "initialSyncState = ?, isCached = ?, syncState = ?, remoteIdentifier = ? WHERE id = ?");
        for (const auto* node : updated) {
            update
                .arguments(parentIdentifier(node), node->bookmarkData_, node->cachedRelativePath_,
                           node->initialSyncState_, node->isCached_, node->syncState_, node->remoteIdentifier_,
                           *node->storedIdentifier_)
                .execute();
        }
    });
    if (!written) {
        nodeStoreLog().error("Cannot save the selective-sync store: " + written.error().description());
        return std::unexpected(written.error());
    }
    for (auto* node : inserted) {
        node->storedIdentifier_ = newIdentifiers.at(node);
        node->isUpdated_ = false;
    }
    for (auto* node : updated) {
        node->isUpdated_ = false;
    }
    return {};
}

// Writes the given new nodes and leaves pending deletions and updates for save(). Nodes that
// already have a row are skipped.
std::expected<void, DatabaseError> StoreController::saveInsertedNodes(const std::vector<Pointer>& nodes)
{
    assertMainQueue();
    if (!pool_) {
        return std::unexpected(storeWithoutFileError());
    }
    // The new nodes and the new ancestors they hang from: a row needs its
    // parent's row.
    std::unordered_set<FileSystemNode*> seen;
    std::vector<FileSystemNode*> inserted;
    for (const auto& node : nodes) {
        // Climbs until it meets a stored node, a node outside this store or the top. If new nodes
        // b and c hang from a new node a, b brings a along, and the climb from c stops at a, whose
        // ancestors were already gathered.
        for (auto at = node; at && at->isInserted() && at->store_ == this; at = at->parent_.lock()) {
            if (!seen.insert(at.get()).second) {
                break;
            }
            inserted.push_back(at.get());
        }
    }
    if (inserted.empty()) {
        return {};
    }
    return writeRows({}, std::move(inserted), {});
}

// Throws away unsaved changes and reads the file again into new node objects; those that callers
// hold from before no longer belong to the store. Without a file it leaves the store empty.
void StoreController::reset()
{
    assertMainQueue();
    forgetAllNodes();
    if (!pool_) {
        return;
    }
    try {
        loadRows();
    } catch (const DatabaseError& error) {
        nodeStoreLog().error("Cannot read the selective-sync store again: " + error.description());
        // Makes sure that a failed read leaves an empty store and not part of a tree.
        forgetAllNodes();
    }
}

// Deletes rows at once and then takes the matching nodes out of memory. No list deletes all rows;
// a list keeps the rows with its paths, so an empty one deletes all of them too. With "a" in the
// list, row "a" stays, while row "b" and a row without a path go. Nodes not yet saved have no row
// and are not touched.
std::expected<void, DatabaseError> StoreController::batchDeleteStoredNodes(
    const std::optional<std::vector<std::string>>& keptPaths)
{
    assertMainQueue();
    if (!pool_) {
        return std::unexpected(storeWithoutFileError());
    }
    auto removedRows = pool_->write([&](Database& db) {
        if (!keptPaths) {
            auto identifiers = db.fetchValues<std::int64_t>("SELECT id FROM FileSystemNode");
            db.execute("DELETE FROM FileSystemNode");
            return identifiers;
        }
        // The kept paths go through a table of the connection: a list may
        // be longer than a statement's parameters allow.
        db.execute("CREATE TEMP TABLE IF NOT EXISTS keptNodePaths (path TEXT)");
        // The temporary table lives as long as the connection, so paths left by an earlier call
        // are cleared first.
        db.execute("DELETE FROM temp.keptNodePaths");
        auto keep = db.prepare("INSERT INTO temp.keptNodePaths (path) VALUES (?)");
        for (const auto& path : *keptPaths) {
            keep.arguments(path).execute();
        }
        // In SQL, NOT IN is never true when the compared value or an entry of the set is NULL.
        // Rows without a path therefore get a test of their own, and NULL paths are kept out of
        // the set.
        constexpr std::string_view notKept =
            " FROM FileSystemNode WHERE cachedRelativePath IS NULL"
            " OR cachedRelativePath NOT IN (SELECT path FROM temp.keptNodePaths WHERE path IS NOT NULL)";
        // Read before the DELETE, which uses the same condition, because memory is matched by
        // these identifiers afterwards.
        auto identifiers = db.fetchValues<std::int64_t>("SELECT id" + std::string(notKept));
        db.execute("DELETE" + std::string(notKept));
        db.execute("DELETE FROM temp.keptNodePaths");
        return identifiers;
    });
    if (!removedRows) {
        return std::unexpected(removedRows.error());
    }
    const std::unordered_set<std::int64_t> gone(removedRows->begin(), removedRows->end());
    std::vector<Pointer> hit;
    // Gathered first and unregistered in a second loop, since unregistering erases from the
    // container being walked.
    for (const auto& [raw, node] : registered_) {
        if (raw->storedIdentifier_ && gone.contains(*raw->storedIdentifier_)) {
            hit.push_back(node);
        }
    }
    for (const auto& node : hit) {
        if (auto parent = node->parent_.lock()) {
            parent->removeChild(node.get());
            node->parent_.reset();
        }
        unregisterNode(node.get());
        node->isUpdated_ = false;
        // Kept until the next save(), which unlinks the node's children and clears its identifier.
        removed_.push_back(node);
    }
    return {};
}

std::vector<FileSystemNode::Pointer> StoreController::allNodes() const
{
    assertMainQueue();
    std::vector<Pointer> nodes;
    nodes.reserve(registered_.size());
    for (const auto& [raw, node] : registered_) {
        nodes.push_back(node);
    }
    return nodes;
}

void StoreController::fetchNode(std::string_view relativePath, const std::function<void(Pointer)>& completion)
{
    nodeForRelativePath(relativePath, completion);
}

// When several nodes hold the path, the one indexed first is returned.
FileSystemNode::Pointer StoreController::firstNodeWithPath(std::string_view path) const
{
    const auto found = pathIndex_.find(std::string(path));
    if (found == pathIndex_.end() || found->second.empty()) {
        return nullptr;
    }
    // An indexed node must be registered as well; at() would throw if the two had come apart.
    return registered_.at(found->second.front());
}

// Calls the completion before returning, exactly once on either path, with null for an unknown
// path.
void StoreController::nodeForRelativePath(std::string_view relativePath, const std::function<void(Pointer)>& completion)
{
    assertMainQueue();
    if (auto node = firstNodeWithPath(relativePath)) {
        completion(std::move(node));
        return;
    }
    nodeStoreLog().error("Unknown local node for path: " + std::string(relativePath));
    completion(nullptr);
}

FileSystemNode::Pointer StoreController::storedRootNode() const
{
    assertMainQueue();
    return firstNodeWithPath(rootPath);
}

// `unfiltered` counts all registered nodes, `total` leaves out those with the root path. For a
// root with children in the states 1, 0 and -1 the result is 4 unfiltered, 3 in total, and one
// each on, off and mixed.
std::optional<SelectiveSyncStatistics> StoreController::selectiveSyncStatistics() const
{
    assertMainQueue();
    SelectiveSyncStatistics statistics;
    for (const auto& [raw, node] : registered_) {
        ++statistics.unfiltered;
        if (raw->cachedRelativePath_ == rootPath) {
            continue;
        }
        ++statistics.total;
        switch (raw->syncState_) {
        case 1: ++statistics.on; break;
        case 0: ++statistics.off; break;
        case -1: ++statistics.mixed; break;
        // A state outside these three still counts in `total`, so the three need not add up to it.
        default: break;
        }
    }
    return statistics;
}

bool StoreController::hasSelectionChanges() const
{
    assertMainQueue();
    return std::any_of(registered_.begin(), registered_.end(), [](const auto& entry) {
        const auto* node = entry.first;
        // A node without a baseline has nothing to compare with, so it is not taken for a change
        // of the selection.
        return node->initialSyncState_ != node->syncState_ && node->initialSyncState_ != FileSystemNode::noBaseline;
    });
}

void StoreController::resetStore()
{
    resetSelectiveSyncItems();
}

void StoreController::resetSelectiveSyncItems()
{
    assertMainQueue();
    auto done = batchDeleteStoredNodes();
    // save() runs just after a successful deletion. It unlinks the nodes taken out, and also
    // writes changes still pending on other nodes, such as new ones without a row.
    if (done) {
        done = save();
    }
    if (!done) {
        nodeStoreLog().error("Cannot reset Selective Sync subscription items: " + done.error().description());
    }
}

std::int64_t StoreController::childCount(const FileSystemNode& node, std::int16_t syncState)
{
    // Counts direct children alone, not deeper descendants.
    return std::count_if(node.children().begin(), node.children().end(),
                         [syncState](const Pointer& child) { return child->syncState() == syncState; });
}

// Works upwards from the node, because the state set on one parent is what the next one counts
// among its children. The node itself is not changed.
void StoreController::updateParentSyncStates(const FileSystemNode& node)
{
    assertMainQueue();
    for (auto parent = node.parent(); parent; parent = parent->parent()) {
        if (parent->children().empty()) {
            // Ends the whole climb, so ancestors further up keep their states.
            return;
        }
        if (parent->cachedRelativePath() == rootPath) {
            // The root is set to mixed whatever its children hold.
            parent->setSyncState(-1);
        } else {
            const auto allOn =
                childCount(*parent, 1) == static_cast<std::int64_t>(parent->children().size());
            // Children in the states 1 and 1 give 1; children in 1 and 0 give -1.
            parent->setSyncState(allOn ? 1 : -1);
        }
    }
}

void StoreController::updateChildSyncStates(const FileSystemNode& node)
{
    assertMainQueue();
    // Depth first with a stack of its own: trees may be deeper than the
    // thread's stack would allow for recursion.
    std::vector<const FileSystemNode*> work{&node};
    while (!work.empty()) {
        const auto* parent = work.back();
        work.pop_back();
        // Mixed is not handed down: below a node at -1 the descendants are set to 0, while 1 and 0
        // are passed on as they are.
        const auto state = parent->syncState() == -1 ? std::int16_t{0} : parent->syncState();
        const auto& children = parent->children();
        // Goes backwards because the stack returns the last entry first, so children are visited
        // in their own order. A child gets its state before it is pushed, and that state is what
        // its own children receive.
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            (*child)->setSyncState(state);
            work.push_back(child->get());
        }
    }
}

} // namespace korvana::app
