#pragma once

#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/JSON.h>

namespace korvana::api {

/// The account's feature set.
class KorvanaManagerFeaturesProtocol {
public:
    virtual ~KorvanaManagerFeaturesProtocol() = default;

    /// GET `features` with the user's token.
    virtual void featuresInfo(const JSONObject& parameters, APICompletion<JSONObject> completion) = 0;
};

} // namespace korvana::api
