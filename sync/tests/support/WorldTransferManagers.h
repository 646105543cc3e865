#pragma once

// The transfer queues' dependencies as the engine gives them, over a remote
// operations world (its communicator, database and delegates) and the
// emulator's chunk-size document.

#include "support/RemoteOpsWorld.h"

#include <KorvanaEmulator/EmulatorServer.h>
#include <KorvanaSync/transfers/ChunkSizeManager.h>
#include <KorvanaSync/transfers/TransferManagers.h>

namespace korvana::sync::testing {

inline TransferManagersDependencies worldTransferDependencies(RemoteOpsWorld& world,
                                                              const emulator::EmulatorServer& server)
{
    TransferManagersDependencies dependencies;
    dependencies.rootDirectoryURL = world.root;
    dependencies.databaseDirectoryURL = world.temp.path() / "db";
    dependencies.accountFolderName = "account";
    dependencies.chunkSizeURL = server.chunkSizeURL();
    dependencies.chunkSizeClient = std::make_shared<ChunkSizeManagerClient>(server.certificateFile());
    dependencies.syncAPICommunicator = world.engine;
    dependencies.persistenceManager = world.persistence;
    dependencies.hashUpdaterScheduler = world.hashes;
    dependencies.syncTaskDelegate = world.task;
    dependencies.syncStatusDelegate = world.status;
    return dependencies;
}

} // namespace korvana::sync::testing
