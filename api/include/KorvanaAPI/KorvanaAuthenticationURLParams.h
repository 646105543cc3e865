#pragma once

#include <KorvanaAPI/JSON.h>

#include <optional>
#include <string>

namespace korvana::api {

/// The query parameters of one OAuth2 end point (only the authorize end
/// point's are used).
class KorvanaAuthenticationURLParamsProtocol {
public:
    virtual ~KorvanaAuthenticationURLParamsProtocol() = default;
    virtual const JSONObject& params() const = 0;
    virtual std::optional<std::string> redirectURIString() const = 0;
};

/// The parameters of the authorize page: "response_type", "scope", and when
/// given "redirect_uri", "claims" and additional pairs (which replace earlier
/// values of the same key).
class KorvanaAuthenticationURLParams : public KorvanaAuthenticationURLParamsProtocol {
public:
    KorvanaAuthenticationURLParams(std::string responseType, std::string scope,
                                   std::optional<std::string> redirectURIString = std::nullopt,
                                   std::optional<std::string> claims = std::nullopt,
                                   std::optional<JSONObject> additionalParams = std::nullopt);

    const JSONObject& params() const override { return params_; }
    /// The value under "redirect_uri" when it is a text.
    std::optional<std::string> redirectURIString() const override;

private:
    JSONObject params_ = JSONObject::object();
};

} // namespace korvana::api
