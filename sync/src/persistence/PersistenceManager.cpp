// Opening the sync database: the pool registry, migrations, the recursive
// trigger switch and the recovery of a corrupt file.

#include <KorvanaSync/persistence/PersistenceBatch.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include "persistence/PersistenceMigrator.h"
#include "persistence/StoreSupport.h"
#include "persistence/TableDefinitions.h"

#include <KorvanaSync/core/SyncLog.h>

#include <KorvanaCommon/Sha1.h>
#include <KorvanaPlatform/sqlite/DatabaseBatch.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvana::sync {

namespace {

using persistence_detail::databaseError;

/// The pools opened in this process, by file path. A pool stays open until the
/// process ends (or its account is removed), shared by every manager.
struct PoolRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<platform::DatabasePool>> pools;
};

PoolRegistry& registry()
{
    static PoolRegistry instance;
    return instance;
}

std::expected<std::shared_ptr<platform::DatabasePool>, platform::DatabaseError> openDatabase(
    const std::filesystem::path& path, const platform::DatabaseConfiguration& configuration)
{
    auto pool = platform::DatabasePool::open(path, configuration);
    if (!pool) {
        return std::unexpected(pool.error());
    }
    auto fail = [&](const platform::DatabaseError& error)
        -> std::expected<std::shared_ptr<platform::DatabasePool>, platform::DatabaseError> {
        (void)(*pool)->close();
        return std::unexpected(error);
    };
    if (auto migrated = persistence_detail::PersistenceMigrator::perform(**pool); !migrated) {
        return fail(migrated.error());
    }
    auto switched = (*pool)->writeWithoutTransaction([](platform::Database& db) {
        const auto recursive = db.fetchValue<bool>("PRAGMA recursive_triggers");
        if (recursive && !*recursive) {
            db.execute("PRAGMA recursive_triggers = true");
        }
        persistence_detail::NonReadableItemTableDefinition::ensureParentIndex(db);
    });
    if (!switched) {
        return fail(switched.error());
    }
    return std::move(*pool);
}

/// Deletes every entry below `directory` whose name contains `fileName` (the
/// database file, its write-ahead log and shared-memory files, and copies of
/// them). Symbolic links are removed, never followed. False when the folder
/// cannot be listed.
bool deleteDatabaseFiles(const std::filesystem::path& directory, const std::string& fileName)
{
    std::error_code error;
    std::vector<std::filesystem::path> matches;
    std::filesystem::recursive_directory_iterator iterator(directory, error);
    if (error) {
        return false;
    }
    for (const std::filesystem::recursive_directory_iterator end; iterator != end; iterator.increment(error)) {
        if (error) {
            return false;
        }
        if (iterator->path().filename().string().find(fileName) != std::string::npos) {
            matches.push_back(iterator->path());
        }
    }
    for (const auto& match : matches) {
        std::error_code ignored;
        std::filesystem::remove_all(match, ignored); // a failure is left to the second opening
    }
    return true;
}

/// The changed items a batch of the calling thread tells about after its
/// commit, with the delegate to tell. An item changed several times in one
/// batch is told once, at the place of its first change, with its latest
/// state: what the delegate derives from it is read at the batch's end.
struct BatchNotifications {
    const platform::DatabasePool* pool = nullptr;
    /// Tells this batch from every other one of the process.
    std::uint64_t serial = 0;
    std::vector<std::pair<std::shared_ptr<PersistenceManagerDelegate>, LocalItem>> pending;
    std::unordered_map<std::string, std::size_t> placeOfItem;
    // Work held back until the batch has ended (`performAfterBatch`).
    std::vector<std::function<void()>> afterEnd;
    // The hash change journal was found whole and current in this batch.
    bool journalChecked = false;
    // The batch's writes known to be confined to the rows of some items, by
    // the mark they started at (`confinedWriteAfter`).
    std::unordered_map<std::int64_t, ConfinedBatchWrite> confinedWrites;

    void add(std::shared_ptr<PersistenceManagerDelegate> target, const LocalItem& item)
    {
        const auto [place, isNew] = placeOfItem.try_emplace(item.identifier().string(), pending.size());
        if (!isNew && pending[place->second].first == target) {
            pending[place->second].second = item;
            return;
        }
        if (!isNew) {
            place->second = pending.size();
        }
        pending.emplace_back(std::move(target), item);
    }
};
thread_local BatchNotifications* batchOfThisThread = nullptr;
std::atomic<std::uint64_t> lastBatchSerial{0};

} // namespace

platform::DatabaseConfiguration PersistenceManager::defaultConfiguration()
{
    platform::DatabaseConfiguration settings;
    settings.maximumReaderCount = 2;
    settings.readerQoS = platform::QualityOfService::userInitiated;
    return settings;
}

common::Result<std::filesystem::path, SyncResolverError> PersistenceManager::databasePath(
    const std::filesystem::path& databaseDirectory, std::string_view accountIdentifier)
{
    std::error_code error;
    if (!std::filesystem::is_directory(databaseDirectory, error)) {
        std::filesystem::create_directories(databaseDirectory.parent_path(), error);
        if (::mkdir(databaseDirectory.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(SyncResolverError::databaseError(
                fmt::format("Cannot create the database directory {}: {}", databaseDirectory.string(),
                            std::strerror(errno))));
        }
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (const std::uint8_t byte : common::sha1Bytes(accountIdentifier)) {
        name += digits[byte >> 4U];
        name += digits[byte & 0x0FU];
    }
    return databaseDirectory / (name + ".sqlite");
}

common::Result<std::shared_ptr<PersistenceManager>, SyncResolverError> PersistenceManager::make(
    const std::filesystem::path& path, const platform::DatabaseConfiguration& configuration,
    std::weak_ptr<PersistenceManagerDelegate> delegate)
{
    auto& pools = registry();
    const std::lock_guard lock(pools.mutex);
    const std::string key = path.string();
    if (const auto found = pools.pools.find(key); found != pools.pools.end()) {
        return std::make_shared<PersistenceManager>(PrivateTag{}, found->second, std::move(delegate));
    }
    auto opened = openDatabase(path, configuration);
    if (!opened) {
        const platform::DatabaseError& error = opened.error();
        SyncLog::persistence()->error("Caught error while opening database at path {}: {}", key, error.description());
        if (error.primaryCode() != platform::DatabaseError::corrupt) {
            return std::unexpected(databaseError(error));
        }
        const std::filesystem::path directory = path.parent_path();
        if (!deleteDatabaseFiles(directory, path.filename().string())) {
            return std::unexpected(SyncResolverError::notFoundOnFileSystem(directory));
        }
        opened = openDatabase(path, configuration);
        if (!opened) {
            return std::unexpected(databaseError(opened.error()));
        }
    }
    pools.pools.emplace(key, *opened);
    return std::make_shared<PersistenceManager>(PrivateTag{}, std::move(*opened), std::move(delegate));
}

void PersistenceManager::closeDatabase(const std::filesystem::path& path)
{
    std::shared_ptr<platform::DatabasePool> pool;
    {
        auto& pools = registry();
        const std::lock_guard lock(pools.mutex);
        const auto found = pools.pools.find(path.string());
        if (found == pools.pools.end()) {
            return;
        }
        pool = std::move(found->second);
        pools.pools.erase(found);
    }
    (void)pool->close();
}

PersistenceManager::PersistenceManager(PrivateTag, std::shared_ptr<platform::DatabasePool> pool,
                                       std::weak_ptr<PersistenceManagerDelegate> delegate)
    : databasePool_(std::move(pool))
    , delegate_(std::move(delegate))
{
}

std::shared_ptr<PersistenceManagerDelegate> PersistenceManager::delegate() const
{
    const std::lock_guard lock(delegateMutex_);
    return delegate_.lock();
}

void PersistenceManager::setDelegate(std::weak_ptr<PersistenceManagerDelegate> delegate)
{
    const std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

void PersistenceManager::notify(const LocalItem& item) const
{
    if (const auto target = delegate()) {
        if (persistence_detail::insideBatchOf(*databasePool_)) {
            batchOfThisThread->add(target, item);
            return;
        }
        target->localItemWasUpdated(item);
    }
}

void PersistenceManagerDelegate::localItemsWereUpdated(std::span<const LocalItem> localItems)
{
    for (const auto& item : localItems) {
        localItemWasUpdated(item);
    }
}

std::function<void()> PersistenceManagerDelegate::localItemsAreBeingCommitted(std::span<const LocalItem> /*localItems*/)
{
    return {};
}

common::Result<void, SyncResolverError> performBatch(PersistenceManager& persistenceManager,
                                                     const std::function<void()>& block)
{
    platform::DatabasePool& pool = *persistenceManager.databasePool();
    BatchNotifications* const outer = batchOfThisThread;
    if (outer != nullptr && outer->pool == &pool) {
        // Inside a batch of the same database the block joins it: its writes
        // are committed, and its delegates told, with the outer batch's.
        block();
        return {};
    }
    BatchNotifications notifications{
        .pool = &pool,
        .serial = ++lastBatchSerial,
        .pending = {},
        .placeOfItem = {},
        .afterEnd = {},
        .journalChecked = false,
        .confinedWrites = {}};
    batchOfThisThread = &notifications;
    // Each delegate hears of a run of items at once, so that it can work out
    // what they show in one go: inside the transaction when it can, else
    // after the commit.
    struct Run {
        std::shared_ptr<PersistenceManagerDelegate> target;
        std::vector<LocalItem> items;
        std::function<void()> afterCommit;
    };
    std::vector<Run> runs;
    const auto gatherRuns = [&] {
        runs.clear();
        auto& pending = notifications.pending;
        for (std::size_t index = 0; index < pending.size();) {
            Run run{.target = pending[index].first, .items = {}, .afterCommit = {}};
            for (; index < pending.size() && pending[index].first == run.target; ++index) {
                run.items.push_back(std::move(pending[index].second));
            }
            runs.push_back(std::move(run));
        }
        pending.clear();
        notifications.placeOfItem.clear();
    };
    std::expected<void, platform::DatabaseError> committed;
    try {
        committed = platform::writeBatch(pool, [&] {
            block();
            gatherRuns();
            for (auto& run : runs) {
                run.afterCommit = run.target->localItemsAreBeingCommitted(run.items);
            }
            // Items the delegates' own writes changed are told after the
            // commit, one by one.
            for (auto& [target, item] : notifications.pending) {
                runs.push_back(Run{.target = std::move(target), .items = {std::move(item)}, .afterCommit = {}});
            }
            notifications.pending.clear();
        });
    } catch (...) {
        batchOfThisThread = outer;
        throw;
    }
    batchOfThisThread = outer;
    // What waited for the batch's end runs once it has ended, committed or
    // not, and after its delegates were told.
    struct RunAfterEnd {
        std::vector<std::function<void()>>& work;
        ~RunAfterEnd()
        {
            for (auto& each : std::exchange(work, {})) {
                each();
            }
        }
    } runAfterEnd{notifications.afterEnd};
    if (!committed) {
        return std::unexpected(databaseError(committed.error()));
    }
    for (auto& run : runs) {
        if (run.afterCommit) {
            run.afterCommit();
        } else if (run.items.size() == 1) {
            run.target->localItemWasUpdated(run.items.front());
        } else {
            run.target->localItemsWereUpdated(run.items);
        }
    }
    return {};
}

namespace persistence_detail {

bool insideBatchOf(const platform::DatabasePool& pool)
{
    return batchOfThisThread != nullptr && batchOfThisThread->pool == &pool;
}

bool* journalCheckOfBatch(const platform::DatabasePool& pool)
{
    return insideBatchOf(pool) ? &batchOfThisThread->journalChecked : nullptr;
}

void recordConfinedWrite(const platform::DatabasePool& pool, ConfinedBatchWrite write)
{
    if (!insideBatchOf(pool) || write.to <= write.from) {
        return;
    }
    const std::int64_t from = write.from;
    batchOfThisThread->confinedWrites.insert_or_assign(from, std::move(write));
}

} // namespace persistence_detail

const ConfinedBatchWrite* confinedWriteAfter(PersistenceManager& persistenceManager, const BatchMark& mark)
{
    if (!persistence_detail::insideBatchOf(*persistenceManager.databasePool()) ||
        batchOfThisThread->serial != mark.batch) {
        return nullptr;
    }
    const auto found = batchOfThisThread->confinedWrites.find(mark.changes);
    return found == batchOfThisThread->confinedWrites.end() ? nullptr : &found->second;
}

std::optional<BatchMark> currentBatchMark(PersistenceManager& persistenceManager)
{
    platform::DatabasePool& pool = *persistenceManager.databasePool();
    if (!persistence_detail::insideBatchOf(pool)) {
        return std::nullopt;
    }
    // Inside the batch a read runs on the batch's own connection.
    const auto changes = pool.read([](platform::Database& db) { return db.totalChanges(); });
    if (!changes) {
        return std::nullopt;
    }
    return BatchMark{.batch = batchOfThisThread->serial, .changes = *changes};
}

void performAfterBatch(PersistenceManager& persistenceManager, std::function<void()> block)
{
    if (persistence_detail::insideBatchOf(*persistenceManager.databasePool())) {
        batchOfThisThread->afterEnd.push_back(std::move(block));
        return;
    }
    block();
}

} // namespace korvana::sync
