#pragma once

// What a test's sync database holds, read straight from its tables.

#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <cstdint>
#include <filesystem>
#include <memory>

namespace korvana::sync::testing {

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

} // namespace korvana::sync::testing
