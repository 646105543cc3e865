#pragma once

#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/AccessTokenScope.h>
#include <KorvanaAPI/JSON.h>

namespace korvana::api {

/// The application record of the signed-in client ("app/me").
class KorvanaManagerApplicationProtocol {
public:
    virtual ~KorvanaManagerApplicationProtocol() = default;

    /// GET `application` with the caller's scope.
    virtual void applicationInfo(const JSONObject& parameters, AccessTokenScope accessTokenScope,
                                 APICompletion<JSONObject> completion) = 0;
};

} // namespace korvana::api
