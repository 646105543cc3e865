#pragma once

// A sync root "Korvana" in a temporary folder with a real sync database next
// to it, and the few reads tests of removals ask of both.

#include "StoredItems.h"
#include "TempFolder.h"

#include <KorvanaSync/local/LocalItem.h>

#include <gtest/gtest.h>

namespace korvana::sync::testing {

struct LinkedSyncRoot {
    LinkedSyncRoot()
        : root(temp.path() / "Korvana")
        , databaseURL(temp.path() / "sync.sqlite")
    {
        std::filesystem::create_directories(root);
        persistence = openSyncDatabase(databaseURL);
    }
    ~LinkedSyncRoot()
    {
        persistence.reset();
        PersistenceManager::closeDatabase(databaseURL);
    }
    LinkedSyncRoot(const LinkedSyncRoot&) = delete;
    LinkedSyncRoot& operator=(const LinkedSyncRoot&) = delete;

    /// Stores the item at `path` (relative to the root) linked to the server
    /// item `remote` below `parent`.
    void link(const char* path, const char* remote, std::optional<std::string> parent,
              PendingTransfer pending = PendingTransfer::none)
    {
        EXPECT_TRUE(storeLinkedItem(*persistence, root, root / path, remote, parent, pending)) << path;
    }
    ItemIdentifier id(const char* path) { return *LocalItem::localIdentifier(root / path); }
    bool onDisk(const char* path)
    {
        return std::filesystem::symlink_status(root / path).type() != std::filesystem::file_type::not_found;
    }
    bool inDatabase(const ItemIdentifier& identifier)
    {
        const auto item = persistence->fetchLocalItem(identifier);
        return item && item->has_value();
    }

    TempFolder temp;
    std::filesystem::path root;
    std::filesystem::path databaseURL;
    std::shared_ptr<PersistenceManager> persistence;
};

} // namespace korvana::sync::testing
