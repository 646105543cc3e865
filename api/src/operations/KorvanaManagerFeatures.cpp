// The account's feature set.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>

#include "OperationSupport.h"

namespace korvana::api {

// Requests the account's features with a GET built from the caller's parameters; no scope is set
// and the request handle is dropped, so it cannot be cancelled.
void KorvanaManager::featuresInfo(const JSONObject& parameters, APICompletion<JSONObject> completion)
{
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(Endpoint::Case::features).getRequest<JSONObject>();
        builder->addParameters(parameters).addCompletion(completion);
        return builder->build();
    });
}

} // namespace korvana::api
