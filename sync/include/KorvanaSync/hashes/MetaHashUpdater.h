#pragma once

namespace korvana::sync {

class PersistenceManager;

/// The sweeps that store the meta hash of every item that is eligible for
/// one and has none. Each reads only the items lacking a meta hash; the
/// first failure ends the sweep with one warning on the "Hash" channel and
/// keeps what was stored before it.
class MetaHashUpdater {
public:
    MetaHashUpdater() = delete;

    static void updateLocalMetaHashes(PersistenceManager& persistenceManager);
    static void updateRemoteMetaHashes(PersistenceManager& persistenceManager);
};

} // namespace korvana::sync
