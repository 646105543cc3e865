// Share elements, share links, external shares, invitations, share
// information and share tokens. Every key of a request comes from the
// caller; the operations without a scope go with the user's own token.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>

#include "OperationSupport.h"

namespace korvana::api {

namespace {

using C = Endpoint::Case;

/// One share request: the builder `make` gives, the caller's parameters when
/// there are any, the scope and the completion.
template <class T, class MakeBuilder>
void sendShareRequest(MakeBuilder make, const std::optional<JSONObject>& parameters,
                      const AccessTokenScope& accessTokenScope, const APICompletion<T>& completion,
                      std::source_location where = std::source_location::current())
{
    // Every method below ends here. T is deduced from completion, and the builder from make has to
    // accept that same completion type, so a mismatch such as a list builder with a single-object
    // completion fails to compile. The handle is dropped, so share requests cannot be cancelled.
    operations::startRequest(
        completion,
        [&] {
            // make runs here, under startRequest, and not when the public method names its
            // endpoint.
            auto builder = make();
            // externalShares and sharelinkInfoDownload pass no parameters; the builder then gets
            // none, not an empty object.
            if (parameters) {
                builder->addParameters(*parameters);
            }
            builder->addAccessTokenScope(accessTokenScope).addCompletion(completion);
            return builder->build();
        },
        where);
}

template <class T>
auto get(C endpoint)
{
    // Returns a factory and not a builder. endpoint is captured by value because the factory is
    // called after this function has returned; a reference would dangle.
    return [endpoint] { return Endpoint(endpoint).getRequest<T>(); };
}
template <class T>
auto post(C endpoint)
{
    return [endpoint] { return Endpoint(endpoint).postRequest<T>(); };
}
template <class T>
auto put(C endpoint)
{
    // Used by the modify and update calls, so an existing element is changed with PUT while a new
    // one is created with POST.
    return [endpoint] { return Endpoint(endpoint).putRequest<T>(); };
}
// Not a template like its neighbours: deleteRequest takes no result type, and its users all
// complete with EmptyResult.
auto removal(C endpoint)
{
    return [endpoint] { return Endpoint(endpoint).deleteRequest(); };
}

/// The POST of both invitations by e-mail.
void sendShareOrShareLinkRequest(C endpoint, const JSONObject& parameters, const AccessTokenScope& accessTokenScope,
                                 const APICompletion<JSONObject>& completion)
{
    sendShareRequest(post<JSONObject>(endpoint), parameters, accessTokenScope, completion);
}

// Built once and only read afterwards; sendShareRequest takes it by const reference, so the
// methods without a scope argument share this one object.
const AccessTokenScope userSpace = AccessTokenScope::userSpace();

} // namespace

void KorvanaManager::shareElements(const JSONObject& parameters, APICompletion<JSONObjectList> completion)
{
    // The list has its own endpoint and answers with JSONObjectList; the single share element
    // below uses C::share.
    sendShareRequest(get<JSONObjectList>(C::shareElements), parameters, userSpace, completion);
}

void KorvanaManager::shareElement(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    // Read, create, modify and delete of a share element use this one endpoint and differ by HTTP
    // method: GET, POST, PUT and DELETE.
    sendShareRequest(get<JSONObject>(C::share), parameters, userSpace, completion);
}

void KorvanaManager::createShareElement(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    sendShareRequest(post<JSONObject>(C::share), parameters, userSpace, completion);
}

void KorvanaManager::modifyShareElement(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    sendShareRequest(put<JSONObject>(C::share), parameters, userSpace, completion);
}

void KorvanaManager::deleteShareElement(const JSONObject& parameters, APICompletion<EmptyResult> completion)
{
    sendShareRequest(removal(C::share), parameters, userSpace, completion);
}

void KorvanaManager::shareInformation(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                      APICompletion<JSONObject> completion)
{
    // Takes the caller's scope, unlike the calls on share elements, which go with userSpace.
    sendShareRequest(get<JSONObject>(C::shareInfo), parameters, accessTokenScope, completion);
}

void KorvanaManager::shareLinks(const JSONObject& parameters, APICompletion<JSONObjectList> completion)
{
    // Share links follow the same pattern as share elements: one endpoint for the list and another
    // for the four operations on a single link.
    sendShareRequest(get<JSONObjectList>(C::sharelinks), parameters, userSpace, completion);
}

void KorvanaManager::shareLink(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    sendShareRequest(get<JSONObject>(C::sharelink), parameters, userSpace, completion);
}

void KorvanaManager::createShareLink(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    sendShareRequest(post<JSONObject>(C::sharelink), parameters, userSpace, completion);
}

void KorvanaManager::modifyShareLink(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    sendShareRequest(put<JSONObject>(C::sharelink), parameters, userSpace, completion);
}

void KorvanaManager::deleteShareLink(const JSONObject& parameters, APICompletion<EmptyResult> completion)
{
    sendShareRequest(removal(C::sharelink), parameters, userSpace, completion);
}

void KorvanaManager::inviteToShareViaEmail(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    // The two invitations differ only in the endpoint; the parameters are passed on unchecked.
    sendShareOrShareLinkRequest(C::shareInvite, parameters, userSpace, completion);
}

void KorvanaManager::inviteToShareLinkViaEmail(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    sendShareOrShareLinkRequest(C::shareLinkInvite, parameters, userSpace, completion);
}

void KorvanaManager::externalShares(APICompletion<JSONObjectList> completion)
{
    sendShareRequest(get<JSONObjectList>(C::shareExternal), std::nullopt, userSpace, completion);
}

void KorvanaManager::updateExternalShare(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    sendShareRequest(put<JSONObject>(C::shareExternal), parameters, userSpace, completion);
}

void KorvanaManager::deleteExternalShare(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                         APICompletion<EmptyResult> completion)
{
    // Uses the caller's scope although listing and updating external shares use userSpace, so the
    // three cannot be switched to one fixed scope without changing this signature.
    sendShareRequest(removal(C::shareExternal), parameters, accessTokenScope, completion);
}

void KorvanaManager::sharelinkInfoPOST(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                       APICompletion<JSONObject> completion)
{
    // A read of link information, but sent with POST, so it needs the post factory and not get.
    sendShareRequest(post<JSONObject>(C::sharelinkInfo), parameters, accessTokenScope, completion);
}

void KorvanaManager::shareToken(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    sendShareRequest(post<JSONObject>(C::shareToken), parameters, userSpace, completion);
}

void KorvanaManager::sharelinkInfoDownload(AccessTokenScope accessTokenScope,
                                           APICompletion<JSONObjectList> completion)
{
    // The same endpoint as downloadExternalSharedFile, read here as a list of JSON objects and not
    // written to a file. Without parameters, the scope is all that tells the request which link is
    // meant.
    sendShareRequest(get<JSONObjectList>(C::sharelinkDownload), std::nullopt, accessTokenScope, completion);
}

} // namespace korvana::api
