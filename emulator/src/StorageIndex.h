#pragma once

#include "Storage.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvana::emulator {

// The storage tree's items in a SQLite file, so that a data folder keeps its
// tree across restarts. Every statement is parameterised.
class StorageIndex {
public:
    // Opens or creates the index; throws std::runtime_error when it cannot.
    explicit StorageIndex(const std::filesystem::path& file);
    ~StorageIndex();
    StorageIndex(const StorageIndex&) = delete;
    StorageIndex& operator=(const StorageIndex&) = delete;

    [[nodiscard]] std::vector<StoredItem> loadItems() const;
    [[nodiscard]] std::uint64_t loadCounter() const;
    void save(const StoredItem& item);
    void erase(const std::string& id);
    void saveCounter(std::uint64_t counter);

private:
    void execute(const char* sql) const;
    // One kept statement of the writes every upload makes, prepared on first use.
    sqlite3_stmt* kept(sqlite3_stmt*& statement, const char* sql);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* saveItem_ = nullptr;
    sqlite3_stmt* eraseItem_ = nullptr;
    sqlite3_stmt* saveCounter_ = nullptr;
};

} // namespace korvana::emulator
