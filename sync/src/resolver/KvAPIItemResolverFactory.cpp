/*
 * Creates the file and directory resolvers for API items from one set of shared dependencies, so a
 * caller supplies only what differs per item. Both methods pass a creation error on unchanged and
 * otherwise return the concrete resolver through its interface type.
 */
#include <KorvanaSync/resolver/KvAPIItemResolverFactory.h>

#include <KorvanaSync/resolver/APIDirectoryResolver.h>
#include <KorvanaSync/resolver/APIFileResolver.h>

namespace korvana::sync {

// The task delegate is held weakly, so the factory does not keep it alive.
KvAPIItemResolverFactory::KvAPIItemResolverFactory(SyncDependencies syncDependencies,
                                                   std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                                   std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider,
                                                   std::weak_ptr<SyncTaskDelegate> syncTaskDelegate)
    : syncDependencies_(std::move(syncDependencies))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
    , syncTaskDelegate_(std::move(syncTaskDelegate))
{
}

// Besides the shared dependencies, a file resolver takes the sync context of this call and the
// task delegate.
common::Result<std::shared_ptr<APIItemResolverFactory::FileResolver>, SyncResolverError>
KvAPIItemResolverFactory::makeFileResolver(const APIItemResolverDependencies& fromAPI, SyncContext syncContext)
{
    auto resolver = APIFileResolver::make(fromAPI, localItemIgnoreDecider_, syncDependencies_, selectiveSyncHandler_,
                                          syncContext, syncTaskDelegate_, syncDependencies_.syncStatusDelegate);
    if (!resolver) {
        return std::unexpected(std::move(resolver).error());
    }
    return std::shared_ptr<FileResolver>(std::move(*resolver));
}

// Directories get neither a sync context nor the task delegate, and the ignore decider comes last
// here, unlike in the file resolver's call.
common::Result<std::shared_ptr<APIItemResolverFactory::DirectoryResolver>, SyncResolverError>
KvAPIItemResolverFactory::makeDirectoryResolver(const APIItemResolverDependencies& fromAPI)
{
    auto resolver = KvAPIDirectoryResolver::make(fromAPI, syncDependencies_.syncStatusDelegate, syncDependencies_,
                                                 selectiveSyncHandler_, localItemIgnoreDecider_);
    if (!resolver) {
        return std::unexpected(std::move(resolver).error());
    }
    return std::shared_ptr<DirectoryResolver>(std::move(*resolver));
}

} // namespace korvana::sync
