#pragma once

#include <KorvanaSync/core/SyncDependencies.h>
#include <KorvanaSync/resolver/APIHierarchyResolver.h>

#include <memory>

namespace korvana::sync {

class LocalItemIgnoreDecider;
class SelectiveSyncHandlerInternal;

/// The engine's maker of per-item resolvers: each listed directory gets a new
/// `KvAPIDirectoryResolver` over the engine's collaborators, its status
/// delegate, selective-sync handler and ignore rules. Files have no resolver
/// here yet: asking for one fails, and the level skips the file.
class KvAPIItemResolverFactory final : public APIItemResolverFactory {
public:
    KvAPIItemResolverFactory(SyncDependencies syncDependencies,
                             std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                             std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider);

    /// Fails with `unfulfilledRequirement` ("File resolver not available").
    common::Result<std::shared_ptr<FileResolver>, SyncResolverError> makeFileResolver(
        const APIItemResolverDependencies& fromAPI, SyncContext syncContext) override;
    /// Fails with the store's error when the directory's records cannot be read.
    common::Result<std::shared_ptr<DirectoryResolver>, SyncResolverError> makeDirectoryResolver(
        const APIItemResolverDependencies& fromAPI) override;

private:
    const SyncDependencies syncDependencies_;
    const std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler_;
    const std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider_;
};

} // namespace korvana::sync
