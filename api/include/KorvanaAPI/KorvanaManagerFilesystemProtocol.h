#pragma once

#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/JSON.h>

namespace korvana::api {

/// Copying, deleting and moving several items in one call ("fs/..."). Each
/// request may take two hours. The answer lists what was done ("done"); when
/// some items failed ("failure"), the completion receives the failure
/// `multiple` with one error per failed item, although the others were done.
/// No cancel handle is returned.
class KorvanaManagerFilesystemProtocol {
public:
    virtual ~KorvanaManagerFilesystemProtocol() = default;

    virtual void copySystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                 APICompletion<JSONObject> completion) = 0;
    virtual void deleteSystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                   APICompletion<JSONObject> completion) = 0;
    virtual void moveSystemFiles(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                 APICompletion<JSONObject> completion) = 0;
};

} // namespace korvana::api
