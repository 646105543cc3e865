#pragma once

#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/resolver/APIHierarchyResolver.h>

#include <memory>

namespace korvana::sync {

class LocalItemIgnoreDecider;
class SelectiveSyncHandlerInternal;
class SyncTaskDelegate;

/// The engine's maker of per-item resolvers: each listed directory gets a new
/// `KvAPIDirectoryResolver` and each listed file a new `APIFileResolver`,
/// over the engine's collaborators, its status delegate, selective-sync
/// handler and ignore rules (a file resolver also reads the errors the sync
/// task gathered for the file).
class KvAPIItemResolverFactory final : public APIItemResolverFactory {
public:
    KvAPIItemResolverFactory(SyncDependencies syncDependencies,
                             std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                             std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                             std::weak_ptr<SyncTaskDelegate> syncTaskDelegate);

    /// Fails with the store's error when the file's records cannot be read,
    /// or for a local URL that is not a usable place below the root.
    common::Result<std::shared_ptr<FileResolver>, SyncResolverError> makeFileResolver(
        const APIItemResolverDependencies& fromAPI, SyncContext syncContext) override;
    /// Fails with the store's error when the directory's records cannot be read.
    common::Result<std::shared_ptr<DirectoryResolver>, SyncResolverError> makeDirectoryResolver(
        const APIItemResolverDependencies& fromAPI) override;

private:
    const SyncDependencies syncDependencies_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
    const std::weak_ptr<SyncTaskDelegate> syncTaskDelegate_;
};

} // namespace korvana::sync
