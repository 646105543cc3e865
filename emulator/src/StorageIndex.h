#pragma once

#include "Storage.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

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
    sqlite3* db_ = nullptr;
};

} // namespace korvana::emulator
