#pragma once

// What a test's sync database holds, read straight from its tables.

#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <cstdint>

namespace korvana::sync::testing {

/// The number of rows of `local_item`; -1 when it cannot be read.
inline std::int64_t storedLocalItemCount(PersistenceManager& persistence)
{
    return persistence.databasePool()
        ->read([](platform::Database& db) { return db.fetchValue<std::int64_t>("SELECT COUNT(*) FROM local_item"); })
        .value_or(std::nullopt)
        .value_or(-1);
}

} // namespace korvana::sync::testing
