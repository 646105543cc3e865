/*
 * Sends the content of one upload over HTTP, with PATCH handled apart from the other methods.
 * Creation refuses missing upload elements and initialises the request; send() then picks one of
 * two paths by HTTP method. Both paths put together headers, a URL and a byte source, take a
 * session of the upload type and pass everything to startJSONRequest with the same progress
 * handler. They differ in the query parameters they add and in the sources they accept. The upload
 * elements are shared and const, so the request and its progress callback read the same object.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaUploadRequest.h>
#include <KorvanaAPI/URLEncoding.h>

#include "core/URLParts.h"

#include <KorvanaPlatform/DispatchQueue.h>
#include <KorvanaPlatform/HttpTask.h>

namespace korvana::api {

namespace {

/// The part of the file, read while it is sent.
platform::HttpUploadSource partOfFile(const FilePart& part)
{
    return platform::HttpUploadSource::file(part.url, part.offset, part.length);
}

} // namespace

// The null check happens here, before construction, because perform(), send() and both trigger
// methods dereference uploadElements_ without checking it again.
std::shared_ptr<KorvanaUploadRequest>
KorvanaUploadRequest::create(KorvanaRequestData requestData,
                             std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements,
                             ResultType resultType,
                             std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
                             Completion completion)
{
    if (!uploadElements) {
        throw APIError::unfulfilledRequirement("uploadElements is nil for an upload request");
    }
    auto request = std::make_shared<KorvanaUploadRequest>(PrivateTag{}, std::move(requestData),
                                                          std::move(uploadElements), resultType,
                                                          std::move(tokenRefresherProvider), std::move(completion));
    // Runs once the shared_ptr owns the request, a point that the constructor itself cannot reach.
    request->initialise();
    return request;
}

KorvanaUploadRequest::KorvanaUploadRequest(PrivateTag tag, KorvanaRequestData requestData,
                                           std::shared_ptr<const UploadElementsForRequestProtocol> uploadElements,
                                           ResultType resultType,
                                           std::shared_ptr<KorvanaRequestTokenRefresherProvider> tokenRefresherProvider,
                                           Completion completion)
    : KorvanaRequest(tag, std::move(requestData), std::nullopt, resultType, std::move(tokenRefresherProvider),
                     std::move(completion))
    , uploadElements_(std::move(uploadElements))
{
}

std::shared_ptr<APICancelable> KorvanaUploadRequest::perform(std::source_location where)
{
    return performSend(where, uploadElements_->method() != HTTPMethod::PATCH);
}

std::shared_ptr<platform::HttpTask> KorvanaUploadRequest::send()
{
    return uploadElements_->method() == HTTPMethod::PATCH ? triggerPatchRequest() : triggerRequest();
}

// An empty handler is returned when the caller gave no progress callback, so the returned lambda
// can call percentageProgress() without testing it.
ProgressHandler KorvanaUploadRequest::progressHandler()
{
    if (!uploadElements_->percentageProgress()) {
        return {};
    }
    // The lambda captures the shared elements rather than this. It keeps them alive for as long as
    // the handler exists, and progress reports do not depend on the request object.
    return [elements = uploadElements_](const platform::HttpProgress& progress) {
        elements->percentageProgress()(progress, *elements);
    };
}

std::shared_ptr<platform::HttpTask> KorvanaUploadRequest::triggerRequest()
{
    auto headerFields = headers();
    headerFields.set("Content-Type", "application/octet-stream");

    // Later writes win: the name from the elements comes first, the caller's parameters may
    // replace it, and on_exist from the elements is written last. With the name "a.txt" and given
    // parameters {"name":"b.txt"}, the query carries "b.txt".
    JSONObject parameters = JSONObject::object();
    parameters["name"] = uploadElements_->name();
    // Parameters that are absent or not a JSON object are skipped, since items() is read here as
    // key and value pairs.
    if (const auto& given = requestData_.details.parameters; given && given->is_object()) {
        for (const auto& [key, value] : given->items()) {
            parameters[key] = value;
        }
    }
    if (uploadElements_->onExist()) {
        parameters["on_exist"] = *uploadElements_->onExist();
    }
    // Every character outside the unreserved set is escaped in the query, so
    // a "+" of a name never reads as a space; a "+" elsewhere in the URL is
    // escaped the same way.
    auto url = addParameters(requestURL_, parameters).value_or(requestURL_);
    // The replacement holds no "+" itself, so searching again from the same position moves on and
    // the loop ends: "a+b+c" becomes "a%2Bb%2Bc".
    for (auto at = url.find('+'); at != std::string::npos; at = url.find('+', at)) {
        url.replace(at, 1, "%2B");
    }
    // Checked after the escaping, so the text tested is the text that is sent.
    if (!detail::locateURL(url)) {
        throw APIError::sanity("unable to transform " + url + " into URL");
    }

    std::optional<platform::HttpUploadSource> source;
    // The first source present wins: a whole file, then a part of a file, then bytes in memory.
    // Elements with none of the three are refused before a session is requested.
    if (const auto& file = uploadElements_->url()) {
        source = platform::HttpUploadSource::file(*file);
    } else if (const auto& part = uploadElements_->filePart()) {
        source = partOfFile(*part);
    } else if (const auto& data = uploadElements_->data()) {
        source = platform::HttpUploadSource::bytes(*data);
    } else {
        throw APIError::unfulfilledRequirement("URL or Data is missing for upload request");
    }

    auto session = httpSessionManager_->sessionManager(requestData_, HttpSessionManager::SessionType::upload);
    platform::HttpRequest request;
    request.method = std::string(httpMethodName(uploadElements_->method()));
    request.url = std::move(url);
    request.headers = std::move(headerFields);
    // The interval counts in seconds and may be fractional, so 1.5 means one and a half seconds.
    // Without a value the platform request keeps its own default.
    if (requestData_.details.timeoutInterval) {
        request.timeoutInterval = std::chrono::duration<double>(*requestData_.details.timeoutInterval);
    }
    retrierOf(session);
    return startJSONRequest(session, std::move(request), std::move(source), progressHandler());
}

// Unlike triggerRequest(), this adds neither name nor on_exist to the query; only the caller's
// parameters go there.
std::shared_ptr<platform::HttpTask> KorvanaUploadRequest::triggerPatchRequest()
{
    // Bytes in memory, or a part of a local file read while it is sent (a
    // ranged upload's bytes then go from the disk to the connection with no
    // copy held here). A file URL alone is not enough.
    const auto& data = uploadElements_->data();
    const auto& part = uploadElements_->filePart();
    if (!data && !part) {
        throw APIError::badRequest("triggerPatchRequest self.uploadElements.data is nil");
    }
    // Bytes in memory win over a file part when both are present. The check above guarantees that
    // part holds a value whenever data does not, so the dereference is valid.
    auto source = data ? platform::HttpUploadSource::bytes(*data) : partOfFile(*part);
    auto session = httpSessionManager_->sessionManager(requestData_, HttpSessionManager::SessionType::upload);
    auto headerFields = headers();
    headerFields.set("Content-Type", "application/octet-stream");
    auto url = requestURL_;
    if (const auto& parameters = requestData_.details.parameters) {
        // If the parameters cannot be added, the URL stays as it was.
        url = addParameters(url, *parameters).value_or(url);
    }
    platform::HttpRequest request;
    request.method = std::string(httpMethodName(uploadElements_->method()));
    request.url = std::move(url);
    request.headers = std::move(headerFields);
    if (requestData_.details.timeoutInterval) {
        request.timeoutInterval = std::chrono::duration<double>(*requestData_.details.timeoutInterval);
    }
    retrierOf(session);
    return startJSONRequest(session, std::move(request), std::move(source), progressHandler());
}

} // namespace korvana::api
