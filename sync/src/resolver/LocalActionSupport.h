#pragma once

// What the two tasks that change the local disk from the server's record
// share: cutting a file to the server's size and working out where the
// server puts the item.

#include <KorvanaSync/core/SyncResolverError.h>
#include <KorvanaSync/resolver/SyncUpdateAction.h>

#include <KorvanaCommon/Result.h>

#include <atomic>
#include <filesystem>
#include <functional>

namespace korvana::sync {

class LocalPersistableContainer;
class PersistenceManager;
class SyncAPIItemWithHash;

namespace local_action {

/// Cuts the local file to the server's size and drops its meta hash. Fails
/// with `unexpectedSituation` for a directory (silently) or when the server
/// gave no size (logged).
common::Result<void, SyncResolverError> truncateToServerSize(LocalPersistableContainer& localContainer,
                                                             const SyncAPIItemWithHash& apiItem,
                                                             const std::filesystem::path& rootDirectoryURL);

/// The local place of the server's path (never the root itself). A path or
/// name that cannot be local records the item as unsupported and fails;
/// nothing on disk is touched.
common::Result<std::filesystem::path, SyncResolverError> serverTarget(const SyncAPIItemWithHash& apiItem,
                                                                      const std::filesystem::path& rootDirectoryURL,
                                                                      PersistenceManager& persistenceManager);

/// Runs the actions in order on the caller's thread. A cancel seen before an
/// action, or after the last one, ends the run with `canceled`; `apply` does
/// one action and says whether `store` is to run; the first failure ends the
/// run. The completion runs exactly once, before this returns.
void runInOrder(const SyncUpdateActions& actions, const std::atomic<bool>& isCanceled,
                const std::function<common::Result<bool, SyncResolverError>(SyncUpdateAction)>& apply,
                const std::function<common::Result<void, SyncResolverError>()>& store,
                const std::function<void(common::Result<void, SyncResolverError>)>& completion);

} // namespace local_action
} // namespace korvana::sync
