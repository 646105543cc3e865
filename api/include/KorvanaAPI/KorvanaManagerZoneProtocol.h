#pragma once

#include <KorvanaAPI/APICancelable.h>
#include <KorvanaAPI/APICompletion.h>
#include <KorvanaAPI/JSON.h>

#include <memory>

namespace korvana::api {

/// The account's storage zone.
class KorvanaManagerZoneProtocol {
public:
    virtual ~KorvanaManagerZoneProtocol() = default;

    /// GET `zone`; returns the running request's handle, none when nothing was sent.
    virtual std::shared_ptr<APICancelable> fetchZoneInformation(const JSONObject& parameters,
                                                                APICompletion<JSONObjectList> completion) = 0;
    /// PUT `zone`.
    virtual void putZoneInformation(const JSONObject& parameters, APICompletion<JSONObjectList> completion) = 0;
};

} // namespace korvana::api
