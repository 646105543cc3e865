/*
 * Sends facade calls to the REST manager, converts the results into business results and delivers
 * them on the caller's queue. Operations with a call record go through scoped, which checks the
 * sign-in and lets sendWithTokenExpiry repeat a request once after its share-link token was
 * renewed. Operations on the user's own token go through unscoped or sendPlain and are not
 * repeated. The request is a closure taking a scope, so the same closure can be sent a second time
 * with a new token. Closures hold the manager, not this facade. The manager must not be null.
 */
#include <KorvanaBusiness/CancelableWrapper.h>
#include <KorvanaBusiness/CustomAccessTokenExpirationHandler.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>
#include <KorvanaBusiness/OnlineAPIFacade.h>

#include <KorvanaAPI/KorvanaManagerProtocol.h>
#include <KorvanaAPI/KorvanaRequestData.h>
#include <KorvanaAPI/KvLoginWebViewController.h>
#include <KorvanaAPI/TokenPersistenceDelegate.h>

#include <KorvanaPlatform/DispatchQueue.h>

#include <atomic>

namespace korvana::business {

namespace {

// Names the value type callers see for a REST value type; without a specialization the two are the
// same, and this includes void.
template <class R>
struct BusinessValue {
    using type = R;
};
// An empty REST answer carries nothing worth handing on, so callers get a plain void result for
// it.
template <>
struct BusinessValue<api::EmptyResult> {
    using type = void;
};
template <class R>
using BusinessValueOf = typename BusinessValue<R>::type;

/// A REST result with its error converted under `scope`.
template <class R>
BusinessResult<BusinessValueOf<R>> toBusinessResult(common::Result<R, api::APIError> result,
                                                    const api::AccessTokenScope& scope)
{
    // The scope matters to the conversion, so it must be the one the request was sent for; with
    // another, the same REST error could be reported for the wrong kind of token.
    if (!result) {
        return std::unexpected(BusinessError::fromAPIError(result.error(), scope));
    }
    // Decided at compile time, because a void result has no value to move out; for EmptyResult the
    // value exists but is dropped here.
    if constexpr (std::is_void_v<BusinessValueOf<R>>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// V can be deduced from the completion when the result is already a BusinessResult. A bare
// unexpected value gives nothing to deduce from, so such callers name V themselves.
template <class V>
void deliverResult(const CompletionQueue& queue, const BusinessCompletion<V>& completion, BusinessResult<V> result)
{
    deliver(queue, completion, std::move(result));
}

/// As `deliverResult`, for a completion its holders share instead of copying.
template <class V>
void deliverShared(const CompletionQueue& queue, std::shared_ptr<const BusinessCompletion<V>> completion,
                   BusinessResult<V> result)
{
    // The pointer must not be null, but the function it points to may be empty; then nothing is
    // put on the queue.
    if (!*completion) {
        return;
    }
    // The lambda is mutable because it moves the result out when it runs. Moving the pointer in
    // keeps the completion alive until then, even if the request has let go of it.
    callAsynchronous(queue, [completion = std::move(completion), result = std::move(result)]() mutable {
        (*completion)(std::move(result));
    });
}

// The caller hears this through the queue like any other answer, so its completion does not depend
// on whether a request was sent.
template <class V>
void deliverNotLoggedIn(const CompletionQueue& queue, const BusinessCompletion<V>& completion)
{
    deliverResult<V>(queue, completion, std::unexpected(BusinessError::notLoggedIn()));
}

/// Sends one REST request with the given scope (the token of that moment)
/// and answers its handle.
template <class R, class H>
using Send = std::function<H(const api::AccessTokenScope& scope, api::APICompletion<R> completion)>;

/// A request without the share-token step: converted under `mappingScope`
/// and delivered.
template <class R, class H>
H sendPlain(const CompletionQueue& queue, api::AccessTokenScope mappingScope,
            BusinessCompletion<BusinessValueOf<R>> completion, const Send<R, H>& send)
{
    // The REST layer copies its completion along the request's steps: what
    // the answer needs is shared by those copies, not copied with each.
    using Value = BusinessValueOf<R>;
    // Everything the answer needs in one record, so that a copy of the REST completion costs one
    // pointer and not a queue, a scope and a function.
    struct Answer {
        CompletionQueue queue;
        api::AccessTokenScope mappingScope;
        BusinessCompletion<Value> completion;
    };
    auto answer = std::make_shared<const Answer>(Answer{queue, std::move(mappingScope), std::move(completion)});
    // The request gets the same scope that later converts its error. Closures that ignore the
    // scope argument, such as the uploads, choose the mapping scope to fit the token they really
    // use. The send is called before this function returns and is not kept, which is why a
    // reference to it is enough.
    return send(answer->mappingScope, [answer](common::Result<R, api::APIError> result) {
        // Shares ownership with the whole record but points at the completion inside it. The
        // record thus stays alive until the delivery has run, and the completion is not copied
        // into a second allocation.
        std::shared_ptr<const BusinessCompletion<Value>> done(answer, &answer->completion);
        deliverShared<Value>(answer->queue, std::move(done), toBusinessResult(std::move(result), answer->mappingScope));
    });
}

/// A request that is sent once more when its share-link token expired and
/// could be renewed. The repeated request's handle goes into `wrapper` when
/// one is given and its holder still keeps it (else it is dropped); it is
/// never repeated again. The wrapper is held weakly: it holds the first
/// request, which holds this completion.
///
/// With `answeredOnQueue`, the REST layer completes a successful first answer
/// (and one that `api::isAnsweredWhereRead`) on `queue` itself: the answer is
/// then handed over there and then, without another trip through the queue.
/// A completion the REST layer calls anywhere else, or before the send has
/// returned, still goes through it.
template <class R, class H>
H sendWithTokenExpiry(const CompletionQueue& queue, const BusinessTokenScope& scope,
                      BusinessCompletion<BusinessValueOf<R>> completion, Send<R, H> send,
                      std::weak_ptr<CancelableWrapper> wrapper = {}, bool answeredOnQueue = false)
{
    // The token is read once, before sending, because another request may renew the scope's token
    // while this one is under way. The expiry check later receives this string, so it judges the
    // token that was really sent and not the one that is current by then.
    const std::string sentToken = scope.currentToken();
    // A custom scope is built from the string just read. Asking the scope again could yield a
    // newer token, and the request and the token kept for the check would then differ.
    const api::AccessTokenScope firstScope =
        scope.isCustom() ? api::AccessTokenScope::custom(sentToken) : scope.apiScope();
    // The send, the caller's completion and the answer's handler are shared, not copied, by the closures that
    // hold them: the REST layer copies its completion along the request's steps, and the send holds the
    // request's parameters.
    using Value = BusinessValueOf<R>;
    auto shared = std::make_shared<const Send<R, H>>(std::move(send));
    auto done = std::make_shared<const BusinessCompletion<Value>>(std::move(completion));
    // Set once the send has returned: a completion called inside it (a
    // failure found before anything was sent) never runs within its caller.
    auto returned = answeredOnQueue ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    // Runs when the first request is answered. It captures values and shared pointers only, so it
    // works after this function and the calling facade are gone. The error is tested for an
    // expired token before anything reaches the caller, and the completion stays in done for
    // whichever path ends the request.
    auto onAnswer = [queue, scope, sentToken, firstScope, done, send = shared, wrapper,
                     returned](common::Result<R, api::APIError> result) {
        // The error is copied out before the result is moved away below; an empty optional tells
        // the check that the request succeeded.
        std::optional<api::APIError> error;
        if (!result) {
            error = result.error();
        }
        // The result goes behind a pointer, so the check can copy its callback without copying the
        // answer, which may be a whole file or listing. It also lets a callback that is not
        // mutable still move the value out.
        auto first = std::make_shared<common::Result<R, api::APIError>>(std::move(result));
        // The check takes two callbacks. The first finishes with the answer at hand or with a
        // token error; the second sends the request again. For example, a request sent with token
        // T1 fails as expired, the scope is renewed to T2, and the second callback runs; if the
        // renewal fails, the caller gets that error instead.
        CustomAccessTokenExpirationHandler::check(
            error, scope, sentToken,
            [queue, done, first, firstScope, returned](common::Result<void, BusinessError> tokenResult) {
                // What the REST layer completed on `queue` itself goes to the
                // completion there and then.
                const bool here = returned && (*first || api::isAnsweredWhereRead(first->error())) &&
                                  returned->load(std::memory_order_acquire) && queue->isCurrent();
                // The one place that chooses between a direct call and a trip through the queue.
                // The direct call tests for an empty completion itself, as deliverShared does on
                // the other path.
                const auto hand = [&](BusinessResult<Value> answer) {
                    if (!here) {
                        deliverShared<Value>(queue, done, std::move(answer));
                    } else if (*done) {
                        (*done)(std::move(answer));
                    }
                };
                // An error from the check comes first, whatever the first answer was.
                if (!tokenResult) {
                    hand(std::unexpected(tokenResult.error()));
                } else if (*first) {
                    // Moves the value out of the shared result, so first must not be read after
                    // this.
                    hand(toBusinessResult(std::move(*first), firstScope));
                } else {
                    // The check raised no error, yet the first answer is one. The caller gets the
                    // invalid share token error in place of the REST error, and gets it through
                    // the queue even where a direct call would have been possible.
                    deliverShared<Value>(queue, done, std::unexpected(BusinessError::invalidExternalShareToken()));
                }
            },
            [queue, scope, done, send, wrapper] {
                // The scope is asked again at this moment, since it now yields the renewed token;
                // firstScope still holds the old one and would only fail again.
                const api::AccessTokenScope retryScope = scope.apiScope();
                // Goes through sendPlain and not through this function, which is what limits the
                // repetition to one: an expired token in the second answer is converted and
                // delivered like any other error. The completion is copied because sendPlain takes
                // its own, while the send is shared with the first request.
                auto handle = sendPlain<R, H>(queue, retryScope, *done, *send);
                // Without a wrapper, as for the operations that go through scoped, the lock yields
                // null. The repeated request's handle is then dropped, and its answer still
                // reaches the completion.
                if (auto holder = wrapper.lock()) {
                    holder->setCancelable(handle);
                }
            });
    };
    // Puts the handler behind one pointer, so the closure given to the REST layer is cheap to
    // copy. The pointer is to const, so the handler's own lambda cannot be made mutable without
    // changing this.
    auto handler = std::make_shared<const decltype(onAnswer)>(std::move(onAnswer));
    auto handle = (*shared)(firstScope,
                            [handler](common::Result<R, api::APIError> result) { (*handler)(std::move(result)); });
    // Set only after the send is back, and paired with the acquire load in the handler. An answer
    // that arrives earlier finds false and goes through the queue, so a caller that is still
    // waiting for its handle does not have its completion run inside its own call.
    if (returned) {
        returned->store(true, std::memory_order_release);
    }
    return handle;
}

// One scope for the whole process, built at first use and not changed afterwards, so references to
// it stay valid for callbacks that run late.
const api::AccessTokenScope& userScope()
{
    static const api::AccessTokenScope scope = api::AccessTokenScope::userSpace();
    return scope;
}

/// The unscoped operations: user's token, checked sign-in, no repetition.
template <class R>
void unscoped(api::KorvanaManagerProtocol& manager, bool checkSignIn, const CompletionQueue& queue,
              BusinessCompletion<BusinessValueOf<R>> completion,
              std::function<void(api::APICompletion<R>)> call)
{
    // A caller passing false wants the request sent whatever the sign-in state is.
    if (checkSignIn && !manager.isUserLoggedIn()) {
        deliverNotLoggedIn(queue, completion);
        return;
    }
    // These REST calls return nothing, while sendPlain needs a handle type. The closure therefore
    // answers an empty handle, which is dropped here. The scope argument is ignored too: the user
    // scope only serves to convert errors.
    sendPlain<R, CancelHandle>(queue, userScope(), std::move(completion),
                               [call](const api::AccessTokenScope&, api::APICompletion<R> restCompletion) {
                                   call(std::move(restCompletion));
                                   return CancelHandle();
                               });
}

/// The scoped operations taking a call record: checked sign-in, the record's
/// scope, one repetition after a renewed share-link token.
template <class R, class H>
H scoped(api::KorvanaManagerProtocol& manager, const APIFacadeCommonParameter& parameter,
         BusinessCompletion<BusinessValueOf<R>> completion, Send<R, H> send)
{
    // Checked before anything is built or sent. The handle is then empty, while the completion
    // still gets its answer through the queue, so callers must allow for a null handle and an
    // answer.
    if (!manager.isUserLoggedIn()) {
        deliverNotLoggedIn(parameter.completionQueue, completion);
        return H();
    }
    // The empty braces mean no wrapper, so the returned handle belongs to the first request. The
    // last argument promises that the REST layer may finish on the completion queue; it only
    // permits the direct call, and the handler still tests the queue itself.
    return sendWithTokenExpiry<R, H>(parameter.completionQueue, parameter.accessTokenScope, std::move(completion),
                                     std::move(send), {}, parameter.answerOnCompletionQueue);
}

} // namespace

OnlineAPIFacade::OnlineAPIFacade(std::shared_ptr<api::KorvanaManagerProtocol> apiManager)
    : apiManager_(std::move(apiManager))
{
}

// Authentication and tokens.

void OnlineAPIFacade::resetAccessTokens(std::optional<std::string> accessToken, std::optional<std::string> refreshToken)
{
    apiManager_->resetAccessTokens(accessToken, refreshToken);
}

// Has no sign-in check, so the request goes to the server whatever state the manager is in. The
// saved tokens are not deleted here; logout does that.
void OnlineAPIFacade::revokeAuthentication(CompletionQueue completionQueue, DoneCompletion completion)
{
    sendPlain<void, CancelHandle>(completionQueue, userScope(), std::move(completion),
                                  [manager = apiManager_](const api::AccessTokenScope&, api::APICompletion<void> done) {
                                      manager->revokeAuthentication(std::move(done));
                                      return CancelHandle();
                                  });
}

// Works on this machine only: no request is sent, no completion is called, and a failed deletion
// is not reported. Without a delegate it does nothing.
void OnlineAPIFacade::resetAuthentication()
{
    if (auto delegate = apiManager_->currentTokenPersistenceDelegate()) {
        (void)delegate->deleteAll();
    }
}

// Only the completion is moved to the caller's queue. The processing callback goes to the manager
// unchanged and runs wherever the manager calls it.
std::shared_ptr<api::KvLoginWebViewController> OnlineAPIFacade::loginViewController(
    std::function<void(bool)> processing, CompletionQueue completionQueue, bool scrollWebViewToTopOnFinish,
    bool disableNavigationMenuItems, LoginCompletion completion)
{
    return apiManager_->loginViewController(
        std::move(processing), scrollWebViewToTopOnFinish, disableNavigationMenuItems,
        [completionQueue, completion](bool success, std::optional<api::APIError> error, bool cancelled) {
            // Stays empty when the manager reports no error, so callers can test it as well as the
            // success flag.
            std::optional<AnyError> plain;
            if (error) {
                plain = AnyError(*error);
            }
            deliver(completionQueue, completion, success, std::move(plain), cancelled);
        });
}

void OnlineAPIFacade::logout(CompletionQueue completionQueue, DoneCompletion completion)
{
    // Without a sign-in the call ends here: nothing is sent and the saved tokens are not touched,
    // unlike the path below.
    if (!apiManager_->isUserLoggedIn()) {
        deliverNotLoggedIn(completionQueue, completion);
        return;
    }
    // The callback needs the manager after the server has answered, when this facade may be gone.
    // It therefore holds its own reference and does not capture this.
    auto manager = apiManager_;
    manager->logout([manager, completionQueue, completion](common::Result<void, api::APIError> result) {
        // The tokens on this machine go whatever the server said: revoking
        // them there is best effort, signing out here is not.
        if (auto delegate = manager->currentTokenPersistenceDelegate()) {
            (void)delegate->deleteAll();
        }
        // Sent after the deletion, so a completion finds the deletion already attempted. It
        // receives the server's result, and an error here does not mean that the local tokens were
        // kept.
        deliverResult(completionQueue, completion, toBusinessResult(std::move(result), userScope()));
    });
}

std::optional<std::string> OnlineAPIFacade::accessToken() const
{
    return apiManager_->accessToken();
}

void OnlineAPIFacade::setAccessToken(std::optional<std::string> token)
{
    apiManager_->setAccessToken(std::move(token));
}

std::optional<std::string> OnlineAPIFacade::refreshToken() const
{
    return apiManager_->refreshToken();
}

void OnlineAPIFacade::setRefreshToken(std::optional<std::string> token)
{
    apiManager_->setRefreshToken(std::move(token));
}

bool OnlineAPIFacade::canAuthenticate() const
{
    return apiManager_->canAuthenticate();
}

bool OnlineAPIFacade::canRefreshAuthentication() const
{
    return apiManager_->canRefreshAuthentication();
}

// Takes the scope's token as of now, so a share-link scope that was renewed since the last call
// yields the newer one.
std::optional<std::string> OnlineAPIFacade::bearerAccessToken(const BusinessTokenScope& scope) const
{
    return apiManager_->bearerAccessToken(scope.apiScope());
}

// Does not ask for a signed-in user first, and errors are converted as errors of the user's own
// token.
void OnlineAPIFacade::refreshAuthentication(CompletionQueue completionQueue, FlagCompletion completion)
{
    sendPlain<bool, CancelHandle>(completionQueue, userScope(), std::move(completion),
                                  [manager = apiManager_](const api::AccessTokenScope&, api::APICompletion<bool> done) {
                                      manager->refreshAuthentication(std::move(done));
                                      return CancelHandle();
                                  });
}

// Unlike refreshAuthentication, this one needs a signed-in user; without one the completion gets
// the not-logged-in error and no request is made.
void OnlineAPIFacade::retrieveBackupToken(CompletionQueue completionQueue, FlagCompletion completion)
{
    unscoped<bool>(*apiManager_, true, completionQueue, std::move(completion),
                   [manager = apiManager_](api::APICompletion<bool> done) {
                       manager->retrieveBackupToken(std::move(done));
                   });
}

void OnlineAPIFacade::deleteTemporarilyGeneratedHttpClientFiles()
{
    apiManager_->deleteTemporarilyGeneratedHttpClientFiles();
}

void OnlineAPIFacade::handleEventsForBackgroundSession(const std::string& identifier, std::function<void()> completion)
{
    apiManager_->handleEventsForBackgroundSession(identifier, std::move(completion));
}

void OnlineAPIFacade::cancelBackgroundSessionTasks()
{
    apiManager_->cancelBackgroundSessionTasks();
}

void OnlineAPIFacade::fetchBackgroundUploads(std::function<void(std::vector<APICancelHandle>)> completion)
{
    apiManager_->fetchBackgroundUploads(std::move(completion));
}

// Transfers, thumbnails and search.

namespace {

/// The four whole-file uploads: checked sign-in, no repetition; errors
/// converted under `mappingScope`.
APICancelHandle upload(api::KorvanaManagerProtocol& manager, const CompletionQueue& queue,
                       api::AccessTokenScope mappingScope, JSONCompletion completion,
                       const Send<api::JSONObject, APICancelHandle>& send)
{
    // The same answer as in scoped: the error goes through the queue and the handle is null.
    if (!manager.isUserLoggedIn()) {
        deliverNotLoggedIn(queue, completion);
        return nullptr;
    }
    // No expiry check follows, so an upload refused for its token ends in an error and the caller
    // must start it again. The send runs inside this call, which is why it may be passed by
    // reference.
    return sendPlain<api::JSONObject, APICancelHandle>(queue, std::move(mappingScope), std::move(completion), send);
}

} // namespace

// Path uploads use the user's own scope for their errors. The closure leaves the scope argument
// unnamed because this REST call takes none.
APICancelHandle OnlineAPIFacade::uploadFileOnPath(const std::string& path,
                                                  std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                                  CompletionQueue completionQueue,
                                                  api::UploadProgressHandler progress, JSONCompletion completion)
{
    return upload(*apiManager_, completionQueue, userScope(), std::move(completion),
                  [manager = apiManager_, path, fileToUpload, progress](const api::AccessTokenScope&,
                                                                        api::APICompletion<api::JSONObject> done) {
                      // The file information is passed by reference from the shared pointer, so
                      // that pointer must not be null.
                      return manager->uploadFileOnPath(path, *fileToUpload, progress, std::move(done));
                  });
}

// Differs from uploadFileOnPath only in how the target folder is named: by identifier and not by
// path.
APICancelHandle OnlineAPIFacade::uploadFileOnPathId(const std::string& pathId,
                                                    std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                                    CompletionQueue completionQueue,
                                                    api::UploadProgressHandler progress, JSONCompletion completion)
{
    return upload(*apiManager_, completionQueue, userScope(), std::move(completion),
                  [manager = apiManager_, pathId, fileToUpload, progress](const api::AccessTokenScope&,
                                                                          api::APICompletion<api::JSONObject> done) {
                      return manager->uploadFileOnPathId(pathId, *fileToUpload, progress, std::move(done));
                  });
}

APICancelHandle OnlineAPIFacade::putFileOnPath(const std::string& path,
                                               std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                               CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                               JSONCompletion completion)
{
    // A put may write into a share, so its errors are converted under the scope the file
    // information carries and not under the user's. That scope is read before upload checks the
    // sign-in, so fileToUpload must be valid even when nobody is signed in.
    return upload(*apiManager_, completionQueue, fileToUpload->accessTokenScope(), std::move(completion),
                  [manager = apiManager_, path, fileToUpload, progress](const api::AccessTokenScope&,
                                                                        api::APICompletion<api::JSONObject> done) {
                      return manager->putFileOnPath(path, *fileToUpload, progress, std::move(done));
                  });
}

APICancelHandle OnlineAPIFacade::putFileOnPathId(const std::string& pathId,
                                                 std::shared_ptr<const api::FileUploadInfoProtocol> fileToUpload,
                                                 CompletionQueue completionQueue, api::UploadProgressHandler progress,
                                                 JSONCompletion completion)
{
    // The mapping scope again comes from the file information, for the reason given in
    // putFileOnPath.
    return upload(*apiManager_, completionQueue, fileToUpload->accessTokenScope(), std::move(completion),
                  [manager = apiManager_, pathId, fileToUpload, progress](const api::AccessTokenScope&,
                                                                          api::APICompletion<api::JSONObject> done) {
                      return manager->putFileOnPathId(pathId, *fileToUpload, progress, std::move(done));
                  });
}

APICancelHandle OnlineAPIFacade::patchFile(PatchFileInfo chunk, CompletionQueue completionQueue,
                                           BusinessTokenScope accessTokenScope, api::UploadProgressHandler progress,
                                           DoneCompletion completion)
{
    if (!apiManager_->isUserLoggedIn()) {
        deliverNotLoggedIn(completionQueue, completion);
        return nullptr;
    }
    // The chunk is shared and read-only: copies of the closure do not copy its contents, and a
    // repeated request sends exactly the same chunk as the first.
    auto shared = std::make_shared<const PatchFileInfo>(std::move(chunk));
    // Goes past scoped because there is no call record here; the sign-in check above takes its
    // place. Without the last two arguments there is no wrapper, and the answer goes through the
    // queue.
    return sendWithTokenExpiry<api::EmptyResult, APICancelHandle>(
        completionQueue, accessTokenScope, std::move(completion),
        [manager = apiManager_, shared, progress](const api::AccessTokenScope& scope,
                                                  api::APICompletion<api::EmptyResult> done) {
            return manager->patchFile(static_cast<const api::PatchFileInfoProtocol&>(*shared), scope, progress,
                                      std::move(done));
        });
}

CancelHandle OnlineAPIFacade::truncateFile(api::TruncateFile truncateFile, BusinessTokenScope accessTokenScope,
                                           CompletionQueue completionQueue, JSONCompletion completion)
{
    if (!apiManager_->isUserLoggedIn()) {
        deliverNotLoggedIn(completionQueue, completion);
        return nullptr;
    }
    // The closure owns its copy of the request, which must outlive this call because the request
    // may be sent a second time after a renewal.
    return sendWithTokenExpiry<api::JSONObject, CancelHandle>(
        completionQueue, accessTokenScope, std::move(completion),
        [manager = apiManager_, truncateFile](const api::AccessTokenScope& scope,
                                              api::APICompletion<api::JSONObject> done) {
            return manager->truncateFile(truncateFile, scope, std::move(done));
        });
}

// The parameters are copied out of the record, not moved, because scoped still receives the record
// for its queue, scope and answer option. The closure keeps headers, parameters and progress
// handler together, so a repeated download asks for the same thing and reports to the same
// handler.
APICancelHandle OnlineAPIFacade::downloadFile(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                              api::ProgressHandler progress, BytesCompletion completion)
{
    return scoped<api::Bytes, APICancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, parameters = parameter.parameters, headers,
         progress](const api::AccessTokenScope& scope, api::APICompletion<api::Bytes> done) {
            return manager->downloadFile(parameters, headers, scope, progress, std::move(done));
        });
}

// The sink takes the place of the progress handler. It is shared, so a repeated request is given
// the same sink as the first one.
APICancelHandle OnlineAPIFacade::downloadFileStreamed(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                                      std::shared_ptr<platform::HttpBodySink> sink,
                                                      BytesCompletion completion)
{
    return scoped<api::Bytes, APICancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, parameters = parameter.parameters, headers,
         sink](const api::AccessTokenScope& scope, api::APICompletion<api::Bytes> done) {
            return manager->downloadFileStreamed(parameters, headers, scope, sink, std::move(done));
        });
}

APICancelHandle OnlineAPIFacade::downloadFile(APIFacadeCommonParameter parameter, api::ProgressHandler progress,
                                              BytesCompletion completion)
{
    // Empty headers make this the same request as above, so sign-in, token renewal and delivery
    // behave alike.
    return downloadFile(std::move(parameter), api::HeaderFields{}, std::move(progress), std::move(completion));
}

APICancelHandle OnlineAPIFacade::downloadFileInURL(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                                   api::ProgressHandler progress, FileURLCompletion completion)
{
    // The target URL is part of the closure, so a repeated download is sent to the same place.
    return scoped<api::FileURL, APICancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, inURL, parameters = parameter.parameters,
         progress](const api::AccessTokenScope& scope, api::APICompletion<api::FileURL> done) {
            return manager->downloadFileInURL(inURL, parameters, scope, progress, std::move(done));
        });
}

APICancelHandle OnlineAPIFacade::downloadFileInPlace(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                                     api::ProgressHandler progress, FileURLCompletion completion)
{
    return scoped<api::FileURL, APICancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, inURL, parameters = parameter.parameters,
         progress](const api::AccessTokenScope& scope, api::APICompletion<api::FileURL> done) {
            return manager->downloadFileInPlace(inURL, parameters, scope, progress, std::move(done));
        });
}

// Returns a plain CancelHandle and not the APICancelHandle of the other file downloads, so scoped
// is given that type.
CancelHandle OnlineAPIFacade::downloadExternalSharedFile(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                                         api::ProgressHandler progress, FileURLCompletion completion)
{
    return scoped<api::FileURL, CancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, inURL, parameters = parameter.parameters,
         progress](const api::AccessTokenScope& scope, api::APICompletion<api::FileURL> done) {
            return manager->downloadExternalSharedFile(inURL, parameters, scope, progress, std::move(done));
        });
}

CancelHandle OnlineAPIFacade::fileThumbnail(APIFacadeCommonParameter parameter, api::ProgressHandler progress,
                                            BytesCompletion completion)
{
    return scoped<api::Bytes, CancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, parameters = parameter.parameters,
         progress](const api::AccessTokenScope& scope, api::APICompletion<api::Bytes> done) {
            return manager->fileThumbnail(parameters, scope, progress, std::move(done));
        });
}

// Takes the same path as fileThumbnail; the share's own token comes from the record's scope and
// can be renewed once.
CancelHandle OnlineAPIFacade::externalSharedFileThumbnail(APIFacadeCommonParameter parameter,
                                                          api::ProgressHandler progress, BytesCompletion completion)
{
    return scoped<api::Bytes, CancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, parameters = parameter.parameters,
         progress](const api::AccessTokenScope& scope, api::APICompletion<api::Bytes> done) {
            return manager->externalSharedFileThumbnail(parameters, scope, progress, std::move(done));
        });
}

CancelHandle OnlineAPIFacade::search(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return scoped<api::JSONObject, CancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, parameters = parameter.parameters](const api::AccessTokenScope& scope,
                                                                   api::APICompletion<api::JSONObject> done) {
            return manager->search(parameters, scope, std::move(done));
        });
}

CancelHandle OnlineAPIFacade::directoriesInformation(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // A null stream selects the plain read, which uses the record's answer reader.
    return directoriesInformationStreamed(std::move(parameter), nullptr, std::move(completion));
}

CancelHandle OnlineAPIFacade::directoriesInformationStreamed(APIFacadeCommonParameter parameter,
                                                            std::shared_ptr<platform::JSONArrayStream> stream,
                                                            JSONCompletion completion)
{
    // Repeats the check from scoped, because this operation calls sendWithTokenExpiry itself in
    // order to pass a wrapper.
    if (!apiManager_->isUserLoggedIn()) {
        deliverNotLoggedIn(parameter.completionQueue, completion);
        return nullptr;
    }
    // Takes only the parameters out of the record; its queue, scope and answer reader are still
    // needed below.
    api::JSONObject reduced = std::move(parameter.parameters);
    if (reduced.is_object()) {
        // Removed from the request for both variants, streamed or not. The guard keeps the erase
        // away from a value that is not an object, such as null.
        reduced.erase("id");
    }
    // The returned handle stands for the repeated request too.
    auto wrapper = std::make_shared<CancelableWrapper>();
    // The wrapper is created first because the send must already know it, and this local reference
    // keeps it alive meanwhile. The first handle is stored only once the send has returned, so a
    // repetition started by an early answer can have put its own handle in before. The two setters
    // keep these cases apart; using setCancelable for both would lose that distinction. The
    // record's answer-on-queue option is not passed, so the answer goes through the queue.
    wrapper->setFirstCancelable(sendWithTokenExpiry<api::JSONObject, CancelHandle>(
        parameter.completionQueue, parameter.accessTokenScope, std::move(completion),
        [manager = apiManager_, reduced = std::move(reduced), stream = std::move(stream),
         reader = std::move(parameter.answerReader)](const api::AccessTokenScope& scope,
                                                     api::APICompletion<api::JSONObject> done) -> CancelHandle {
            // The reader serves only the plain read; with a stream it is ignored.
            return stream ? manager->directoriesInformationStreamed(reduced, scope, stream, std::move(done))
                          : manager->directoriesInformationRead(reduced, scope, reader, std::move(done));
        },
        wrapper));
    return wrapper;
}

// Directories, files, file system and metadata.

namespace {

/// Calls a REST requirement taking a parameter dictionary and a token scope.
template <class R, class H, class Area>
H callScoped(const std::shared_ptr<api::KorvanaManagerProtocol>& manager, APIFacadeCommonParameter parameter,
             BusinessCompletion<BusinessValueOf<R>> completion,
             H (Area::*requirement)(const api::JSONObject&, api::AccessTokenScope, api::APICompletion<R>))
{
    // The parameters move into the request's closure; `scoped` reads only the queue and the scope.
    Send<R, H> send = [manager, parameters = std::move(parameter.parameters), requirement](
                          const api::AccessTokenScope& scope, api::APICompletion<R> done) -> H {
        // The member pointer belongs to one of the manager's base protocols, so the manager is
        // first seen as that base. R, H and the protocol are all deduced from the pointer, which
        // keeps the calls below to one line.
        Area& area = *manager;
        if constexpr (std::is_void_v<H>) {
            (area.*requirement)(parameters, scope, std::move(done));
        } else {
            return (area.*requirement)(parameters, scope, std::move(done));
        }
    };
    // The record's parameters are already moved out at this point, so code added here or in scoped
    // must not read them.
    return scoped<R, H>(*manager, parameter, std::move(completion), std::move(send));
}

/// As `callScoped` for requirements without a cancel handle.
template <class R, class Area>
void callScopedWithoutHandle(const std::shared_ptr<api::KorvanaManagerProtocol>& manager,
                             APIFacadeCommonParameter parameter,
                             BusinessCompletion<BusinessValueOf<R>> completion,
                             void (Area::*requirement)(const api::JSONObject&, api::AccessTokenScope,
                                                       api::APICompletion<R>))
{
    // The REST call returns nothing, so H is fixed to CancelHandle and an empty one is returned.
    // Sign-in check and token renewal still apply, but the caller gets nothing to cancel with.
    Send<R, CancelHandle> send = [manager, parameters = std::move(parameter.parameters), requirement](
                                     const api::AccessTokenScope& scope, api::APICompletion<R> done) {
        Area& area = *manager;
        (area.*requirement)(parameters, scope, std::move(done));
        return CancelHandle();
    };
    scoped<R, CancelHandle>(*manager, parameter, std::move(completion), std::move(send));
}

} // namespace

// Like the other one-line operations, this names only the REST method; the value type comes from
// that method's signature and has to match the completion.
void OnlineAPIFacade::createDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    callScopedWithoutHandle(apiManager_, std::move(parameter), std::move(completion),
                            &api::KorvanaManagerDirectoryProtocol::createDirectory);
}

void OnlineAPIFacade::moveDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    callScopedWithoutHandle(apiManager_, std::move(parameter), std::move(completion),
                            &api::KorvanaManagerDirectoryProtocol::moveDirectory);
}

// Returns the handle of the request, unlike createDirectory and moveDirectory, whose REST calls
// give none.
CancelHandle OnlineAPIFacade::renameDirectory(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return callScoped(apiManager_, std::move(parameter), std::move(completion),
                      &api::KorvanaManagerDirectoryProtocol::renameDirectory);
}

CancelHandle OnlineAPIFacade::deleteFile(APIFacadeCommonParameter parameter, DoneCompletion completion)
{
    // The REST answer is an EmptyResult, which the completion sees as a void result. The same
    // parameters are kept for a possible second request.
    return scoped<api::EmptyResult, CancelHandle>(
        *apiManager_, parameter, std::move(completion),
        [manager = apiManager_, parameters = parameter.parameters](const api::AccessTokenScope& scope,
                                                                   api::APICompletion<api::EmptyResult> done) {
            return manager->deleteFile(parameters, scope, std::move(done));
        });
}

CancelHandle OnlineAPIFacade::fileHash(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // The first request carries the record's scope, so this and the file operations below also
    // work on items of a share, with one renewal of its token.
    return callScoped(apiManager_, std::move(parameter), std::move(completion), &api::KorvanaManagerFileProtocol::fileHash);
}

CancelHandle OnlineAPIFacade::rotateImageFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return callScoped(apiManager_, std::move(parameter), std::move(completion),
                      &api::KorvanaManagerFileProtocol::rotateImageFile);
}

CancelHandle OnlineAPIFacade::moveFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return callScoped(apiManager_, std::move(parameter), std::move(completion), &api::KorvanaManagerFileProtocol::moveFile);
}

CancelHandle OnlineAPIFacade::renameFile(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return callScoped(apiManager_, std::move(parameter), std::move(completion), &api::KorvanaManagerFileProtocol::renameFile);
}

CancelHandle OnlineAPIFacade::fileURL(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return callScoped(apiManager_, std::move(parameter), std::move(completion), &api::KorvanaManagerFileProtocol::fileURL);
}

CancelHandle OnlineAPIFacade::inflateArchive(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    return callScoped(apiManager_, std::move(parameter), std::move(completion),
                      &api::KorvanaManagerFileProtocol::inflateArchive);
}

void OnlineAPIFacade::copySystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    callScopedWithoutHandle(apiManager_, std::move(parameter), std::move(completion),
                            &api::KorvanaManagerFilesystemProtocol::copySystemFiles);
}

void OnlineAPIFacade::deleteSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    callScopedWithoutHandle(apiManager_, std::move(parameter), std::move(completion),
                            &api::KorvanaManagerFilesystemProtocol::deleteSystemFiles);
}

void OnlineAPIFacade::moveSystemFiles(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    callScopedWithoutHandle(apiManager_, std::move(parameter), std::move(completion),
                            &api::KorvanaManagerFilesystemProtocol::moveSystemFiles);
}

CancelHandle OnlineAPIFacade::metadata(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // With the option set, the REST layer is told to finish on the completion queue; otherwise it
    // gets null. The same option reaches sendWithTokenExpiry through scoped, and the two must
    // agree: with the queue passed here but the option lost there, each answer would take one more
    // trip through that queue. The queue is copied because the record still needs it.
    auto answerQueue = parameter.answerOnCompletionQueue ? parameter.completionQueue : nullptr;
    Send<api::JSONObject, CancelHandle> send = [manager = apiManager_, parameters = std::move(parameter.parameters),
                                                reader = std::move(parameter.answerReader),
                                                answerQueue = std::move(answerQueue)](
                                                   const api::AccessTokenScope& scope,
                                                   api::APICompletion<api::JSONObject> done) {
        return manager->metadataRead(parameters, scope, reader, answerQueue, std::move(done));
    };
    // The closure is built first, since it takes the parameters and the reader out of the record.
    // What scoped still reads, the queue, the scope and the option, is untouched.
    return scoped<api::JSONObject, CancelHandle>(*apiManager_, parameter, std::move(completion), std::move(send));
}

CancelHandle OnlineAPIFacade::patchMetadata(api::PatchMetadata patchMetadata, BusinessTokenScope accessTokenScope,
                                            CompletionQueue completionQueue, DoneCompletion completion)
{
    if (!apiManager_->isUserLoggedIn()) {
        deliverNotLoggedIn(completionQueue, completion);
        return nullptr;
    }
    // Built like truncateFile: the patch is copied into the closure so that it can be sent again,
    // and the empty REST answer becomes a void result.
    return sendWithTokenExpiry<api::EmptyResult, CancelHandle>(
        completionQueue, accessTokenScope, std::move(completion),
        [manager = apiManager_, patchMetadata](const api::AccessTokenScope& scope,
                                               api::APICompletion<api::EmptyResult> done) {
            return manager->patchMetadata(patchMetadata, scope, std::move(done));
        });
}

// Shares, user, features and application.

namespace {

/// A REST requirement taking only a parameter dictionary.
template <class R, class Area>
void callUnscoped(const std::shared_ptr<api::KorvanaManagerProtocol>& manager, bool checkSignIn,
                  api::JSONObject parameters, const CompletionQueue& queue,
                  BusinessCompletion<BusinessValueOf<R>> completion,
                  void (Area::*requirement)(const api::JSONObject&, api::APICompletion<R>))
{
    // The parameters move into the closure, which holds the manager as well. There is no scope to
    // choose and no second request, so a token error is converted and delivered as it is.
    unscoped<R>(*manager, checkSignIn, queue, std::move(completion),
                [manager, parameters = std::move(parameters), requirement](api::APICompletion<R> done) {
                    Area& area = *manager;
                    (area.*requirement)(parameters, std::move(done));
                });
}

} // namespace

void OnlineAPIFacade::featuresInfo(api::JSONObject parameters, CompletionQueue completionQueue,
                                   JSONCompletion completion)
{
    // The true asks for a signed-in user. The value type is deduced from the REST method, as in
    // callScoped.
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerFeaturesProtocol::featuresInfo);
}

void OnlineAPIFacade::shareElements(api::JSONObject parameters, CompletionQueue completionQueue,
                                    JSONListCompletion completion)
{
    // Here the deduced value is a list of objects, so the completion is the list variant.
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::shareElements);
}

void OnlineAPIFacade::shareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                   JSONCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::shareElement);
}

void OnlineAPIFacade::createShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                         JSONCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::createShareElement);
}

void OnlineAPIFacade::modifyShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                         JSONCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::modifyShareElement);
}

void OnlineAPIFacade::deleteShareElement(api::JSONObject parameters, CompletionQueue completionQueue,
                                         DoneCompletion completion)
{
    // Goes the same way with a completion that carries no value; only success or the error reaches
    // the caller.
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::deleteShareElement);
}

void OnlineAPIFacade::shareLinks(api::JSONObject parameters, CompletionQueue completionQueue,
                                 JSONListCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::shareLinks);
}

void OnlineAPIFacade::shareLink(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::shareLink);
}

void OnlineAPIFacade::createShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                      JSONCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::createShareLink);
}

void OnlineAPIFacade::modifyShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                      JSONCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::modifyShareLink);
}

void OnlineAPIFacade::deleteShareLink(api::JSONObject parameters, CompletionQueue completionQueue,
                                      DoneCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::deleteShareLink);
}

void OnlineAPIFacade::inviteToShareViaEmail(api::JSONObject parameters, CompletionQueue completionQueue,
                                            JSONCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::inviteToShareViaEmail);
}

void OnlineAPIFacade::inviteToShareLinkViaEmail(api::JSONObject parameters, CompletionQueue completionQueue,
                                                JSONCompletion completion)
{
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::inviteToShareLinkViaEmail);
}

void OnlineAPIFacade::externalShares(CompletionQueue completionQueue, JSONListCompletion completion)
{
    // The REST call takes no parameter dictionary, so callUnscoped does not fit its signature and
    // the closure is written out.
    unscoped<api::JSONObjectList>(*apiManager_, true, completionQueue, std::move(completion),
                                  [manager = apiManager_](api::APICompletion<api::JSONObjectList> done) {
                                      manager->externalShares(std::move(done));
                                  });
}

void OnlineAPIFacade::deleteExternalShare(APIFacadeCommonParameter parameter, DoneCompletion completion)
{
    // Uses the record's scope, unlike the share operations above, which run on the user's token.
    // An expired share-link token is therefore renewed once and the request repeated.
    callScopedWithoutHandle(apiManager_, std::move(parameter), std::move(completion),
                            &api::KorvanaManagerShareProtocol::deleteExternalShare);
}

void OnlineAPIFacade::sharelinkInfoPOST(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // Also runs under the record's scope, with the sign-in check and the one repetition.
    callScopedWithoutHandle(apiManager_, std::move(parameter), std::move(completion),
                            &api::KorvanaManagerShareProtocol::sharelinkInfoPOST);
}

void OnlineAPIFacade::shareToken(api::JSONObject parameters, CompletionQueue completionQueue, JSONCompletion completion)
{
    // The share's path never goes to the token endpoint.
    if (parameters.is_object()) {
        // The caller's own object is not changed, since the parameters were passed by value.
        // Anything that is not an object is sent on as it is.
        parameters.erase("path");
    }
    callUnscoped(apiManager_, true, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::shareToken);
}

void OnlineAPIFacade::updateExternalShare(api::JSONObject parameters, CompletionQueue completionQueue,
                                          JSONCompletion completion)
{
    // The only operation here that passes false: the request is sent without asking whether a user
    // is signed in. Errors are still converted under the user scope.
    callUnscoped(apiManager_, false, std::move(parameters), completionQueue, std::move(completion),
                 &api::KorvanaManagerShareProtocol::updateExternalShare);
}

void OnlineAPIFacade::fetchMyUserInformation(std::optional<api::JSONObject> parameters,
                                             CompletionQueue completionQueue, JSONCompletion completion)
{
    // The optional goes to the manager unchanged, so leaving the parameters out stays distinct
    // from passing an empty object.
    unscoped<api::JSONObject>(*apiManager_, true, completionQueue, std::move(completion),
                              [manager = apiManager_, parameters](api::APICompletion<api::JSONObject> done) {
                                  manager->fetchMyUserInformation(parameters, std::move(done));
                              });
}

void OnlineAPIFacade::applicationInfo(APIFacadeCommonParameter parameter, JSONCompletion completion)
{
    // Although it concerns the application, it takes the scoped path: it needs a signed-in user
    // and sends the token of the record's scope.
    callScopedWithoutHandle(apiManager_, std::move(parameter), std::move(completion),
                            &api::KorvanaManagerApplicationProtocol::applicationInfo);
}

} // namespace korvana::business
