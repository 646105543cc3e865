#pragma once

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/APIError.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/HTTPMethod.h>
#include <KorvanaAPI/UploadModels.h>

#include <KorvanaCommon/Result.h>

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

namespace korvana::api {

/// Starts whole-file uploads to the endpoint "file". Every call ends in
/// exactly one completion per file: a failure found before sending is given
/// at once, on the calling thread, and then no handle is returned.
struct KorvanaUploaderUtils {
    using Completion = std::function<void(common::Result<JSONObject, APIError>)>;
    using FileUploadedCompletion =
        std::function<void(common::Result<std::shared_ptr<const UploadedFileInfoProtocol>, APIError>)>;

    /// Uploads `fileToUpload` with `method` ("mtime" set from its modification
    /// date, when it has one).
    static std::shared_ptr<APICancelable> prepareUploadFile(JSONObject parameters,
                                                            const FileUploadInfoProtocol& fileToUpload,
                                                            HTTPMethod method, UploadProgressHandler progress,
                                                            Completion completion,
                                                            std::source_location where = std::source_location::current());
    /// The same with PUT.
    static std::shared_ptr<APICancelable> putFileOnPathOrPathId(JSONObject parameters,
                                                                const FileUploadInfoProtocol& fileToUpload,
                                                                UploadProgressHandler progress, Completion completion);
    /// Uploads a batch side by side with POST. Each entry is a dictionary with
    /// "name" and "identifier" texts (entries without them are skipped),
    /// optional "on_exist" text, and the content as "file" (bytes, a JSON
    /// binary value) or "fileURL" (a path text). The first file refused before
    /// sending ends the walk: it and every later file are reported at once
    /// with its error, so each file gets exactly one report.
    static void uploadFilesOnPathIdOrPath(std::optional<JSONObject> parameters, const std::vector<JSONObject>& files,
                                          AccessTokenScope accessTokenScope, UploadProgressHandler progress,
                                          FileUploadedCompletion fileUploadedCompletion);
};

} // namespace korvana::api
