// The sync database on real SQLite files: opening, migrations, triggers, the
// saves by primary key, corruption recovery, bad files and concurrency.

#include "support/ItemValues.h"
#include "support/RandomContent.h"
#include "support/StoredItems.h"
#include "support/TempFolder.h"

#include "persistence/PersistenceMigrator.h"
#include "persistence/StoreSupport.h"
#include "persistence/TableDefinitions.h"

#include <KorvanaSync/hashes/DirectoryContentHash.h>
#include <KorvanaSync/hashes/DirectoryMetaHash.h>
#include <KorvanaSync/hashes/FileContentHash.h>
#include <KorvanaSync/hashes/FileMetaHash.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace korvana::sync {
namespace {

namespace fs = std::filesystem;
using namespace persistence_detail;
using platform::Database;
using testing::TempFolder;
using testing::localItemValue;
using testing::remoteItemValue;

class SyncDatabaseTest : public ::testing::Test {
protected:
    ~SyncDatabaseTest() override
    {
        PersistenceManager::closeDatabase(path);
        PersistenceManager::closeDatabase(referencePath);
    }

    std::shared_ptr<PersistenceManager> open(const fs::path& at)
    {
        auto manager = PersistenceManager::make(at);
        EXPECT_TRUE(manager.has_value()) << (manager ? "" : manager.error().description());
        return manager ? *manager : nullptr;
    }
    std::shared_ptr<PersistenceManager> open() { return open(path); }
    /// A second database, written another way than the test's own and
    /// compared with it.
    std::shared_ptr<PersistenceManager> openReference() { return open(referencePath); }

    void save(PersistenceManager& manager, const LocalItem& item)
    {
        LocalDirectoryContainer container(item, nullptr, nullptr);
        auto saved = manager.persist(&container, nullptr, false);
        ASSERT_TRUE(saved.has_value()) << saved.error().description();
    }

    template <class T = std::int64_t>
    T value(PersistenceManager& manager, const std::string& sql)
    {
        auto result = manager.databasePool()->read([&](Database& db) { return db.fetchValue<T>(sql).value_or(T{}); });
        EXPECT_TRUE(result.has_value());
        return result.value_or(T{});
    }

    std::int64_t count(PersistenceManager& manager, const std::string& table)
    {
        return value(manager, "SELECT COUNT(*) FROM " + table);
    }

    TempFolder temp;
    fs::path path = temp.path() / "account.sqlite";
    fs::path referencePath = temp.path() / "reference.sqlite";
};

std::map<std::string, std::string> schemaOf(platform::DatabasePool& pool)
{
    std::map<std::string, std::string> schema;
    (void)pool.read([&](Database& db) {
        for (const auto& row : db.fetchAll("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")) {
            schema[row.get<std::string>("name")] = row.get<std::optional<std::string>>("sql").value_or("");
        }
    });
    return schema;
}

TEST_F(SyncDatabaseTest, NewFileGetsTheWholeSchemaAndEveryStepRecorded)
{
    auto manager = open();
    ASSERT_TRUE(manager);
    auto schema = schemaOf(*manager->databasePool());
    for (const char* table : {"local_item", "remote_item", "api_item", "multi_level_hash", "single_level_hash",
                              "item_sync_status", "non_readable_item", "error_propagation", "tracked_upload",
                              "unanswered_directory_creation"}) {
        EXPECT_TRUE(schema.contains(table)) << table;
    }
    auto identifiers = manager->databasePool()->read(
        [](Database& db) { return db.fetchValues<std::string>("SELECT identifier FROM schema_migrations ORDER BY rowid"); });
    EXPECT_EQ(*identifiers, (std::vector<std::string>{"firstStep", "secondStep", "thirdStep", "fourthStep", "fifth",
                                                       "sixthStep", "firstStepSecondVersion",
                                                       "secondStepSecondVersion", "addUploadTemporaryTable",
                                                       "addLocalFilesWithoutContentHash", "addLocalModificationTime",
                                                       "addLocalItemPathIndex", "addHashItemIndex",
                                                       "addAPIItemPathIndex", "addLocalBirthTime",
                                                       "addUnansweredDirectoryCreationTable",
                                                       "addRemoteItemPendingTransferIndex",
                                                       "addStatusAndDeletionIndexes"}));
    // Triggers are stored as written (SQLite drops the final semicolon): the
    // first two of each table in single quotes.
    auto singleQuoted = [](std::string text) {
        std::replace(text.begin(), text.end(), '"', '\'');
        return text.substr(0, text.size() - 1);
    };
    auto asWritten = [](const std::string& text) { return text.substr(0, text.size() - 1); };
    using L = LocalItemTableDefinition;
    using R = RemoteItemTableDefinition;
    EXPECT_EQ(schema["lhash_last_delete"], singleQuoted(L::requestCleanupAfterDelete()));
    EXPECT_EQ(schema["lreset_mhash"], singleQuoted(L::requestResetMetaHash()));
    EXPECT_EQ(schema["lreset_nhash"], asWritten(L::requestResetNameHash()));
    EXPECT_EQ(schema["rhash_last_delete_fsobj"], singleQuoted(R::requestCleanupAfterDelete()));
    EXPECT_EQ(schema["rreset_mhash"], singleQuoted(R::requestResetMetaHash()));
    EXPECT_EQ(schema["rreset_nhash"], asWritten(R::requestResetNameHash()));
    EXPECT_NE(schema["lhash_last_delete"].find("\n\t\t\tWHERE lr = 'local' AND item_id = OLD.id;"), std::string::npos);

    // A second manager shares the pool and migrates nothing.
    auto second = PersistenceManager::make(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)->databasePool(), manager->databasePool());
}

TEST_F(SyncDatabaseTest, EveryIntermediateVersionMigratesToTheSameSchemaKeepingRows)
{
    std::map<std::string, std::string> fresh;
    {
        auto manager = open();
        fresh = schemaOf(*manager->databasePool());
        PersistenceManager::closeDatabase(path);
        fs::remove(path);
    }
    std::vector<std::string> steps;
    for (auto step : allMigrationFirstVersionSteps) {
        steps.emplace_back(identifier(step));
    }
    for (auto step : allMigrationSecondVersionSteps) {
        steps.emplace_back(identifier(step));
    }
    for (std::size_t last = 0; last + 1 < steps.size(); ++last) {
        SCOPED_TRACE(steps[last]);
        const fs::path file = temp.path() / ("v" + std::to_string(last) + ".sqlite");
        {
            auto pool = platform::DatabasePool::open(file);
            ASSERT_TRUE(pool.has_value());
            ASSERT_TRUE(PersistenceMigrator::perform(**pool, steps[last]).has_value());
            // Rows written by the earlier engine stay, with the new columns' defaults.
            ASSERT_TRUE((*pool)->write([&](Database& db) {
                db.execute("INSERT INTO api_item (remote_id, name, mtime) VALUES ('a1', 'n', '2020-01-01 00:00:00.000')");
                if (last >= 1) {
                    db.execute("INSERT INTO non_readable_item (remote_id, parent_remote_id, name, type, content_hash, "
                               "meta_hash) VALUES ('n1', 'p', 'n', 'file', 'c', 'm')");
                }
            }));
            ASSERT_TRUE((*pool)->close().has_value());
        }
        auto manager = PersistenceManager::make(file);
        ASSERT_TRUE(manager.has_value()) << manager.error().description();
        EXPECT_EQ(schemaOf(*(*manager)->databasePool()), fresh);
        EXPECT_EQ(value(**manager, "SELECT teamfolder + 10 * writable FROM api_item WHERE remote_id = 'a1'"), 10);
        if (last >= 1 && last < 3) {
            auto rows = (*manager)->fetchAllNonReadableItems();
            ASSERT_TRUE(rows.has_value());
            ASSERT_EQ(rows->size(), 1U);
            EXPECT_EQ(rows->front().state(), DatabaseItemState::dirty);
            EXPECT_EQ(rows->front().category(), NonReadableItemCategory::unknown);
        }
        PersistenceManager::closeDatabase(file);
    }
}

/// Every row of every table, in row order, as text: what a migration must keep.
std::map<std::string, std::vector<std::string>> contentsOf(platform::DatabasePool& pool)
{
    std::map<std::string, std::vector<std::string>> contents;
    (void)pool.read([&](Database& db) {
        for (const auto& table : db.fetchValues<std::string>(
                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
            std::string columns = "quote(rowid)";
            for (const auto& column :
                 db.fetchValues<std::string>("SELECT name FROM pragma_table_info(?) ORDER BY cid", table)) {
                columns += " || '|' || quote(\"" + column + "\")";
            }
            contents[table] = db.fetchValues<std::string>("SELECT " + columns + " FROM \"" + table + "\" ORDER BY rowid");
        }
    });
    return contents;
}

/// Fills the item tables with `count` remote items of every pending transfer,
/// some linked to a local item and some not (and local items without a
/// remote one), from a fixed seed.
void fillLinkedAndOrphanItems(Database& db, unsigned seed, int count)
{
    std::mt19937 random(seed);
    const char* transfers[] = {"none", "upload", "download"};
    for (int index = 0; index < count; ++index) {
        const auto id = "r" + std::to_string(random() % 100000) + "-" + std::to_string(index);
        db.execute("INSERT INTO remote_item (id, parent_id, name, type, size, mtime, pending_transfer) "
                   "VALUES (?, 'p', ?, 'file', 1, '2020-01-01 00:00:00.000', ?)",
                   id, "n" + std::to_string(index), std::string(transfers[random() % 3]));
        const auto shape = random() % 4;
        if (shape != 0) {
            db.execute("INSERT INTO local_item (id, parent_id, parent_path, name, type, size, mtime, tree_level, "
                       "remote_id, is_marked_for_deletion) VALUES (?, 'lp', 'dir', ?, 'file', 1, "
                       "'2020-01-01 00:00:00.000', 2, ?, ?)",
                       "l" + std::to_string(index), "n" + std::to_string(index),
                       shape == 3 ? std::optional<std::string>() : std::optional<std::string>(id),
                       static_cast<int>(random() % 2));
        }
    }
}

TEST_F(SyncDatabaseTest, TheLastSchemaUpgradesWithEveryStoredValueKept)
{
    const fs::path file = temp.path() / "previous.sqlite";
    std::map<std::string, std::vector<std::string>> before;
    {
        auto pool = platform::DatabasePool::open(file);
        ASSERT_TRUE(pool.has_value());
        ASSERT_TRUE(PersistenceMigrator::perform(**pool, "addUnansweredDirectoryCreationTable").has_value());
        ASSERT_TRUE((*pool)->write([](Database& db) {
            fillLinkedAndOrphanItems(db, 7, 300);
            db.execute("INSERT INTO single_level_hash VALUES ('remote', 'f_mhash', 'r1', 'm')");
            db.execute("INSERT INTO api_item (remote_id, name, mtime) VALUES ('a1', 'n', '2020-01-01 00:00:00.000')");
        }));
        before = contentsOf(**pool);
        ASSERT_TRUE((*pool)->close().has_value());
    }
    ASSERT_GT(before["remote_item"].size(), 250U);
    auto manager = PersistenceManager::make(file);
    ASSERT_TRUE(manager.has_value()) << manager.error().description();
    auto after = contentsOf(*(*manager)->databasePool());
    const auto migrations = after.extract("schema_migrations");
    before.erase("schema_migrations");
    EXPECT_EQ(after, before);
    ASSERT_FALSE(migrations.mapped().empty());
    EXPECT_TRUE(std::ranges::any_of(migrations.mapped(), [](const std::string& row) {
        return row.find("'addRemoteItemPendingTransferIndex'") != std::string::npos;
    }));
    EXPECT_TRUE(schemaOf(*(*manager)->databasePool()).contains("remote_item_on_pending_transfer"));
    PersistenceManager::closeDatabase(file);
}

TEST_F(SyncDatabaseTest, APreviousDatabaseGetsTheLoopsIndexesAndAnswersAsBefore)
{
    // Folders "d0" to "d5" with ten children each: a status for most of them,
    // "syncing" (2) for none, one or all of a folder's children, and some
    // items marked for deletion, with and without a server item; what the
    // questions answered before the indexes, read through every row.
    const std::string anySyncing = "SELECT EXISTS (SELECT 1 FROM item_sync_status NOT INDEXED "
                                   "WHERE item_sync_status_case = 2)";
    const std::string childSyncing = "SELECT EXISTS (SELECT 1 FROM item_sync_status NOT INDEXED "
                                     "WHERE item_sync_status_case = 2 AND local_id IN "
                                     "(SELECT id FROM local_item WHERE parent_id = ?))";
    const std::string readyForRemoteDeletion = "SELECT id FROM local_item NOT INDEXED "
                                               "WHERE is_marked_for_deletion = 1 AND remote_id IS NOT NULL";
    const fs::path file = temp.path() / "previous.sqlite";
    const auto fill = [](Database& db, unsigned seed, bool anyChildSyncing) {
        std::mt19937 random(seed);
        for (int folder = 0; folder < 6; ++folder) {
            const auto folderId = "d" + std::to_string(folder);
            db.execute("INSERT INTO local_item (id, parent_id, parent_path, name, type, size, mtime, tree_level, "
                       "is_marked_for_deletion) VALUES (?, NULL, '', ?, 'directory', NULL, "
                       "'2020-01-01 00:00:00.000', 1, 0)",
                       folderId, folderId);
            for (int child = 0; child < 10; ++child) {
                const auto id = folderId + "-" + std::to_string(child);
                const auto shape = random() % 4;
                if (shape != 0) {
                    db.execute("INSERT INTO remote_item (id, parent_id, name, type, size, mtime, pending_transfer) "
                               "VALUES (?, 'p', ?, 'file', 1, '2020-01-01 00:00:00.000', 'none')",
                               "r" + id, id);
                }
                db.execute("INSERT INTO local_item (id, parent_id, parent_path, name, type, size, mtime, tree_level, "
                           "remote_id, is_marked_for_deletion) "
                           "VALUES (?, ?, ?, ?, 'file', 1, '2020-01-01 00:00:00.000', 2, ?, ?)",
                           id, folderId, folderId, "f" + std::to_string(child),
                           shape == 0 ? std::optional<std::string>() : std::optional<std::string>("r" + id),
                           static_cast<int>(shape % 2));
                if (random() % 5 == 0) {
                    continue;
                }
                // d1 has one syncing child, d2 only syncing ones, the others a mix of the other cases.
                std::int64_t statusCase = 1 + static_cast<std::int64_t>(random() % 6);
                if (statusCase == 2) {
                    statusCase = 4;
                }
                if (anyChildSyncing && ((folder == 1 && child == 7) || folder == 2)) {
                    statusCase = 2;
                }
                db.execute("INSERT INTO item_sync_status (local_id, item_sync_status_case) VALUES (?, ?)", id,
                           statusCase);
            }
            if (anyChildSyncing && folder == 3) {
                // A syncing folder whose children are not.
                db.execute("INSERT INTO item_sync_status (local_id, item_sync_status_case) VALUES (?, 2)", folderId);
            }
        }
    };
    for (const bool anyChildSyncing : {false, true}) {
        SCOPED_TRACE(anyChildSyncing);
        std::map<std::string, std::vector<std::string>> before;
        std::vector<std::int64_t> answersBefore;
        std::vector<std::string> readyBefore;
        {
            auto pool = platform::DatabasePool::open(file);
            ASSERT_TRUE(pool.has_value());
            ASSERT_TRUE(PersistenceMigrator::perform(**pool, "addRemoteItemPendingTransferIndex").has_value());
            ASSERT_FALSE(schemaOf(**pool).contains("item_sync_status_on_case"));
            ASSERT_TRUE((*pool)->write([&](Database& db) { fill(db, anyChildSyncing ? 5 : 6, anyChildSyncing); }));
            before = contentsOf(**pool);
            ASSERT_TRUE((*pool)->read([&](Database& db) {
                answersBefore.push_back(db.fetchValue<std::int64_t>(anySyncing).value_or(-1));
                for (const auto* parent : {"d0", "d1", "d2", "d3", "d4", "d5", "d0-1", "none"}) {
                    answersBefore.push_back(db.fetchValue<std::int64_t>(childSyncing, std::string(parent)).value_or(-1));
                }
                readyBefore = db.fetchValues<std::string>(readyForRemoteDeletion);
            }));
            ASSERT_TRUE((*pool)->close().has_value());
        }
        ASSERT_EQ(answersBefore.size(), 9U);
        EXPECT_EQ(answersBefore[0], anyChildSyncing ? 1 : 0);
        ASSERT_GE(readyBefore.size(), 3U);
        {
            auto manager = PersistenceManager::make(file);
            ASSERT_TRUE(manager.has_value()) << manager.error().description();
            EXPECT_TRUE(schemaOf(*(*manager)->databasePool()).contains("item_sync_status_on_case"));
            EXPECT_TRUE(schemaOf(*(*manager)->databasePool()).contains("local_item_on_marked_for_deletion"));
            auto after = contentsOf(*(*manager)->databasePool());
            const auto migrations = after.extract("schema_migrations");
            before.erase("schema_migrations");
            EXPECT_EQ(after, before);
            ASSERT_FALSE(migrations.mapped().empty());
            EXPECT_NE(migrations.mapped().back().find("'addStatusAndDeletionIndexes'"), std::string::npos);

            std::vector<std::int64_t> answersAfter;
            const auto any = (*manager)->areThereSyncingItems();
            ASSERT_TRUE(any.has_value());
            answersAfter.push_back(*any ? 1 : 0);
            for (const auto* parent : {"d0", "d1", "d2", "d3", "d4", "d5", "d0-1", "none"}) {
                const auto children = (*manager)->areThereSyncingItems(ItemIdentifier(parent));
                ASSERT_TRUE(children.has_value());
                answersAfter.push_back(*children ? 1 : 0);
            }
            EXPECT_EQ(answersAfter, answersBefore);

            const auto ready = (*manager)->fetchLocalItemReadyForRemoteDeletion();
            ASSERT_TRUE(ready.has_value());
            std::vector<std::string> readyAfter;
            for (const auto& item : *ready) {
                readyAfter.push_back(item.identifier().string());
            }
            EXPECT_EQ(readyAfter, readyBefore) << "the same items, in the same order";
            PersistenceManager::closeDatabase(file);
        }
        fs::remove(file);
    }
}

TEST_F(SyncDatabaseTest, EveryOpeningGivesTheNonReadableItemsTheirParentIndexAndTheyReadAsBefore)
{
    // A database of every migration step, made before the index: rows of
    // five parents written in a shuffled order, of two categories, so that
    // an index's order of parents differs from the rows' order.
    const std::string ofParent = "SELECT remote_id FROM non_readable_item NOT INDEXED WHERE parent_remote_id = ?";
    const std::string ofParentAndCategory = ofParent + " AND category = ?";
    const std::vector<std::string> parents = {"p0", "p1", "p2", "p3", "p4", "none"};
    const auto readAll = [&](Database& db, const std::string& parentStatement, const std::string& categoryStatement) {
        std::vector<std::vector<std::string>> answers;
        for (const auto& parent : parents) {
            answers.push_back(db.fetchValues<std::string>(parentStatement, parent));
            answers.push_back(db.fetchValues<std::string>(categoryStatement, parent, "unsupportedItem"));
        }
        return answers;
    };
    const fs::path file = temp.path() / "previous.sqlite";
    std::map<std::string, std::vector<std::string>> before;
    std::vector<std::vector<std::string>> answersBefore;
    {
        auto pool = platform::DatabasePool::open(file);
        ASSERT_TRUE(pool.has_value());
        ASSERT_TRUE(PersistenceMigrator::perform(**pool).has_value());
        ASSERT_FALSE(schemaOf(**pool).contains(std::string(NonReadableItemTableDefinition::parentIndexName)));
        ASSERT_TRUE((*pool)->write([](Database& db) {
            std::mt19937 random(11);
            for (int index = 0; index < 60; ++index) {
                db.execute("INSERT INTO non_readable_item (remote_id, parent_remote_id, name, type, content_hash, "
                           "meta_hash, state, category) VALUES (?, ?, ?, 'file', ?, ?, 0, ?)",
                           "x" + std::to_string(random() % 1000) + "-" + std::to_string(index),
                           "p" + std::to_string(random() % 5), "n" + std::to_string(index), std::string(40, 'c'),
                           std::string(40, 'm'), random() % 3 == 0 ? "unsupportedItem" : "nonReadableRemotely");
            }
        }));
        before = contentsOf(**pool);
        ASSERT_TRUE((*pool)->read([&](Database& db) { answersBefore = readAll(db, ofParent, ofParentAndCategory); }));
        ASSERT_TRUE((*pool)->close().has_value());
    }
    ASSERT_EQ(before["non_readable_item"].size(), 60U);
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        auto manager = PersistenceManager::make(file);
        ASSERT_TRUE(manager.has_value()) << manager.error().description();
        auto& pool = *(*manager)->databasePool();
        EXPECT_TRUE(schemaOf(pool).contains(std::string(NonReadableItemTableDefinition::parentIndexName)));
        // Not a row more or less, every rowid in place; no migration step
        // recorded for it.
        EXPECT_EQ(contentsOf(pool), before);
        std::vector<std::vector<std::string>> answersAfter;
        std::string plan;
        ASSERT_TRUE(pool.read([&](Database& db) {
            answersAfter = readAll(db, "SELECT remote_id FROM non_readable_item WHERE parent_remote_id = ?",
                                   "SELECT remote_id FROM non_readable_item WHERE parent_remote_id = ? AND category = ?");
            for (const auto& row : db.fetchAll("EXPLAIN QUERY PLAN SELECT * FROM non_readable_item WHERE parent_remote_id = ?",
                                               std::string("p1"))) {
                plan += row.get<std::string>("detail");
            }
        }));
        EXPECT_NE(plan.find(NonReadableItemTableDefinition::parentIndexName), std::string::npos) << plan;
        EXPECT_EQ(answersAfter, answersBefore) << "the same items, in the same order";
        // The store's own read answers with the same items in the same order.
        for (std::size_t index = 0; index < parents.size(); ++index) {
            const auto read = (*manager)->fetchNonReadableItems(
                remoteItemValue(parents[index], std::nullopt, "folder", ItemType::directory), std::nullopt);
            ASSERT_TRUE(read.has_value());
            std::vector<std::string> identifiers;
            for (const auto& item : *read) {
                identifiers.push_back(item.remoteIdentifier().string());
            }
            EXPECT_EQ(identifiers, answersBefore[index * 2]) << parents[index];
        }
        PersistenceManager::closeDatabase(file);
    }
}

TEST_F(SyncDatabaseTest, TheOrphanCleanUpTakesTheRemoteItemsTheJoinOverEveryRowTook)
{
    // The statements the clean-up used before it had an index to go by, read
    // as they were then (through every row of remote_item, in row order): the
    // new ones must pick the same rows, in the same order.
    const std::string orphansBefore = "SELECT r.id FROM remote_item r NOT INDEXED "
                                      "LEFT JOIN local_item l ON l.remote_id = r.id "
                                      "WHERE l.id is NULL AND pending_transfer != 'download'";
    const std::string downloadsBefore = "SELECT r.id FROM remote_item r NOT INDEXED "
                                        "LEFT JOIN local_item l ON l.remote_id = r.id "
                                        "WHERE l.id is NULL AND r.pending_transfer = 'download'";
    for (const unsigned seed : {1U, 2U, 3U}) {
        SCOPED_TRACE(seed);
        auto manager = open();
        ASSERT_TRUE(manager);
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) {
            fillLinkedAndOrphanItems(db, seed, 400);
            // A link that went with its local item, one that moved to
            // another remote item, and a row written again over an orphan.
            db.execute("DELETE FROM local_item WHERE rowid IN (SELECT rowid FROM local_item ORDER BY rowid LIMIT 5)");
            db.execute("UPDATE local_item SET remote_id = NULL WHERE rowid IN "
                       "(SELECT rowid FROM local_item WHERE remote_id IS NOT NULL ORDER BY rowid DESC LIMIT 5)");
            db.execute("INSERT OR REPLACE INTO remote_item (id, parent_id, name, type, size, mtime, pending_transfer) "
                       "SELECT id, parent_id, name, type, size, mtime, 'download' FROM remote_item "
                       "ORDER BY rowid LIMIT 3");
        }));
        auto expected = manager->databasePool()->read([&](Database& db) {
            return std::pair{db.fetchValues<std::string>(orphansBefore),
                             db.fetchValues<std::string>(downloadsBefore)};
        });
        ASSERT_TRUE(expected.has_value());
        ASSERT_FALSE(expected->first.empty());
        ASSERT_FALSE(expected->second.empty());
        const auto remoteBefore = count(*manager, "remote_item");

        auto downloads = manager->fetchOrphanRemoteItems(PendingTransfer::download);
        ASSERT_TRUE(downloads.has_value()) << downloads.error().description();
        std::vector<std::string> downloadIds;
        for (const auto& item : *downloads) {
            downloadIds.push_back(item.identifier().string());
            EXPECT_EQ(item.pendingTransfer(), PendingTransfer::download);
        }
        EXPECT_EQ(downloadIds, expected->second);

        ASSERT_TRUE(manager->deleteOrphanRemoteItems().has_value());
        EXPECT_EQ(count(*manager, "remote_item"), remoteBefore - static_cast<std::int64_t>(expected->first.size()));
        auto left = manager->databasePool()->read([&](Database& db) {
            std::set<std::string> ids;
            for (const auto& id : db.fetchValues<std::string>("SELECT id FROM remote_item")) {
                ids.insert(id);
            }
            return ids;
        });
        ASSERT_TRUE(left.has_value());
        for (const auto& id : expected->first) {
            EXPECT_FALSE(left->contains(id)) << id;
        }
        // The orphans waiting for a download stay, in the same order.
        auto stillWaiting = manager->fetchOrphanRemoteItems(PendingTransfer::download);
        ASSERT_TRUE(stillWaiting.has_value());
        EXPECT_EQ(stillWaiting->size(), expected->second.size());
        EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM (" + orphansBefore + ")"), 0);
        PersistenceManager::closeDatabase(path);
        fs::remove(path);
    }
}

TEST_F(SyncDatabaseTest, EachCleanUpDeletesTheOrphansTheStatementOverEveryRemoteItemDeletesAfterAnyWrite)
{
    // The rows the statement over every remote item deletes, read just before
    // each clean-up.
    const std::string orphans = "SELECT r.id FROM remote_item r WHERE r.pending_transfer != 'download' AND "
                                "NOT EXISTS (SELECT 1 FROM local_item l WHERE l.remote_id = r.id) ORDER BY r.id";
    // Writes that may make orphans, or take them away, each over a few rows
    // picked by the bound number (`?1`; `?2` makes new names unique).
    const std::string picked = " ORDER BY (rowid * ?1) % 7919 LIMIT 2";
    const std::string linked = "SELECT rowid FROM local_item WHERE remote_id IS NOT NULL" + picked;
    const std::string localColumns = "id, parent_id, parent_path, name, type, size, mtime, tree_level, remote_id";
    const std::string remoteColumns = "id, parent_id, name, type, size, mtime, pending_transfer";
    const std::vector<std::string> writes = {
        // A local item goes, its link is dropped, or it moves to an unlinked remote item.
        "DELETE FROM local_item WHERE rowid IN (" + linked + ")",
        "UPDATE local_item SET remote_id = NULL WHERE rowid IN (" + linked + ")",
        "UPDATE local_item SET remote_id = (SELECT r.id FROM remote_item r WHERE NOT EXISTS (SELECT 1 FROM "
        "local_item l WHERE l.remote_id = r.id)" + picked + ") WHERE rowid = (" + linked + ")",
        // A new local row replaces one of the same name, or takes another's link.
        "INSERT INTO local_item (" + localColumns + ") SELECT 'x' || ?2 || id, parent_id, parent_path, name, type, "
        "size, mtime, tree_level, NULL FROM local_item WHERE remote_id IS NOT NULL" + picked,
        "INSERT INTO local_item (" + localColumns + ") SELECT 'y' || ?2 || id, 'other', parent_path, 'y' || ?2 || "
        "name, type, size, mtime, tree_level, remote_id FROM local_item WHERE remote_id IS NOT NULL" + picked,
        // A new local row links an orphan.
        "INSERT INTO local_item (" + localColumns + ") SELECT 'z' || ?2 || r.id, 'linker', 'dir', 'z' || ?2 || "
        "r.id, 'file', 1, '2020-01-01 00:00:00.000', 2, r.id FROM remote_item r WHERE NOT EXISTS (SELECT 1 FROM "
        "local_item l WHERE l.remote_id = r.id)" + picked,
        // A download ends or starts.
        "UPDATE remote_item SET pending_transfer = 'none' WHERE rowid IN (SELECT rowid FROM remote_item WHERE "
        "pending_transfer = 'download'" + picked + ")",
        "UPDATE remote_item SET pending_transfer = 'download' WHERE rowid IN (SELECT rowid FROM remote_item WHERE "
        "pending_transfer != 'download'" + picked + ")",
        // A remote identifier changes (the links follow it), a name or size changes.
        "UPDATE remote_item SET id = id || '-' || ?2 WHERE rowid IN (SELECT rowid FROM remote_item" + picked + ")",
        "UPDATE remote_item SET size = size + 1 WHERE rowid IN (SELECT rowid FROM remote_item" + picked + ")",
        // New remote items, a download pending or not, linked later or never.
        "INSERT INTO remote_item (" + remoteColumns + ") SELECT 'n' || ?2 || id, 'p', 'n' || ?2 || name, type, "
        "size, mtime, pending_transfer FROM remote_item" + picked,
        // A remote item written again over itself or over another of its name.
        "INSERT OR REPLACE INTO remote_item (" + remoteColumns + ") SELECT id, parent_id, name, type, size, mtime, "
        "'none' FROM remote_item" + picked,
        "INSERT INTO remote_item (" + remoteColumns + ") SELECT 'w' || ?2 || id, parent_id, name, type, size, mtime, "
        "'upload' FROM remote_item" + picked,
        // A remote item goes (its link with it).
        "DELETE FROM remote_item WHERE rowid IN (SELECT rowid FROM remote_item" + picked + ")",
    };
    const auto remoteIds = [&](PersistenceManager& manager) {
        auto ids = manager.databasePool()->read(
            [](Database& db) { return db.fetchValues<std::string>("SELECT id FROM remote_item ORDER BY id"); });
        EXPECT_TRUE(ids.has_value());
        return std::set<std::string>(ids->begin(), ids->end());
    };
    std::size_t deletedByCandidates = 0;
    for (const unsigned seed : {1U, 2U, 3U}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        auto manager = open();
        ASSERT_TRUE(manager);
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) { fillLinkedAndOrphanItems(db, seed, 200); }));
        for (int round = 0; round < 60; ++round) {
            SCOPED_TRACE(round);
            const bool otherConnection = round % 15 == 14;
            const auto apply = [&](Database& db) {
                for (int step = 0, steps = 1 + static_cast<int>(random() % 3); step < steps; ++step) {
                    const auto& write = writes[random() % writes.size()];
                    const auto pick = static_cast<std::int64_t>(1 + random() % 7000);
                    if (write.find("?2") == std::string::npos) {
                        db.execute(write, pick);
                    } else {
                        db.execute(write, pick, std::to_string(round) + "." + std::to_string(step));
                    }
                }
            };
            if (otherConnection) {
                // Unknown to the writing connection's journal.
                auto other = platform::DatabasePool::open(path, PersistenceManager::defaultConfiguration());
                ASSERT_TRUE(other);
                ASSERT_TRUE((*other)->write(apply));
                ASSERT_TRUE((*other)->close());
            } else {
                ASSERT_TRUE(manager->databasePool()->write(apply));
            }
            auto expected =
                manager->databasePool()->read([&](Database& db) { return db.fetchValues<std::string>(orphans); });
            ASSERT_TRUE(expected.has_value());
            auto left = remoteIds(*manager);
            for (const auto& id : *expected) {
                left.erase(id);
            }
            ASSERT_TRUE(manager->deleteOrphanRemoteItems().has_value());
            EXPECT_EQ(remoteIds(*manager), left);
            if (round > 0 && !otherConnection) {
                deletedByCandidates += expected->size();
            }
        }
        PersistenceManager::closeDatabase(path);
        fs::remove(path);
    }
    // The rounds made orphans the journal's candidates had to find.
    EXPECT_GT(deletedByCandidates, 50U);
}

TEST_F(SyncDatabaseTest, RowsOfStatementsWithTheirColumnsElsewhereDecodeAsTheirOwnColumnsSay)
{
    // The places of a mapping's columns are kept from one row to the next of
    // the same names: statements that read the same columns in other orders
    // or with fewer of them, one after the other and one inside the other,
    // each decode their own rows.
    auto manager = open();
    ASSERT_TRUE(manager);
    const LocalItem folder = localItemValue("folder", std::nullopt, "Folder", ItemType::directory, 1);
    const LocalItem file = localItemValue("file", std::string("folder"), "a.txt", ItemType::file, 2);
    save(*manager, folder);
    save(*manager, file);
    const std::vector<std::string> statements{
        "SELECT * FROM local_item WHERE id = ?",
        "SELECT birth_time_ns, local_mtime_ns, is_marked_for_deletion, tree_level, remote_id, mtime, type, size, name, "
        "parent_path, parent_id, id "
        "FROM local_item WHERE id = ?",
        "SELECT l.name AS id, l.* FROM local_item l WHERE l.id = ?",
    };
    for (const auto& identifier : {std::string("folder"), std::string("file")}) {
        const LocalItem& expected = identifier == "folder" ? folder : file;
        auto decoded = manager->databasePool()->read([&](Database& db) {
            std::vector<std::string> names;
            for (std::size_t round = 0; round < 2; ++round) {
                for (const auto& statement : statements) {
                    const auto row = db.fetchOne(statement, identifier);
                    if (!row) {
                        continue;
                    }
                    // A read of another layout while this row is decoded.
                    const auto inner = db.fetchOne(statements[(round + 1) % statements.size()], std::string("file"));
                    const LocalItem item = localItemFromRow(*row);
                    const LocalItem innerItem = localItemFromRow(*inner);
                    EXPECT_EQ(innerItem.name(), "a.txt");
                    names.push_back(item.identifier().string() + "/" + item.name() + "/" +
                                    (item.remoteIdentifier() ? item.remoteIdentifier()->string() : "-") + "/" +
                                    std::to_string(item.treeLevel()));
                }
            }
            return names;
        });
        ASSERT_TRUE(decoded.has_value());
        const std::string remote = expected.remoteIdentifier() ? expected.remoteIdentifier()->string() : "-";
        const std::string own = expected.identifier().string() + "/" + expected.name() + "/" + remote + "/" +
                                std::to_string(expected.treeLevel());
        // The third statement's first "id" is the item's name.
        const std::string aliased =
            expected.name() + "/" + expected.name() + "/" + remote + "/" + std::to_string(expected.treeLevel());
        ASSERT_EQ(decoded->size(), 6U);
        for (std::size_t index = 0; index < decoded->size(); ++index) {
            EXPECT_EQ((*decoded)[index], index % 3 == 2 ? aliased : own) << identifier << " statement " << index % 3;
        }
    }
}

TEST_F(SyncDatabaseTest, ItemsAndTheirHashesAreLookedUpThroughIndexes)
{
    // The checker looks up every item it walks by parent path and name, and
    // the level sort reads the hashes of a folder's files by item and type: a
    // scan of the whole table for each makes a pass quadratic in the number
    // of items.
    auto manager = open();
    ASSERT_TRUE(manager);
    auto folderFiles = persistence_detail::cachedLocalHashesAndIdentifiersText();
    folderFiles.replace(folderFiles.find('?'), 1, "'parent'");
    // The look-up of files without content hash runs once per batch of files
    // to hash: it walks the missing-hash table in level order and stops at
    // the batch size, instead of sorting every local item each time.
    auto missingHashes = manager->databasePool()->read([](Database& db) {
        return persistence_detail::LocalItemTableDefinition::requestFilesWithoutTopLevelContentHash(100, false, db).sql();
    });
    ASSERT_TRUE(missingHashes.has_value());
    // A folder's resource forks are read from its dot-named entries alone,
    // not from every child (the second step asks once per folder walked).
    auto forks = manager->databasePool()->read([](Database& db) {
        return persistence_detail::LocalItemTableDefinition::requestGetResourceForks(ItemIdentifier("d"), db).sql();
    });
    ASSERT_TRUE(forks.has_value());
    for (auto* text : {&*missingHashes, &*forks}) {
        for (auto at = text->find('?'); at != std::string::npos; at = text->find('?')) {
            text->replace(at, 1, "'x'");
        }
    }
    const std::vector<std::pair<std::string, std::string>> cases{
        {"SELECT * FROM local_item WHERE parent_path = 'dir' AND name = 'a' LIMIT 1",
         "USING INDEX local_item_on_parent_path_and_name"},
        {"SELECT * FROM local_item WHERE parent_path IS NULL AND name = 'a' LIMIT 1",
         "USING INDEX local_item_on_parent_path_and_name"},
        {folderFiles, "USING INDEX multi_level_hash_on_item_id_and_type"},
        {*forks, "(parent_id=? AND name>? AND name<?)"},
        {"SELECT * FROM api_item WHERE path = 'a/b' COLLATE unicodeCanonical LIMIT 1", "USING INDEX api_item_on_path"},
        {*missingHashes, "SCAN missing USING INDEX local_file_without_content_hash_on_tree_level"},
        // The loop's orphan clean-up reads two indexes and no row of either table.
        {"DELETE FROM remote_item WHERE id IN (SELECT r.id FROM remote_item r WHERE r.pending_transfer != 'download' "
         "AND NOT EXISTS (SELECT 1 FROM local_item l WHERE l.remote_id = r.id))",
         "SCAN r USING COVERING INDEX remote_item_on_pending_transfer"},
        {"SELECT r.id FROM remote_item r WHERE r.pending_transfer != 'download' "
         "AND NOT EXISTS (SELECT 1 FROM local_item l WHERE l.remote_id = r.id)",
         "SEARCH l USING COVERING INDEX sqlite_autoindex_local_item_2 (remote_id=?)"},
        {"SELECT r.* FROM remote_item r WHERE r.pending_transfer = 'download' "
         "AND NOT EXISTS (SELECT 1 FROM local_item l WHERE l.remote_id = r.id) ORDER BY r.rowid",
         "SEARCH r USING INDEX remote_item_on_pending_transfer (pending_transfer=?)"},
        // Whether anything syncs: the status index, not every status row; a
        // folder's children then by their own rows, however many items sync.
        {"SELECT 1 FROM item_sync_status WHERE item_sync_status_case = 2 LIMIT 1",
         "SEARCH item_sync_status USING COVERING INDEX item_sync_status_on_case (item_sync_status_case=?)"},
        {"SELECT 1 FROM item_sync_status WHERE +item_sync_status_case = 2 AND local_id IN "
         "(SELECT id FROM local_item WHERE parent_id = 'd') LIMIT 1",
         "SEARCH item_sync_status USING INDEX sqlite_autoindex_item_sync_status_1 (local_id=?)"},
        // The items whose removal waits for the server: only those rows.
        {"SELECT * FROM local_item WHERE is_marked_for_deletion = 1 AND remote_id IS NOT NULL",
         "SEARCH local_item USING INDEX local_item_on_marked_for_deletion (is_marked_for_deletion=?)"},
    };
    for (const auto& [query, index] : cases) {
        auto plan = manager->databasePool()->read([&](Database& db) {
            std::string text;
            for (const auto& row : db.fetchAll("EXPLAIN QUERY PLAN " + query)) {
                text += row.get<std::string>("detail") + "\n";
            }
            return text;
        });
        ASSERT_TRUE(plan.has_value()) << query << plan.error().message();
        EXPECT_NE(plan->find(index), std::string::npos) << query << *plan;
    }
}

TEST_F(SyncDatabaseTest, FilesWithoutContentHashAreFoundShallowFirstAndStayKnownThroughEveryChange)
{
    // Files stored by the previous version of the engine.
    {
        auto pool = platform::DatabasePool::open(path);
        ASSERT_TRUE(pool.has_value());
        ASSERT_TRUE(PersistenceMigrator::perform(**pool, "addUploadTemporaryTable").has_value());
        ASSERT_TRUE((*pool)->write([](Database& db) {
            const char* insert = "INSERT INTO local_item (id, parent_id, parent_path, name, type, size, mtime, "
                                 "tree_level, is_marked_for_deletion) VALUES (?, ?, '', ?, ?, 1, "
                                 "'2020-01-01 00:00:00.000', ?, ?)";
            db.execute(insert, "1", "0", "root", "directory", 0, 0);
            db.execute(insert, "2", "1", "dir", "directory", 1, 0);
            db.execute(insert, "3", "2", "hashed", "file", 2, 0);
            db.execute(insert, "4", "2", "deep", "file", 2, 0);
            db.execute(insert, "5", "1", "shallow", "file", 1, 0);
            db.execute(insert, "6", "1", "marked", "file", 1, 1);
            db.execute("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', '3', 0, 0, 'h')");
            // Neither a partial node nor a server-side top node is the local top node.
            db.execute("INSERT INTO multi_level_hash VALUES ('local', 'f_partial_chash', '4', 1, 0, 'p')");
            db.execute("INSERT INTO multi_level_hash VALUES ('remote', 'f_top_level_chash', '4', 0, 0, 'r')");
        }));
        ASSERT_TRUE((*pool)->close().has_value());
    }
    auto manager = open();
    ASSERT_TRUE(manager);
    const auto missing = [&](std::int64_t limit, bool excludingMarked) {
        std::vector<std::string> identifiers;
        const auto items = manager->fetchFileLocalItemsWithoutContentHash(limit, excludingMarked);
        EXPECT_TRUE(items.has_value());
        for (const auto& item : items.value_or(std::vector<LocalItem>{})) {
            identifiers.push_back(item.identifier().string());
        }
        return identifiers;
    };
    // What the look-up of every stored file finds, for comparison.
    const auto slowCount = [&] {
        return value(*manager, "SELECT COUNT(*) FROM local_item ln WHERE type = 'file' AND NOT EXISTS (SELECT 1 FROM "
                               "multi_level_hash WHERE lr = 'local' AND type = 'f_top_level_chash' AND item_id = ln.id)");
    };
    auto all = missing(10, false);
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.begin() + 2), (std::set<std::string>{"5", "6"}))
        << "the shallow ones first";
    EXPECT_EQ(all[2], "4");
    EXPECT_EQ(missing(10, true), (std::vector<std::string>{"5", "4"}));
    EXPECT_EQ(missing(1, true), std::vector<std::string>{"5"});

    // Hashed, re-hashed in place, dropped, deleted, added, turned into a directory.
    ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier("4"), HashLocation::local, ContentHashType::topLevel,
                                                 std::string(40, '4'), 0, 0)));
    ASSERT_TRUE(manager->persist(FileContentHash(ItemIdentifier("4"), HashLocation::local, ContentHashType::topLevel,
                                                 std::string(40, '5'), 0, 0)));
    ASSERT_TRUE(manager->deleteFileContentHashes(ItemIdentifier("3"), HashLocation::local, true));
    ASSERT_TRUE(manager->deleteLocalItem(ItemIdentifier("5"), false));
    save(*manager, localItemValue("7", "1", "new", ItemType::file, 1));
    save(*manager, localItemValue("6", "1", "marked", ItemType::directory, 1));
    EXPECT_EQ(missing(10, false), (std::vector<std::string>{"7", "3"}));
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM local_file_without_content_hash"), slowCount());

    // Saving a stored file again (same row) keeps it in or out as it was.
    save(*manager, localItemValue("7", "1", "new", ItemType::file, 1));
    save(*manager, localItemValue("4", "2", "deep", ItemType::file, 2));
    EXPECT_EQ(missing(10, false), (std::vector<std::string>{"7", "3"}));
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM local_file_without_content_hash"), 2);
}

/// root(1) → dir(2) → file(3), with hashes, status and propagated errors.
class ThreeLevelTreeTest : public SyncDatabaseTest {
protected:
    void SetUp() override
    {
        manager = open();
        ASSERT_TRUE(manager);
        RemoteDirectoryContainer remote(remoteItemValue("r2", std::nullopt, "dir", ItemType::directory), nullptr, nullptr);
        ASSERT_TRUE(manager->databasePool()->write([&](Database& db) { remote.persist(db); }));
        save(*manager, localItemValue("1", "0", "root", ItemType::directory, 0));
        save(*manager, localItemValue("2", "1", "dir", ItemType::directory, 1, "r2"));
        save(*manager, localItemValue("3", "2", "file", ItemType::file, 2));
        ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
            for (const char* id : {"1", "2", "3"}) {
                db.execute("INSERT INTO single_level_hash VALUES ('local', 'd_chash', ?, 'c')", id);
                db.execute("INSERT INTO single_level_hash VALUES ('local', 'd_mhash', ?, 'm')", id);
                db.execute("INSERT INTO single_level_hash VALUES ('local', 'f_mhash', ?, 'm')", id);
                db.execute("INSERT INTO multi_level_hash VALUES ('local', 'f_top_level_chash', ?, 0, 0, 'h')", id);
                db.execute("INSERT INTO item_sync_status VALUES (?, 3)", id);
            }
            db.execute("INSERT INTO single_level_hash VALUES ('remote', 'd_mhash', 'r2', 'm')");
        }));
        ASSERT_TRUE(manager->propagateErrorStatus(ItemIdentifier("3"), SyncError::Kind::insufficientRemoteStorage));
        EXPECT_EQ(count(*manager, "error_propagation"), 3);
        nonReadable = NonReadableItem(ItemIdentifier("nr"), ItemIdentifier("r2"), "hidden", ItemType::file,
                                      NonReadableItemCategory::unsupportedItem, ItemIdentifier("3"),
                                      DatabaseItemState::clean, "m", "c");
        ASSERT_TRUE(manager->persist(*nonReadable));
    }

    std::shared_ptr<PersistenceManager> manager;
    std::optional<NonReadableItem> nonReadable;
};

TEST_F(ThreeLevelTreeTest, DeletingTheRootRemovesTheTreeWithItsHashesStatusAndErrors)
{
    ASSERT_TRUE(manager->deleteLocalItem(ItemIdentifier("1"), false));
    EXPECT_EQ(count(*manager, "local_item"), 0);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM single_level_hash WHERE lr = 'local'"), 0);
    EXPECT_EQ(count(*manager, "multi_level_hash"), 0);
    EXPECT_EQ(count(*manager, "item_sync_status"), 0);
    EXPECT_EQ(count(*manager, "error_propagation"), 0);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM non_readable_item WHERE local_identifier IS NULL"), 1);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM single_level_hash WHERE lr = 'remote'"), 1);
}

TEST_F(ThreeLevelTreeTest, ChangesInvalidateMetaHashesAndNameHashesThroughTheTriggers)
{
    // Only the size changes: the item's meta hashes go, its content hash stays.
    ASSERT_TRUE(manager->databasePool()->write(
        [](Database& db) { db.execute("UPDATE local_item SET size = 11 WHERE id = '3'"); }));
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM single_level_hash WHERE item_id = '3'"), 1);
    // A rename clears the linked remote item's name hash and the local meta hashes.
    LocalItem renamed = localItemValue("2", "1", "renamed", ItemType::directory, 1, "r2");
    save(*manager, renamed);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM remote_item WHERE name_hash IS NULL"), 1);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM single_level_hash WHERE item_id = '2' AND lr = 'local'"), 1);
    // Deleting the remote item keeps the local one and unlinks it.
    ASSERT_TRUE(manager->deleteRemoteItem(ItemIdentifier("r2"), false, false));
    auto local = manager->fetchLocalItem(ItemIdentifier("2"));
    ASSERT_TRUE(local && *local);
    EXPECT_FALSE((*local)->remoteIdentifier());
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM single_level_hash WHERE lr = 'remote'"), 0);
}

TEST_F(ThreeLevelTreeTest, SavingAnExistingItemUpdatesItInPlaceKeepingSubtreeHashesAndStatus)
{
    LocalItem changed = localItemValue("2", "1", "dir", ItemType::directory, 1, "r2");
    changed.setModificationTime(testing::sampleServerDate + std::chrono::seconds(5));
    save(*manager, changed);
    EXPECT_EQ(count(*manager, "local_item"), 3);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM item_sync_status WHERE local_id IN ('2', '3')"), 2);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM multi_level_hash WHERE item_id IN ('2', '3')"), 2);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM single_level_hash WHERE item_id = '2' AND type = 'd_chash'"), 1);
    auto stored = manager->fetchLocalItem(ItemIdentifier("2"));
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, changed);
}

TEST_F(ThreeLevelTreeTest, MovingAnItemOntoAStaleDirectoryRowReplacesTheStaleSubtree)
{
    // On disk: rm -rf dir; mv other dir - before the deletion of "dir" is processed.
    save(*manager, localItemValue("4", "1", "other", ItemType::directory, 1));
    ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
        db.execute("INSERT INTO item_sync_status VALUES ('4', 2)");
    }));
    // The plain UPDATE meets the REPLACE key whose deletion fires the subtree
    // trigger; SQLite refuses that inside an UPDATE.
    auto plain = manager->databasePool()->write(
        [](Database& db) { db.execute("UPDATE local_item SET name = 'dir' WHERE id = '4'"); });
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().code(), 2835);

    save(*manager, localItemValue("4", "1", "dir", ItemType::directory, 1));
    auto ids = manager->databasePool()->read(
        [](Database& db) { return db.fetchValues<std::string>("SELECT id FROM local_item ORDER BY id"); });
    EXPECT_EQ(*ids, (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(value(*manager, "SELECT item_sync_status_case FROM item_sync_status WHERE local_id = '4'"), 2);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM multi_level_hash WHERE item_id IN ('2', '3')"), 0);
}

TEST_F(ThreeLevelTreeTest, ForeignKeyFailuresAreRetriedInTheOtherOrderOrWithoutTheLink)
{
    struct Recorder final : PersistenceManagerDelegate {
        void localItemWasUpdated(const LocalItem& item) override { updated.push_back(item.identifier().string()); }
        std::vector<std::string> updated;
    };
    auto recorder = std::make_shared<Recorder>();
    manager->setDelegate(recorder);

    // A remote container marked for deletion with the local item still linked to it.
    RemoteDirectoryContainer remote(remoteItemValue("r2", std::nullopt, "dir", ItemType::directory), nullptr, nullptr);
    remote.markForDeletion();
    LocalDirectoryContainer local(localItemValue("2", "1", "dir", ItemType::directory, 1, "r2"), nullptr, nullptr);
    ASSERT_TRUE(manager->persist(&local, &remote, true));
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM remote_item"), 0);
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM local_item WHERE id = '2' AND remote_id IS NULL"), 1);
    EXPECT_EQ(recorder->updated, std::vector<std::string>{"2"});

    // Only a local container naming a remote item that has no row.
    LocalDirectoryContainer dangling(localItemValue("5", "1", "new", ItemType::directory, 1, "missing"), nullptr, nullptr);
    ASSERT_TRUE(manager->persist(&dangling, nullptr, true));
    EXPECT_FALSE(dangling.item().remoteIdentifier());
    EXPECT_EQ(value(*manager, "SELECT COUNT(*) FROM local_item WHERE id = '5' AND remote_id IS NULL"), 1);
    EXPECT_EQ(recorder->updated, std::vector<std::string>{"2"});
}

TEST_F(ThreeLevelTreeTest, RecursiveWalksFollowTheTreeAndEndOnAParentCycle)
{
    EXPECT_EQ(*manager->fetchAllChildrenLocalIdentifiers(ItemIdentifier("1")),
              (std::vector<ItemIdentifier>{ItemIdentifier("3"), ItemIdentifier("2")}));
    EXPECT_EQ(*manager->fetchAllParentLocalIdentifiers(ItemIdentifier("3")),
              (std::vector<ItemIdentifier>{ItemIdentifier("2"), ItemIdentifier("1")}));
    EXPECT_TRUE(manager->fetchAllParentLocalIdentifiers(ItemIdentifier("1"))->empty());
    // Server data may link a parent back to its child.
    ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
        db.execute("INSERT INTO remote_item (id, parent_id, name, type, mtime, pending_transfer) VALUES "
                   "('a', 'b', 'a', 'dir', 0, 'none'), ('b', 'a', 'b', 'dir', 0, 'none')");
    }));
    EXPECT_EQ(*manager->fetchAllChildrenRemoteIdentifiers(ItemIdentifier("a")), std::vector<ItemIdentifier>{ItemIdentifier("b")});
    auto parents = manager->databasePool()->read([](Database& db) {
        return RemoteItemTableDefinition::requestGetAllParents(ItemIdentifier("a"), db).fetchValues<std::string>();
    });
    EXPECT_EQ(*parents, std::vector<std::string>{"b"});
}

TEST_F(ThreeLevelTreeTest, AFoldersResourceForksAreItsDotNamedChildrenWhicheverFolderIsAskedFirst)
{
    // A dot and at least one more character, in the folder asked about only;
    // the same kept statement answers for each folder in turn.
    ASSERT_TRUE(manager->databasePool()->write([](Database& db) {
        db.execute("INSERT INTO local_item (id, parent_id, parent_path, name, type, mtime, tree_level) VALUES "
                   "('f1', '1', '', '._a', 'file', 0, 1), ('f2', '1', '', '.b', 'file', 0, 1), "
                   "('f3', '1', '', '.', 'file', 0, 1), ('f4', '1', '', 'a._b', 'file', 0, 1), "
                   "('f5', '1', '', '._', 'file', 0, 1), ('f6', '2', 'dir', '._c', 'file', 0, 2), "
                   "('f7', '2', 'dir', 'c', 'file', 0, 2), ('f8', '1', '', '-a', 'file', 0, 1), "
                   "('f9', '1', '', '/a', 'file', 0, 1), ('f10', '1', '', '..', 'file', 0, 1), "
                   "('f11', '1', '', '.\xc3\xa9', 'file', 0, 1), ('f12', '1', '', '.-', 'file', 0, 1), "
                   "('f13', '1', '', '.\x7f', 'file', 0, 1)");
    }));
    const auto forks = [&](const char* parent) {
        std::set<std::string> names;
        const auto found = manager->fetchLocalItemResourceForks(ItemIdentifier(parent));
        EXPECT_TRUE(found) << parent;
        for (const auto& item : found.value_or(std::vector<LocalItem>{})) {
            names.insert(item.name());
        }
        return names;
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(forks("1"), (std::set<std::string>{"._a", ".b", "._", "..", ".\xc3\xa9", ".-", ".\x7f"}));
        EXPECT_EQ(forks("2"), (std::set<std::string>{"._c"}));
        EXPECT_TRUE(forks("3").empty());
    }
}

TEST_F(ThreeLevelTreeTest, EveryHandWrittenStatementRunsAgainstTheSchema)
{
    auto ran = manager->databasePool()->write([](Database& db) {
        const ItemIdentifier id("2");
        using L = LocalItemTableDefinition;
        using R = RemoteItemTableDefinition;
        EXPECT_TRUE(L::requestFilesWithoutTopLevelContentHash(0, true, db).fetchAll().empty());
        EXPECT_EQ(L::requestCountForFilesWithTopLevelContentHash(id, db).fetchValue<std::int64_t>(), 1);
        L::requestEligibleForMetaHashCalculation(db).fetchAll();
        L::requestGetResourceForks(id, db).fetchAll();
        R::requestGetOrphanChildren(PendingTransfer::none, db).fetchAll();
        R::requestGetOrphanChildrenIdentifiers(id, PendingTransfer::upload, db).fetchAll();
        R::requestEligibleForMetaHashCalculation(db).fetchAll();
        R::requestDeleteAllOrphanItems(db).execute();
        FileContentHashTableDefinition::requestDeleteOrphanLocalHashes(db).execute();
        FileContentHashTableDefinition::requestDeleteOrphanRemoteHashes(db).execute();
        SingleLevelHashTableDefinition::requestDeleteOrphanLocalHashes(db).execute();
        SingleLevelHashTableDefinition::requestDeleteOrphanRemoteHashes(db).execute();
        CachedLocalHashesAndIdentifiersContainer::fetchFilesRequest(id, db).fetchAll();
    });
    ASSERT_TRUE(ran.has_value()) << ran.error().description();
    // The linked remote item r2 survives the orphan deletion; every local hash has its item.
    EXPECT_EQ(count(*manager, "remote_item"), 1);
    EXPECT_EQ(count(*manager, "multi_level_hash"), 3);
}

// ----------------------------------------- one-statement saves of records

using testing::tablesOf;

TEST_F(SyncDatabaseTest, RemoteItemsAndHashesSavedInOneStatementLeaveEveryTableAsTheUpdateAndInsertDid)
{
    // The same random writes on two databases: on one through the stores'
    // own saves, on the other through an UPDATE followed by an INSERT when
    // no row had the key. Items move between folders, take each other's
    // names, lose and regain name hashes; hashes are stored afresh and
    // replaced; local items link to the remote ones so that the triggers of
    // both sides and the change journal have work.
    auto stores = open();
    auto reference = openReference();
    ASSERT_TRUE(stores && reference);
    for (auto* manager : {stores.get(), reference.get()}) {
        // The journal records changes from its first take on.
        ASSERT_TRUE(manager->takeMetaHashCalculators());
    }
    const auto referenceSave = [](Database& db, std::string_view table, const platform::DatabaseColumns& columns,
                                  const std::vector<std::string>& key) {
        if (!db.update(table, columns, key)) {
            db.insert(table, columns);
        }
    };

    std::mt19937 generator(36);
    const auto pick = [&](std::size_t count) { return testing::randomIndex(generator, count); };
    const std::vector<std::string> folders{"r0", "r1", "r2"};
    const std::vector<std::string> names{"a", "b", "c", "d"};
    const std::vector<HashType> singleTypes{HashType::fileMetaHash, HashType::directoryMetaHash,
                                            HashType::directoryContentHash};
    for (const auto& folder : folders) {
        const RemoteItem item = remoteItemValue(folder, std::nullopt, folder, ItemType::directory);
        ASSERT_TRUE(stores->databasePool()->write([&](Database& db) { saveRemoteItem(db, item); }));
        ASSERT_TRUE(reference->databasePool()->write([&](Database& db) {
            referenceSave(db, "remote_item", item.encode(), {"id"});
        }));
    }
    for (int step = 0; step < 400; ++step) {
        const std::string id = "f" + std::to_string(pick(12));
        const HashLocation side = pick(2) == 0 ? HashLocation::local : HashLocation::remote;
        std::function<void(Database&)> ours;
        std::function<void(Database&)> theirs;
        switch (pick(4)) {
        case 0: {
            const std::optional<std::string> parent =
                pick(5) == 0 ? std::nullopt : std::optional(folders[pick(folders.size())]);
            const auto nameHash = pick(3) == 0 ? std::nullopt : std::optional(testing::randomHexDigest(generator));
            const RemoteItem item = remoteItemValue(id, parent, names[pick(names.size())], ItemType::file, nameHash);
            ours = [item](Database& db) { saveRemoteItem(db, item); };
            theirs = [item, referenceSave](Database& db) {
                if (item.parentIdentifier()) {
                    db.execute("DELETE FROM remote_item WHERE parent_id = ? AND name = ? AND id != ?",
                               item.parentIdentifier()->string(), item.name(), item.identifier().string());
                }
                referenceSave(db, "remote_item", item.encode(), {"id"});
            };
            break;
        }
        case 1: {
            const FileContentHash hash(ItemIdentifier(id), side,
                                       pick(2) == 0 ? ContentHashType::topLevel : ContentHashType::partial,
                                       testing::randomHexDigest(generator), pick(2), pick(3));
            ours = [hash](Database& db) { saveHash(db, hash); };
            theirs = [hash, referenceSave](Database& db) {
                referenceSave(db, PersistableMultiLevelHash::databaseTableName, hash.encode(),
                              PersistableMultiLevelHash::primaryKeyColumns());
            };
            break;
        }
        case 2: {
            const std::string text = testing::randomHexDigest(generator);
            std::shared_ptr<PersistableSingleLevelHash> hash;
            switch (singleTypes[pick(singleTypes.size())]) {
            case HashType::fileMetaHash:
                hash = std::make_shared<FileMetaHash>(FileMetaHash::fromStored(ItemIdentifier(id), side, text));
                break;
            case HashType::directoryMetaHash:
                hash = std::make_shared<DirectoryMetaHash>(
                    DirectoryMetaHash::fromStored(ItemIdentifier(id), side, text));
                break;
            default:
                hash = std::make_shared<DirectoryContentHash>(
                    DirectoryContentHash::fromStored(ItemIdentifier(id), side, text));
                break;
            }
            ours = [hash](Database& db) { saveHash(db, *hash); };
            theirs = [hash, referenceSave](Database& db) {
                referenceSave(db, PersistableSingleLevelHash::databaseTableName, hash->encode(),
                              PersistableSingleLevelHash::primaryKeyColumns());
            };
            break;
        }
        default: {
            // A local file linked to the remote item of its number, when there is one.
            const LocalItem item = localItemValue("l" + id.substr(1), std::nullopt, "local-" + id, ItemType::file, 0,
                                                  pick(2) == 0 ? std::optional(id) : std::nullopt);
            ours = [item](Database& db) { saveLocalItem(db, item); };
            theirs = ours;
            break;
        }
        }
        const auto ourWrite = stores->databasePool()->write(ours);
        const auto theirWrite = reference->databasePool()->write(theirs);
        ASSERT_EQ(ourWrite.has_value(), theirWrite.has_value()) << "step " << step;
        if (step % 50 == 0) {
            ASSERT_EQ(tablesOf(*stores), tablesOf(*reference)) << "step " << step;
        }
    }
    EXPECT_EQ(tablesOf(*stores), tablesOf(*reference));
    EXPECT_GT(count(*stores, "remote_item"), 3);
    EXPECT_GT(count(*stores, "multi_level_hash"), 0);
}

TEST_F(SyncDatabaseTest, RemoteItemsWrittenOverTheirRowInPlaceLeaveEveryTableAsTheWholeWriteDid)
{
    // The same random records of server items on two databases: on one
    // through the store's own save, on the other through the whole write
    // (another row at the place deleted, an UPDATE of every column, an
    // INSERT when no row had the key). Most records are a stored one again
    // with a few columns changed (a download's end: the pending transfer,
    // size and time; a name hash gained or lost; the kind, the name or the
    // folder now and then), so that the update in place and the whole write
    // both run often. Items have meta hashes the triggers drop, local items
    // linked to them and folders whose sums the journal keeps: rows, rowids
    // and the journal's tables must come out the same, and so must each
    // write's outcome.
    auto stores = open();
    auto reference = openReference();
    ASSERT_TRUE(stores && reference);
    const auto wholeWrite = [](Database& db, const RemoteItem& item) {
        if (item.parentIdentifier()) {
            db.execute("DELETE FROM remote_item WHERE parent_id = ? AND name = ? AND id != ?",
                       item.parentIdentifier()->string(), item.name(), item.identifier().string());
        }
        if (!db.update("remote_item", item.encode(), {"id"})) {
            db.insert("remote_item", item.encode());
        }
    };
    const auto both = [&](const std::function<void(Database&)>& ours, const std::function<void(Database&)>& theirs) {
        const auto ourWrite = stores->databasePool()->write(ours);
        const auto theirWrite = reference->databasePool()->write(theirs);
        EXPECT_EQ(ourWrite.has_value(), theirWrite.has_value());
        return ourWrite.has_value();
    };
    std::mt19937 generator(73);
    const auto pick = [&](std::size_t count) { return testing::randomIndex(generator, count); };
    const std::vector<std::string> folders{"r0", "r1", "r2"};
    std::map<std::string, RemoteItem> stored;
    // Told or not that the row is stored (also where it is not, or where it
    // stands elsewhere): the update in place is tried first or not at all.
    const auto record = [&](const RemoteItem& item) {
        const bool overStoredRow = pick(4) != 0;
        if (both([&](Database& db) { saveRemoteItem(db, item, overStoredRow); },
                 [&](Database& db) { wholeWrite(db, item); })) {
            // A record at another's place took that row's place.
            std::erase_if(stored, [&](const auto& entry) {
                return item.parentIdentifier() && entry.first != item.identifier().string() &&
                       entry.second.parentIdentifier() == item.parentIdentifier() &&
                       entry.second.name() == item.name();
            });
            stored.insert_or_assign(item.identifier().string(), item);
        }
    };
    record(remoteItemValue("root", std::nullopt, "root", ItemType::directory));
    for (const auto& folder : folders) {
        record(remoteItemValue(folder, "root", folder, ItemType::directory));
    }
    for (auto* manager : {stores.get(), reference.get()}) {
        ASSERT_TRUE(manager->takeMetaHashCalculators());
        for (const auto& folder : folders) {
            ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier(folder), HashLocation::remote));
        }
    }

    const std::vector<std::string> names{"a", "b", "c"};
    const std::vector<PendingTransfer> pendings{PendingTransfer::none, PendingTransfer::download,
                                                PendingTransfer::upload};
    int inPlace = 0;
    int metaHashesStored = 0;
    for (int step = 0; step < 600; ++step) {
        const std::string id = "f" + std::to_string(pick(10));
        const auto found = stored.find(id);
        switch (found == stored.end() ? 0 : pick(8)) {
        case 0: {
            // A new record, or one made afresh.
            const std::optional<std::string> parent =
                pick(6) == 0 ? std::nullopt : std::optional(folders[pick(folders.size())]);
            const auto nameHash = pick(3) == 0 ? std::nullopt : std::optional(testing::randomHexDigest(generator));
            record(remoteItemValue(id, parent, names[pick(names.size())], ItemType::file, nameHash));
            break;
        }
        case 1: {
            // A meta hash of the item, which a change of its time, size or
            // names drops; or a local item linked to it.
            const std::string text = testing::randomHexDigest(generator);
            if (pick(2) == 0) {
                const FileMetaHash hash = FileMetaHash::fromStored(ItemIdentifier(id), HashLocation::remote, text);
                if (both([&](Database& db) { saveHash(db, hash); }, [&](Database& db) { saveHash(db, hash); })) {
                    ++metaHashesStored;
                }
            } else {
                const LocalItem local =
                    localItemValue("l" + id.substr(1), std::nullopt, "local-" + id, ItemType::file, 0, id);
                both([&](Database& db) { saveLocalItem(db, local); }, [&](Database& db) { saveLocalItem(db, local); });
            }
            break;
        }
        default: {
            // The stored record again with some of its columns changed.
            const RemoteItem& was = found->second;
            auto parent = was.parentIdentifier();
            std::string name = was.name();
            auto nameHash = was.nameHash();
            ItemType type = was.type();
            auto size = was.size();
            auto time = was.modificationTime();
            PendingTransfer pending = was.pendingTransfer();
            bool writable = was.writable();
            for (std::size_t changes = pick(4); changes > 0; --changes) {
                switch (pick(10)) {
                case 0:
                    parent = pick(4) == 0 ? std::nullopt : std::optional(ItemIdentifier(folders[pick(folders.size())]));
                    break;
                case 1:
                    name = names[pick(names.size())];
                    break;
                case 2:
                    type = type == ItemType::file ? ItemType::directory : ItemType::file;
                    break;
                case 3:
                case 4:
                    nameHash = pick(3) == 0 ? std::nullopt : std::optional(testing::randomHexDigest(generator));
                    break;
                case 5:
                    size = pick(4) == 0 ? std::nullopt : std::optional<std::int64_t>(pick(3) * 4096);
                    break;
                case 6:
                    time = testing::sampleServerDate + std::chrono::seconds(pick(3));
                    break;
                case 7:
                case 8:
                    pending = pendings[pick(pendings.size())];
                    break;
                default:
                    writable = !writable;
                    break;
                }
            }
            if (parent == was.parentIdentifier() && name == was.name() && type == was.type()) {
                ++inPlace;
            }
            record(RemoteItem(was.identifier(), parent, name, nameHash, type, size, time, pending, writable));
            break;
        }
        }
        if (step % 50 == 0) {
            ASSERT_EQ(tablesOf(*stores), tablesOf(*reference)) << "step " << step;
        }
    }
    EXPECT_EQ(tablesOf(*stores), tablesOf(*reference));
    // Both ways were taken often.
    EXPECT_GT(inPlace, 150);
    EXPECT_GT(600 - inPlace, 150);
    // The triggers dropped meta hashes along the way.
    EXPECT_GT(metaHashesStored, 20);
    EXPECT_LT(count(*stores, "single_level_hash"), metaHashesStored);
    EXPECT_GT(count(*stores, "local_item"), 0);
}

TEST_F(SyncDatabaseTest, ServerFilesRecordedFromTheirStoredRowsLeaveEveryTableAsTheWholeRecordDid)
{
    // The same random records of server files, each with its top-level
    // content hash, on two databases, through the containers' own write: on
    // one the container is marked as read from the store (its row updated in
    // place where it stands), on the other it is not (the row written
    // whole). Files are recorded again and again, as a download's end does,
    // with the same hash, a new one, one at another level or none; some
    // have a second top-level hash or partial nodes, other items' hashes come
    // and go; folders' sums are kept, local items link to the files. Rows,
    // rowids and the journal's tables must come out the same.
    auto stores = open();
    auto reference = openReference();
    ASSERT_TRUE(stores && reference);
    const auto both = [&](const std::function<void(Database&)>& ours, const std::function<void(Database&)>& theirs) {
        const auto ourWrite = stores->databasePool()->write(ours);
        const auto theirWrite = reference->databasePool()->write(theirs);
        EXPECT_EQ(ourWrite.has_value(), theirWrite.has_value());
        return ourWrite.has_value();
    };
    const auto onBoth = [&](const std::function<void(Database&)>& write) { return both(write, write); };
    std::mt19937 generator(1973);
    const auto pick = [&](std::size_t count) { return testing::randomIndex(generator, count); };
    const std::vector<std::string> folders{"r0", "r1"};
    for (const auto& folder : folders) {
        const RemoteItem item = remoteItemValue(folder, std::nullopt, folder, ItemType::directory);
        ASSERT_TRUE(onBoth([&](Database& db) { saveRemoteItem(db, item); }));
    }
    for (auto* manager : {stores.get(), reference.get()}) {
        ASSERT_TRUE(manager->takeMetaHashCalculators());
        for (const auto& folder : folders) {
            ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier(folder), HashLocation::remote));
        }
    }
    const auto topHash = [&](const std::string& id, std::uint64_t level) {
        return std::make_shared<FileContentHash>(ItemIdentifier(id), HashLocation::remote, ContentHashType::topLevel,
                                                 testing::randomHexDigest(generator), 0, level);
    };
    std::map<std::string, RemoteItem> stored;
    std::map<std::string, std::shared_ptr<FileContentHash>> hashes;
    const auto record = [&](const std::string& id) {
        RemoteItem item = remoteItemValue(id, folders[pick(folders.size())], id, ItemType::file);
        if (const auto found = stored.find(id); found != stored.end() && pick(4) != 0) {
            const RemoteItem& was = found->second;
            item = RemoteItem(was.identifier(), was.parentIdentifier(), was.name(), was.nameHash(), ItemType::file,
                              pick(3) == 0 ? 8192 : 4096, testing::sampleServerDate + std::chrono::seconds(pick(2)),
                              pick(2) == 0 ? PendingTransfer::none : PendingTransfer::download, was.writable());
        }
        std::shared_ptr<FileContentHash> hash;
        const auto kept = hashes.find(id);
        switch (pick(6)) {
        case 0:
            break;
        case 1:
            // Another level than the stored one.
            hash = topHash(id, 1 + pick(2));
            break;
        case 2:
            if (kept != hashes.end() && kept->second) {
                hash = kept->second;
                break;
            }
            [[fallthrough]];
        default:
            hash = topHash(id, kept != hashes.end() && kept->second ? kept->second->hashLevel() : 0);
            break;
        }
        RemoteFileContainer ours(item, hash, nullptr);
        ours.markReadFromStore();
        RemoteFileContainer theirs(item, hash, nullptr);
        if (both([&](Database& db) { ours.persist(db); }, [&](Database& db) { theirs.persist(db); })) {
            stored.insert_or_assign(id, item);
            hashes.insert_or_assign(id, hash);
        }
    };
    // The first file recorded, then recorded again over its row.
    record("f0");
    record("f0");
    record("f0");
    ASSERT_EQ(tablesOf(*stores), tablesOf(*reference));

    for (int step = 0; step < 500; ++step) {
        const std::string id = "f" + std::to_string(pick(6));
        switch (pick(10)) {
        case 0: {
            // A second top-level hash, or a partial node, of the file; or a
            // hash of another item, on either side.
            const auto digest = testing::randomHexDigest(generator);
            const FileContentHash hash =
                pick(2) == 0 ? FileContentHash(ItemIdentifier(id), HashLocation::remote,
                                               pick(2) == 0 ? ContentHashType::topLevel : ContentHashType::partial,
                                               digest, pick(2), pick(3))
                             : FileContentHash(ItemIdentifier("x" + std::to_string(pick(3))),
                                               pick(2) == 0 ? HashLocation::local : HashLocation::remote,
                                               ContentHashType::topLevel, digest, 0, 0);
            onBoth([&](Database& db) { saveHash(db, hash); });
            break;
        }
        case 1: {
            // Another item's hashes go (the largest rowid among them, at times).
            const std::string other = "x" + std::to_string(pick(3));
            onBoth([&](Database& db) { db.execute("DELETE FROM multi_level_hash WHERE item_id = ?", other); });
            break;
        }
        case 2: {
            const LocalItem local = localItemValue("l" + id.substr(1), std::nullopt, "local-" + id, ItemType::file, 0, id);
            onBoth([&](Database& db) { saveLocalItem(db, local); });
            break;
        }
        default:
            record(id);
            break;
        }
        if (step % 50 == 0) {
            ASSERT_EQ(tablesOf(*stores), tablesOf(*reference)) << "step " << step;
        }
    }
    EXPECT_EQ(tablesOf(*stores), tablesOf(*reference));
    EXPECT_GT(count(*stores, "multi_level_hash"), 3);
}

TEST_F(SyncDatabaseTest, ListedItemsStoredInOneStatementKeepTheirRowsAndRowIdsAsAnUpdateWould)
{
    // A listing stored, an item listed again with every field changed (its
    // optional ones gone), the listing emptied at a run's end and stored
    // again in another order: each step's rows and row ids.
    auto manager = open();
    ASSERT_TRUE(manager);
    const auto item = [](const std::string& id, const std::string& name, std::optional<std::int64_t> size,
                         std::optional<std::string> metaOnly, bool flags) {
        return APIItemWithHash(id, std::optional<std::string>("home"), name, ItemType::file, "/" + name, size,
                               std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + size.value_or(0))),
                               "n-" + name, "c-" + name, "m-" + name, std::move(metaOnly), flags, flags, !flags);
    };
    const auto rows = [&] {
        auto read = manager->databasePool()->read([](Database& db) {
            std::vector<std::string> lines;
            for (const auto& row : db.fetchAll("SELECT rowid, remote_id, name, size, mtime, meta_only_hash, writable, "
                                               "teamfolder, top_level_content_hash FROM api_item ORDER BY rowid")) {
                std::string line;
                for (int column = 0; column < 9; ++column) {
                    const auto value = row.get<std::optional<std::string>>(column);
                    line += (column > 0 ? "|" : "") + value.value_or("NULL");
                }
                lines.push_back(line);
            }
            return lines;
        });
        EXPECT_TRUE(read.has_value());
        return read.value_or(std::vector<std::string>{});
    };
    ASSERT_TRUE(manager->persist(item("a", "alpha", 10, "o-alpha", true)));
    ASSERT_TRUE(manager->persist(item("b", "beta", 20, std::nullopt, true)));
    const auto listed = rows();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(listed[0].starts_with("1|a|alpha|10|")) << listed[0];
    EXPECT_TRUE(listed[1].starts_with("2|b|beta|20|")) << listed[1];
    ASSERT_TRUE(manager->persist(item("a", "gamma", std::nullopt, std::nullopt, false)));
    auto changed = rows();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_TRUE(changed[0].starts_with("1|a|gamma|NULL|")) << changed[0];
    EXPECT_TRUE(changed[0].ends_with("|NULL|0|1|c-gamma")) << changed[0];
    EXPECT_EQ(changed[1], listed[1]);
    ASSERT_TRUE(manager->deleteAllAPIItemsWithHash());
    ASSERT_TRUE(manager->persist(item("b", "beta", 20, std::nullopt, true)));
    ASSERT_TRUE(manager->persist(item("a", "alpha", 10, "o-alpha", true)));
    auto again = rows();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0], "1" + listed[1].substr(listed[1].find('|')));
    EXPECT_EQ(again[1], "2" + listed[0].substr(listed[0].find('|')));
    EXPECT_TRUE(listed[0].ends_with("|o-alpha|1|0|c-alpha")) << listed[0];
}

TEST_F(SyncDatabaseTest, LocalItemsSavedWithTheFewestStatementsLeaveEveryTableAsTheFullWriteDid)
{
    // The same random saves of local items on two databases: on one through
    // the store's own save, on the other through the full write (both
    // deletions, then an UPDATE of every column followed by an INSERT when
    // no row had the key). Records are linked, unlinked and relinked, saved
    // again unchanged, moved onto each other's places and links, and folders
    // taken away with what lies below them, with the change journal's sums
    // and sweeps under way: rows, rowids and the journal must come out the
    // same, and so must each write's outcome (a link to no server item fails).
    auto stores = open();
    auto reference = openReference();
    ASSERT_TRUE(stores && reference);
    const auto referenceSave = [](Database& db, const LocalItem& item) {
        const std::string id = item.identifier().string();
        const bool stored = db.fetchOne("SELECT 1 FROM local_item WHERE id = ?", id).has_value();
        if (item.parentIdentifier()) {
            db.execute("DELETE FROM local_item WHERE parent_id = ? AND name = ? AND id != ?",
                       item.parentIdentifier()->string(), item.name(), id);
        }
        if (item.remoteIdentifier()) {
            db.execute("DELETE FROM local_item WHERE remote_id = ? AND id != ?", item.remoteIdentifier()->string(),
                       id);
        }
        if (!stored || !db.update("local_item", localItemColumns(item), {"id"})) {
            db.insert("local_item", localItemColumns(item));
        }
    };
    const auto both = [&](const std::function<void(Database&)>& ours, const std::function<void(Database&)>& theirs) {
        const auto ourWrite = stores->databasePool()->write(ours);
        const auto theirWrite = reference->databasePool()->write(theirs);
        EXPECT_EQ(ourWrite.has_value(), theirWrite.has_value());
        return ourWrite.has_value();
    };
    const auto saveOnBoth = [&](const LocalItem& item) {
        return both([&](Database& db) { saveLocalItem(db, item); }, [&](Database& db) { referenceSave(db, item); });
    };
    const auto local = [](const std::string& id, std::optional<std::string> parent, const std::string& name,
                          ItemType type, std::optional<std::string> remote, std::int64_t size, int second) {
        return LocalItem(ItemIdentifier(id), name, parent ? std::optional(ItemIdentifier(*parent)) : std::nullopt, "",
                         type == ItemType::file ? std::optional(size) : std::nullopt, type,
                         testing::sampleServerDate + std::chrono::seconds(second),
                         remote ? std::optional(ItemIdentifier(*remote)) : std::nullopt, parent ? 1 : 0, false);
    };

    std::vector<std::string> remotes;
    for (int index = 0; index < 12; ++index) {
        const std::string id = (index < 3 ? "r" : "f") + std::to_string(index);
        remotes.push_back(id);
        const RemoteItem item = remoteItemValue(id, std::nullopt, id, index < 3 ? ItemType::directory : ItemType::file);
        const auto store = [&](Database& db) { saveRemoteItem(db, item); };
        ASSERT_TRUE(both(store, store));
    }
    std::map<std::string, LocalItem> saved;
    const auto saveAndKeep = [&](const LocalItem& item) {
        if (saveOnBoth(item)) {
            saved.insert_or_assign(item.identifier().string(), item);
        }
    };
    saveAndKeep(local("root", std::nullopt, "root", ItemType::directory, "r0", 0, 0));
    const std::vector<std::string> folders{"root", "d1", "d2"};
    for (const std::string folder : {"d1", "d2"}) {
        saveAndKeep(local(folder, "root", folder, ItemType::directory, std::nullopt, 0, 0));
    }
    for (auto* manager : {stores.get(), reference.get()}) {
        // The journal records changes from its first take on; the folders' sums are kept.
        ASSERT_TRUE(manager->takeMetaHashCalculators());
        for (const auto& folder : folders) {
            ASSERT_TRUE(manager->fetchChildHashSum(ItemIdentifier(folder), HashLocation::local));
        }
    }

    // A record that only takes a link, while the row its link is taken from
    // is its folder: that row goes, and with it the record's own row, which
    // is then written anew.
    saveAndKeep(local("f-below", "d2", "below", ItemType::file, std::nullopt, 10, 0));
    saveAndKeep(local("d2", "root", "d2", ItemType::directory, "f11", 0, 0));
    saveAndKeep(local("f-below", "d2", "below", ItemType::file, "f11", 10, 0));
    EXPECT_EQ(value<std::string>(*stores, "SELECT remote_id FROM local_item WHERE id = 'f-below'"), "f11");
    EXPECT_EQ(count(*stores, "local_item"), 3);
    ASSERT_EQ(tablesOf(*stores), tablesOf(*reference));

    std::mt19937 generator(64);
    const auto pick = [&](std::size_t count) { return testing::randomIndex(generator, count); };
    // A link to a server item of the kind (a folder seldom takes a file's
    // link, which takes that file away; two folders' links move between
    // them, which takes the other folder away and what lies below it), now
    // and then none, or to no server item, which the foreign key refuses.
    const auto anyLink = [&](ItemType type) -> std::optional<std::string> {
        const std::size_t first = type == ItemType::directory && pick(8) != 0 ? 1 : 3;
        const std::size_t last = type == ItemType::directory ? 3 : remotes.size();
        const std::size_t choice = first + pick(last - first + 3);
        return choice < last ? std::optional(remotes[choice])
               : choice == last ? std::optional<std::string>("missing")
                                : std::nullopt;
    };
    for (int step = 0; step < 400; ++step) {
        const std::size_t kind = pick(6);
        if (kind <= 3 && !saved.empty()) {
            // A record saved before: with another link (or its own again),
            // unchanged, or with one other value changed, and its link too
            // now and then.
            auto it = saved.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(pick(saved.size())));
            LocalItem item = it->second;
            if (kind == 2) {
                switch (pick(5)) {
                case 0:
                    item.setName(item.name() + "'");
                    break;
                case 1:
                    item.setSize(item.size() ? std::optional(*item.size() + 1) : std::nullopt);
                    break;
                case 2:
                    item.setModificationTime(item.modificationTime() + std::chrono::seconds(1));
                    break;
                case 3:
                    item.setParentDirectoryPath(item.parentDirectoryPath() + "p");
                    break;
                default:
                    if (!item.isRoot()) {
                        item.setParentIdentifier(ItemIdentifier(folders[pick(folders.size())]));
                    }
                    break;
                }
            }
            // The root keeps its link.
            if ((kind == 0 || (kind == 2 && pick(2) == 0)) && !item.isRoot()) {
                const auto link = anyLink(item.type());
                item.setRemoteIdentifier(link ? std::optional(ItemIdentifier(*link)) : std::nullopt);
            }
            saveAndKeep(item);
        } else if (kind == 4) {
            // A folder with new values.
            const std::string id = folders[1 + pick(2)];
            saveAndKeep(local(id, "root", pick(3) == 0 ? "x" : id, ItemType::directory, anyLink(ItemType::directory), 0,
                              static_cast<int>(pick(2))));
        } else {
            const std::string id = "l" + std::to_string(pick(10));
            saveAndKeep(local(id, folders[pick(folders.size())], std::string(1, static_cast<char>('a' + pick(4))),
                              ItemType::file, anyLink(ItemType::file), 10 + static_cast<std::int64_t>(pick(2)),
                              static_cast<int>(pick(2))));
        }
        if (step % 40 == 0) {
            for (auto* manager : {stores.get(), reference.get()}) {
                ASSERT_TRUE(manager->takeMetaHashCalculators());
                for (const auto& folder : folders) {
                    (void)manager->fetchChildHashSum(ItemIdentifier(folder), HashLocation::local);
                }
            }
            ASSERT_EQ(tablesOf(*stores), tablesOf(*reference)) << "step " << step;
        }
    }
    EXPECT_EQ(tablesOf(*stores), tablesOf(*reference));
    EXPECT_GT(count(*stores, "local_item"), 3);
}

// ------------------------------------------------------- bad files

void damagePagesAfterTheFirst(const fs::path& file)
{
    const auto size = fs::file_size(file);
    std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 random(7);
    for (std::uintmax_t offset = 4096; offset < size; ++offset) {
        stream.seekp(static_cast<std::streamoff>(offset));
        stream.put(static_cast<char>(random()));
    }
}

TEST_F(SyncDatabaseTest, ACorruptFileIsReplacedWithItsCompanionsButOtherFilesStay)
{
    {
        auto manager = open();
        save(*manager, localItemValue("1", "0", "root", ItemType::directory, 0));
        PersistenceManager::closeDatabase(path);
    }
    damagePagesAfterTheFirst(path);
    fs::create_directories(temp.path() / "nested");
    testing::writeFile(temp.path() / "nested" / "account.sqlite.backup", "copy");
    testing::writeFile(temp.path() / "unrelated.txt", "keep");

    auto manager = PersistenceManager::make(path);
    ASSERT_TRUE(manager.has_value()) << manager.error().description();
    EXPECT_EQ(count(**manager, "local_item"), 0);
    EXPECT_FALSE(fs::exists(temp.path() / "nested" / "account.sqlite.backup"));
    EXPECT_TRUE(fs::exists(temp.path() / "unrelated.txt"));
}

TEST_F(SyncDatabaseTest, FilesThatCannotBeOpenedFailWithADatabaseErrorAndStayUntouched)
{
    // Not a database at all.
    testing::writeFile(path, std::string(8192, 'x'));
    auto notADatabase = PersistenceManager::make(path);
    ASSERT_FALSE(notADatabase.has_value());
    EXPECT_EQ(notADatabase.error().kind(), SyncResolverError::Kind::databaseError);
    EXPECT_EQ(testing::readFile(path), std::string(8192, 'x'));

    // Read-only file in a read-only folder (meaningless for root, who may write anyway).
    if (::geteuid() != 0) {
        const fs::path folder = temp.path() / "ro";
        fs::create_directories(folder);
        const fs::path file = folder / "db.sqlite";
        { auto made = PersistenceManager::make(file); ASSERT_TRUE(made.has_value()); }
        PersistenceManager::closeDatabase(file);
        fs::permissions(file, fs::perms::owner_read);
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        auto readOnly = PersistenceManager::make(file);
        fs::permissions(folder, fs::perms::owner_all);
        ASSERT_FALSE(readOnly.has_value());
        EXPECT_EQ(readOnly.error().kind(), SyncResolverError::Kind::databaseError);
    }
}

TEST_F(SyncDatabaseTest, ADatabaseLockedByAnotherProcessFailsWithADatabaseError)
{
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds an exclusive lock on a fresh (rollback-journal) file until told to stop.
        auto pool = platform::DatabasePool::open(path);
        (void)(*pool)->writeWithoutTransaction([&](Database& db) {
            db.execute("PRAGMA locking_mode = EXCLUSIVE");
            db.execute("BEGIN EXCLUSIVE");
            db.execute("CREATE TABLE lock_holder (x)");
            char byte = 1;
            (void)::write(ready[1], &byte, 1);
            (void)::read(release[0], &byte, 1);
        });
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    platform::DatabaseConfiguration settings = PersistenceManager::defaultConfiguration();
    settings.busyTimeout = std::chrono::milliseconds(100);
    auto locked = PersistenceManager::make(path, settings);
    (void)::write(release[1], &byte, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().kind(), SyncResolverError::Kind::databaseError);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) {
        ::close(fd);
    }
}

/// Runs in a forked child: exits 0 when the write that outgrows the file-size
/// limit fails with a database error.
[[noreturn]] void fillUntilFull(const fs::path& path)
{
    std::signal(SIGXFSZ, SIG_IGN);
    auto reopened = PersistenceManager::make(path);
    if (!reopened) {
        ::_exit(reopened.error().kind() == SyncResolverError::Kind::databaseError ? 0 : 1);
    }
    const rlimit limit{static_cast<rlim_t>(fs::file_size(path)), static_cast<rlim_t>(fs::file_size(path))};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    for (int index = 0; index < 100'000; ++index) {
        LocalDirectoryContainer container(
            localItemValue(std::to_string(index + 10), "1", std::string(200, 'n') + std::to_string(index),
                      ItemType::directory, 1),
            nullptr, nullptr);
        auto saved = (*reopened)->persist(&container, nullptr, false);
        if (!saved) {
            ::_exit(saved.error().kind() == SyncResolverError::Kind::databaseError ? 0 : 1);
        }
    }
    ::_exit(2);
}

TEST_F(SyncDatabaseTest, AFullDiskFailsTheWriteWithADatabaseError)
{
    auto manager = open();
    ASSERT_TRUE(manager);
    PersistenceManager::closeDatabase(path);
    // The file-size limit of a forked child stands in for a full disk.
    EXPECT_EXIT(fillUntilFull(path), ::testing::ExitedWithCode(0), "");
}

TEST_F(SyncDatabaseTest, ReadersRunBesideOneWriterWithoutErrors)
{
    auto manager = open();
    ASSERT_TRUE(manager);
    save(*manager, localItemValue("1", "0", "root", ItemType::directory, 0));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int index = 0; index < 3; ++index) {
        readers.emplace_back([&] {
            while (!stop) {
                auto items = manager->fetchLocalItems(ItemIdentifier("1"));
                auto children = manager->fetchAllChildrenLocalIdentifiers(ItemIdentifier("1"));
                // Each read sees a committed state; the later one never sees fewer rows.
                if (!children || !items || items->size() > children->size()) {
                    ++failures;
                }
                ++reads;
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int written = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        LocalDirectoryContainer container(
            localItemValue(std::to_string(100 + written), "1", "child" + std::to_string(written), ItemType::directory, 1),
            nullptr, nullptr);
        if (!manager->persist(&container, nullptr, false)) {
            ++failures;
        }
        ++written;
    }
    stop = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(count(*manager, "local_item"), written + 1);
}

TEST(SyncDatabasePath, IsTheHexSha1OfTheAccountInAnOwnerOnlyFolder)
{
    TempFolder temp;
    auto path = PersistenceManager::databasePath(temp.path() / "databases", "abc");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->filename(), "a9993e364706816aba3e25717850c26c9cd0d89d.sqlite");
    struct stat status {};
    ASSERT_EQ(::stat((temp.path() / "databases").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);
}

} // namespace
} // namespace korvana::sync
