/*
 * Forwards debugging switches to the auto upload facade and, in builds without NDEBUG, token
 * operations to the API facade. The API facade is not stored: its source is called for each
 * operation, so it has to yield a facade every time.
 */
#include <KorvanaBusiness/DebugManager.h>

#include <KorvanaPlatform/DispatchQueue.h>

namespace korvana::business {

// A facade that is not an InternalAutoUploadFacade becomes null in the cast; the simulation flag
// then reads false and setting it does nothing. With NDEBUG defined the API source goes unused,
// hence the attribute.
DebugManager::DebugManager([[maybe_unused]] APIFacadeSource apiFacade, std::shared_ptr<AutoUploadFacade> autoUpload)
    : autoUpload_(std::dynamic_pointer_cast<InternalAutoUploadFacade>(std::move(autoUpload)))
#ifndef NDEBUG
    , tokens_(std::move(apiFacade))
#endif
{
}

DebugManager::AutoUpload::AutoUpload(std::shared_ptr<InternalAutoUploadFacade> autoUploadManager)
    : autoUploadManager_(std::move(autoUploadManager))
{
}

bool DebugManager::AutoUpload::simulateICloudDownloadFailure() const
{
    return autoUploadManager_ && autoUploadManager_->simulatesCloudDownloadFailure();
}

void DebugManager::AutoUpload::setSimulateICloudDownloadFailure(bool simulate)
{
    if (autoUploadManager_) {
        autoUploadManager_->setSimulatesCloudDownloadFailure(simulate);
    }
}

#ifndef NDEBUG

DebugManager::Tokens::Tokens(APIFacadeSource apiFacade)
    : apiFacade_(std::move(apiFacade))
{
}

std::optional<std::string> DebugManager::Tokens::accessToken() const
{
    return apiFacade_()->accessToken();
}

void DebugManager::Tokens::setAccessToken(std::optional<std::string> token)
{
    apiFacade_()->setAccessToken(std::move(token));
}

std::optional<std::string> DebugManager::Tokens::refreshToken() const
{
    return apiFacade_()->refreshToken();
}

void DebugManager::Tokens::setRefreshToken(std::optional<std::string> token)
{
    apiFacade_()->setRefreshToken(std::move(token));
}

void DebugManager::Tokens::revokeAuthentication(DoneCompletion completion)
{
    // The main queue is passed along with the completion, unlike in refreshAuthentication, which
    // names no queue.
    apiFacade_()->revokeAuthentication(platform::DispatchQueue::main(), std::move(completion));
}

void DebugManager::Tokens::deleteAllTokens()
{
    apiFacade_()->resetAuthentication();
}

void DebugManager::Tokens::refreshAuthentication(FlagCompletion completion)
{
    apiFacade_()->refreshAuthentication(std::move(completion));
}

#endif

} // namespace korvana::business
