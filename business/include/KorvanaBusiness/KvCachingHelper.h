#pragma once

#include <functional>
#include <memory>

namespace korvana::platform {
class DispatchQueue;
}
namespace korvana::caching {
class CachingManager;
}

namespace korvana::business {

class KorvanaFileManager;

/// The layer's access to the cache: the queue its completions run on and the
/// caching manager, when the application installed one.
class KvCachingHelper {
public:
    KvCachingHelper(std::shared_ptr<platform::DispatchQueue> completionQueue,
                    std::shared_ptr<caching::CachingManager> cachingManager);

    const std::shared_ptr<platform::DispatchQueue>& completionQueue() const noexcept { return completionQueue_; }
    const std::shared_ptr<caching::CachingManager>& cachingManager() const noexcept { return cachingManager_; }

    /// With offline data the container is reset, without only the temporary
    /// folder is emptied; then the caching manager (if any) clears itself.
    /// The completion, when given, runs once on the completion queue when all
    /// of that has finished.
    void clearCache(KorvanaFileManager& fileManager, bool includeOfflineData, std::function<void()> completion);

private:
    std::shared_ptr<platform::DispatchQueue> completionQueue_;
    std::shared_ptr<caching::CachingManager> cachingManager_;
};

} // namespace korvana::business
