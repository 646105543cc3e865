#pragma once

#include <KorvanaSync/core/SyncResolverError.h>

#include <KorvanaCommon/Result.h>

#include <functional>

namespace korvana::sync {

class PersistenceManager;

/// Runs `block` on the calling thread with the operations it makes on the
/// manager's database gathered into one write transaction (see
/// `platform::writeBatch`): each operation's writes still succeed or fail
/// alone, its reads see what the batch wrote, and delegates hear of the
/// changed items after the commit, in the order they changed. Other threads'
/// writes wait until the commit. Fails with `databaseError` when the commit
/// fails; nothing of the batch is kept and nobody is told then.
common::Result<void, SyncResolverError> performBatch(PersistenceManager& persistenceManager,
                                                     const std::function<void()>& block);

} // namespace korvana::sync
