// Directory operations. Deleting, moving and copying a directory may take
// the server a long time (a whole tree), so those requests wait two hours.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>

#include <KorvanaPlatform/BoundedJSON.h>

#include <nlohmann/json.hpp>

#include "OperationSupport.h"

namespace korvana::api {

namespace {
// Turns directory operations into HTTP requests. The KorvanaManager methods hand startRequest a
// lambda that picks an endpoint and an HTTP method, fills a builder with the caller's arguments
// and returns what it builds. The lambda captures those arguments by reference, so it has to run
// before the method returns. completion goes to both startRequest and the builder, which is why it
// is not moved into either. Listing, creating and deleting use the same endpoint and differ by
// HTTP method. Delete, move and copy override the timeout with this value in seconds (2 x 3600);
// the rest keep the builder's own.
constexpr double longTreeOperationTimeout = 7200;
using C = Endpoint::Case;
} // namespace

std::shared_ptr<APICancelable> KorvanaManager::directoriesInformation(const JSONObject& parameters,
                                                                      AccessTokenScope accessTokenScope,
                                                                      APICompletion<JSONObject> completion)
{
    // The null reader still reaches addAnswerReader, so the builder has to accept a null pointer
    // there.
    return directoriesInformationRead(parameters, std::move(accessTokenScope), nullptr, std::move(completion));
}

std::shared_ptr<APICancelable> KorvanaManager::directoriesInformationRead(const JSONObject& parameters,
                                                                          AccessTokenScope accessTokenScope,
                                                                          std::shared_ptr<JSONAnswerReader> reader,
                                                                          APICompletion<JSONObject> completion)
{
    // reader is moved inside the lambda, so the lambda is good for one run; a second run could
    // hand the builder an empty pointer.
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::directories).getRequest<JSONObject>();
        builder->addParameters(parameters)
            .addAccessTokenScope(accessTokenScope)
            .addAnswerReader(std::move(reader))
            .addCompletion(completion);
        return builder->build();
    });
}

std::shared_ptr<APICancelable> KorvanaManager::directoriesInformationStreamed(
    const JSONObject& parameters, AccessTokenScope accessTokenScope, std::shared_ptr<platform::JSONArrayStream> stream,
    APICompletion<JSONObject> completion)
{
    // Same GET as directoriesInformationRead, with an array stream attached in place of an answer
    // reader. The stream is moved in, so this lambda too may run only once.
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::directories).getRequest<JSONObject>();
        builder->addParameters(parameters)
            .addAccessTokenScope(accessTokenScope)
            .addArrayStream(std::move(stream))
            .addCompletion(completion);
        return builder->build();
    });
}

// Fallback for implementations that cannot attach a stream to the request: it gets the whole
// answer through directoriesInformation and then replays the array into the stream. The result
// looks the same to the caller, but the full list is held in memory first.
std::shared_ptr<APICancelable> KorvanaManagerDirectoryProtocol::directoriesInformationStreamed(
    const JSONObject& parameters, AccessTokenScope accessTokenScope, std::shared_ptr<platform::JSONArrayStream> stream,
    APICompletion<JSONObject> completion)
{
    return directoriesInformation(
        parameters, std::move(accessTokenScope),
        [stream = std::move(stream), completion = std::move(completion)](common::Result<JSONObject, APIError> answer) {
            // A failed answer leaves the stream untouched and goes on to completion as it is. With
            // a null stream the answer keeps its array.
            if (answer && stream) {
                // Restart comes before the key is looked up, so the stream is reset even when the
                // answer has no such array.
                stream->restart();
                // find gives end() for a missing key and for an answer that is not an object; both
                // cases, and a value that is not an array, leave the answer unchanged.
                if (const auto found = answer->find(stream->key()); found != answer->end() && found->is_array()) {
                    for (auto& element : *found) {
                        // Elements are moved out one by one, then the array is replaced by an
                        // empty one so that completion does not see the emptied leftovers. With
                        // key "k", {"k":[a,b],"n":2} gives the stream a and b, and completion gets
                        // {"k":[],"n":2}.
                        stream->element(std::move(element));
                    }
                    *found = JSONObject::array();
                }
            }
            // Runs after the last element has been delivered, so completion may treat the stream
            // as filled.
            if (completion) {
                completion(std::move(answer));
            }
        });
}

void KorvanaManager::homeDirectoryInformation(const std::optional<JSONObject>& parameters,
                                              APICompletion<JSONObject> completion)
{
    // The handle from startRequest is dropped, so the caller cannot cancel this request. No scope
    // is set either; whatever the builder starts with applies.
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::homeDirectory).getRequest<JSONObject>();
        if (parameters) {
            builder->addParameters(*parameters);
        }
        builder->addCompletion(completion);
        return builder->build();
    });
}

void KorvanaManager::createDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                     APICompletion<JSONObject> completion)
{
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::directories).postRequest<JSONObject>();
        builder->addParameters(parameters).addAccessTokenScope(accessTokenScope).addCompletion(completion);
        return builder->build();
    });
}

void KorvanaManager::deleteDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                     APICompletion<EmptyResult> completion)
{
    // Reports EmptyResult, so on success completion learns only that the call went through.
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::directories).deleteRequest();
        builder->addParameters(parameters)
            .addAccessTokenScope(accessTokenScope)
            .addCompletion(completion)
            .addTimeoutInterval(longTreeOperationTimeout);
        return builder->build();
    });
}

void KorvanaManager::moveDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                   APICompletion<JSONObject> completion)
{
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::moveDirectory).postRequest<JSONObject>();
        builder->addParameters(parameters)
            .addAccessTokenScope(accessTokenScope)
            .addCompletion(completion)
            .addTimeoutInterval(longTreeOperationTimeout);
        return builder->build();
    });
}

void KorvanaManager::copyDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                   APICompletion<JSONObject> completion)
{
    operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::directoryCopy).postRequest<JSONObject>();
        builder->addParameters(parameters)
            .addAccessTokenScope(accessTokenScope)
            .addCompletion(completion)
            .addTimeoutInterval(longTreeOperationTimeout);
        return builder->build();
    });
}

std::shared_ptr<APICancelable> KorvanaManager::renameDirectory(const JSONObject& parameters,
                                                               AccessTokenScope accessTokenScope,
                                                               APICompletion<JSONObject> completion)
{
    // Unlike moveDirectory, this returns the handle for cancelling and keeps the builder's own
    // timeout.
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::renameDirectory).postRequest<JSONObject>();
        builder->addParameters(parameters).addAccessTokenScope(accessTokenScope).addCompletion(completion);
        return builder->build();
    });
}

} // namespace korvana::api
