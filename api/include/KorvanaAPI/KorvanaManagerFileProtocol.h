#pragma once

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/JSON.h>
#include <KorvanaAPI/UploadModels.h>

#include <memory>
#include <optional>
#include <string>

namespace korvana::api {

/// Whole-file PUT uploads, ranged PATCH uploads and the file calls (delete,
/// copy, hash, rotate, move, rename, download address, archive inflation,
/// truncation). Every operation returns the running request's handle, or
/// none when nothing was sent (the completion then already has the failure).
class KorvanaManagerFileProtocol {
public:
    virtual ~KorvanaManagerFileProtocol() = default;

    /// PUT upload into the directory `path` ("dir"), replacing the file there.
    virtual std::shared_ptr<APICancelable> putFileOnPath(const std::string& path,
                                                         const FileUploadInfoProtocol& fileToUpload,
                                                         UploadProgressHandler progress,
                                                         APICompletion<JSONObject> completion) = 0;
    /// PUT upload into the directory with the id `pathId` ("dir_id").
    virtual std::shared_ptr<APICancelable> putFileOnPathId(const std::string& pathId,
                                                           const FileUploadInfoProtocol& fileToUpload,
                                                           UploadProgressHandler progress,
                                                           APICompletion<JSONObject> completion) = 0;
    /// PATCH of bytes at an offset of the file at a path ("path", "offset", "mtime").
    virtual std::shared_ptr<APICancelable> patchFile(const PatchFileWithPathProtocol& file,
                                                     AccessTokenScope accessTokenScope,
                                                     UploadProgressHandler progress,
                                                     APICompletion<EmptyResult> completion) = 0;
    /// PATCH of bytes at an offset of the file with an id ("pid", "offset", "mtime").
    virtual std::shared_ptr<APICancelable> patchFile(const PatchFileInfoProtocol& file,
                                                     AccessTokenScope accessTokenScope,
                                                     UploadProgressHandler progress,
                                                     APICompletion<EmptyResult> completion) = 0;
    virtual std::shared_ptr<APICancelable> deleteFile(const std::optional<JSONObject>& parameters,
                                                      AccessTokenScope accessTokenScope,
                                                      APICompletion<EmptyResult> completion) = 0;
    virtual std::shared_ptr<APICancelable> copyFile(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                    APICompletion<JSONObject> completion) = 0;
    virtual std::shared_ptr<APICancelable> fileHash(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                    APICompletion<JSONObject> completion) = 0;
    virtual std::shared_ptr<APICancelable> rotateImageFile(const JSONObject& parameters,
                                                           AccessTokenScope accessTokenScope,
                                                           APICompletion<JSONObject> completion) = 0;
    virtual std::shared_ptr<APICancelable> moveFile(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                    APICompletion<JSONObject> completion) = 0;
    virtual std::shared_ptr<APICancelable> renameFile(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                      APICompletion<JSONObject> completion) = 0;
    virtual std::shared_ptr<APICancelable> fileURL(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                                   APICompletion<JSONObject> completion) = 0;
    virtual std::shared_ptr<APICancelable> inflateArchive(const JSONObject& parameters,
                                                          AccessTokenScope accessTokenScope,
                                                          APICompletion<JSONObject> completion) = 0;
    virtual std::shared_ptr<APICancelable> truncateFile(const TruncateFile& truncateFile,
                                                        AccessTokenScope accessTokenScope,
                                                        APICompletion<JSONObject> completion) = 0;
};

} // namespace korvana::api
