/*
 * Two kinds of forwarding meet here. The short overloads pass their arguments on to the overload
 * of the same name that also takes a queue, and always name the business processing queue. The two
 * streamed calls run the plain request first and feed its finished answer to the stream or sink,
 * so the whole answer is in memory before the first piece is delivered. The caller's completion
 * runs last in both.
 */
#include <KorvanaBusiness/APIFacade.h>
#include <KorvanaBusiness/KorvanaDispatchQueue.h>

#include <KorvanaPlatform/BoundedJSON.h>
#include <KorvanaPlatform/HttpSession.h>

#include <nlohmann/json.hpp>

namespace korvana::business {

namespace {
const CompletionQueue& processing()
{
    return KorvanaDispatchQueue::businessProcessingQueue();
}
} // namespace

APICancelHandle APIFacade::downloadFileInPlace(api::FileURL inURL, APIFacadeCommonParameter parameter,
                                               api::ProgressHandler progress, FileURLCompletion completion)
{
    return downloadFileInURL(std::move(inURL), std::move(parameter), std::move(progress), std::move(completion));
}

CancelHandle APIFacade::directoriesInformationStreamed(APIFacadeCommonParameter parameter,
                                                      std::shared_ptr<platform::JSONArrayStream> stream,
                                                      JSONCompletion completion)
{
    // The returned handle belongs to the plain request, so cancelling it acts on that request.
    return directoriesInformation(
        std::move(parameter),
        [stream = std::move(stream), completion = std::move(completion)](BusinessResult<api::JSONObject> answer) {
            // A failed answer goes straight to the completion and the stream is not touched. A
            // null stream is allowed, and the caller then gets the answer with its array still
            // filled.
            if (answer && stream) {
                // The restart has to come before the first element, and it happens even when the
                // answer turns out to hold no array under the key.
                stream->restart();
                // With the key "members", an answer {"members": [a, b], "id": 1} delivers a, then
                // b, and completes with {"members": [], "id": 1}. The array is replaced because
                // its elements have been moved out. A missing key or a value that is no array
                // leaves the answer as it came.
                if (const auto found = answer->find(stream->key()); found != answer->end() && found->is_array()) {
                    for (auto& element : *found) {
                        stream->element(std::move(element));
                    }
                    *found = api::JSONObject::array();
                }
            }
            completion(std::move(answer));
        });
}

APICancelHandle APIFacade::downloadFileStreamed(APIFacadeCommonParameter parameter, api::HeaderFields headers,
                                                std::shared_ptr<platform::HttpBodySink> sink,
                                                BytesCompletion completion)
{
    return downloadFile(std::move(parameter), std::move(headers), nullptr,
                       [sink = std::move(sink), completion = std::move(completion)](BusinessResult<api::Bytes> answer) {
                           // The sink is neither restarted nor written to when the download
                           // failed.
                           if (!answer) {
                               completion(std::move(answer));
                               return;
                           }
                           // The sink must not be null, since it is used without a test. The
                           // restart comes before the body, which then arrives in one single
                           // piece.
                           sink->restart();
                           if (!sink->receive(*answer)) {
                               completion(std::unexpected(
                                   BusinessError::unableToDownload("the receiver refused the download")));
                               return;
                           }
                           // Success is reported with empty bytes because the body has gone to the
                           // sink; a caller must not read this as an empty file.
                           completion(api::Bytes());
                       });
}

void APIFacade::logout(DoneCompletion completion)
{
    // Picks the overload with a queue, so it does not call itself.
    logout(processing(), std::move(completion));
}

void APIFacade::refreshAuthentication(FlagCompletion completion)
{
    refreshAuthentication(processing(), std::move(completion));
}

void APIFacade::retrieveBackupToken(FlagCompletion completion)
{
    retrieveBackupToken(processing(), std::move(completion));
}

void APIFacade::featuresInfo(api::JSONObject parameters, JSONCompletion completion)
{
    featuresInfo(std::move(parameters), processing(), std::move(completion));
}

void APIFacade::shareElement(api::JSONObject parameters, JSONCompletion completion)
{
    shareElement(std::move(parameters), processing(), std::move(completion));
}

void APIFacade::shareLink(api::JSONObject parameters, JSONCompletion completion)
{
    shareLink(std::move(parameters), processing(), std::move(completion));
}

void APIFacade::externalShares(JSONListCompletion completion)
{
    externalShares(processing(), std::move(completion));
}

void APIFacade::shareToken(api::JSONObject parameters, JSONCompletion completion)
{
    shareToken(std::move(parameters), processing(), std::move(completion));
}

void APIFacade::updateExternalShare(api::JSONObject parameters, JSONCompletion completion)
{
    updateExternalShare(std::move(parameters), processing(), std::move(completion));
}

void APIFacade::fetchMyUserInformation(std::optional<api::JSONObject> parameters, JSONCompletion completion)
{
    fetchMyUserInformation(std::move(parameters), processing(), std::move(completion));
}

} // namespace korvana::business
