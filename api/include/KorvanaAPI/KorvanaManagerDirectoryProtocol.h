#pragma once

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/JSON.h>

#include <memory>
#include <optional>

namespace korvana::platform {
class JSONArrayStream;
} // namespace korvana::platform

namespace korvana::api {

class JSONAnswerReader;

/// Listing, creating, deleting, moving, copying and renaming directories.
/// Every key of the request comes from the caller's parameters; deleting,
/// moving and copying may take two hours.
class KorvanaManagerDirectoryProtocol {
public:
    virtual ~KorvanaManagerDirectoryProtocol() = default;

    /// GET `directories` ("dir"): a directory with its members ("limit"
    /// "offset,amount" pages them).
    virtual std::shared_ptr<APICancelable> directoriesInformation(const JSONObject& parameters,
                                                                  AccessTokenScope accessTokenScope,
                                                                  APICompletion<JSONObject> completion) = 0;
    /// The same, a successful answer read by `reader` where it can be (the
    /// completion then gets an empty object; see `JSONAnswerReader`).
    virtual std::shared_ptr<APICancelable> directoriesInformationRead(const JSONObject& parameters,
                                                                      AccessTokenScope accessTokenScope,
                                                                      std::shared_ptr<JSONAnswerReader> reader,
                                                                      APICompletion<JSONObject> completion) = 0;
    /// The same, the elements of the answer's array under the stream's key
    /// going to `stream` one at a time (the answer keeps the key with an
    /// empty array). By default the answer is decoded whole and its array
    /// handed on afterwards.
    virtual std::shared_ptr<APICancelable> directoriesInformationStreamed(
        const JSONObject& parameters, AccessTokenScope accessTokenScope,
        std::shared_ptr<platform::JSONArrayStream> stream, APICompletion<JSONObject> completion);
    /// GET `homeDirectory` ("dir/home") with the user's token.
    virtual void homeDirectoryInformation(const std::optional<JSONObject>& parameters,
                                          APICompletion<JSONObject> completion) = 0;
    /// POST `directories`.
    virtual void createDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                 APICompletion<JSONObject> completion) = 0;
    /// DELETE `directories`.
    virtual void deleteDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                 APICompletion<EmptyResult> completion) = 0;
    /// POST `moveDirectory` ("dir/move").
    virtual void moveDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                               APICompletion<JSONObject> completion) = 0;
    /// POST `directoryCopy` ("dir/copy").
    virtual void copyDirectory(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                               APICompletion<JSONObject> completion) = 0;
    /// POST `renameDirectory` ("dir/rename").
    virtual std::shared_ptr<APICancelable> renameDirectory(const JSONObject& parameters,
                                                           AccessTokenScope accessTokenScope,
                                                           APICompletion<JSONObject> completion) = 0;
};

} // namespace korvana::api
