// The user record.

#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>

#include "OperationSupport.h"

namespace korvana::api {

// Wraps the caller's completion in one that takes a list, and gives that wrapper to both the
// request and startRequest, so an answer and a failure to start take the same path. The handle
// startRequest returns is dropped, so a caller cannot cancel this call.
void KorvanaManager::fetchUserInformation(const std::optional<JSONObject>& parameters,
                                          APICompletion<JSONObject> completion)
{
    // The service answers a list of one user; the caller wants that user.
    APICompletion<JSONObjectList> firstUser;
    // With no completion the wrapper must stay empty too: failAtOnce tests it, and a wrapper
    // around nothing would pass that test.
    if (completion) {
        firstUser = [completion](common::Result<JSONObjectList, APIError> result) {
            if (!result) {
                completion(std::unexpected(std::move(result).error()));
                return;
            }
            // front() needs an element, so an empty list becomes an error. Of two users, the
            // second is ignored.
            if (result->empty()) {
                completion(std::unexpected(
                    APIError::unwrapping("fetchUserInformation failure fetchUserInformation response is empty")));
                return;
            }
            Log::Channel::API::response().debug("User infos : " + result->front().dump());
            completion(std::move(result->front()));
        };
    }
    operations::startRequest(firstUser, [&] {
        auto builder = Endpoint(Endpoint::Case::user).getRequest<JSONObjectList>();
        if (parameters) {
            builder->addParameters(*parameters);
        }
        builder->addCompletion(firstUser);
        return builder->build();
    });
}

// Needs no wrapper, since `userMe` is read as one object.
void KorvanaManager::fetchMyUserInformation(const std::optional<JSONObject>& parameters,
                                            APICompletion<JSONObject> completion)
{
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(Endpoint::Case::userMe).getRequest<JSONObject>();
        if (parameters) {
            builder->addParameters(*parameters);
        }
        builder->addCompletion(completion);
        return builder->build();
    });
}

} // namespace korvana::api
