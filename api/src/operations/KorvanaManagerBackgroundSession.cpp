// Background sessions. Linux keeps no transfer of a suspended program
// running, so there are never sessions made for system events and the
// session manager's upload and download sessions are foreground ones: each
// member behaves as with background sessions switched off.

#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaManager.h>

namespace korvana::api {

std::shared_ptr<BackgroundSessionDelegate> KorvanaManager::backgroundSessionDelegate() const
{
    std::lock_guard guard(lock_);
    return backgroundSessionDelegate_;
}

void KorvanaManager::setBackgroundSessionDelegate(std::shared_ptr<BackgroundSessionDelegate> delegate)
{
    std::lock_guard guard(lock_);
    backgroundSessionDelegate_ = std::move(delegate);
}

void KorvanaManager::handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion)
{
    Log::Channel::API::calls().debug("No background session for the identifier " + identifier);
    if (completion) {
        completion();
    }
}

void KorvanaManager::cancelBackgroundSessionTasks()
{
    // No background session, so no background task to cancel.
}

void KorvanaManager::fetchBackgroundUploads(std::function<void(std::vector<std::shared_ptr<APICancelable>>)> completion)
{
    if (completion) {
        completion({});
    }
}

} // namespace korvana::api
