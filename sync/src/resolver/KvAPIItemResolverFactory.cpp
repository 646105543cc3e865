#include <KorvanaSync/resolver/KvAPIItemResolverFactory.h>

#include <KorvanaSync/resolver/APIDirectoryResolver.h>

namespace korvana::sync {

KvAPIItemResolverFactory::KvAPIItemResolverFactory(SyncDependencies syncDependencies,
                                                   std::shared_ptr<SelectiveSyncHandlerInternal> selectiveSyncHandler,
                                                   std::shared_ptr<LocalItemIgnoreDecider> localItemIgnoreDecider)
    : syncDependencies_(std::move(syncDependencies))
    , selectiveSyncHandler_(std::move(selectiveSyncHandler))
    , localItemIgnoreDecider_(std::move(localItemIgnoreDecider))
{
}

common::Result<std::shared_ptr<APIItemResolverFactory::FileResolver>, SyncResolverError>
KvAPIItemResolverFactory::makeFileResolver(const APIItemResolverDependencies&, SyncContext)
{
    return std::unexpected(SyncResolverError::unfulfilledRequirement("File resolver not available"));
}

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
