/*
 * Keeps a tree of items and one counter in a SQLite file, so that both can be read back when the
 * file is opened again. Reads prepare a statement for one call, while writes go through three
 * statements held in members: each write fetches its own from `kept`, binds the values and hands
 * it to `finish`, which runs and resets it. A failure to open, prepare or write becomes a
 * std::runtime_error. The connection and the kept statements are shared between calls without a
 * lock.
 */
#include "StorageIndex.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace korvana::emulator {
namespace {

struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

Statement prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string("storage index: ") + sqlite3_errmsg(db));
    }
    return Statement(statement);
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away before the step. An
    // empty string binds as empty text, not as NULL, which the NOT NULL columns would refuse.
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* statement, int index) {
    // The text is fetched before its byte count, so that the count is that of the UTF-8 form. A
    // NULL column reads as an empty string.
    const auto* text = sqlite3_column_text(statement, index);
    return text == nullptr ? std::string{}
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

// Runs a write and resets the statement, so that a kept one stays closed
// between uses whether the write worked or not.
void finish(sqlite3* db, sqlite3_stmt* statement) {
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    // Copied before the reset, because later calls on the connection may overwrite SQLite's
    // message.
    const std::string message = done ? std::string{} : sqlite3_errmsg(db);
    sqlite3_reset(statement);
    if (!done) throw std::runtime_error("storage index: " + message);
}

} // namespace

StorageIndex::StorageIndex(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        // A failed open can still leave a handle, which holds the message and must be closed; the
        // destructor does not run when a constructor throws.
        sqlite3_close(db_);
        throw std::runtime_error("storage index: " + message);
    }
    execute("PRAGMA journal_mode=WAL");
    // Every upload writes the counter and an item row: with the default full
    // synchronisation each of those commits waits for the disk, and the one
    // thread that serves every request waits with it. In WAL mode "normal"
    // still survives the process being killed; only a power cut may lose the
    // last commits, which a test service can afford.
    execute("PRAGMA synchronous=NORMAL");
    execute("CREATE TABLE IF NOT EXISTS item (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL, owner TEXT NOT NULL,"
            " name TEXT NOT NULL, is_dir INTEGER NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL)");
    // The CHECK allows one row, id 0, which `saveCounter` replaces each time.
    execute("CREATE TABLE IF NOT EXISTS counter (id INTEGER PRIMARY KEY CHECK (id = 0), value INTEGER NOT NULL)");
}

StorageIndex::~StorageIndex() {
    // Statements go first: sqlite3_close refuses a connection that still has some. Finalizing one
    // that was never prepared (null) does nothing.
    for (sqlite3_stmt* statement : {saveItem_, eraseItem_, saveCounter_}) sqlite3_finalize(statement);
    sqlite3_close(db_);
}

sqlite3_stmt* StorageIndex::kept(sqlite3_stmt*& statement, const char* sql) {
    // `sql` is used on the first call for a slot, so a slot must be given the same text each time.
    // If preparing throws, the slot stays null and the next call tries again.
    if (statement == nullptr) statement = prepare(db_, sql).release();
    // A reset keeps the old bindings; clearing them keeps one item's values out of the next write.
    sqlite3_clear_bindings(statement);
    return statement;
}

void StorageIndex::execute(const char* sql) const {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("storage index: " + message);
    }
}

std::vector<StoredItem> StorageIndex::loadItems() const {
    // The column numbers below follow this list. There is no ORDER BY, so a child may come before
    // its parent.
    auto statement = prepare(db_, "SELECT id, parent_id, owner, name, is_dir, size, mtime FROM item");
    std::vector<StoredItem> items;
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        StoredItem item;
        item.id = columnText(statement.get(), 0);
        item.parentId = columnText(statement.get(), 1);
        item.owner = columnText(statement.get(), 2);
        item.name = columnText(statement.get(), 3);
        item.isDirectory = sqlite3_column_int(statement.get(), 4) != 0;
        // SQLite integers are signed: `save` stores a size of 2^64 - 1 as -1, and this cast turns
        // it back.
        item.size = static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 5));
        item.mtime = sqlite3_column_int64(statement.get(), 6);
        items.push_back(std::move(item));
    }
    return items;
}

std::uint64_t StorageIndex::loadCounter() const {
    auto statement = prepare(db_, "SELECT value FROM counter WHERE id = 0");
    // An index whose counter was not saved yet has no row and counts from 0.
    if (sqlite3_step(statement.get()) != SQLITE_ROW) return 0;
    return static_cast<std::uint64_t>(sqlite3_column_int64(statement.get(), 0));
}

void StorageIndex::save(const StoredItem& item) {
    sqlite3_stmt* statement = kept(saveItem_, "INSERT OR REPLACE INTO item (id, parent_id, owner, name, is_dir, size, mtime)"
                                              " VALUES (?, ?, ?, ?, ?, ?, ?)");
    bindText(statement, 1, item.id);
    bindText(statement, 2, item.parentId);
    bindText(statement, 3, item.owner);
    bindText(statement, 4, item.name);
    sqlite3_bind_int(statement, 5, item.isDirectory ? 1 : 0);
    sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(item.size));
    sqlite3_bind_int64(statement, 7, item.mtime);
    finish(db_, statement);
}

void StorageIndex::erase(const std::string& id) {
    // Removes this one row; rows that name it as their parent stay. An id that is not there is no
    // error.
    sqlite3_stmt* statement = kept(eraseItem_, "DELETE FROM item WHERE id = ?");
    bindText(statement, 1, id);
    finish(db_, statement);
}

void StorageIndex::saveCounter(std::uint64_t counter) {
    sqlite3_stmt* statement = kept(saveCounter_, "INSERT OR REPLACE INTO counter (id, value) VALUES (0, ?)");
    sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(counter));
    finish(db_, statement);
}

} // namespace korvana::emulator
