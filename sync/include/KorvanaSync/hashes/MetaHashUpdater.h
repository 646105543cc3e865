#pragma once

#include <KorvanaSync/persistence/DirectoryOnSide.h>

#include <optional>
#include <vector>

namespace korvana::sync {

class PersistenceManager;

/// The sweeps that store the meta hash of every item that is eligible for
/// one and has none. Each looks only at the items that changed since the
/// previous sweep (the database's change journal; every item on the first
/// sweep), so a sweep per change costs what changed, not what is stored. The
/// first failure ends the sweep with one warning on the "Hash" channel and
/// keeps what was stored before it; the next sweep of that side then looks at
/// every item again.
class MetaHashUpdater {
public:
    MetaHashUpdater() = delete;

    static void updateLocalMetaHashes(PersistenceManager& persistenceManager);
    static void updateRemoteMetaHashes(PersistenceManager& persistenceManager);
    /// What the local sweep and then the remote one store, the items of both
    /// taken in one write and stored together: an item's local and remote
    /// meta hashes share a write transaction, so the item is reported once
    /// for both. A failure ends only its own side. A sweep that took nothing
    /// answers the directories with changed children as its write read them
    /// at its end (`PersistenceManager::MetaHashCalculators`); none otherwise.
    static std::optional<std::vector<DirectoryOnSide>> updateMetaHashes(PersistenceManager& persistenceManager);
};

} // namespace korvana::sync
