/*
 * Turns descriptions of local files into upload requests and starts them. One path sends a single
 * described file and returns a handle for cancelling it; the other walks a list of JSON
 * dictionaries and starts one POST request for each usable entry. Both wrap the file in shared
 * upload elements, configure a builder for the file endpoint, then build and perform the request.
 * An APIError thrown on the way is caught and goes to the completion instead of the caller.
 */
#include <KorvanaAPI/APILog.h>
#include <KorvanaAPI/KorvanaUploaderUtils.h>
#include <KorvanaAPI/RequestBuilders.h>

namespace korvana::api {

namespace {

// A value of another JSON type counts as absent, so {"name": 5} gives no name, just like a missing
// key.
std::optional<std::string> text(const JSONObject& dictionary, const char* key)
{
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

} // namespace

// Returns the handle of the running request, or null when building or starting it threw an
// APIError. In that case the completion has already been called with the error before this
// returns. Exceptions of other types pass through to the caller.
std::shared_ptr<APICancelable> KorvanaUploaderUtils::prepareUploadFile(JSONObject parameters,
                                                                       const FileUploadInfoProtocol& fileToUpload,
                                                                       HTTPMethod method,
                                                                       UploadProgressHandler progress,
                                                                       Completion completion,
                                                                       std::source_location where)
{
    // The keyed write of mtime below needs an object, so an array, a string or null is replaced by
    // an empty object first.
    if (!parameters.is_object()) {
        parameters = JSONObject::object();
    }
    // The file's own modification date replaces an "mtime" the caller may have put in the
    // parameters. Without a date the caller's value stays.
    if (auto date = fileToUpload.modificationDate()) {
        parameters["mtime"] = mtimeSeconds(*date);
    }
    auto elements = std::make_shared<UploadElementsForRequest>(fileToUpload, method, std::move(progress));
    try {
        auto builder = Endpoint(Endpoint::Case::file).uploadRequest<JSONObject>();
        builder->addUploadElements(elements);
        builder->addParameters(parameters);
        builder->addAccessTokenScope(fileToUpload.accessTokenScope());
        builder->addAnswerReader(fileToUpload.answerReader());
        // Passed without std::move, because the catch block still needs the completion if build()
        // or perform() throws.
        builder->addCompletion(completion);
        return builder->build()->perform(where);
    } catch (const APIError& error) {
        if (completion) {
            completion(std::unexpected(error));
        }
        return nullptr;
    }
}

std::shared_ptr<APICancelable> KorvanaUploaderUtils::putFileOnPathOrPathId(JSONObject parameters,
                                                                           const FileUploadInfoProtocol& fileToUpload,
                                                                           UploadProgressHandler progress,
                                                                           Completion completion)
{
    return prepareUploadFile(std::move(parameters), fileToUpload, HTTPMethod::PUT, std::move(progress),
                             std::move(completion));
}

// Entries are handled in list order, and each request is started without waiting for the answer to
// the one before. The handles that perform() returns are not kept, so the caller has no way to
// cancel these uploads through this method.
void KorvanaUploaderUtils::uploadFilesOnPathIdOrPath(std::optional<JSONObject> parameters,
                                                     const std::vector<JSONObject>& files,
                                                     AccessTokenScope accessTokenScope, UploadProgressHandler progress,
                                                     FileUploadedCompletion fileUploadedCompletion)
{
    // Set by the first file refused before sending: the files after it are
    // not started and are reported with that error.
    std::optional<APIError> stopped;
    for (const auto& file : files) {
        // Entries that are empty, are not objects, or lack a string name or identifier are skipped
        // without a call to the completion. A caller counting completions must count only the
        // usable entries.
        if (!file.is_object() || file.empty()) {
            continue;
        }
        auto name = text(file, "name");
        auto identifier = text(file, "identifier");
        if (!name || !identifier) {
            continue;
        }
        // With files A, B and C where B throws, A keeps running, while B and C are each reported
        // with B's error. The test stands after the name check, so unusable entries stay silent
        // here too.
        if (stopped) {
            if (fileUploadedCompletion) {
                fileUploadedCompletion(std::unexpected(*stopped));
            }
            continue;
        }
        std::optional<Bytes> data;
        // Only a binary JSON value supplies bytes. A "file" entry of another type leaves data
        // empty.
        if (auto found = file.find("file"); found != file.end() && found->is_binary()) {
            data = Bytes(found->get_binary().begin(), found->get_binary().end());
        }
        std::optional<FileURL> url;
        if (auto path = text(file, "fileURL")) {
            url = FileURL(*path);
        }
        auto elements = std::make_shared<UploadElementsForRequest>(std::move(data), std::move(url), *name, *identifier,
                                                                   text(file, "on_exist"), HTTPMethod::POST, progress);
        // Captures this file's elements, so each answer is paired with the file it belongs to even
        // if the answers arrive in a different order.
        auto report = [elements, fileUploadedCompletion](common::Result<JSONObject, APIError> result) {
            if (!fileUploadedCompletion) {
                return;
            }
            if (!result) {
                fileUploadedCompletion(std::unexpected(result.error()));
                return;
            }
            // The level is tested first because dump() serialises the whole answer, and that work
            // is wasted when debug logging is off. It must also come before the result is moved
            // from below.
            if (auto& log = Log::Channel::API::response(); log.isEnabled(platform::LogLevel::debug)) {
                log.debug("New File Information: " + result->dump());
            }
            fileUploadedCompletion(std::make_shared<UploadedFileInfo>(elements, std::move(*result)));
        };
        try {
            auto builder = Endpoint(Endpoint::Case::file).uploadRequest<JSONObject>();
            builder->addUploadElements(elements);
            builder->addAccessTokenScope(accessTokenScope);
            builder->addCompletion(report);
            if (parameters) {
                builder->addParameters(*parameters);
            }
            builder->build()->perform();
        } catch (const APIError& error) {
            stopped = error;
            if (fileUploadedCompletion) {
                fileUploadedCompletion(std::unexpected(error));
            }
        }
    }
}

} // namespace korvana::api
