// Copying, deleting and moving several items in one call. The server works
// through the whole list before it answers, so each request waits two hours.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>

#include "OperationSupport.h"

namespace korvana::api {

namespace {

// Sends one POST for a whole batch of items and reports one JSON answer for it. The three public
// methods differ only in the endpoint they give to sendBatch, which sets parameters, scope,
// timeout and completion. None returns a handle, so a started batch cannot be cancelled through
// this interface.
constexpr double batchTimeout = 7200;

void sendBatch(Endpoint::Case endpoint, const JSONObject& parameters, AccessTokenScope accessTokenScope,
               const APICompletion<JSONObject>& completion,
               std::source_location where = std::source_location::current())
{
    // The lambda captures the arguments by reference and has to run before this returns. where is
    // filled in at the call, so it names the public method.
    operations::startRequest(
        completion,
        [&] {
            auto builder = Endpoint(endpoint).postRequest<JSONObject>();
            builder->addParameters(parameters)
                .addAccessTokenScope(accessTokenScope)
                .addTimeoutInterval(batchTimeout)
                .addCompletion(completion);
            return builder->build();
        },
        where);
}

} // namespace

void KorvanaManager::copySystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                     APICompletion<JSONObject> completion)
{
    sendBatch(Endpoint::Case::copyFilesystem, parameters, std::move(accessTokenScope), completion);
}

void KorvanaManager::deleteSystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                       APICompletion<JSONObject> completion)
{
    // As with the copy, a partial failure can be seen only in the JSON answer, which goes to
    // completion unread.
    sendBatch(Endpoint::Case::deleteFilesystem, parameters, std::move(accessTokenScope), completion);
}

void KorvanaManager::moveSystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                     APICompletion<JSONObject> completion)
{
    sendBatch(Endpoint::Case::moveFilesystem, parameters, std::move(accessTokenScope), completion);
}

} // namespace korvana::api
