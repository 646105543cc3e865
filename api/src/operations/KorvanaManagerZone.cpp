// The account's storage zone.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>

#include "OperationSupport.h"

namespace korvana::api {

// Returns the handle through which the caller can cancel. It is null when making or starting the
// request failed; the error has then already gone to `completion`, if there is one.
std::shared_ptr<APICancelable> KorvanaManager::fetchZoneInformation(const JSONObject& parameters,
                                                                    APICompletion<JSONObjectList> completion)
{
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(Endpoint::Case::zone).getRequest<JSONObjectList>();
        builder->addParameters(parameters).addCompletion(completion);
        return builder->build();
    });
}

void KorvanaManager::putZoneInformation(const JSONObject& parameters, APICompletion<JSONObjectList> completion)
{
    // Capturing by reference is enough, because startRequest runs the lambda before it returns.
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(Endpoint::Case::zone).putRequest<JSONObjectList>();
        builder->addParameters(parameters).addCompletion(completion);
        return builder->build();
    });
}

} // namespace korvana::api
