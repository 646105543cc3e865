// The transfer and search members of the base area. Most only shape their
// arguments for the file area or the uploader; the downloads into a file and
// the search make their own request.

#include <KorvanaAPI/EndpointRequests.h>
#include <KorvanaAPI/KorvanaManager.h>
#include <KorvanaAPI/KorvanaUploaderUtils.h>

#include "OperationSupport.h"

namespace korvana::api {

namespace {

using C = Endpoint::Case;

// Builds the parameters of a single upload: one member under key, plus "mtime" when there is a
// date. For "dir_id", "42" and no date the result is {"dir_id":"42"}. It is always an object, so
// uploadFileOnPathIdOrPath keeps it and does not replace it.
JSONObject directoryParameters(const char* key, const std::string& value,
                               const std::optional<Date>& modificationDate)
{
    JSONObject parameters = {{key, value}};
    if (modificationDate) {
        parameters["mtime"] = mtimeSeconds(*modificationDate);
    }
    return parameters;
}

// Common request of the three downloads that write to a file. The endpoint and inPlace are what
// tell them apart. where has no default, so each caller passes its own location; inPlace comes
// last because it has one.
std::shared_ptr<APICancelable> downloadInto(C endpoint, const FileURL& inURL, const JSONObject& parameters,
                                            const AccessTokenScope& accessTokenScope, const ProgressHandler& progress,
                                            const APICompletion<FileURL>& completion, std::source_location where,
                                            bool inPlace = false)
{
    // The lambda refers to the caller's arguments, all taken by reference, so startRequest has to
    // run it before returning.
    return operations::startRequest(
        completion,
        [&] {
            auto builder = Endpoint(endpoint).downloadRequest<FileURL>();
            // inURL is the target on disk, not the address of the request, which comes from the
            // endpoint and the parameters. On success completion receives a FileURL and not the
            // bytes.
            builder->addParameters(parameters)
                .addAccessTokenScope(accessTokenScope)
                .addCompletion(completion)
                .addUrl(inURL);
            if (progress) {
                builder->addProgress(progress);
            }
            // Added only on request, so the other two downloads keep the builder's normal way of
            // writing the target.
            if (inPlace) {
                builder->writeInPlace();
            }
            return builder->build();
        },
        where);
}

} // namespace

std::shared_ptr<APICancelable> KorvanaManager::uploadFileOnPath(const std::string& path,
                                                                const FileUploadInfoProtocol& fileToUpload,
                                                                UploadProgressHandler progress,
                                                                APICompletion<JSONObject> completion)
{
    // The date is put into the parameters here and set again by uploadFileOnPathIdOrPath from the
    // same file, so both steps have to agree on the key "mtime".
    return uploadFileOnPathIdOrPath(directoryParameters("dir", path, fileToUpload.modificationDate()), fileToUpload,
                                    std::move(progress), std::move(completion));
}

std::shared_ptr<APICancelable> KorvanaManager::uploadFileOnPathId(const std::string& pathId,
                                                                  const FileUploadInfoProtocol& fileToUpload,
                                                                  UploadProgressHandler progress,
                                                                  APICompletion<JSONObject> completion)
{
    // The id goes under "dir_id" and the path under "dir"; the key is the only difference between
    // the two uploads.
    return uploadFileOnPathIdOrPath(directoryParameters("dir_id", pathId, fileToUpload.modificationDate()),
                                    fileToUpload, std::move(progress), std::move(completion));
}

void KorvanaManager::uploadFilesOnPathId(const std::string& pathId, const std::vector<JSONObject>& files,
                                         AccessTokenScope accessTokenScope, UploadProgressHandler progress,
                                         FileUploadedCompletion fileUploadedCompletion)
{
    // Several files share one set of directory parameters. No "mtime" is added, because a single
    // date would not fit a list of files; their descriptions go to the uploader as the caller gave
    // them. Nothing is returned, so there is no handle to cancel with.
    KorvanaUploaderUtils::uploadFilesOnPathIdOrPath(JSONObject{{"dir_id", pathId}}, files,
                                                    std::move(accessTokenScope), std::move(progress),
                                                    std::move(fileUploadedCompletion));
}

void KorvanaManager::uploadFilesOnPath(const std::string& path, const std::vector<JSONObject>& files,
                                       AccessTokenScope accessTokenScope, UploadProgressHandler progress,
                                       FileUploadedCompletion fileUploadedCompletion)
{
    // The double braces matter: the inner pair becomes a member, so the uploader receives the
    // object {"dir":path} and not a two-item array.
    KorvanaUploaderUtils::uploadFilesOnPathIdOrPath(JSONObject{{"dir", path}}, files, std::move(accessTokenScope),
                                                    std::move(progress), std::move(fileUploadedCompletion));
}

std::shared_ptr<APICancelable> KorvanaManager::downloadFile(const JSONObject& parameters,
                                                            const std::optional<HeaderFields>& headers,
                                                            AccessTokenScope accessTokenScope,
                                                            ProgressHandler progress, APICompletion<Bytes> completion)
{
    // Leaves out the sink, so the content is delivered to completion as Bytes and the whole file
    // has to fit in memory.
    return downloadFileInternal(parameters, headers, std::move(accessTokenScope), std::move(progress),
                                std::move(completion));
}

std::shared_ptr<APICancelable> KorvanaManager::downloadFileStreamed(const JSONObject& parameters,
                                                                    const std::optional<HeaderFields>& headers,
                                                                    AccessTokenScope accessTokenScope,
                                                                    std::shared_ptr<platform::HttpBodySink> sink,
                                                                    APICompletion<Bytes> completion)
{
    // No progress handler is offered here; the nullptr fills that position so that sink lands in
    // its own. downloadFileInternal skips the empty handler and adds the sink if it is not null.
    return downloadFileInternal(parameters, headers, std::move(accessTokenScope), nullptr, std::move(completion),
                                std::move(sink));
}

std::shared_ptr<APICancelable> KorvanaManager::downloadExternalSharedFile(const FileURL& inURL,
                                                                          const JSONObject& parameters,
                                                                          AccessTokenScope accessTokenScope,
                                                                          ProgressHandler progress,
                                                                          APICompletion<FileURL> completion)
{
    // Downloads through a share link by using the link's download endpoint; everything else
    // matches downloadFileInURL.
    return downloadInto(C::sharelinkDownload, inURL, parameters, accessTokenScope, progress, completion,
                        std::source_location::current());
}

std::shared_ptr<APICancelable> KorvanaManager::downloadFileInURL(const FileURL& inURL, const JSONObject& parameters,
                                                                 AccessTokenScope accessTokenScope,
                                                                 ProgressHandler progress,
                                                                 APICompletion<FileURL> completion)
{
    // inPlace stays false here. The endpoint is the one downloadFileInternal uses, but the answer
    // goes into a file instead of into memory.
    return downloadInto(C::file, inURL, parameters, accessTokenScope, progress, completion,
                        std::source_location::current());
}

std::shared_ptr<APICancelable> KorvanaManager::downloadFileInPlace(const FileURL& inURL, const JSONObject& parameters,
                                                                   AccessTokenScope accessTokenScope,
                                                                   ProgressHandler progress,
                                                                   APICompletion<FileURL> completion)
{
    // The same request as downloadFileInURL; the final true makes downloadInto call writeInPlace
    // on the builder.
    return downloadInto(C::file, inURL, parameters, accessTokenScope, progress, completion,
                        std::source_location::current(), true);
}

std::shared_ptr<APICancelable> KorvanaManager::fileThumbnail(const JSONObject& parameters,
                                                             AccessTokenScope accessTokenScope,
                                                             ProgressHandler progress, APICompletion<Bytes> completion)
{
    // Only forwards, so a change to the request belongs in fileThumbnailInternal.
    return fileThumbnailInternal(parameters, std::move(accessTokenScope), std::move(progress), std::move(completion));
}

std::shared_ptr<APICancelable> KorvanaManager::externalSharedFileThumbnail(const JSONObject& parameters,
                                                                           AccessTokenScope accessTokenScope,
                                                                           ProgressHandler progress,
                                                                           APICompletion<Bytes> completion)
{
    // Kept apart from fileThumbnail because the request behind it uses another endpoint and POST.
    return externalSharedFileThumbnailInternal(parameters, std::move(accessTokenScope), std::move(progress),
                                               std::move(completion));
}

std::shared_ptr<APICancelable> KorvanaManager::search(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                      APICompletion<JSONObject> completion)
{
    // Makes its own GET, with no progress handler and the builder's own timeout. The returned
    // handle lets a caller cancel a search that is no longer wanted, for instance when the user
    // types on.
    return operations::startRequest(completion, [&] {
        auto builder = Endpoint(C::search).getRequest<JSONObject>();
        builder->addParameters(parameters).addAccessTokenScope(accessTokenScope).addCompletion(completion);
        return builder->build();
    });
}

} // namespace korvana::api
