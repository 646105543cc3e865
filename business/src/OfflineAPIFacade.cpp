/*
 * Serves the facade while there is no network: remote operations end in a no-connection error, and
 * local token and session work still goes to the REST manager. A remote operation drops its
 * request data, takes the completion queue from its own argument or from the call record, and
 * passes both queue and completion to noConnection. Where a handle is due it returns null, because
 * nothing was started that could be cancelled. Signing out deletes the saved tokens first and then
 * reports the error. The manager pointer is used unchecked, so it must not be null.
 */
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/OfflineAPIFacade.h>

#include <KorvanaAPI/KorvanaManagerProtocol.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

namespace korvana::business {

namespace {

// V is deduced from the completion, so one helper serves void, flag, JSON, byte and URL results
// alike. The error is wrapped into the full result type first, because an unexpected value alone
// does not say which V it belongs to.
template <class V>
void noConnection(const CompletionQueue& queue, const BusinessCompletion<V>& completion)
{
    deliver(queue, completion, BusinessResult<V>(std::unexpected(BusinessError::noConnection())));
}

} // namespace

OfflineAPIFacade::OfflineAPIFacade(std::shared_ptr<api::KorvanaManagerProtocol> apiManager)
    : apiManager_(std::move(apiManager))
{
}

// Asks the manager for its current delegate at each call instead of keeping one. Without a
// delegate there is nothing to delete, and the outcome of the deletion is dropped, so callers
// cannot learn of a failure here.
void OfflineAPIFacade::deleteLocalTokens()
{
    if (auto delegate = apiManager_->currentTokenPersistenceDelegate()) {
        (void)delegate->deleteAll();
    }
}

// Passed to the REST client: purely local.

void OfflineAPIFacade::resetAccessTokens(std::optional<std::string> accessToken, std::optional<std::string> refreshToken)
{
    apiManager_->resetAccessTokens(accessToken, refreshToken);
}

std::optional<std::string> OfflineAPIFacade::accessToken() const
{
    return apiManager_->accessToken();
}

void OfflineAPIFacade::setAccessToken(std::optional<std::string> token)
{
    apiManager_->setAccessToken(std::move(token));
}

std::optional<std::string> OfflineAPIFacade::refreshToken() const
{
    return apiManager_->refreshToken();
}

void OfflineAPIFacade::setRefreshToken(std::optional<std::string> token)
{
    apiManager_->setRefreshToken(std::move(token));
}

// This is the manager's answer and says nothing about the network: even when it is true,
// loginViewController below still ends in a no-connection error.
bool OfflineAPIFacade::canAuthenticate() const
{
    return apiManager_->canAuthenticate();
}

// As with canAuthenticate, a true answer does not mean that refreshAuthentication would succeed on
// this facade.
bool OfflineAPIFacade::canRefreshAuthentication() const
{
    return apiManager_->canRefreshAuthentication();
}

void OfflineAPIFacade::deleteTemporarilyGeneratedHttpClientFiles()
{
    apiManager_->deleteTemporarilyGeneratedHttpClientFiles();
}

// The completion goes to the manager as it is, without a queue of this layer, so it runs wherever
// the manager calls it.
void OfflineAPIFacade::handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion)
{
    apiManager_->handleEventsForBackgroundSession(identifier, std::move(completion));
}

void OfflineAPIFacade::cancelBackgroundSessionTasks()
{
    apiManager_->cancelBackgroundSessionTasks();
}

// Not answered with an error like the other transfers: the manager is asked for its background
// uploads even without a connection, and the completion gets no queue from this layer.
void OfflineAPIFacade::fetchBackgroundUploads(std::function<void(std::vector<APICancelHandle>)> completion)
{
    apiManager_->fetchBackgroundUploads(std::move(completion));
}

// Answered here.

std::optional<std::string> OfflineAPIFacade::bearerAccessToken(const BusinessTokenScope&) const
{
    // No scope gets a token here, although accessToken above still returns the one the manager
    // holds.
    return std::nullopt;
}

// Does the same local deletion as logout, but has no completion and so reports nothing.
void OfflineAPIFacade::resetAuthentication()
{
    deleteLocalTokens();
}

std::shared_ptr<api::KvLoginWebViewController> OfflineAPIFacade::loginViewController(
    std::function<void(bool)>, CompletionQueue, bool, bool, LoginCompletion completion)
{
    // Runs the completion directly, inside this call and on the caller's thread; the queue
    // argument is not used. A caller therefore hears the failure before it receives the null
    // controller. The last argument is the cancelled flag, false here so that the failure is not
    // taken for the user closing the login.
    if (completion) {
        completion(false, AnyError(BusinessError::noConnection()), false);
    }
    return nullptr;
}

void OfflineAPIFacade::logout(CompletionQueue completionQueue, DoneCompletion completion)
{
    // The sign-out on this machine does not wait for the network; only the
    // server's revocation is missed.
    deleteLocalTokens();
    // The completion gets the error even though the tokens on this machine are already deleted, so
    // callers must not read the error as still being signed in.
    noConnection(completionQueue, completion);
}

// Remote operations: no connection.

void OfflineAPIFacade::revokeAuthentication(CompletionQueue completionQueue, DoneCompletion completion)
{
    noConnection(completionQueue, completion);
}

// The completion receives an error and not a false flag, so a caller can tell a missing connection
// from a refresh that was answered with no.
void OfflineAPIFacade::refreshAuthentication(CompletionQueue completionQueue, FlagCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::retrieveBackupToken(CompletionQueue completionQueue, FlagCompletion completion)
{
    noConnection(completionQueue, completion);
}

APICancelHandle OfflineAPIFacade::uploadFileOnPath(const std::string&, std::shared_ptr<const api::FileUploadInfoProtocol>,
                                                   CompletionQueue completionQueue, api::UploadProgressHandler,
                                                   JSONCompletion completion)
{
    // The error takes the place of the whole transfer: the file information is not read and the
    // progress handler is not called, so a caller sees the completion without any progress before
    // it.
    noConnection(completionQueue, completion);
    // Null is an ordinary answer for a handle on this facade, and callers that keep handles must
    // allow for it.
    return nullptr;
}

APICancelHandle OfflineAPIFacade::uploadFileOnPathId(const std::string&,
                                                     std::shared_ptr<const api::FileUploadInfoProtocol>,
                                                     CompletionQueue completionQueue, api::UploadProgressHandler,
                                                     JSONCompletion completion)
{
    noConnection(completionQueue, completion);
    return nullptr;
}

APICancelHandle OfflineAPIFacade::putFileOnPath(const std::string&, std::shared_ptr<const api::FileUploadInfoProtocol>,
                                                CompletionQueue completionQueue, api::UploadProgressHandler,
                                                JSONCompletion completion)
{
    // The put variants ignore the scope of the file information, because no token is needed to
    // report a missing connection.
    noConnection(completionQueue, completion);
    return nullptr;
}

APICancelHandle OfflineAPIFacade::putFileOnPathId(const std::string&, std::shared_ptr<const api::FileUploadInfoProtocol>,
                                                  CompletionQueue completionQueue, api::UploadProgressHandler,
                                                  JSONCompletion completion)
{
    noConnection(completionQueue, completion);
    return nullptr;
}

APICancelHandle OfflineAPIFacade::patchFile(PatchFileInfo, CompletionQueue completionQueue, BusinessTokenScope,
                                            api::UploadProgressHandler, DoneCompletion completion)
{
    // The chunk is dropped and not queued for later; a caller that wants it sent must send it
    // again once there is a connection.
    noConnection(completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::truncateFile(api::TruncateFile, BusinessTokenScope, CompletionQueue completionQueue,
                                            JSONCompletion completion)
{
    noConnection(completionQueue, completion);
    return nullptr;
}

APICancelHandle OfflineAPIFacade::downloadFile(APIFacadeCommonParameter parameter, api::HeaderFields,
                                               api::ProgressHandler, BytesCompletion completion)
{
    // From here on many operations take a call record, and its completion queue is the only field
    // of it that is read. Its parameters, scope and answer options have no effect here.
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

APICancelHandle OfflineAPIFacade::downloadFile(APIFacadeCommonParameter parameter, api::ProgressHandler,
                                               BytesCompletion completion)
{
    // Answers by itself and does not forward to the overload with headers; both give the same
    // result.
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

APICancelHandle OfflineAPIFacade::downloadFileInURL(api::FileURL, APIFacadeCommonParameter parameter,
                                                    api::ProgressHandler, FileURLCompletion completion)
{
    // The target URL is not touched, so no file appears there.
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

APICancelHandle OfflineAPIFacade::downloadFileInPlace(api::FileURL, APIFacadeCommonParameter parameter,
                                                      api::ProgressHandler, FileURLCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::downloadExternalSharedFile(api::FileURL, APIFacadeCommonParameter parameter,
                                                          api::ProgressHandler, FileURLCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::fileThumbnail(APIFacadeCommonParameter parameter, api::ProgressHandler,
                                             BytesCompletion completion)
{
    // A missing thumbnail is reported as an error and not as empty bytes, so it cannot be mistaken
    // for a file that has no picture.
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::externalSharedFileThumbnail(APIFacadeCommonParameter parameter, api::ProgressHandler,
                                                           BytesCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::search(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // An error and not an empty result, so that no connection is not shown as nothing found.
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::directoriesInformation(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // The same holds for listings: a caller must not take this for an empty directory.
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

void OfflineAPIFacade::createDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // Without a handle to return, the completion is the caller's only sign that nothing happened.
    noConnection(parameter.completionQueue, completion);
}

void OfflineAPIFacade::moveDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
}

CancelHandle OfflineAPIFacade::renameDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::deleteFile(APIFacadeCommonParameter parameter, DoneCompletion completion)
{
    // The completion's value type is void, so only its error side carries anything.
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::fileHash(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::rotateImageFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::moveFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::renameFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::fileURL(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::inflateArchive(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

void OfflineAPIFacade::copySystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
}

void OfflineAPIFacade::deleteSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
}

void OfflineAPIFacade::moveSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
}

CancelHandle OfflineAPIFacade::metadata(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // The record's answer reader is not called, since there is no answer to read.
    noConnection(parameter.completionQueue, completion);
    return nullptr;
}

CancelHandle OfflineAPIFacade::patchMetadata(api::PatchMetadata, BusinessTokenScope, CompletionQueue completionQueue,
                                             DoneCompletion completion)
{
    noConnection(completionQueue, completion);
    return nullptr;
}

void OfflineAPIFacade::featuresInfo(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::shareElements(api::JSONObject, CompletionQueue completionQueue, JSONListCompletion completion)
{
    // For a list result the error stands in for the whole list, which is not the same as an empty
    // list.
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::shareElement(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::createShareElement(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::modifyShareElement(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::deleteShareElement(api::JSONObject, CompletionQueue completionQueue, DoneCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::shareLinks(api::JSONObject, CompletionQueue completionQueue, JSONListCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::shareLink(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::createShareLink(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::modifyShareLink(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::deleteShareLink(api::JSONObject, CompletionQueue completionQueue, DoneCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::inviteToShareViaEmail(api::JSONObject, CompletionQueue completionQueue,
                                             JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::inviteToShareLinkViaEmail(api::JSONObject, CompletionQueue completionQueue,
                                                 JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::externalShares(CompletionQueue completionQueue, JSONListCompletion completion)
{
    // Takes no parameters at all, so the queue and the completion are all there is to work with.
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::deleteExternalShare(APIFacadeCommonParameter parameter, DoneCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
}

void OfflineAPIFacade::sharelinkInfoPOST(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
}

void OfflineAPIFacade::shareToken(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::updateExternalShare(api::JSONObject, CompletionQueue completionQueue, JSONCompletion completion)
{
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::fetchMyUserInformation(std::optional<api::JSONObject>, CompletionQueue completionQueue,
                                              JSONCompletion completion)
{
    // The optional parameters make no difference here: absent or present, the answer is the same
    // error.
    noConnection(completionQueue, completion);
}

void OfflineAPIFacade::applicationInfo(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    noConnection(parameter.completionQueue, completion);
}

} // namespace korvana::business
