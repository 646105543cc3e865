#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/KorvanaFileManager.h>
#include <KorvanaBusiness/KvCachingHelper.h>

#include <KorvanaCaching/CachingManager.h>

namespace korvana::business {

KvCachingHelper::KvCachingHelper(std::shared_ptr<platform::DispatchQueue> completionQueue,
                                 std::shared_ptr<caching::CachingManager> cachingManager)
    : completionQueue_(std::move(completionQueue))
    , cachingManager_(std::move(cachingManager))
{
}

void KvCachingHelper::clearCache(KorvanaFileManager& fileManager, bool includeOfflineData,
                                 std::function<void()> completion)
{
    if (includeOfflineData) {
        fileManager.reset();
    } else {
        fileManager.clearTemporaryDirectory();
    }
    if (!cachingManager_) {
        deliver(completionQueue_, std::move(completion));
        return;
    }
    cachingManager_->clearCache(includeOfflineData,
                                [queue = completionQueue_, completion = std::move(completion)](
                                    std::optional<caching::KvCachingError>) mutable {
                                    deliver(queue, std::move(completion));
                                });
}

} // namespace korvana::business
