// File operations: whole-file uploads, ranged PATCH uploads, the file calls,
// and the downloads and thumbnails behind the transfer members of the base
// area. The caller supplies every parameter but the target directory,
// "offset" and "mtime", which are taken from the upload's description.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaUploaderUtils.h>

#include "OperationSupport.h"

namespace korvana::api {

namespace {

using C = Endpoint::Case;

/// "mtime" is the date's whole seconds since 1970 (truncated toward zero);
/// it replaces an "mtime" the caller gave. Without a date nothing changes.
void applyModificationTime(JSONObject& parameters, const std::optional<Date>& modificationDate)
{
    if (modificationDate) {
        // Subscripting with a string turns a null value into an object but throws on an array,
        // string or number, so callers have to pass an object.
        parameters["mtime"] = mtimeSeconds(*modificationDate);
    }
}

// Shared end of both patchFile overloads. The content can come from bytes, a file URL or a file
// part; the last is used only when there are no bytes. where is passed in by the overloads so that
// it names the public method and not this helper.
std::shared_ptr<APICancelable> sendPatch(JSONObject parameters, std::optional<Bytes> data, std::optional<FileURL> url,
                                         std::optional<FilePart> part, AccessTokenScope accessTokenScope,
                                         UploadProgressHandler progress, const APICompletion<EmptyResult>& completion,
                                         std::source_location where)
{
    // The lambda moves data, url, part and progress out of this function's parameters, so
    // startRequest may run it only once and has to do so before returning.
    return operations::startRequest(
        completion,
        [&] {
            auto elements = std::make_shared<UploadElementsForRequest>(std::move(data), std::move(url), std::string(),
                                                                       std::string(), std::nullopt, HTTPMethod::PATCH,
                                                                       std::move(progress));
            // Bytes win over a part: with both given, the part is dropped. The check reads the
            // elements because data has already been moved into them.
            if (!elements->data_) {
                elements->filePart_ = std::move(part);
            }
            auto builder = Endpoint(C::file).patchUploadRequest<EmptyResult>();
            // The elements are held by a shared pointer, so the builder can keep them after this
            // function has returned.
            builder->addUploadElements(elements)
                .addAccessTokenScope(accessTokenScope)
                .addParameters(parameters)
                .addCompletion(completion);
            return builder->build();
        },
        where);
}

/// The common sequence of the plain file calls: one builder of `family`,
/// the caller's parameters, scope and completion.
template <class T, class MakeBuilder>
std::shared_ptr<APICancelable> sendFileCall(MakeBuilder makeBuilder, const std::optional<JSONObject>& parameters,
                                            const AccessTokenScope& accessTokenScope,
                                            const APICompletion<T>& completion,
                                            std::source_location where = std::source_location::current())
{
    // T is named by the callers and fixes the type of the answer. The default value of where is
    // evaluated at the call, so it names the public method that called this helper.
    return operations::startRequest(
        completion,
        [&] {
            // The builder is created here, inside the lambda, and not by the caller, so choosing
            // the endpoint and filling the request happen in one step under startRequest.
            auto builder = makeBuilder();
            // Without parameters the builder is left as it is, which differs from adding an empty
            // object.
            if (parameters) {
                builder->addParameters(*parameters);
            }
            // completion is also held by startRequest, so the builder gets it without a move.
            builder->addAccessTokenScope(accessTokenScope).addCompletion(completion);
            return builder->build();
        },
        where);
}

} // namespace

std::shared_ptr<APICancelable> KorvanaManager::putFileOnPath(const std::string& path,
                                                             const FileUploadInfoProtocol& fileToUpload,
                                                             UploadProgressHandler progress,
                                                             APICompletion<JSONObject> completion)
{
    // A braced pair whose first item is a string becomes an object member, so "/photos" gives
    // {"dir":"/photos"}. That object is what applyModificationTime needs for adding "mtime".
    JSONObject parameters = {{"dir", path}};
    applyModificationTime(parameters, fileToUpload.modificationDate());
    // The file is passed on by reference next to the parameters; its date has to be read before
    // this call because the parameters are moved away here.
    return KorvanaUploaderUtils::putFileOnPathOrPathId(std::move(parameters), fileToUpload, std::move(progress),
                                                       std::move(completion));
}

// Same steps as putFileOnPath, with the directory named by its id under "dir_id" instead of by its
// path under "dir".
std::shared_ptr<APICancelable> KorvanaManager::putFileOnPathId(const std::string& pathId,
                                                               const FileUploadInfoProtocol& fileToUpload,
                                                               UploadProgressHandler progress,
                                                               APICompletion<JSONObject> completion)
{
    JSONObject parameters = {{"dir_id", pathId}};
    applyModificationTime(parameters, fileToUpload.modificationDate());
    return KorvanaUploaderUtils::putFileOnPathOrPathId(std::move(parameters), fileToUpload, std::move(progress),
                                                       std::move(completion));
}

// Patches a file named by its path. Bytes and URL are both passed on as the file gives them, and
// no part is used. Path, offset, date and content are read from file up front, so the lambda in
// sendPatch never refers to file itself.
std::shared_ptr<APICancelable> KorvanaManager::patchFile(const PatchFileWithPathProtocol& file,
                                                         AccessTokenScope accessTokenScope,
                                                         UploadProgressHandler progress,
                                                         APICompletion<EmptyResult> completion)
{
    // Two pairs make one object: path "/a.bin" and offset 4096 give
    // {"path":"/a.bin","offset":4096}, and a date then adds "mtime" as a third member.
    JSONObject parameters = {{"path", file.path()}, {"offset", file.offset()}};
    applyModificationTime(parameters, file.modificationDate());
    return sendPatch(std::move(parameters), file.fileData(), file.fileURL(), std::nullopt, std::move(accessTokenScope),
                     std::move(progress), completion, std::source_location::current());
}

// Patches a file named by its id, sent as "pid". The content is either bytes or a part of a local
// file, so the URL stays empty here; if both are present sendPatch uses the bytes.
std::shared_ptr<APICancelable> KorvanaManager::patchFile(const PatchFileInfoProtocol& file,
                                                         AccessTokenScope accessTokenScope,
                                                         UploadProgressHandler progress,
                                                         APICompletion<EmptyResult> completion)
{
    JSONObject parameters = {{"pid", file.pathId()}, {"offset", file.offset()}};
    applyModificationTime(parameters, file.modificationDate());
    // The location is taken here and not in sendPatch, so a report can tell this overload from the
    // one that takes a path.
    return sendPatch(std::move(parameters), file.fileData(), std::nullopt, file.filePart(),
                     std::move(accessTokenScope), std::move(progress), completion, std::source_location::current());
}

std::shared_ptr<APICancelable> KorvanaManager::deleteFile(const std::optional<JSONObject>& parameters,
                                                          AccessTokenScope accessTokenScope,
                                                          APICompletion<EmptyResult> completion)
{
    // Deleting, patching and downloading go to the same endpoint and differ only by HTTP method,
    // so deleteRequest is what makes this a delete. The parameters are optional here and pass
    // through unchanged.
    return sendFileCall<EmptyResult>([] { return Endpoint(C::file).deleteRequest(); }, parameters, accessTokenScope,
                                     completion);
}

std::shared_ptr<APICancelable> KorvanaManager::copyFile(const JSONObject& parameters,
                                                        AccessTokenScope accessTokenScope,
                                                        APICompletion<JSONObject> completion)
{
    // The parameters become a temporary optional that lives until this statement ends.
    // sendFileCall captures it by reference, which holds only as long as startRequest runs the
    // lambda during the call.
    return sendFileCall<JSONObject>([] { return Endpoint(C::copyFile).postRequest<JSONObject>(); }, parameters,
                                    accessTokenScope, completion);
}

std::shared_ptr<APICancelable> KorvanaManager::fileHash(const JSONObject& parameters,
                                                        AccessTokenScope accessTokenScope,
                                                        APICompletion<JSONObject> completion)
{
    // This call and fileURL use GET. The other calls that go through sendFileCall use POST, apart
    // from deleteFile with its DELETE.
    return sendFileCall<JSONObject>([] { return Endpoint(C::hash).getRequest<JSONObject>(); }, parameters,
                                    accessTokenScope, completion);
}

std::shared_ptr<APICancelable> KorvanaManager::rotateImageFile(const JSONObject& parameters,
                                                               AccessTokenScope accessTokenScope,
                                                               APICompletion<JSONObject> completion)
{
    // Parameters are not checked here; a missing or wrong key is not noticed before the request is
    // built.
    return sendFileCall<JSONObject>([] { return Endpoint(C::rotateImage).postRequest<JSONObject>(); }, parameters,
                                    accessTokenScope, completion);
}

std::shared_ptr<APICancelable> KorvanaManager::moveFile(const JSONObject& parameters,
                                                        AccessTokenScope accessTokenScope,
                                                        APICompletion<JSONObject> completion)
{
    // Moving and renaming have an endpoint each, so a change to one does not reach the other.
    // Neither raises the timeout, unlike moveDirectory.
    return sendFileCall<JSONObject>([] { return Endpoint(C::moveFile).postRequest<JSONObject>(); }, parameters,
                                    accessTokenScope, completion);
}

std::shared_ptr<APICancelable> KorvanaManager::renameFile(const JSONObject& parameters,
                                                          AccessTokenScope accessTokenScope,
                                                          APICompletion<JSONObject> completion)
{
    return sendFileCall<JSONObject>([] { return Endpoint(C::renameFile).postRequest<JSONObject>(); }, parameters,
                                    accessTokenScope, completion);
}

std::shared_ptr<APICancelable> KorvanaManager::fileURL(const JSONObject& parameters,
                                                       AccessTokenScope accessTokenScope,
                                                       APICompletion<JSONObject> completion)
{
    // The answer is delivered as the JSON object received; picking the URL out of it is left to
    // the caller.
    return sendFileCall<JSONObject>([] { return Endpoint(C::fileURL).getRequest<JSONObject>(); }, parameters,
                                    accessTokenScope, completion);
}

std::shared_ptr<APICancelable> KorvanaManager::inflateArchive(const JSONObject& parameters,
                                                              AccessTokenScope accessTokenScope,
                                                              APICompletion<JSONObject> completion)
{
    // Keeps the builder's own timeout, so a long extraction is bounded by that value and not by
    // the two hours of the directory calls.
    return sendFileCall<JSONObject>([] { return Endpoint(C::inflateFileArchive).postRequest<JSONObject>(); },
                                    parameters, accessTokenScope, completion);
}

std::shared_ptr<APICancelable> KorvanaManager::truncateFile(const TruncateFile& truncateFile,
                                                            AccessTokenScope accessTokenScope,
                                                            APICompletion<JSONObject> completion)
{
    // The parameters come from the TruncateFile object, the only call through sendFileCall that
    // does not take them straight from its caller. If parameters() returns a temporary, it lasts
    // until this statement ends.
    return sendFileCall<JSONObject>([] { return Endpoint(C::truncate).postRequest<JSONObject>(); },
                                    truncateFile.parameters(), accessTokenScope, completion);
}

// Common end of uploadFileOnPath and uploadFileOnPathId, also open to callers with their own
// parameters. It makes sure there is an object, sets "mtime" and hands over to the uploader with
// POST; putFileOnPath and putFileOnPathId go through another uploader function.
std::shared_ptr<APICancelable> KorvanaManager::uploadFileOnPathIdOrPath(JSONObject parameters,
                                                                        const FileUploadInfoProtocol& fileToUpload,
                                                                        UploadProgressHandler progress,
                                                                        APICompletion<JSONObject> completion)
{
    // Any other kind of value, null included, is replaced by an empty object and its content is
    // lost. Without this, an array or a string would make the "mtime" assignment throw.
    if (!parameters.is_object()) {
        parameters = JSONObject::object();
    }
    // uploadFileOnPath and uploadFileOnPathId have already set "mtime" from the same file; this
    // writes it again. For direct callers it is the only place where it is set.
    applyModificationTime(parameters, fileToUpload.modificationDate());
    return KorvanaUploaderUtils::prepareUploadFile(std::move(parameters), fileToUpload, HTTPMethod::POST,
                                                   std::move(progress), std::move(completion));
}

// Shared by downloadFile and downloadFileStreamed. The first passes progress and no sink, the
// second a sink and no progress; the completion has type Bytes in both cases.
std::shared_ptr<APICancelable> KorvanaManager::downloadFileInternal(const JSONObject& parameters,
                                                                    const std::optional<HeaderFields>& headers,
                                                                    AccessTokenScope accessTokenScope,
                                                                    ProgressHandler progress,
                                                                    APICompletion<Bytes> completion,
                                                                    std::shared_ptr<platform::HttpBodySink> sink)
{
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::file).getRequest<Bytes>();
        builder->addParameters(parameters).addAccessTokenScope(accessTokenScope).addCompletion(completion);
        // Headers, progress and sink are each optional and are added only when present, so the
        // builder never receives an empty handler or a null sink from here.
        if (headers) {
            builder->addHeaders(*headers);
        }
        if (progress) {
            builder->addProgress(progress);
        }
        if (sink) {
            builder->addBodySink(sink);
        }
        return builder->build();
    });
}

std::shared_ptr<APICancelable> KorvanaManager::fileThumbnailInternal(const JSONObject& parameters,
                                                                     AccessTokenScope accessTokenScope,
                                                                     ProgressHandler progress,
                                                                     APICompletion<Bytes> completion)
{
    // A GET that answers with raw bytes, not JSON. The image is not decoded here.
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::thumbnailFile).getRequest<Bytes>();
        builder->addParameters(parameters).addAccessTokenScope(accessTokenScope).addCompletion(completion);
        if (progress) {
            builder->addProgress(progress);
        }
        return builder->build();
    });
}

std::shared_ptr<APICancelable> KorvanaManager::externalSharedFileThumbnailInternal(const JSONObject& parameters,
                                                                                   AccessTokenScope accessTokenScope,
                                                                                   ProgressHandler progress,
                                                                                   APICompletion<Bytes> completion)
{
    // For shared links the thumbnail is fetched with POST from its own endpoint, while
    // fileThumbnailInternal uses GET. Swapping the method or the endpoint alone would break the
    // pair.
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::sharelinkThumbnail).postRequest<Bytes>();
        builder->addParameters(parameters).addAccessTokenScope(accessTokenScope).addCompletion(completion);
        // An empty handler is skipped, so callers without interest in progress can pass nullptr.
        if (progress) {
            builder->addProgress(progress);
        }
        return builder->build();
    });
}

} // namespace korvana::api
