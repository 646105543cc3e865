#pragma once

// Local and server item values for tests that fill a sync database by hand,
// a persistence delegate that records the items it hears about, and the
// constants several tests share (one definition each: the tests of a program
// may be compiled as one unit).

#include <KorvanaSync/persistence/LocalDirectoryContainer.h>
#include <KorvanaSync/persistence/LocalFileContainer.h>
#include <KorvanaSync/persistence/PersistenceManager.h>

#include <KorvanaCommon/Date.h>

#include <KorvanaPlatform/sqlite/Database.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvana::sync::testing {

/// The modification date of every item made here, and of server items in
/// tests that need one.
inline const common::Date sampleServerDate{std::chrono::seconds(1'600'000'000)};
/// One mebibyte.
inline constexpr std::size_t MiB = 1024 * 1024;

/// A well-formed name hash (40 hexadecimal digits).
inline const std::string itemValueNameHash = "0123456789abcdef0123456789abcdef01234567";

/// A local item below `parent` at `level`, linked to server item `remote`
/// when given; a file is 10 bytes long.
inline LocalItem localItemValue(const std::string& id, std::optional<std::string> parent, const std::string& name,
                                ItemType type, std::int64_t level, std::optional<std::string> remote = std::nullopt)
{
    return LocalItem(ItemIdentifier(id), name, parent ? std::optional<ItemIdentifier>(ItemIdentifier(*parent)) : std::nullopt,
                     "", type == ItemType::file ? std::optional<std::int64_t>(10) : std::nullopt, type, sampleServerDate,
                     remote ? std::optional<ItemIdentifier>(ItemIdentifier(*remote)) : std::nullopt, level, false);
}

/// From now on, every hash of stored type `type` the database writes
/// (inserted or updated) is logged in table `log` (item_id, lr), in order.
inline void logHashWrites(platform::Database& db, const std::string& log, const std::string& type)
{
    db.execute("CREATE TABLE " + log + " (item_id TEXT, lr TEXT)");
    for (const char* event : {"INSERT", "UPDATE"}) {
        db.execute("CREATE TRIGGER " + log + "_" + event + " AFTER " + event + " ON single_level_hash WHEN NEW.type = '" +
                   type + "' BEGIN INSERT INTO " + log + " VALUES (NEW.item_id, NEW.lr); END");
    }
}

/// Stores `item` without hashes, as a file or a directory by its type.
inline bool persistItemValue(PersistenceManager& manager, const LocalItem& item)
{
    if (item.type() == ItemType::file) {
        LocalFileContainer container(item, nullptr, nullptr);
        return manager.persist(&container, nullptr, false).has_value();
    }
    LocalDirectoryContainer container(item, nullptr, nullptr);
    return manager.persist(&container, nullptr, false).has_value();
}

/// A server item below `parent`, nothing pending; a file is 10 bytes long.
inline RemoteItem remoteItemValue(const std::string& id, std::optional<std::string> parent, const std::string& name,
                                  ItemType type, std::optional<std::string> nameHash = itemValueNameHash)
{
    return RemoteItem(ItemIdentifier(id), parent ? std::optional<ItemIdentifier>(ItemIdentifier(*parent)) : std::nullopt,
                      name, std::move(nameHash), type,
                      type == ItemType::file ? std::optional<std::int64_t>(10) : std::nullopt, sampleServerDate,
                      PendingTransfer::none, true);
}

/// Records the identifiers of the local items the persistence reports as
/// updated.
class RecordingPersistenceDelegate final : public PersistenceManagerDelegate {
public:
    void localItemWasUpdated(const LocalItem& localItem) override
    {
        std::lock_guard lock(mutex_);
        reported_.push_back(localItem.identifier().string());
    }
    /// What was reported since the last call.
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(reported_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> reported_;
};

} // namespace korvana::sync::testing
