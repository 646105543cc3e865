#pragma once

// What a test's sync database holds, read straight from its tables.

#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>
#include <KorvanaSync/persistence/RemoteDirectoryContainer.h>
#include <KorvanaSync/persistence/RemoteFileContainer.h>
#include <KorvanaSync/remote/SyncAPIItem.h>

#include <KorvanaPlatform/sqlite/DatabasePool.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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

} // namespace korvana::sync::testing
