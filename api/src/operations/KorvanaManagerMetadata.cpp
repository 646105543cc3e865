// An item's metadata and its modification time.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>

#include "OperationSupport.h"

namespace korvana::api {

// Reads an item's metadata with GET and changes it with PATCH on the same endpoint. This method is
// the plain read: it calls metadataRead with neither a reader nor a queue, and metadataRead builds
// the request under startRequest. Both reads and the patch return a handle for cancelling.
std::shared_ptr<common::Cancelable> KorvanaManager::metadata(const JSONObject& parameters,
                                                             AccessTokenScope accessTokenScope,
                                                             APICompletion<JSONObject> completion)
{
    return metadataRead(parameters, std::move(accessTokenScope), nullptr, nullptr, std::move(completion));
}

std::shared_ptr<common::Cancelable> KorvanaManager::metadataRead(const JSONObject& parameters,
                                                                 AccessTokenScope accessTokenScope,
                                                                 std::shared_ptr<JSONAnswerReader> reader,
                                                                 std::shared_ptr<platform::DispatchQueue> answerQueue,
                                                                 APICompletion<JSONObject> completion)
{
    // reader and answerQueue are moved into the builder, so the lambda may run only once. Both may
    // be null, as metadata passes them, and are added without a check, so the builder has to
    // accept null for each.
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(Endpoint::Case::metadata).getRequest<JSONObject>();
        builder->addParameters(parameters)
            .addAccessTokenScope(accessTokenScope)
            .addAnswerReader(std::move(reader))
            .addAnswerQueue(std::move(answerQueue))
            .addCompletion(completion);
        return builder->build();
    });
}

std::shared_ptr<common::Cancelable> KorvanaManager::patchMetadata(const PatchMetadata& patchMetadata,
                                                                  AccessTokenScope accessTokenScope,
                                                                  APICompletion<EmptyResult> completion)
{
    // The lambda reads patchMetadata by reference, so the object has to live until this call
    // returns. The parameters are passed as the object gives them, and success carries no data.
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(Endpoint::Case::metadata).patchMetaDataRequest();
        builder->addParameters(patchMetadata.parameters())
            .addAccessTokenScope(accessTokenScope)
            .addCompletion(completion);
        return builder->build();
    });
}

} // namespace korvana::api
