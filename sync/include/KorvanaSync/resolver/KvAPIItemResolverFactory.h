#pragma once

#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/resolver/APIHierarchyResolver.h>

#include <memory>

namespace korvana::sync {

class LocalItemIgnoreDecider;
class SelectiveSyncHandlerInternal;
class SyncTaskDelegate;

/// The engine's maker of per-item resolvers: each listed file gets a new
/// `APIFileResolver` and each listed directory a new `KvAPIDirectoryResolver`,
/// over the engine's collaborators, its status and task delegates, the
/// selective-sync handler and the ignore rules.
class KvAPIItemResolverFactory final : public APIItemResolverFactory {
public:
    KvAPIItemResolverFactory(SyncDependencies syncDependencies,
                             std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                             std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                             std::weak_ptr<SyncTaskDelegate> syncTaskDelegate);

    /// Fails with the store's error when the file's records cannot be read,
    /// or when its local place is not a usable place below the root.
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
