/*
 * Sends each API call to one of two interchangeable backends, online or offline, depending on
 * whether the connectivity manager reports an internet connection at that moment. The public
 * methods all ask facade() for the backend, hand their arguments on and return whatever it
 * returns. No result, token or choice of backend is remembered here between calls, so two calls in
 * a row can reach different backends. Nothing here moves a started operation to the other backend
 * when the connection changes. The state behind it all is the three pointers set in the
 * constructor.
 */
#include <KorvanaBusiness/KorvanaAPIFacade.h>

#include <KorvanaAPI/KvLoginWebViewController.h>

namespace korvana::business {

// Shares ownership of the connectivity manager and both backends. All three must be non-null:
// facade() dereferences the manager on every call, and the methods call through the chosen backend
// without a check, so a null offline backend would show only once the connection is gone.
KorvanaAPIFacade::KorvanaAPIFacade(std::shared_ptr<ConnectivityManager> connectivityManager,
                                   std::shared_ptr<APIFacade> onlineAPIFacade,
                                   std::shared_ptr<APIFacade> offlineAPIFacade)
    : connectivityManager_(std::move(connectivityManager)), onlineAPIFacade_(std::move(onlineAPIFacade)),
      offlineAPIFacade_(std::move(offlineAPIFacade))
{
}

// Chooses the backend anew for each call. The returned pointer does not own anything; it is valid
// while this object holds its shared pointers. Use it at once and do not keep it, since a kept
// pointer would also freeze the choice. The method is const so that the token getters can use it,
// yet the backend it returns can be modified.
APIFacade *KorvanaAPIFacade::facade() const
{
    // Example: the first call finds a connection and gets the online backend; the connection then
    // drops, and the next call gets the offline one. The first call is not affected, as the test
    // is made only at the moment of forwarding.
    return connectivityManager_->hasInternetConnection() ? onlineAPIFacade_.get() : offlineAPIFacade_.get();
}

// Arguments taken by value are moved on, here as in the methods below, so this layer adds no copy
// of the request parameters or of what the callback captured. Nothing may read them after the
// forward. The handle comes straight from the backend, so cancelling it does not pass through
// facade() again.
CancelHandle KorvanaAPIFacade::directoriesInformation(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->directoriesInformation(std::move(parameter), std::move(completion));
}

// Both tokens travel in one call and therefore reach the same backend. Calling setAccessToken()
// and setRefreshToken() one after the other makes the choice twice, and the connection may change
// in between. An empty optional is passed on unchanged.
void KorvanaAPIFacade::resetAccessTokens(std::optional<std::string> accessToken,
                                         std::optional<std::string> refreshToken)
{
    facade()->resetAccessTokens(std::move(accessToken), std::move(refreshToken));
}

// Returns nothing, so the outcome is known only through the completion, which the backend receives
// together with the queue.
void KorvanaAPIFacade::revokeAuthentication(CompletionQueue completionQueue, DoneCompletion completion)
{
    facade()->revokeAuthentication(std::move(completionQueue), std::move(completion));
}

// There is neither a result nor a completion, so the caller is told nothing about the outcome
// through this call.
void KorvanaAPIFacade::resetAuthentication()
{
    facade()->resetAuthentication();
}

// The two flags stand side by side and are both bool, so swapping them still compiles. Keep their
// order the same here, in the forward and at the callers.
std::shared_ptr<api::KvLoginWebViewController>
KorvanaAPIFacade::loginViewController(std::function<void(bool)> processing, CompletionQueue completionQueue,
                                      bool scrollWebViewToTopOnFinish, bool disableNavigationMenuItems,
                                      LoginCompletion completion)
{
    return facade()->loginViewController(std::move(processing), std::move(completionQueue), scrollWebViewToTopOnFinish,
                                         disableNavigationMenuItems, std::move(completion));
}

// Reaches only the backend chosen now; this method leaves the other one as it is.
void KorvanaAPIFacade::logout(CompletionQueue completionQueue, DoneCompletion completion)
{
    facade()->logout(std::move(completionQueue), std::move(completion));
}

// Reads from the backend chosen now, so the answer can differ between two calls when the
// connection changed, even if no token was set in between. An empty optional is handed back as it
// is.
std::optional<std::string> KorvanaAPIFacade::accessToken() const
{
    return facade()->accessToken();
}

// The token goes to one backend. A later accessToken() asks that same backend only if the
// connection state is then the same as now.
void KorvanaAPIFacade::setAccessToken(std::optional<std::string> token)
{
    facade()->setAccessToken(std::move(token));
}

std::optional<std::string> KorvanaAPIFacade::refreshToken() const
{
    return facade()->refreshToken();
}

// Makes its own choice of backend, independent of an earlier setAccessToken(); resetAccessTokens()
// is the call that keeps the pair together.
void KorvanaAPIFacade::setRefreshToken(std::optional<std::string> token)
{
    facade()->setRefreshToken(std::move(token));
}

// The answer describes the backend chosen for this call. An operation started afterwards chooses
// again, so it need not meet the backend that gave the answer.
bool KorvanaAPIFacade::canAuthenticate() const
{
    return facade()->canAuthenticate();
}

bool KorvanaAPIFacade::canRefreshAuthentication() const
{
    return facade()->canRefreshAuthentication();
}

// The scope is passed by reference and not kept here. The token comes back by value, so it stays
// usable whatever the backend does later.
std::optional<std::string> KorvanaAPIFacade::bearerAccessToken(const BusinessTokenScope &scope) const
{
    return facade()->bearerAccessToken(scope);
}

// The backend is fixed when the refresh is requested, not when the completion runs: a connection
// lost meanwhile does not redirect the refresh.
void KorvanaAPIFacade::refreshAuthentication(CompletionQueue completionQueue, FlagCompletion completion)
{
    facade()->refreshAuthentication(std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::retrieveBackupToken(CompletionQueue completionQueue, FlagCompletion completion)
{
    facade()->retrieveBackupToken(std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::deleteTemporarilyGeneratedHttpClientFiles()
{
    facade()->deleteTemporarilyGeneratedHttpClientFiles();
}

// The identifier is only passed through by reference, while the completion is moved into the
// backend. After the forward this object holds no copy of it and cannot call it itself.
void KorvanaAPIFacade::handleEventsForBackgroundSession(const std::string &identifier, std::function<void()> completion)
{
    facade()->handleEventsForBackgroundSession(identifier, std::move(completion));
}

void KorvanaAPIFacade::cancelBackgroundSessionTasks()
{
    facade()->cancelBackgroundSessionTasks();
}

// Asks one backend only, so the list is what that backend reports. Results of the two backends are
// not merged.
void KorvanaAPIFacade::fetchBackgroundUploads(std::function<void(std::vector<APICancelHandle>)> completion)
{
    facade()->fetchBackgroundUploads(std::move(completion));
}

// The path is borrowed for the duration of the call, while the file description is a shared
// pointer to const whose ownership moves on to the backend. It therefore outlives this call if the
// backend keeps it, and cannot be changed through this pointer.
APICancelHandle KorvanaAPIFacade::uploadFileOnPath(const std::string &path,
                                                   std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                                   CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                                   JSONCompletion completion)
{
    return facade()->uploadFileOnPath(path, std::move(fileToUpload), std::move(completionQueue), std::move(progress),
                                      std::move(completion));
}

// Differs from uploadFileOnPath() in how the target is named. Both take a plain string first and
// the same arguments after it, so the compiler does not notice a path passed as an id.
APICancelHandle KorvanaAPIFacade::uploadFileOnPathId(const std::string &pathId,
                                                     std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                                     CompletionQueue completionQueue,
                                                     api::UploadProgressHandler progress, JSONCompletion completion)
{
    return facade()->uploadFileOnPathId(pathId, std::move(fileToUpload), std::move(completionQueue),
                                        std::move(progress), std::move(completion));
}

// Has the same argument list as uploadFileOnPath() but calls a separate backend operation; the two
// must not be merged here.
APICancelHandle KorvanaAPIFacade::putFileOnPath(const std::string &path,
                                                std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                                CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                                JSONCompletion completion)
{
    return facade()->putFileOnPath(path, std::move(fileToUpload), std::move(completionQueue), std::move(progress),
                                   std::move(completion));
}

APICancelHandle KorvanaAPIFacade::putFileOnPathId(const std::string &pathId,
                                                  std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                                  CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                                  JSONCompletion completion)
{
    return facade()->putFileOnPathId(pathId, std::move(fileToUpload), std::move(completionQueue), std::move(progress),
                                     std::move(completion));
}

// The completion queue comes before the token scope here, whereas truncateFile() and
// patchMetadata() take the scope first. The completion reports only success or an error, with no
// JSON answer.
APICancelHandle KorvanaAPIFacade::patchFile(PatchFileInfo chunk, CompletionQueue completionQueue,
                                            BusinessTokenScope accessTokenScope, api::UploadProgressHandler progress,
                                            DoneCompletion completion)
{
    return facade()->patchFile(std::move(chunk), std::move(completionQueue), std::move(accessTokenScope),
                               std::move(progress), std::move(completion));
}

// The scope comes before the queue, the reverse of patchFile(), and the forward keeps that order.
CancelHandle KorvanaAPIFacade::truncateFile(api::TruncateFile truncateFile, BusinessTokenScope accessTokenScope,
                                            CompletionQueue completionQueue, JSONCompletion completion)
{
    return facade()->truncateFile(std::move(truncateFile), std::move(accessTokenScope), std::move(completionQueue),
                                  std::move(completion));
}

// The overload with extra headers. Passing four arguments on selects the backend's matching
// overload, so the headers are not lost.
APICancelHandle KorvanaAPIFacade::downloadFile(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                               api::ProgressHandler progress, BytesCompletion completion)
{
    return facade()->downloadFile(std::move(parameter), std::move(headers), std::move(progress), std::move(completion));
}

// The overload without headers calls the backend's own three-argument version instead of filling
// in empty headers, which leaves the handling of that case to the backend.
APICancelHandle KorvanaAPIFacade::downloadFile(APIFacadeCommonParameter parameter, api::ProgressHandler progress,
                                               BytesCompletion completion)
{
    return facade()->downloadFile(std::move(parameter), std::move(progress), std::move(completion));
}

// The stream's ownership moves to the backend along with the completion, so the caller must keep
// its own shared pointer if it wants to go on using the stream.
CancelHandle KorvanaAPIFacade::directoriesInformationStreamed(APIFacadeCommonParameter parameter,
                                                             std::shared_ptr<platform::JSONArrayStream> stream,
                                                             JSONCompletion completion)
{
    return facade()->directoriesInformationStreamed(std::move(parameter), std::move(stream), std::move(completion));
}

// Takes a sink where downloadFile() takes a progress handler, so this variant has no argument for
// progress reports.
APICancelHandle KorvanaAPIFacade::downloadFileStreamed(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                                       std::shared_ptr<platform::HttpBodySink> sink,
                                                       BytesCompletion completion)
{
    return facade()->downloadFileStreamed(std::move(parameter), std::move(headers), std::move(sink),
                                          std::move(completion));
}

// Takes the same arguments as downloadFileInPlace(), so calling one for the other compiles without
// a warning. Here the file URL precedes the request parameter, unlike in downloadFile().
APICancelHandle KorvanaAPIFacade::downloadFileInURL(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                                    api::ProgressHandler progress, FileURLCompletion completion)
{
    return facade()->downloadFileInURL(std::move(inURL), std::move(parameter), std::move(progress),
                                       std::move(completion));
}

APICancelHandle KorvanaAPIFacade::downloadFileInPlace(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                                      api::ProgressHandler progress, FileURLCompletion completion)
{
    return facade()->downloadFileInPlace(std::move(inURL), std::move(parameter), std::move(progress),
                                         std::move(completion));
}

// Returns a CancelHandle, not the APICancelHandle of the two downloads above, although its
// arguments are the same.
CancelHandle KorvanaAPIFacade::downloadExternalSharedFile(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                                          api::ProgressHandler progress, FileURLCompletion completion)
{
    return facade()->downloadExternalSharedFile(std::move(inURL), std::move(parameter), std::move(progress),
                                                std::move(completion));
}

CancelHandle KorvanaAPIFacade::fileThumbnail(APIFacadeCommonParameter parameter, api::ProgressHandler progress,
                                             BytesCompletion completion)
{
    return facade()->fileThumbnail(std::move(parameter), std::move(progress), std::move(completion));
}

CancelHandle KorvanaAPIFacade::externalSharedFileThumbnail(APIFacadeCommonParameter parameter,
                                                           api::ProgressHandler progress, BytesCompletion completion)
{
    return facade()->externalSharedFileThumbnail(std::move(parameter), std::move(progress), std::move(completion));
}

CancelHandle KorvanaAPIFacade::search(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->search(std::move(parameter), std::move(completion));
}

// Returns no handle, so a caller cannot cancel the request through this interface; the same holds
// for moveDirectory(), while renameDirectory() and deleteFile() return one.
void KorvanaAPIFacade::createDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    facade()->createDirectory(std::move(parameter), std::move(completion));
}

void KorvanaAPIFacade::moveDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    facade()->moveDirectory(std::move(parameter), std::move(completion));
}

CancelHandle KorvanaAPIFacade::renameDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->renameDirectory(std::move(parameter), std::move(completion));
}

// The completion carries no JSON, only success or an error, unlike the neighbouring file
// operations.
CancelHandle KorvanaAPIFacade::deleteFile(APIFacadeCommonParameter parameter, DoneCompletion completion)
{
    return facade()->deleteFile(std::move(parameter), std::move(completion));
}

CancelHandle KorvanaAPIFacade::fileHash(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->fileHash(std::move(parameter), std::move(completion));
}

CancelHandle KorvanaAPIFacade::rotateImageFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->rotateImageFile(std::move(parameter), std::move(completion));
}

CancelHandle KorvanaAPIFacade::moveFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->moveFile(std::move(parameter), std::move(completion));
}

CancelHandle KorvanaAPIFacade::renameFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->renameFile(std::move(parameter), std::move(completion));
}

CancelHandle KorvanaAPIFacade::fileURL(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->fileURL(std::move(parameter), std::move(completion));
}

CancelHandle KorvanaAPIFacade::inflateArchive(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->inflateArchive(std::move(parameter), std::move(completion));
}

// This and the next two methods return no handle, unlike moveFile() and deleteFile(), so their
// callers can only wait for the completion.
void KorvanaAPIFacade::copySystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    facade()->copySystemFiles(std::move(parameter), std::move(completion));
}

void KorvanaAPIFacade::deleteSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    facade()->deleteSystemFiles(std::move(parameter), std::move(completion));
}

void KorvanaAPIFacade::moveSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    facade()->moveSystemFiles(std::move(parameter), std::move(completion));
}

CancelHandle KorvanaAPIFacade::metadata(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return facade()->metadata(std::move(parameter), std::move(completion));
}

// Takes the scope and the queue as separate arguments, not inside an APIFacadeCommonParameter, and
// reports only success or an error.
CancelHandle KorvanaAPIFacade::patchMetadata(api::PatchMetadata patchMetadata, BusinessTokenScope accessTokenScope,
                                             CompletionQueue completionQueue, DoneCompletion completion)
{
    return facade()->patchMetadata(std::move(patchMetadata), std::move(accessTokenScope), std::move(completionQueue),
                                   std::move(completion));
}

// Here and in the sharing methods below that take a JSON object, parameters and queue arrive
// separately and no token scope is passed, unlike in the calls that take an
// APIFacadeCommonParameter.
void KorvanaAPIFacade::featuresInfo(api::JSONObject parameters, CompletionQueue completionQueue,
                                    JSONCompletion completion)
{
    facade()->featuresInfo(std::move(parameters), std::move(completionQueue), std::move(completion));
}

// Answers through a list completion, whereas shareElement() answers through one for a single JSON
// result. The same pairing holds for shareLinks() and shareLink().
void KorvanaAPIFacade::shareElements(api::JSONObject parameters, CompletionQueue completionQueue,
                                     JSONListCompletion completion)
{
    facade()->shareElements(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::shareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                    JSONCompletion completion)
{
    facade()->shareElement(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::createShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                          JSONCompletion completion)
{
    facade()->createShareElement(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::modifyShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                          JSONCompletion completion)
{
    facade()->modifyShareElement(std::move(parameters), std::move(completionQueue), std::move(completion));
}

// Deleting reports only success or an error, while creating and modifying answer with JSON.
void KorvanaAPIFacade::deleteShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                          DoneCompletion completion)
{
    facade()->deleteShareElement(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::shareLinks(api::JSONObject parameters, CompletionQueue completionQueue,
                                  JSONListCompletion completion)
{
    facade()->shareLinks(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::shareLink(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion)
{
    facade()->shareLink(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::createShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                       JSONCompletion completion)
{
    facade()->createShareLink(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::modifyShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                       JSONCompletion completion)
{
    facade()->modifyShareLink(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::deleteShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                       DoneCompletion completion)
{
    facade()->deleteShareLink(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::inviteToShareViaEmail(api::JSONObject parameters, CompletionQueue completionQueue,
                                             JSONCompletion completion)
{
    facade()->inviteToShareViaEmail(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::inviteToShareLinkViaEmail(api::JSONObject parameters, CompletionQueue completionQueue,
                                                 JSONCompletion completion)
{
    facade()->inviteToShareLinkViaEmail(std::move(parameters), std::move(completionQueue), std::move(completion));
}

// Needs no request parameters, only the queue and the list completion.
void KorvanaAPIFacade::externalShares(CompletionQueue completionQueue, JSONListCompletion completion)
{
    facade()->externalShares(std::move(completionQueue), std::move(completion));
}

// Takes the bundled parameter with its queue and token scope, unlike deleteShareElement() and
// deleteShareLink(), which take the JSON and the queue separately.
void KorvanaAPIFacade::deleteExternalShare(APIFacadeCommonParameter parameter, DoneCompletion completion)
{
    facade()->deleteExternalShare(std::move(parameter), std::move(completion));
}

void KorvanaAPIFacade::sharelinkInfoPOST(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    facade()->sharelinkInfoPOST(std::move(parameter), std::move(completion));
}

void KorvanaAPIFacade::shareToken(api::JSONObject parameters, CompletionQueue completionQueue,
                                  JSONCompletion completion)
{
    facade()->shareToken(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::updateExternalShare(api::JSONObject parameters, CompletionQueue completionQueue,
                                           JSONCompletion completion)
{
    facade()->updateExternalShare(std::move(parameters), std::move(completionQueue), std::move(completion));
}

// An absent parameter object is passed on as absent and not turned into an empty JSON object, so
// the backend can still tell the two apart.
void KorvanaAPIFacade::fetchMyUserInformation(std::optional<api::JSONObject> parameters,
                                              CompletionQueue completionQueue, JSONCompletion completion)
{
    facade()->fetchMyUserInformation(std::move(parameters), std::move(completionQueue), std::move(completion));
}

void KorvanaAPIFacade::applicationInfo(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    facade()->applicationInfo(std::move(parameter), std::move(completion));
}

} // namespace korvana::business
