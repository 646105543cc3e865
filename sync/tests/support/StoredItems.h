#pragma once

// What a test's sync database holds, read straight from its tables.

#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <KorvanaPlatform/sqlite/Database.h>
#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::sync::testing {

/// A sync database at `url`. Throws when it cannot be opened (a full disk, a
/// damaged file), so a fixture fails with the reason instead of using nothing.
inline std::shared_ptr<PersistenceManager> openSyncDatabase(
    const std::filesystem::path& url,
    const platform::DatabaseConfiguration& configuration = PersistenceManager::defaultConfiguration())
{
    auto made = PersistenceManager::make(url, configuration);
    if (!made) {
        throw std::runtime_error("cannot open the sync database at " + url.string() + ": " +
                                 made.error().description());
    }
    return *made;
}

/// The number of rows of `local_item`; -1 when it cannot be read.
inline std::int64_t storedLocalItemCount(PersistenceManager& persistence)
{
    return persistence.databasePool()
        ->read([](platform::Database& db) { return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM local_item"); })
        .value_or(std::nullopt)
        .value_or(-1);
}

/// Stores the file or directory at `url` as a local item (not linked to a
/// server item); null when it cannot be read or stored.
inline std::shared_ptr<LocalPersistableContainer> storeLocalItem(PersistenceManager& persistence,
                                                                 const std::filesystem::path& root,
                                                                 const std::filesystem::path& url)
{
    std::shared_ptr<LocalPersistableContainer> local;
    if (std::filesystem::is_directory(url)) {
        auto directory = LocalDirectoryContainer::make(url, {}, root);
        local = directory ? *directory : nullptr;
    } else {
        auto file = LocalFileContainer::make(url, {}, root, persistence, false);
        local = file ? *file : nullptr;
    }
    if (!local || !persistence.persist(local.get(), nullptr, false)) {
        return nullptr;
    }
    return local;
}

/// Stores the item at `url` as a local item linked to a server item
/// `remoteIdentifier` (below `remoteParent`, when given) in the state
/// `pendingTransfer`; null when it cannot be read or stored.
inline std::shared_ptr<LocalPersistableContainer> storeLinkedItem(
    PersistenceManager& persistence, const std::filesystem::path& root, const std::filesystem::path& url,
    const std::string& remoteIdentifier, const std::optional<std::string>& remoteParent = std::nullopt,
    PendingTransfer pendingTransfer = PendingTransfer::none)
{
    auto local = storeLocalItem(persistence, root, url);
    if (!local) {
        return nullptr;
    }
    const bool isDirectory = local->item().type() == ItemType::directory;
    RemoteItem item(ItemIdentifier(remoteIdentifier),
                    remoteParent ? std::optional<ItemIdentifier>(ItemIdentifier(*remoteParent)) : std::nullopt,
                    url.filename().string(), std::nullopt, isDirectory ? ItemType::directory : ItemType::file,
                    isDirectory ? std::nullopt : local->item().size(),
                    common::Date(std::chrono::seconds(1'600'000'000)), pendingTransfer, true);
    bool stored = false;
    if (isDirectory) {
        RemoteDirectoryContainer container(std::move(item), nullptr, nullptr);
        stored = persistence.persist(container, local->item().identifier()).has_value();
    } else {
        RemoteFileContainer container(std::move(item), nullptr, nullptr);
        stored = persistence.persist(container, local->item().identifier()).has_value();
    }
    return stored ? local : nullptr;
}

/// Stores the item at `url` linked to a server item as the server lists it
/// (its hashes included) in the state `pendingTransfer`; the stored remote
/// item, or none when something cannot be read or stored.
inline std::optional<RemoteItem> storeLinkedToServerItem(PersistenceManager& persistence,
                                                         const std::filesystem::path& root,
                                                         const std::filesystem::path& url,
                                                         const SyncAPIItemWithHash& remote,
                                                         PendingTransfer pendingTransfer = PendingTransfer::none)
{
    auto local = storeLocalItem(persistence, root, url);
    if (!local) {
        return std::nullopt;
    }
    std::shared_ptr<RemotePersistableContainer> container;
    if (local->item().type() == ItemType::directory) {
        container = RemoteDirectoryContainer::make(remote, pendingTransfer);
    } else if (auto file = RemoteFileContainer::make(remote, pendingTransfer)) {
        container = *file;
    } else {
        return std::nullopt;
    }
    if (!persistence.persist(*container, local->item().identifier())) {
        return std::nullopt;
    }
    return container->item();
}

/// The tables the writing connection sees (its temporary journal tables
/// too), each as its schema, its name and whether it has rowids.
struct StoredTable {
    std::string schema;
    std::string name;
    bool withoutRowid = false;

    std::string qualified() const { return schema + "." + platform::Database::quoteIdentifier(name); }
};

inline std::vector<StoredTable> storedTables(platform::Database& db)
{
    std::vector<StoredTable> tables;
    for (const std::string schema : {"main", "temp"}) {
        const auto master = schema == "main" ? "sqlite_master" : "sqlite_temp_master";
        for (const auto& table : db.fetchValues<std::string>(std::string("SELECT name FROM ") + master +
                                                             " WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                                             "ORDER BY name")) {
            const bool withoutRowid = *db.fetchValue<std::int64_t>(
                "SELECT wr FROM pragma_table_list WHERE name = ? AND schema = ?", table, schema);
            tables.push_back({schema, table, withoutRowid});
        }
    }
    return tables;
}

/// Every row of every table the writing connection sees (its temporary
/// journal tables too), with its rowid, as text: two databases written the
/// same way give the same text.
inline std::map<std::string, std::vector<std::string>> tablesOf(PersistenceManager& manager)
{
    std::map<std::string, std::vector<std::string>> tables;
    const auto read = manager.databasePool()->write([&](platform::Database& db) {
        for (const auto& table : storedTables(db)) {
            // A table without rowid is ordered by its columns.
            std::string row = table.withoutRowid ? "''" : "rowid";
            for (const auto& column : db.fetchValues<std::string>(
                     "SELECT name FROM pragma_table_info(?, ?) ORDER BY cid", table.name, table.schema)) {
                row += " || '|' || quote(" + platform::Database::quoteIdentifier(column) + ")";
            }
            tables[table.qualified()] = db.fetchValues<std::string>("SELECT " + row + " AS line FROM " +
                                                                    table.qualified() + " ORDER BY " +
                                                                    (table.withoutRowid ? "line" : "rowid"));
        }
    });
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().description());
    return tables;
}

/// What every table the writing connection sees holds, row by row with its
/// rowid, and the triggers, to put them back (`restoreTables`).
struct TablesSnapshot {
    struct Table {
        StoredTable table;
        std::vector<std::string> columns;
        std::vector<std::vector<platform::DatabaseValue>> rows;
    };
    std::vector<Table> tables;
    /// Schema, name and text of each trigger.
    std::vector<std::vector<std::string>> triggers;
};

inline TablesSnapshot snapshotTables(PersistenceManager& manager)
{
    TablesSnapshot snapshot;
    const auto read = manager.databasePool()->write([&](platform::Database& db) {
        for (const auto& table : storedTables(db)) {
            TablesSnapshot::Table saved{table, {}, {}};
            std::string columns = table.withoutRowid ? "" : "rowid AS korvana_rowid";
            for (const auto& column : db.fetchValues<std::string>(
                     "SELECT name FROM pragma_table_info(?, ?) ORDER BY cid", table.name, table.schema)) {
                saved.columns.push_back(column);
                columns += std::string(columns.empty() ? "" : ", ") + platform::Database::quoteIdentifier(column);
            }
            for (const auto& row : db.fetchAll("SELECT " + columns + " FROM " + table.qualified())) {
                saved.rows.push_back(row.values());
            }
            snapshot.tables.push_back(std::move(saved));
        }
        for (const std::string schema : {"main", "temp"}) {
            const auto master = schema == "main" ? "sqlite_master" : "sqlite_temp_master";
            for (const auto& row : db.fetchAll(std::string("SELECT name, sql FROM ") + master +
                                               " WHERE type = 'trigger' ORDER BY rowid")) {
                snapshot.triggers.push_back({schema, row.get<std::string>("name"), row.get<std::string>("sql")});
            }
        }
    });
    EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().description());
    return snapshot;
}

/// Puts every table back to its rows in `snapshot`, rowids included, with no
/// trigger firing meanwhile (they are set aside and made again as they were).
inline void restoreTables(PersistenceManager& manager, const TablesSnapshot& snapshot)
{
    const auto written = manager.databasePool()->write([&](platform::Database& db) {
        db.execute("PRAGMA defer_foreign_keys = ON");
        for (const auto& trigger : snapshot.triggers) {
            db.execute("DROP TRIGGER " + trigger[0] + "." + platform::Database::quoteIdentifier(trigger[1]));
        }
        for (const auto& saved : snapshot.tables) {
            db.execute("DELETE FROM " + saved.table.qualified());
        }
        for (const auto& saved : snapshot.tables) {
            std::string columns = saved.table.withoutRowid ? "" : "rowid";
            std::string values = saved.table.withoutRowid ? "" : "?";
            for (const auto& column : saved.columns) {
                columns += std::string(columns.empty() ? "" : ", ") + platform::Database::quoteIdentifier(column);
                values += std::string(values.empty() ? "" : ", ") + "?";
            }
            for (const auto& row : saved.rows) {
                db.executeWithArguments(
                    "INSERT INTO " + saved.table.qualified() + " (" + columns + ") VALUES (" + values + ")", row);
            }
        }
        for (const auto& trigger : snapshot.triggers) {
            // The stored text of a temporary trigger leaves out TEMP: made
            // from it as it is, the trigger would go into the main schema.
            constexpr std::string_view create = "CREATE TRIGGER ";
            if (trigger[0] == "temp" && trigger[2].starts_with(create)) {
                db.execute("CREATE TEMP TRIGGER " + trigger[2].substr(create.size()));
            } else {
                db.execute(trigger[2]);
            }
        }
    });
    ASSERT_TRUE(written.has_value()) << (written ? "" : written.error().description());
}

} // namespace korvana::sync::testing
