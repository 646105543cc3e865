// The application record of the signed-in client.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>

#include "OperationSupport.h"

namespace korvana::api {

void KorvanaManager::applicationInfo(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                     APICompletion<JSONObject> completion)
{
    // The lambda captures the arguments by reference, so it must not run after this call has
    // returned. The completion goes both to startRequest and to the builder, which also receives
    // the parameters and scope.
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(Endpoint::Case::application).getRequest<JSONObject>();
        builder->addParameters(parameters).addAccessTokenScope(accessTokenScope).addCompletion(completion);
        return builder->build();
    });
}

} // namespace korvana::api
