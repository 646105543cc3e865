#pragma once

#include <memory>

namespace korvana::sync {

class Downloader;
class PersistenceManager;
class SyncAPICommunicatorWithLocalItems;
class SyncStatusDelegate;
class Uploader;

/// The engine's shared collaborators, handed to the local-changes listener and
/// from there to its API communicator.
struct SyncDependencies {
    std::shared_ptr<PersistenceManager> persistenceManager;
    std::weak_ptr<SyncStatusDelegate> syncStatusDelegate;
    std::shared_ptr<SyncAPICommunicatorWithLocalItems> syncAPICommunicator;
    std::shared_ptr<Downloader> downloader;
    std::shared_ptr<Uploader> uploader;
};

} // namespace korvana::sync
